/*
 * Turns the settings of each kind of child process into its command line. Every generateArgs
 * overload writes through a ProcessArgWriter in a fixed order, mostly leaving out options whose
 * value is zero, empty or unset. Those that take keepalives share keepaliveGroup, which spells the
 * same five values in the form the program expects. The Ulka variant also writes names files into
 * the configuration folder as it goes, and it is the one that can fail, on an unknown encryption
 * mode.
 */
#include "talvern/management/process_kind_configs.h"

#include <fstream>
#include <unistd.h>

#include "platform/vel_util.h"

namespace Talvern::Management {

namespace {

using namespace ProcessArgText;

// The programs parse options differently: the mDNS arguments use SingleDash, the Halvex server,
// PTP and clock mapper ones Joined, and the Ulka and Wvr ones DoubleDash.
enum class KeepaliveForm {
    SingleDash,  // "-kp", port, ... as separate elements
    Joined,      // "-kp=" + port, ...
    DoubleDash,  // "--kp", port, ... as separate elements
};

// Writes all five keepalive values or, when they are not in use, none. For port 5000 the joined
// form gives the one element "-kp=5000", and the single-dash form gives "-kp" followed by "5000".
void keepaliveGroup(ProcessArgWriter& w, const ProcessKeepalives& k, KeepaliveForm form) {
    if (!k.inUse()) {
        return;
    }
    using Hex4 = ProcessArgWriter::Hex4;
    if (form == KeepaliveForm::Joined) {
        w.element("-kp=", k.serverPort);
        w.element("-kv=0x", Hex4{k.pgcpVersion});
        w.element("-ko=0x", Hex4{k.pgcpOpcode});
        w.element("-kst=", k.serverTag);
        w.element("-kct=", k.clientTag);
        return;
    }
    // The two separate forms differ in the dashes alone, so they share the ten elements below.
    const char* dash = form == KeepaliveForm::SingleDash ? "-" : "--";
    w.element(dash, "kp");
    w.element(k.serverPort);
    w.element(dash, "kv");
    w.element("0x", Hex4{k.pgcpVersion});
    w.element(dash, "ko");
    w.element("0x", Hex4{k.pgcpOpcode});
    w.element(dash, "kst");
    w.element(k.serverTag);
    w.element(dash, "kct");
    w.element(k.clientTag);
}

// Writes one names file into the configuration folder: its path when it
// could be opened, empty when not (the option is then left out).
std::string writeNamesFile(const ProcessPaths& paths, const std::string& fileName,
                           const std::vector<std::string>& names) {
    const std::string path = paths.generatePath(DirectoryType::Config, fileName);
    // Truncation drops the names of an earlier run, so the file holds exactly the present list,
    // one name per line. An empty list still makes a file, and its path is returned.
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        return {};
    }
    for (const std::string& name : names) {
        out << name << '\n' << std::flush;
    }
    return path;
}

}  // namespace

// The throttle count depends on the window. Window 10 and count 5 give "-throttle", "10",
// "-throttle_count", "5", while window 0 drops both, whatever the count is.
vel_error_t MdnsConfig::generateArgs(const ProcessPaths&, const ProcessKeepalives& keepalives,
                                     ProcessArgs& args) const {
    ProcessArgWriter w(args);
    w.element("-debug");
    if (getThrottleWindow() != 0) {
        w.element("-throttle");
        w.element(getThrottleWindow());
        if (getThrottleCount() != 0) {
            w.element("-throttle_count");
            w.element(getThrottleCount());
        }
    }
    keepaliveGroup(w, keepalives, KeepaliveForm::SingleDash);
    return VEL_ERR_SUCCESS;
}

