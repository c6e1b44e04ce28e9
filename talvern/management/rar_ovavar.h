// The audio engine's process configuration, and the only one the service
// constructs: the engine's settings, and the command line that
// generateArgs writes from them at every start of the engine.
//
// The line is written through the engine's own option table
// (talvern/zaz/options): option names and their forms ("--name=value", a
// flag, the short "-i" and its value as two elements) come from there, so
// the writer and the engine's reader cannot drift apart. Which options are
// written, in which order, and how each value is formatted is decided
// here; numbers are decimal unless an option says otherwise, and texts
// are written as stored (only the log path goes through
// ProcessPaths::generateCommandLineString). Nothing is validated: a value
// the engine refuses reaches it, and the engine then does not start.
//
// The mapped-file buffers have no default device: the service never turns
// them on, and an owner that does must name the device itself.
//
// Ownership and threads: as every ProcessConfig (process_config.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelix_common/pelix_ids.h"
#include "talvern/management/process_config.h"

namespace Talvern {

struct MappedFileBuffer {
    uint64_t offset = 0;
    uint64_t capacity = 0;
    std::string device;  // the device or file to map; none by default
};

}  // namespace Talvern

namespace Talvern::Management {

struct PerSamplerateLimits {
    uint32_t sampleRate = 0;
    uint16_t txChannels = 0;
    uint16_t rxChannels = 0;
    uint16_t txFlows = 0;
    uint16_t rxFlows = 0;
};

class RarOvavar : public ProcessConfigPC {
  public:
    RarOvavar() : ProcessConfigPC(ProcessType::Zaz) {}
    ~RarOvavar() override = default;

    vel_error_t generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                             ProcessArgs& args) const override;

    virtual uint32_t getNumXepCores() const { return numXepCores_; }
    virtual uint32_t getNumProcessingThreads() const { return numProcessingThreads_; }
    virtual uint16_t getVevaPort() const { return vevaPort_; }
    virtual std::string getVevaEventsDescriptor() const { return vevaEventsDescriptor_; }
    virtual uint16_t getClockPort() const { return clockPort_; }
    virtual pelix_id64 getManfId() const { return manfId_; }
    virtual pelix_id64 getModelId() const { return modelId_; }
    virtual uint16_t getNumTxChannels() const { return numTxChannels_; }
    virtual uint16_t getNumRxChannels() const { return numRxChannels_; }
    virtual uint16_t getMaxTxFlows() const { return maxTxFlows_; }
    virtual uint16_t getMaxRxFlows() const { return maxRxFlows_; }
    virtual uint16_t getTick() const { return tick_; }
    virtual uint16_t getTicksPerBuffer() const { return ticksPerBuffer_; }
    virtual uint32_t getThreadIntervalUs() const { return threadIntervalUs_; }
    virtual uint32_t getSampleRate() const { return sampleRate_; }
    virtual uint32_t getDefaultSampleRate() const { return defaultSampleRate_; }
    virtual std::vector<uint32_t> getAvailableSamplerates() const { return availableSamplerates_; }
    virtual TimingMode getTimingMode() const { return timingMode_; }
    virtual uint8_t getTosVtp() const { return tosVtp_; }
    virtual uint8_t getTosRtp() const { return tosRtp_; }
    virtual std::string getAudioBuffersName() const { return audioBuffersName; }
    virtual bool getDisableNamedSemaphore() const { return disableNamedSemaphore; }
    virtual std::string getTimingObjectName() const { return timingObjectName; }
    virtual uint32_t getTxThrottlePps() const { return txThrottlePps; }
    virtual bool getLinearMappings() const { return linearMappings; }
    virtual bool getClockBridge() const { return clockBridge; }
    virtual uint32_t getRxLatencyMinUs() const { return rxLatencyMinUs_; }
    virtual uint32_t getRxLatencyMaxMs() const { return rxLatencyMaxMs_; }
    virtual bool getDisableSilence() const { return disableSilence_; }
    virtual uint32_t getSilenceDelayMs() const { return silenceDelayMs_; }
    virtual bool getDisableRxLoopback() const { return disableRxLoopback_; }
    virtual uint32_t getTxFppMin() const { return txFppMin_; }
    virtual uint32_t getTxFppMax() const { return txFppMax_; }
    virtual std::vector<PerSamplerateLimits> getSamplerateLimits() const { return samplerateLimits_; }
    virtual bool getUseMappedFileBuffers() const { return useMappedFileBuffers_; }
    virtual MappedFileBuffer getMappedFileBuffers() const { return mappedFileBuffers_; }

