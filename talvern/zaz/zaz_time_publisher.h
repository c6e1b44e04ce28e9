// The buffers' time as processing thread 0 publishes it in the shared
// segment: the buffer state (Inactive, Suppressed, Active), the time resets
// and the ticks.
//
// Ownership: the publisher borrows the buffers and the timing object; both
// outlive it (the facade owns all three).
//
// Threads: settle__processing, reset and publishTicks__processing run on
// processing thread 0 only, which alone writes the reset and tick fields.
// The suppression request is the one value another thread hands in: an
// atomic byte the control thread writes and thread 0 reads once per step.
#pragma once

#include <atomic>
#include <cstdint>

#include "talvern/buffers/talvern_buffers.h"
#include "talvern/clocking/zaz_time.h"

namespace Talvern {

class ZazTimePublisher {
  public:
    // Called after every reset, to tell the processing threads that the
    // network time started again.
    typedef void (*ResetFn)(void* context);

    ZazTimePublisher(AudioBuffers* buffers, TimingObject* timing, uint16_t samplesPerTick,
                     uint64_t counterRate, bool followSuppression, ResetFn onReset,
                     void* resetContext);

    // Control thread.
    void requestSuppression__control(bool on) {
        m_suppressionRequested.store(on ? 1 : 0, std::memory_order_release);
    }
    bool suppressionRequested() const {
        return m_suppressionRequested.load(std::memory_order_acquire) != 0;
    }

    // Settles the state for the step's time; true when the time was reset in
    // this step (the device step then runs with transmit and receive off).
    bool settle__processing(const ZazTime& time);
    // A fresh reset to (seconds, samples) at rate.
    void resetTime__processing(uint32_t seconds, uint32_t samples, uint32_t rate);
    // A cleared reset: the buffers are not running.
    void clearTime__processing();
    // The ticks due at the step's network time; their number (0 when none).
    uint64_t publishTicks__processing(const ZazTime& time);

    BufferState state() const { return m_state; }
    uint64_t nextTickPosition() const { return m_nextTick; }
    uint64_t tickCount() const { return m_tickCount; }

  private:
    bool setBuffersHaveNetworkTime(bool on);
    bool setBuffersSuppressed(bool on);
    void updateState();

    AudioBuffers* m_buffers;
    TimingObject* m_timing;
    const uint16_t m_samplesPerTick;
    const uint64_t m_counterRate;
    const bool m_followSuppression;
    ResetFn m_onReset;
    void* m_resetContext;

    std::atomic<uint8_t> m_suppressionRequested{0};  // control writes, thread 0 reads

    // Thread 0 only.
    uint8_t m_suppressionSeen = 0;
    bool m_published = false;  // a reset or clear has been written
    bool m_haveNetworkTime = false;
    bool m_suppressed = false;
    BufferState m_state = BufferState::Inactive;
    int64_t m_lastNetworkDeltaSamples = 0;
    uint64_t m_nextTick = 0;
    uint64_t m_tickCount = 0;
};

}  // namespace Talvern
