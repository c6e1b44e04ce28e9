/*
 * Checks that a RarOvavar turns its settings into the exact command line of the Zaz process, and
 * that the process understands such a line. The checks climb in stages: enumeration texts, paths
 * and the argument writer first, then whole lines compared element by element, then a line fed to
 * ZazMainConfig's parser, and last a real process started from one. populated() is the
 * configuration behind both the full-line and the read-back test, so a change there touches both
 * expectations. The real run learns of the process's end through a listener, which fires while the
 * test steps the runtime.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "talvern/management/process_config.h"
#include "talvern/management/process_executor.h"
#include "talvern/management/rar_ovavar.h"
#include "talvern/management/tests/runtime_fixture.h"
#include "talvern/zaz/zaz_main_config.h"
#include "test_support/ts_temp_dir.h"
#include "talvern/management/tests/test_programs.h"
#include "test_support/ts_udp_peer.h"

namespace {

using namespace std::chrono_literals;
using Talvern::Management::Components;
using Talvern::Management::DirectoryType;
using Talvern::Management::PerSamplerateLimits;
using Talvern::Management::ProcessArgs;
using Talvern::Management::ProcessArgWriter;
using Talvern::Management::ProcessEvent;
using Talvern::Management::ProcessExecutor;
using Talvern::Management::ProcessKeepalives;
using Talvern::Management::ProcessLogging;
using Talvern::Management::ProcessPaths;
using Talvern::Management::ProcessType;
using Talvern::Management::RarOvavar;
using Talvern::Management::SharedMemoryMode;
using Talvern::Management::TimingMode;
using Strings = std::vector<std::string>;

// --- The model ----------------------------------------------------------------------------

TEST(ProcessModel, EnumerationTextsAndTheirUnknownValues) {
    using Talvern::Management::toString;
    EXPECT_STREQ(toString(ProcessType::Zaz), "Zaz");
    EXPECT_STREQ(toString(ProcessType::WvrServer), "WvrServer");
    EXPECT_STREQ(toString(ProcessType::AudioUser), "AudioUser");
    EXPECT_STREQ(toString(static_cast<ProcessType>(17)), "???");
    EXPECT_STREQ(toString(static_cast<ProcessType>(7)), "???");
    EXPECT_STREQ(toString(TimingMode::Poll), "Poll");
    EXPECT_STREQ(toString(static_cast<TimingMode>(3)), "???");
    EXPECT_STREQ(toString(SharedMemoryMode::Indirect), "Indirect");
    EXPECT_STREQ(toString(static_cast<SharedMemoryMode>(2)), "???");
}

// Folders and binaries are looked up by type and joined with one slash. Quoting is a separate
// step, chosen once in the constructor, and leaves generatePath() and generateConfigFilename() out
// of it.
TEST(ProcessModel, PathsJoinFoldersAndQuoteOnlyWhenAsked) {
    ProcessPaths paths;
    EXPECT_EQ(paths.generatePath(DirectoryType::Config, "ucdevices.list"), "/ucdevices.list")
        << "an unset folder gives a path from the root";
    EXPECT_EQ(paths.getBinary(ProcessType::Zaz), "");
    paths.setDirectory(DirectoryType::Config, "/etc/vek");
    paths.setDirectory(DirectoryType::Config, "/etc/vek2");  // overwrites
    paths.setBinary(ProcessType::Zaz, "vek_zaz");
    EXPECT_EQ(paths.generatePath(DirectoryType::Config, "a.conf"), "/etc/vek2/a.conf");
    EXPECT_EQ(paths.getBinary(ProcessType::Zaz), "vek_zaz");
    // Without the constructor flag both generate calls hand the text back unchanged, even the next
    // path, which has a space in it.
    EXPECT_EQ(paths.generateConfigFilename("a.conf"), "a.conf");
    EXPECT_EQ(paths.generateCommandLineString("/Library/Logs/My Logs/zaz.log"),
              "/Library/Logs/My Logs/zaz.log");
    ProcessPaths quoted(true);
    // Quoting only puts one quote before and one after. The quotes around x inside the path stay
    // as they are, with no backslash added, so the result has four quote characters in all.
    EXPECT_EQ(quoted.generateCommandLineString("/a b/say \"x\""), "\"/a b/say \"x\"\"");
}

// All the arguments of one element() call are joined into a single element. For the last call that
// is "-x", then "7", then 10000 in hexadecimal, giving "-x710000" with nothing between the parts.
TEST(ProcessModel, OneFlushIsOneElementAndFormattingEndsWithIt) {
    ProcessArgs args;
    ProcessArgWriter w(args);
    // Hex4 pads to four digits, so 0x100 comes out as 0100. The format belongs to this value
    // alone; if it leaked into the next call, 255 would read 00ff.
    w.element("--kv=0x", ProcessArgWriter::Hex4{0x100});
    w.element(255);  // decimal again, no padding
    w.element();     // an empty element
    w.element("-x", 7, ProcessArgWriter::Hex{0x10000});
    EXPECT_EQ(args.elements(), (Strings{"--kv=0x0100", "255", "", "-x710000"}));
}

// Indices and names are kept in separate lists, each in the order of adding. Clearing the indices
// empties only their list.
TEST(ProcessModel, InterfaceIndicesAppendAndDefaultsAreTheBaseOnes) {
    RarOvavar c;
    EXPECT_EQ(c.getProcessType(), ProcessType::Zaz);
    EXPECT_FALSE(c.isOwnConsole());
    EXPECT_TRUE(c.getUseKeepalives());
    EXPECT_EQ(c.getFriendlyName(), "");
    EXPECT_EQ(c.getInterfaceIndexCount(), 0u);
    c.addInterfaceIndex(7);
    c.setInterfaceIndex(3);  // appends, as its name does not say
    ASSERT_EQ(c.getInterfaceIndexCount(), 2u);
    // Without an argument the getter gives the first index. The 3 set later is therefore found
    // only at position 1.
    EXPECT_EQ(c.getInterfaceIndex(), 7u);
    EXPECT_EQ(c.getInterfaceIndex(1), 3u);
    c.clearInterfaceIndices();
    EXPECT_EQ(c.getInterfaceIndexCount(), 0u);
    c.addInterfaceName("en0");
    EXPECT_EQ(c.getInterfaceNameCount(), 1u);
    EXPECT_EQ(c.getInterfaceName(0), "en0");
}

// --- The engine's command line ------------------------------------------------------------

Strings lineOf(const RarOvavar& c, const ProcessKeepalives& k = {}, const ProcessPaths& p = {}) {
    // The check on generateArgs() is an EXPECT because ASSERT macros need a function that returns
    // void. After a failure the caller still gets whatever was written, and its own comparison
    // then fails too.
    ProcessArgs args;
    EXPECT_EQ(c.generateArgs(p, k, args), VEL_ERR_SUCCESS);
    return args.elements();
}

// These eleven options are written even when nothing was set, numbers as 0 and modes by name.
// Everything else is left out until it has a value, so a new option that appears here by default
// changes the line of every configuration.
TEST(EngineCommandLine, ADefaultConfigurationWritesElevenElements) {
    EXPECT_EQ(lineOf(RarOvavar{}),
              (Strings{"--veva=0", "--clock=0", "--cores=0", "--threads=0", "--txc=0", "--rxc=0",
                       "--tick=0", "--ticksPerBuffer=0", "--timingMode=Signal", "--ll=None",
                       "--sharedMemoryMode=Direct"}));
}

// Every setting the engine reads back the same, set the way the service
// would set it (and then some).
RarOvavar populated() {
    RarOvavar c;
    c.addInterfaceIndex(4);
    c.addInterfaceIndex(7);
    c.setVevaPort(4444);
    // The event descriptor is a string here, while the reader turns it into the port number 4449.
    // Text that is not a number would not survive the read-back test.
    c.setVevaEventDescriptor("4449");
    c.setClockPort(4445);
    c.setNumXepCores(1);
    c.setNumProcessingThreads(2);
    pelix_id64 manf{};
    // The text has exactly eight characters and fills the identifier completely, with no
    // terminating zero. Code that handles it must go by the length of 8 and not treat it as a C
    // string.
    std::memcpy(manf.data, "VEK8char", 8);
    c.setManfId(manf);
    c.setNumTxChannels(64);
    c.setNumRxChannels(62);
    c.setTick(64);
    c.setTicksPerBuffer(750);
    c.setMaxTxFlows(16);
    c.setMaxRxFlows(8);
    // The encodings are deliberately unsorted: they come out as 24, 16, 32 on the line and in the
    // reader, so sorting them anywhere on the way would be noticed.
    c.setAvailableEncodings({24, 16, 32});
    c.setTimingMode(TimingMode::Poll);
    c.setThreadIntervalUs(600);
    c.setTosVtp(184);
    c.setSocketPriority(6u);
    c.setSampleRate(48000);
    c.setDefaultSampleRate(44100);
    c.setAvailableSamplerates({44100, 48000});
    c.audioBuffersName = "VekAudio";
    c.disableNamedSemaphore = true;
    c.timingObjectName = "VekTiming";
    c.txThrottlePps = 9000;
    ProcessLogging logging;
    logging.setFileName("vek_zaz");
    logging.setDirectory("/var/log/vek");
    logging.setLogThreshold(VEL_LOGLEVEL_INFO);
    c.setLogging(logging);
    c.clockBridge = true;
    // The lower bound is in microseconds and the upper one in milliseconds, so 1000 and 500 mean a
    // range of 1 ms to 500 ms. The units stay different in the option names and in the reader's
    // fields.
    c.setRxLatencyMinUs(1000);
    c.setRxLatencyMaxMs(500);
    c.setSilenceDelayMs(500);
    c.setDisableRxLoopback(true);
    c.setTxFppMin(32);
    c.setTxFppMax(128);
    c.setRtpSupported(true);
    c.setSharedMemoryMode(SharedMemoryMode::Indirect);
    // The order is sample rate, transmit channels, receive channels, transmit flows, receive
    // flows. Since 64, 62, 16 and 8 all differ, two swapped fields cannot go unnoticed.
    c.setSamplerateLimits({{48000, 64, 62, 16, 8}});
    c.setEncoding(24);         // kept, never written
    c.addInterfaceName("lo");  // likewise
    return c;
}

// The fields are port, version, opcode, server tag and client tag. The server tag is larger than
// 32 bits can hold, so a narrower type on either side would cut it and fail the comparison.
const ProcessKeepalives kKeepalives{40000, 0x0100, 0x1000, 1234567890123ull, 9};

// Every row, in order, with its format.
TEST(EngineCommandLine, EveryRowInItsOrderWithItsFormat) {
    // Builds on populated() and adds the settings it leaves out. The result holds both named and
    // mapped-file buffers, which the parser treats as exclusive, so this line is only compared and
    // never parsed.
    RarOvavar c = populated();
    // The remaining six bytes are zero and are not written. The two that are set are not printable
    // text, so the identifier is written as an underscore and hexadecimal digits: _01ff.
    pelix_id64 model{{0x01, 0xff}};
    c.setModelId(model);
    c.setTosRtp(46);
    c.linearMappings = true;
    c.setEncryptionEnabled(true);
    c.setSamplerateLimits({{48000, 64, 64, 32, 32}, {96000, 32, 32, 16, 16}});
    c.setUseMappedFileBuffers(true);
    c.setMappedFileBuffers({0, 0x10000, "/dev/vekbuf"});

    // Quoting is switched on here, yet only the log file path gets quotes. The mapped-file device
    // is a path as well and is written bare.
    EXPECT_EQ(lineOf(c, kKeepalives, ProcessPaths(true)),
              (Strings{"-i", "4", "-i", "7", "--veva=4444", "--vevaEvents=4449", "--clock=4445",
                       "--cores=1", "--threads=2", "--omf=VEK8char", "--omd=_01ff", "--txc=64",
                       "--rxc=62", "--tick=64", "--ticksPerBuffer=750", "--txf=16", "--rxf=8",
                       "--encodings=24", "--encodings=16", "--encodings=32", "--timingMode=Poll",
                       "--threadIntervalUs=600", "--tosVtp=184", "--tosRtp=46",
                       "--socketPriority=6", "--currSrate=48000", "--defaultSrate=44100",
                       "--srate=44100", "--srate=48000", "--audioBuffersName=VekAudio",
                       "--disableNamedSem", "--timingObjectName=VekTiming", "--txThrottlePps=9000",
                       "--ll=Info", "--lf=\"/var/log/vek/vek_zaz.log\"", "--linearMappings",
                       "--clockBridge", "--rxLatencyMinUs=1000", "--rxLatencyMaxMs=500",
                       "--silenceDelayMs=500", "--disableRxLoopback", "--txFppMin=32",
                       "--txFppMax=128", "--rtp", "--sharedMemoryMode=Indirect", "--encryption",
                       "--kp=40000", "--kv=0x0100", "--ko=0x1000", "--kst=1234567890123",
                       "--kct=9", "--srateLimits=48000:64,64,32,32",
                       "--srateLimits=96000:32,32,16,16", "--mappedFileBuffersOffset=0x0",
                       "--mappedFileBuffersCapacity=0x10000",
                       "--mappedFileBuffersDevice=/dev/vekbuf"}));
}

// Matches a whole element, value included. A row that should be missing whatever its value needs
// hasPrefix() instead.
bool has(const Strings& line, const std::string& element) {
    return std::find(line.begin(), line.end(), element) != line.end();
}
bool hasPrefix(const Strings& line, const std::string& prefix) {
    for (const std::string& e : line) {
        // Searching backwards from position 0 can only match at the very start, so this is a
        // starts-with test. An option name in the middle of another element does not count.
        if (e.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Each row sets a few things on a default configuration, then names elements that must be there
// and prefixes that must not. Rows check only what they list; the order and the rest of the line
// are the business of the full comparison above.
TEST(EngineCommandLine, RowsThatDependOnOneAnother) {
    struct Case {
        const char* name;
        std::function<void(RarOvavar&)> set;
        ProcessKeepalives keepalives;
        Strings present;
        Strings absentPrefixes;
    };
    const Case cases[] = {
        {"per-channel file replaces the encodings",
         [](RarOvavar& c) {
             c.setAvailableEncodings({24, 32});
             // Both ways of giving encodings are set, and the file wins no matter that the list is
             // not empty. At most one of the two options reaches the line.
             c.setPerChannelEncodingsFileName("/etc/vek/enc.txt");
         },
         {},
         {"--perChannelEncodingsFile=/etc/vek/enc.txt"},
         {"--encodings="}},
        {"disabled silence writes no delay",
         [](RarOvavar& c) {
             c.setDisableSilence(true);
             // The delay is set on purpose, to show that it is dropped because silence is disabled
             // and not because it is missing.
             c.setSilenceDelayMs(20);
         },
         {},
         {"--disableSilence"},
         {"--silenceDelayMs="}},
        {"no client tag: no keepalive option", [](RarOvavar&) {}, {40000, 0x0100, 0x1000, 5, 0},
         {}, {"--kp=", "--kv=", "--ko=", "--kst=", "--kct="}},
        {"no server tag: none either", [](RarOvavar&) {}, {40000, 0x0100, 0x1000, 0, 1}, {},
         {"--kp="}},
        {"zero version and opcode are still written", [](RarOvavar&) {}, {1, 0, 0, 2, 3},
         {"--kp=1", "--kv=0x0000", "--ko=0x0000", "--kst=2", "--kct=3"}, {}},
        {"the largest server tag", [](RarOvavar&) {}, {1, 0x0100, 0x1000, UINT64_MAX, 65535},
         {"--kst=18446744073709551615", "--kct=65535"}, {}},
        {"a log the service writes is not the engine's",
         [](RarOvavar& c) {
             ProcessLogging l;
             l.setFileName("vek_zaz");
             l.setDirectory("/logs");
             // The owner decides whether the file is passed on: name and folder are both set here,
             // and still no --lf is written. The level does not depend on it and is written either
             // way.
             l.setOwner(ProcessLogging::DirectLog);
             // 9 has no level name, so it is written as Undef. The option is kept and not skipped.
             l.setLogThreshold(9);
             c.setLogging(l);
         },
         {},
         {"--ll=Undef"},
         {"--lf="}},
        {"unquoted log path",
         [](RarOvavar& c) {
             ProcessLogging l;
             l.setFileName("vek_zaz");
             l.setDirectory("/My Logs");
             c.setLogging(l);
         },
         {},
         {"--lf=/My Logs/vek_zaz.log"},
         {}},
        {"a log without its folder (the service refused it) names no file",
         [](RarOvavar& c) {
             ProcessLogging l;
             // Only the name is set. A file name without a folder would otherwise give a path from
             // the root, as ProcessPaths does for an unset folder.
             l.setFileName("vek_zaz");
             c.setLogging(l);
         },
         {},
         {},
         {"--lf"}},
        {"values the engine refuses are written all the same",
         [](RarOvavar& c) {
             c.setTimingMode(TimingMode::Invalid);
             c.setSharedMemoryMode(static_cast<SharedMemoryMode>(5));
         },
         {},
         {"--timingMode=Invalid", "--sharedMemoryMode=???"},
         {}},
        {"mapped buffers off: none of the three", [](RarOvavar& c) { c.setMappedFileBuffers({1, 2, "/x"}); },
         {}, {}, {"--mappedFile"}},
        {"mapped buffers have no device of their own",
         [](RarOvavar& c) { c.setUseMappedFileBuffers(true); },
         {},
         {"--mappedFileBuffersOffset=0x0", "--mappedFileBuffersCapacity=0x0",
          "--mappedFileBuffersDevice="},
         {}},
        {"an absent socket priority", [](RarOvavar& c) { c.setSocketPriority(std::nullopt); }, {},
         {}, {"--socketPriority"}},
        {"priority zero is present", [](RarOvavar& c) { c.setSocketPriority(0u); }, {},
         {"--socketPriority=0"}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Every row starts from a fresh configuration, so nothing set by one row can satisfy or
        // spoil the next.
        RarOvavar c;
        k.set(c);
        const Strings line = lineOf(c, k.keepalives);
        for (const std::string& e : k.present) {
            EXPECT_TRUE(has(line, e)) << e;
        }
        for (const std::string& p : k.absentPrefixes) {
            EXPECT_FALSE(hasPrefix(line, p)) << p;
        }
    }
}

// The line read back by the engine's own reader gives the settings it was
// written from.
int parseAsTheEngine(Talvern::ZazMainConfig& config, Strings line, std::string* err) {
    // An argument vector begins with the program's name, which the generated elements lack. It
    // must go in before the pointers are taken, because inserting moves the strings and would
    // leave the pointers dangling.
    line.insert(line.begin(), "vek_zaz");
    std::vector<char*> argv;
    for (std::string& a : line) {
        // The parser wants writable characters, which is why the line is taken by value. The
        // pointers stay good only as long as this local copy is neither changed nor destroyed.
        argv.push_back(a.data());
    }
    // The closing null is part of the array but not of the count: line.size() covers the program
    // name and the elements only.
    argv.push_back(nullptr);
    // What the parser prints about a refused option is caught and handed to the caller, who shows
    // it when the assertion fails. Capturing has to be ended by the matching call below before it
    // can start again.
    testing::internal::CaptureStderr();
    const int result = config.parseConfig(static_cast<int>(line.size()), argv.data(), nullptr);
    *err = testing::internal::GetCapturedStderr();
    return result;
}

// Compares field by field, since the two sides have different types and names. Fields left at
// their defaults, such as linearMappings and encryption, are checked as well, so an option written
// by mistake would show.
TEST(EngineCommandLine, TheEnginesReaderTakesBackWhatWasWritten) {
    const RarOvavar c = populated();
    Talvern::ZazMainConfig z;
    std::string err;
    ASSERT_EQ(parseAsTheEngine(z, lineOf(c, kKeepalives), &err), 0) << err;
    ASSERT_EQ(z.interfaces.size(), 2u);
    EXPECT_EQ(z.interfaces[0].index, 4u);
    EXPECT_EQ(z.interfaces[1].index, 7u);
    EXPECT_EQ(z.vevaPort, 4444);
    EXPECT_EQ(z.vevaEventPort, 4449);
    EXPECT_EQ(z.clockPort, 4445);
    EXPECT_EQ(z.cores, 1u);
    EXPECT_EQ(z.threads, 2u);
    EXPECT_EQ(std::memcmp(z.oemManufacturerId, c.getManfId().data, 8), 0);
    EXPECT_EQ(z.txChannels, 64);
    EXPECT_EQ(z.rxChannels, 62);
    EXPECT_EQ(z.tick, 64u);
    EXPECT_EQ(z.ticksPerBuffer, 750u);
    EXPECT_EQ(z.txFlows, 16);
    EXPECT_EQ(z.rxFlows, 8);
    EXPECT_EQ(z.encodings, (std::vector<uint16_t>{24, 16, 32}));
    EXPECT_EQ(z.timingMode, 0u) << "Poll";
    EXPECT_EQ(z.threadIntervalUs, 600u);
    EXPECT_EQ(z.tosVtp, 184);
    EXPECT_TRUE(z.socketPriorityGiven);
    EXPECT_EQ(z.socketPriority, 6u);
    EXPECT_EQ(z.currentSampleRate, 48000u);
    EXPECT_EQ(z.defaultSampleRate, 44100u);
    EXPECT_EQ(z.sampleRates, (std::vector<uint32_t>{44100, 48000}));
    EXPECT_EQ(z.audioBuffersName, "VekAudio");
    // The sense is reversed on the way: disableNamedSemaphore set to true is read back as
    // namedTimingObject being false. The object's name is still passed on.
    EXPECT_FALSE(z.namedTimingObject);
    EXPECT_EQ(z.timingObjectName, "VekTiming");
    EXPECT_EQ(z.txThrottlePps, 9000u);
    EXPECT_EQ(z.logLevel, VEL_LOGLEVEL_INFO);
    EXPECT_EQ(z.logFile, "/var/log/vek/vek_zaz.log");
    EXPECT_TRUE(z.clockBridge);
    EXPECT_FALSE(z.linearMappings);
    EXPECT_EQ(z.rxLatencyMinUs, 1000u);
    EXPECT_EQ(z.rxLatencyMaxMs, 500u);
    EXPECT_FALSE(z.silenceDisabled);
    EXPECT_EQ(z.silenceDelayMs, 500u);
    EXPECT_TRUE(z.rxLoopbackDisabled);
    EXPECT_EQ(z.txFppMin, 32u);
    EXPECT_EQ(z.txFppMax, 128u);
    EXPECT_TRUE(z.rtp);
    EXPECT_FALSE(z.encryption);
    EXPECT_EQ(z.sharedMemoryMode, 1u) << "Indirect";
    EXPECT_EQ(z.keepalive.server_port, 40000);
    EXPECT_EQ(z.keepalive.version, 0x0100);
    EXPECT_EQ(z.keepalive.opcode, 0x1000);
    EXPECT_EQ(z.keepalive.server_tag, 1234567890123ull);
    EXPECT_EQ(z.keepalive.client_tag, 9);
    ASSERT_EQ(z.srateLimits.size(), 1u);
    EXPECT_EQ(z.srateLimits[0].sampleRate, 48000u);
    EXPECT_EQ(z.srateLimits[0].rxChannels, 62);
    EXPECT_EQ(z.srateLimits[0].rxFlows, 8);
    EXPECT_FALSE(z.mappedFileBuffers);

    // The mapped-file options, which exclude the named buffers above.
    RarOvavar m;
    m.setUseMappedFileBuffers(true);
    m.setMappedFileBuffers({0x2000, 0x10000, "/dev/vekbuf"});
    Talvern::ZazMainConfig zm;
    ASSERT_EQ(parseAsTheEngine(zm, lineOf(m), &err), 0) << err;
    EXPECT_TRUE(zm.mappedFileBuffers);
    EXPECT_EQ(zm.mappedFileBuffersOffset, 0x2000u);
    EXPECT_EQ(zm.mappedFileBuffersCapacity, 0x10000u);
    EXPECT_EQ(zm.mappedFileBuffersDevice, "/dev/vekbuf");

    // An identifier the engine cannot take back: written escaped.
    RarOvavar e;
    // The three characters are 0x61, 0x2e and 0x62, which gives _612e62. The dot is printable, so
    // being printable is not enough for an identifier to be written as plain text.
    pelix_id64 odd{{'a', '.', 'b'}};
    e.setModelId(odd);
    Talvern::ZazMainConfig ze;
    const Strings line = lineOf(e);
    EXPECT_TRUE(has(line, "--omd=_612e62"));
    ASSERT_EQ(parseAsTheEngine(ze, line, &err), 0) << err;
    EXPECT_NE(std::memcmp(ze.oemModelId, odd.data, 8), 0);
}

// --- For real: the generated line starts the engine ------------------------------------------

class EngineRunTest : public vek_test::RuntimeFixture {
  protected:
    // The listener captures the fixture and appends to ended_, which the test then watches. The
    // component set is only needed for initialising and goes away here; the fixture's own pointer
    // keeps the executor alive.
    EngineRunTest() {
        Components set;
        set.add(executor_);
        EXPECT_EQ(set.initialiseAll(), VEL_ERR_SUCCESS);
        executor_->addListenerFn([this](const ProcessEvent& e) { ended_.push_back(e); });
    }
    std::shared_ptr<ProcessExecutor> executor_ = std::make_shared<ProcessExecutor>(runtime());
    std::vector<ProcessEvent> ended_;
};

// A file that cannot be opened gives an empty string, so a caller that checks for text covers a
// missing file and an empty one at once.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(EngineRunTest, TheGeneratedLineStartsTheRealEngine) {
    vek_test::TempDir logs;
    RarOvavar c = vek_test::runnableEngine("run");
    // The segment name and port are copied now because they are needed to reach the process and,
    // after it has ended, to check what it left behind.
    const std::string segment = c.audioBuffersName;
    const uint16_t vevaPort = c.getVevaPort();
    // The two channel counts differ, so the reply shows whether transmit and receive were swapped
    // on the way.
    c.setNumTxChannels(4);
    c.setNumRxChannels(6);
    c.setSampleRate(48000);
    c.setAvailableSamplerates({48000});
    c.setAvailableEncodings({24});
    ProcessLogging logging;
    logging.setFileName("vek_zaz");
    logging.setDirectory(logs.path());
    logging.setLogThreshold(VEL_LOGLEVEL_INFO);
    c.setLogging(logging);

    ProcessPaths paths;
    // spawnProcess() takes folder and name apart, so the full path is split and stored in the two
    // places from which it is read back below.
    paths.setDirectory(DirectoryType::Binary, vek_test::folderOf(vek_test::kZazPath));
    paths.setBinary(ProcessType::Zaz, vek_test::nameOf(vek_test::kZazPath));
    ProcessArgs args;
    ASSERT_EQ(c.generateArgs(paths, {}, args), VEL_ERR_SUCCESS);
    auto [err, pid] = executor_->spawnProcess(paths.getDirectory(DirectoryType::Binary),
                                              paths.getBinary(c.getProcessType()),
                                              args.elements(), false);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);

    // It answers on the port it was given, with the channels it was given.
    vek_test::UdpPeer controller;
    vek_test::Bytes limits;
    ASSERT_TRUE(stepUntil(
        [&] {
            // The request is sent again on every pass, as the process may not be listening yet and
            // a datagram sent too early is lost. An early end of the process also stops the wait,
            // so a refused command line is reported without sitting out the 20 seconds.
            controller.send_to(vevaPort, vek_test::hex("0102 000a 0001 0110 0000"));  // GET_LIMITS
            limits = controller.wait(vel_utime{0, 100000});
            return !ended_.empty() || limits.size() >= 32;
        },
        20s));
    ASSERT_TRUE(ended_.empty()) << "the engine refused its command line";
    // Each field is two bytes with the high one first: 00 06 at 28 and 29 gives 6. The last byte
    // read is number 31, which is why the wait asks for at least 32.
    EXPECT_EQ(limits[8] << 8 | limits[9], 1) << "status";
    EXPECT_EQ(limits[28] << 8 | limits[29], 6) << "receive channels";
    EXPECT_EQ(limits[30] << 8 | limits[31], 4) << "transmit channels";
    // It logs where its configuration said, at the level it said.
    EXPECT_FALSE(readFile(logs.at("vek_zaz.log")).empty());

    // This only asks for the end. The event comes from a later step of the runtime, and ended_[0]
    // may be read only after the wait has succeeded.
    executor_->terminateProcess(pid);
    ASSERT_TRUE(stepUntil([&] { return !ended_.empty(); }, 15s));
    EXPECT_FALSE(ended_[0].killed) << "it ended on SIGTERM";
    // Opening without O_CREAT never creates the segment, so a negative result means the name is
    // gone.
    EXPECT_LT(shm_open(segment.c_str(), O_RDONLY, 0), 0) << "the engine left its segment";
}

}  // namespace
