/*
 * Turns the engine's settings into its command line, one option after another in a fixed order.
 * generateArgs reads each setting, decides whether it belongs on the line and passes it as text to
 * an EngineLine, which has the option table shape it and hands the resulting elements to the
 * ProcessArgWriter. Some settings are written whatever their value, others only when they are set,
 * and list settings repeat their option for each entry.
 */
#include "talvern/management/rar_ovavar.h"

#include <cstdio>

#include "talvern/zaz/options/zaz_options.h"

namespace Talvern::Management {

namespace {

// One option of the engine's table into the argument list: the table gives
// the name and the form, each element it makes is one flush.
class EngineLine {
  public:
    explicit EngineLine(ProcessArgs& args) : writer_(args) {}

    void option(ZazOptionId id, const std::string& value = {}) {
        // zazAppendOption adds to the vector, so without this the elements of earlier options
        // would be written again. The vector is a member so that its storage is reused from option
        // to option.
        elements_.clear();
        zazAppendOption(elements_, id, value);
        for (const std::string& e : elements_) {
            writer_.element(e);
        }
    }
    template <class T>
    void number(ZazOptionId id, T value) {
        option(id, std::to_string(value));
    }
    // A false flag leaves nothing on the line; there is no written form for "off".
    void flag(ZazOptionId id, bool on) {
        if (on) {
            option(id);
        }
    }