    virtual void setNumXepCores(uint32_t n) { numXepCores_ = n; }
    virtual void setNumProcessingThreads(uint32_t n) { numProcessingThreads_ = n; }
    virtual void setVevaPort(uint16_t port) { vevaPort_ = port; }
    virtual void setVevaEventDescriptor(const std::string& d) { vevaEventsDescriptor_ = d; }
    virtual void setClockPort(uint16_t port) { clockPort_ = port; }
    virtual void setModelId(const pelix_id64& id) { modelId_ = id; }
    virtual void setManfId(const pelix_id64& id) { manfId_ = id; }
    virtual void setNumTxChannels(uint16_t n) { numTxChannels_ = n; }
    virtual void setNumRxChannels(uint16_t n) { numRxChannels_ = n; }
    virtual void setMaxTxFlows(uint16_t n) { maxTxFlows_ = n; }
    virtual void setMaxRxFlows(uint16_t n) { maxRxFlows_ = n; }
    virtual void setTick(uint16_t samples) { tick_ = samples; }
    virtual void setTicksPerBuffer(uint16_t n) { ticksPerBuffer_ = n; }
    virtual void setThreadIntervalUs(uint32_t us) { threadIntervalUs_ = us; }
    virtual void setSampleRate(uint32_t rate) { sampleRate_ = rate; }
    virtual void setDefaultSampleRate(uint32_t rate) { defaultSampleRate_ = rate; }
    virtual void setAvailableEncodings(const std::vector<uint16_t>& list) {
        availableEncodings_ = list;
    }
    virtual void setPerChannelEncodingsFileName(const std::string& name) {
        perChannelEncodingsFileName_ = name;
    }
    // Kept, but no option carries it.
    virtual void setEncoding(uint16_t encoding) { encoding_ = encoding; }
    virtual void setAvailableSamplerates(const std::vector<uint32_t>& list) {
        availableSamplerates_ = list;
    }
    virtual void setTimingMode(TimingMode mode) { timingMode_ = mode; }
    virtual void setTosVtp(uint8_t tos) { tosVtp_ = tos; }
    virtual void setTosRtp(uint8_t tos) { tosRtp_ = tos; }
    virtual void setSocketPriority(const std::optional<unsigned int>& priority) {
        socketPriority_ = priority;
    }
    virtual void setRxLatencyMinUs(uint32_t us) { rxLatencyMinUs_ = us; }
    virtual void setRxLatencyMaxMs(uint32_t ms) { rxLatencyMaxMs_ = ms; }
    virtual void setDisableSilence(bool on) { disableSilence_ = on; }
    virtual void setSilenceDelayMs(uint32_t ms) { silenceDelayMs_ = ms; }
    virtual void setDisableRxLoopback(bool on) { disableRxLoopback_ = on; }
    virtual void setTxFppMin(uint32_t n) { txFppMin_ = n; }
    virtual void setTxFppMax(uint32_t n) { txFppMax_ = n; }
    virtual bool getRtpSupported() const { return rtpSupported_; }
    virtual void setRtpSupported(bool on) { rtpSupported_ = on; }
    virtual bool getEncryptionEnabled() const { return encryptionEnabled_; }
    virtual void setEncryptionEnabled(bool on) { encryptionEnabled_ = on; }
    virtual void setSharedMemoryMode(SharedMemoryMode mode) { sharedMemoryMode_ = mode; }
    virtual void setSamplerateLimits(const std::vector<PerSamplerateLimits>& list) {
        samplerateLimits_ = list;
    }
    virtual void setUseMappedFileBuffers(bool on) { useMappedFileBuffers_ = on; }
    virtual void setMappedFileBuffers(const MappedFileBuffer& buffers) {
        mappedFileBuffers_ = buffers;
    }

    // The name the assistant uses for setTick.
    void setSamplesPerTick(uint16_t samples) { setTick(samples); }

    // Settings without a setter: the owner assigns them.
    std::string audioBuffersName;
    bool disableNamedSemaphore = false;
    std::string timingObjectName;
    uint32_t txThrottlePps = 0;
    bool linearMappings = false;
    bool clockBridge = false;

  private:
    uint32_t numXepCores_ = 0;
    uint32_t numProcessingThreads_ = 0;
    uint16_t vevaPort_ = 0;
    std::string vevaEventsDescriptor_;
    uint16_t clockPort_ = 0;
    pelix_id64 manfId_{};
    pelix_id64 modelId_{};
    uint16_t numTxChannels_ = 0;
    uint16_t numRxChannels_ = 0;
    uint16_t maxTxFlows_ = 0;
    uint16_t maxRxFlows_ = 0;
    uint16_t tick_ = 0;
    uint16_t ticksPerBuffer_ = 0;
    uint32_t threadIntervalUs_ = 0;
    uint32_t sampleRate_ = 0;
    uint32_t defaultSampleRate_ = 0;
    std::vector<uint32_t> availableSamplerates_;
    TimingMode timingMode_ = TimingMode::Signal;
    std::vector<uint16_t> availableEncodings_;
    std::string perChannelEncodingsFileName_;
    uint16_t encoding_ = 0;
    uint8_t tosVtp_ = 0;
    uint8_t tosRtp_ = 0;
    std::optional<unsigned int> socketPriority_;
    uint32_t rxLatencyMinUs_ = 0;
    uint32_t rxLatencyMaxMs_ = 0;
    bool disableSilence_ = false;
    uint32_t silenceDelayMs_ = 0;
    bool disableRxLoopback_ = false;
    bool rtpSupported_ = false;
    bool encryptionEnabled_ = false;
    uint32_t txFppMin_ = 0;
    uint32_t txFppMax_ = 0;
    SharedMemoryMode sharedMemoryMode_ = SharedMemoryMode::Direct;
    std::vector<PerSamplerateLimits> samplerateLimits_;
    bool useMappedFileBuffers_ = false;
    MappedFileBuffer mappedFileBuffers_;
};

}  // namespace Talvern::Management
