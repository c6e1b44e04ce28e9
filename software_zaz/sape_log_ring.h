// A processing thread's log: a fixed ring of formatted records that the
// thread fills and the control thread drains, so that a real-time thread
// never writes to a descriptor, allocates or waits for a lock to log.
//
// A ring is attached to the thread's logger: the logger keeps formatting
// into its own buffer (allocated at attach when it has none yet), but its
// one sink becomes the ring. What does not fit while the ring is full is counted, not waited for;
// the drain reports the count once per drain that finds it grown.
//
// Ownership: the caller owns the ring (the packet-engine device keeps one per
// processing thread) and the loggers; a ring must be detached from its
// logger before either goes.
//
// Threads: one producer, the thread that uses the attached logger; one
// consumer, the thread that drains (the control thread). Attach and detach
// while the producer does not log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_log.h"

// Longer lines are cut; a record fills one 256-byte slot.
constexpr size_t SAPE_LOG_RECORD_TEXT = 248;
// A power of two, so that positions wrap by masking.
constexpr uint32_t SAPE_LOG_RING_RECORDS = 64;

struct sape_log_record {
    uint32_t level;
    uint32_t length;
    char text[SAPE_LOG_RECORD_TEXT];
};

struct sape_log_ring {
    // Records written and records read since the start. The producer owns
    // written, the consumer read; each reads the other's with acquire, so a
    // slot is filled before it is read and read before it is filled again.
    std::atomic<uint32_t> written{0};
    std::atomic<uint32_t> read{0};
    std::atomic<uint32_t> dropped{0};  // producer, relaxed: only a count
    uint32_t dropped_reported = 0;     // consumer
    sape_log_record records[SAPE_LOG_RING_RECORDS];
    // The attached logger's own settings, given back at detach.
    uint32_t saved_thresholds[VEL_LOG_SINK_COUNT] = {};
    uint32_t saved_timestamps = 0;
    vel_log_custom_fn saved_fn = nullptr;
    void* saved_context = nullptr;
};

// Producer: false, and the drop counted, when the ring is full.
bool sape_log_ring_push(sape_log_ring* ring, vel_loglevel level, const char* text, size_t length);

// Consumer: writes every waiting record to into at its own level, then, when
// records were dropped since the last drain, one Warning with their number.
// Returns the records written. A null into empties the ring all the same.
uint32_t sape_log_ring_drain(sape_log_ring* ring, _vel_log* into, const char* who);

// Routes log into ring: every message at or below the logger's highest
// threshold goes to the ring and no sink of its own writes any more. The
// logger's format buffer is allocated here when it has none, and its timestamps are
// switched off (the drain's logger stamps the lines). INVALIDPARAMETER for a
// null argument, NOMEMORY when the buffer cannot be had.
vel_error_t sape_log_ring_attach(sape_log_ring* ring, _vel_log* log);
// Gives log its own sinks back as they were at attach.
void sape_log_ring_detach(sape_log_ring* ring, _vel_log* log);
