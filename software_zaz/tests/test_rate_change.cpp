#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <thread>

#include "software_zaz/tests/sape_rig.h"
#include "zaz_model/zaz_actions.h"

namespace {

using namespace sape_test;

// A sample-rate change with per-rate limits rewrites the current limits on
// the control thread while the processing thread steps and reads their
// counts; under ThreadSanitizer this shows whether the two are kept apart.
TEST(RateChange, PerRateLimitsTakeEffectWhileTheProcessingThreadSteps) {
    Rig rig;
    const zaz_flow_format format{ZAZ_TX_FPP_MODE_ALL, 1, 512, 4800, 0, 0};
    rig.rate_configs = {
        {kRate, zaz_limits{1, 4, 4, 2, 2, 4, 4, 2}, format},
        {44100, zaz_limits{1, 2, 3, 1, 1, 2, 3, 2}, format},
    };
    rig.make(if_nametoindex("lo"), htonl(INADDR_LOOPBACK));
    if (HasFatalFailure()) {
        return;
    }
    zaz_device* b = &rig.dev->base;
    RxConfig rx(inet("127.0.0.1", 0), {0, 1}, 480);
    ASSERT_EQ(rig.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);

    std::atomic<bool> stop{false};
    std::thread processing([&] {
        uint64_t at = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const sape_step_time t = step_at(at += 48);
            sape_device_notify__processing(rig.thread, &t, 1, 1);
            std::this_thread::yield();
        }
    });
    for (int k = 0; k < 40; ++k) {
        const bool low = k % 2 == 0;
        ASSERT_EQ(zaz_actions_set_samplerate(zaz_device_get_actions(b), low ? 44100 : kRate),
                  VEL_ERR_SUCCESS);
        EXPECT_EQ(zaz_device_num_txchannels(b), low ? 2 : 4);
        EXPECT_EQ(zaz_device_num_rxchannels(b), low ? 3 : 4);
        EXPECT_EQ(zaz_device_num_rxflows(b), low ? 1 : 2);
    }
    stop = true;
    processing.join();
    // The change reset the flows through the hand-over.
    EXPECT_FALSE(zaz_rxflow_is_configured(b->rxflows[0]->config));
}

}  // namespace
