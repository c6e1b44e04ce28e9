// The window tests' desktop: where it would let those tests pass wrongly or
// meet each other, a fault shows here (two displays on one server or one
// bus, a screenshot that is not a picture, an environment left behind).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "test_support/ts_child.h"
#include "test_support/ts_display.h"

namespace {

std::string env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "<unset>";
}

TEST(OwnDisplay, TwoSideBySideHaveTheirOwnServerBusAndFoldersAndPutTheEnvironmentBack) {
    if (const char* missing = vek_test::OwnDisplay::missing_program()) {
        GTEST_SKIP() << missing << " is not installed";
    }
    const std::string display_before = env("DISPLAY");
    const std::string runtime_before = env("XDG_RUNTIME_DIR");
    // The test's own Xvfb, whatever the developer's environment holds.
    unsetenv("DISPLAY");
    {
        vek_test::OwnDisplay first;
        ASSERT_TRUE(first.ok()) << first.why();
        const std::string first_bus = env("DBUS_SESSION_BUS_ADDRESS");
        const std::string first_runtime = env("XDG_RUNTIME_DIR");
        unsetenv("DISPLAY");
        {
            vek_test::OwnDisplay second;
            ASSERT_TRUE(second.ok()) << second.why();
            EXPECT_NE(second.display(), first.display());
            EXPECT_NE(env("DBUS_SESSION_BUS_ADDRESS"), first_bus);
            EXPECT_NE(env("XDG_RUNTIME_DIR"), first_runtime);
            struct stat st {};
            ASSERT_EQ(stat(env("XDG_RUNTIME_DIR").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);  // what the session's programs insist on
            // A client of the server: xdpyinfo (x11-utils) talks to it.
            if (const char* xdpyinfo = vek_test::find_program({"/usr/bin/xdpyinfo"})) {
                EXPECT_TRUE(vek_test::run_program({xdpyinfo, "-display", second.display()}));
            }
        }
        EXPECT_EQ(env("DISPLAY"), "<unset>");
        EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), first_bus);
        EXPECT_EQ(env("XDG_RUNTIME_DIR"), first_runtime);

        const std::string shot = first.screenshot();
        ASSERT_FALSE(shot.empty());
        std::ifstream in(shot, std::ios::binary);
        char magic[8] = {};
        in.read(magic, sizeof magic);
        EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << shot;
    }
    EXPECT_EQ(env("XDG_RUNTIME_DIR"), runtime_before);
    if (display_before == "<unset>") {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", display_before.c_str(), 1);
    }
}

}  // namespace
