/*
 * Checks the C view that the packet engine has of a set of local audio buffers: format queries,
 * ring lookup by channel number, the index that a network time has in the ring, and the split of a
 * run of samples at the ring's end. Tests build a format with config(), connect buffers to it and
 * call the C functions on a view of them. Position tests mostly set a reset time on the buffers
 * first, because the index counts samples from that time at its rate. SplitCopyIntoARingWraps
 * chains the pieces as a packet writer would: time to index, index to two runs, then two copies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "software_zaz/sape_channel_buffers.h"
#include "talvern/buffers/talvern_buffers.h"

namespace {

// With the default counts channel 3 exists for receive and not for transmit, and
// RingsByChannelNumber depends on that difference.
Talvern::AudioBuffersConfig config(uint32_t ringLength, uint32_t tx = 2, uint32_t rx = 3) {
    Talvern::AudioBuffersConfig c;
    c.name = "view";
    c.sampleRate = 48000;
    c.encoding = 32;
    c.txChannelCount = tx;
    c.rxChannelCount = rx;
    c.ringLength = ringLength;
    c.alignment = 4;
    c.samplesPerTick = 64;
    return c;
}

// The view stays null when connect fails, so a test asserts on it before use. The destructor body
// deletes the view before the buffers member gives up its own reference.
struct View {
    std::shared_ptr<Talvern::LocalBuffers> buffers = Talvern::createLocalBuffers(nullptr);
    sape_channel_buffers* view = nullptr;
    explicit View(const Talvern::AudioBuffersConfig& c) {
        if (buffers->connect(c) == VEL_ERR_SUCCESS) {
            view = sape_channel_buffers_new(buffers);
        }
    }
    ~View() { sape_channel_buffers_delete(view); }
};

TEST(ChannelBuffers, NullViewAnswersZeroOrInvalidParameter) {
    void* ring = &ring;
    // A value that is not zero, so that the check below shows a refused call leaves the output
    // alone.
    uint32_t off = 7;
    EXPECT_EQ(sape_channel_buffers_get_encoding(nullptr), 0);
    EXPECT_EQ(sape_channel_buffers_get_tx_channel_encoding(nullptr, 1), 0);
    EXPECT_EQ(sape_channel_buffers_get_length_samples(nullptr), 0u);
    EXPECT_EQ(sape_channel_buffers_get_bytes_per_sample(nullptr), 0u);
    EXPECT_EQ(sape_channel_buffers_get_tx_buffer(nullptr, 1, &ring), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(
        sape_channel_buffers_get_network_time_offset_samples__processing(nullptr, nullptr, &off),
        VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(off, 7u);

    // A view made without buffers is an object of its own: its length is 0 like that of a null
    // view, but a ring lookup answers INVALIDSTATE instead of INVALIDPARAMETER.
    sape_channel_buffers* empty = sape_channel_buffers_new(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(sape_channel_buffers_get_length_samples(empty), 0u);
    EXPECT_EQ(sape_channel_buffers_get_rx_buffer(empty, 1, &ring), VEL_ERR_INVALIDSTATE);
    sape_channel_buffers_delete(empty);
    sape_channel_buffers_delete(nullptr);
}

TEST(ChannelBuffers, ReportsTheBuffersFormat) {
    View v(config(480));
    ASSERT_NE(v.view, nullptr);
    EXPECT_EQ(sape_channel_buffers_get_encoding(v.view), 32);
    EXPECT_EQ(sape_channel_buffers_get_length_samples(v.view), 480u);
    EXPECT_EQ(sape_channel_buffers_get_bytes_per_sample(v.view), 4u);
    EXPECT_EQ(sape_channel_buffers_get_sample_stride_bytes(v.view), 4u);
    EXPECT_EQ(sape_channel_buffers_get_signal_presence_mode(v.view), 4u);
    // Neither 479 nor 47 shares a factor with the ring length 480, so steps of either size round
    // the ring reach every index before one repeats.
    EXPECT_EQ(sape_channel_buffers_get_signal_presence_subsample_interval(v.view), 479u);
    EXPECT_EQ(sape_channel_buffers_get_signal_presence_transfer_check_interval(v.view), 47u);
    void* fn = nullptr;
    EXPECT_EQ(sape_channel_buffers_get_tx_audio_transfer_mix_fn(v.view, &fn), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(sape_channel_buffers_get_rx_audio_transfer_fn(v.view, &fn), VEL_ERR_NOTSUPPORTED);
    // Null parameters on a valid view still give NOTSUPPORTED, not INVALIDPARAMETER.
    EXPECT_EQ(sape_channel_buffers_generate_tx_audio_transfer_mix_params(v.view, nullptr, nullptr),
              VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(sape_channel_buffers_generate_rx_audio_transfer_params(v.view, nullptr, nullptr),
              VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(sape_channel_buffers_get_signal_presence__control(v.view, nullptr, nullptr),
              VEL_ERR_NOTSUPPORTED);
}

TEST(ChannelBuffers, PerChannelEncodingsCountFromOne) {
    Talvern::AudioBuffersConfig c = config(64);
    c.encoding = 0;
    c.txChannelEncodings = {32, 0x1300};
    // One entry for three receive channels: channel 2 exists but has no listed encoding, and the
    // answer for it is 0.
    c.rxChannelEncodings = {65};
    View v(c);
    ASSERT_NE(v.view, nullptr);
    EXPECT_EQ(sape_channel_buffers_get_encoding(v.view), 0);
    EXPECT_EQ(sape_channel_buffers_get_tx_channel_encoding(v.view, 0), 0);
    EXPECT_EQ(sape_channel_buffers_get_tx_channel_encoding(v.view, 1), 32);
    EXPECT_EQ(sape_channel_buffers_get_tx_channel_encoding(v.view, 2), 0x1300);
    EXPECT_EQ(sape_channel_buffers_get_tx_channel_encoding(v.view, 3), 0) << "past the list";
    EXPECT_EQ(sape_channel_buffers_get_rx_channel_encoding(v.view, 1), 65);
    EXPECT_EQ(sape_channel_buffers_get_rx_channel_encoding(v.view, 2), 0) << "list shorter";
}

TEST(ChannelBuffers, RingsByChannelNumber) {
    View v(config(64));
    ASSERT_NE(v.view, nullptr);
    void* ring = &ring;
    EXPECT_EQ(sape_channel_buffers_get_tx_buffer(v.view, 0, &ring), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(sape_channel_buffers_get_tx_buffer(v.view, 1, nullptr), VEL_ERR_INVALIDPARAMETER);
    ASSERT_EQ(sape_channel_buffers_get_tx_buffer(v.view, 2, &ring), VEL_ERR_SUCCESS);
    EXPECT_EQ(ring, v.buffers->getTxBuffers()[1]);
    // Success does not mean that there is a ring: for channel 3 of two the call stores null, so a
    // caller has to test the pointer too. ring still held channel 2's address, so the null comes
    // from this call.
    ASSERT_EQ(sape_channel_buffers_get_tx_buffer(v.view, 3, &ring), VEL_ERR_SUCCESS);
    EXPECT_EQ(ring, nullptr) << "one past the last transmit channel";
    ASSERT_EQ(sape_channel_buffers_get_rx_buffer(v.view, 3, &ring), VEL_ERR_SUCCESS);
    EXPECT_EQ(ring, v.buffers->getRxBuffers()[2]);

    // The view outlives the connection. From here on lookups must fail instead of handing out
    // pointers to the rings of the closed connection.
    v.buffers->disconnect();
    uint32_t off = 0;
    EXPECT_EQ(sape_channel_buffers_get_tx_buffer(v.view, 1, &ring), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(sape_channel_buffers_get_rx_buffer(v.view, 1, &ring), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(
        sape_channel_buffers_get_network_time_offset_samples__processing(v.view, nullptr, &off),
        VEL_ERR_INVALIDSTATE);
}

TEST(ChannelBuffers, KeepsTheBuffersAlive) {
    auto buffers = Talvern::createLocalBuffers(nullptr);
    ASSERT_EQ(buffers->connect(config(64)), VEL_ERR_SUCCESS);
    std::weak_ptr<Talvern::LocalBuffers> watch = buffers;
    sape_channel_buffers* view = sape_channel_buffers_new(buffers);
    // Leaves the view as the sole owner. The weak pointer watches without owning, so it expires
    // exactly when the view's reference goes.
    buffers.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(sape_channel_buffers_get_length_samples(view), 64u);
    sape_channel_buffers_delete(view);
    EXPECT_TRUE(watch.expired());
}

// The index is the number of samples since the reset time, modulo the ring length. For reset {10,
// 0} and time {12, 100} at 48000 that is 2 * 48000 + 100 = 96100, and 96100 mod 48000 = 100. A
// time before the reset is refused.
TEST(ChannelBuffers, RingPositionOfNetworkTimes) {
    // In the last row the sum is 2^32 * 384000 - 1. Since 4096 divides 2^32 the index is 4095, the
    // last of that ring.
    struct Case {
        uint32_t resetSeconds, resetSamples, rate, ringLength;
        bool withTime;
        pelix_sampletime time;
        vel_error_t expected;
        uint32_t offset;
        const char* what;
    } cases[] = {
        {10, 0, 48000, 48000, true, {12, 100}, VEL_ERR_SUCCESS, 100, "96100 wraps to 100"},
        {10, 0, 48000, 4800, true, {10, 4799}, VEL_ERR_SUCCESS, 4799, "last index of the ring"},
        {10, 0, 48000, 4800, true, {10, 4800}, VEL_ERR_SUCCESS, 0, "wraps to the start"},
        {10, 100, 48000, 100000, true, {12, 0}, VEL_ERR_SUCCESS, 95900, "samples borrow"},
        {10, 100, 48000, 48000, true, {10, 100}, VEL_ERR_SUCCESS, 0, "the reset time itself"},
        {10, 100, 48000, 48000, true, {10, 99}, VEL_ERR_INVALIDDATA, 0, "one sample early"},
        {10, 0, 48000, 48000, true, {9, 47999}, VEL_ERR_INVALIDDATA, 0, "a second early"},
        {10, 0, 0, 48000, true, {12, 100}, VEL_ERR_SUCCESS, 0, "not running: rate 0"},
        {10, 0, 48000, 48000, false, {0, 0}, VEL_ERR_SUCCESS, 0, "no time given"},
        {0,
         0,
         0xffffffff,
         48000,
         true,
         {0xffffffff, 0},
         VEL_ERR_INVALIDDATA,
         0,
         "product beyond 64 bits"},
        {0,
         0,
         384000,
         4096,
         true,
         {0xffffffff, 383999},
         VEL_ERR_SUCCESS,
         static_cast<uint32_t>((0xffffffffull * 384000 + 383999) % 4096),
         "largest seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        View v(config(c.ringLength, 1, 1));
        ASSERT_NE(v.view, nullptr);
        ASSERT_EQ(v.buffers->resetTime__processing(c.resetSeconds, c.resetSamples, c.rate),
                  VEL_ERR_SUCCESS);
        // Larger than any ring length in the table, so it cannot be mistaken for an index; a
        // refused time has to leave it in place.
        uint32_t off = 0xabcdef;
        vel_error_t err = sape_channel_buffers_get_network_time_offset_samples__processing(
            v.view, c.withTime ? &c.time : nullptr, &off);
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(off, c.expected == VEL_ERR_SUCCESS ? c.offset : 0xabcdefu);
    }
}

// Without a reset the origin is time zero and the rate is the configured one: 3 * 48000 + 17 =
// 144017, and 144017 mod 4800 = 17.
TEST(ChannelBuffers, BeforeTheFirstResetTheConfiguredRateCountsFromTimeZero) {
    View v(config(4800, 1, 1));
    ASSERT_NE(v.view, nullptr);
    pelix_sampletime t = {3, 17};
    uint32_t off = 0;
    ASSERT_EQ(sape_channel_buffers_get_network_time_offset_samples__processing(v.view, &t, &off),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(off, (3u * 48000u + 17u) % 4800u);
}

// The driver can write anything into the shared header; the ring position the
// packet engine writes at must not follow it.
TEST(ChannelBuffers, IgnoresWhatTheDriverWritesIntoTheHeader) {
    View v(config(4800, 1, 1));
    ASSERT_NE(v.view, nullptr);
    ASSERT_EQ(v.buffers->resetTime__processing(10, 0, 48000), VEL_ERR_SUCCESS);
    Talvern::header* h = v.buffers->getHeader();
    // Each overwritten field would show if it were used. Rate 7 with a zero reset time would give
    // 11 * 7 + 5 = 82 instead of 5, and the huge length would allow an index past the 4800 samples
    // that exist.
    h->ringLength = 0xffffffff;
    h->ringBytes = 0xffffffff;
    h->sampleRate = 7;
    h->resetSeconds = 0;
    h->resetSamples = 0;

    pelix_sampletime t = {11, 5};
    uint32_t off = 0;
    ASSERT_EQ(sape_channel_buffers_get_network_time_offset_samples__processing(v.view, &t, &off),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(off, (48000u + 5u) % 4800u);
    EXPECT_EQ(sape_channel_buffers_get_length_samples(v.view), 4800u);
}

// Two resets whose consistent reads give the same position for time T, and
// whose torn mixtures do not: a reader that mixes them is caught.
TEST(ChannelBuffers, PositionReadsAreConsistentWhileTheResetChanges) {
    // At time 30 both resets give 960000: 20 s * 48000 and 10 s * 96000. Mixed, they give 1920000
    // (reset 10 at 96000) or 480000 (reset 20 at 48000). The ring is longer than all of these, so
    // no wrap can hide a mixture.
    View v(config(2000000, 0, 1));
    ASSERT_NE(v.view, nullptr);
    ASSERT_EQ(v.buffers->resetTime__processing(10, 0, 48000), VEL_ERR_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned i = 0; !stop.load(); i++) {
            if (i % 2 == 0) {
                v.buffers->resetTime__processing(20, 0, 96000);
            } else {
                v.buffers->resetTime__processing(10, 0, 48000);
            }
        }
    });
    const pelix_sampletime t = {30, 0};
    int torn = 0;
    for (int i = 0; i < 200000; i++) {
        uint32_t off = 0;
        // Failures are counted, not asserted: leaving the test here would destroy a thread that is
        // still joinable, which ends the process.
        if (sape_channel_buffers_get_network_time_offset_samples__processing(v.view, &t, &off) !=
                VEL_ERR_SUCCESS ||
            off != 960000) {
            torn++;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

// Start 6 and count 5 in a ring of 8 give indices 6 and 7, then 0 to 2. The start must lie below
// the length, so a ring of length 0 is refused even for a count of 0, while a count above the
// length is a RANGE error.
TEST(ChannelBuffers, RingSplitNeverCrossesTheRingEnd) {
    struct Case {
        uint32_t length, start, count;
        vel_error_t expected;
        uint32_t first, second;
    } cases[] = {
        {8, 0, 8, VEL_ERR_SUCCESS, 8, 0},         // exactly the ring
        {8, 6, 2, VEL_ERR_SUCCESS, 2, 0},         // ends at the ring's end
        {8, 6, 5, VEL_ERR_SUCCESS, 2, 3},         // wraps
        {8, 7, 8, VEL_ERR_SUCCESS, 1, 7},         // a whole ring from the last index
        {8, 3, 0, VEL_ERR_SUCCESS, 0, 0},         // nothing
        {8, 6, 9, VEL_ERR_RANGE, 0, 0},           // longer than the ring
        {8, 0, 0xffffffff, VEL_ERR_RANGE, 0, 0},  // hostile count
        {8, 8, 1, VEL_ERR_INVALIDPARAMETER, 0, 0},
        {0, 0, 0, VEL_ERR_INVALIDPARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << "/" << c.start << "/" << c.count);
        sape_ring_runs r = {};
        EXPECT_EQ(sape_ring_split(c.length, c.start, c.count, &r), c.expected);
        if (c.expected == VEL_ERR_SUCCESS) {
            EXPECT_EQ(r.first_start, c.start);
            EXPECT_EQ(r.first_count, c.first);
            EXPECT_EQ(r.second_count, c.second);
            EXPECT_LE(r.first_start + r.first_count, c.length);
            // The wrapped run ends at or before the first one begins, so no sample of a packet
            // overwrites another of the same packet.
            EXPECT_LE(r.second_count, c.start);
        }
    }
    EXPECT_EQ(sape_ring_split(8, 0, 1, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// A packet written at the ring's end through the split lands in two pieces,
// and nothing outside the ring changes (the guard words, and ASan).
TEST(ChannelBuffers, SplitCopyIntoARingWraps) {
    View v(config(16, 0, 2));
    ASSERT_NE(v.view, nullptr);
    const uint32_t L = sape_channel_buffers_get_length_samples(v.view);
    const uint32_t stride = sape_channel_buffers_get_sample_stride_bytes(v.view);
    void* r1 = nullptr;
    void* r2 = nullptr;
    ASSERT_EQ(sape_channel_buffers_get_rx_buffer(v.view, 1, &r1), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_channel_buffers_get_rx_buffer(v.view, 2, &r2), VEL_ERR_SUCCESS);
    auto* ring = static_cast<uint32_t*>(r1);
    auto* next = static_cast<uint32_t*>(r2);
    for (uint32_t i = 0; i < L; i++) {
        next[i] = 0x600d0000 + i;  // the neighbouring channel's ring
    }

    pelix_sampletime t = {0, 0};
    ASSERT_EQ(v.buffers->resetTime__processing(100, 0, 48000), VEL_ERR_SUCCESS);
    // 3 * 16 + 13 = 61 samples after the reset, three full rounds and 13 more.
    t = {100, 16 * 3 + 13};  // position 13 of a 16-sample ring
    uint32_t W = 0;
    ASSERT_EQ(sape_channel_buffers_get_network_time_offset_samples__processing(v.view, &t, &W),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(W, 13u);

    std::vector<uint32_t> packet(6);
    for (uint32_t i = 0; i < packet.size(); i++) {
        packet[i] = 0xa0 + i;
    }
    sape_ring_runs runs;
    ASSERT_EQ(sape_ring_split(L, W, static_cast<uint32_t>(packet.size()), &runs), VEL_ERR_SUCCESS);
    auto* bytes = static_cast<uint8_t*>(r1);
    // Runs are counted in samples and the copies in bytes. Here 3 samples go to byte offset 13 * 4
    // = 52; the other 3 go to the ring's start, where a second run always begins.
    memcpy(bytes + runs.first_start * stride, packet.data(), runs.first_count * stride);
    memcpy(bytes, packet.data() + runs.first_count, runs.second_count * stride);

    // Indices 3 to 12 were not written and must still hold the zeros that the ring started with.
    std::vector<uint32_t> expected = {0xa3, 0xa4, 0xa5, 0, 0, 0,    0,    0,
                                      0,    0,    0,    0, 0, 0xa0, 0xa1, 0xa2};
    EXPECT_EQ(std::vector<uint32_t>(ring, ring + L), expected);
    for (uint32_t i = 0; i < L; i++) {
        ASSERT_EQ(next[i], 0x600d0000 + i) << "neighbouring ring touched at " << i;
    }
}

}  // namespace
