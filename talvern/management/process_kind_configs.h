// The configurations of the other kinds of child program the library knows
// besides the engine: each holds its program's settings and writes its
// command line, exactly as that program reads it. The programs are not part
// of this system and the service constructs none of these (it starts its
// companions with fixed lines of its own); an owner that does can hand one
// to the child-process supervision like the engine's configuration.
//
// Common to all: a zero port, an empty text and an all-zero identifier
// leave their option out; the keepalive options come only with a port, a
// server tag and a client tag, in the form each program reads; the log file
// goes on the line only for a log the child writes itself. Interface
// index k is entry k of the inherited index list (0 past its end: PtpConfig
// and ClockMapperConfig read entry 0 whatever the list holds).
//
// UlkaConfig also writes its transmit and receive channel names files into
// the configuration folder at every generateArgs, and is the only one that
// can fail: INVALIDPARAMETER for an encryption mode other than 0, 1 or 2,
// with every other argument already appended.
//
// Ownership and threads: as every ProcessConfig (process_config.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_socket.h"
#include "talvern/management/process_config.h"

namespace Talvern::Management {

class MdnsConfig : public ProcessConfigPC {
  public:
    MdnsConfig() : ProcessConfigPC(ProcessType::Mdns) {}
    vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                             ProcessArgs& args) const override;

    virtual uint32_t getThrottleWindow() const { return throttleWindow_; }
    virtual void setThrottleWindow(unsigned int v) { throttleWindow_ = v; }
    virtual uint32_t getThrottleCount() const { return throttleCount_; }
    virtual void setThrottleCount(unsigned int v) { throttleCount_ = v; }
    // Kept for the owner; not on the line.
    virtual bool getRestrictInterfaces() const { return restrictInterfaces_; }
    virtual void setRestrictInterfaces(bool v) { restrictInterfaces_ = v; }

  private:
    uint32_t throttleWindow_ = 0;
    uint32_t throttleCount_ = 0;
    bool restrictInterfaces_ = false;
};

class HalvexServerConfig : public ProcessConfigPC {
  public:
    HalvexServerConfig() : ProcessConfigPC(ProcessType::HalvexServer) {}
    vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                             ProcessArgs& args) const override;

    virtual void setHalvexChannelBasePort(unsigned short v) { channelBasePort_ = v; }
    virtual uint16_t getHalvexChannelBasePort() const { return channelBasePort_; }
    virtual void setHxcpPort(unsigned short v) { hxcpPort_ = v; }
    virtual uint16_t getHxcpPort() const { return hxcpPort_; }
    virtual void setHalvexClientPort(unsigned short v) { clientPort_ = v; }
    virtual uint16_t getHalvexClientPort() const { return clientPort_; }
    virtual void setGarvelProxyDescriptor(std::string v) { proxyDescriptor_ = std::move(v); }
    virtual std::string getGarvelProxyDescriptor() const { return proxyDescriptor_; }
    virtual void setMulticastStatus(bool v) { multicastStatus_ = v; }
    virtual bool getMulticastStatus() const { return multicastStatus_; }
    virtual void setBrowseDevices(bool v) { browseDevices_ = v; }
    virtual bool getBrowseDevices() const { return browseDevices_; }
    virtual void setMulticastLoopback(bool v) { multicastLoopback_ = v; }
    virtual bool getMulticastLoopback() const { return multicastLoopback_; }
    virtual void setInstanceId(pelix_instance_id v) { instanceId_ = v; }
    virtual pelix_instance_id getInstanceId() { return instanceId_; }
    virtual void setManfId(const pelix_id64& v) { manfId_ = v; }
    virtual pelix_id64 getManfId() const { return manfId_; }
    virtual void setModelId(const pelix_id64& v) { modelId_ = v; }
    virtual pelix_id64 getModelId() const { return modelId_; }
    virtual void setDisableHxcpAdverts(bool v) { disableHxcpAdverts_ = v; }
    virtual bool getDisableHxcpAdverts() const { return disableHxcpAdverts_; }

  private:
    uint16_t channelBasePort_ = 0;
    uint16_t hxcpPort_ = 0;
    uint16_t clientPort_ = 0;
    std::string proxyDescriptor_;
    bool multicastStatus_ = false;
    bool browseDevices_ = false;
    bool multicastLoopback_ = false;
    pelix_instance_id instanceId_{};
    pelix_id64 manfId_{};
    pelix_id64 modelId_{};
    bool disableHxcpAdverts_ = false;
};

class PtpConfig : public ProcessConfigPC {
  public:
    static constexpr uint8_t kSValueUnset = 255;