// Options and values are joined in one element here, as in "-b=" plus the port, unlike the
// separate elements of the mDNS arguments.
vel_error_t HalvexServerConfig::generateArgs(const ProcessPaths& paths,
                                             const ProcessKeepalives& keepalives,
                                             ProcessArgs& args) const {
    ProcessArgWriter w(args);
    // The option is repeated once per interface, in index order, and is absent when there are
    // none.
    for (unsigned k = 0; k < getInterfaceIndexCount(); ++k) {
        w.element("-ii=", getInterfaceIndex(static_cast<int>(k)));
    }
    // These two ports are written even when they are 0; the client port below is left out in that
    // case.
    w.element("-b=", getHalvexChannelBasePort());
    w.element("-c=", getHxcpPort());
    if (getHalvexClientPort() != 0) {
        w.element("-p=", getHalvexClientPort());
    }
    if (!getGarvelProxyDescriptor().empty()) {
        w.element("-mpp=", getGarvelProxyDescriptor());
    }
    if (getMulticastStatus()) {
        w.element("-ms");
    }
    if (getBrowseDevices()) {
        w.element("-bd");
    }
    if (getMulticastLoopback()) {
        w.element("-ml");
    }
    // Starts at 0, so the option below has a defined value even if the call sets nothing.
    pid_t pid = 0;
    vel_pid_get(&pid);
    w.element("-process=", static_cast<long>(pid));
    w.element("-ll=", levelName(getLogging()));
    // The log level decides whether the child writes a file of its own. If it doesn't, no path is
    // passed, though the level always is.
    if (childWritesLog(getLogging())) {
        w.element("-lf=", logPath(paths, getLogging()));
    }
    if (isSet(manfId_)) {
        w.element("-omf=", idText(manfId_));
    }
    if (isSet(modelId_)) {
        w.element("-omd=", idText(modelId_));
    }
    keepaliveGroup(w, keepalives, KeepaliveForm::Joined);
    if (isSet(instanceId_)) {
        w.element("-instanceid=", idText(instanceId_));
    }
    if (getDisableHxcpAdverts()) {
        w.element("-x");
    }
    return VEL_ERR_SUCCESS;
}

// Builds the arguments around one or two interfaces; any beyond the second are not passed. Most
// options are joined to their values with "=", and a few are bare switches.
vel_error_t PtpConfig::generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                                    ProcessArgs& args) const {
    ProcessArgWriter w(args);
    const unsigned first = getInterfaceIndex(0);
    // Guards each use of the second interface, here and at the second "-li=" further down.
    const bool two = getInterfaceIndexCount() >= 2;
    w.element("-m=", first);
    if (m2Enabled) {
        w.element("-m2=", first);
    }
    if (u2Enabled) {
        // The interface and the file's path share one element with a comma between them, so the
        // path has to go through generateCommandLineString before it is joined.
        w.element("-u2=", first, ",",
                  paths.generateCommandLineString(
                      paths.generatePath(DirectoryType::Config, "ucdevices.list")));
    }
    // With interfaces 2 and 3 and m2Enabled, the result is "-m=2", "-m2=2", "-ms1=3", "-ms2=3".
    // Without m2Enabled, "-m2=" and "-ms2=" are missing.
    if (two) {
        w.element("-ms1=", getInterfaceIndex(1));
        if (m2Enabled) {
            w.element("-ms2=", getInterfaceIndex(1));
        }
    }
    w.element("-y=", yValue);
    // The option itself is always there. kSValueUnset marks the case without a value, which gives
    // a bare "-s".
    if (sValue != kSValueUnset) {
        w.element("-s=", unsigned{sValue});
    } else {
        w.element("-s");
    }
    // The mapping port switches the whole group: at 0 none of the five elements is written.
    if (getTimestampMappingPort() != 0) {
        w.element("-ts");
        w.element("-tv=0x0102");
        w.element("-to=0x8000");
        w.element("-th=127.0.0.1");
        w.element("-tp=", getTimestampMappingPort());
    }
    w.element("-g");
    // Written just for the disabled case; when pEnabled is true the option is left out altogether.
    if (!pEnabled) {
        w.element("-p=0");
    }
    if (!getGarvelProxyDescriptor().empty()) {
        w.element("-mpp=", getGarvelProxyDescriptor());
    }
    if (getHalvexClientPort() != 0) {
        w.element("-cp=", getHalvexClientPort());
    }
    // Kept in a variable because the same level goes into both "-ll=" and "-ln=".
    const std::string level = levelName(getLogging());
    w.element("-ll=", level);
    if (childWritesLog(getLogging())) {
        w.element("-lf=", logPath(paths, getLogging()));
    }
    w.element("-li=", first);
    if (two) {
        w.element("-li=", getInterfaceIndex(1));
    }
    w.element("-ln=", level);
    w.element("-la=239.254.3.3:9998");
    w.element("-f");
    w.element("-c=", paths.generateCommandLineString(
                         paths.generatePath(DirectoryType::Config, configFileName)));
    // Mode 1 gives "-a=lp". Mode 2 gives "-A", followed by "-AF=" and "-AS=" if they have values.
    // Any other mode adds nothing and ignores afValue and asValue.
    if (aMode == 1) {
        w.element("-a=lp");
    } else if (aMode == 2) {
        w.element("-A");
        if (!afValue.empty()) {
            w.element("-AF=", afValue);
        }
        if (!asValue.empty()) {
            w.element("-AS=", asValue);
        }
    }
    // Hardware interfaces count only when hardware timestamps are on. One index gives "-hw=", a
    // second one adds "-hws=", and further ones are not passed.
    if (hwTimestamps) {
        w.element(hwTimestampsPlain ? "-hw_ts" : "-hw_ts_monotonic");
        if (getHardwareInterfaceIndexCount() >= 1) {
            w.element("-hw=", getHardwareInterfaceIndex(0));
        }
        if (getHardwareInterfaceIndexCount() >= 2) {
            w.element("-hws=", getHardwareInterfaceIndex(1));
        }
    }
    if (dsaEnabled) {
        w.element("-dsa");
    }
    if (xEnabled) {
        w.element("-x");
    }
    keepaliveGroup(w, keepalives, KeepaliveForm::Joined);
    return VEL_ERR_SUCCESS;
}

