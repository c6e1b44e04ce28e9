// The settings application's command line as read before the toolkit
// starts: what it asks for, what it passes on, what it refuses and why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vek_gui/src/osx/vek_command_line_linux.h"

namespace {

struct Case {
    std::vector<const char*> args;  // after the program's name
    vel_error_t result;
    VekCommandLineAsk ask;
    const char* why;
};

TEST(QuillaneCommandLine, TakesHelpVersionAndTheToolkitsOptionsWithTheirValuesAndRefusesTheRest) {
    using Ask = VekCommandLineAsk;
    constexpr vel_error_t ok = VEL_ERR_SUCCESS;
    constexpr vel_error_t bad = VEL_ERR_INVALIDPARAMETER;
    const Case cases[] = {
        {{}, ok, Ask::RUN, ""},
        {{"--help"}, ok, Ask::HELP, ""},
        {{"-h"}, ok, Ask::HELP, ""},
        {{"--version"}, ok, Ask::VERSION, ""},
        // Wherever they stand, the first of them; in a value's place too.
        {{"--bogus", "--version", "--help"}, ok, Ask::VERSION, ""},
        {{"--display", ":1", "-h"}, ok, Ask::HELP, ""},
        {{"--name", "--help"}, ok, Ask::HELP, ""},
        // The toolkit's, as one word or two.
        {{"--display=:1", "--name=vek", "--class=Vek", "--gtk-module=m"}, ok, Ask::RUN, ""},
        {{"--display", ":1", "--name", "vek", "--class", "Vek", "--gtk-module", "m"},
         ok,
         Ask::RUN,
         ""},
        {{"--g-fatal-warnings", "--verbose", "--name="}, ok, Ask::RUN, ""},
        // A value is the next word, whatever it looks like, as GTK reads it.
        {{"--name", "--bogus", "--class", "-x"}, ok, Ask::RUN, ""},
        // Refused: the first one named.
        {{"-hx"}, bad, Ask::RUN, "unknown argument '-hx'"},
        {{"--bogus"}, bad, Ask::RUN, "unknown argument '--bogus'"},
        {{"--display", ":1", "--bogus", "stray"}, bad, Ask::RUN, "unknown argument '--bogus'"},
        {{"--name=vek", "--verbose", "stray"}, bad, Ask::RUN, "unknown argument 'stray'"},
        {{""}, bad, Ask::RUN, "unknown argument ''"},
        {{"--"}, bad, Ask::RUN, "unknown argument '--'"},
        {{"--help=please"}, bad, Ask::RUN, "unknown argument '--help=please'"},
        {{"--verbose=yes"}, bad, Ask::RUN, "unknown argument '--verbose=yes'"},
        {{"--display:1"}, bad, Ask::RUN, "unknown argument '--display:1'"},
        {{"--displays=:1"}, bad, Ask::RUN, "unknown argument '--displays=:1'"},
        // GTK's debug options and its options under their group's name are
        // not this GTK's, nor are X's own.
        {{"--gtk-debug=misc"}, bad, Ask::RUN, "unknown argument '--gtk-debug=misc'"},
        {{"--gtk-name=vek"}, bad, Ask::RUN, "unknown argument '--gtk-name=vek'"},
        {{"-display", ":1"}, bad, Ask::RUN, "unknown argument '-display'"},
        // A value missing at the end.
        {{"--display"}, bad, Ask::RUN, "option '--display' needs a value"},
        {{"--name=vek", "--gtk-module"}, bad, Ask::RUN, "option '--gtk-module' needs a value"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"Quillane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const char* a : c.args) {
            line += std::string(" '") + a + "'";
        }
        SCOPED_TRACE(line);
        VekCommandLineAsk ask = VekCommandLineAsk::VERSION;
        std::string why = "before";
        EXPECT_EQ(
            vek_linux_read_command_line(static_cast<int>(argv.size()), argv.data(), &ask, &why),
            c.result);
        EXPECT_EQ(ask, c.ask);
        EXPECT_EQ(why, c.why);
    }
}

TEST(QuillaneCommandLine, RefusesWhatItCannotRead) {
    VekCommandLineAsk ask = VekCommandLineAsk::RUN;
    std::string why;
    const char* argv[] = {"Quillane", nullptr};
    EXPECT_EQ(vek_linux_read_command_line(2, argv, &ask, &why), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(why, "unknown argument ''");
    EXPECT_EQ(vek_linux_read_command_line(1, nullptr, &ask, &why), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vek_linux_read_command_line(-1, argv, &ask, &why), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vek_linux_read_command_line(1, argv, nullptr, &why), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vek_linux_read_command_line(1, argv, &ask, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vek_linux_read_command_line(0, nullptr, &ask, &why), VEL_ERR_SUCCESS);
    EXPECT_EQ(ask, VekCommandLineAsk::RUN);
}

}  // namespace
