/*
 * Decides whether a dropped datagram gets its own log line (true) or is only counted (false). The
 * caller's record holds the interval, the counters and a ring of recent sources. No timer runs:
 * the summary of an interval is written by the first drop noted after it ends.
 */
#include "platform/vel_drop_log.h"

#include "platform/vel_time.h"

namespace {

// vel_sockaddr_equal holds no two empty addresses equal, so each datagram of
// an unbound sender would look new and push the named ones out.
bool same_source(const vel_sockaddr* seen, const vel_sockaddr* from) {
    if (seen->family == VEL_AF_UNSPEC || from->family == VEL_AF_UNSPEC) {
        // At least one side is empty here, so equal families mean that both are.
        return seen->family == from->family;
    }
    return vel_sockaddr_equal(seen, from);
}

}  // namespace

bool vel_drop_log_note(vel_drop_log* drops, _vel_log* log, const char* who, const char* what,
                       const vel_sockaddr* from, uint64_t now_ms) {
    if (!drops->started || now_ms - drops->interval_start_ms >= VEL_DROP_LOG_INTERVAL_MS) {
        if (drops->counted != 0) {
            vel_log(log, VEL_LOGLEVEL_WARNING, "%s: dropped %u more %s in %llu ms\n", who,
                    static_cast<unsigned>(drops->counted), what,
                    static_cast<unsigned long long>(now_ms - drops->interval_start_ms));
        }
        drops->started = true;
        drops->interval_start_ms = now_ms;
        drops->counted = 0;
        // The ring is not cleared, so a source still in it goes on being only counted in the new
        // interval.
        drops->first_lines = 0;
    }
    for (uint32_t i = 0; i < drops->recent_count; ++i) {
        if (same_source(&drops->recent[i], from)) {
            ++drops->counted;
            return false;
        }
    }
    // Stored before the line limit is checked, so a source over the limit is also remembered. Once
    // the ring is full, this overwrites the oldest entry.
    drops->recent[drops->next] = *from;
    drops->next = (drops->next + 1) % VEL_DROP_LOG_RECENT_SOURCES;
    if (drops->recent_count < VEL_DROP_LOG_RECENT_SOURCES) {
        ++drops->recent_count;
    }
    if (drops->first_lines >= VEL_DROP_LOG_FIRST_LINES) {
        ++drops->counted;  // many sources at once: a flood, counted only
        return false;
    }
    ++drops->first_lines;
    return true;
}

bool vel_drop_log_note_now(vel_drop_log* drops, _vel_log* log, const char* who, const char* what,
                           const vel_sockaddr* from) {
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    // Whole milliseconds: 2 s and 500000 us give 2500.
    return vel_drop_log_note(drops, log, who, what, from,
                             static_cast<uint64_t>(now.seconds) * 1000 +
                                 static_cast<uint64_t>(now.microseconds) / 1000);
}
