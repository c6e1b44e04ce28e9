/*
 * Keeps a list of recent clock points and extends a linear mapping from it. A datagram becomes a
 * point in the ring, the ring yields current_ (the raw point, or a line at an averaged rate), and
 * clock_mapper_extend() applies current_ to state_. The list must be updated first, because the
 * extension reads current_. A flagged reset, a jump or an impossible rate empties the list and
 * raises first_mapping, so averaging starts over.
 */
#include "talvern/clocking/timestamp_clock_postprocessor.h"

#include <cinttypes>
#include <cstdio>

namespace Talvern::Clocking {

namespace {

using i128 = __int128;
constexpr i128 kNs = VEL_NS_PER_SEC;

i128 ptpNs(const vel_ptp_time& t) {
    return vel_ptp_time_to_nanoseconds(&t);
}

i128 magnitude(i128 v) {
    return v < 0 ? -v : v;
}

}  // namespace

TimestampClockPostprocessor::TimestampClockPostprocessor(_vel_log* log, uint64_t rate,
                                                         const vel_timestamp_source* source)
    : log_(log), source_(source != nullptr ? source : &vel_timestamp_source_monotonic) {
    clock_mapper_state_init(&state_, rate);
}

void TimestampClockPostprocessor::resetPtpMappings() {
    head_ = 0;
    count_ = 0;
    current_ = vel_timestamp_clock_mapping_t{};
}

const vel_timestamp_clock_mapping_t& TimestampClockPostprocessor::entry(size_t i) const {
    return ring_[(head_ + i) % kMaxMappings];
}

void TimestampClockPostprocessor::startAnew() {
    state_.first_mapping = 1;
    resetPtpMappings();
}

// If the counter cannot be read, the point never enters the list and *changed is not written, so
// the caller sets it beforehand.
vel_error_t TimestampClockPostprocessor::processVevaMapping(
    const vel_timestamp_clock_veva_mapping_t& datagram, bool* changed) {
    vel_union64 now{};
    const vel_error_t err = vel_timestamp_source_get_value(source_, &now);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return processVevaMappingAt(datagram, vel_union64_to_u64(now), changed);
}

vel_error_t TimestampClockPostprocessor::processVevaMappingAt(
    const vel_timestamp_clock_veva_mapping_t& datagram, uint64_t now, bool* changed) {
    if (changed == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *changed = false;
    vel_timestamp_clock_mapping_t m{};
    vel_timestamp_clock_veva_mapping_to_mapping(&datagram, &m);
    // Cleared so that no calibration from the datagram reaches the ring or the extension.
    m.calibration_ppb = 0;

    update(m);
    clock_mapper_extension ext{};
    const vel_error_t err =
        clock_mapper_extend(&state_, &m, &current_, CLOCK_MAPPER_RULE_POSTPROCESSOR, now, &ext);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (ext.added != 0) {
        *changed = true;
        trace(m);
    }
    return VEL_ERR_SUCCESS;
}

void TimestampClockPostprocessor::update(const vel_timestamp_clock_mapping_t& m) {
    if (m.reset != 0) {
        startAnew();
    }
    addPtpMapping(m);
}

void TimestampClockPostprocessor::addPtpMapping(const vel_timestamp_clock_mapping_t& m) {
    if (count_ > 0) {
        const vel_timestamp_clock_mapping_t& previous = entry(0);
        const i128 dx = ptpNs(m.x0) - ptpNs(previous.x0);
        const i128 dy = ptpNs(m.y0) - ptpNs(previous.y0);
        // Compares how far both clocks advanced: 1 s of counter time against 2.5 s of PTP time
        // differs by 1.5 s and starts over; a difference of exactly 1 s still passes.
        if (magnitude(dy - dx) > kJumpNs) {
            startAnew();
        }
    }
    const size_t held = count_;
    if (count_ == kMaxMappings) {
        --count_;  // the oldest falls off the end
    }
    // Adding kMaxMappings first keeps the unsigned value from wrapping: head_ 0 becomes 119. In a
    // full ring that slot held the oldest entry.
    head_ = (head_ + kMaxMappings - 1) % kMaxMappings;
    ring_[head_] = m;
    ++count_;

    if (held == 0) {
        current_ = m;
        return;
    }
    const vel_timestamp_clock_mapping_t& oldest = entry(count_ - 1);
    const i128 dx = ptpNs(m.x0) - ptpNs(oldest.x0);
    const i128 dy = ptpNs(m.y0) - ptpNs(oldest.y0);
    // Too short a span to measure a rate, so m's own ppb serves. Past this check dx is at least
    // 200000000, so the division below never meets zero.
    if (dx < kRateSpanNs || dy < kRateSpanNs) {
        current_ = m;
        return;
    }
    // 128 bits: (dy - dx) * 10^9 leaves 64 bits for a difference of ten seconds.
    const i128 ppb = (9 * static_cast<i128>(current_.ppb) + (dy - dx) * kNs / dx) / 10;
    if (ppb > INT32_MAX || ppb < INT32_MIN) {
        // Beyond twice the nominal rate: no clock drifts so, the time jumped.
        startAnew();
        // startAnew() moved head_ to 0 and emptied the list, so m is stored again as its only
        // entry.
        ring_[head_] = m;
        count_ = 1;
        current_ = m;
        return;
    }
    const vel_timestamp_clock_mapping_t anchor = oldest;
    // A line through the oldest held point at the averaged rate. Clearing first leaves the fields
    // not set below, such as sequence and reset, at zero.
    current_ = vel_timestamp_clock_mapping_t{};
    current_.x0 = anchor.x0;
    current_.y0 = anchor.y0;
    current_.ppb = static_cast<int32_t>(ppb);
}

void TimestampClockPostprocessor::trace(const vel_timestamp_clock_mapping_t& m) {
    if (log_ == nullptr || log_->threshold < VEL_LOGLEVEL_NOTICE) {
        return;
    }
    char text[640];
    int n = std::snprintf(
        text, sizeof text,
        "mapper g_seqnum=%u,g_x0=%" PRId64 ",g_y0=%" PRId64 ",g_m_ppb=%d,g_has_reset=%s",
        static_cast<unsigned>(m.sequence), vel_ptp_time_to_nanoseconds(&m.x0),
        vel_ptp_time_to_nanoseconds(&m.y0), m.ppb, m.reset != 0 ? "true" : "false");
    const vel_linear_mapping& mapping = state_.mapping;
    // snprintf returns the length it wanted, so a first part that was cut off gets nothing
    // appended.
    if (mapping.count > 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
        const vel_linear_mapping_segment& s = mapping.segments[mapping.count - 1];
        const int64_t bufferNs =
            static_cast<int64_t>(s.seconds) * static_cast<int64_t>(kNs) + s.nanoseconds;
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                      ",m_seqnum=%" PRIu64 ",m_x0=%" PRIu64 ",m_buffer_y0=%" PRId64
                      ",m_ppr=%d,m_networkDeltaNs=%" PRId64 ",m_networkDeltaValid=%u",
                      s.sequence, s.x0, bufferNs, s.rate_correction, s.network_delta_ns,
                      s.flags & VEL_LINEAR_MAPPING_FLAG_DELTA_VALID);
    }
    vel_log(log_, VEL_LOGLEVEL_NOTICE, "TRACE\t%s\n", text);
}

}  // namespace Talvern::Clocking
