#include "platform/vel_drop_log.h"

#include "platform/vel_time.h"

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
        drops->first_lines = 0;
    }
    for (const vel_sockaddr& seen : drops->recent) {
        if (vel_sockaddr_equal(&seen, from)) {
            ++drops->counted;
            return false;
        }
    }
    drops->recent[drops->next] = *from;
    drops->next = (drops->next + 1) % VEL_DROP_LOG_RECENT_SOURCES;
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
    return vel_drop_log_note(drops, log, who, what, from,
                             static_cast<uint64_t>(now.seconds) * 1000 +
                                 static_cast<uint64_t>(now.microseconds) / 1000);
}