    PtpConfig() : ProcessConfigPC(ProcessType::Ptp) {}
    vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                             ProcessArgs& args) const override;

    virtual void setHalvexClientPort(unsigned short v) { clientPort_ = v; }
    virtual uint16_t getHalvexClientPort() const { return clientPort_; }
    virtual std::string getGarvelProxyDescriptor() const { return proxyDescriptor_; }
    virtual void setGarvelProxyDescriptor(std::string v) { proxyDescriptor_ = std::move(v); }
    virtual void setTimestampMappingPort(unsigned short v) { timestampMappingPort_ = v; }
    virtual uint16_t getTimestampMappingPort() const { return timestampMappingPort_; }
    virtual unsigned getHardwareInterfaceIndexCount() const {
        return static_cast<unsigned>(hardwareInterfaceIndices_.size());
    }
    virtual void addHardwareInterfaceIndex(unsigned int v) { hardwareInterfaceIndices_.push_back(v); }
    virtual void clearHardwareInterfaceIndices() { hardwareInterfaceIndices_.clear(); }
    // 0 outside the list.
    virtual unsigned getHardwareInterfaceIndex(int i) const {
        return i >= 0 && static_cast<size_t>(i) < hardwareInterfaceIndices_.size()
                   ? hardwareInterfaceIndices_[static_cast<size_t>(i)]
                   : 0;
    }

    bool m2Enabled = false;
    bool u2Enabled = false;
    int32_t yValue = 0;
    bool pEnabled = false;
    uint8_t sValue = kSValueUnset;
    std::string configFileName;
    uint32_t aMode = 0;  // 1 and 2 mean something
    std::string afValue;
    std::string asValue;
    bool hwTimestamps = false;
    bool hwTimestampsPlain = false;
    bool dsaEnabled = false;
    bool xEnabled = false;

  private:
    uint16_t clientPort_ = 0;
    std::string proxyDescriptor_;
    uint16_t timestampMappingPort_ = 0;
    std::vector<unsigned> hardwareInterfaceIndices_;
};

class ClockMapperConfig : public ProcessConfigPC {
  public:
    ClockMapperConfig() : ProcessConfigPC(ProcessType::ClockMapper) {}
    vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                             ProcessArgs& args) const override;

    std::vector<uint16_t> ports;
    vel_sockaddr destinationAddress{};  // unset while its family is 0
    bool lEnabled = false;
};

