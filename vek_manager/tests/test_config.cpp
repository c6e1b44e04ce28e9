// The service's configuration formats: the option tables, the options file,
// the JSON override file, the start-up settings and the folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/vel_filesys.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_temp_dir.h"
#include "vek_manager/tests/text_streams.h"
#include "vek_manager/vek_manager_config.h"
#include "vek_manager/vek_service_config.h"

namespace {

using vek_manager_test::TextStream;
using Messages = vek_manager_test::CapturedStream;

// As an administrator installs it: theirs, writable by them alone.
void write_text(const std::string& path, const char* text) {
    // Mode w empties an existing file, so a test can call this again on one path to replace the
    // content. A failed ASSERT in here returns from this helper alone; the calling test runs on.
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // fputs stops at the first zero byte, so the text may hold control bytes such as \x7f and \x01
    // but no embedded NUL.
    std::fputs(text, f);
    std::fclose(f);
    // chmod is not narrowed by the umask as the mode at creation is, so the file ends as rw-r--r--
    // whatever umask the tests run under.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
}

// --- Option tables ------------------------------------------------------------------------

TEST(VekOptionTables, WithoutAnOptionsFileTheTablesAreOffered) {
    // The path does not exist, and the call still returns success: a missing options file is a
    // normal start, not an error.
    vek_options options{};
    ASSERT_EQ(vek_manager_platform_init_options_from("/nonexistent/vek_opts.conf", &options, stderr),
              VEL_ERR_SUCCESS);
    const uint16_t counts[] = {2, 4, 8, 16, 32, 48, 64, 96, 128, 192, 256};
    ASSERT_EQ(options.num_channel_counts, 11);
    // The comparison covers 11 * 2 = 22 bytes, so the order of the counts matters as much as their
    // values.
    EXPECT_EQ(std::memcmp(options.channel_counts, counts, sizeof counts), 0);
    // Each rate carries its own channel limit, which falls as the rate rises: 256 channels at
    // 48000, 128 at 96000, 32 at 192000. The entries are compared by field, which leaves padding
    // out of it.
    const vek_sample_rate_option rates[] = {{44100, 256}, {48000, 256}, {88200, 128},
                                            {96000, 128}, {176400, 32}, {192000, 32}};
    ASSERT_EQ(options.num_sample_rates, 6);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(options.sample_rates[i].rate, rates[i].rate);
        EXPECT_EQ(options.sample_rates[i].channel_count, rates[i].channel_count);
    }
    ASSERT_EQ(options.num_sample_formats, 3);
    EXPECT_EQ(options.sample_formats[0], 16);
    EXPECT_EQ(options.sample_formats[1], 24);
    EXPECT_EQ(options.sample_formats[2], 32);
    const char* names[] = {"Low", "Medium", "High", "20ms", "40ms"};
    const uint32_t micros[] = {4000, 6000, 10000, 20000, 40000};
    ASSERT_EQ(options.num_latencies, 5);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(options.latencies[i].name, names[i]);
        EXPECT_EQ(options.latencies[i].latency_us, micros[i]);
    }
    EXPECT_EQ(options.num_interfaces, 0);

    // The feature profile comes from a call of its own and takes nothing from the option set; its
    // channel maximum of 256 equals the last entry of the count table above.
    const vek_feature_profile& profile = vek_manager_feature_profile();
    EXPECT_EQ(profile.max_channel_count, 256);
    EXPECT_EQ(profile.ptp_priority, 239u);
    EXPECT_EQ(profile.unicast_value, 200u);
}