// The destination and the port list are both optional; the leading "-h" and the log level are
// always written.
vel_error_t ClockMapperConfig::generateArgs(const ProcessPaths& paths,
                                            const ProcessKeepalives& keepalives,
                                            ProcessArgs& args) const {
    ProcessArgWriter w(args);
    w.element("-h");
    // Family 0 marks an address that was never filled in. The interface option goes with the
    // destination, so it is dropped along with it.
    if (destinationAddress.family != 0) {
        char host[VEL_SOCKADDR_SIZE];
        vel_sockaddr_host_str(&destinationAddress, host, sizeof host);
        w.element("-da=", host, ":", vel_sockaddr_port(&destinationAddress));
        w.element("-di=", getInterfaceIndex(0));
    }
    if (!ports.empty()) {
        std::string list;
        for (size_t i = 0; i < ports.size(); ++i) {
            // The comma goes before each port but the first, so ports 7000, 7001 and 7002 become
            // "-p=7000,7001,7002" with none at the end.
            list += (i > 0 ? "," : "") + std::to_string(ports[i]);
        }
        w.element("-p=", list);
    }
    w.element("-ll=", levelName(getLogging()));
    if (childWritesLog(getLogging())) {
        w.element("-lf=", logPath(paths, getLogging()));
    }
    if (lEnabled) {
        w.element("-l");
    }
    keepaliveGroup(w, keepalives, KeepaliveForm::Joined);
    return VEL_ERR_SUCCESS;
}

