#include <gtest/gtest.h>

#include "talvern/zaz/zaz_time_publisher.h"

using namespace Talvern;

namespace {

constexpr uint64_t kRate = 1000000000ULL;  // counter ticks per second: nanoseconds

void countReset(void* context) {
    ++*static_cast<int*>(context);
}

class TimePublisher : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_LOG, &env_), VEL_ERR_SUCCESS);
        buffers_ = createLocalBuffers(env_);
        AudioBuffersConfig config;
        config.name = "test";
        config.sampleRate = 48000;
        config.encoding = 32;
        config.txChannelCount = 2;
        config.rxChannelCount = 2;
        config.ringLength = 4800;
        config.alignment = 4;
        config.samplesPerTick = 16;
        config.timingMode = 0;
        ASSERT_EQ(buffers_->connect(config), VEL_ERR_SUCCESS);
        ASSERT_EQ(timing_.initialise(TimingObject::Poll, TimingSignal{}), VEL_ERR_SUCCESS);
    }
    void TearDown() override {
        buffers_->disconnect();
        buffers_.reset();
        vel_env_delete(env_);
    }

    // A valid step at network position (seconds, samples) with the given
    // delta; buffer time = network time - delta, and the segment puts
    // buffer time `segmentStart` at counter 10 s.
    ZazTime at(uint32_t seconds, uint32_t samples, int64_t deltaSamples = 4800) {
        ZazTime t{};
        t.sampleRate = 48000;
        t.valid = 1;
        t.networkTime = {seconds, samples};
        t.networkDeltaSamples = deltaSamples;
        t.networkDeltaNs = deltaSamples * 1000000000LL / 48000;
        t.counterTime = 10 * kRate;
        t.segment.x0 = 10 * kRate;
        t.segment.seconds = seconds - 1;  // a second before the step's buffer time
        t.segment.nanoseconds = 0;
        t.segment.network_delta_ns = t.networkDeltaNs;
        return t;
    }

    vel_env* env_ = nullptr;
    std::shared_ptr<LocalBuffers> buffers_;
    TimingObject timing_;
    int resets_ = 0;
};

TEST_F(TimePublisher, FirstValidTimeResetsAndTicksAdvanceByWholeTicks) {
    ZazTimePublisher p(buffers_.get(), &timing_, 16, kRate, false, countReset, &resets_);
    const header* h = buffers_->getHeader();
    const uint32_t sequence = h->sequence;
    EXPECT_TRUE(p.settle__processing(at(1000, 100)));
    EXPECT_EQ(p.state(), BufferState::Active);
    EXPECT_EQ(h->sequence, sequence + 2);
    EXPECT_EQ(h->resetSeconds, 1000u);
    EXPECT_EQ(h->resetSamples, 100u);
    EXPECT_EQ(h->sampleRate, 48000u);
    EXPECT_EQ(resets_, 1);
    EXPECT_EQ(p.nextTickPosition(), 1000ull * 48000 + 100);

    // 15 samples later: no whole tick yet; 40 later: two ticks.
    EXPECT_FALSE(p.settle__processing(at(1000, 115)));
    EXPECT_EQ(p.publishTicks__processing(at(1000, 115)), 0u);
    EXPECT_EQ(p.publishTicks__processing(at(1000, 140)), 2u);
    EXPECT_EQ(h->tickCount, 2u);
    EXPECT_EQ(p.nextTickPosition(), 1000ull * 48000 + 132);
    EXPECT_EQ(h->flags & kFlagTickInProgress, 0u);
    // The boundary (1000 s + 132 samples) less the 0.1 s delta is buffer time
    // 999.90275 s; the segment puts 999 s at counter 10 s (and, shifted a
    // second back, 998 s at 9 s: the same line), so the tick's counter time
    // is 10.90275 s.
    EXPECT_EQ(h->tickCounterTime, 10 * kRate + 902750000ULL);
    EXPECT_EQ(p.publishTicks__processing(at(1000, 148)), 1u);
    EXPECT_EQ(h->tickCount, 3u);
    EXPECT_EQ(sequence + 2, h->sequence);  // ticks do not touch the reset
}

TEST_F(TimePublisher, FirstStepWithoutTimeShowsBuffersNotRunning) {
    ZazTimePublisher p(buffers_.get(), &timing_, 16, kRate, false, countReset, &resets_);
    const header* h = buffers_->getHeader();
    ASSERT_EQ(h->sampleRate, 48000u);  // as laid out
    ZazTime invalid = at(1000, 0);
    invalid.valid = 0;
    EXPECT_TRUE(p.settle__processing(invalid));
    EXPECT_EQ(h->sampleRate, 0u);
    EXPECT_EQ(p.state(), BufferState::Inactive);
    EXPECT_FALSE(p.settle__processing(invalid));
    EXPECT_EQ(resets_, 1);
}

