/*
 * Checks the sape_socket_ functions against real UDP sockets on the loopback interface, from
 * wrapper identity and the refusal of empty wrappers to environment replacement, batches and
 * polling. A shared fixture gives each test two empty wrappers and afterwards closes their
 * sockets, frees them and restores the default environment, which is global to the process. Tests
 * that receive create a socket object, open it, bind it to port 0 and read back the port the
 * kernel chose before sending to it. The batch tests run once per environment, so both batch
 * implementations must give the same results. Reads that expect data are preceded by a wait with a
 * limit, so a lost datagram fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/cpp/sape_socket.h"

namespace {

// The wrappers are allocated by the member initializers, so they already exist when a derived
// fixture's SetUp runs.
struct WrapperFixture : ::testing::Test {
    SapeSocketWrapper* a = sape_socket_calloc();
    SapeSocketWrapper* b = sape_socket_calloc();
    void TearDown() override {
        // Closing must come before freeing, because freeing a wrapper leaves its descriptor open.
        // The results are ignored: a test may leave a wrapper empty, and closing that one answers
        // INVALIDPARAMETER.
        sape_socket_close(a);
        sape_socket_close(b);
        sape_socket_free(&a);
        sape_socket_free(&b);
        // Without this, an environment set by one test would still serve the tests that run after
        // it.
        SAPE::setSapeEnv(nullptr);
    }
};

TEST_F(WrapperFixture, CompareSeesSharedSocketsAsEqualAndNullVersusEmptyAsDifferent) {
    ASSERT_EQ(sape_socket_create(a, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_socket_compare(nullptr, nullptr), 1);
    EXPECT_EQ(sape_socket_compare(nullptr, b), 0);  // b is empty, not null
    EXPECT_EQ(sape_socket_compare(a, b), 0);
    ASSERT_EQ(sape_socket_copy(a, b), VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_socket_compare(a, b), 1);
    // Creating replaces only b's reference; a keeps the object the two shared, so they differ
    // again.
    ASSERT_EQ(sape_socket_create(b, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_socket_compare(a, b), 0);
}

TEST_F(WrapperFixture, UnopenedSocketObjectHasNoDescriptor) {
    EXPECT_EQ(sape_socket_is_invalid(a), 1);
    ASSERT_EQ(sape_socket_create(a, 0), VEL_ERR_SUCCESS);
    // Validity means that the wrapper holds a socket object, not that the socket is open: here it
    // is valid while its descriptor is still -1.
    EXPECT_EQ(sape_socket_is_invalid(a), 0);
    EXPECT_EQ(sape_socket_get_socket(a), -1);
    EXPECT_EQ(sape_socket_get_socket(nullptr), -1);
}

TEST_F(WrapperFixture, EmptyingTheLastWrapperLeavesTheDescriptorOpen) {
    ASSERT_EQ(sape_socket_create(a, 1), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_init_datagram(a, VEL_AF_INET), VEL_ERR_SUCCESS);
    // Taken now because the emptied wrapper no longer leads to the descriptor.
    int fd = sape_socket_get_socket(a);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sape_socket_set_invalid(a), VEL_ERR_SUCCESS);
    // F_GETFD fails with -1 on a closed descriptor, so any other result shows that it is still
    // open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor must stay open";
    // TearDown cannot reach this descriptor through the emptied wrapper, so the test closes it
    // itself.
    close(fd);
}

TEST_F(WrapperFixture, EveryOperationRefusesANullOrEmptyWrapper) {
    vel_sockaddr sa{};
    vel_interface iface{};
    char buf[4];
    size_t len = sizeof buf;
    // Nothing was created in a, so it stands for the empty case beside the null one. The cast
    // gives both list elements the same type, which the deduction of the list needs. The pointers
    // passed along are all non-null, which leaves the wrapper as the reason for a refusal.
    for (SapeSocketWrapper* w : {static_cast<SapeSocketWrapper*>(nullptr), a}) {
        EXPECT_EQ(sape_socket_init_datagram(w, VEL_AF_INET), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_close(w), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_get_peer_name(w, &sa), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_bind(w, &sa), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_connect(w, &sa), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_connect_datagram(w, &sa), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_connect_datagram_on_interface(w, &sa, &iface),
                  VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_blocking(w, 0), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_tos(w, 0x88), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_tos_and_priority(w, 0x88, 5), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_bind_to_interface(w, "lo"), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_reuse_address(w, 1), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_reuse_port(w, 1), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_multicast_all(w, 0), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_multicast_loopback(w, 0), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_set_multicast_interface(w, &iface), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_add_membership(w, htonl(0xEF000001), &iface),
                  VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_drop_membership(w, htonl(0xEF000001), &iface),
                  VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_recvfrom(w, buf, &len, &sa), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_send(w, buf, &len), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(sape_socket_sendto(w, buf, &len, &sa), VEL_ERR_INVALIDPARAMETER);
    }
}

// Counts the calls that reach it and answers NOTSUPPORTED to every one.
struct CountingEnv : SAPE::DefaultSapeEnv {
    int calls = 0;
    // Does not call the base, so the socket's mode stays as it was. The other operations, closing
    // included, still reach the socket through DefaultSapeEnv.
    vel_error_t socketSetBlocking(SapeSocketWrapper*, uint32_t) override {
        ++calls;
        return VEL_ERR_NOTSUPPORTED;
    }
};

TEST_F(WrapperFixture, OperationsFollowTheEnvironmentInUseAndNullRestoresTheDefault) {
    ASSERT_EQ(sape_socket_create(a, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_init_datagram(a, VEL_AF_INET), VEL_ERR_SUCCESS);
    // The test keeps its own reference, so the count can still be read after the global has let go
    // of the environment.
    auto env = std::make_shared<CountingEnv>();
    SAPE::setSapeEnv(env);
    EXPECT_EQ(sape_socket_set_blocking(a, 0), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(env->calls, 1);
    SAPE::setSapeEnv(nullptr);
    EXPECT_EQ(SAPE::gEnv, SAPE::gDefaultEnv);
    EXPECT_EQ(sape_socket_set_blocking(a, 0), VEL_ERR_SUCCESS);
    // Still 1: the successful call just before went to the default environment and not to this
    // one.
    EXPECT_EQ(env->calls, 1);
}

TEST_F(WrapperFixture, DatagramsMoveOverLoopbackThroughTheWrappers) {
    ASSERT_EQ(sape_socket_create(a, 1), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_init_datagram(a, VEL_AF_INET), VEL_ERR_SUCCESS);
    vel_sockaddr local{};
    ASSERT_EQ(vel_sockaddr_init_loopback(&local, VEL_AF_INET, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_bind(a, &local), VEL_ERR_SUCCESS);
    // Binding to port 0 lets the kernel pick a free port; local must then be overwritten with the
    // real one before b can connect to it.
    ASSERT_EQ(vel_socket_get_name(sape_socket_get_socket(a), &local), VEL_ERR_SUCCESS);

    ASSERT_EQ(sape_socket_create(b, 0), VEL_ERR_SUCCESS);
    // b was created but not initialized, so connecting has to open the descriptor as well.
    ASSERT_EQ(sape_socket_connect_datagram(b, &local), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_set_tos_and_priority(b, 0xB8, 5), VEL_ERR_SUCCESS);
    int prio = -1;
    socklen_t plen = sizeof prio;
    // On Linux, setting the TOS also changes the socket's priority, so the value is read back from
    // the kernel to see that the requested 5 is what remains.
    ASSERT_EQ(getsockopt(sape_socket_get_socket(b), SOL_SOCKET, SO_PRIORITY, &prio, &plen), 0);
    EXPECT_EQ(prio, 5);

    const char msg[] = "ramp";
    // Counts the terminating zero, 5 bytes for "ramp", so the received buffer can be compared as a
    // string.
    size_t len = sizeof msg;
    ASSERT_EQ(sape_socket_send(b, msg, &len), VEL_ERR_SUCCESS);
    char buf[16] = {};
    // The length is the room on the way in and the datagram's size on the way out, so it is set
    // again before each receive.
    len = sizeof buf;
    vel_sockaddr from{};
    vel_utime wait{2, 0};
    ASSERT_EQ(vel_socket_wait_for_read(sape_socket_get_socket(a), &wait), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_recvfrom(a, buf, &len, &from), VEL_ERR_SUCCESS);
    EXPECT_EQ(len, sizeof msg);
    EXPECT_STREQ(buf, "ramp");
    // The only datagram has been read. A blocking receive would now wait for another, while a
    // non-blocking one reports TIMEDOUT.
    ASSERT_EQ(sape_socket_set_blocking(a, 0), VEL_ERR_SUCCESS);
    len = sizeof buf;
    EXPECT_EQ(sape_socket_recvfrom(a, buf, &len, &from), VEL_ERR_TIMEDOUT);
}

// Batches through the system calls (the default environment) and through
// the one-datagram defaults that an environment replacing the single calls
// gets.
struct OneAtATimeEnv : SAPE::DefaultSapeEnv {
    // The qualified call skips the batch version of DefaultSapeEnv and runs the base class loop.
    // That loop calls the virtual single-datagram operations, which are still the real ones here,
    // so actual datagrams move.
    vel_error_t socketRecvBatch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* received) override {
        return SapeEnv::socketRecvBatch(w, batch, count, received);
    }
    vel_error_t socketSendBatch(SapeSocketWrapper* w, const Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* sent) override {
        return SapeEnv::socketSendBatch(w, batch, count, sent);
    }
};

// The parameter picks the environment: false keeps the default with its batch system calls, true
// installs OneAtATimeEnv.
struct BatchFixture : WrapperFixture, ::testing::WithParamInterface<bool> {
    vel_sockaddr a_addr{};
    vel_sockaddr b_addr{};
    void SetUp() override {
        if (GetParam()) {
            SAPE::setSapeEnv(std::make_shared<OneAtATimeEnv>());
        }
        // The addresses go in as pointers so that the loop fills the fixture's own fields, which
        // end up holding the ports actually bound.
        for (auto [w, addr] : {std::pair{a, &a_addr}, std::pair{b, &b_addr}}) {
            ASSERT_EQ(sape_socket_create(w, 1), VEL_ERR_SUCCESS);
            ASSERT_EQ(sape_socket_init_datagram(w, VEL_AF_INET), VEL_ERR_SUCCESS);
            ASSERT_EQ(vel_sockaddr_init_loopback(addr, VEL_AF_INET, 0), VEL_ERR_SUCCESS);
            ASSERT_EQ(sape_socket_bind(w, addr), VEL_ERR_SUCCESS);
            ASSERT_EQ(vel_socket_get_name(sape_socket_get_socket(w), addr), VEL_ERR_SUCCESS);
            // Lets a receive on a drained socket return TIMEDOUT instead of blocking the test.
            ASSERT_EQ(sape_socket_set_blocking(w, 0), VEL_ERR_SUCCESS);
        }
    }
    // Everything waiting on a, read in batches of `per_call`, waiting up to
    // two seconds for `expected` datagrams in all.
    std::vector<std::string> receive(uint32_t expected, uint32_t per_call,
                                     std::vector<uint32_t>* counts = nullptr) {
        std::vector<std::string> got;
        // Room for 32 datagrams of 64 bytes, so per_call must not exceed 32.
        char bufs[32][64];
        vel_sockaddr from[32];
        // One batch may bring fewer than expected, hence the loop. The last batch is not trimmed,
        // so surplus datagrams it picks up show in the result; after a timeout or an error the
        // result is short and the caller's comparison fails.
        while (got.size() < expected) {
            vel_utime wait{2, 0};
            if (vel_socket_wait_for_read(sape_socket_get_socket(a), &wait) != VEL_ERR_SUCCESS) {
                break;
            }
            Pelix::Platform::Datagram batch[32];
            for (uint32_t i = 0; i < per_call; ++i) {
                batch[i] = {bufs[i], sizeof bufs[i], &from[i]};
            }
            uint32_t n = 99;
            if (sape_socket_recv_batch(a, batch, per_call, &n) != VEL_ERR_SUCCESS) {
                break;
            }
            if (counts != nullptr) {
                counts->push_back(n);
            }
            for (uint32_t i = 0; i < n; ++i) {
                // length went in as the room of the buffer and has come back as the size of the
                // datagram.
                got.emplace_back(bufs[i], batch[i].length);
                EXPECT_EQ(vel_sockaddr_port(&from[i]), vel_sockaddr_port(&b_addr));
            }
        }
        return got;
    }
};

TEST_P(BatchFixture, BatchesCarryMoreDatagramsThanOneSystemCallTakes) {
    std::vector<std::string> sent;
    std::vector<Pelix::Platform::Datagram> batch;
    for (int i = 0; i < 20; ++i) {
        sent.push_back("datagram " + std::to_string(i));
    }
    // Pointers into the strings are taken only once sent is complete. A growing vector moves its
    // strings, and short ones may keep their text inside the object, which would leave earlier
    // pointers dangling.
    for (auto& text : sent) {
        batch.push_back({text.data(), text.size(), &a_addr});
    }
    uint32_t n = 0;
    ASSERT_EQ(sape_socket_send_batch(b, batch.data(), uint32_t(batch.size()), &n), VEL_ERR_SUCCESS);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(receive(20, 32), sent);
    // Drained: the next batch finds nothing and says so.
    char buf[8];
    Pelix::Platform::Datagram one{buf, sizeof buf, nullptr};
    // n still holds 20 from the send, so the zero checked next shows that a failing receive sets
    // the count too.
    EXPECT_EQ(sape_socket_recv_batch(a, &one, 1, &n), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(n, 0u);
}

TEST_P(BatchFixture, ASendBatchStopsAtTheDatagramThatFailsAndTheNextCallReportsIt) {
    // b is not connected: a datagram without a destination cannot go.
    char x[] = "x";
    char y[] = "y";
    const Pelix::Platform::Datagram batch[] = {{x, 1, &a_addr}, {x, 1, nullptr}, {y, 1, &a_addr}};
    // 99 is no possible count for three datagrams, so the 1 expected below must have been written
    // by the call.
    uint32_t n = 99;
    // The first datagram goes and the second fails; since one was sent, the call reports success
    // with a count of 1 and keeps the error back.
    ASSERT_EQ(sape_socket_send_batch(b, batch, 3, &n), VEL_ERR_SUCCESS);
    EXPECT_EQ(n, 1u);
    // Resuming at the failed datagram puts it first, so now the error comes out, with a count of
    // 0.
    EXPECT_NE(sape_socket_send_batch(b, batch + 1, 2, &n), VEL_ERR_SUCCESS);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(sape_socket_send_batch(b, batch + 2, 1, &n), VEL_ERR_SUCCESS);
    EXPECT_EQ(n, 1u);
    // One "x" and the "y": had the middle datagram gone out as well, the second entry would be
    // another "x".
    EXPECT_EQ(receive(2, 1), (std::vector<std::string>{"x", "y"}));
}

TEST_P(BatchFixture, AReceiveBatchEndsAtTheFirstShortCount) {
    char d[] = "d";
    const Pelix::Platform::Datagram batch[] = {{d, 1, &a_addr}, {d, 1, &a_addr}, {d, 1, &a_addr}};
    uint32_t n = 0;
    ASSERT_EQ(sape_socket_send_batch(b, batch, 3, &n), VEL_ERR_SUCCESS);
    std::vector<uint32_t> counts;
    // Three datagrams read two at a time: a full batch of 2 comes first and the remaining one
    // needs another call.
    EXPECT_EQ(receive(3, 2, &counts).size(), 3u);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), 2u);
}

// A datagram longer than its room arrives cut and marked so, among whole
// ones that are not.
TEST_P(BatchFixture, ADatagramLongerThanItsRoomIsMarkedTruncated) {
    std::string whole = "short";
    std::string longer(100, 'x');
    const Pelix::Platform::Datagram sent[] = {{whole.data(), whole.size(), &a_addr},
                                              {longer.data(), longer.size(), &a_addr},
                                              {whole.data(), whole.size(), &a_addr}};
    uint32_t n = 0;
    ASSERT_EQ(sape_socket_send_batch(b, sent, 3, &n), VEL_ERR_SUCCESS);
    char bufs[3][64];
    Pelix::Platform::Datagram got[3];
    uint32_t total = 0;
    // A batch may return fewer than asked for; three tries are enough even if each brings a single
    // datagram.
    for (int tries = 0; total < 3 && tries < 3; ++tries) {
        vel_utime wait{2, 0};
        ASSERT_EQ(vel_socket_wait_for_read(sape_socket_get_socket(a), &wait), VEL_ERR_SUCCESS);
        for (uint32_t i = total; i < 3; ++i) {
            // truncated starts as true, so finding it false on the whole datagrams proves that the
            // receive cleared it. Only slots from total onwards are prepared, which keeps earlier
            // results.
            got[i] = {bufs[i], sizeof bufs[i], nullptr, true};
        }
        ASSERT_EQ(sape_socket_recv_batch(a, got + total, 3 - total, &n), VEL_ERR_SUCCESS);
        total += n;
    }
    ASSERT_EQ(total, 3u);
    EXPECT_FALSE(got[0].truncated);
    EXPECT_TRUE(got[1].truncated);
    // The length is what was stored, 64 of the 100 bytes sent, so it stays within the buffer.
    EXPECT_EQ(got[1].length, sizeof bufs[1]);
    EXPECT_EQ(std::string(bufs[1], got[1].length), std::string(64, 'x'));
    EXPECT_FALSE(got[2].truncated);
    EXPECT_EQ(std::string(bufs[2], got[2].length), whole);
}

INSTANTIATE_TEST_SUITE_P(SystemCallsAndOneAtATime, BatchFixture, ::testing::Values(false, true));

TEST_F(WrapperFixture, PollFindsOnlyTheSocketsWithSomethingToRead) {
    // Never given a socket; it is the third, empty case, and the test frees it itself because the
    // fixture knows only a and b.
    SapeSocketWrapper* empty = sape_socket_calloc();
    vel_sockaddr addr[2];
    for (int i = 0; i < 2; ++i) {
        SapeSocketWrapper* w = i == 0 ? a : b;
        ASSERT_EQ(sape_socket_create(w, 1), VEL_ERR_SUCCESS);
        ASSERT_EQ(sape_socket_init_datagram(w, VEL_AF_INET), VEL_ERR_SUCCESS);
        ASSERT_EQ(vel_sockaddr_init_loopback(&addr[i], VEL_AF_INET, 0), VEL_ERR_SUCCESS);
        ASSERT_EQ(sape_socket_bind(w, &addr[i]), VEL_ERR_SUCCESS);
        ASSERT_EQ(vel_socket_get_name(sape_socket_get_socket(w), &addr[i]), VEL_ERR_SUCCESS);
    }
    const char msg[] = "here";
    size_t len = sizeof msg;
    ASSERT_EQ(sape_socket_sendto(a, msg, &len, &addr[1]), VEL_ERR_SUCCESS);
    vel_utime wait{2, 0};
    // The poll itself does not wait, so the datagram must have arrived at b first.
    ASSERT_EQ(vel_socket_wait_for_read(sape_socket_get_socket(b), &wait), VEL_ERR_SUCCESS);
    SapeSocketWrapper* const sockets[] = {a, b, empty};
    pollfd scratch[3];
    // 9 is neither answer, so the checks below show that each entry was written, including the one
    // for the empty wrapper.
    uint8_t readable[3] = {9, 9, 9};
    ASSERT_EQ(sape_sockets_poll_read(sockets, 3, scratch, readable), VEL_ERR_SUCCESS);
    EXPECT_EQ(readable[0], 0);
    EXPECT_EQ(readable[1], 1);
    EXPECT_EQ(readable[2], 0);
    EXPECT_EQ(sape_sockets_poll_read(nullptr, 3, scratch, readable), VEL_ERR_INVALIDPARAMETER);
    sape_socket_free(&empty);
}

}  // namespace
