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

}  // namespace
