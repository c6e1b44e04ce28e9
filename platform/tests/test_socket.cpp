/*
 * The tests check a socket layer over the system's sockets: its own address record, then creation,
 * binding, transfer, waiting and options. Much of the work goes through real loopback or local
 * sockets, and results are compared with what the kernel reports. Three conventions run through
 * the calls: a create call wants a handle holding VEL_SOCKET_INVALID and leaves it so on failure;
 * lengths go in as capacity or amount and come back as the bytes moved; and the flags of a receive
 * record go in as requests and come back as what was delivered. Tests that create files in /tmp
 * remove them or let vel_socket_close do it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/vel_interface.h"
#include "platform/vel_socket.h"
#include "test_support/ts_temp_dir.h"

namespace {

// F_GETFD changes nothing and fails on a number that is not an open descriptor, which makes it a
// cheap probe.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Uses lstat, so the name itself is examined and a symbolic link is not followed.
bool file_exists(const char* path) {
    struct stat st {};
    return lstat(path, &st) == 0;
}

// A socket bound to an ephemeral loopback port, closed at the end of the test.
struct LoopbackSocket {
    vel_socket_t fd = VEL_SOCKET_INVALID;
    vel_sockaddr name{};
    LoopbackSocket() {
        // Port 0 lets the kernel pick a free port, so the real one is known just after the bind;
        // get_name then stores it in `name` for others to send to. EXPECT is used because the
        // ASSERT macros return from the function, which a constructor does not allow.
        vel_sockaddr any{};
        EXPECT_EQ(vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0), VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_socket_bind_datagram(&fd, &any), VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_socket_get_name(fd, &name), VEL_ERR_SUCCESS);
    }
    ~LoopbackSocket() { vel_socket_close(&fd); }
};

// The process id keeps test runs that overlap apart. Only the name is built; no file is created.
std::string temp_path(const char* tag) {
    return std::string("/tmp/vel_sock_test_") + tag + "_" + std::to_string(getpid());
}

// --- Addresses ----------------------------------------------------------------------------

TEST(SockaddrText, RendersAddressesPathsAndEmptyRecords) {
    char buf[64];
    vel_sockaddr sa{};
    ASSERT_EQ(vel_sockaddr_init(&sa, VEL_AF_INET, "127.0.0.1", 4444), VEL_ERR_SUCCESS);
    // The length shown is that of the internet record, 16 bytes, not of the text.
    EXPECT_STREQ(vel_sockaddr_to_string(&sa, buf, sizeof buf), "127.0.0.1:4444 (len=16)");
    EXPECT_STREQ(vel_sockaddr_host_str(&sa, buf, sizeof buf), "127.0.0.1");
    // Too small for the dotted text: the empty text, not a cut address.
    char small[15];
    EXPECT_STREQ(vel_sockaddr_to_string(&sa, small, sizeof small), "");

    ASSERT_EQ(vel_sockaddr_init_unix(&sa, "/tmp/some.sock"), VEL_ERR_SUCCESS);
    EXPECT_STREQ(vel_sockaddr_to_string(&sa, buf, sizeof buf), "/tmp/some.sock");

    vel_sockaddr empty{};
    EXPECT_STREQ(vel_sockaddr_to_string(&empty, buf, sizeof buf), "");
}

TEST(SockaddrInit, ChecksFamiliesAndText) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to plain function pointers, which lets one table drive
        // three initialisers with different arguments.
        vel_error_t (*init)(vel_sockaddr*);
        vel_error_t expected;
    };
    // Families are given as raw numbers, so that values without a constant can be tried too. The
    // same family can fail differently: 0 is an invalid parameter for the first two initialisers
    // and not supported for the loopback one. Text with three parts, "1.2.3", is refused.
    const Case cases[] = {
        {"unspec none", [](vel_sockaddr* s) { return vel_sockaddr_init_unspec(s, 0, 1); },
         VEL_ERR_INVALIDPARAMETER},
        {"unspec local", [](vel_sockaddr* s) { return vel_sockaddr_init_unspec(s, 1, 1); },
         VEL_ERR_NOTSUPPORTED},
        {"unspec inet", [](vel_sockaddr* s) { return vel_sockaddr_init_unspec(s, 2, 1); },
         VEL_ERR_SUCCESS},
        {"text none", [](vel_sockaddr* s) { return vel_sockaddr_init(s, 0, "1.2.3.4", 1); },
         VEL_ERR_INVALIDPARAMETER},
        {"text ipv6", [](vel_sockaddr* s) { return vel_sockaddr_init(s, 30, "1.2.3.4", 1); },
         VEL_ERR_NOTSUPPORTED},
        {"text bad", [](vel_sockaddr* s) { return vel_sockaddr_init(s, 2, "1.2.3", 1); },
         VEL_ERR_INVALIDPARAMETER},
        {"text null", [](vel_sockaddr* s) { return vel_sockaddr_init(s, 2, nullptr, 1); },
         VEL_ERR_INVALIDPARAMETER},
        {"loopback none", [](vel_sockaddr* s) { return vel_sockaddr_init_loopback(s, 0, 1); },
         VEL_ERR_NOTSUPPORTED},
    };
    for (const Case& c : cases) {
        vel_sockaddr sa;
        // The record starts full of 0xaa, so a zeroed record after a failure proves that the
        // initialiser cleared it and did not just leave it alone. Callers can therefore rely on a
        // failed record having no family.
        std::memset(&sa, 0xaa, sizeof sa);
        EXPECT_EQ(c.init(&sa), c.expected) << c.what;
        if (c.expected != VEL_ERR_SUCCESS) {
            vel_sockaddr zero{};
            EXPECT_EQ(std::memcmp(&sa, &zero, sizeof sa), 0) << c.what << ": record not zeroed";
        }
    }
    vel_sockaddr sa{};
    ASSERT_EQ(vel_sockaddr_init_unspec(&sa, VEL_AF_INET, 9), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&sa));
    // Ports are passed and read in host order; the second getter returns the stored form, where 9
    // is the bytes 00 09.
    EXPECT_EQ(vel_sockaddr_port(&sa), 9);
    EXPECT_EQ(vel_sockaddr_port_netorder(&sa), htons(9));
}

TEST(SockaddrInit, InetLayoutIsTheBsdOne) {
    vel_sockaddr sa{};
    // Address and port use distinct bytes, so a swapped order cannot pass unnoticed.
    ASSERT_EQ(vel_sockaddr_init(&sa, VEL_AF_INET, "10.1.2.3", 0x1234), VEL_ERR_SUCCESS);
    // The first byte is a length and the second the family, whereas Linux keeps a two-byte family
    // there. The record therefore has to be converted before it goes to a system call and cannot
    // simply be cast.
    const uint8_t expected[16] = {
        16,                            // length
        2,                             // family
        0x12, 0x34,                    // port, network order
        10,   1,    2, 3,              // address, network order
        0,    0,    0, 0, 0, 0, 0, 0,  // zero
    };
    // Compares the 16 bytes of the internet form; the record itself is larger, since it also has
    // to hold a local path.
    EXPECT_EQ(std::memcmp(&sa, expected, sizeof expected), 0);
}

// The working folder for a scope, given back at its end.
class InFolder {
  public:
    explicit InFolder(const std::string& folder)
        : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // The current folder is opened before the change, as there would be no way back otherwise.
        // If that open fails, the && stops the chdir and the working folder is untouched.
        ok_ = saved_ >= 0 && chdir(folder.c_str()) == 0;
    }
    ~InFolder() {
        if (saved_ >= 0) {
            // Going back through the descriptor does not depend on the old folder's path. The
            // working folder belongs to the whole process, so later tests would see a folder that
            // was not given back.
            EXPECT_EQ(fchdir(saved_), 0);
            close(saved_);
        }
    }
    // A copy would hold the same descriptor and close it a second time.
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
    bool ok() const { return ok_; }

  private:
    int saved_;
    bool ok_ = false;
};

TEST(SockaddrUnix, PathLengthLimits) {
    // One slash and 102 letters make 103 characters, the longest path the record takes.
    std::string path103 = "/" + std::string(102, 'a');
    vel_sockaddr sa{};
    ASSERT_EQ(vel_sockaddr_init_unix(&sa, path103.c_str()), VEL_ERR_SUCCESS);
    // 103 characters, a terminator and the two leading bytes for length and family give 106.
    EXPECT_EQ(sa.len, 106);
    EXPECT_EQ(sa.family, VEL_AF_LOCAL);
    EXPECT_STREQ(vel_sockaddr_unix_path(&sa), path103.c_str());

    // One character more, 104, leaves no room for the terminator. It is refused outright and not
    // shortened.
    std::string path104 = path103 + "b";
    EXPECT_EQ(vel_sockaddr_init_unix(&sa, path104.c_str()), VEL_ERR_TRUNCATED);
    EXPECT_STREQ(vel_sockaddr_unix_path(&sa), "") << "a cut path would name another file";

    // A relative path is taken from the working directory, so the case runs
    // in folders of its own: where the test binary lies must not matter.
    vek_test::TempDir short_dir("vel_sock_");
    ASSERT_TRUE(short_dir.ok());
    {
        // The inner scope puts the old folder back before the next step, and before short_dir ends
        // and its folder goes away.
        InFolder here(short_dir.path());
        ASSERT_TRUE(here.ok());
        ASSERT_EQ(vel_sockaddr_init_unix(&sa, "rel.sock"), VEL_ERR_SUCCESS);
        // The stored path is absolute, so the address keeps naming the same file after the working
        // folder changes.
        EXPECT_EQ(std::string(vel_sockaddr_unix_path(&sa)), short_dir.path() + "/rel.sock");
    }
    // From a folder whose path leaves no room for the name, it is refused.
    std::string deep = short_dir.path();
    // Each round adds 21 characters and creates that level, so the loop ends with a length from
    // 100 to 120. With the 9 characters of "/rel.sock" that is at least 109, over the limit of
    // 103. The name itself is short, so the folder must be what counts.
    while (deep.size() < 100) {
        deep += "/" + std::string(20, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    {
        InFolder there(deep);
        ASSERT_TRUE(there.ok());
        EXPECT_EQ(vel_sockaddr_init_unix(&sa, "rel.sock"), VEL_ERR_TRUNCATED);
    }

    vel_sockaddr inet{};
    vel_sockaddr_init_loopback(&inet, VEL_AF_INET, 1);
    // The path calls check the family: on an internet record the setter refuses and the getter
    // returns null, so a caller must not use its result unchecked.
    EXPECT_EQ(vel_sockaddr_set_unix_path(&inet, "/x"), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_sockaddr_unix_path(&inet), nullptr);
    // The reverse case: `sa` holds no internet address, so there is no port to set.
    EXPECT_EQ(vel_sockaddr_set_port(&sa, 1), VEL_ERR_AFNOSUPPORT);
}

TEST(SockaddrUnix, NullPathMakesAUniqueFileInTmp) {
    vel_sockaddr sa{};
    // A null path asks for a generated one. The file is really created, which reserves the name,
    // so whoever asked has to remove it.
    ASSERT_EQ(vel_sockaddr_init_unix(&sa, nullptr), VEL_ERR_SUCCESS);
    std::string path = vel_sockaddr_unix_path(&sa);
    // "/tmp/s" has 6 characters and the random part 6 more, 12 in total.
    ASSERT_EQ(path.size(), 12u);
    EXPECT_EQ(path.substr(0, 6), "/tmp/s");
    // The random part may itself hold an X; it just cannot be the template.
    EXPECT_NE(path, "/tmp/sXXXXXX");
    // Same sum as for a given path: 12 characters, a terminator and two leading bytes.
    EXPECT_EQ(sa.len, 15);
    EXPECT_TRUE(file_exists(path.c_str()));
    unlink(path.c_str());
}

TEST(SockaddrUnix, UniquePathBufferSizes) {
    char buf[64];
    // The path takes 12 characters and a terminator, so 12 bytes are one too few and 13 are just
    // enough.
    EXPECT_EQ(vel_get_unique_unix_path(buf, 12), VEL_ERR_NOBUFS);
    ASSERT_EQ(vel_get_unique_unix_path(buf, 13), VEL_ERR_SUCCESS);
    EXPECT_EQ(strlen(buf), 12u);
    unlink(buf);

    EXPECT_EQ(vel_get_prefixed_unique_unix_path("", buf, sizeof buf), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_get_prefixed_unique_unix_path("/tmp", buf, 12), VEL_ERR_NOBUFS);
    // With the prefix "/tmp" the limits are the same, 12 refused and 13 accepted.
    ASSERT_EQ(vel_get_prefixed_unique_unix_path("/tmp", buf, 13), VEL_ERR_SUCCESS);
    EXPECT_TRUE(file_exists(buf));
    unlink(buf);
    // The folder must already exist: the call makes a file in it, not the folder itself. The
    // buffer is large enough here, so the error is about the folder.
    EXPECT_EQ(vel_get_prefixed_unique_unix_path("/nonexistent-dir", buf, sizeof buf),
              VEL_ERR_NODATA);
}

TEST(SockaddrCompare, PortsMatterForEqualButNotForAddrEqual) {
    vel_sockaddr a{}, b{};
    vel_sockaddr_init(&a, VEL_AF_INET, "192.168.1.5", 1);
    vel_sockaddr_init(&b, VEL_AF_INET, "192.168.1.5", 2);
    // Same host with ports 1 and 2: the full comparison tells them apart, the address comparison
    // does not look at the port. Once both ports are 1 the records are equal.
    EXPECT_FALSE(vel_sockaddr_equal(&a, &b));
    EXPECT_TRUE(vel_sockaddr_addr_equal(&a, &b));
    vel_sockaddr_set_port(&b, 1);
    EXPECT_TRUE(vel_sockaddr_equal(&a, &b));

    vel_sockaddr u1{}, u2{};
    vel_sockaddr_init_unix(&u1, "/tmp/a");
    vel_sockaddr_init_unix(&u2, "/tmp/a");
    EXPECT_TRUE(vel_sockaddr_equal(&u1, &u2));
    // The address comparison is about internet addresses, so two identical local paths do not
    // match there, although the full comparison accepts them.
    EXPECT_FALSE(vel_sockaddr_addr_equal(&u1, &u2));

    vel_sockaddr none{};
    // A record without a family equals nothing, not even itself, so two unset addresses are not
    // taken for the same peer.
    EXPECT_FALSE(vel_sockaddr_equal(&none, &none));
    EXPECT_FALSE(vel_sockaddr_equal(&a, nullptr));

    // A bogus length byte cannot take the comparison past the record.
    a.len = 255;
    b.len = 255;
    EXPECT_TRUE(vel_sockaddr_equal(&a, &b));
}

TEST(SockaddrPredicates, Table) {
    struct Case {
        const char* text;
        bool multicast, loopback, local, zero, loopback_net;
    };
    const Case cases[] = {
        {"224.0.0.1", true, false, false, false, false},
        {"239.255.255.255", true, false, false, false, false},
        {"223.255.255.255", false, false, false, false, false},
        {"240.0.0.0", false, false, false, false, false},
        {"127.0.0.1", false, true, true, false, true},
        {"127.0.0.2", false, false, false, false, true},
        {"127.255.255.255", false, false, false, false, true},
        {"128.0.0.1", false, false, false, false, false},
        {"0.0.0.0", false, false, false, true, false},
    };
    for (const Case& c : cases) {
        vel_sockaddr sa{};
        ASSERT_EQ(vel_sockaddr_init(&sa, VEL_AF_INET, c.text, 0), VEL_ERR_SUCCESS) << c.text;
        EXPECT_EQ(vel_sockaddr_is_multicast(&sa), c.multicast) << c.text;
        // This variant takes the bare address in network order, as the record stores it, and must
        // agree with the one above.
        EXPECT_EQ(vel_inaddr_is_multicast(sa.in.addr), c.multicast) << c.text;
        EXPECT_EQ(vel_sockaddr_is_loopback(&sa), c.loopback) << c.text;
        EXPECT_EQ(vel_sockaddr_is_local(&sa), c.local) << c.text;
        EXPECT_EQ(vel_sockaddr_is_zero_addr(&sa), c.zero) << c.text;
        EXPECT_EQ(vel_sockaddr_is_loopback_net(&sa), c.loopback_net) << c.text;
    }
    vel_sockaddr u{};
    vel_sockaddr_init_unix(&u, "/tmp/x");
    // A local-domain address counts as local whatever its path, since such sockets do not leave
    // the machine.
    EXPECT_TRUE(vel_sockaddr_is_local(&u));
    vel_sockaddr none{};
    // A record without a family counts as a zero address as well, so a true result does not prove
    // that an internet address is present.
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&none));
}

TEST(SockaddrFromSystem, TakesOnlyKnownFamiliesAndNeverMoreThanTheRecordHolds) {
    vel_sockaddr sa{};
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    in.sin_addr.s_addr = htonl(0x0a000001);
    ASSERT_EQ(vel_sockaddr_init_struct_sockaddr(&sa, reinterpret_cast<sockaddr*>(&in), sizeof in),
              VEL_ERR_SUCCESS);
    // The system structure on Linux has no length byte, so the conversion fills in 16 itself.
    EXPECT_EQ(sa.len, 16);
    EXPECT_EQ(vel_sockaddr_port(&sa), 80);
    // The address is carried over in network order without a swap.
    EXPECT_EQ(sa.in.addr, htonl(0x0a000001));

    // Eight bytes do not cover a sockaddr_in, so the call must refuse before it reads the rest.
    // The record held a valid address until now and loses it, as the next check shows.
    EXPECT_EQ(vel_sockaddr_init_struct_sockaddr(&sa, reinterpret_cast<sockaddr*>(&in), 8),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(sa.family, VEL_AF_UNSPEC);

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(vel_sockaddr_init_struct_sockaddr(&sa, reinterpret_cast<sockaddr*>(&in6), sizeof in6),
              VEL_ERR_AFNOSUPPORT);

    // A full, unterminated system path is longer than the record can hold.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // On Linux sun_path has 108 bytes, more than the 103 characters the record takes. Filling it
    // completely also removes the terminator, so the conversion has to go by the given length.
    std::memset(un.sun_path, 'p', sizeof un.sun_path);
    EXPECT_EQ(vel_sockaddr_init_struct_sockaddr(&sa, reinterpret_cast<sockaddr*>(&un), sizeof un),
              VEL_ERR_TRUNCATED);
    EXPECT_EQ(sa.family, VEL_AF_UNSPEC);

    // The path ends where the given length ends, terminator or not.
    std::memcpy(un.sun_path, "/tmp/abc", 8);
    // The bytes after the eight copied ones are still 'p'. Reading up to a terminator instead of
    // the given length would yield "/tmp/abcppp" and so on.
    ASSERT_EQ(vel_sockaddr_init_struct_sockaddr(&sa, reinterpret_cast<sockaddr*>(&un),
                                                offsetof(sockaddr_un, sun_path) + 8),
              VEL_ERR_SUCCESS);
    EXPECT_STREQ(vel_sockaddr_unix_path(&sa), "/tmp/abc");
    // 8 characters, a terminator and two leading bytes.
    EXPECT_EQ(sa.len, 11);
}

TEST(InetText, ParsesOnlyDottedQuadsAndFormatsIntoSixteenBytes) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t host_order;
    };
    // Four decimal parts from 0 to 255 and nothing after them are accepted. The classic inet_aton
    // is looser and takes short forms such as "127.1" and hexadecimal parts; here both are
    // refused.
    const Case cases[] = {
        {"192.168.1.5", true, 0xc0a80105},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xffffffff},
        {"256.0.0.1", false, 0},
        {"127.1", false, 0},
        {"1.2.3.4 x", false, 0},
        {"0x7f.0.0.1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t a = 0;
        vel_error_t err = vel_inet_aton(c.text, &a);
        EXPECT_EQ(err, c.ok ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDPARAMETER) << c.text;
        if (c.ok) {
            EXPECT_EQ(ntohl(a), c.host_order) << c.text;
        }
    }
    uint32_t a = 0;
    EXPECT_EQ(vel_inet_aton(nullptr, &a), VEL_ERR_INVALIDPARAMETER);

    char buf[16];
    ASSERT_EQ(vel_inet_aton("192.168.1.5", &a), VEL_ERR_SUCCESS);
    EXPECT_STREQ(vel_inet_ntoa(a, buf, 16), "192.168.1.5");
    EXPECT_EQ(vel_inet_ntoa(a, buf, 15), nullptr);
    EXPECT_STREQ(vel_inet_ntoa(htonl(0x0a000001), buf, 16), "10.0.0.1");
}

// --- Sockets ------------------------------------------------------------------------------

TEST(Socket, DatagramRoundTripOnLoopbackReportsTheSource) {
    // The sender is bound too, so its port is known and the reported source can be compared with
    // it.
    LoopbackSocket rx, tx;
    ASSERT_TRUE(vel_socket_is_valid(rx.fd));
    ASSERT_NE(vel_sockaddr_port(&rx.name), 0);
    size_t len = 5;
    ASSERT_EQ(vel_socket_sendto(tx.fd, "hello", &len, &rx.name), VEL_ERR_SUCCESS);
    EXPECT_EQ(len, 5u);

    char buf[16];
    vel_sockaddr from{};
    // Before a receive `len` must be set to the buffer's size again, because the previous call
    // left its byte count there.
    len = sizeof buf;
    ASSERT_EQ(vel_socket_recvfrom(rx.fd, buf, &len, &from), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "hello");
    EXPECT_TRUE(vel_sockaddr_equal(&from, &tx.name));
}

TEST(Socket, ConnectedDatagramAndPeerName) {
    LoopbackSocket rx;
    vel_socket_t tx = VEL_SOCKET_INVALID;
    // Connecting a datagram socket sends nothing; it fixes the peer, so the plain send below needs
    // no address.
    ASSERT_EQ(vel_socket_connect_datagram(&tx, &rx.name), VEL_ERR_SUCCESS);
    vel_sockaddr peer{};
    ASSERT_EQ(vel_socket_get_peer_name(tx, &peer), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_sockaddr_equal(&peer, &rx.name));
    size_t len = 3;
    ASSERT_EQ(vel_socket_send(tx, "abc", &len), VEL_ERR_SUCCESS);
    char buf[8];
    len = sizeof buf;
    // A peek leaves the datagram queued, which is why the ordinary receive after it still gets
    // "abc".
    ASSERT_EQ(vel_socket_recv_peek_no_wait(rx.fd, buf, &len), VEL_ERR_SUCCESS);
    EXPECT_EQ(len, 3u);
    len = sizeof buf;
    ASSERT_EQ(vel_socket_recv(rx.fd, buf, &len), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "abc");
    // Nothing left: a receive that does not wait times out at once.
    len = sizeof buf;
    EXPECT_EQ(vel_socket_recv_peek_no_wait(rx.fd, buf, &len), VEL_ERR_TIMEDOUT);
    vel_socket_close(&tx);
}

// A datagram longer than the buffer is reported cut by every receive that
// takes it (a peek only looks at part of it), with its first bytes and its
// sender.
TEST(Socket, ADatagramLongerThanTheBufferIsReportedTruncated) {
    LoopbackSocket rx, tx;
    // Switches on the packet information that the receive with a destination needs further down;
    // the other receives work without it.
    ASSERT_EQ(vel_socket_set_recv_destination(rx.fd, 1), VEL_ERR_SUCCESS);
    auto send = [&] {
        // The count is both input and output, so it is set afresh for each send. An ASSERT in here
        // leaves just the lambda, not the test.
        size_t n = 6;
        ASSERT_EQ(vel_socket_sendto(tx.fd, "abcdef", &n, &rx.name), VEL_ERR_SUCCESS);
    };
    char buf[4];
    size_t len = sizeof buf;
    vel_sockaddr from{};
    send();
    // Four of the six bytes are seen, yet a peek calls that success: the datagram is still whole
    // in the queue. The receive after it discards "ef" for good, and that loss is what
    // VEL_ERR_TRUNCATED reports.
    EXPECT_EQ(vel_socket_recv_peek_no_wait(rx.fd, buf, &len), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_recv(rx.fd, buf, &len), VEL_ERR_TRUNCATED);
    EXPECT_EQ(std::string(buf, len), "abcd");
    send();
    len = sizeof buf;
    EXPECT_EQ(vel_socket_recvfrom(rx.fd, buf, &len, &from), VEL_ERR_TRUNCATED);
    EXPECT_EQ(std::string(buf, len), "abcd");
    EXPECT_TRUE(vel_sockaddr_equal(&from, &tx.name));
    send();
    vel_recv_destination rd{};
    rd.flags = VEL_RECV_DEST_SOURCE | VEL_RECV_DEST_DESTINATION;
    len = sizeof buf;
    EXPECT_EQ(vel_socket_recv_destination(rx.fd, buf, &len, &rd), VEL_ERR_TRUNCATED);
    EXPECT_EQ(std::string(buf, len), "abcd");
    // Truncation concerns the payload alone. Source and destination are delivered in full, so a
    // caller can still use them despite the error.
    EXPECT_EQ(rd.flags, static_cast<uint32_t>(VEL_RECV_DEST_SOURCE | VEL_RECV_DEST_DESTINATION));
    // One that fits exactly is whole.
    size_t n = 4;
    // Four bytes into a buffer of four is the limit case: a full buffer by itself must not be
    // taken for a cut datagram.
    ASSERT_EQ(vel_socket_sendto(tx.fd, "wxyz", &n, &rx.name), VEL_ERR_SUCCESS);
    len = sizeof buf;
    EXPECT_EQ(vel_socket_recvfrom(rx.fd, buf, &len, &from), VEL_ERR_SUCCESS);
    EXPECT_EQ(len, 4u);
}

TEST(Socket, RefusesMissingArgumentsAndSetHandles) {
    LoopbackSocket s;
    char buf[4];
    size_t len = sizeof buf;
    // One argument at a time is bad in the calls that follow, so the error can be traced to that
    // argument.
    EXPECT_EQ(vel_socket_recv(-1, buf, &len), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_recv(s.fd, nullptr, &len), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_send(s.fd, nullptr, &len), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_sendto(s.fd, buf, &len, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_bind(-1, &s.name), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_connect(s.fd, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_get_name(-1, &s.name), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_init_datagram(nullptr, VEL_AF_INET), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_close(nullptr), VEL_ERR_INVALIDPARAMETER);
    vel_socket_t none = VEL_SOCKET_INVALID;
    // Closing a handle that holds no socket succeeds, while a null pointer to the handle is an
    // error. Cleanup code can thus close without checking first.
    EXPECT_EQ(vel_socket_close(&none), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_init_datagram(&none, 30), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(none, VEL_SOCKET_INVALID);

    // A handle that already holds a socket is refused and the socket left alone.
    vel_socket_t held = s.fd;
    // The create calls write the new socket into the handle. Accepting one in use would overwrite
    // the number of an open socket and leave no way to close it.
    EXPECT_EQ(vel_socket_bind_datagram(&held, &s.name), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_connect_datagram(&held, &s.name), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_init_datagram(&held, VEL_AF_INET), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(held, s.fd);
    EXPECT_TRUE(is_open(s.fd));
}

TEST(Socket, FailedCreateAndConnectLeavesNoSocket) {
    vel_sockaddr missing{};
    ASSERT_EQ(vel_sockaddr_init_unix(&missing, temp_path("missing").c_str()), VEL_ERR_SUCCESS);
    vel_socket_t s = VEL_SOCKET_INVALID;
    // The socket has to exist before the connect can fail, so the call must close it again and put
    // the handle back. The next step reuses `s` and depends on that.
    EXPECT_EQ(vel_socket_connect_datagram(&s, &missing), VEL_ERR_NOTFOUND);
    EXPECT_EQ(s, VEL_SOCKET_INVALID);

    // The port is taken by another socket without address reuse.
    LoopbackSocket taken;
    // `taken` keeps its port until the end of the test, so the bind is sure to collide.
    EXPECT_EQ(vel_socket_bind_datagram(&s, &taken.name), VEL_ERR_ADDRINUSE);
    EXPECT_EQ(s, VEL_SOCKET_INVALID);
}

TEST(SocketLocal, CloseRemovesTheBoundPathsFile) {
    std::string path = temp_path("close");
    vel_sockaddr sa{};
    ASSERT_EQ(vel_sockaddr_init_unix(&sa, path.c_str()), VEL_ERR_SUCCESS);
    vel_socket_t s = VEL_SOCKET_INVALID;
    ASSERT_EQ(vel_socket_bind_datagram(&s, &sa), VEL_ERR_SUCCESS);
    // Binding a local socket creates a file at its path, and the system does not remove that file
    // when the descriptor closes.
    EXPECT_TRUE(file_exists(path.c_str()));
    vel_sockaddr own{};
    ASSERT_EQ(vel_socket_get_name(s, &own), VEL_ERR_SUCCESS);
    // The name read back from the system equals the record that was bound, with length and path
    // included.
    EXPECT_TRUE(vel_sockaddr_equal(&own, &sa));
    // The library's close removes the file as well as closing the socket, so a later bind finds
    // the path free.
    EXPECT_EQ(vel_socket_close(&s), VEL_ERR_SUCCESS);
    EXPECT_EQ(s, VEL_SOCKET_INVALID);
    EXPECT_FALSE(file_exists(path.c_str()));
}

TEST(SocketLocal, BindReplacesAStaleSocketButNotAnOrdinaryFile) {
    std::string path = temp_path("stale");
    vel_sockaddr sa{};
    ASSERT_EQ(vel_sockaddr_init_unix(&sa, path.c_str()), VEL_ERR_SUCCESS);

    // An earlier run that ended without closing leaves its socket file.
    vel_socket_t old = VEL_SOCKET_INVALID;
    ASSERT_EQ(vel_socket_bind_datagram(&old, &sa), VEL_ERR_SUCCESS);
    // The plain system close goes past vel_socket_close and so leaves the file behind.
    close(old);
    ASSERT_TRUE(file_exists(path.c_str()));
    vel_socket_t s = VEL_SOCKET_INVALID;
    // The system refuses to bind to a path that exists, so success means the old socket file was
    // removed first.
    EXPECT_EQ(vel_socket_bind_datagram(&s, &sa), VEL_ERR_SUCCESS);
    vel_socket_close(&s);

    // The path is free at this point because vel_socket_close removed the socket file; fopen now
    // creates an ordinary one there.
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep me", f);
    std::fclose(f);
    // Just a leftover socket may be replaced. Anything else at the path may be someone's data, so
    // the bind fails and the handle stays empty.
    EXPECT_EQ(vel_socket_bind_datagram(&s, &sa), VEL_ERR_ADDRINUSE);
    EXPECT_EQ(s, VEL_SOCKET_INVALID);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // "keep me" is 7 bytes, so the file was neither removed nor cut.
    EXPECT_EQ(st.st_size, 7);
    unlink(path.c_str());
}

TEST(SocketLocal, AutoBindTakesAUniquePathThatPeersCanReach) {
    vel_socket_t s = VEL_SOCKET_INVALID;
    // Automatic binding exists for local sockets, not for internet ones. The refusal leaves `s`
    // empty, so the next call can use it.
    EXPECT_EQ(vel_socket_bind_auto_datagram(&s, VEL_AF_INET, nullptr), VEL_ERR_NOTSUPPORTED);
    vel_sockaddr sa{};
    ASSERT_EQ(vel_socket_bind_auto_datagram(&s, VEL_AF_LOCAL, &sa), VEL_ERR_SUCCESS);
    std::string path = vel_sockaddr_unix_path(&sa);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The path must hold a socket, not the ordinary file that a request for a unique path leaves
    // behind.
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    vel_socket_t peer = VEL_SOCKET_INVALID;
    ASSERT_EQ(vel_socket_connect_datagram(&peer, &sa), VEL_ERR_SUCCESS);
    size_t len = 2;
    ASSERT_EQ(vel_socket_send(peer, "hi", &len), VEL_ERR_SUCCESS);
    char buf[4];
    len = sizeof buf;
    // Left without a value on purpose: the family checked below must have been written by the
    // receive.
    vel_sockaddr from;
    ASSERT_EQ(vel_socket_recvfrom(s, buf, &len, &from), VEL_ERR_SUCCESS);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(from.family, VEL_AF_UNSPEC);  // an unnamed sender has no address
    vel_socket_close(&peer);
    vel_socket_close(&s);
    // The generated path is removed on close just like one the caller chose.
    EXPECT_FALSE(file_exists(path.c_str()));
}

TEST(SocketPair, SendsBothWaysAndSurvivesAClosedPeer) {
    vel_socket_t pair[2];
    ASSERT_EQ(vel_socket_pair(pair), VEL_ERR_SUCCESS);
    size_t len = 1;
    ASSERT_EQ(vel_socket_send(pair[0], "x", &len), VEL_ERR_SUCCESS);
    char c = 0;
    len = 1;
    ASSERT_EQ(vel_socket_recv(pair[1], &c, &len), VEL_ERR_SUCCESS);
    EXPECT_EQ(c, 'x');
    // Writing to a stream whose reader is gone is an error, not a signal.
    vel_socket_close(&pair[1]);
    len = 1;
    // On Linux such a write can raise SIGPIPE, which ends the process by default, so getting this
    // far is part of the test. The exact error is left open.
    EXPECT_NE(vel_socket_send(pair[0], "y", &len), VEL_ERR_SUCCESS);
    vel_socket_close(&pair[0]);
}

TEST(SocketWait, TimesOutOrMarksTheSocketsThatAreNotReadable) {
    LoopbackSocket a, b;
    // 20000 microseconds are 20 ms, long enough to wait for real and short enough not to slow the
    // run.
    const vel_utime short_wait{0, 20000};
    EXPECT_EQ(vel_socket_wait_for_read(a.fd, &short_wait), VEL_ERR_TIMEDOUT);

    size_t len = 1;
    // `a` sends to `b`, so `b` becomes readable and `a` does not.
    ASSERT_EQ(vel_socket_sendto(a.fd, "z", &len, &b.name), VEL_ERR_SUCCESS);
    vel_socket_t set[3] = {a.fd, -1, b.fd};
    const vel_utime bound{5, 0};
    // The array is changed in place: entries that are not readable become -1 and those already -1
    // are passed over, so {a, -1, b} comes back as {-1, -1, b}. A caller that waits again must
    // fill the array anew. The five-second bound is reached only if the datagram gets lost.
    ASSERT_EQ(vel_sockets_wait_for_read(set, 3, &bound), VEL_ERR_SUCCESS);
    EXPECT_EQ(set[0], -1);
    EXPECT_EQ(set[1], -1);
    EXPECT_EQ(set[2], b.fd);

    // With a count of zero the call is a plain sleep that ends in a timeout, and the null array is
    // not an error. With a count of one it is.
    EXPECT_EQ(vel_sockets_wait_for_read(nullptr, 0, &short_wait), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(vel_sockets_wait_for_read(nullptr, 1, &short_wait), VEL_ERR_INVALIDPARAMETER);
}

TEST(SocketWait, TakesDescriptorsBeyondTheSelectLimit) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // An fd_set has bits for descriptors below FD_SETSIZE, and using FD_SET beyond that is
    // undefined. A wait on this number therefore needs another mechanism, such as poll.
    const int high = FD_SETSIZE + 10;
    // The limit is one more than the highest number allowed. If high is 1034, a limit of 1034 ends
    // at 1033, hence <= and not <.
    if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " is below " << high;
    }
    LoopbackSocket a, b;
    // Gives b's socket a second descriptor with the high number. Both share one queue, so a
    // datagram sent to `b` makes the copy readable.
    ASSERT_EQ(dup2(b.fd, high), high);
    size_t len = 1;
    ASSERT_EQ(vel_socket_sendto(a.fd, "z", &len, &b.name), VEL_ERR_SUCCESS);
    const vel_utime bound{5, 0};
    EXPECT_EQ(vel_socket_wait_for_read(high, &bound), VEL_ERR_SUCCESS);
    // Closes the copy; the original descriptor is closed by b's destructor.
    close(high);
}

TEST(SocketRecvDestination, ReportsSourceDestinationInterfaceAndTtlOnLoopback) {
    LoopbackSocket rx, tx;
    // Must come before the send: the system attaches the packet information to datagrams as they
    // are received.
    ASSERT_EQ(vel_socket_set_recv_destination(rx.fd, 1), VEL_ERR_SUCCESS);
    // An unusual value, so that a default or a leftover could not pass for the real one.
    int ttl = 7;
    ASSERT_EQ(setsockopt(tx.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
    size_t len = 4;
    ASSERT_EQ(vel_socket_sendto(tx.fd, "ping", &len, &rx.name), VEL_ERR_SUCCESS);

    char name[IF_NAMESIZE] = {};
    vel_recv_destination rd{};
    rd.flags = VEL_RECV_DEST_SOURCE | VEL_RECV_DEST_DESTINATION | VEL_RECV_DEST_INTERFACE_NAME |
               VEL_RECV_DEST_INTERFACE_INDEX | VEL_RECV_DEST_TTL;
    // The name goes into a buffer the caller provides, with its size given, so `name` has to
    // outlive the receive.
    rd.interface_name = name;
    rd.interface_name_size = sizeof name;
    char buf[16];
    len = sizeof buf;
    ASSERT_EQ(vel_socket_recv_destination(rx.fd, buf, &len, &rd), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "ping");
    // Five pieces were asked for and 31 has its five lowest bits set, so each of them was
    // delivered.
    EXPECT_EQ(rd.flags, 31u);
    EXPECT_TRUE(vel_sockaddr_equal(&rd.source, &tx.name));
    EXPECT_TRUE(vel_sockaddr_is_loopback(&rd.destination));
    // The packet information carries the destination address but no port, so the port stays 0.
    EXPECT_EQ(vel_sockaddr_port(&rd.destination), 0);
    // Name and index arrive as separate fields; looking up the name checks that they mean the same
    // interface.
    EXPECT_EQ(rd.interface_index, if_nametoindex(name));
    EXPECT_NE(rd.interface_index, 0u);
    EXPECT_EQ(rd.ttl, 7);

    // Only what is asked for is filled, and a small name buffer is cut.
    ASSERT_EQ(vel_socket_sendto(tx.fd, "ping", &len, &rx.name), VEL_ERR_SUCCESS);
    // Filled with '?' so that both bytes must be written by the call: one character of the name,
    // then the terminator.
    char tiny[2] = {'?', '?'};
    // Starts from a blank record, since the source left from the first receive would spoil the
    // check at the end.
    rd = vel_recv_destination{};
    rd.flags = VEL_RECV_DEST_INTERFACE_NAME;
    rd.interface_name = tiny;
    rd.interface_name_size = sizeof tiny;
    len = sizeof buf;
    ASSERT_EQ(vel_socket_recv_destination(rx.fd, buf, &len, &rd), VEL_ERR_SUCCESS);
    EXPECT_EQ(rd.flags, static_cast<uint32_t>(VEL_RECV_DEST_INTERFACE_NAME));
    EXPECT_EQ(tiny[0], name[0]);
    EXPECT_EQ(tiny[1], '\0');
    EXPECT_EQ(rd.source.family, VEL_AF_UNSPEC);
}

TEST(SocketRecvDestination, WithoutPacketInformationOnlyTheSourceComes) {
    LoopbackSocket rx, tx;
    size_t len = 1;
    // Packet information was not switched on for rx, so the system supplies the sender's address
    // and nothing more.
    ASSERT_EQ(vel_socket_sendto(tx.fd, "q", &len, &rx.name), VEL_ERR_SUCCESS);
    vel_recv_destination rd{};
    rd.flags = VEL_RECV_DEST_SOURCE | VEL_RECV_DEST_DESTINATION | VEL_RECV_DEST_TTL;
    char buf[4];
    len = sizeof buf;
    ASSERT_EQ(vel_socket_recv_destination(rx.fd, buf, &len, &rd), VEL_ERR_SUCCESS);
    // Pieces that could not be had are missing from the returned flags while the call still
    // succeeds. A caller must test the flags before using a field.
    EXPECT_EQ(rd.flags, static_cast<uint32_t>(VEL_RECV_DEST_SOURCE));

    EXPECT_EQ(vel_socket_recv_destination(rx.fd, buf, &len, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_recv_destination(-1, buf, &len, &rd), VEL_ERR_INVALIDPARAMETER);
    // The queue is empty now, so a blocking receive would hang. Without blocking, "nothing there"
    // is reported as a timeout, as with the peek that does not wait.
    ASSERT_EQ(vel_socket_set_blocking(rx.fd, 0), VEL_ERR_SUCCESS);
    len = sizeof buf;
    EXPECT_EQ(vel_socket_recv_destination(rx.fd, buf, &len, &rd), VEL_ERR_TIMEDOUT);
}

// Builds the record by hand instead of listing interfaces. The index is 0 where no interface is
// called "lo", and the connect test skips on that.
vel_interface loopback_record() {
    vel_interface lo{};
    std::snprintf(lo.name, sizeof lo.name, "lo");
    lo.index = if_nametoindex("lo");
    lo.kind = VEL_INTERFACE_KIND_LOOPBACK;
    lo.loopback = 1;
    vel_sockaddr_init_loopback(&lo.address, VEL_AF_INET, 0);
    return lo;
}

TEST(SocketInterface, ConnectOnInterfaceBindsToItsAddressAndReachesThePeer) {
    vel_interface lo = loopback_record();
    if (lo.index == 0) {
        GTEST_SKIP() << "no interface named lo";
    }
    LoopbackSocket rx;
    vel_socket_t tx = VEL_SOCKET_INVALID;
    ASSERT_EQ(vel_socket_connect_datagram_on_interface(&tx, &rx.name, &lo), VEL_ERR_SUCCESS);
    vel_sockaddr own{};
    ASSERT_EQ(vel_socket_get_name(tx, &own), VEL_ERR_SUCCESS);
    // The interface's address became the socket's own, while the port was left to the system.
    EXPECT_TRUE(vel_sockaddr_is_loopback(&own));
    size_t len = 2;
    ASSERT_EQ(vel_socket_send(tx, "ok", &len), VEL_ERR_SUCCESS);
    char buf[4];
    len = sizeof buf;
    ASSERT_EQ(vel_socket_recv(rx.fd, buf, &len), VEL_ERR_SUCCESS);
    EXPECT_EQ(len, 2u);
    vel_socket_close(&tx);

    // `tx` is empty again after the close above, so the refusal is due to the missing interface
    // and not to a handle in use.
    EXPECT_EQ(vel_socket_connect_datagram_on_interface(&tx, &rx.name, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    // The copy keeps the valid loopback address; only name and index are wrong. The failure must
    // come from those, and the handle has to stay empty.
    vel_interface bogus = lo;
    std::snprintf(bogus.name, sizeof bogus.name, "nosuchif0");
    bogus.index = 0;
    EXPECT_NE(vel_socket_connect_datagram_on_interface(&tx, &rx.name, &bogus), VEL_ERR_SUCCESS);
    EXPECT_EQ(tx, VEL_SOCKET_INVALID);
}

TEST(SocketOptions, MulticastMembershipChecksTheGroupFirst) {
    LoopbackSocket s;
    uint32_t group = 0;
    vel_inet_aton("10.0.0.1", &group);
    EXPECT_EQ(vel_socket_add_membership(s.fd, group, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_socket_drop_membership(s.fd, group, nullptr), VEL_ERR_INVALIDPARAMETER);
    vel_inet_aton("239.1.2.3", &group);
    EXPECT_EQ(vel_socket_add_membership(-1, group, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(SocketOptions, SetAndReadBack) {
    LoopbackSocket s;
    EXPECT_EQ(vel_socket_set_reuse_address(s.fd, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_set_reuse_port(s.fd, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_set_broadcast(s.fd, 1), VEL_ERR_SUCCESS);
    // 6 is the highest priority Linux grants to a process without special rights.
    EXPECT_EQ(vel_socket_set_tos_and_priority(s.fd, 0xb8, 6), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_set_multicast_ttl(s.fd, 4), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_set_multicast_loopback(s.fd, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_set_multicast_interface(s.fd, nullptr), VEL_ERR_SUCCESS);
    vel_interface lo = loopback_record();
    // Choosing an interface works with null, which leaves the choice to the system, and with a
    // record.
    EXPECT_EQ(vel_socket_set_multicast_interface(s.fd, &lo), VEL_ERR_SUCCESS);
    const vel_utime t{1, 500000};
    EXPECT_EQ(vel_socket_set_recv_timeout(s.fd, &t), VEL_ERR_SUCCESS);
    timeval tv{};
    socklen_t tvlen = sizeof tv;
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvlen), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    // 1.5 seconds is split into 1 s and 500000 us. The kernel rounds to its clock tick, and 4000
    // us is one tick at 250 per second.
    EXPECT_NEAR(tv.tv_usec, 500000, 4000);  // the kernel keeps jiffies

    ASSERT_EQ(vel_socket_set_recv_buffer_size(s.fd, 65536), VEL_ERR_SUCCESS);
    int size = 0;
    ASSERT_EQ(vel_socket_get_recv_buffer_size(s.fd, &size), VEL_ERR_SUCCESS);
    // Linux doubles the requested size to cover its own bookkeeping and reports the doubled value,
    // 131072 for 65536, so the check asks for at least the requested amount.
    EXPECT_GE(size, 65536);
    ASSERT_EQ(vel_socket_set_send_buffer_size(s.fd, 65536), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_socket_get_send_buffer_size(s.fd, &size), VEL_ERR_SUCCESS);
    EXPECT_GE(size, 65536);

    ASSERT_EQ(vel_socket_set_multicast_all(s.fd, 0), VEL_ERR_SUCCESS);
    // Starts at -1, so the 0 below must have been read from the kernel.
    int all = -1;
    socklen_t alen = sizeof all;
    ASSERT_EQ(getsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, &alen), 0);
    EXPECT_EQ(all, 0);
    EXPECT_EQ(vel_socket_set_multicast_loopback_disable(s.fd, 1), VEL_ERR_NOTSUPPORTED);

    ASSERT_EQ(vel_socket_set_blocking(s.fd, 0), VEL_ERR_SUCCESS);
    // The flag is read from the descriptor itself, once after each direction, which proves that
    // blocking mode can be restored.
    EXPECT_TRUE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(vel_socket_set_blocking(s.fd, 1), VEL_ERR_SUCCESS);
    EXPECT_FALSE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);

    // These setters share one signature, so a list of function pointers can check that each
    // refuses an invalid handle itself.
    for (auto* set : {&vel_socket_set_reuse_address, &vel_socket_set_reuse_port,
                      &vel_socket_set_multicast_loopback, &vel_socket_set_blocking,
                      &vel_socket_set_multicast_all}) {
        EXPECT_EQ((*set)(-1, 1), VEL_ERR_INVALIDPARAMETER);
    }
    // Options without their own check report the system's answer.
    EXPECT_EQ(vel_socket_set_tos(-1, 0), VEL_ERR_BADF);
}

TEST(SocketOptions, BindToInterfaceByName) {
    LoopbackSocket s;
    // Whether a process may bind to a device depends on its rights and the kernel, so a refusal
    // for lack of permission skips the test and does not fail it.
    vel_error_t err = vel_socket_set_bind_to_interface(s.fd, "lo");
    if (err == VEL_ERR_ACCES) {
        GTEST_SKIP() << "binding to a device is not permitted to this process";
    }
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    char name[IF_NAMESIZE] = {};
    // Goes in as the buffer's size and comes back as the length of the name. The buffer is zeroed
    // beforehand, so the text is terminated in either case.
    socklen_t nlen = sizeof name;
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, name, &nlen), 0);
    EXPECT_STREQ(name, "lo");
    // Null is a valid argument that names no device, unlike a name the system does not know, which
    // gives VEL_ERR_NODEV.
    EXPECT_EQ(vel_socket_set_bind_to_interface(s.fd, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_set_bind_to_interface(s.fd, "nosuchif0"), VEL_ERR_NODEV);
    EXPECT_EQ(vel_socket_set_bind_to_interface(-1, "lo"), VEL_ERR_INVALIDPARAMETER);
}

}  // namespace
