// Refused datagrams told without letting a flood fill the log: the first
// from a source is logged (at most VEL_DROP_LOG_FIRST_LINES new sources an
// interval), every other one only counted, and the count logged once per
// interval in which there was one, when the next drop comes. Senders without
// an address (an unbound unix socket) cannot be told apart: they are one
// source.
//
// Ownership: the record is its owner's, embedded where the datagrams are
// received. Threads: the owner's; nothing is locked.
#pragma once

#include <cstdint>

#include "platform/vel_log.h"
#include "platform/vel_socket.h"

constexpr uint32_t VEL_DROP_LOG_RECENT_SOURCES = 8;
constexpr uint32_t VEL_DROP_LOG_FIRST_LINES = 8;
constexpr uint64_t VEL_DROP_LOG_INTERVAL_MS = 10000;

struct vel_drop_log {
    vel_sockaddr recent[VEL_DROP_LOG_RECENT_SOURCES]{};  // sources already named
    uint32_t next = 0;
    uint32_t recent_count = 0;  // entries of recent in use
    uint64_t interval_start_ms = 0;
    uint32_t counted = 0;      // drops not logged one by one in this interval
    uint32_t first_lines = 0;  // sources named in this interval
    bool started = false;
};

// Notes one refused datagram from `from` at now_ms (a monotonic clock).
// True when the caller logs this one itself (a source not seen lately);
// false when it was only counted. A closing interval's count is logged at
// Warning as "<who>: dropped <n> more <what> in <ms> ms".
bool vel_drop_log_note(vel_drop_log* drops, _vel_log* log, const char* who, const char* what,
                       const vel_sockaddr* from, uint64_t now_ms);
// vel_drop_log_note at the present time of the timing clock, for callers
// that keep no clock of their own.
bool vel_drop_log_note_now(vel_drop_log* drops, _vel_log* log, const char* who, const char* what,
                           const vel_sockaddr* from);