TEST(VekOptionTables, OfTheOptionsFileOnlyTheFormatsReachTheOptionSet) {
    vek_test::TempDir dir;
    const std::string path = dir.at("vek_opts.conf");
    // Each list gets an entry here, so a leak would show in the counts: the file alone would give
    // 1 channel count, 1 rate and 1 latency instead of the tables' 11, 6 and 5.
    write_text(path, "nchan 4\nformat 16\nformat 32\nrate 48000 2\nlatency 3000\n");
    vek_options options{};
    ASSERT_EQ(vek_manager_platform_init_options_from(path.c_str(), &options, stderr),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(options.num_channel_counts, 11);
    EXPECT_EQ(options.num_sample_rates, 6);
    // Entry 1 of the table is 48000, the rate the file names with 2 channels. Still reading 256
    // shows that the file's entry was not merged into it either.
    EXPECT_EQ(options.sample_rates[1].channel_count, 256u);
    ASSERT_EQ(options.num_sample_formats, 2);
    EXPECT_EQ(options.sample_formats[0], 16);
    EXPECT_EQ(options.sample_formats[1], 32);
    EXPECT_EQ(options.num_latencies, 5);
    // A latency taken from the file would be named "L 3000", so the name tells the two sources
    // apart.
    EXPECT_STREQ(options.latencies[0].name, "Low");
}

TEST(VekOptionTables, AnOptionsFileThatFailsIsReportedAndTheTablesStill) {
    vek_test::TempDir dir;
    const std::string path = dir.at("vek_opts.conf");
    write_text(path, "format 16\nvolume 11\n");
    Messages messages;
    vek_options options{};
    ASSERT_EQ(vek_manager_platform_init_options_from(path.c_str(), &options, messages.get()),
              VEL_ERR_SUCCESS);
    // An unknown option ends the parse with NOTFOUND, which is not reported;
    // what was read before stays.
    EXPECT_EQ(messages.text(), "Line 2: unknown option 'volume'\n");
    // One format, not the default three: the defaults step in when no usable format is left, and
    // format 16 was read before the bad line.
    EXPECT_EQ(options.num_sample_formats, 1);

    // The surplus argument makes the parse end with INVALIDDATA, which is reported, unlike the
    // NOTFOUND above. The 16 on the same line is dropped with it.
    write_text(path, "format 16 24\n");
    Messages more;
    // The option set still holds the single format of the first load. The count of 3 afterwards
    // shows that a load replaces the list and does not add to it.
    ASSERT_EQ(vek_manager_platform_init_options_from(path.c_str(), &options, more.get()),
              VEL_ERR_SUCCESS);
    EXPECT_NE(more.text().find("Options could not be fully loaded from file [4: "),
              std::string::npos);
    EXPECT_EQ(options.num_sample_formats, 3);  // the line was refused: the default formats
}

// Whatever of an options file does not count is said once, in the log,
// with the file's name and why; a format cut short or read as 0 does not
// reach the option set.
TEST(VekOptionTables, WhatOfAnOptionsFileDoesNotCountIsLoggedOnceWithItsReason) {
    vek_test::TempDir dir;
    const std::string path = dir.at("vek_opts.conf");
    // Two cases hinge on a last line without a newline, which is still parsed. "format 2" yields 2
    // and is turned down, leaving 16. "fo" counts as a shortened format with no value, so it
    // yields 0 and is turned down, leaving 32. A count of 1 means that one good format survived, 3
    // that the defaults were taken.
    struct Case {
        const char* what;
        const char* text;
        std::string line;
        uint16_t formats;  // offered afterwards
    } cases[] = {
        {"empty", "", path + " is empty; the default formats are used", 3},
        {"garbage", "\x7f\x01ELF\x02\n", path + " refused at Line 1: unknown option", 3},
        {"cut in a value", "format 16\nformat 2", path + ": format 2 is no format of the service",
         1},
        {"cut in a name", "format 32\nfo",
         path + ": format 0 is no format of the service", 1},
        {"only unknown formats", "format 8\n",
         path + ": format 8 is no format of the service; the default formats are used", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(path, c.text);
        // The capture is made anew for each case, so the count of one below cannot be met by a
        // line of an earlier case.
        vek_test::LogCapture log;
        Messages messages;
        vek_options options{};
        ASSERT_EQ(vek_manager_platform_init_options_from(path.c_str(), &options, messages.get(),
                                                         log.log()),
                  VEL_ERR_SUCCESS);
        // One line has to carry all there is to say: with "format 8" both the refusal and the fall
        // back to the defaults stand in the same line.
        EXPECT_EQ(log.count(path), 1u);
        EXPECT_TRUE(log.has(VEL_LOGLEVEL_ERROR, c.line))
            << (log.lines().empty() ? "" : log.lines()[0]);
        EXPECT_EQ(options.num_sample_formats, c.formats);
    }
    // The counterpart to the cases above: with every format accepted the log has to stay empty, at
    // any level.
    write_text(path, "format 16\nformat 24\n");
    vek_test::LogCapture log;
    vek_options options{};
    ASSERT_EQ(vek_manager_platform_init_options_from(path.c_str(), &options, stderr, log.log()),
              VEL_ERR_SUCCESS);
    EXPECT_TRUE(log.lines().empty()) << "a file that counts whole is not mentioned";
}

// --- Options file -------------------------------------------------------------------------

TEST(VekOptionsFile, ReadsEachOptionWithAbbreviationsCommentsAndNumberBases) {
    // A name may be cut to a prefix: n is read as nchan, f as format, r as rate and lat as
    // latency. Numbers follow C's prefixes, so 0x10 is 16, and a leading zero changes the value.
    // Comment lines may be indented, and blank lines are skipped.
    TextStream in(
        "# the service's options\n"
        "\n"
        "   # indented comment\n"
        "n 0x10\n"
        "nchan 8\n"
        "f 024\n"  // octal 20
        "format\n"  // a missing value counts as 0
        "r 96000 64\n"
        "rate 48000\n"
        "lat 3000\n");
    Messages messages;
    vek_options options{};
    options.num_interfaces = 1;  // not the reader's
    ASSERT_EQ(vek_load_options_from_stream(in.get(), &options, messages.get()), VEL_ERR_SUCCESS);
    // A missing value draws no message, neither for the bare format nor for the rate without a
    // channel count; both are stored as 0.
    EXPECT_EQ(messages.text(), "");
    ASSERT_EQ(options.num_channel_counts, 2);
    EXPECT_EQ(options.channel_counts[0], 16);
    EXPECT_EQ(options.channel_counts[1], 8);
    // The stream reader keeps whatever number it finds, even 20 and 0. Sorting out formats the
    // service does not have happens in vek_manager_platform_init_options_from, so a direct caller
    // of the reader has to expect such values.
    ASSERT_EQ(options.num_sample_formats, 2);
    EXPECT_EQ(options.sample_formats[0], 20);
    EXPECT_EQ(options.sample_formats[1], 0);
    ASSERT_EQ(options.num_sample_rates, 2);
    EXPECT_EQ(options.sample_rates[0].rate, 96000u);
    EXPECT_EQ(options.sample_rates[0].channel_count, 64u);
    EXPECT_EQ(options.sample_rates[1].channel_count, 0u);
    ASSERT_EQ(options.num_latencies, 1);
    // The file gives a latency no name, so one is built from its number of microseconds.
    EXPECT_STREQ(options.latencies[0].name, "L 3000");
    EXPECT_EQ(options.latencies[0].latency_us, 3000u);
    // The count set before the call comes through unchanged, so a caller may fill in the
    // interfaces before reading the file.
    EXPECT_EQ(options.num_interfaces, 1);
}

TEST(VekOptionsFile, ErrorsNameTheirLine) {
    struct Case {
        const char* text;
        vel_error_t result;
        const char* message;
    } cases[] = {
        {"format 16\n\nx 1\n", VEL_ERR_NOTFOUND, "Line 3: unknown option 'x'\n"},
        {"nchanx 2\n", VEL_ERR_NOTFOUND, "Line 1: unknown option 'nchanx'\n"},
        {"nchan 2 4\n", VEL_ERR_INVALIDDATA, "Line 1: unexpected argument '4' to option 'nchan'\n"},
        {"rate 48000 64 2\n", VEL_ERR_INVALIDDATA,
         "Line 1: unexpected argument '2' to option 'rate'\n"},
        {"latency 1 2\n", VEL_ERR_INVALIDDATA,
         "Line 1: unexpected argument '2' to option 'latency'\n"},
    };
    for (const Case& c : cases) {
        TextStream in(c.text);
        Messages messages;
        vek_options options{};
        EXPECT_EQ(vek_load_options_from_stream(in.get(), &options, messages.get()), c.result)
            << c.text;
        EXPECT_EQ(messages.text(), c.message);
    }
}

TEST(VekOptionsFile, ASeventeenthEntryIsDroppedAndReadingGoesOn) {
    std::string text;
    // The values run from 1 to 17 like the line numbers, so a stored value tells which line it
    // came from.
    for (int i = 1; i <= 17; ++i) {
        text += "format " + std::to_string(i) + "\n";
    }
    text += "nchan 2\n";
    TextStream in(text);
    Messages messages;
    vek_options options{};
    // A full list is no error to the caller: the result is success, and the message stream is
    // where the loss shows.
    ASSERT_EQ(vek_load_options_from_stream(in.get(), &options, messages.get()), VEL_ERR_SUCCESS);
    EXPECT_EQ(messages.text(), "Line 17: too many instances of option 'format'\n");
    EXPECT_EQ(options.num_sample_formats, 16);
    // The last slot holds 16, so the first sixteen entries stay and the seventeenth does not
    // overwrite one of them.
    EXPECT_EQ(options.sample_formats[15], 16);
    EXPECT_EQ(options.num_channel_counts, 1);
}

TEST(VekOptionsFile, AMissingFileIsNotFoundWithEmptyLists) {
    vek_options options{};
    // A count left from earlier use has to be gone after the call, so a caller that goes on
    // despite NOTFOUND sees no old entries.
    options.num_sample_formats = 3;
    EXPECT_EQ(vek_load_options("/nonexistent/vek_opts.conf", &options), VEL_ERR_NOTFOUND);
    EXPECT_EQ(options.num_sample_formats, 0);
}

// --- JSON overrides -----------------------------------------------------------------------

TEST(VekJsonOverride, AKeysValueIsTheTokenAfterIt) {
    // The lookup goes by tokens, not by JSON structure: quotes and braces are optional, and colons
    // and white space part the tokens. In the fourth case the tokens are a, logLevel, logLevel and
    // 3; the first match is followed by logLevel, so that is the value. Keys are matched with
    // their case, so LogLevel is not found.
    struct Case {
        const char* text;
        const char* key;
        vel_error_t result;
        const char* value;
    } cases[] = {
        {"{\"logLevel\": \"7\"}", "logLevel", VEL_ERR_SUCCESS, "7"},
        {"{\"logLevel\":Verbose,\"timestampLogs\":true}", "timestampLogs", VEL_ERR_SUCCESS,
         "true"},
        {"logLevel\n\t: notice", "logLevel", VEL_ERR_SUCCESS, "notice"},
        // The first token equal to the key counts, a value that spells it too.
        {"{\"a\": \"logLevel\", \"logLevel\": 3}", "logLevel", VEL_ERR_SUCCESS, "logLevel"},
        {"{\"logLevel\"}", "logLevel", VEL_ERR_INVALIDDATA, nullptr},
        {"{\"LogLevel\": 7}", "logLevel", VEL_ERR_INVALIDDATA, nullptr},
        {"", "logLevel", VEL_ERR_INVALIDDATA, nullptr},
    };
    for (const Case& c : cases) {
        // The buffer is compared on success alone; the cases do not fix what it holds after a
        // failure.
        char value[128] = "untouched";
        EXPECT_EQ(vek_json_override_value_from_text(c.text, std::strlen(c.text), c.key, value,
                                                    sizeof value),
                  c.result)
            << c.text;
        if (c.value != nullptr) {
            EXPECT_STREQ(value, c.value) << c.text;
        }
    }
}

TEST(VekJsonOverride, OnlyTheFirst1023BytesCount) {
    // The head is 32 characters long, so the padding is 2000 - 32 - 40 = 1928 and the text reaches
    // 1960 before the closing quote. The logLevel key thus begins far behind byte 1023, while
    // timestampLogs lies at the very front.
    std::string text = "{\"timestampLogs\": true, \"pad\": \"";
    text.append(2000 - text.size() - 40, 'x');
    text += "\", \"logLevel\": \"7\"}";
    char value[128];
    EXPECT_EQ(vek_json_override_value_from_text(text.data(), text.size(), "timestampLogs", value,
                                                sizeof value),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(vek_json_override_value_from_text(text.data(), text.size(), "logLevel", value,
                                                sizeof value),
              VEL_ERR_INVALIDDATA);
    // A value is cut to the buffer.
    char small[4];
    // The text is 11 characters, and the buffer of 4 takes "lon" and the terminator. The result is
    // still success, so a caller cannot tell from it that the value was cut.
    ASSERT_EQ(vek_json_override_value_from_text("k longvalue", 11, "k", small, sizeof small),
              VEL_ERR_SUCCESS);
    EXPECT_STREQ(small, "lon");
}

// The root is one setting for the whole process, so this fixture points it at a temporary folder
// for the length of a test and puts it back afterwards.
class VekOverrideFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root has to be set before the preferences path is asked for, because that path is
        // built from it; the other way round the folder would be made under the real /var/lib.
        ASSERT_EQ(vek_manager_set_root(root_.c_str()), VEL_ERR_SUCCESS);
        ASSERT_EQ(vel_filesys_create_dir(vek_manager_get_preferences_path(),
                                         VEL_FILESYS_DIR_MAKE_PARENTS),
                  VEL_ERR_SUCCESS);
    }
    // Without this the following tests would still see the temporary root, and VekFolders, which
    // expects /var/lib/vek at its start, would fail.
    void TearDown() override { vek_manager_set_root(nullptr); }
    void write(const std::string& text) {
        write_text(std::string(vek_manager_get_preferences_path()) + "/" + VEK_JSON_OVERRIDE_FILE,
                   text.c_str());
    }
    vek_test::TempDir root_;
};

TEST_F(VekOverrideFile, TheKeysChangeTheStartUpSettings) {
    vek_manager_config config;
    vek_manager_config_init_defaults(&config);
    vek_manager_config_init_overrides(&config);  // no file: the defaults stay
    EXPECT_EQ(config.log_level, VEL_LOGLEVEL_WARNING);
    EXPECT_EQ(config.save_settings, 1u);
    EXPECT_EQ(config.monitoring, 1u);
    EXPECT_EQ(config.manufacturer_queries, 1u);
    EXPECT_EQ(config.timestamp_logs, 0u);
    EXPECT_EQ(vel_sockaddr_port(&config.server_address), 8899);
    EXPECT_TRUE(vel_sockaddr_is_loopback(&config.server_address));
    EXPECT_STREQ(config.enrolment_file, "");

    // The same config goes through all the steps below, and a key the file lacks leaves its field
    // alone. The word true is matched in any case and with or without quotes, so "TRUE" and a bare
    // True both give 1.
    write("{\"logLevel\": \"Verbose\", \"timestampLogs\": \"TRUE\", "
          "\"allowVirtualInterfaces\": yes, \"allowWirelessInterfaces\": True}");
    vek_manager_config_init_overrides(&config);
    EXPECT_EQ(config.log_level, VEL_LOGLEVEL_VERBOSE);
    EXPECT_EQ(config.timestamp_logs, 1u);
    EXPECT_EQ(config.allow_virtual_interfaces, 0u);  // only "true" is true
    EXPECT_EQ(config.allow_wireless_interfaces, 1u);

    write("{\"logLevel\": \"7\"}");
    // The level is already VERBOSE from the step before; setting it to 0 makes sure that the
    // number 7 brings it back.
    config.log_level = 0;
    vek_manager_config_init_overrides(&config);
    EXPECT_EQ(config.log_level, VEL_LOGLEVEL_VERBOSE);

    write("{\"enrolmentFile\": \"/srv/vek/enrolment\"}");
    vek_manager_config_init_overrides(&config);
    EXPECT_STREQ(config.enrolment_file, "/srv/vek/enrolment");
    // The absolute path of the step before has to survive: a refused value leaves the setting as
    // it was and does not empty it.
    write("{\"enrolmentFile\": \"enrolment\"}");
    vek_manager_config_init_overrides(&config);
    EXPECT_STREQ(config.enrolment_file, "/srv/vek/enrolment") << "a relative path is refused";

    write("{\"logLevel\": \"loud\"}");
    // The 99 is a marker: on an unknown level name the getter fails and leaves the caller's
    // variable unwritten.
    uint32_t level = 99;
    EXPECT_EQ(vek_manager_platform_get_log_level_override(&level), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(level, 99u);
}

// An override file of which something does not hold is named once with
// every reason, and what of it holds is still applied.
TEST_F(VekOverrideFile, WhatOfTheFileDoesNotHoldIsSaidOnceWithTheFileAndWhy) {
    const std::string path =
        std::string(vek_manager_get_preferences_path()) + "/" + VEK_JSON_OVERRIDE_FILE;
    // The message is compared whole, and the level shows whether the file's key was applied: DEBUG
    // if it was, WARNING if the default stayed. In the cut-short case both appear, a complaint
    // about timestampLogs and a DEBUG level from the logLevel before it.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string said;  // "" for nothing
        uint32_t level;    // the log level afterwards
    } cases[] = {
        {"whole", [&] { write("{\"logLevel\": \"debug\"}"); }, "", VEL_LOGLEVEL_DEBUG},
        {"empty", [&] { write(""); }, path + " is empty; none of its settings hold",
         VEL_LOGLEVEL_WARNING},
        {"garbage", [&] { write("\x7f\x01ELF\x02"); },
         path + ": it is not a whole JSON object (cut short or damaged); none of its settings hold",
         VEL_LOGLEVEL_WARNING},
        {"cut short", [&] { write("{\"logLevel\": \"debug\", \"timestampLogs\""); },
         path + ": it is not a whole JSON object (cut short or damaged); 'timestampLogs' has no "
                "value; what holds: logLevel",
         VEL_LOGLEVEL_DEBUG},
        {"a value it does not take", [&] { write("{\"logLevel\": \"loud\"}"); },
         path + ": 'logLevel' value 'loud' is not one it takes; none of its settings hold",
         VEL_LOGLEVEL_WARNING},
        {"100 MB",
         [&] {
             write("{\"logLevel\": \"debug\"}");
             // truncate lengthens the file with zero bytes and needs no 100 MB written. The object
             // at its front stays intact, so its setting holds and the message speaks of the
             // length, not of damage.
             ASSERT_EQ(truncate(path.c_str(), 100 * 1000 * 1000), 0);
         },
         path + ": only its first 1023 of 100000000 bytes are read; what holds: logLevel",
         VEL_LOGLEVEL_DEBUG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        vek_manager_config config;
        vek_manager_config_init_defaults(&config);
        // The marker has to be replaced even when there is nothing to report, so the empty string
        // of the first case means that the call cleared it.
        std::string said = "untouched";
        vek_manager_config_init_overrides(&config, &said);
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(said.find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(config.log_level, c.level);
    }
}

// --- Folders ------------------------------------------------------------------------------

TEST(VekFolders, AllLieUnderTheRoot) {
    // No root is set here, so the paths are the plain absolute ones.
    EXPECT_STREQ(vek_manager_platform_get_preferences_path(), "/var/lib/vek");
    EXPECT_STREQ(vek_manager_platform_get_log_path(), "/var/log/vek");
    EXPECT_STREQ(vek_manager_platform_get_install_path(), "/usr/lib/vek");
    EXPECT_STREQ(vek_manager_platform_get_run_path(), "/run/vek");
    // The root is handed back with its trailing slash as given, yet the joined paths hold a single
    // one: /tmp/r/ and /var/lib/vek give /tmp/r/var/lib/vek. Both the platform getters and the
    // manager getters follow the new root.
    ASSERT_EQ(vek_manager_set_root("/tmp/r/"), VEL_ERR_SUCCESS);
    EXPECT_STREQ(vek_manager_get_root(), "/tmp/r/");
    EXPECT_STREQ(vek_manager_get_preferences_path(), "/tmp/r/var/lib/vek");
    EXPECT_STREQ(vek_manager_get_install_path(), "/tmp/r/usr/lib/vek");
    EXPECT_STREQ(vek_manager_platform_get_log_path(), "/tmp/r/var/log/vek");
    // VEK_PATH_SIZE characters leave no room for the terminator. The call fails as a whole, and
    // the root set before stays in force.
    const std::string too_long(VEK_PATH_SIZE, 'a');
    EXPECT_EQ(vek_manager_set_root(too_long.c_str()), VEL_ERR_TRUNCATED);
    EXPECT_STREQ(vek_manager_get_root(), "/tmp/r/");
    ASSERT_EQ(vek_manager_set_root(nullptr), VEL_ERR_SUCCESS);
    EXPECT_STREQ(vek_manager_get_preferences_path(), "/var/lib/vek");

    // With both flags 0 a virtual interface still passes but a wireless one does not; that one
    // needs the second flag. Loopback is refused even with both flags set.
    EXPECT_TRUE(vek_interface_kind_allowed(0, 0, VEL_INTERFACE_KIND_WIRED));
    EXPECT_TRUE(vek_interface_kind_allowed(0, 0, VEL_INTERFACE_KIND_VIRTUAL));  // the profile
    EXPECT_FALSE(vek_interface_kind_allowed(0, 0, VEL_INTERFACE_KIND_WIRELESS));
    EXPECT_TRUE(vek_interface_kind_allowed(0, 1, VEL_INTERFACE_KIND_WIRELESS));
    EXPECT_FALSE(vek_interface_kind_allowed(1, 1, VEL_INTERFACE_KIND_LOOPBACK));
}

}  // namespace
