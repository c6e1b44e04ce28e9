// The audio buffers that the engine shares with the sound-card driver.
//
// One segment holds a fixed 104-byte header, a timing sub-header and one ring
// of samples per channel, transmit channels first; this module owns that
// format for the whole system. SharedMemoryBuffers creates it as a named
// shared-memory segment the driver maps; LocalBuffers lays out an identical
// private copy for running without a driver; MappedFileBuffers is not
// available on this platform. readSegmentLayout is the reader's side: it maps
// nothing itself but checks a mapped segment before anything in it is used.
//
// Ownership: a buffers object owns its segment (or allocation) and releases it
// in disconnect() or its destructor; a creator's segment name goes with it.
// Objects are held through shared pointers (the channel-buffers view keeps
// one).
//
// Threads: connect, disconnect and setChannelsInUse__control run on the
// control thread, connect before the processing threads start and disconnect
// after they stop. The time-reset and tick publications run on processing
// thread 0 only; readTimeReset may run on any thread. The ring addresses,
// encodings and layout do not change while connected.
//
// Publish time resets only through resetTime__processing (or
// clearTime__processing): besides the header it keeps the engine's own copy,
// which the channel-buffers view reads, since the driver can write the header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib_pelix_cpp/util/shared_memory.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

namespace Talvern {

struct AudioBuffersConfig {
    std::string name;
    uint32_t sampleRate = 0;
    uint16_t encoding = 0;  // buffer-wide; 0 when the per-channel lists decide
    std::vector<uint16_t> txChannelEncodings;
    std::vector<uint16_t> rxChannelEncodings;
    uint32_t txChannelCount = 0;
    uint32_t rxChannelCount = 0;
    uint32_t ringLength = 0;  // samples per channel ring
    uint32_t alignment = 0;   // power of two
    uint32_t samplesPerTick = 0;
    uint32_t timingMode = 0;  // 1 Signal, otherwise Poll
    uint8_t timingSignalNamed = 0;
    std::string timingSignalName;
    uint64_t timingSignalValue = 0;
    uint64_t mappedFileOffset = 0;
    uint64_t mappedFileCapacity = 0;
    std::string mappedFileDevice = "/dev/mem";
};

// "TLVB", first character in the most significant byte.
constexpr uint32_t kBuffersMagic =
    (uint32_t{'T'} << 24) | (uint32_t{'L'} << 16) | (uint32_t{'V'} << 8) | uint32_t{'B'};
constexpr uint32_t kHeaderLength = 104;
constexpr uint32_t kSubHeaderLength = 264;
constexpr uint32_t kFlagTickInProgress = 0x10000;
constexpr size_t kTimingSignalNameMax = 255;

// The segment header, host byte order. Fields another process reads while the
// engine writes them are accessed through std::atomic_ref.
struct header {
    uint32_t magic;
    uint32_t totalSize;
    uint32_t headerLength;
    uint32_t flags;
    uint32_t txAreaOffset;
    uint32_t rxAreaOffset;
    uint32_t subHeaderOffset;
    uint32_t sequence;  // odd while the reset fields change
    uint32_t sampleRate;
    uint32_t encoding;
    uint32_t ringLength;
    uint32_t ringBytes;
    uint32_t txChannels;  // in use
    uint32_t rxChannels;  // in use
    uint32_t reserved56[2];
    uint32_t resetSeconds;
    uint32_t resetSamples;
    uint32_t samplesPerTick;
    uint32_t reserved76;
    uint64_t tickCount;
    uint64_t reserved88;
    uint64_t tickCounterTime;
};
static_assert(sizeof(header) == kHeaderLength);
static_assert(offsetof(header, sequence) == 28);
static_assert(offsetof(header, resetSeconds) == 64);
static_assert(offsetof(header, tickCount) == 80);
static_assert(offsetof(header, tickCounterTime) == 96);

struct timing_object_subheader {
    uint32_t size;
    uint32_t signalMode;
    union {
        char name[256];  // NUL-terminated, rest zero
        uint64_t value;
    } signal;
};
static_assert(sizeof(timing_object_subheader) == kSubHeaderLength);

enum class BufferState : uint32_t { Inactive = 0, Suppressed = 1, Active = 2 };
const char* toString(BufferState state);

// A time reset as the engine last published it.
struct TimeReset {
    uint32_t seconds = 0;
    uint32_t samples = 0;
    uint32_t sampleRate = 0;  // 0: the buffers are not running
};

class AudioBuffers {
  public:
    virtual ~AudioBuffers();

    virtual vel_error_t connect(const AudioBuffersConfig& config) = 0;
    virtual vel_error_t disconnect() = 0;

    // Lays out `config` into a fresh header and sub-header: the step both
    // buffer kinds share. Stores the bytes per sample and the configuration.
    vel_error_t configure(const AudioBuffersConfig& config, header* hdr,
                          timing_object_subheader* sub);

    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    const AudioBuffersConfig& getConfig() const { return m_config; }
    uint32_t getBytesPerSample() const { return m_bytesPerSample; }
    uint32_t getRingLength() const { return m_config.ringLength; }
    header* getHeader() const { return m_header; }
    uint32_t getTxChannelCount() const { return m_txChannelCount; }
    uint32_t getRxChannelCount() const { return m_rxChannelCount; }
    const std::vector<void*>& getTxBuffers() const { return m_txBuffers; }
    const std::vector<void*>& getRxBuffers() const { return m_rxBuffers; }

