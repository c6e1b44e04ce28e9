// The engine facade: the one object through which start-up and the
// processing threads drive the audio engine.
//
// Talvern::Zaz owns, from construction or initialisation to termination, the
// audio buffers shared with the driver and the channel-buffers view over
// them, the timing object, the packet-engine device with its processing
// threads' records, the VEVA server (with the sample-rate and native-encoding
// handlers replaced by its own), the interface tracker and, with the clock
// bridge, the socket to the sample rate server. It turns each step's time
// into the buffers' time publication (processing thread 0 alone writes the
// reset and tick fields), runs the device's control and processing steps,
// keeps the step statistics and applies sample-rate changes from VEVA.
//
// Ownership: the caller owns the facade and the control environment, which
// must outlive it. terminate() takes down what initialise() made and may run
// more than once; the destructor runs it, then releases the buffers.
//
// Threads: construction, initialise, terminate, the getters, notify__control
// and stepComplete__control run on the control thread (the thread of the
// environment's event loop); notify__processing(i) and
// stepComplete__processing(i) on processing thread i only. The only value the
// control thread hands thread 0 outside the device model is the suppression
// request of a sample-rate change (an atomic byte).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_interface.h"
#include "platform/vel_socket.h"
#include "talvern/clocking/zaz_time.h"
#include "talvern/zaz/zaz_main_config.h"

namespace Talvern {

class Zaz {
  public:
    struct Config {
        uint8_t reserved = 0;
        uint8_t rxTimestampMode = 0;
        uint8_t watchInterfaces = 1;
        uint32_t currentSampleRate = 48000;
        uint32_t defaultSampleRate = 48000;
        std::vector<uint32_t> sampleRates{48000};
        uint32_t sampleRateMode = 2;
        std::vector<uint16_t> encodings{24};
        std::vector<uint16_t> txChannelEncodings;
        std::vector<uint16_t> rxChannelEncodings;
        uint16_t txChannels = 2;
        uint16_t rxChannels = 2;
        uint16_t txFlows = 0;
        uint16_t rxFlows = 0;
        vel_sockaddr vevaAddress{};
        vel_sockaddr vevaEventAddress{};  // family unset: no event client
        std::vector<vel_interface_identifier_t> interfaces;
        uint32_t bufferLength = 48000;
        uint16_t samplesPerTick = 16;
        uint8_t tosVtp = 0;
        uint8_t tosRtp = 0;
        uint32_t socketPriority = 0;
        uint8_t socketPriorityGiven = 0;
        std::string bufferName;  // "PelixEP" when empty
        uint32_t timingMode = 0;
        uint8_t timingSignalNamed = 1;
        std::string timingSignalName = "XepSignal";
        uint64_t timingSignalValue = 0;
        uint32_t txThrottlePps = 0;
        uint32_t txBandwidth = 0;
        uint32_t rxBandwidth = 0;
        uint16_t rxFpp = 16;
        uint8_t oemManufacturerId[8] = {};
        uint8_t oemModelId[8] = {};
        uint8_t localBuffers = 0;
        uint8_t clockBridge = 0;
        // Where the sample rate set messages go: 127.0.0.1:7788 unless a test
        // stands in.
        vel_sockaddr sampleRateServerAddress{};
        uint32_t rxLatencyMinUs = 2000;
        uint32_t rxLatencyMaxMs = 0;
        uint8_t silenceDisabled = 0;
        uint32_t silenceDelayMs = 20;
        uint8_t rxLoopbackDisabled = 0;
        uint8_t rtp = 0;
        uint8_t encryption = 0;
        uint32_t txFppMin = 0;
        uint32_t txFppMax = 0;
        uint8_t socketOptions[4] = {};
        uint32_t sharedMemoryMode = 0;
        std::vector<PerSamplerateLimits> srateLimits;
        uint8_t mappedFileBuffers = 0;
        uint64_t mappedFileOffset = 0;
        uint64_t mappedFileCapacity = 0;
        std::string mappedFileDevice = "/dev/mem";
    };

    struct ProcessingThreadConfig {
        _vel_log* log = nullptr;  // the thread's own logger
    };

    struct NotifyControlStatus {
        uint8_t deviceUpdated = 0;
    };

    struct NotifyProcessingStatus {
        uint8_t deviceUpdated = 0;
        uint8_t timeReset = 0;
        uint64_t ticks = 0;
    };

    Zaz(const Config& config, vel_env* env);
    ~Zaz();
    Zaz(const Zaz&) = delete;
    Zaz& operator=(const Zaz&) = delete;

    // The first failure of construction, or the first of initialisation.
    vel_error_t initialise(const std::vector<ProcessingThreadConfig>& threads);
    void terminate();

    void updateInterfaceAddresses();
    uint16_t getVevaPort() const;

    vel_error_t notify__control(const ZazTime& time, NotifyControlStatus& status);
    void stepComplete__control();
    vel_error_t notify__processing(uint32_t thread, const ZazTime& time,
                                   NotifyProcessingStatus& status);
    void stepComplete__processing(uint32_t thread);

    uint32_t getSamplerate() const;
    uint32_t getBytesPerSample() const;
    uint32_t getSamplesPerBuffer() const;
    int32_t* getTxChannelBufferInt32(uint32_t channel) const;
    int32_t* getRxChannelBufferInt32(uint32_t channel) const;
    void getStatusTimestamp(uint32_t* seconds, uint32_t* samples) const;
    uint32_t getMaxControlIntervalUs() const;
    uint32_t getMaxProcessingIntervalUs() const;
    uint32_t getCurrentLatePacketCount() const;
    uint32_t getCurrentOutOfOrderPacketCount() const;
    uint32_t getActivatedNumRxChannels() const;
    uint32_t getActivatedNumTxChannels() const;
    // The name of the shared segment the driver maps.
    std::string getBufferName() const;

    class Impl;

  private:
    Impl* m_impl;
};

}  // namespace Talvern
