/*
 * Turns each step's time into a buffer state, time resets and ticks. settle__processing goes
 * first: it picks the state and, on a change, writes a reset or a clear. publishTicks__processing
 * then counts whole ticks from the position which that reset left in m_nextTick, so both need the
 * same step's time. A clear zeroes m_nextTick, which stops the ticks until the next reset. Each
 * write to the buffers is followed by a signal on the timing object.
 */
#include "talvern/zaz/zaz_time_publisher.h"

#include "clocking/vel_linear_mapping.h"

namespace Talvern {

namespace {
constexpr uint64_t kNsPerSecond = 1000000000ULL;
}

ZazTimePublisher::ZazTimePublisher(AudioBuffers* buffers, TimingObject* timing,
                                   uint16_t samplesPerTick, uint64_t counterRate,
                                   bool followSuppression, ResetFn onReset, void* resetContext)
    : m_buffers(buffers),
      m_timing(timing),
      m_samplesPerTick(samplesPerTick),
      m_counterRate(counterRate),
      m_followSuppression(followSuppression),
      m_onReset(onReset),
      m_resetContext(resetContext) {}

// Missing network time outranks suppression: a suppression set while Inactive is remembered and
// shows once network time arrives.
void ZazTimePublisher::updateState() {
    if (!m_haveNetworkTime) {
        m_state = BufferState::Inactive;
    } else {
        m_state = m_suppressed ? BufferState::Suppressed : BufferState::Active;
    }
}

bool ZazTimePublisher::setBuffersHaveNetworkTime(bool on) {
    const bool changed = m_haveNetworkTime != on;
    m_haveNetworkTime = on;
    updateState();
    return changed;
}

bool ZazTimePublisher::setBuffersSuppressed(bool on) {
    const bool changed = m_suppressed != on;
    m_suppressed = on;
    updateState();
    return changed;
}

bool ZazTimePublisher::settle__processing(const ZazTime& time) {
    bool changed = false;
    if (m_followSuppression) {
        const uint8_t requested = m_suppressionRequested.load(std::memory_order_acquire);
        if (requested != m_suppressionSeen) {
            m_suppressionSeen = requested;
            changed = setBuffersSuppressed(requested != 0) || changed;
        }
    }
    // Zero means the last write left no position to count from. Forgetting the network time makes
    // a step with valid time reset again below. The setter stands left of || so that it runs even
    // when changed is already true.
    if (m_nextTick == 0 && m_haveNetworkTime) {
        changed = setBuffersHaveNetworkTime(false) || changed;
    }
    bool reset = false;
    if (time.valid == 0) {
        if (m_haveNetworkTime) {
            setBuffersHaveNetworkTime(false);
            reset = true;
        } else {
            reset = changed;
        }
    } else if (time.networkDeltaSamples != m_lastNetworkDeltaSamples) {
        // A new delta moves network time against buffer time, so counting restarts even though the
        // time stayed valid.
        m_lastNetworkDeltaSamples = time.networkDeltaSamples;
        setBuffersHaveNetworkTime(true);
        reset = true;
    } else if (m_haveNetworkTime) {
        reset = changed;
    } else {
        setBuffersHaveNetworkTime(true);
        reset = true;
    }
    // The segment starts out showing the configured rate; until a first
    // reset says otherwise the driver must see buffers that are not running.
    if (!reset && m_published) {
        return false;
    }
    if (m_state == BufferState::Active) {
        resetTime__processing(time.networkTime.seconds, time.networkTime.samples, time.sampleRate);
    } else {
        clearTime__processing();
    }
    return true;
}

void ZazTimePublisher::resetTime__processing(uint32_t seconds, uint32_t samples, uint32_t rate) {
    m_published = true;
    m_buffers->resetTime__processing(seconds, samples, rate);
    m_timing->signal();
    // Widened before multiplying: 100000 s at 48000 Hz is 4800000000, past 32 bits. Rate 0 leaves
    // 0, which counts as no reset.
    m_nextTick = rate != 0 ? uint64_t{seconds} * rate + samples : 0;
    m_tickCount = 0;
    if (m_onReset != nullptr) {
        m_onReset(m_resetContext);
    }
}

void ZazTimePublisher::clearTime__processing() {
    m_published = true;
    m_buffers->clearTime__processing();
    m_timing->signal();
    m_nextTick = 0;
    m_tickCount = 0;
    if (m_onReset != nullptr) {
        m_onReset(m_resetContext);
    }
}

uint64_t ZazTimePublisher::publishTicks__processing(const ZazTime& time) {
    const uint32_t rate = time.sampleRate;
    // Ticks count from a published reset: without one (Inactive or
    // Suppressed, whose segment shows rate 0) counting from position 0 would
    // publish a meaningless tick count.
    if (rate == 0 || m_samplesPerTick == 0 || m_state != BufferState::Active || m_nextTick == 0) {
        return 0;
    }
    const uint64_t position = uint64_t{time.networkTime.seconds} * rate + time.networkTime.samples;
    // The first test also keeps the unsigned subtraction from wrapping when network time lies
    // behind m_nextTick.
    if (position <= m_nextTick || position - m_nextTick < m_samplesPerTick) {
        return 0;
    }
    // m_nextTick holds the last boundary reached, not the coming one. Ticks that fall due together
    // go out as one update: with 48 samples per tick, m_nextTick 480240 and position 480350, n is
    // 2 and boundary 480336; the 14 samples left over count towards a later call.
    const uint64_t n = (position - m_nextTick) / m_samplesPerTick;
    m_tickCount += n;
    const uint64_t boundary = m_nextTick + n * m_samplesPerTick;

    // The boundary in network time, then back to buffer time by the delta.
    int64_t seconds = static_cast<int64_t>(boundary / rate);
    int64_t nanoseconds = static_cast<int64_t>((boundary % rate) * kNsPerSecond / rate);
    nanoseconds -= time.networkDeltaNs % static_cast<int64_t>(kNsPerSecond);
    seconds -= time.networkDeltaNs / static_cast<int64_t>(kNsPerSecond);
    // Both parts are under a second, so one carry is enough. At 48000 Hz, boundary 480336 is 10 s
    // and 7000000 ns; a delta of 1.5 s gives 9 s and -493000000 ns, corrected to 8 s and 507000000
    // ns.
    if (nanoseconds < 0) {
        nanoseconds += static_cast<int64_t>(kNsPerSecond);
        seconds -= 1;
    } else if (nanoseconds >= static_cast<int64_t>(kNsPerSecond)) {
        nanoseconds -= static_cast<int64_t>(kNsPerSecond);
        seconds += 1;
    }

    // The step's segment starts at most a second before the step: shifted a
    // second back it still covers a boundary that lies before its start.
    uint64_t counterTime = time.counterTime;
    // A copy, so the shift leaves time.segment alone. If the boundary falls before second 0, or
    // the shift or lookup fails, counterTime stays the step's own.
    vel_linear_mapping_segment segment = time.segment;
    const vel_union64 counterRate = vel_union64_from_u64(m_counterRate);
    if (seconds >= 0 &&
        vel_linear_mapping_segment_shift_x_seconds(&segment, counterRate, -1) == VEL_ERR_SUCCESS) {
        vel_ntime bufferTime{static_cast<int32_t>(seconds), static_cast<uint32_t>(nanoseconds)};
        vel_union64 out{};
        if (vel_linear_mapping_segment_get_monotonic_time_for_buffer_ntime(
                &segment, counterRate, &bufferTime, &out) == VEL_ERR_SUCCESS) {
            counterTime = vel_union64_to_u64(out);
        }
    }
    m_buffers->publishTick__processing(m_tickCount, counterTime);
    m_timing->signal();
    m_nextTick += n * m_samplesPerTick;
    return n;
}

}  // namespace Talvern