    // Publication into the header, in the order the driver relies on. All
    // return INVALIDSTATE while not connected.
    vel_error_t resetTime__processing(uint32_t seconds, uint32_t samples, uint32_t sampleRate);
    vel_error_t clearTime__processing() { return resetTime__processing(0, 0, 0); }
    vel_error_t publishTick__processing(uint64_t tickCount, uint64_t counterTime);
    // RANGE when a count exceeds the channels laid out.
    vel_error_t setChannelsInUse__control(uint32_t tx, uint32_t rx);

    // The engine's own copy of the last time reset: never read back from the
    // segment, which the driver can write.
    TimeReset readTimeReset() const;

  protected:
    explicit AudioBuffers(vel_env* env);
    AudioBuffers(const AudioBuffers&) = delete;
    AudioBuffers& operator=(const AudioBuffers&) = delete;

    // Fills the ring addresses from `base` and zeroes both areas.
    void placeRings(uint8_t* base, const header& hdr);
    // The part of disconnect common to both kinds: magic first, then state.
    void forget();

    vel_env* m_env;
    AudioBuffersConfig m_config;
    uint32_t m_bytesPerSample = 0;
    header* m_header = nullptr;
    std::atomic<bool> m_connected{false};
    uint32_t m_txChannelCount = 0;
    uint32_t m_rxChannelCount = 0;
    std::vector<void*> m_txBuffers;
    std::vector<void*> m_rxBuffers;

  private:
    void storeTimeReset(uint32_t seconds, uint32_t samples, uint32_t sampleRate);

    // Written by processing thread 0 (and by configure before the threads
    // run) under m_resetSequence (odd while
    // changing, release order); read by any thread with acquire and retry.
    std::atomic<uint32_t> m_resetSequence{0};
    std::atomic<uint32_t> m_resetSeconds{0};
    std::atomic<uint32_t> m_resetSamples{0};
    std::atomic<uint32_t> m_resetRate{0};
};

class SharedMemoryBuffers final : public AudioBuffers {
  public:
    SharedMemoryBuffers(vel_env* env, std::shared_ptr<Pelix::SharedMemory> segment);
    ~SharedMemoryBuffers() override;
    vel_error_t connect(const AudioBuffersConfig& config) override;
    vel_error_t disconnect() override;

  private:
    std::shared_ptr<Pelix::SharedMemory> m_segment;
};

class LocalBuffers final : public AudioBuffers {
  public:
    explicit LocalBuffers(vel_env* env);
    ~LocalBuffers() override;
    vel_error_t connect(const AudioBuffersConfig& config) override;
    vel_error_t disconnect() override;

  private:
    std::unique_ptr<uint64_t[]> m_memory;  // u64 cells keep the header's u64 fields aligned
};

class MappedFileBuffers final : public AudioBuffers {
  public:
    explicit MappedFileBuffers(vel_env* env);
    ~MappedFileBuffers() override;
    vel_error_t connect(const AudioBuffersConfig& config) override;
    vel_error_t disconnect() override;
};

std::shared_ptr<SharedMemoryBuffers> createSharedMemoryBuffers(vel_env* env,
                                                               Pelix::SharedMemoryMode mode);
std::shared_ptr<LocalBuffers> createLocalBuffers(vel_env* env);
std::shared_ptr<MappedFileBuffers> createMappedFileBuffers(vel_env* env);

struct TimingSignal {
    bool named = false;
    std::string name;
    uint64_t value = 0;
};

class TimingObject {
  public:
    enum Type : uint32_t { Poll = 0, Signal = 1 };
    vel_error_t initialise(uint32_t type, const TimingSignal& signal);
    void terminate() { m_type.store(0, std::memory_order_relaxed); }
    vel_error_t signal() { return VEL_ERR_SUCCESS; }
    uint32_t getType() const { return m_type.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint32_t> m_type{0};
};

// What a reader finds in a mapped segment, every offset checked against the
// mapping's size.
struct SegmentLayout {
    uint32_t totalSize;
    uint32_t subHeaderOffset;
    uint32_t txAreaOffset;
    uint32_t rxAreaOffset;
    uint32_t ringLength;
    uint32_t ringBytes;
    uint32_t txChannelsLaidOut;
    uint32_t rxChannelsLaidOut;
    uint32_t txChannelsInUse;
    uint32_t rxChannelsInUse;
    uint32_t encoding;
    uint32_t samplesPerTick;
    uint32_t signalMode;
};

// Checks a mapped segment of `size` bytes. TRYAGAIN while the magic is 0 (the
// creator is setting it up or tearing it down); INVALIDDATA for any length or
// offset that does not fit. The result is a snapshot: a reader checks the
// magic again whenever it wants to know the segment is still the same one.
vel_error_t readSegmentLayout(const void* data, uint64_t size, SegmentLayout* out);

// A reader's copy of the reset fields, consistent under the sequence counter.
// TRYAGAIN when the writer did not let go within a bounded number of tries.
vel_error_t readSegmentTimeReset(const header* hdr, TimeReset* out);

// What a watcher of a mapped segment reports: the checked layout, the time
// reset and the ticks published so far. The errors of readSegmentLayout and
// readSegmentTimeReset; nothing is read from a segment that does not check
// out.
struct SegmentStatus {
    SegmentLayout layout;
    TimeReset reset;
    uint64_t tickCount;
};
vel_error_t readSegmentStatus(const void* data, uint64_t size, SegmentStatus* out);

}  // namespace Talvern