// Here an option and its value are two elements, so the two calls must stay next to each other.
// The order also matters where "-f" is written, as it goes directly before the option it belongs
// to.
vel_error_t UlkaConfig::generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                                     ProcessArgs& args) const {
    ProcessArgWriter w(args);
    // The name is used as it stands, not placed in the configuration folder through generatePath
    // as the PTP arguments do. The folder is passed by itself with "-C".
    if (!configFileName.empty()) {
        w.element("-c");
        w.element(paths.generateCommandLineString(configFileName));
    }
    const std::string configDir = paths.getDirectory(DirectoryType::Config);
    if (!configDir.empty()) {
        w.element("-C");
        w.element(paths.generateCommandLineString(configDir));
    }
    w.element("--ll");
    w.element(levelName(getLogging()));
    // The path and "-Q" go together: a child that writes its own log gets both, another gets
    // neither.
    if (childWritesLog(getLogging())) {
        w.element("-l");
        w.element(logPath(paths, getLogging()));
        w.element("-Q");
    }
    const std::string deviceName = getDefaultDeviceName();
    if (!deviceName.empty()) {
        // "-f" is tied to the device name and is missing without one, while "--fixed_name" further
        // down depends on fixedName alone.
        if (fixedName) {
            w.element("-f");
        }
        w.element("-h");
        w.element(deviceName);
    }
    if (fixedName) {
        w.element("--fixed_name");
    }
    if (!iPath.empty()) {
        w.element("-i");
        w.element(paths.generateCommandLineString(iPath));
    }
    if (fixedLatency) {
        w.element("--fixed_latency");
    }
    // Both values are needed, because they share one element: 1000 and 48 give "--latency" and
    // "1000,48". If either is 0, the minimum below is left out as well.
    if (getLatencyUs() != 0 && getFpp() != 0) {
        if (fixedLatency) {
            w.element("-f");
        }
        w.element("--latency");
        w.element(getLatencyUs(), ",", getFpp());
        // A lower bound goes out only while the latency is not fixed.
        if (!fixedLatency && latencyMinUs_ != 0) {
            w.element("--rxlatency_min");
            w.element(latencyMinUs_);
        }
    }
    // The pair is again all or nothing, but as two options. With fixedLatency each of them gets
    // its own "-f", so the mark appears twice; the rx pair below follows the same pattern.
    if (txLatency != 0 && txFpp != 0) {
        if (fixedLatency) {
            w.element("-f");
        }
        w.element("--txlatency");
        w.element(txLatency);
        if (fixedLatency) {
            w.element("-f");
        }
        w.element("--txfpp");
        w.element(txFpp);
    }
    if (rxLatencyGoal != 0 && rxFpp != 0) {
        if (fixedLatency) {
            w.element("-f");
        }
        w.element("--rxlatency_goal");
        w.element(rxLatencyGoal);
        if (fixedLatency) {
            w.element("-f");
        }
        w.element("--rxfpp");
        w.element(rxFpp);
    }
    w.element("-a");
    // Falls back to the loopback address, so "-a" always has a value after it.
    w.element(vevaAddress_.empty() ? std::string("127.0.0.1") : vevaAddress_);
    if (getVevaPort() != 0) {
        w.element("-p");
        w.element(getVevaPort());
    }
    // The poll setting is written just for the case where an events descriptor is handed over.
    if (!getVevaEventsDescriptor().empty()) {
        w.element("--veva_events");
        w.element(getVevaEventsDescriptor());
        w.element("--poll");
        w.element("0");
    }
    // Without per-interface advertisement neither option appears. With it, an empty interface list
    // has to be spelled out as "--noadvert", since otherwise the child could not tell it from the
    // first case.
    if (isPerInterfaceAdvertisement()) {
        if (getInterfaceIndexCount() == 0) {
            w.element("--noadvert");
        }
        for (unsigned k = 0; k < getInterfaceIndexCount(); ++k) {
            w.element("-I");
            w.element(getInterfaceIndex(static_cast<int>(k)));
        }
    }
    // The table's order is the order on the command line, and a port of 0 is skipped along with
    // its option. The second table is separate so that "--uxsock" comes between the two groups.
    const std::pair<const char*, uint16_t> ports[] = {
        {"--halvex_port", getHalvexClientPort()},
        {"-U", getVrcpPort()},
        {"--local_port", getVrcpLocalPort()},
    };
    for (const auto& [option, port] : ports) {
        if (port != 0) {
            w.element(option);
            w.element(port);
        }
    }
    if (getVrcpUseLocalUnixSock()) {
        w.element("--uxsock");
    }
    const std::pair<const char*, uint16_t> morePorts[] = {
        {"--manager_srcport", getVrcpManagerPort()}, {"--forward_port", getVrcpListenerPort()},
        {"--pbcp_port", getPbcpPort()},              {"-b", getAudioPortBase()},
        {"-B", getAudioPortRange()},                 {"--ac_port", getQacServerPort()},
    };
    for (const auto& [option, port] : morePorts) {
        if (port != 0) {
            w.element(option);
            w.element(port);
        }
    }
    if (!getGarvelProxyDescriptor().empty()) {
        w.element("--garvel_proxy_override");
        w.element(getGarvelProxyDescriptor());
    }
    // Holds pointers to the members, so neither the file names nor the name lists are copied.
    const std::pair<const char*, std::pair<const std::string*, const std::vector<std::string>*>>
        namesFiles[] = {{"--txname", {&txNamesFileName, &txNames}},
                        {"--rxname", {&rxNamesFileName, &rxNames}}};
    for (const auto& [option, file] : namesFiles) {
        if (file.first->empty()) {
            continue;
        }
        // The file is written while the arguments are being built, so it is there before the child
        // starts. If it can't be opened the option is skipped and the rest goes on.
        const std::string path = writeNamesFile(paths, *file.first, *file.second);
        if (!path.empty()) {
            w.element(option);
            w.element(path);
        }
    }
    if (!channelGroupsFileName.empty()) {
        w.element("--channel_groups");
        w.element(paths.generateCommandLineString(channelGroupsFileName));
    }
    // Three states: true and false each have an explicit option, and an unset value writes
    // nothing, which leaves the choice to the child. The locked setting works the same way.
    if (garvelEnabled.has_value()) {
        w.element(*garvelEnabled ? "--garvel" : "--no_garvel");
    }
    if (locked.has_value()) {
        w.element(*locked ? "--locked" : "--unlocked");
    }
    if (embedNumInterfaces != 0) {
        w.element("--embed_num_intf");
        w.element(embedNumInterfaces);
    }
    if (isSet(getManfId())) {
        w.element("-M");
        w.element(idText(getManfId()));
    }
    if (isSet(getModelId())) {
        w.element("-m");
        w.element(idText(getModelId()));
    }
    keepaliveGroup(w, keepalives, KeepaliveForm::DoubleDash);
    if (getRuntimeEncodings()) {
        w.element("-E");
    }
    w.element("--srate");
    w.element("halvex");
    // Kept apart from the port tables because these values are 32 bits wide. Here too 0 means the
    // option is left out.
    const std::pair<const char*, uint32_t> counts[] = {
        {"-e", getEncoding()},
        {"--conflen", confLen},
        {"--vpe_port", vpePort},
        {"--mdns_throttle", mdnsThrottle},
        {"--mdns_time_limit", mdnsTimeLimit},
        {"--pause_on_reset_ms", pauseOnResetMs},
    };
    for (const auto& [option, value] : counts) {
        if (value != 0) {
            w.element(option);
            w.element(value);
        }
    }
    // Mode 0 adds nothing, mode 1 writes "--encrypt" "1" and mode 2 writes "--encrypt" "0". Any
    // other mode is an error found at the very end, when the arguments before it and the names
    // files have already been written, so a caller must not use args after a failure.
    switch (encryptionMode) {
        case 0:
            return VEL_ERR_SUCCESS;
        case 1:
        case 2:
            w.element("--encrypt");
            w.element(encryptionMode == 1 ? "1" : "0");
            return VEL_ERR_SUCCESS;
        default:
            return VEL_ERR_INVALIDPARAMETER;
    }
}

// firstArgument has to stay in front of all options. Most values follow as separate elements, but
// the two ids are joined with "=".
vel_error_t WvrServerConfig::generateArgs(const ProcessPaths&, const ProcessKeepalives& keepalives,
                                          ProcessArgs& args) const {
    ProcessArgWriter w(args);
    w.element(firstArgument);
    w.element("--ll");
    w.element(levelName(getLogging()));
    keepaliveGroup(w, keepalives, KeepaliveForm::DoubleDash);
    if (vcpPort != 0) {
        w.element("--vcp_port");
        w.element(vcpPort);
    }
    if (websocketPort != 0) {
        w.element("--websocket_port");
        w.element(websocketPort);
    }
    if (isSet(manfId)) {
        w.element("--omf=", idText(manfId));
    }
    if (isSet(modelId)) {
        w.element("--omd=", idText(modelId));
    }
    return VEL_ERR_SUCCESS;
}

// This kind takes no arguments: args is left as it was passed in, and keepalives are ignored.
vel_error_t AudioUserConfig::generateArgs(const ProcessPaths&, const ProcessKeepalives&,
                                          ProcessArgs&) const {
    return VEL_ERR_SUCCESS;
}

}  // namespace Talvern::Management