  private:
    ProcessArgWriter writer_;
    std::vector<std::string> elements_;
};

// Pads to four digits, so 1 becomes 0x0001. The longest text is six characters and the ending
// zero, which fits the eight bytes.
std::string hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(v));
    return text;
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

vel_error_t RarOvavar::generateArgs(const ProcessPaths& paths, const ProcessKeepalives& keepalives,
                                    ProcessArgs& args) const {
    EngineLine line(args);
    for (unsigned i = 0; i < getInterfaceIndexCount(); ++i) {
        line.number(zazOption("interface"), getInterfaceIndex(static_cast<int>(i)));
    }
    // Written even when zero, as are the clock, cores, threads, channel counts, tick and
    // ticksPerBuffer below. The flow limits, by contrast, are left out at zero.
    line.number(zazOption("veva"), getVevaPort());
    if (!getVevaEventsDescriptor().empty()) {
        line.option(zazOption("vevaEvents"), getVevaEventsDescriptor());
    }
    line.number(zazOption("clock"), getClockPort());
    line.number(zazOption("cores"), getNumXepCores());
    line.number(zazOption("threads"), getNumProcessingThreads());
    if (ProcessArgText::isSet(getManfId())) {
        line.option(zazOption("omf"), ProcessArgText::idText(getManfId()));
    }
    if (ProcessArgText::isSet(getModelId())) {
        line.option(zazOption("omd"), ProcessArgText::idText(getModelId()));
    }
    line.number(zazOption("txc"), getNumTxChannels());
    line.number(zazOption("rxc"), getNumRxChannels());
    line.number(zazOption("tick"), getTick());
    line.number(zazOption("ticksPerBuffer"), getTicksPerBuffer());
    if (getMaxTxFlows() != 0) {
        line.number(zazOption("txf"), getMaxTxFlows());
    }
    if (getMaxRxFlows() != 0) {
        line.number(zazOption("rxf"), getMaxRxFlows());
    }
    // A per-channel encodings file replaces the list.
    if (!perChannelEncodingsFileName_.empty()) {
        line.option(zazOption("perChannelEncodingsFile"), perChannelEncodingsFileName_);
    } else {
        // One option for each entry in list order: 16 and 24 give two encodings options, and an
        // empty list gives none.
        for (uint16_t encoding : availableEncodings_) {
            line.number(zazOption("encodings"), encoding);
        }
    }
    line.option(zazOption("timingMode"), toString(getTimingMode()));
    if (getThreadIntervalUs() != 0) {
        line.number(zazOption("threadIntervalUs"), getThreadIntervalUs());
    }
    if (getTosVtp() != 0) {
        line.number(zazOption("tosVtp"), unsigned{getTosVtp()});
    }
    if (getTosRtp() != 0) {
        line.number(zazOption("tosRtp"), unsigned{getTosRtp()});
    }
    // An optional rather than a zero test, because 0 is a value that can be asked for here: it is
    // written, while a zero tosVtp or tosRtp is left out.
    if (socketPriority_.has_value()) {
        line.number(zazOption("socketPriority"), *socketPriority_);
    }
    if (getSampleRate() != 0) {
        line.number(zazOption("currSrate"), getSampleRate());
    }
    if (getDefaultSampleRate() != 0) {
        line.number(zazOption("defaultSrate"), getDefaultSampleRate());
    }
    for (uint32_t rate : getAvailableSamplerates()) {
        line.number(zazOption("srate"), rate);
    }
    if (!getAudioBuffersName().empty()) {
        line.option(zazOption("audioBuffersName"), getAudioBuffersName());
    }
    line.flag(zazOption("disableNamedSem"), getDisableNamedSemaphore());
    if (!getTimingObjectName().empty()) {
        line.option(zazOption("timingObjectName"), getTimingObjectName());
    }
    if (getTxThrottlePps() != 0) {
        line.number(zazOption("txThrottlePps"), getTxThrottlePps());
    }
    line.option(zazOption("ll"), ProcessArgText::levelName(getLogging()));
    if (ProcessArgText::childWritesLog(getLogging())) {
        line.option(zazOption("lf"), ProcessArgText::logPath(paths, getLogging()));
    }
    line.flag(zazOption("linearMappings"), getLinearMappings());
    line.flag(zazOption("clockBridge"), getClockBridge());
    if (getRxLatencyMinUs() != 0) {
        line.number(zazOption("rxLatencyMinUs"), getRxLatencyMinUs());
    }
    if (getRxLatencyMaxMs() != 0) {
        line.number(zazOption("rxLatencyMaxMs"), getRxLatencyMaxMs());
    }
    // Disabling wins over the delay: with the flag set and a delay of 500, only disableSilence is
    // written and the delay is dropped.
    if (getDisableSilence()) {
        line.option(zazOption("disableSilence"));
    } else if (getSilenceDelayMs() != 0) {
        line.number(zazOption("silenceDelayMs"), getSilenceDelayMs());
    }
    line.flag(zazOption("disableRxLoopback"), getDisableRxLoopback());
    if (getTxFppMin() != 0) {
        line.number(zazOption("txFppMin"), getTxFppMin());
    }
    if (getTxFppMax() != 0) {
        line.number(zazOption("txFppMax"), getTxFppMax());
    }
    line.flag(zazOption("rtp"), getRtpSupported());
    line.option(zazOption("sharedMemoryMode"), toString(sharedMemoryMode_));
    line.flag(zazOption("encryption"), getEncryptionEnabled());
    // These five go on the line together or not at all. Version and opcode are written as
    // four-digit hex, the port and the tags in decimal.
    if (keepalives.inUse()) {
        line.number(zazOption("kp"), keepalives.serverPort);
        line.option(zazOption("kv"), hex4(keepalives.pgcpVersion));
        line.option(zazOption("ko"), hex4(keepalives.pgcpOpcode));
        line.number(zazOption("kst"), keepalives.serverTag);
        line.number(zazOption("kct"), keepalives.clientTag);
    }
    // One option per rate, in the form rate:txChannels,rxChannels,txFlows,rxFlows, for example
    // 96000:64,32,16,8. A zero is written too, since the engine can tell the four counts apart
    // only by position.
    for (const PerSamplerateLimits& l : getSamplerateLimits()) {
        line.option(zazOption("srateLimits"),
                    std::to_string(l.sampleRate) + ":" + std::to_string(l.txChannels) + "," +
                        std::to_string(l.rxChannels) + "," + std::to_string(l.txFlows) + "," +
                        std::to_string(l.rxFlows));
    }
    if (getUseMappedFileBuffers()) {
        const MappedFileBuffer buffers = getMappedFileBuffers();
        // Offset and capacity are written in hex without padding, also when zero: 4096 becomes
        // 0x1000 and 0 becomes 0x0.
        line.option(zazOption("mappedFileBuffersOffset"), hex(buffers.offset));
        line.option(zazOption("mappedFileBuffersCapacity"), hex(buffers.capacity));
        // Written even when empty: the engine then fails to open it rather
        // than mapping a device of its own choosing.
        line.option(zazOption("mappedFileBuffersDevice"), buffers.device);
    }
    // The only result: values go out as the getters give them and are not checked against each
    // other, so success says nothing about whether the engine will accept them.
    return VEL_ERR_SUCCESS;
}

}  // namespace Talvern::Management
