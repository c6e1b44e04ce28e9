// A desktop of the test's own for window tests: an X display (the one in
// DISPLAY when a developer has set one, otherwise a fresh Xvfb with XTest,
// so wxUIActionSimulator can drive it), a D-Bus session bus, and runtime,
// configuration and cache folders that no other test shares. Window tests
// that run side by side would otherwise meet on the session's sockets (the
// accessibility bus's among them) and on each other's settings.
//
// While it lives, this process's environment points there (DISPLAY,
// XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
// DBUS_SESSION_BUS_ADDRESS, and the sanitizers' suppressions of the system
// libraries' own reports), so a toolkit initialised afterwards, and every
// program started afterwards, use it. The environment is put back when it
// goes.
//
// Screenshots are test artefacts: they land in the build tree
// (VEK_TEST_ARTEFACTS) under the test program's name, one per case and tag,
// and stay there after the run.
//
// Ownership: the display owns the Xvfb and bus processes it started (by
// process id) and its folder. Threads: the test's.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support/ts_temp_dir.h"

namespace vek_test {

class OwnDisplay {
  public:
    // The first program it needs that is not installed, or null.
    static const char* missing_program();

    OwnDisplay();  // ok() false, with the reason, when something refuses
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& display() const { return display_; }
    // The session's own folder (XDG_RUNTIME_DIR lies inside it).
    const TempDir& folder() const { return dir_; }

    // The whole screen as a PNG (ImageMagick's import), named after the
    // running test and the tag: its path, or empty when it failed.
    std::string screenshot(const std::string& tag = "") const;
    // Where screenshots go: <artefacts>/<program>/, made when missing.
    static std::string artefact_folder();

  private:
    bool start_xvfb();
    bool start_bus();
    void set(const char* name, const std::string& value);

    TempDir dir_{"vek_display_"};
    bool ok_ = false;
    std::string why_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    // The variables as they were, to put back (second: unset when absent).
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// The whole screen of DISPLAY as <artefact folder>/<name>.png: its path, or
// empty when it failed. For a program that a window test starts, which has
// no running test to name its pictures after.
std::string take_screenshot(const std::string& name);

}  // namespace vek_test
