/*
 * Carries formatted log lines from one thread to another through a fixed array, using two running
 * counters instead of a lock. Attach makes to_ring the logger's custom sink, which pushes each
 * line it is given; drain later replays the lines into another logger, and detach restores what
 * attach saved. The ring has room for one set of saved settings, so it serves one attached logger
 * at a time.
 */
#include "software_zaz/sape_log_ring.h"

#include <cstring>

namespace {

constexpr uint32_t kMask = SAPE_LOG_RING_RECORDS - 1;
static_assert((SAPE_LOG_RING_RECORDS & kMask) == 0, "a power of two");

// The attached logger's one sink.
void to_ring(_vel_log* log, const char*, vel_loglevel level, const char* text, size_t length) {
    sape_log_ring_push(static_cast<sape_log_ring*>(vel_log_get_custom_context(log)), level, text,
                       length);
}

}  // namespace

bool sape_log_ring_push(sape_log_ring* ring, vel_loglevel level, const char* text, size_t length) {
    if (ring == nullptr || text == nullptr) {
        return false;
    }
    const uint32_t w = ring->written.load(std::memory_order_relaxed);
    // The counters run freely and are masked only to pick a slot, so their difference is the fill
    // level even after they wrap: written 2 and read 2^32 - 62 give 64, a full ring.
    if (w - ring->read.load(std::memory_order_acquire) >= SAPE_LOG_RING_RECORDS) {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    sape_log_record& r = ring->records[w & kMask];
    // One byte is kept for the terminator, so a 300-byte line is stored as its first 247 bytes.
    const size_t n = length < SAPE_LOG_RECORD_TEXT - 1 ? length : SAPE_LOG_RECORD_TEXT - 1;
    std::memcpy(r.text, text, n);
    r.text[n] = '\0';
    r.length = static_cast<uint32_t>(n);
    r.level = level;
    // Release: the record is whole before the consumer can see it counted.
    ring->written.store(w + 1, std::memory_order_release);
    return true;
}

uint32_t sape_log_ring_drain(sape_log_ring* ring, _vel_log* into, const char* who) {
    if (ring == nullptr) {
        return 0;
    }
    uint32_t r = ring->read.load(std::memory_order_relaxed);
    // Read once, so lines pushed during the loop wait for the next drain and the loop runs at most
    // 64 times.
    const uint32_t w = ring->written.load(std::memory_order_acquire);
    uint32_t n = 0;
    for (; r != w; ++r, ++n) {
        const sape_log_record& rec = ring->records[r & kMask];
        vel_log_str(into, rec.level, rec.text);
    }
    // Release: the producer fills these slots again only after they are read.
    ring->read.store(r, std::memory_order_release);
    const uint32_t dropped = ring->dropped.load(std::memory_order_relaxed);
    if (dropped != ring->dropped_reported) {
        vel_log(into, VEL_LOGLEVEL_WARNING, "%s: %u log records dropped (the ring was full)\n",
                who != nullptr ? who : "sape_log_ring_drain",
                static_cast<unsigned>(dropped - ring->dropped_reported));
        ring->dropped_reported = dropped;
    }
    return n;
}

vel_error_t sape_log_ring_attach(sape_log_ring* ring, _vel_log* log) {
    if (ring == nullptr || log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Formatting happens in the logger's buffer: made here, never on the
    // producer's first line (the size it would get there).
    if (log->buf == nullptr) {
        const vel_error_t err = vel_log_set_bufsize(log, VEL_LOG_DEFAULT_BUFSIZE);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // Taken before the sinks are silenced below, because it becomes the ring's own threshold at
    // the end.
    const uint32_t level = log->threshold;
    for (uint32_t s = 0; s < VEL_LOG_SINK_COUNT; ++s) {
        ring->saved_thresholds[s] = vel_log_threshold(log, s);
    }
    ring->saved_timestamps = log->timestamp_flags;
    ring->saved_fn = log->custom_fn;
    ring->saved_context = vel_log_get_custom_context(log);
    vel_log_set_all_thresholds(log, VEL_LOGLEVEL_NONE);
    // No sink stamps: a timestamp would read the clock and the time zone.
    vel_log_set_all_timestamping(log, 0);
    vel_log_set_custom_fn(log, to_ring);
    vel_log_set_custom_context(log, ring);
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, level);
    return VEL_ERR_SUCCESS;
}

void sape_log_ring_detach(sape_log_ring* ring, _vel_log* log) {
    // A logger whose context is no longer this ring is left alone, so a late detach does not
    // overwrite settings made since.
    if (ring == nullptr || log == nullptr || vel_log_get_custom_context(log) != ring) {
        return;
    }
    vel_log_set_custom_fn(log, ring->saved_fn);
    vel_log_set_custom_context(log, ring->saved_context);
    for (uint32_t s = 0; s < VEL_LOG_SINK_COUNT; ++s) {
        vel_log_set_threshold(log, s, ring->saved_thresholds[s]);
    }
    for (uint32_t s = 0; s < VEL_LOG_SINK_COUNT; ++s) {
        vel_log_set_timestamping(log, s, (ring->saved_timestamps & (1u << s)) != 0 ? 1 : 0);
    }
}
