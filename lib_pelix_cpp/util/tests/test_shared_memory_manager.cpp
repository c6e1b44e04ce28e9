/*
 * Drives SharedMemoryAndroid against a manager thread in the same process, so a test can pick the
 * manager's answer and then inspect both ends. The manager serves one connection per request: it
 * reads a fixed-size request, sends a reply, then sends a data message carrying descriptors, and
 * records the request last. The answer settings, segments and recorded requests are shared by the
 * two threads under one mutex. Tests call waitHandled before reading recorded requests or counting
 * descriptors, because a client call may return before the manager has finished its side. The last
 * test skips the socket and feeds hand-built control data to the descriptor decoder.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_pelix_cpp/util/shared_memory.h"
#include "test_support/ts_temp_dir.h"

namespace {

using Pelix::SharedMemoryAndroid;
namespace P = Pelix::SharedMemoryManagerProtocol;

// How the test manager answers create and connect requests.
enum class Answer {
    Normal,              // reply, then 256 bytes with the segment's descriptor
    FailStatus,          // reply with status 3
    ShortReply,          // 10 bytes, then close
    NoDescriptor,        // reply, then 256 bytes without control data
    ObjectTooSmall,      // the descriptor's object is half the size the reply claims
    SizeBelowRequest,    // reply (and object) one byte smaller than a create asked for
    RoundUpSize,         // reply and object rounded up to 4096 bytes
    ExtraDescriptors,    // segment plus two further descriptors
    TooManyDescriptors,  // segment plus eleven further descriptors
    Silent,              // accept, read, never answer
};

// Lists this process's descriptors whose target starts with `prefix`
// ("/memfd:extra" for the descriptors a manager sends on top of the segment).
int countDescriptors(const std::string& prefix) {
    // The manager thread runs in this process, so the count covers descriptors held by both ends.
    // A result of -1 means the directory could not be opened, which is different from finding
    // none.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        char link[512];
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate the text, so one byte is held back: at most 511 bytes are
        // read and the terminator lands at index 511 or earlier.
        ssize_t len = readlink(path.c_str(), link, sizeof(link) - 1);
        // Entries that are not links, such as "." and "..", make readlink fail and are passed over
        // here.
        if (len > 0) {
            link[len] = 0;
            // Only the start is compared because the kernel appends " (deleted)" to the target of
            // a memfd.
            if (strncmp(link, prefix.c_str(), prefix.size()) == 0) {
                n++;
            }
        }
    }
    closedir(d);
    return n;
}

// A shared-memory manager on a unix stream socket of its own, run on a
// thread. It keeps one memfd per name, as the real service keeps segments.
class TestManager {
  public:
    // Any setup failure returns early with m_ok still false and no thread started, so a test has
    // to check ok() before using the manager.
    explicit TestManager(Answer answer = Answer::Normal) : m_answer(answer) {
        if (!m_dir.ok()) {
            return;
        }
        m_path = m_dir.at("mgr.sock");
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is never copied into, so the path stays
        // terminated.
        strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
        // The socket is already listening when the constructor returns, so a client may connect at
        // once and wait in the backlog until the thread accepts it.
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_listen, 8) != 0 || pipe(m_stop) != 0) {
            return;
        }
        m_ok = true;
        // The thread starts in the constructor body, not in the initializer list, because run()
        // uses the mutex, condition variable and containers that are declared after m_thread.
        m_thread = std::thread([this] { run(); });
    }

    // The byte in the pipe wakes the poll in run(). The join has to come before the closes below,
    // since the thread uses the listening socket, the pipe and the segments until it ends.
    ~TestManager() {
        if (m_thread.joinable()) {
            char c = 0;
            (void)!write(m_stop[1], &c, 1);
            m_thread.join();
        }
        for (auto& [name, fd] : m_segments) {
            close(fd);
        }
        // Descriptors that were never opened are still -1 and are skipped, so this also works
        // after a constructor that gave up early.
        for (int fd : {m_listen, m_stop[0], m_stop[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        unlink(m_path.c_str());
    }

    bool ok() const { return m_ok; }
    const std::string& path() const { return m_path; }
    void setAnswer(Answer a) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_answer = a;
    }
    void setDestroyStatus(uint16_t s) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_destroyStatus = s;
    }

    // Waits until `n` requests have been answered and their descriptors closed.
    bool waitHandled(size_t n) {
        // The limit of five seconds turns a request that never arrives into a false result instead
        // of a hang. Comparing with >= is enough because the list of requests only grows.
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::seconds(5), [&] { return m_requests.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can walk it while the manager thread
    // appends more.
    std::vector<std::vector<uint8_t>> requests() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_requests;
    }
    std::vector<uint16_t> operations() {
        // The operation is the first two bytes of a request, in host order. The lock is taken
        // inside requests(), so this must not be called with m_mutex held.
        std::vector<uint16_t> ops;
        for (const auto& r : requests()) {
            uint16_t op;
            memcpy(&op, r.data(), 2);
            ops.push_back(op);
        }
        return ops;
    }
    // Plants a segment without a create request, so nothing is added to the recorded requests. The
    // function returns void because the ASSERT macros need that, and a failed one leaves only this
    // function, not the calling test.
    void addSegment(const std::string& name, uint64_t size) {
        int fd = memfd_create(("seg-" + name).c_str(), MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        std::lock_guard<std::mutex> l(m_mutex);
        m_segments[name] = fd;
    }
    bool hasSegment(const std::string& name) {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_segments.count(name) != 0;
    }

  private:
    void run() {
        // Connections left unanswered are kept here until the thread ends. Closing one earlier
        // would show the client an end of stream instead of silence.
        std::vector<int> silent;
        for (;;) {
            struct pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            // The stop pipe is looked at before the listening socket, so a connection still
            // waiting at shutdown is not served.
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) {
                break;
            }
            int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            std::vector<uint8_t> req(P::kRequestSize);
            size_t got = 0;
            // A stream socket may hand over a request in pieces, so reading goes on until the
            // buffer is full. If the peer closes early, the rest of the request stays zero.
            while (got < req.size()) {
                ssize_t n = read(c, req.data() + got, req.size() - got);
                if (n <= 0) {
                    break;
                }
                got += static_cast<size_t>(n);
            }
            bool keepOpen = handle(c, req);
            if (keepOpen) {
                silent.push_back(c);
            } else {
                // The connection is closed before the request is recorded below, so a test woken
                // by waitHandled no longer finds it open.
                close(c);
            }
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_requests.push_back(req);
            }
            m_cv.notify_all();
        }
        for (int c : silent) {
            close(c);
        }
    }

    // The status goes into bytes 0 and 1 and the size into bytes 8 to 15, both in host order, with
    // zeros between. MSG_NOSIGNAL matters because a client that has already closed its end would
    // otherwise raise SIGPIPE and end the whole test process.
    static void sendReply(int c, uint16_t status, uint64_t size) {
        uint8_t rep[P::kReplySize] = {};
        memcpy(rep, &status, 2);
        memcpy(rep + 8, &size, 8);
        (void)!send(c, rep, sizeof(rep), MSG_NOSIGNAL);
    }

    // The kernel gives the receiver its own duplicates of the descriptors, so the sender keeps
    // ownership of those in the list and may close them once sendmsg has returned.
    static void sendDescriptors(int c, const std::vector<int>& fds) {
        uint8_t data[P::kDescriptorData] = {};
        struct iovec iov = {data, sizeof(data)};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // CMSG_SPACE counts the trailing padding and CMSG_LEN does not. With three descriptors on
        // a 64-bit system the payload is 12 bytes, the length is 16 + 12 = 28 and the space is 32.
        std::vector<uint8_t> control(CMSG_SPACE(fds.size() * sizeof(int)));
        // With an empty list no control buffer is attached, and the message carries plain data
        // only.
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
        }
        (void)!sendmsg(c, &msg, MSG_NOSIGNAL);
    }

    // Answers one request; true keeps the connection open (Silent).
    bool handle(int c, const std::vector<uint8_t>& req) {
        // A request holds the operation at offset 0, the size at offset 8 and the name from offset
        // 16. The name is read as a C string, so it relies on a terminating NUL within the
        // request.
        uint16_t op;
        uint64_t size;
        memcpy(&op, req.data(), 2);
        memcpy(&size, req.data() + 8, 8);
        std::string name(reinterpret_cast<const char*>(req.data() + 16));
        // Held until the answer is complete, so setAnswer and setDestroyStatus take effect between
        // requests and never halfway through one.
        std::lock_guard<std::mutex> l(m_mutex);

        // Destroy is handled before m_answer is looked at, so a manager set up to give bad answers
        // still processes the destroy that may follow a refused create. A nonzero status leaves
        // the segment in place.
        if (op == P::kDestroy) {
            if (m_destroyStatus == 0 && m_segments.count(name) != 0) {
                close(m_segments[name]);
                m_segments.erase(name);
            }
            sendReply(c, m_destroyStatus, 0);
            return false;
        }
        // These answers return before a segment is made or looked up, so m_segments is unchanged
        // after them.
        switch (m_answer) {
            case Answer::Silent:
                return true;
            case Answer::FailStatus:
                sendReply(c, 3, size);
                return false;
            case Answer::ShortReply: {
                uint8_t part[10] = {};
                (void)!send(c, part, sizeof(part), MSG_NOSIGNAL);
                return false;
            }
            default:
                break;
        }

        // The size claimed in the reply and the real size of the object are kept apart so that an
        // answer can make them disagree.
        uint64_t replySize = size;
        uint64_t objectSize = size;
        if (op == P::kCreate) {
            if (m_answer == Answer::SizeBelowRequest) {
                replySize = objectSize = size - 1;
            } else if (m_answer == Answer::RoundUpSize) {
                // A request for 1000 gives 1000 + 4095 = 5095, and clearing the low twelve bits
                // leaves 4096. A size that is already a multiple of 4096 stays as it is.
                replySize = objectSize = (size + 4095) & ~uint64_t{4095};
            } else if (m_answer == Answer::ObjectTooSmall) {
                // A request for 8192 gets an object of 4096 bytes while the reply still says 8192.
                objectSize = size / 2;
            }
            int fd = memfd_create(("seg-" + name).c_str(), MFD_CLOEXEC);
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(objectSize)) != 0) {
                sendReply(c, 1, 0);
                return false;
            }
            // A create for a name already held replaces the segment. The old descriptor is closed
            // first so that it does not leak, and mappings made from it stay valid.
            if (m_segments.count(name) != 0) {
                close(m_segments[name]);
            }
            m_segments[name] = fd;
        } else {
            if (m_segments.count(name) == 0) {
                sendReply(c, 1, 0);
                return false;
            }
            struct stat st;
            fstat(m_segments[name], &st);
            // A connect request carries no useful size, so the reply takes it from the object
            // itself.
            replySize = static_cast<uint64_t>(st.st_size);
            if (m_answer == Answer::ObjectTooSmall) {
                // For connect the claim is doubled instead of the object halved: a planted segment
                // of 8192 bytes is announced as 16384.
                replySize *= 2;
            }
        }

        sendReply(c, 0, replySize);
        std::vector<int> fds;
        if (m_answer != Answer::NoDescriptor) {
            fds.push_back(m_segments[name]);
        }
        // Together with the segment this makes 3 or 12 descriptors in one message.
        size_t extras = m_answer == Answer::ExtraDescriptors     ? 2
                        : m_answer == Answer::TooManyDescriptors ? 11
                                                                 : 0;
        std::vector<int> own;
        for (size_t i = 0; i < extras; i++) {
            own.push_back(memfd_create("extra", MFD_CLOEXEC));
            fds.push_back(own.back());
        }
        // The segment goes first in the list, and the extras are closed here right after sending.
        // Any "extra" descriptor still open once the request is recorded must therefore belong to
        // the client.
        sendDescriptors(c, fds);
        for (int fd : own) {
            close(fd);
        }
        return false;
    }

    // m_mutex guards this field, m_destroyStatus, m_requests and m_segments. The path, the
    // descriptors and m_ok are set before the thread starts and are not changed afterwards, so
    // they are read without the lock.
    Answer m_answer;
    uint16_t m_destroyStatus = 0;
    vek_test::TempDir m_dir{"vek_shmmgr_"};
    std::string m_path;
    int m_listen = -1;
    // run() polls the read end at index 0, and the destructor writes to index 1.
    int m_stop[2] = {-1, -1};
    bool m_ok = false;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::vector<uint8_t>> m_requests;
    // Owns one descriptor per name, closed on destroy, on replacement or in the destructor.
    std::map<std::string, int> m_segments;
};

// Compares raw bytes, not decoded fields, so a changed offset or width shows up. The request is 16
// bytes of header and 256 of name, 272 in all. The size bytes 45 23 01 assume a little-endian
// host.
TEST(SharedMemoryManager, CreateRequestHasTheProtocolLayout) {
    TestManager mgr;
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid m(mgr.path());
    ASSERT_EQ(m.createNew("PelixEP", 0x12345), VEL_ERR_SUCCESS);
    ASSERT_TRUE(mgr.waitHandled(1));

    const uint8_t expected[24] = {
        0x00, 0x00,                                      // operation 0: create
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // zero
        0x45, 0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // size 0x12345, host order
        'P',  'e',  'l',  'i',  'x',  'E',  'P',  0x00,  // name, NUL-terminated
    };
    std::vector<uint8_t> req = mgr.requests()[0];
    ASSERT_EQ(req.size(), 272u);
    EXPECT_EQ(memcmp(req.data(), expected, sizeof(expected)), 0);
    for (size_t i = sizeof(expected); i < req.size(); i++) {
        ASSERT_EQ(req[i], 0) << "name field zero-filled at " << i;
    }
}

// Byte 4999 is the last one of the segment, and with 4096-byte pages it lies in the second page,
// so the whole length has to be mapped on both sides. The connect request sends size 0 because the
// connector learns the size from the reply.
TEST(SharedMemoryManager, CreatorAndConnectorMapTheSameSegment) {
    TestManager mgr;
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid creator(mgr.path()), other(mgr.path());
    ASSERT_EQ(creator.createNew("seg", 5000), VEL_ERR_SUCCESS);
    EXPECT_TRUE(creator.getIsCreator());
    EXPECT_EQ(creator.getSize(), 5000u);
    ASSERT_EQ(other.connectExisting("seg"), VEL_ERR_SUCCESS);
    EXPECT_FALSE(other.getIsCreator());
    EXPECT_EQ(other.getName(), "seg");
    EXPECT_EQ(other.getSize(), 5000u);

    static_cast<uint8_t*>(creator.getData())[4999] = 0x3c;
    EXPECT_EQ(static_cast<uint8_t*>(other.getData())[4999], 0x3c);

    ASSERT_TRUE(mgr.waitHandled(2));
    std::vector<uint8_t> req = mgr.requests()[1];
    EXPECT_EQ(req[0], 1) << "connect";
    uint64_t size;
    memcpy(&size, req.data() + 8, 8);
    EXPECT_EQ(size, 0u);
}

// The client must adopt the 4096 bytes announced in the reply, not the 1000 it asked for. The
// write touches the last byte of the adopted size.
TEST(SharedMemoryManager, ManagersLargerSizeWins) {
    TestManager mgr(Answer::RoundUpSize);
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid m(mgr.path());
    ASSERT_EQ(m.createNew("seg", 1000), VEL_ERR_SUCCESS);
    EXPECT_EQ(m.getSize(), 4096u);
    static_cast<uint8_t*>(m.getData())[4095] = 1;
}

// The first disconnect is answered with status 1: the mapping goes, but the name and the creator
// flag stay, which lets the second call send the destroy again. That makes the sequence of
// operations 0, 2, 2.
TEST(SharedMemoryManager, DisconnectOfCreatorDestroysOnlyWhenConfirmed) {
    TestManager mgr;
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid m(mgr.path());
    ASSERT_EQ(m.createNew("seg", 64), VEL_ERR_SUCCESS);

    mgr.setDestroyStatus(1);
    m.disconnect();
    EXPECT_EQ(m.getData(), nullptr);
    EXPECT_EQ(m.getName(), "seg") << "an unconfirmed destroy keeps the name";
    EXPECT_TRUE(m.getIsCreator());

    mgr.setDestroyStatus(0);
    m.disconnect();
    EXPECT_TRUE(m.getName().empty());
    EXPECT_FALSE(m.getIsCreator());
    EXPECT_FALSE(mgr.hasSegment("seg"));
    ASSERT_TRUE(mgr.waitHandled(3));
    EXPECT_EQ(mgr.operations(), (std::vector<uint16_t>{0, 2, 2}));
}

TEST(SharedMemoryManager, ConnectorDisconnectSendsNothing) {
    TestManager mgr;
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid creator(mgr.path());
    ASSERT_EQ(creator.createNew("seg", 64), VEL_ERR_SUCCESS);
    {
        // The inner scope also runs the connector's destructor before the check, so neither the
        // explicit disconnect nor the destructor may send a destroy.
        SharedMemoryAndroid other(mgr.path());
        ASSERT_EQ(other.connectExisting("seg"), VEL_ERR_SUCCESS);
        other.disconnect();
        EXPECT_TRUE(other.getName().empty());
    }
    ASSERT_TRUE(mgr.waitHandled(2));
    EXPECT_EQ(mgr.operations(), (std::vector<uint16_t>{0, 1}));
    EXPECT_TRUE(mgr.hasSegment("seg"));
}

// The object that calls destroy holds no segment itself, so the name alone decides what is
// removed. The empty name must not reach the manager, which is why the count stays at two
// requests.
TEST(SharedMemoryManager, DestroySendsTheNameAndIgnoresTheAnswer) {
    TestManager mgr;
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid a(mgr.path()), b(mgr.path());
    ASSERT_EQ(a.createNew("stale", 64), VEL_ERR_SUCCESS);
    b.destroy("stale");
    EXPECT_FALSE(mgr.hasSegment("stale"));
    EXPECT_NE(a.getData(), nullptr) << "destroy leaves other objects' mappings alone";
    b.destroy("");
    ASSERT_TRUE(mgr.waitHandled(2));
    EXPECT_EQ(mgr.operations(), (std::vector<uint16_t>{0, 2}));
}

// Every refusal leaves the object empty and no received descriptor open.
TEST(SharedMemoryManager, RefusesBadAnswers) {
    struct Case {
        Answer answer;
        bool create;
        vel_error_t expected;
        const char* what;
    } cases[] = {
        {Answer::FailStatus, true, VEL_ERR_INVALIDDATA, "failure status"},
        {Answer::ShortReply, true, VEL_ERR_INVALIDDATA, "reply shorter than 16 bytes"},
        {Answer::NoDescriptor, true, VEL_ERR_INVALIDDATA, "no descriptor"},
        {Answer::ObjectTooSmall, true, VEL_ERR_INVALIDDATA, "object smaller than the reply"},
        {Answer::ObjectTooSmall, false, VEL_ERR_INVALIDDATA, "connect: object too small"},
        {Answer::SizeBelowRequest, true, VEL_ERR_INVALIDDATA, "smaller than asked for"},
        {Answer::TooManyDescriptors, true, VEL_ERR_INVALIDDATA, "control data truncated"},
    };
    // Each case gets its own manager and client, so descriptors and requests from one case cannot
    // be counted in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestManager mgr;
        ASSERT_TRUE(mgr.ok());
        SharedMemoryAndroid m(mgr.path());
        if (!c.create) {
            // A connect needs a segment to find, so one is planted here, whereas the create cases
            // leave making it to the manager.
            mgr.addSegment("seg", 8192);
        }
        mgr.setAnswer(c.answer);
        vel_error_t err = c.create ? m.createNew("seg", 8192) : m.connectExisting("seg");
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(m.getData(), nullptr);
        EXPECT_EQ(m.getSize(), 0u);
        EXPECT_TRUE(m.getName().empty());
        EXPECT_FALSE(m.getIsCreator());
        // The manager closes its copies of what it sent before it counts a request.
        ASSERT_TRUE(mgr.waitHandled(1));
        EXPECT_EQ(countDescriptors("/memfd:extra"), 0);
        // Only the manager's own copy of the segment is open.
        EXPECT_LE(countDescriptors("/memfd:seg-seg"), 1);
    }
}

// The manager has already stored the segment when the client finds the object too small, 4096
// bytes against 8192 announced. Without the follow-up destroy the name would stay behind in the
// manager.
TEST(SharedMemoryManager, RefusedCreateAsksTheManagerToDestroyWhatItMade) {
    TestManager mgr(Answer::ObjectTooSmall);
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid m(mgr.path());
    EXPECT_EQ(m.createNew("seg", 8192), VEL_ERR_INVALIDDATA);
    ASSERT_TRUE(mgr.waitHandled(2));
    EXPECT_EQ(mgr.operations(), (std::vector<uint16_t>{0, 2}));
    EXPECT_FALSE(mgr.hasSegment("seg"));
}

TEST(SharedMemoryManager, KeepsTheFirstDescriptorAndClosesExtras) {
    TestManager mgr(Answer::ExtraDescriptors);
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid m(mgr.path());
    ASSERT_EQ(m.createNew("seg", 4096), VEL_ERR_SUCCESS);
    ASSERT_TRUE(mgr.waitHandled(1));
    EXPECT_EQ(countDescriptors("/memfd:extra"), 0);
    EXPECT_EQ(countDescriptors("/memfd:seg-seg"), 2) << "the manager's and ours";
    // The extra descriptors refer to empty objects, so this write would raise SIGBUS if one of
    // them had been mapped in place of the segment.
    static_cast<uint8_t*>(m.getData())[4095] = 9;
}

// The connection stays open without data, so only the client's own time limit, the second
// constructor argument, can end the wait.
TEST(SharedMemoryManager, SilentManagerTimesOut) {
    TestManager mgr(Answer::Silent);
    ASSERT_TRUE(mgr.ok());
    SharedMemoryAndroid m(mgr.path(), 200);
    EXPECT_EQ(m.createNew("seg", 64), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(m.getData(), nullptr);
    EXPECT_FALSE(m.getIsCreator());
}

// The directory in the path does not exist, so connecting fails with ENOENT, which is expected to
// come back as VEL_ERR_NOTFOUND.
TEST(SharedMemoryManager, MissingManagerIsAnOperatingSystemError) {
    SharedMemoryAndroid m("/tmp/vek_no_such_manager_dir/mgr.sock");
    EXPECT_EQ(m.createNew("seg", 64), VEL_ERR_NOTFOUND);
    EXPECT_EQ(m.connectExisting("seg"), VEL_ERR_NOTFOUND);
    EXPECT_FALSE(m.getIsCreator());
    m.destroy("seg");  // ignored
}

// No manager listens at this path, so an attempt to connect would give VEL_ERR_NOTFOUND. Getting
// VEL_ERR_INVALIDPARAMETER shows that the arguments are checked first. The name of 32 characters
// is one over the limit.
TEST(SharedMemoryManager, ArgumentChecksComeFirst) {
    SharedMemoryAndroid m("/tmp/vek_no_such_manager_dir/mgr.sock");
    EXPECT_EQ(m.createNew("", 64), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(m.createNew(std::string(32, 'a'), 64), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(m.createNew("seg", 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(m.connectExisting(std::string(32, 'a')), VEL_ERR_INVALIDPARAMETER);
}

// Control data that a unix socket only delivers on request (credentials),
// written by hand since the library never asks for it.
TEST(SharedMemoryManager, DescriptorDecoderRefusesForeignOrTruncatedControlData) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);

    // The headers are written in place, so the buffer needs the alignment of cmsghdr. It starts
    // zeroed because CMSG_NXTHDR may look at the length of the following header.
    alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(12)] = {};
    struct msghdr msg = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    struct cmsghdr* first = CMSG_FIRSTHDR(&msg);
    first->cmsg_level = SOL_SOCKET;
    first->cmsg_type = SCM_RIGHTS;
    first->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(first), &pipefd[0], sizeof(int));
    struct cmsghdr* second = CMSG_NXTHDR(&msg, first);
    ASSERT_NE(second, nullptr);
    second->cmsg_level = SOL_SOCKET;
    second->cmsg_type = SCM_CREDENTIALS;
    second->cmsg_len = CMSG_LEN(12);

    std::vector<int> fds;
    EXPECT_EQ(P::takeDescriptors(&msg, &fds), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(fds, std::vector<int>{pipefd[0]}) << "handed back so the caller closes it";

    // Shortening the length to the first header hides the credentials, and the same bytes are then
    // accepted.
    msg.msg_controllen = CMSG_SPACE(sizeof(int));
    fds.clear();
    EXPECT_EQ(P::takeDescriptors(&msg, &fds), VEL_ERR_SUCCESS);
    EXPECT_EQ(fds.size(), 1u);

    // The truncation flag alone must cause a refusal, even though the one header present is
    // complete.
    msg.msg_flags = MSG_CTRUNC;
    fds.clear();
    EXPECT_EQ(P::takeDescriptors(&msg, &fds), VEL_ERR_INVALIDDATA);

    // Now the only header is of a foreign type, so the call fails with no descriptor to hand back.
    first->cmsg_type = SCM_CREDENTIALS;
    msg.msg_flags = 0;
    fds.clear();
    EXPECT_EQ(P::takeDescriptors(&msg, &fds), VEL_ERR_INVALIDDATA);
    EXPECT_TRUE(fds.empty());

    // Nothing passed through a socket, so the decoder returned the number of pipefd[0] itself and
    // not a duplicate. It is closed once, here.
    close(pipefd[0]);
    close(pipefd[1]);
}

}  // namespace
