// The reader's side of the segment format. Everything in a mapped segment is
// outside input: the process at the other end may have written any value, so
// each length and offset is checked against the mapping before it is used.
#include <atomic>
#include <cstring>

#include "talvern/buffers/talvern_buffers.h"

namespace Talvern {

namespace {

// Enough for any honest writer, whose update is a handful of stores.
constexpr int kReadAttempts = 1000;

// Bytes per sample of a buffer-wide encoding; 0 when the code does not say.
uint64_t encodingBytes(uint32_t e) {
    if (e >= 1 && e <= 64) {
        return (e + 7) / 8;
    }
    if (e == 65) {
        return 4;
    }
    if (e == 66) {
        return 8;
    }
    if ((e >> 12) == 1) {
        return ((e >> 8) & 0xF) + 1;
    }
    return 0;
}

uint32_t load32(const uint32_t& field) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}

}  // namespace

vel_error_t readSegmentLayout(const void* data, uint64_t size, SegmentLayout* out) {
    if (data == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (size < kHeaderLength) {
        return VEL_ERR_INVALIDDATA;
    }
    const auto* h = static_cast<const header*>(data);
    uint32_t magic =
        std::atomic_ref<uint32_t>(const_cast<uint32_t&>(h->magic)).load(std::memory_order_acquire);
    if (magic == 0) {
        return VEL_ERR_TRYAGAIN;
    }
    if (magic != kBuffersMagic) {
        return VEL_ERR_INVALIDDATA;
    }

    // One copy of each field, so that what is checked is what is returned.
    SegmentLayout l = {};
    const uint64_t headerLength = load32(h->headerLength);
    l.totalSize = load32(h->totalSize);
    l.subHeaderOffset = load32(h->subHeaderOffset);
    l.txAreaOffset = load32(h->txAreaOffset);
    l.rxAreaOffset = load32(h->rxAreaOffset);
    l.ringLength = load32(h->ringLength);
    l.ringBytes = load32(h->ringBytes);
    l.txChannelsInUse = load32(h->txChannels);
    l.rxChannelsInUse = load32(h->rxChannels);
    l.encoding = load32(h->encoding);
    l.samplesPerTick = load32(h->samplesPerTick);

    // All sums in 64 bits: no u32 field can wrap them.
    const uint64_t total = l.totalSize;
    const uint64_t sub = l.subHeaderOffset;
    const uint64_t tx = l.txAreaOffset;
    const uint64_t rx = l.rxAreaOffset;
    const uint64_t R = l.ringBytes;
    // The sub-header is read in place, so it must sit on its own alignment
    // (the writer puts it right after the header, on a multiple of 8).
    if (headerLength != kHeaderLength || total > size || sub < kHeaderLength ||
        sub % alignof(timing_object_subheader) != 0 || sub + kSubHeaderLength > total ||
        tx < sub + kSubHeaderLength || rx < tx || rx > total) {
        return VEL_ERR_INVALIDDATA;
    }
    // The two areas must hold whole rings, and a ring must hold its samples.
    if (R == 0) {
        if (rx != tx || rx != total) {
            return VEL_ERR_INVALIDDATA;
        }
    } else {
        if ((rx - tx) % R != 0 || (total - rx) % R != 0) {
            return VEL_ERR_INVALIDDATA;
        }
        l.txChannelsLaidOut = static_cast<uint32_t>((rx - tx) / R);
        l.rxChannelsLaidOut = static_cast<uint32_t>((total - rx) / R);
    }
    if (l.ringLength == 0 && R != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    // A ring must hold its samples: at least a byte each, and the encoding's
    // size where the header names one.
    const uint64_t bps = encodingBytes(l.encoding) != 0 ? encodingBytes(l.encoding) : 1;
    if (l.ringLength != 0 && bps * l.ringLength > R) {
        return VEL_ERR_INVALIDDATA;
    }
    if (l.txChannelsInUse > l.txChannelsLaidOut || l.rxChannelsInUse > l.rxChannelsLaidOut) {
        return VEL_ERR_INVALIDDATA;
    }

    const auto* s = reinterpret_cast<const timing_object_subheader*>(
        static_cast<const uint8_t*>(data) + l.subHeaderOffset);
    if (load32(s->size) != kSubHeaderLength) {
        return VEL_ERR_INVALIDDATA;
    }
    l.signalMode = load32(s->signalMode);
    *out = l;
    return VEL_ERR_SUCCESS;
}

vel_error_t readSegmentTimeReset(const header* hdr, TimeReset* out) {
    if (hdr == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::atomic_ref<uint32_t> seq(const_cast<uint32_t&>(hdr->sequence));
    for (int i = 0; i < kReadAttempts; i++) {
        uint32_t s1 = seq.load(std::memory_order_acquire);
        TimeReset r;
        r.seconds = load32(hdr->resetSeconds);
        r.samples = load32(hdr->resetSamples);
        r.sampleRate = load32(hdr->sampleRate);
        std::atomic_thread_fence(std::memory_order_acquire);
        uint32_t s2 = seq.load(std::memory_order_relaxed);
        if ((s1 & 1) == 0 && s1 == s2) {
            *out = r;
            return VEL_ERR_SUCCESS;
        }
    }
    return VEL_ERR_TRYAGAIN;
}

vel_error_t readSegmentStatus(const void* data, uint64_t size, SegmentStatus* out) {
    if (data == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    SegmentStatus status{};
    vel_error_t err = readSegmentLayout(data, size, &status.layout);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const auto* h = static_cast<const header*>(data);
    err = readSegmentTimeReset(h, &status.reset);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // One 64-bit load: the publisher stores the count whole.
    status.tickCount = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(h->tickCount))
                           .load(std::memory_order_relaxed);
    *out = status;
    return VEL_ERR_SUCCESS;
}

}  // namespace Talvern