class UlkaConfig : public ProcessConfigPC {
  public:
    UlkaConfig() : ProcessConfigPC(ProcessType::Ulka) {}
    vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                             ProcessArgs& args) const override;

    virtual bool getVrcpUseLocalUnixSock() const { return vrcpUseLocalUnixSock_; }
    virtual void setVrcpUseLocalUnixSock(bool v) { vrcpUseLocalUnixSock_ = v; }
    virtual uint16_t getHalvexClientPort() const { return clientPort_; }
    virtual uint16_t getVevaPort() const { return vevaPort_; }
    virtual std::string getVevaEventsDescriptor() const { return vevaEventsDescriptor_; }
    virtual uint16_t getVrcpPort() const { return vrcpPort_; }
    virtual uint16_t getVrcpLocalPort() const { return vrcpLocalPort_; }
    virtual uint16_t getVrcpManagerPort() const { return vrcpManagerPort_; }
    virtual uint16_t getVrcpListenerPort() const { return vrcpListenerPort_; }
    virtual uint16_t getQacServerPort() const { return qacServerPort_; }
    virtual uint16_t getPbcpPort() const { return pbcpPort_; }
    virtual uint16_t getAudioPortBase() const { return audioPortBase_; }
    virtual uint16_t getAudioPortRange() const { return audioPortRange_; }
    virtual std::string getGarvelProxyDescriptor() const { return proxyDescriptor_; }
    virtual uint32_t getLatencyUs() const { return latencyUs_; }
    virtual uint16_t getFpp() const { return fpp_; }
    virtual bool isPerInterfaceAdvertisement() const { return perInterfaceAdvertisement_; }
    virtual std::string getDefaultDeviceName() const { return defaultDeviceName_; }
    virtual bool getRuntimeEncodings() const { return runtimeEncodings_; }
    virtual uint16_t getEncoding() const { return encoding_; }
    virtual pelix_id64 getManfId() const { return manfId_; }
    virtual pelix_id64 getModelId() const { return modelId_; }
    virtual void setHalvexClientPort(unsigned short v) { clientPort_ = v; }
    virtual void setVevaAddress(std::string v) { vevaAddress_ = std::move(v); }
    virtual void setVevaPort(unsigned short v) { vevaPort_ = v; }
    virtual void setVevaEventDescriptor(const std::string& v) { vevaEventsDescriptor_ = v; }
    virtual void setVrcpPort(unsigned short v) { vrcpPort_ = v; }
    virtual void setVrcpLocalPort(unsigned short v) { vrcpLocalPort_ = v; }
    virtual void setVrcpManagerPort(unsigned short v) { vrcpManagerPort_ = v; }
    virtual void setVrcpListenerPort(unsigned short v) { vrcpListenerPort_ = v; }
    virtual void setQacServerPort(unsigned short v) { qacServerPort_ = v; }
    virtual void setPbcpPort(unsigned short v) { pbcpPort_ = v; }
    virtual void setAudioPortBase(unsigned short v) { audioPortBase_ = v; }
    virtual void setAudioPortRange(unsigned short v) { audioPortRange_ = v; }
    virtual void setGarvelProxyDescriptor(std::string v) { proxyDescriptor_ = std::move(v); }
    // Frames per packet, then the latency in microseconds.
    virtual void setPerformance(unsigned short fpp, unsigned int latencyUs) {
        fpp_ = fpp;
        latencyUs_ = latencyUs;
    }
    virtual void setLatencyMinUs(unsigned int v) { latencyMinUs_ = v; }
    virtual void setPerInterfaceAdvertisement(bool v) { perInterfaceAdvertisement_ = v; }
    virtual void setDefaultDeviceName(std::string v) { defaultDeviceName_ = std::move(v); }
    virtual void setRuntimeEncodings(bool v) { runtimeEncodings_ = v; }
    virtual void setEncoding(unsigned short v) { encoding_ = v; }
    virtual void setManfId(const pelix_id64& v) { manfId_ = v; }
    virtual void setModelId(const pelix_id64& v) { modelId_ = v; }

    bool fixedName = false;
    bool fixedLatency = false;
    std::string configFileName;
    std::string txNamesFileName;
    std::vector<std::string> txNames;
    std::string rxNamesFileName;
    std::vector<std::string> rxNames;
    std::string channelGroupsFileName;
    std::optional<bool> garvelEnabled;
    std::optional<bool> locked;
    uint32_t embedNumInterfaces = 0;
    uint32_t confLen = 0;
    uint16_t vpePort = 0;
    std::string iPath;
    uint32_t mdnsThrottle = 0;
    uint32_t mdnsTimeLimit = 0;
    uint16_t pauseOnResetMs = 0;
    uint32_t txLatency = 0;
    uint32_t rxLatencyGoal = 0;
    uint16_t txFpp = 0;
    uint16_t rxFpp = 0;
    uint32_t encryptionMode = 0;  // 0 unsaid, 1 on, 2 off

  private:
    uint16_t clientPort_ = 0;
    std::string vevaAddress_;
    uint16_t vevaPort_ = 0;
    std::string vevaEventsDescriptor_;
    uint16_t vrcpPort_ = 0;
    uint16_t vrcpLocalPort_ = 0;
    bool vrcpUseLocalUnixSock_ = false;
    uint16_t vrcpManagerPort_ = 0;
    uint16_t vrcpListenerPort_ = 0;
    uint16_t qacServerPort_ = 0;
    uint16_t pbcpPort_ = 0;
    uint16_t audioPortBase_ = 0;
    uint16_t audioPortRange_ = 0;
    std::string proxyDescriptor_;
    uint16_t fpp_ = 0;
    uint32_t latencyUs_ = 0;
    uint32_t latencyMinUs_ = 0;
    bool perInterfaceAdvertisement_ = false;
    std::string defaultDeviceName_;
    bool runtimeEncodings_ = false;
    uint16_t encoding_ = 0;
    pelix_id64 manfId_{};
    pelix_id64 modelId_{};
};

class WvrServerConfig : public ProcessConfigPC {
  public:
    WvrServerConfig() : ProcessConfigPC(ProcessType::WvrServer) {}
    vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                             ProcessArgs& args) const override;

    uint16_t vcpPort = 0;
    uint16_t websocketPort = 0;
    std::string firstArgument;  // always the first element, also when empty
    pelix_id64 manfId{};
    pelix_id64 modelId{};
};

class AudioUserConfig : public ProcessConfigPC {
  public:
    AudioUserConfig() : ProcessConfigPC(ProcessType::AudioUser) {}
    vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                             ProcessArgs& args) const override;
};

}  // namespace Talvern::Management
