/*
 * Compares the argument lists that the process configurations generate for their child programs,
 * element by element, so the order of options counts as much as their values. Most checks go
 * through lineOf, which runs generateArgs into an empty ProcessArgs and returns what was added. A
 * test usually checks a bare configuration first and then sets fields on the same object, so later
 * expectations include what earlier lines set. The Ulka test also uses a temporary folder, because
 * generating its line writes files of channel names.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "talvern/management/process_kind_configs.h"
#include "test_support/ts_temp_dir.h"

namespace {

using namespace Talvern::Management;
using Strings = std::vector<std::string>;

// In field order these come out as kp, kv, ko, kst and kct. The five values all differ, so two
// swapped fields would change the expected line.
const ProcessKeepalives kKeepalives{40000, 0x0100, 0x1000, 5, 1};

// Returns the elements even when generateArgs fails, so a caller can pass the error it expects and
// still check what was written before it. The empty default for k leaves the keepalive options off
// the line.
Strings lineOf(const ProcessConfig& c, const ProcessKeepalives& k = {},
               const ProcessPaths& p = ProcessPaths(), vel_error_t expected = VEL_ERR_SUCCESS) {
    ProcessArgs args;
    EXPECT_EQ(c.generateArgs(p, k, args), expected);
    return args.elements();
}

// Gives the log path dir + "/prog.log". The owner stays at its default, Child, which is what lets
// the path appear on the child's line.
ProcessLogging childLog(const std::string& dir, vel_loglevel level) {
    ProcessLogging l;
    l.setFileName("prog");
    l.setDirectory(dir);
    l.setLogThreshold(level);
    return l;
}

// Copies the characters without their terminator; the zeroed out supplies the padding. Nothing
// checks the length, so text must fit in out.data.
pelix_id64 id(const char* text) {
    pelix_id64 out{};
    std::memcpy(out.data, text, std::strlen(text));
    return out;
}

TEST(ProcessKindConfigs, TheirTypes) {
    EXPECT_EQ(MdnsConfig().getProcessType(), ProcessType::Mdns);
    EXPECT_EQ(HalvexServerConfig().getProcessType(), ProcessType::HalvexServer);
    EXPECT_EQ(PtpConfig().getProcessType(), ProcessType::Ptp);
    EXPECT_EQ(ClockMapperConfig().getProcessType(), ProcessType::ClockMapper);
    EXPECT_EQ(UlkaConfig().getProcessType(), ProcessType::Ulka);
    EXPECT_EQ(WvrServerConfig().getProcessType(), ProcessType::WvrServer);
    EXPECT_EQ(AudioUserConfig().getProcessType(), ProcessType::AudioUser);
}

TEST(ProcessKindConfigs, MdnsWritesThrottlesAndTheSingleDashKeepalives) {
    MdnsConfig c;
    c.setThrottleCount(9);
    EXPECT_EQ(lineOf(c), Strings{"-debug"}) << "no window: neither throttle option";
    c.setThrottleWindow(30);
    c.setRestrictInterfaces(true);  // not on the line
    EXPECT_EQ(lineOf(c, kKeepalives),
              (Strings{"-debug", "-throttle", "30", "-throttle_count", "9", "-kp", "40000", "-kv",
                       "0x0100", "-ko", "0x1000", "-kst", "5", "-kct", "1"}));
    // A count of 0 drops only its own option; the window of 30 is still written.
    c.setThrottleCount(0);
    // The fourth field, the server tag, decides on the whole group. With 5 there, a zero kv and ko
    // are written as 0x0000 instead of being left out.
    EXPECT_EQ(lineOf(c, {40000, 0, 0, 5, 1}),
              (Strings{"-debug", "-throttle", "30", "-kp", "40000", "-kv", "0x0000", "-ko",
                       "0x0000", "-kst", "5", "-kct", "1"}));
    EXPECT_EQ(lineOf(c, {40000, 0x0100, 0x1000, 0, 1}), (Strings{"-debug", "-throttle", "30"}))
        << "no server tag: no keepalive group";
}

TEST(ProcessKindConfigs, HalvexServerLine) {
    HalvexServerConfig c;
    // The line is generated inside this test process, so the id it must carry is the test's own.
    const std::string pid = "-process=" + std::to_string(getpid());
    EXPECT_EQ(lineOf(c), (Strings{"-b=0", "-c=0", pid, "-ll=None"})) << "ports 0 still written";
    c.addInterfaceIndex(3);
    c.addInterfaceIndex(5);
    // These three ports become -b, -c and -p. Only -p is missing from the bare line above, where
    // -b and -c appear with 0.
    c.setHalvexChannelBasePort(8700);
    c.setHxcpPort(8800);
    c.setHalvexClientPort(8801);
    c.setGarvelProxyDescriptor("/tmp/garvel_proxy");
    c.setMulticastStatus(true);
    c.setBrowseDevices(true);
    c.setMulticastLoopback(true);
    c.setLogging(childLog("/logs", VEL_LOGLEVEL_INFO));
    c.setManfId(id("Vek"));
    c.setModelId(id("M1"));
    pelix_instance_id instance{};
    instance.instance = 1;  // all-zero device, instance 1: still written
    c.setInstanceId(instance);
    c.setDisableHxcpAdverts(true);
    // The double quotes around the log path are characters of the element itself. The PTP and
    // clock mapper tests expect the same path without them.
    EXPECT_EQ(lineOf(c, kKeepalives, ProcessPaths(true)),
              (Strings{"-ii=3", "-ii=5", "-b=8700", "-c=8800", "-p=8801", "-mpp=/tmp/garvel_proxy",
                       "-ms", "-bd", "-ml", pid, "-ll=Info", "-lf=\"/logs/prog.log\"", "-omf=Vek",
                       "-omd=M1", "-kp=40000", "-kv=0x0100", "-ko=0x1000", "-kst=5", "-kct=1",
                       "-instanceid=0000000000000000:1", "-x"}));
    // A log the service writes is not named to the child.
    ProcessLogging parent = childLog("/logs", VEL_LOGLEVEL_INFO);
    parent.setOwner(ProcessLogging::Parent);
    c.setLogging(parent);
    for (const std::string& e : lineOf(c)) {
        // rfind with position 0 can match only at the start, so 0 means that the element begins
        // with -lf= and any other result means that it does not.
        EXPECT_NE(e.rfind("-lf=", 0), 0u) << e;
    }
}

TEST(ProcessKindConfigs, PtpLine) {
    PtpConfig c;
    c.addInterfaceIndex(4);
    c.configFileName = "ptp.conf";
    ProcessPaths paths;
    // This folder is joined to configFileName for -c, and later to ucdevices.list for -u2.
    paths.setDirectory(DirectoryType::Config, "/etc/vek");
    EXPECT_EQ(lineOf(c, {}, paths),
              (Strings{"-m=4", "-y=0", "-s", "-g", "-p=0", "-ll=None", "-li=4", "-ln=None",
                       "-la=239.254.3.3:9998", "-f", "-c=/etc/vek/ptp.conf"}))
        << "one interface: one -li, no -ms1 or -ms2; sValue 255 gives -s";

    // Order of adding matters: 4 stays the interface of -m, -m2 and -u2, while 6 goes to -ms1 and
    // -ms2. Both are listed as -li.
    c.addInterfaceIndex(6);
    c.m2Enabled = true;
    c.u2Enabled = true;
    c.yValue = -3;
    // A value of 0 is written out as -s=0, in contrast to the default of 255, which gives a bare
    // -s.
    c.sValue = 0;
    c.setTimestampMappingPort(4445);
    c.pEnabled = true;
    c.setGarvelProxyDescriptor("/tmp/garvel_proxy");
    c.setHalvexClientPort(8802);
    c.setLogging(childLog("/logs", VEL_LOGLEVEL_DEBUG));
    // Mode 2 writes -A together with -AF and -AS. Further down, mode 1 gives -a=lp and mode 3
    // gives none of them.
    c.aMode = 2;
    c.afValue = "af";
    c.asValue = "as";
    c.hwTimestamps = true;
    // Position decides the option here too: the first hardware index becomes -hw and the second
    // -hws.
    c.addHardwareInterfaceIndex(7);
    c.addHardwareInterfaceIndex(8);
    c.dsaEnabled = true;
    c.xEnabled = true;
    EXPECT_EQ(lineOf(c, kKeepalives, paths),
              (Strings{"-m=4", "-m2=4", "-u2=4,/etc/vek/ucdevices.list", "-ms1=6", "-ms2=6",
                       "-y=-3", "-s=0", "-ts", "-tv=0x0102", "-to=0x8000", "-th=127.0.0.1",
                       "-tp=4445", "-g", "-mpp=/tmp/garvel_proxy", "-cp=8802", "-ll=Debug",
                       "-lf=/logs/prog.log", "-li=4", "-li=6", "-ln=Debug", "-la=239.254.3.3:9998",
                       "-f", "-c=/etc/vek/ptp.conf", "-A", "-AF=af", "-AS=as", "-hw_ts_monotonic",
                       "-hw=7", "-hws=8", "-dsa", "-x", "-kp=40000", "-kv=0x0100", "-ko=0x1000",
                       "-kst=5", "-kct=1"}));

    EXPECT_EQ(c.getHardwareInterfaceIndexCount(), 2u);
    // Positions count from 0, so 7 and 8 sit at 0 and 1, and 2 is the first one past the end. It
    // yields 0 instead of failing.
    EXPECT_EQ(c.getHardwareInterfaceIndex(2), 0u) << "outside the list";
    c.aMode = 1;
    c.hwTimestampsPlain = true;
    Strings line = lineOf(c, {}, paths);
    EXPECT_NE(std::find(line.begin(), line.end(), "-a=lp"), line.end());
    EXPECT_NE(std::find(line.begin(), line.end(), "-hw_ts"), line.end());
    c.aMode = 3;
    // The indices 7 and 8 and hwTimestampsPlain are still set, so this flag alone has to take -hw,
    // -hws and -hw_ts off the line.
    c.hwTimestamps = false;
    line = lineOf(c, {}, paths);
    for (const char* absent : {"-a=lp", "-A", "-AF=af", "-AS=as", "-hw=7", "-hws=8", "-hw_ts"}) {
        EXPECT_EQ(std::find(line.begin(), line.end(), absent), line.end()) << absent;
    }
}

TEST(ProcessKindConfigs, ClockMapperLine) {
    ClockMapperConfig c;
    EXPECT_EQ(lineOf(c), (Strings{"-h", "-ll=None"}));
    c.addInterfaceIndex(2);
    ASSERT_EQ(vel_sockaddr_init(&c.destinationAddress, VEL_AF_INET, "127.0.0.1", 7788),
              VEL_ERR_SUCCESS);
    // The zero in the middle keeps its place, giving 4440,0,7, so each port stays at its own
    // position in the list.
    c.ports = {4440, 0, 7};
    c.lEnabled = true;
    c.setLogging(childLog("/logs", VEL_LOGLEVEL_WARNING));
    EXPECT_EQ(lineOf(c, kKeepalives),
              (Strings{"-h", "-da=127.0.0.1:7788", "-di=2", "-p=4440,0,7", "-ll=Warning",
                       "-lf=/logs/prog.log", "-l", "-kp=40000", "-kv=0x0100", "-ko=0x1000",
                       "-kst=5", "-kct=1"}));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    // Inserting an empty file's buffer sets the fail bit on s, but str() still returns the empty
    // text.
    s << in.rdbuf();
    return s.str();
}

TEST(ProcessKindConfigs, UlkaLineAndItsNamesFiles) {
    vek_test::TempDir dir;
    ProcessPaths paths;
    // The folder serves twice: it is the value of -C, and the names files are created in it. The
    // configuration file and groups.json are written as bare names.
    paths.setDirectory(DirectoryType::Config, dir.path());
    UlkaConfig c;
    EXPECT_EQ(lineOf(c), (Strings{"--ll", "None", "-a", "127.0.0.1", "--srate", "halvex"}));

    c.configFileName = "ulka.conf";
    c.setLogging(childLog("/logs", VEL_LOGLEVEL_NOTICE));
    c.setDefaultDeviceName("vek-1");
    c.fixedName = true;
    c.iPath = "/var/run/i";
    // The two numbers swap places on the line: 48 and 2000 come out as "2000,48".
    c.setPerformance(48, 2000);
    c.setLatencyMinUs(500);
    c.txLatency = 3000;
    c.txFpp = 16;
    c.rxLatencyGoal = 4000;
    c.rxFpp = 32;
    c.setVevaAddress("127.0.0.2");
    c.setVevaPort(4444);
    c.setVevaEventDescriptor("4449");
    c.setPerInterfaceAdvertisement(true);
    c.addInterfaceIndex(3);
    c.addInterfaceIndex(4);
    // The values 1 to 9 follow the order of the setters, so a number under the wrong option shows
    // which two were mixed up. The values 10 to 14 below work the same way.
    c.setHalvexClientPort(1);
    c.setVrcpPort(2);
    c.setVrcpLocalPort(3);
    c.setVrcpUseLocalUnixSock(true);
    c.setVrcpManagerPort(4);
    c.setVrcpListenerPort(5);
    c.setPbcpPort(6);
    c.setAudioPortBase(7);
    c.setAudioPortRange(8);
    c.setQacServerPort(9);
    c.setGarvelProxyDescriptor("/tmp/garvel_proxy");
    c.txNamesFileName = "tx.txt";
    c.txNames = {"Left", "Right"};
    c.rxNamesFileName = "rx.txt";  // an empty list still gets its file
    c.channelGroupsFileName = "groups.json";
    c.garvelEnabled = false;
    c.locked = true;
    c.embedNumInterfaces = 2;
    c.setManfId(id("Vek"));
    c.setModelId(id("M1"));
    c.setRuntimeEncodings(true);
    c.setEncoding(24);
    c.confLen = 10;
    c.vpePort = 11;
    c.mdnsThrottle = 12;
    c.mdnsTimeLimit = 13;
    c.pauseOnResetMs = 14;
    // Mode 1 writes --encrypt 1 and mode 2 writes --encrypt 0. Left at its default, the option
    // does not appear.
    c.encryptionMode = 1;
    EXPECT_EQ(
        lineOf(c, kKeepalives, paths),
        (Strings{"-c",
                 "ulka.conf",
                 "-C",
                 dir.path(),
                 "--ll",
                 "Notice",
                 "-l",
                 "/logs/prog.log",
                 "-Q",
                 "-f",
                 "-h",
                 "vek-1",
                 "--fixed_name",
                 "-i",
                 "/var/run/i",
                 "--latency",
                 "2000,48",
                 "--rxlatency_min",
                 "500",
                 "--txlatency",
                 "3000",
                 "--txfpp",
                 "16",
                 "--rxlatency_goal",
                 "4000",
                 "--rxfpp",
                 "32",
                 "-a",
                 "127.0.0.2",
                 "-p",
                 "4444",
                 "--veva_events",
                 "4449",
                 "--poll",
                 "0",
                 "-I",
                 "3",
                 "-I",
                 "4",
                 "--halvex_port",
                 "1",
                 "-U",
                 "2",
                 "--local_port",
                 "3",
                 "--uxsock",
                 "--manager_srcport",
                 "4",
                 "--forward_port",
                 "5",
                 "--pbcp_port",
                 "6",
                 "-b",
                 "7",
                 "-B",
                 "8",
                 "--ac_port",
                 "9",
                 "--garvel_proxy_override",
                 "/tmp/garvel_proxy",
                 "--txname",
                 dir.at("tx.txt"),
                 "--rxname",
                 dir.at("rx.txt"),
                 "--channel_groups",
                 "groups.json",
                 "--no_garvel",
                 "--locked",
                 "--embed_num_intf",
                 "2",
                 "-M",
                 "Vek",
                 "-m",
                 "M1",
                 "--kp",
                 "40000",
                 "--kv",
                 "0x0100",
                 "--ko",
                 "0x1000",
                 "--kst",
                 "5",
                 "--kct",
                 "1",
                 "-E",
                 "--srate",
                 "halvex",
                 "-e",
                 "24",
                 "--conflen",
                 "10",
                 "--vpe_port",
                 "11",
                 "--mdns_throttle",
                 "12",
                 "--mdns_time_limit",
                 "13",
                 "--pause_on_reset_ms",
                 "14",
                 "--encrypt",
                 "1"}));
    EXPECT_EQ(readFile(dir.at("tx.txt")), "Left\nRight\n");
    EXPECT_EQ(readFile(dir.at("rx.txt")), "");

    // A fixed latency: "-f" before each latency option and never a minimum.
    c.fixedLatency = true;
    // One name now replaces two, so a file that was not truncated would still show "Right" after
    // it.
    c.txNames = {"Mono"};
    const Strings fixed = lineOf(c, {}, paths);
    // Cuts out the latency options, which stand directly before -a. The minimum of 500 is still
    // set on c, so --rxlatency_min would turn up in this slice if it were written.
    const Strings latencyPart(std::find(fixed.begin(), fixed.end(), "--fixed_latency"),
                              std::find(fixed.begin(), fixed.end(), "-a"));
    EXPECT_EQ(latencyPart, (Strings{"--fixed_latency", "-f", "--latency", "2000,48", "-f",
                                    "--txlatency", "3000", "-f", "--txfpp", "16", "-f",
                                    "--rxlatency_goal", "4000", "-f", "--rxfpp", "32"}));
    EXPECT_EQ(readFile(dir.at("tx.txt")), "Mono\n") << "written anew at every call";

    // A names file that cannot be made drops its option, and nothing else.
    UlkaConfig n;
    // The temporary folder has no such subfolder, so creating the file fails. lineOf still expects
    // success here, since a lost names file is not an error of the whole line.
    n.txNamesFileName = "no-such-folder/tx.txt";
    n.setPerInterfaceAdvertisement(true);
    const Strings noFile = lineOf(n, {}, paths);
    EXPECT_EQ(std::find(noFile.begin(), noFile.end(), "--txname"), noFile.end());
    EXPECT_NE(std::find(noFile.begin(), noFile.end(), "--noadvert"), noFile.end())
        << "per-interface advertisement without interfaces";

    // An unknown encryption mode fails with everything else in place.
    UlkaConfig e;
    e.encryptionMode = 3;
    // The failure does not clear args: what was written before the mode was checked equals the
    // bare default line.
    EXPECT_EQ(lineOf(e, {}, ProcessPaths(), VEL_ERR_INVALIDPARAMETER),
              (Strings{"--ll", "None", "-a", "127.0.0.1", "--srate", "halvex"}));
    e.encryptionMode = 2;
    const Strings off = lineOf(e);
    // The encryption option is the last one written, so the final two elements are enough to check
    // it.
    EXPECT_EQ(Strings(off.end() - 2, off.end()), (Strings{"--encrypt", "0"}));
}

TEST(ProcessKindConfigs, WvrServerAndAudioUserLines) {
    WvrServerConfig w;
    EXPECT_EQ(lineOf(w), (Strings{"", "--ll", "None"})) << "an empty first argument stays";
    w.firstArgument = "serve";
    w.vcpPort = 8900;
    w.websocketPort = 8901;
    w.manfId = id("Vek");
    w.modelId = id("M1");
    // The two ids are single elements joined with "=", unlike the other options here, whose values
    // follow as elements of their own. The keepalive group comes before the ports.
    EXPECT_EQ(lineOf(w, kKeepalives),
              (Strings{"serve", "--ll", "None", "--kp", "40000", "--kv", "0x0100", "--ko",
                       "0x1000", "--kst", "5", "--kct", "1", "--vcp_port", "8900",
                       "--websocket_port", "8901", "--omf=Vek", "--omd=M1"}));

    AudioUserConfig a;
    ProcessArgs args;
    // lineOf starts from an empty list and could not show a removal, so this puts an element in
    // first and calls generateArgs directly.
    ProcessArgWriter(args).element("kept");
    EXPECT_EQ(a.generateArgs(ProcessPaths(), kKeepalives, args), VEL_ERR_SUCCESS);
    EXPECT_EQ(args.elements(), Strings{"kept"}) << "appends nothing, removes nothing";
}

}  // namespace
