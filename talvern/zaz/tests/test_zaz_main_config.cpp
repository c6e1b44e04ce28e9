/*
 * Runs the vek_zaz command line reader on short argument lists and checks the settings, return
 * codes and texts that come out. Most tests go through parse(), which builds an argv, captures
 * standard error and zeroes g_usageCalls, so the count concerns the latest line only. The results
 * are 0 for an accepted line, 1 for an option the scan refuses, 2 for help or version, and 3 for a
 * bad value or combination. Later tests write a line from the option table and read it back, and
 * the last one drives getopt_safe directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "talvern/zaz/zaz_main_config.h"
#include "vek_product_version.h"

using Talvern::ZazMainConfig;

namespace {

// The usage callback receives nothing but a text pointer, so its count has to live at file scope.
// parse() resets it, which means a test must read it before parsing another line.
int g_usageCalls = 0;
void countUsage(const char*) {
    ++g_usageCalls;
}

// Parses "vek_zaz" followed by args; the standard error text lands in err.
int parse(ZazMainConfig& config, std::vector<std::string> args, std::string* err = nullptr) {
    // args is a copy, so the caller's list stays as it was and can still be used in failure
    // messages. The insert must come before the pointers are taken, because it moves the strings.
    args.insert(args.begin(), "vek_zaz");
    std::vector<char*> argv;
    for (auto& a : args) {
        // The pointers lead into the strings of args, which die when parse() returns. Tests read
        // the config after that, so a text setting has to be the config's own copy.
        argv.push_back(a.data());
    }
    // As in main(), argv[argc] is null. The count passed below comes from args.size(), so this
    // extra entry is not counted as an argument.
    argv.push_back(nullptr);
    g_usageCalls = 0;
    // GoogleTest allows one standard error capture at a time, so each start needs its matching
    // GetCapturedStderr() before the next parse. Nothing between the two may return early.
    testing::internal::CaptureStderr();
    const int result = config.parseConfig(static_cast<int>(args.size()), argv.data(), countUsage);
    const std::string text = testing::internal::GetCapturedStderr();
    // Without err the captured text is dropped, so a test that expects success and passes no err
    // shows just the return code when it fails.
    if (err != nullptr) {
        *err = text;
    }
    return result;
}

TEST(ZazMainConfig, EmptyLineGivesEveryDefault) {
    ZazMainConfig c;
    // With no arguments argc is 1, the program name alone. This must count as a valid line and not
    // as a request for the usage text, which the last check confirms.
    ASSERT_EQ(parse(c, {}), 0);
    EXPECT_EQ(c.logLevel, 3u);
    EXPECT_EQ(c.vevaPort, 4444);
    EXPECT_EQ(c.vevaEventPort, 4449);
    EXPECT_EQ(c.clockPort, 6444);
    EXPECT_EQ(c.threads, 1u);
    EXPECT_EQ(c.cores, 1u);
    EXPECT_EQ(c.tick, 16u);
    EXPECT_EQ(c.ticksPerBuffer, 3000u);
    EXPECT_EQ(c.threadIntervalUs, 1000u);
    EXPECT_EQ(c.timingMode, 1u);
    // The 48000 stands only as long as no rate is given: in ListsAppendInOrder two --srate options
    // leave exactly those two rates, without this one in front.
    EXPECT_EQ(c.sampleRates, std::vector<uint32_t>{48000});
    EXPECT_TRUE(c.interfaces.empty());
    EXPECT_TRUE(c.encodings.empty());
    EXPECT_EQ(c.keepalive.server_port, 0);
    EXPECT_EQ(c.keepalive.version, 0x0102);
    EXPECT_EQ(c.keepalive.opcode, 0x8001);
    EXPECT_EQ(c.keepalive.send_period.seconds, 3);
    EXPECT_EQ(c.keepalive.receive_timeout.seconds, 10);
    EXPECT_TRUE(c.namedTimingObject);
    EXPECT_EQ(c.rxLatencyMinUs, 2000u);
    EXPECT_EQ(c.silenceDelayMs, 20u);
    EXPECT_EQ(c.mappedFileBuffersDevice, "/dev/mem");
    EXPECT_EQ(g_usageCalls, 0);
}

// Exactly one of the two member pointers is set in each row. Two are needed because a pointer to a
// uint32_t member cannot refer to a uint16_t one; expected is wide enough for both.
struct ValueCase {
    std::vector<std::string> args;
    uint32_t ZazMainConfig::*field;  // null: a u16 field below
    uint16_t ZazMainConfig::*field16;
    uint32_t expected;
};

TEST(ZazMainConfig, ReadsValuesInEveryFormAndByPrefix) {
    // Numbers wrap to 16 bits without a complaint: 70000 - 65536 = 4464 and 65538 - 65536 = 2, the
    // latter even though threads is a 32-bit field. An exact name wins over a longer one, so
    // --tick is not ticksPerBuffer and --veva is not vevaEvents. The shortened --thread fits both
    // threads and threadIntervalUs and must still set threads. Level names are read in any of the
    // two cases tried, debug here and Debug further down.
    const ValueCase cases[] = {
        {{"--veva", "5000"}, nullptr, &ZazMainConfig::vevaPort, 5000},
        {{"--veva=5000"}, nullptr, &ZazMainConfig::vevaPort, 5000},
        {{"--vevaEvent=4450"}, nullptr, &ZazMainConfig::vevaEventPort, 4450},
        {{"--veva=70000"}, nullptr, &ZazMainConfig::vevaPort, 4464},  // truncated to 16 bits
        {{"--veva=abc"}, nullptr, &ZazMainConfig::vevaPort, 0},       // atoi reading
        {{"--tick=32"}, &ZazMainConfig::tick, nullptr, 32},           // not ticksPerBuffer
        {{"--ticksP=100"}, &ZazMainConfig::ticksPerBuffer, nullptr, 100},
        {{"--threads=65538"}, &ZazMainConfig::threads, nullptr, 2},  // 16 bits kept
        {{"--thread=2"}, &ZazMainConfig::threads, nullptr, 2},
        {{"--currSrate=96000"}, &ZazMainConfig::currentSampleRate, nullptr, 96000},
        {{"--ll=debug"}, &ZazMainConfig::logLevel, nullptr, 6},
        {{"--ll", "7"}, &ZazMainConfig::logLevel, nullptr, 7},
        {{"--timingMode=Poll"}, &ZazMainConfig::timingMode, nullptr, 0},
        {{"--sharedMemoryMode=Indirect"}, &ZazMainConfig::sharedMemoryMode, nullptr, 1},
        {{"--veva=1", "--veva=2"}, nullptr, &ZazMainConfig::vevaPort, 2},  // the last one wins
        {{"foo", "--veva=1"}, nullptr, &ZazMainConfig::vevaPort, 4444},    // scan ends at foo
        {{"--", "--veva=1"}, nullptr, &ZazMainConfig::vevaPort, 4444},
    };
    for (const auto& tc : cases) {
        // A new config for each row keeps a value set by one row from making a later row pass.
        ZazMainConfig c;
        ASSERT_EQ(parse(c, tc.args), 0) << tc.args[0];
        // The null test picks the member pointer that is set; reading through the null one would
        // be undefined. A 16-bit value is widened here, so both kinds compare with expected in the
        // same way.
        const uint32_t got = tc.field != nullptr ? c.*tc.field : c.*tc.field16;
        EXPECT_EQ(got, tc.expected) << tc.args[0];
    }
}

TEST(ZazMainConfig, KeepaliveGroupReadsHexadecimalAndDecimal) {
    ZazMainConfig a;
    // The server tag 123456789012 is above 4294967295, the largest 32-bit value, so it comes back
    // whole only if it is read and stored in more than 32 bits.
    ASSERT_EQ(
        parse(a, {"--kp=9000", "--kv=0x0103", "--ko=0x8002", "--kst=123456789012", "--kct=7"}), 0);
    EXPECT_EQ(a.keepalive.server_port, 9000);
    EXPECT_EQ(a.keepalive.version, 0x0103);
    EXPECT_EQ(a.keepalive.opcode, 0x8002);
    EXPECT_EQ(a.keepalive.server_tag, 123456789012ULL);
    EXPECT_EQ(a.keepalive.client_tag, 7);
    ZazMainConfig b;
    // 259 is 256 + 3, that is 0x0103. The same version as above must come out of a decimal text,
    // so the prefix decides the base.
    ASSERT_EQ(parse(b, {"--kv=259"}), 0);
    EXPECT_EQ(b.keepalive.version, 0x0103);
}

TEST(ZazMainConfig, InterfacesByNameOrIndex) {
    ZazMainConfig c;
    // Four spellings are mixed: a separate value, a number, a value attached to the letter, and
    // the long form. -i0x10 is read as hexadecimal and gives index 16.
    ASSERT_EQ(parse(c, {"-i", "en0", "-i", "7", "-i0x10", "--interface=0"}), 0);
    ASSERT_EQ(c.interfaces.size(), 4u);
    EXPECT_EQ(c.interfaces[0].flags, uint32_t{VEL_INTERFACE_IDENTIFIER_NAME_VALID});
    EXPECT_STREQ(c.interfaces[0].name, "en0");
    EXPECT_EQ(c.interfaces[1].flags, uint32_t{VEL_INTERFACE_IDENTIFIER_INDEX_VALID});
    EXPECT_EQ(c.interfaces[1].index, 7u);
    EXPECT_EQ(c.interfaces[2].index, 16u);
    // A zero is not accepted as an index, so the text "0" is kept as an interface name. Code that
    // reads the entries must look at flags before using index or name.
    EXPECT_EQ(c.interfaces[3].flags, uint32_t{VEL_INTERFACE_IDENTIFIER_NAME_VALID});
    EXPECT_STREQ(c.interfaces[3].name, "0");

    ZazMainConfig longName;
    // A name of 100 characters does not make the line fail: it is cut to 62, followed by the
    // terminating zero that strlen needs.
    ASSERT_EQ(parse(longName, {"-i", std::string(100, 'x')}), 0);
    EXPECT_EQ(std::strlen(longName.interfaces[0].name), 62u);
}

TEST(ZazMainConfig, ListsAppendInOrder) {
    ZazMainConfig c;
    // The third number after the colon is txFlows, as 8,4,2,1 gives 2. Four numbers are enough,
    // and what is left out stays 0, like txFppMin in the first entry. The trailing junk is
    // tolerated after four numbers, whereas two numbers alone are refused in
    // RefusesBadLinesWithTheirMessage.
    ASSERT_EQ(parse(c, {"--srate=44100", "--srate=48000", "--encodings=24", "--encodings=16",
                        "--srateLimits=48000:64,64,16,16", "--srateLimits=96000:8,4,2,1,junk"}),
              0);
    EXPECT_EQ(c.sampleRates, (std::vector<uint32_t>{44100, 48000}));
    EXPECT_EQ(c.encodings, (std::vector<uint16_t>{24, 16}));
    ASSERT_EQ(c.srateLimits.size(), 2u);
    EXPECT_EQ(c.srateLimits[0].sampleRate, 48000u);
    EXPECT_EQ(c.srateLimits[0].txChannels, 64);
    EXPECT_EQ(c.srateLimits[0].rxFlows, 16);
    EXPECT_EQ(c.srateLimits[0].txFppMin, 0);
    EXPECT_EQ(c.srateLimits[1].txFlows, 2);
}

TEST(ZazMainConfig, FlagsAndOemIdentifiers) {
    ZazMainConfig c;
    // The bare --omf stands last so that no following word could be taken for its value. It is
    // accepted without one, unlike --threads, which fails when its argument is absent.
    ASSERT_EQ(parse(c, {"--clockBridge", "--rtp", "--encryption", "--disableNamedSem", "--lb",
                        "--omf=ABCDEFGHIJ", "--omd=xy", "--socketPriority=3", "--omf"}),
              0);
    EXPECT_TRUE(c.clockBridge);
    EXPECT_TRUE(c.rtp);
    EXPECT_TRUE(c.encryption);
    EXPECT_FALSE(c.namedTimingObject);
    EXPECT_TRUE(c.localBuffers);
    EXPECT_TRUE(c.socketPriorityGiven);
    // Ten characters are cut to the eight the field holds. No room is left for a terminating zero,
    // so the identifiers are compared as bytes and must not be treated as C strings.
    EXPECT_EQ(0, std::memcmp(c.oemManufacturerId, "ABCDEFGH", 8));  // a bare --omf changes nothing
    // A text shorter than eight characters is filled up with zeros, so all eight bytes are defined
    // and can be compared.
    const uint8_t model[8] = {'x', 'y', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(c.oemModelId, model, 8));
}

// The message is searched for inside the captured text, so a row may give just the stable part and
// leave out what surrounds it.
struct ErrorCase {
    std::vector<std::string> args;
    int result;
    const char* message;  // a part of the standard error text
};

TEST(ZazMainConfig, RefusesBadLinesWithTheirMessage) {
    // Result 3 means the option was known but its value or the combination was refused; result 1
    // means the scan itself failed. Mode names are matched with their capital letter, so poll
    // fails where Poll passes. An offset without a capacity is refused because the capacity is
    // still 0. The overlong run of f digits does not fit in 64 bits, and its row stops at the
    // start of the system's error text.
    const ErrorCase cases[] = {
        {{"--timingMode=poll"}, 3, "poll is an Invalid value for timingMode\n"},
        {{"--sharedMemoryMode=direct"}, 3, "direct is an Invalid value for sharedMemoryMode\n"},
        {{"--srateLimits=48000:64,64"}, 3, "48000:64,64 is an Invalid value for srateLimits\n"},
        {{"--srateLimits"}, 3, "is an Invalid value for srateLimits\n"},
        {{"--mappedFileBuffersOffset=zz"},
         3,
         "zz is an Invalid value for mapped file buffer's offset. Error :  no digits found\n"},
        {{"--mappedFileBuffersOffset=fffffffffffffffffffff"},
         3,
         "is an Invalid value for mapped file buffer's offset. Error : Numerical result"},
        {{"--mappedFileBuffersCapacity=q"},
         3,
         "q is an Invalid value for mapped file buffers' capacity. Error :  no digits found\n"},
        {{"--lb", "--mappedFileBuffersOffset=1000", "--mappedFileBuffersCapacity=10"},
         3,
         "Invalid configuration: can only use either local or mapped file buffers\n"},
        {{"--mappedFileBuffersOffset=0x1000"},
         3,
         "0 is an Invalid value for mapped file buffers' capacity. Buffers' capacity must be "
         "greater than 0.\n"},
        {{"--clockBridge=1"}, 1, "vek_zaz: option '--clockBridge' doesn't allow an argument\n"},
        {{"--threads"}, 1, "vek_zaz: option '--threads' requires an argument\n"},
        {{"--ap=5000"}, 1, "vek_zaz: unrecognised option '--ap=5000'\n"},
        {{"-x"}, 1, "vek_zaz: illegal option -- x\n"},
        {{"-i"}, 1, "vek_zaz: option requires an argument -- i\n"},
        {{"-?"}, 1, "vek_zaz: illegal option -- ?\n"},
    };
    for (const auto& tc : cases) {
        ZazMainConfig c;
        std::string err;
        EXPECT_EQ(parse(c, tc.args, &err), tc.result) << tc.args[0];
        EXPECT_NE(err.find(tc.message), std::string::npos) << tc.args[0] << ": " << err;
        // A refused line shows the usage exactly once, whichever of the two results it ends with.
        EXPECT_EQ(g_usageCalls, 1) << tc.args[0];
    }
}

// Asked for the usage or the version: the text on standard output, nothing
// on standard error, and the rest of the line is not read.
TEST(ZazMainConfig, HelpAndVersionPrintOnStandardOutputAndEndTheLine) {
    // The printed text is the expected beginning of the output, not all of it. In the rows with
    // --bogus or --timingMode=poll after the request, result 2 proves that the rest was never
    // looked at, since those words would otherwise give 1 or 3.
    const struct {
        std::vector<std::string> args;
        std::string printed;
    } cases[] = {
        {{"--help"}, "Usage: vek_zaz OPTIONS\n  -h | --help: print this message and exit\n"},
        {{"--he"}, "Usage: vek_zaz OPTIONS\n"},
        {{"-h"}, "Usage: vek_zaz OPTIONS\n"},
        {{"--ll=3", "--help", "--bogus"}, "Usage: vek_zaz OPTIONS\n"},
        {{"--version"}, std::string("vek_zaz (vek) ") + VEK_VERSION_TEXT + "\n"},
        {{"--version", "--timingMode=poll"}, "vek_zaz (vek) "},
    };
    for (const auto& tc : cases) {
        ZazMainConfig c;
        std::string err;
        // This capture encloses the one for standard error inside parse(). They can nest because
        // they concern different streams.
        testing::internal::CaptureStdout();
        const int result = parse(c, tc.args, &err);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 2) << tc.args[0];
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        // Any text printed ahead of it would make the check fail.
        EXPECT_EQ(out.rfind(tc.printed, 0), 0u) << tc.args[0] << ": " << out;
        EXPECT_EQ(err, "") << tc.args[0];
        // Help goes to standard output by another path than the callback, which is kept for
        // refused lines.
        EXPECT_EQ(g_usageCalls, 0) << tc.args[0];
    }
}

TEST(ZazMainConfig, MappedFileBuffersAcceptTrailingText) {
    ZazMainConfig c;
    // Both numbers are read as hexadecimal with or without a prefix, so 20 means 0x20, or 32.
    // Reading stops at the first character that is no digit, here the g; only a text with no
    // digits at all is refused. The capacity follows the offset, so the check for a capacity of 0
    // cannot be made while the offset is being read.
    ASSERT_EQ(parse(c, {"--mappedFileBuffersOffset=0x1000g", "--mappedFileBuffersCapacity=20"}), 0);
    EXPECT_TRUE(c.mappedFileBuffers);
    EXPECT_EQ(c.mappedFileBuffersOffset, 0x1000u);
    EXPECT_EQ(c.mappedFileBuffersCapacity, 0x20u);
}

TEST(ZazMainConfig, UsageNamesTheProgramAndEveryGroup) {
    testing::internal::CaptureStderr();
    // Called directly, zazUsage writes to standard error, whereas the same text asked for with
    // --help appears on standard output.
    Talvern::zazUsage("prog");
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("Usage: prog OPTIONS\n", 0), 0u);
    for (const char* line :
         {"  -h | --help: print this message and exit\n", "  --version: print the version and exit\n", "\nOptions:\n", "\nAudio Options\n",
          "\nKeepalive options:\n", "\nDebugging options:\n", "  --kct CLIENT_TAG: client tag\n",
          "  --clock PORT: "}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The option table knows txf, yet the usage leaves it out. The search respects case, so a
    // --txFppMin in the text would not disturb it.
    EXPECT_EQ(text.find("--txf"), std::string::npos);
}

// --- The option table's round trip -------------------------------------------------------

struct RoundTrip {
    Talvern::ZazOptionId option;
    std::string value;
    // A std::function is used because one row captures an array to compare with; a plain function
    // pointer could not carry it.
    std::function<bool(const ZazMainConfig&)> holds;
};

using Talvern::zazOption;

// Writes the line with the table's writer and reads it back with the engine's
// reader; every row's setting must come through.
void expectRoundTrip(const std::vector<RoundTrip>& rows, std::set<size_t>* covered) {
    std::vector<Talvern::ZazOptionValue> options;
    for (const RoundTrip& r : rows) {
        options.push_back({r.option, r.value});
        // The option's number is its row in kZazOptions, which lets the caller compare this set
        // with the whole table. It is recorded before parsing, so a failed line does not also
        // report its rows as uncovered.
        covered->insert(static_cast<size_t>(r.option));
    }
    ZazMainConfig c;
    std::string err;
    // ASSERT leaves this helper but not the test that called it, and it works only in a function
    // returning void. After a refused line the predicates would look at a half-filled config.
    ASSERT_EQ(parse(c, Talvern::zazOptionArgs(options), &err), 0) << err;
    for (const RoundTrip& r : rows) {
        EXPECT_TRUE(r.holds(c)) << "--" << Talvern::zazOptionSpec(r.option).name << "="
                                << r.value;
    }
}

TEST(ZazMainConfig, ALineWrittenFromTheOptionTableReadsBackWhole) {
    using C = const ZazMainConfig&;
    const uint8_t acme[8] = {'A', 'C', 'M', 'E', 0, 0, 0, 0};
    // All rows form one command line, so they must be valid together and their order counts: the
    // first interface row is checked at index 0, the second at index 1, and likewise for
    // encodings. Options without an argument have an empty value. An at() beyond the end throws
    // and fails the test rather than reading stray memory.
    const std::vector<RoundTrip> line = {
        {zazOption("interface"), "3", [](C c) { return c.interfaces.at(0).index == 3; }},
        {zazOption("interface"), "eth9",
         [](C c) { return std::strcmp(c.interfaces.at(1).name, "eth9") == 0; }},
        {zazOption("ll"), "Debug", [](C c) { return c.logLevel == 6; }},
        {zazOption("lf"), "/tmp/zaz.log", [](C c) { return c.logFile == "/tmp/zaz.log"; }},
        {zazOption("veva"), "5000", [](C c) { return c.vevaPort == 5000; }},
        {zazOption("vevaEvents"), "5001", [](C c) { return c.vevaEventPort == 5001; }},
        {zazOption("clock"), "5002", [](C c) { return c.clockPort == 5002; }},
        {zazOption("cores"), "2", [](C c) { return c.cores == 2; }},
        {zazOption("threads"), "3", [](C c) { return c.threads == 3; }},
        {zazOption("currSrate"), "96000", [](C c) { return c.currentSampleRate == 96000; }},
        {zazOption("defaultSrate"), "44100", [](C c) { return c.defaultSampleRate == 44100; }},
        {zazOption("srate"), "44100", [](C c) { return c.sampleRates.at(0) == 44100; }},
        {zazOption("srate"), "96000",
         [](C c) { return c.sampleRates == std::vector<uint32_t>{44100, 96000}; }},
        {zazOption("omf"), "ACME",
         [acme](C c) { return std::memcmp(c.oemManufacturerId, acme, 8) == 0; }},
        {zazOption("omd"), "M", [](C c) { return c.oemModelId[0] == 'M' && c.oemModelId[1] == 0; }},
        {zazOption("txc"), "8", [](C c) { return c.txChannels == 8; }},
        {zazOption("rxc"), "6", [](C c) { return c.rxChannels == 6; }},
        {zazOption("txf"), "4", [](C c) { return c.txFlows == 4; }},
        {zazOption("rxf"), "5", [](C c) { return c.rxFlows == 5; }},
        {zazOption("tick"), "32", [](C c) { return c.tick == 32; }},
        {zazOption("ticksPerBuffer"), "1500", [](C c) { return c.ticksPerBuffer == 1500; }},
        {zazOption("threadIntervalUs"), "500", [](C c) { return c.threadIntervalUs == 500; }},
        {zazOption("kp"), "40000", [](C c) { return c.keepalive.server_port == 40000; }},
        {zazOption("kv"), "0x0100", [](C c) { return c.keepalive.version == 0x0100; }},
        {zazOption("ko"), "0x1000", [](C c) { return c.keepalive.opcode == 0x1000; }},
        {zazOption("kst"), "5", [](C c) { return c.keepalive.server_tag == 5; }},
        {zazOption("kct"), "1", [](C c) { return c.keepalive.client_tag == 1; }},
        {zazOption("mappedFileBuffersOffset"), "0x0",
         [](C c) { return c.mappedFileBuffers && c.mappedFileBuffersOffset == 0; }},
        {zazOption("mappedFileBuffersCapacity"), "0x10000",
         [](C c) { return c.mappedFileBuffersCapacity == 0x10000; }},
        {zazOption("mappedFileBuffersDevice"), "/dev/zero",
         [](C c) { return c.mappedFileBuffersDevice == "/dev/zero"; }},
        {zazOption("audioBuffersName"), "Seg", [](C c) { return c.audioBuffersName == "Seg"; }},
        {zazOption("disableNamedSem"), "", [](C c) { return !c.namedTimingObject; }},
        {zazOption("timingMode"), "Poll", [](C c) { return c.timingMode == 0; }},
        {zazOption("timingObjectName"), "T", [](C c) { return c.timingObjectName == "T"; }},
        {zazOption("encodings"), "24", [](C c) { return c.encodings.at(0) == 24; }},
        {zazOption("encodings"), "16", [](C c) { return c.encodings.at(1) == 16; }},
        {zazOption("perChannelEncodingsFile"), "/tmp/enc",
         [](C c) { return c.perChannelEncodingsFile == "/tmp/enc"; }},
        {zazOption("tosVtp"), "46", [](C c) { return c.tosVtp == 46; }},
        {zazOption("tosRtp"), "34", [](C c) { return c.tosRtp == 34; }},
        {zazOption("socketPriority"), "6",
         [](C c) { return c.socketPriorityGiven && c.socketPriority == 6; }},
        {zazOption("txThrottlePps"), "1000", [](C c) { return c.txThrottlePps == 1000; }},
        {zazOption("linearMappings"), "", [](C c) { return c.linearMappings; }},
        {zazOption("clockBridge"), "", [](C c) { return c.clockBridge; }},
        {zazOption("txBandwidth"), "100", [](C c) { return c.txBandwidth == 100; }},
        {zazOption("rxBandwidth"), "200", [](C c) { return c.rxBandwidth == 200; }},
        {zazOption("rxLatencyMinUs"), "1000", [](C c) { return c.rxLatencyMinUs == 1000; }},
        {zazOption("rxLatencyMaxMs"), "10", [](C c) { return c.rxLatencyMaxMs == 10; }},
        {zazOption("disableSilence"), "", [](C c) { return c.silenceDisabled; }},
        {zazOption("silenceDelayMs"), "40", [](C c) { return c.silenceDelayMs == 40; }},
        {zazOption("disableRxLoopback"), "", [](C c) { return c.rxLoopbackDisabled; }},
        {zazOption("txFppMin"), "2", [](C c) { return c.txFppMin == 2; }},
        {zazOption("txFppMax"), "64", [](C c) { return c.txFppMax == 64; }},
        {zazOption("rtp"), "", [](C c) { return c.rtp; }},
        {zazOption("encryption"), "", [](C c) { return c.encryption; }},
        {zazOption("sharedMemoryMode"), "Indirect", [](C c) { return c.sharedMemoryMode == 1; }},
        {zazOption("srateLimits"), "48000:64,64,32,32",
         [](C c) {
             // The size is tested first, so the entry is not touched when the list came back
             // empty.
             return c.srateLimits.size() == 1 && c.srateLimits[0].sampleRate == 48000 &&
                    c.srateLimits[0].rxChannels == 64 && c.srateLimits[0].rxFlows == 32;
         }},
        {zazOption("clockBridgePort"), "7790", [](C c) { return c.clockBridgePort == 7790; }},
    };
    std::set<size_t> covered;
    expectRoundTrip(line, &covered);
    // Local buffers exclude mapped file buffers: a line of their own.
    expectRoundTrip({{zazOption("lb"), "", [](C c) { return c.localBuffers; }}}, &covered);
    // These only print a text.
    covered.insert(static_cast<size_t>(zazOption("help")));
    covered.insert(static_cast<size_t>(zazOption("version")));
    // An option added to the table without a row above fails here with its name. The set holds
    // each number once, so options given twice still count as 1.
    for (size_t row = 0; row < Talvern::kZazOptionCount; ++row) {
        EXPECT_EQ(covered.count(row), 1u)
            << "no round trip for --" << Talvern::kZazOptions[row].name;
    }
}

TEST(ZazMainConfig, EveryDefaultOfTheTableReadsWithoutComplaint) {
    for (const Talvern::ZazOptionSpec& o : Talvern::kZazOptions) {
        // A null default marks an option that has none to try, such as one that must be given by
        // the user or left out.
        if (o.defaultValue == nullptr) {
            continue;
        }
        ZazMainConfig c;
        std::string err;
        // Each default is parsed alone, so it must be valid without help from other options. The
        // text is checked as well, because a warning could be printed while the result is still 0.
        EXPECT_EQ(parse(c, {std::string("--") + o.name + "=" + o.defaultValue}, &err), 0) << o.name;
        EXPECT_EQ(err, "") << o.name;
    }
}

TEST(GetoptSafe, ClustersShortOptionsAndKeepsStatePerScan) {
    std::string a0 = "p", a1 = "-ab", a2 = "-cvalue", a3 = "-c", a4 = "next";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    // The position of the scan is kept in s and not in globals as with the C library's getopt, so
    // two scans cannot disturb each other. The same s must be passed to every call of one scan.
    Talvern::GetoptState s{1, 1, 1, 0, nullptr};
    // One word can hold several options: -ab takes two calls, and the scan moves to the next word
    // only after b.
    EXPECT_EQ(Talvern::getopt_safe(5, argv, "abc:", &s), 'a');
    EXPECT_EQ(Talvern::getopt_safe(5, argv, "abc:", &s), 'b');
    EXPECT_EQ(Talvern::getopt_safe(5, argv, "abc:", &s), 'c');
    // The colon after c in "abc:" says it takes a value. That is the rest of the same word if
    // there is any, as in -cvalue, and otherwise the following word, which is then used up.
    EXPECT_STREQ(s.optarg, "value");
    EXPECT_EQ(Talvern::getopt_safe(5, argv, "abc:", &s), 'c');
    EXPECT_STREQ(s.optarg, "next");
    EXPECT_EQ(Talvern::getopt_safe(5, argv, "abc:", &s), -1);
    // At the end optind equals the argument count, so no word is left over as an operand; next was
    // consumed as the value of -c.
    EXPECT_EQ(s.optind, 5);
}

}  // namespace
