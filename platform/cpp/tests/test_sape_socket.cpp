#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/cpp/sape_socket.h"

namespace {

struct WrapperFixture : ::testing::Test {
    SapeSocketWrapper* a = sape_socket_calloc();
    SapeSocketWrapper* b = sape_socket_calloc();
    void TearDown() override {
        sape_socket_close(a);
        sape_socket_close(b);
        sape_socket_free(&a);
        sape_socket_free(&b);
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
    ASSERT_EQ(sape_socket_create(b, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_socket_compare(a, b), 0);
}

TEST_F(WrapperFixture, UnopenedSocketObjectHasNoDescriptor) {
    EXPECT_EQ(sape_socket_is_invalid(a), 1);
    ASSERT_EQ(sape_socket_create(a, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_socket_is_invalid(a), 0);
    EXPECT_EQ(sape_socket_get_socket(a), -1);
    EXPECT_EQ(sape_socket_get_socket(nullptr), -1);
}

TEST_F(WrapperFixture, EmptyingTheLastWrapperLeavesTheDescriptorOpen) {
    ASSERT_EQ(sape_socket_create(a, 1), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_init_datagram(a, VEL_AF_INET), VEL_ERR_SUCCESS);
    int fd = sape_socket_get_socket(a);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sape_socket_set_invalid(a), VEL_ERR_SUCCESS);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor must stay open";
    close(fd);
}

TEST_F(WrapperFixture, EveryOperationRefusesANullOrEmptyWrapper) {
    vel_sockaddr sa{};
    vel_interface iface{};
    char buf[4];
    size_t len = sizeof buf;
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
    vel_error_t socketSetBlocking(SapeSocketWrapper*, uint32_t) override {
        ++calls;
        return VEL_ERR_NOTSUPPORTED;
    }
};

TEST_F(WrapperFixture, OperationsFollowTheEnvironmentInUseAndNullRestoresTheDefault) {
    ASSERT_EQ(sape_socket_create(a, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_init_datagram(a, VEL_AF_INET), VEL_ERR_SUCCESS);
    auto env = std::make_shared<CountingEnv>();
    SAPE::setSapeEnv(env);
    EXPECT_EQ(sape_socket_set_blocking(a, 0), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(env->calls, 1);
    SAPE::setSapeEnv(nullptr);
    EXPECT_EQ(SAPE::gEnv, SAPE::gDefaultEnv);
    EXPECT_EQ(sape_socket_set_blocking(a, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(env->calls, 1);
}

TEST_F(WrapperFixture, DatagramsMoveOverLoopbackThroughTheWrappers) {
    ASSERT_EQ(sape_socket_create(a, 1), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_init_datagram(a, VEL_AF_INET), VEL_ERR_SUCCESS);
    vel_sockaddr local{};
    ASSERT_EQ(vel_sockaddr_init_loopback(&local, VEL_AF_INET, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_bind(a, &local), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_socket_get_name(sape_socket_get_socket(a), &local), VEL_ERR_SUCCESS);

    ASSERT_EQ(sape_socket_create(b, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_connect_datagram(b, &local), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_set_tos_and_priority(b, 0xB8, 5), VEL_ERR_SUCCESS);
    int prio = -1;
    socklen_t plen = sizeof prio;
    ASSERT_EQ(getsockopt(sape_socket_get_socket(b), SOL_SOCKET, SO_PRIORITY, &prio, &plen), 0);
    EXPECT_EQ(prio, 5);

    const char msg[] = "ramp";
    size_t len = sizeof msg;
    ASSERT_EQ(sape_socket_send(b, msg, &len), VEL_ERR_SUCCESS);
    char buf[16] = {};
    len = sizeof buf;
    vel_sockaddr from{};
    vel_utime wait{2, 0};
    ASSERT_EQ(vel_socket_wait_for_read(sape_socket_get_socket(a), &wait), VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_socket_recvfrom(a, buf, &len, &from), VEL_ERR_SUCCESS);
    EXPECT_EQ(len, sizeof msg);
    EXPECT_STREQ(buf, "ramp");
    ASSERT_EQ(sape_socket_set_blocking(a, 0), VEL_ERR_SUCCESS);
    len = sizeof buf;
    EXPECT_EQ(sape_socket_recvfrom(a, buf, &len, &from), VEL_ERR_TIMEDOUT);
}

}  // namespace
