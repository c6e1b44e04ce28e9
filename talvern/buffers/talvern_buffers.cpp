/*
 * Lays out an audio segment (header, timing sub-header, transmit rings, receive rings) in shared
 * or local memory and keeps its time and tick fields current. A connect first has
 * AudioBuffers::configure check the settings and fill a header and sub-header held in locals, then
 * obtains memory of the computed size, places and clears the rings, and sets the connected flag
 * last. For shared memory the header's magic is written after everything else, since another
 * process takes it as the sign that the segment is whole. The processing methods publish through
 * the header while connected; time resets also go into a private copy under its own sequence
 * counter. A disconnect clears the magic before the memory is let go.
 */
#include "talvern/buffers/talvern_buffers.h"

#include <cstring>
#include <new>

#include "pelix_common/pelix_encoding.h"
#include "platform/vel_log.h"

namespace Talvern {

namespace {

constexpr uint32_t kLogError = 2;
constexpr uint32_t kLogNotice = 4;

// Bytes per sample of a per-channel encoding, by the buffers' own rule.
uint32_t channelBytesPerSample(uint16_t e) {
    // Codes 1 to 64 are bit counts, rounded up to whole bytes: 20 gives 27 / 8 = 3, and 24 gives
    // 31 / 8 = 3 as well.
    if (e >= 1 && e <= 64) {
        return (e + 7u) / 8u;
    }
    if (e == 65) {
        return 4;
    }
    if (e == 66) {
        return 8;
    }
    if ((e >> 8) == 0x13) {
        return 4;
    }
    // An unknown code gives 0, which configure turns into a refusal.
    return 0;
}

// A power of two has a single bit set, so clearing its lowest set bit leaves nothing: 64 & 63 is
// 0. Zero would pass that test too and is excluded by itself.
bool isPowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Works only for a power of two, which configure checks before it calls this. For x = 1500 and a =
// 64, 1563 with the low six bits cleared gives 1536. The mask is widened before it is inverted;
// inverted as 32 bits it would clear the upper half of x.
uint64_t roundUp(uint64_t x, uint32_t a) {
    return (x + a - 1) & ~static_cast<uint64_t>(a - 1);
}

_vel_log* logOf(vel_env* env) {
    return env != nullptr ? env->log : nullptr;
}

}  // namespace

const char* toString(BufferState state) {
    switch (state) {
        case BufferState::Inactive:
            return "Inactive";
        case BufferState::Suppressed:
            return "Suppressed";
        case BufferState::Active:
            return "Active";
    }
    return "???";
}

AudioBuffers::AudioBuffers(vel_env* env) : m_env(env) {}

AudioBuffers::~AudioBuffers() = default;

// Fills the caller's header and sub-header and the members, but touches no segment memory. Every
// check comes before the first member is written, so a refused configuration leaves the object as
// it was. The caller must still obtain the memory, copy both headers into it and call placeRings.
vel_error_t AudioBuffers::configure(const AudioBuffersConfig& config, header* hdr,
                                    timing_object_subheader* sub) {
    if (hdr == nullptr || sub == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }

    uint32_t bps = 0;
    // An encoding of 0 means the channels have encodings of their own. These may differ, but all
    // must take the same number of bytes per sample, because one ring size serves every channel.
    if (config.encoding != 0) {
        pelix_encoding_info info = {};
        vel_error_t err = pelix_encoding_get_info(config.encoding, &info);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        bps = info.bytes_per_sample;
    } else {
        if (config.txChannelEncodings.empty() && config.rxChannelEncodings.empty()) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        // The flag marks the first entry, and bps == 0 could not do so: an unknown code gives 0,
        // and a known one after it has to be refused as a mismatch.
        bool first = true;
        for (const auto* list : {&config.txChannelEncodings, &config.rxChannelEncodings}) {
            for (uint16_t e : *list) {
                uint32_t b = channelBytesPerSample(e);
                if (first) {
                    bps = b;
                    first = false;
                } else if (b != bps) {
                    return VEL_ERR_INVALIDPARAMETER;
                }
            }
        }
    }
    // Rings of zero-byte samples or of zero samples would give the packet
    // engine positions in a ring that has no room.
    if (bps == 0 || config.ringLength == 0 || !isPowerOfTwo(config.alignment)) {
        return VEL_ERR_INVALIDPARAMETER;
    }

    // Sizes are computed in 64 bits: every offset must fit the header's u32
    // fields, or the driver would read a layout other than ours.
    const uint32_t A = config.alignment;
    // Each part is rounded up by itself, so every area and every ring starts on a multiple of the
    // alignment from the base. With 3 bytes per sample, 1000 samples and an alignment of 64, R is
    // 3000 rounded up to 3008, and two transmit channels put rxArea 6016 bytes after txArea.
    const uint64_t H = roundUp(kHeaderLength, A);
    const uint64_t S = roundUp(kSubHeaderLength, A);
    const uint64_t R = roundUp(static_cast<uint64_t>(bps) * config.ringLength, A);
    const uint64_t txArea = H + S;
    const uint64_t rxArea = txArea + static_cast<uint64_t>(config.txChannelCount) * R;
    const uint64_t total = rxArea + static_cast<uint64_t>(config.rxChannelCount) * R;
    // R needs a check of its own: with no channels it does not enter the total, yet it is still
    // stored in a 32-bit field.
    if (R > UINT32_MAX || total > UINT32_MAX) {
        return VEL_ERR_INVALIDPARAMETER;
    }

    m_bytesPerSample = bps;
    m_config = config;
    // Until the first time reset the header says: the configured rate, from
    // time zero. Our copy says the same.
    storeTimeReset(0, 0, config.sampleRate);
    // One entry per channel, null until placeRings fills them in; placeRings indexes these lists
    // and relies on this sizing.
    m_txBuffers.assign(config.txChannelCount, nullptr);
    m_rxBuffers.assign(config.rxChannelCount, nullptr);
    m_txChannelCount = config.txChannelCount;
    m_rxChannelCount = config.rxChannelCount;

    // Clearing the whole header first makes the flags, the tick count, the sequence counter and
    // the reset time start at zero.
    memset(hdr, 0, sizeof(*hdr));
    // Set here for both kinds of memory. The shared-memory connect takes it out again before
    // copying the header, so that it can be written last.
    hdr->magic = kBuffersMagic;
    hdr->totalSize = static_cast<uint32_t>(total);
    hdr->headerLength = kHeaderLength;
    hdr->txAreaOffset = static_cast<uint32_t>(txArea);
    hdr->rxAreaOffset = static_cast<uint32_t>(rxArea);
    hdr->subHeaderOffset = static_cast<uint32_t>(H);
    hdr->sampleRate = config.sampleRate;
    hdr->encoding = config.encoding;
    hdr->ringLength = config.ringLength;
    hdr->ringBytes = static_cast<uint32_t>(R);
    hdr->txChannels = config.txChannelCount;
    hdr->rxChannels = config.rxChannelCount;
    hdr->samplesPerTick = config.samplesPerTick;

    memset(sub, 0, sizeof(*sub));
    sub->size = kSubHeaderLength;
    sub->signalMode = config.timingMode == 1 ? 1 : 0;
    // Either a name or a value is stored, never both. A name longer than kTimingSignalNameMax is
    // cut to that many bytes.
    if (config.timingSignalNamed != 0) {
        size_t n = config.timingSignalName.size();
        if (n > kTimingSignalNameMax) {
            n = kTimingSignalNameMax;
        }
        memcpy(sub->signal.name, config.timingSignalName.data(), n);
    } else {
        sub->signal.value = config.timingSignalValue;
    }

    vel_log(logOf(m_env), kLogNotice, "%s: TalvernBuffers: HDR=%d TX=%d*%d RX=%d*%d BUFFER=%d\n",
            "configure", static_cast<int>(hdr->headerLength), static_cast<int>(m_txChannelCount),
            static_cast<int>(R), static_cast<int>(m_rxChannelCount), static_cast<int>(R),
            static_cast<int>(total));
    return VEL_ERR_SUCCESS;
}

// Needs the lists sized by configure and a base with room for hdr.totalSize bytes. Channel j of an
// area starts j * ringBytes after the area's offset, so with rings of 3008 bytes channel 2 is 6016
// bytes in. Both areas are cleared so that the rings begin as silence and not as whatever the
// memory held.
void AudioBuffers::placeRings(uint8_t* base, const header& hdr) {
    const size_t R = hdr.ringBytes;
    for (uint32_t j = 0; j < m_rxChannelCount; j++) {
        m_rxBuffers[j] = base + hdr.rxAreaOffset + j * R;
    }
    if (m_rxChannelCount != 0) {
        memset(base + hdr.rxAreaOffset, 0, m_rxChannelCount * R);
    }
    for (uint32_t i = 0; i < m_txChannelCount; i++) {
        m_txBuffers[i] = base + hdr.txAreaOffset + i * R;
    }
    if (m_txChannelCount != 0) {
        memset(base + hdr.txAreaOffset, 0, m_txChannelCount * R);
    }
}

// Must run while the memory is still mapped, because it writes to the header; both disconnect
// methods call it first. The connected flag drops before that, so the publishing methods start to
// refuse. A second call finds no header and does nothing more.
void AudioBuffers::forget() {
    m_connected.store(false, std::memory_order_release);
    if (m_header != nullptr) {
        // First thing cleared: a reader that still finds the magic finds a
        // segment that is whole.
        std::atomic_ref<uint32_t>(m_header->magic).store(0, std::memory_order_seq_cst);
        m_header = nullptr;
    }
}

// Allows one writer at a time, since the counter is loaded and stored, not incremented atomically.
// The counter is odd while the fields change, say 4, 5, 6, and readTimeReset retries on an odd or
// changed value. The release fence keeps the odd value ahead of the fields, and the final release
// store keeps the even one behind them.
void AudioBuffers::storeTimeReset(uint32_t seconds, uint32_t samples, uint32_t sampleRate) {
    uint32_t s = m_resetSequence.load(std::memory_order_relaxed);
    m_resetSequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_resetSeconds.store(seconds, std::memory_order_relaxed);
    m_resetSamples.store(samples, std::memory_order_relaxed);
    m_resetRate.store(sampleRate, std::memory_order_relaxed);
    m_resetSequence.store(s + 2, std::memory_order_release);
}

vel_error_t AudioBuffers::resetTime__processing(uint32_t seconds, uint32_t samples,
                                                uint32_t sampleRate) {
    // Refused before either copy is touched, so the private copy and the segment do not drift
    // apart.
    if (!isConnected() || m_header == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Our own copy first, under our own counter.
    storeTimeReset(seconds, samples, sampleRate);

    // Then the segment, in the order the driver reads it: counter odd, full
    // barrier, fields, full barrier, counter even.
    header* h = m_header;
    std::atomic_ref<uint32_t> seq(h->sequence);
    // The header's counter is separate from the private one. A reader in another process that sees
    // it odd, or different before and after its reads, discards what it read and tries again.
    seq.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<uint32_t>(h->resetSeconds).store(seconds, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(h->resetSamples).store(samples, std::memory_order_relaxed);
    // Ticks are counted from the last reset, so the count goes back to zero between the same two
    // counter steps as the new time.
    std::atomic_ref<uint64_t>(h->tickCount).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(h->sampleRate).store(sampleRate, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    seq.fetch_add(1, std::memory_order_seq_cst);
    return VEL_ERR_SUCCESS;
}

// Publishes the tick count and its clock reading as a pair. The flag is up while the two may not
// belong together, and the full barriers keep both stores between raising and lowering it. The
// time reset counter is not involved.
vel_error_t AudioBuffers::publishTick__processing(uint64_t tickCount, uint64_t counterTime) {
    if (!isConnected() || m_header == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    header* h = m_header;
    std::atomic_ref<uint32_t> flags(h->flags);
    // Set and cleared with atomic bit operations, which leave the other bits of the flags word
    // alone.
    flags.fetch_or(kFlagTickInProgress, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<uint64_t>(h->tickCount).store(tickCount, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(h->tickCounterTime).store(counterTime, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    flags.fetch_and(~kFlagTickInProgress, std::memory_order_seq_cst);
    return VEL_ERR_SUCCESS;
}

vel_error_t AudioBuffers::setChannelsInUse__control(uint32_t tx, uint32_t rx) {
    if (!isConnected() || m_header == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    // The laid-out counts are the upper limit, since only that many rings exist; readSegmentLayout
    // refuses a segment that claims more. The layout and offsets stay as they are. The two stores
    // are separate, so a reader may briefly see the new tx beside the old rx, each within its
    // range.
    if (tx > m_txChannelCount || rx > m_rxChannelCount) {
        return VEL_ERR_RANGE;
    }
    std::atomic_ref<uint32_t>(m_header->txChannels).store(tx, std::memory_order_seq_cst);
    std::atomic_ref<uint32_t>(m_header->rxChannels).store(rx, std::memory_order_seq_cst);
    return VEL_ERR_SUCCESS;
}

TimeReset AudioBuffers::readTimeReset() const {
    // One writer, which never stalls mid-update for long: the loop ends.
    TimeReset r;
    // Reads the private copy, so it needs no connection and does not depend on what another
    // process writes to the segment. A pass counts only if the counter was even and unchanged: 5
    // means a write is under way, and 4 followed by 6 means one happened in between. The acquire
    // fence keeps the second counter read behind the field reads.
    for (;;) {
        uint32_t s1 = m_resetSequence.load(std::memory_order_acquire);
        r.seconds = m_resetSeconds.load(std::memory_order_relaxed);
        r.samples = m_resetSamples.load(std::memory_order_relaxed);
        r.sampleRate = m_resetRate.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        uint32_t s2 = m_resetSequence.load(std::memory_order_relaxed);
        if ((s1 & 1) == 0 && s1 == s2) {
            return r;
        }
    }
}

// --- Shared-memory buffers ----------------------------------------------------------------

SharedMemoryBuffers::SharedMemoryBuffers(vel_env* env, std::shared_ptr<Pelix::SharedMemory> segment)
    : AudioBuffers(env), m_segment(std::move(segment)) {}

// Each kind disconnects in its own destructor: the base destructor does not, and by the time it
// runs the derived part is gone.
SharedMemoryBuffers::~SharedMemoryBuffers() {
    disconnect();
}

// The order of steps is the contract with a reader in another process: retire an old segment of
// this name, create the new one, fill it, then write the magic. A failure after the first two
// checks ends in disconnect, which drops the half-made state.
vel_error_t SharedMemoryBuffers::connect(const AudioBuffersConfig& config) {
    if (isConnected()) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (m_segment == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    header hdr;
    timing_object_subheader sub;
    vel_error_t err = configure(config, &hdr, &sub);
    if (err != VEL_ERR_SUCCESS) {
        disconnect();
        return err;
    }
    // The header is copied into the segment before the rings are in place, so the copy must not
    // carry the magic yet; a reader that finds 0 is told to try again.
    hdr.magic = 0;

    // A segment left behind under our name (an engine that ended without
    // disconnecting) is marked invalid for a driver that still maps it, then
    // its name is removed.
    const std::string& name = m_config.name;
    if (m_segment->connectExisting(name) == VEL_ERR_SUCCESS) {
        // The old segment may have any size, so it must be large enough for a header before its
        // magic is overwritten.
        if (m_segment->getSize() >= kHeaderLength && m_segment->getData() != nullptr) {
            auto* old = static_cast<header*>(m_segment->getData());
            std::atomic_ref<uint32_t>(old->magic).store(0, std::memory_order_seq_cst);
        }
        m_segment->disconnect();
    }
    // Called whether or not an old segment could be opened, and its result is not used: if the
    // name is still taken, createNew is the call whose error is returned.
    m_segment->destroy(name);

    err = m_segment->createNew(name, hdr.totalSize);
    // Success alone is not enough: the copies and clears below write up to totalSize bytes, so a
    // missing or smaller mapping is turned into an error here.
    if (err == VEL_ERR_SUCCESS &&
        (m_segment->getData() == nullptr || m_segment->getSize() < hdr.totalSize)) {
        err = VEL_ERR_INVALIDSTATE;
    }
    if (err != VEL_ERR_SUCCESS) {
        disconnect();
        return err;
    }

    auto* base = static_cast<uint8_t*>(m_segment->getData());
    memcpy(base, &hdr, sizeof(hdr));
    memcpy(base + hdr.subHeaderOffset, &sub, sizeof(sub));
    // Set only once the mapping is known to be large enough, so that a disconnect after an earlier
    // failure has no header to write to.
    m_header = reinterpret_cast<header*>(base);
    placeRings(base, hdr);

    // Last: a reader that finds the magic finds everything above in place.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<uint32_t>(m_header->magic).store(kBuffersMagic, std::memory_order_seq_cst);
    // The publishing methods check this flag before they use m_header, so it is raised after the
    // header pointer and the rings are set.
    m_connected.store(true, std::memory_order_release);
    return VEL_ERR_SUCCESS;
}

vel_error_t SharedMemoryBuffers::disconnect() {
    // Goes before the segment is released, as it clears the magic through the mapping. The whole
    // sequence is harmless on an object that never connected, which connect and the destructor
    // both rely on.
    forget();
    if (m_segment != nullptr) {
        m_segment->disconnect();
    }
    m_txBuffers.clear();
    m_rxBuffers.clear();
    m_config = AudioBuffersConfig();
    return VEL_ERR_SUCCESS;
}

// --- Local buffers ------------------------------------------------------------------------

LocalBuffers::LocalBuffers(vel_env* env) : AudioBuffers(env) {}

LocalBuffers::~LocalBuffers() {
    disconnect();
}

vel_error_t LocalBuffers::connect(const AudioBuffersConfig& config) {
    if (isConnected()) {
        return VEL_ERR_INVALIDSTATE;
    }
    header hdr;
    timing_object_subheader sub;
    vel_error_t err = configure(config, &hdr, &sub);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Rounds up to whole 8-byte cells: 3005 bytes need 3012 / 8 = 376 cells. Allocating uint64_t
    // instead of bytes gives the header the alignment its 64-bit atomic fields need.
    size_t cells = (static_cast<size_t>(hdr.totalSize) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    m_memory.reset(new (std::nothrow) uint64_t[cells]());
    if (m_memory == nullptr) {
        vel_log(logOf(m_env), kLogError, "%s: Local buffer memory allocation failed\n", "connect");
        return VEL_ERR_NOMEMORY;
    }
    auto* base = reinterpret_cast<uint8_t*>(m_memory.get());
    placeRings(base, hdr);
    // The header goes in with its magic already set. No other process maps this memory, so there
    // is no reader to hold back as in the shared kind.
    memcpy(base, &hdr, sizeof(hdr));
    memcpy(base + hdr.subHeaderOffset, &sub, sizeof(sub));
    m_header = reinterpret_cast<header*>(base);
    m_connected.store(true, std::memory_order_release);
    return VEL_ERR_SUCCESS;
}

vel_error_t LocalBuffers::disconnect() {
    // The header lies inside m_memory, so it has to be cleared and forgotten before the memory is
    // freed.
    forget();
    m_memory.reset();
    m_txBuffers.clear();
    m_rxBuffers.clear();
    m_config = AudioBuffersConfig();
    return VEL_ERR_SUCCESS;
}

// --- Mapped-file buffers ------------------------------------------------------------------

MappedFileBuffers::MappedFileBuffers(vel_env* env) : AudioBuffers(env) {}

// Since disconnect is not supported either, destroying the object also logs that message.
MappedFileBuffers::~MappedFileBuffers() {
    disconnect();
}

// Refuses without looking at the configuration and never raises the connected flag, so the
// publishing methods keep returning an invalid-state error for this kind.
vel_error_t MappedFileBuffers::connect(const AudioBuffersConfig&) {
    vel_log(logOf(m_env), kLogError, "%s: Mapped file buffers not supported on this platform.\n",
            "connect");
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t MappedFileBuffers::disconnect() {
    vel_log(logOf(m_env), kLogError, "%s: Mapped file buffers not supported on this platform.\n",
            "disconnect");
    return VEL_ERR_NOTSUPPORTED;
}

// --- Factories and timing object ----------------------------------------------------------

std::shared_ptr<SharedMemoryBuffers> createSharedMemoryBuffers(vel_env* env,
                                                               Pelix::SharedMemoryMode mode) {
    std::shared_ptr<Pelix::SharedMemory> segment = Pelix::createSharedMemory(mode);
    // A null segment is passed on as a null result, so callers must check it before they connect.
    if (segment == nullptr) {
        return nullptr;
    }
    return std::make_shared<SharedMemoryBuffers>(env, std::move(segment));
}

std::shared_ptr<LocalBuffers> createLocalBuffers(vel_env* env) {
    return std::make_shared<LocalBuffers>(env);
}

std::shared_ptr<MappedFileBuffers> createMappedFileBuffers(vel_env* env) {
    return std::make_shared<MappedFileBuffers>(env);
}

// Only Poll is supported, and the signal argument is not used. The type is stored even when it is
// refused, so after a nonzero unsupported type a second call returns VEL_ERR_ALREADY, whatever
// type it asks for.
vel_error_t TimingObject::initialise(uint32_t type, const TimingSignal&) {
    if (m_type.load(std::memory_order_relaxed) != 0) {
        return VEL_ERR_ALREADY;
    }
    m_type.store(type, std::memory_order_relaxed);
    return type == Poll ? VEL_ERR_SUCCESS : VEL_ERR_NOTSUPPORTED;
}

}  // namespace Talvern
