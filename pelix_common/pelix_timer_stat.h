// One record of the engine's timer statistics, as the engine reports it and
// the service passes it on in its monitoring reports: which thread kind,
// which statistic, and its value in ticks. Host order in memory; the codecs
// that carry it convert each field.
#pragma once

#include <cstdint>

struct pelix_timer_stat_t {
    uint16_t thread_kind;  // 1 control, 2 processing
    uint16_t statistic;    // 1 largest gap between two step starts, 2 largest step duration
    uint32_t value;
};

static_assert(sizeof(pelix_timer_stat_t) == 8, "an 8-byte record in memory as on the wire");
