// Handing metadata datagrams from a processing thread to the control thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "libs/transports/vtpv3/vtpv3_pkt.h"

namespace {

// The port is stored exactly as given, without conversion to network order, since the tests only
// compare it with the value they put in.
vel_sockaddr source_of(uint16_t port) {
    vel_sockaddr sa{};
    sa.len = VEL_SOCKADDR_INET_LEN;
    sa.family = VEL_AF_INET;
    sa.in.addr = 0x0100007F;
    sa.in.port = port;
    return sa;
}

}  // namespace

TEST(Vtpv3Mailbox, HoldsOneDatagramAndDropsWhatArrivesMeanwhile) {
    auto box = std::make_unique<vtpv3_metadata_mailbox>();
    const uint8_t a[] = {3, 0x80, 0, 2};
    const uint8_t b[] = {9};
    const vel_sockaddr from = source_of(7);
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    const vel_sockaddr* source = nullptr;

    // Peeking at an empty box returns false, which is the normal polling result and not an error.
    EXPECT_FALSE(vtpv3_metadata_mailbox_peek__control(box.get(), &bytes, &length, &source));
    ASSERT_EQ(vtpv3_metadata_mailbox_post__processing(box.get(), a, sizeof a, &from),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(vtpv3_metadata_mailbox_post__processing(box.get(), b, sizeof b, &from),
              VEL_ERR_TRYAGAIN);
    // The second post is counted as dropped and must not disturb the first: the peek below still
    // finds the 4 bytes of a.
    EXPECT_EQ(box->dropped.load(), 1u);
    ASSERT_TRUE(vtpv3_metadata_mailbox_peek__control(box.get(), &bytes, &length, &source));
    EXPECT_EQ(length, sizeof a);
    EXPECT_EQ(0, std::memcmp(bytes, a, sizeof a));
    EXPECT_EQ(source->in.port, 7);
    // Peeking does not empty the box. Only the release makes room, and the pointers from the peek
    // must not be used after it.
    vtpv3_metadata_mailbox_release__control(box.get());
    EXPECT_FALSE(vtpv3_metadata_mailbox_peek__control(box.get(), &bytes, &length, &source));
    EXPECT_EQ(vtpv3_metadata_mailbox_post__processing(box.get(), b, sizeof b, &from),
              VEL_ERR_SUCCESS);
}

TEST(Vtpv3Mailbox, RefusesADatagramLargerThanItself) {
    auto box = std::make_unique<vtpv3_metadata_mailbox>();
    // One byte over the limit. The second post, of exactly the limit, shows that the limit itself
    // fits and that the refused datagram did not occupy the box.
    std::vector<uint8_t> big(VTPV3_METADATA_MAILBOX_SIZE + 1);
    const vel_sockaddr from = source_of(1);
    EXPECT_EQ(vtpv3_metadata_mailbox_post__processing(box.get(), big.data(), big.size(), &from),
              VEL_ERR_MSGSIZE);
    EXPECT_EQ(vtpv3_metadata_mailbox_post__processing(box.get(), big.data(), big.size() - 1, &from),
              VEL_ERR_SUCCESS);
}

// Every datagram the control thread takes is whole: its length, bytes and
// source all come from the same post.
TEST(StressVtpv3Mailbox, TakesOnlyWholeDatagramsAcrossThreads) {
    auto box = std::make_unique<vtpv3_metadata_mailbox>();
    constexpr uint32_t kPosts = 20000;
    std::atomic<bool> done{false};
    std::thread processing([&] {
        uint8_t datagram[64];
        for (uint32_t i = 0; i < kPosts; ++i) {
            const uint8_t fill = static_cast<uint8_t>(i);
            // Lengths cycle from 1 to 64: i = 0 gives 1, i = 63 gives 64 and i = 64 gives 1 again.
            const size_t n = 1 + i % sizeof datagram;
            std::memset(datagram, fill, n);
            // The port repeats the length and the bytes repeat one fill value, so a datagram mixed
            // from two posts would show up as a mismatch.
            const vel_sockaddr from = source_of(static_cast<uint16_t>(n));
            // The result is ignored because a full box is expected here; the drop counter accounts
            // for those posts.
            vtpv3_metadata_mailbox_post__processing(box.get(), datagram, n, &from);
        }
        done.store(true);
    });
    uint32_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const uint8_t* bytes = nullptr;
        size_t length = 0;
        const vel_sockaddr* source = nullptr;
        // Read before the peek: once the poster is done, an empty box stays empty.
        const bool finished = done.load();
        if (vtpv3_metadata_mailbox_peek__control(box.get(), &bytes, &length, &source)) {
            ASSERT_EQ(source->in.port, length);
            for (size_t i = 1; i < length; ++i) {
                ASSERT_EQ(bytes[i], bytes[0]);
            }
            ++taken;
            // Released only after the bytes have been checked, as the poster may overwrite them
            // from this moment on.
            vtpv3_metadata_mailbox_release__control(box.get());
        } else if (finished) {
            break;
        }
        // Bounds the polling loop, so that a lost datagram or flag fails the test instead of
        // hanging it.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    processing.join();
    EXPECT_GT(taken, 0u);
    // Each of the 20000 posts was either taken or dropped. The sum is final only after the join.
    EXPECT_EQ(taken + box->dropped.load(), kPosts);
}