TEST_F(TimePublisher, DeltaChangeResetsAndInvalidTimeClears) {
    ZazTimePublisher p(buffers_.get(), &timing_, 16, kRate, false, countReset, &resets_);
    const header* h = buffers_->getHeader();
    ASSERT_TRUE(p.settle__processing(at(1000, 0)));
    ASSERT_EQ(p.publishTicks__processing(at(1000, 160)), 10u);
    EXPECT_FALSE(p.settle__processing(at(1000, 176)));  // same delta: nothing new
    EXPECT_TRUE(p.settle__processing(at(1001, 0, 4801)));
    EXPECT_EQ(h->resetSeconds, 1001u);
    EXPECT_EQ(h->tickCount, 0u);
    EXPECT_EQ(p.tickCount(), 0u);

    ZazTime invalid = at(1001, 16, 4801);
    invalid.valid = 0;
    EXPECT_TRUE(p.settle__processing(invalid));
    EXPECT_EQ(p.state(), BufferState::Inactive);
    EXPECT_EQ(h->sampleRate, 0u);
    EXPECT_EQ(h->resetSeconds, 0u);
    EXPECT_FALSE(p.settle__processing(invalid));  // already cleared
    EXPECT_EQ(p.publishTicks__processing(invalid), 0u);
    EXPECT_EQ(resets_, 3);
}

TEST_F(TimePublisher, SuppressionClearsTheTimeUntilLiftedAndPublishesNoTicks) {
    ZazTimePublisher p(buffers_.get(), &timing_, 16, kRate, true, countReset, &resets_);
    const header* h = buffers_->getHeader();
    ASSERT_TRUE(p.settle__processing(at(1000, 0)));
    p.requestSuppression__control(true);
    EXPECT_TRUE(p.settle__processing(at(1000, 16)));
    EXPECT_EQ(p.state(), BufferState::Suppressed);
    EXPECT_EQ(h->sampleRate, 0u);
    EXPECT_EQ(p.publishTicks__processing(at(1000, 32)), 0u);
    EXPECT_EQ(h->tickCount, 0u);

    p.requestSuppression__control(false);
    EXPECT_TRUE(p.settle__processing(at(1000, 48)));
    EXPECT_EQ(p.state(), BufferState::Active);
    EXPECT_EQ(h->sampleRate, 48000u);
    EXPECT_EQ(h->resetSamples, 48u);
}

TEST_F(TimePublisher, WithoutTheBridgeSuppressionIsNotFollowed) {
    ZazTimePublisher p(buffers_.get(), &timing_, 16, kRate, false, countReset, &resets_);
    ASSERT_TRUE(p.settle__processing(at(1000, 0)));
    p.requestSuppression__control(true);
    EXPECT_FALSE(p.settle__processing(at(1000, 16)));
    EXPECT_EQ(p.state(), BufferState::Active);
}

TEST_F(TimePublisher, TickBeforeTheShiftedSegmentTakesTheStepsCounterTime) {
    ZazTimePublisher p(buffers_.get(), &timing_, 16, kRate, false, countReset, &resets_);
    ZazTime t = at(1000, 0);
    ASSERT_TRUE(p.settle__processing(t));
    t.networkTime.samples = 32;
    t.segment.seconds = 1005;  // starts well after the boundary
    t.counterTime = 12345;
    EXPECT_EQ(p.publishTicks__processing(t), 2u);
    EXPECT_EQ(buffers_->getHeader()->tickCounterTime, 12345u);
}

// Real PTP offsets put network time thousands of seconds from buffer time,
// either way; a tick's counter time must carry the delta's whole seconds.
TEST_F(TimePublisher, TickCounterTimeCarriesTheWholeNetworkDelta) {
    constexpr int64_t kNs = 1000000000LL;
    constexpr uint32_t kNetworkSeconds = 1700000000;  // about where PTP time stands
    struct Case {
        const char* what;
        int64_t deltaNs;
        // The segment's start in buffer time, relative to the tick boundary's.
        int64_t segmentStartFromBoundaryNs;
    } cases[] = {
        {"an hour and a quarter second ahead", 3600 * kNs + 250000000, -500000000},
        {"two hours and a half behind", -(7200 * kNs + 500000000), -500000000},
        {"a delta just short of a whole second", -(1234 * kNs + 999999999), -250000000},
        {"a boundary a microsecond before the segment", 5000 * kNs + 1, 1000},
        {"a boundary just inside the shifted second", -5000 * kNs, 999999000},
    };
    for (const Case& c : cases) {
        ZazTimePublisher p(buffers_.get(), &timing_, 16, kRate, false, countReset, &resets_);
        ZazTime t{};
        t.sampleRate = 48000;
        t.valid = 1;
        t.networkTime = {kNetworkSeconds, 0};
        t.networkDeltaNs = c.deltaNs;
        t.networkDeltaSamples = c.deltaNs / kNs * 48000 + c.deltaNs % kNs * 48000 / kNs;
        ASSERT_TRUE(p.settle__processing(t)) << c.what;
        // 50 samples later three 16-sample ticks are due; their boundary is
        // 48 samples, exactly 1 ms, after the reset.
        t.networkTime.samples = 50;
        const int64_t boundaryNs = int64_t{kNetworkSeconds} * kNs + 1000000 - c.deltaNs;
        const int64_t startNs = boundaryNs + c.segmentStartFromBoundaryNs;
        t.segment.x0 = 100 * kRate;
        t.segment.seconds = static_cast<uint32_t>(startNs / kNs);
        t.segment.nanoseconds = static_cast<uint32_t>(startNs % kNs);
        t.segment.network_delta_ns = c.deltaNs;
        t.counterTime = 101 * kRate;  // the step, inside the segment
        EXPECT_EQ(p.publishTicks__processing(t), 3u) << c.what;
        // Rate 1e9 and no correction: counter and buffer time move together.
        const int64_t expected = 100 * static_cast<int64_t>(kRate) - c.segmentStartFromBoundaryNs;
        EXPECT_EQ(buffers_->getHeader()->tickCounterTime, static_cast<uint64_t>(expected))
            << c.what;
    }
}

}  // namespace
