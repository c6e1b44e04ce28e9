/*
 * Checks the process-wide log, the datagram segmenter and the line reader by looking at what
 * really comes out: bytes on standard error, in temporary files, on loopback sockets and on a
 * system log socket. Log state is shared by the whole process, so the fixture saves it before a
 * test and puts it back afterwards. A test picks destinations and thresholds, logs a few messages,
 * and then compares what a helper collected from the sink. The system log case runs in a forked
 * child, which sends its result back through a pipe.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pelix/px_parse.h"
#include "libs/lib_pelix/px_stringbuf.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"

namespace {

// Every test leaves the process-wide settings as it found them.
class PxLog : public ::testing::Test {
  protected:
    // The settings are copied by value, so a test may edit them through get_settings() without
    // touching the saved copy.
    void SetUp() override {
        saved_ = *get_settings();
        saved_stream_ = px_log_get_stream();
    }
    void TearDown() override {
        // This must come before the struct is copied back: the current settings still hold the
        // socket the test opened, and overwriting them first would lose the handle.
        px_logto(saved_.destinations);  // closes a network socket a test opened
        *get_settings() = saved_;
        px_log_set_stream(saved_stream_);
        // Redirect and formatting buffer are cleared rather than restored, so a pointer to a
        // test's logger or local array does not reach the next test.
        px_log_set_redirect_log(nullptr);
        px_log_set_tempbuf(0, nullptr);
    }

  private:
    px_log_settings saved_{};
    FILE* saved_stream_ = nullptr;
};

// What fn writes to standard error.
std::string capture_stderr(const std::function<void()>& fn) {
    // Text buffered earlier is pushed to the real standard error first; otherwise it would turn up
    // in the capture.
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    int saved = dup(STDERR_FILENO);
    // The swap is made on the descriptor, so the stderr object itself stays the same and code that
    // holds it needs no change.
    dup2(fileno(tmp), STDERR_FILENO);
    fn();
    // Flushed again while the descriptor still leads to the temporary file, before dup2 puts the
    // real one back.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with tmp, which therefore stands at the end
    // of the captured text.
    std::rewind(tmp);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
        out.append(buf, n);
    }
    std::fclose(tmp);
    return out;
}

// A datagram socket bound to loopback with port 0, so the system picks a free port; name then
// holds the real address, which tests use as the destination. The destructor closes the socket.
struct Receiver {
    vel_socket_t fd = VEL_SOCKET_INVALID;
    vel_sockaddr name{};
    Receiver() {
        vel_sockaddr any{};
        EXPECT_EQ(vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0), 0u);
        EXPECT_EQ(vel_socket_bind_datagram(&fd, &any), 0u);
        EXPECT_EQ(vel_socket_get_name(fd, &name), 0u);
        // The timeout bounds the wait in next(): a datagram that never arrives yields "<nothing>"
        // and a failed comparison instead of a test that hangs.
        vel_utime timeout{5, 0};
        EXPECT_EQ(vel_socket_set_recv_timeout(fd, &timeout), 0u);
    }
    ~Receiver() { vel_socket_close(&fd); }
    // One call takes one datagram, so the sender's cuts stay visible. len goes in as the buffer
    // size and comes back as the received length; terminators inside the datagram are kept.
    std::string next() {
        char buf[2048];
        size_t len = sizeof buf;
        if (vel_socket_recv(fd, buf, &len) != 0) {
            return "<nothing>";
        }
        return std::string(buf, len);
    }
};

// The two scales run in opposite directions: a px level grows with severity while a vel level
// shrinks, so 0 maps to 7 and 5 to 2. From 6 upwards the vel level stays at 1. The largest 32-bit
// value checks that a level outside the table is caught as well.
TEST(PxLogLevels, TextsAndMappingsWithEveryLevelAboveEightCritical) {
    struct Row {
        uint32_t level;
        const char* text;
        vel_loglevel vel;
        int syslog_priority;
    } rows[] = {
        {0, "No error", 7, 6},
        {1, "Debug", 6, 7},
        {2, "Info", 5, 6},
        {3, "Notice", 4, 5},
        {4, "Warning", 3, 4},
        {5, "Error", 2, 3},
        {6, "Critical error", 1, 2},
        {7, "Fatal error", 1, 1},
        {8, "Undefined error", 1, 3},
        {9, "Undefined error", 1, 3},
        {0xffffffff, "Undefined error", 1, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.level);
        EXPECT_STREQ(px_loglevel_to_str(r.level), r.text);
        EXPECT_EQ(px_loglevel_to_vel(r.level), r.vel);
        EXPECT_EQ(px_loglevel_to_syslog(r.level), r.syslog_priority);
    }
}

// Holds only while nothing has changed the process-wide settings for good, which is why the other
// tests that alter them use the fixture. With threshold 4, level 3 is dropped and level 5 is
// written.
TEST_F(PxLog, InitialSettingsWriteWarningsAndWorseToStandardError) {
    EXPECT_EQ(px_logto_get(), PX_LOG_TO_STDERR);
    EXPECT_EQ(px_log_threshold(), 4u);
    std::string quiet = capture_stderr([] { px_log(3, "not %s", "shown"); });
    EXPECT_EQ(quiet, "");
    std::string shown = capture_stderr([] { px_log(5, "disk %d full", 2); });
    // "Mon dd hh:mm:ss" and a blank, then the level text.
    ASSERT_EQ(shown.size(), 16 + std::strlen("Error: disk 2 full\n"));
    EXPECT_EQ(shown[15], ' ');
    EXPECT_EQ(shown.substr(16), "Error: disk 2 full\n");
    // Month, day and hour with their blanks take positions 0 to 8, so the first colon of the time
    // stands at 9.
    EXPECT_EQ(shown[9], ':');
    // A message that already ends in a newline does not get a second one.
    std::string no_double = capture_stderr([] { px_log_str(4, "ends\n"); });
    EXPECT_EQ(no_double.substr(16), "Warning: ends\n");
}

// The overall threshold is the lowest one among the chosen destinations: stream 4 with network 2
// gives 2, stream 1 with network 2 gives 1. The system log takes all levels and pulls it to 0,
// while no destination at all gives 8.
TEST_F(PxLog, ThresholdFollowsTheDestinations) {
    struct Case {
        uint32_t destinations;
        uint32_t stream_threshold;
        uint32_t network_threshold;
        uint32_t threshold;
    } cases[] = {
        {0, 4, 2, 8},
        {PX_LOG_TO_STDERR, 4, 2, 4},
        {PX_LOG_TO_STDOUT, 8, 2, 8},  // a stream threshold above 7 counts as none
        {PX_LOG_TO_STDERR | PX_LOG_TO_NETWORK, 4, 2, 2},
        {PX_LOG_TO_STDERR | PX_LOG_TO_NETWORK, 1, 2, 1},
        {PX_LOG_TO_SYSLOG | PX_LOG_TO_STDERR, 6, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destinations);
        px_log_set_stream_threshold(c.stream_threshold);
        // The setter returns the destination bits in force, here still those of the previous
        // round, because px_logto runs afterwards.
        EXPECT_EQ(px_log_set_socket_threshold(c.network_threshold), px_logto_get());
        px_logto(c.destinations);
        EXPECT_EQ(px_log_threshold(), c.threshold);
    }
}

// With several bits set, a stream that has been set wins over stdout, and stderr wins over stdout.
// The system log alone has no stream, hence null.
TEST_F(PxLog, ActiveStreamFollowsTheBits) {
    px_logto(PX_LOG_TO_STREAM | PX_LOG_TO_STDOUT);
    EXPECT_EQ(px_log_get_stream_active(), stdout);  // no stream set
    FILE* f = std::tmpfile();
    px_log_set_stream(f);
    EXPECT_EQ(px_log_get_stream_active(), f);
    px_logto(PX_LOG_TO_STDERR | PX_LOG_TO_STDOUT);
    EXPECT_EQ(px_log_get_stream_active(), stderr);
    px_logto(PX_LOG_TO_SYSLOG);
    EXPECT_EQ(px_log_get_stream_active(), nullptr);
    // Detached before fclose, so the log does not keep a pointer to a closed stream.
    px_log_set_stream(nullptr);
    std::fclose(f);
}

TEST_F(PxLog, StreamSinkHonoursItsThresholdAndTimestampFlag) {
    FILE* f = std::tmpfile();
    px_log_set_stream(f);
    // Without the time in front, the output is constant and can be compared as a whole.
    get_settings()->stream_timestamps = 0;
    px_logto(PX_LOG_TO_STREAM);
    px_log(2, "dropped");
    px_log(4, "kept %u", 1u);
    // A level beyond the table still passes the threshold, as 255 is above 4, and gets the
    // fallback text.
    px_log(0xff, "odd level");
    std::rewind(f);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "Warning: kept 1\nUndefined error: odd level\n");
    px_log_set_stream(nullptr);
    std::fclose(f);
}

// Holds the levels after their mapping to the vel scale, not the px levels passed to px_log.
struct Captured {
    std::vector<std::pair<vel_loglevel, std::string>> lines;
};

// Finds its Captured through the logger's context pointer, so that object must live as long as the
// logger may call. The string is built from pointer and length and does not rely on a terminator.
void capture_custom(_vel_log* log, const char*, vel_loglevel level, const char* text,
                    size_t length) {
    static_cast<Captured*>(vel_log_get_custom_context(log))
        ->lines.emplace_back(level, std::string(text, length));
}

TEST_F(PxLog, RedirectHandsEveryMessageToTheLogger) {
    _vel_log* log = vel_log_new();
    ASSERT_NE(log, nullptr);
    // All sinks are silenced first and only the custom one is opened, at the level px level 0 maps
    // to. Anything that still reaches standard error would thus fail the empty check below.
    vel_log_set_all_thresholds(log, VEL_LOGLEVEL_NONE);
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_VERBOSE);
    Captured captured;
    vel_log_set_custom_fn(log, capture_custom);
    vel_log_set_custom_context(log, &captured);
    px_log_set_redirect_log(log);
    EXPECT_EQ(px_log_get_redirect_log(), log);

    std::string err = capture_stderr([] {
        px_log(5, "code %d", 7);
        px_log(0, "chatter");  // redirect ignores the px threshold
        px_log(42, "beyond the table");
    });
    EXPECT_EQ(err, "");
    ASSERT_EQ(captured.lines.size(), 3u);
    EXPECT_EQ(captured.lines[0].first, VEL_LOGLEVEL_ERROR);
    EXPECT_NE(captured.lines[0].second.find("code 7"), std::string::npos);
    EXPECT_EQ(captured.lines[1].first, VEL_LOGLEVEL_VERBOSE);
    EXPECT_EQ(captured.lines[2].first, VEL_LOGLEVEL_CRITICAL);

    // A logger whose Critical sink is off must not pass a level above 8.
    captured.lines.clear();
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_NONE);
    px_log(9, "must not pass");
    EXPECT_TRUE(captured.lines.empty());

    // The log has to let go of the logger before it is deleted; TearDown would clear the pointer
    // only after the deletion.
    px_log_set_redirect_log(nullptr);
    vel_log_delete(log);
}

TEST_F(PxLog, FormattingBufferBoundsTheMessage) {
    FILE* f = std::tmpfile();
    px_log_set_stream(f);
    get_settings()->stream_timestamps = 0;
    px_logto(PX_LOG_TO_STREAM);
    // Eight bytes hold seven characters and the terminator, so "0123456789" comes out as
    // "0123456".
    char tempbuf[8];
    px_log_set_tempbuf(sizeof tempbuf, tempbuf);
    px_log(5, "%s", "0123456789");
    px_stringbuf* sb = nullptr;
    // The two appends make ten characters, more than the initial size of 4. The log cuts the
    // joined text to "abcdefg" with the small buffer set, and writes it whole once that is
    // removed.
    ASSERT_EQ(px_stringbuf_new(&sb, 4), 0u);
    px_stringbuf_append_str(sb, "abcd");
    px_stringbuf_append_str(sb, "efghij");
    px_log_strbuf(5, sb);
    px_log_set_tempbuf(0, nullptr);
    px_log_strbuf(5, sb);
    px_stringbuf_free(sb);
    std::rewind(f);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "Error: 0123456\nError: abcdefg\nError: abcdefghij\n");
    px_log_set_stream(nullptr);
    std::fclose(f);
}

TEST(PxSendtoSegments, SplitsALongTextIntoSegmentsOfTheGivenSize) {
    Receiver rx;
    vel_socket_t tx = VEL_SOCKET_INVALID;
    ASSERT_EQ(vel_socket_init_datagram(&tx, VEL_AF_INET), 0u);
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The pattern repeats after 26 letters and 1458 is 56 * 26 + 2, so the segments begin with
        // a, c and e, and swapped or shifted ones would not match.
        data[i] = static_cast<char>('a' + i % 26);
    }
    size_t length = data.size();
    // length is read as the size to send and written as the bytes sent. 3000 bytes make segments
    // of 1458, 1458 and 84.
    ASSERT_EQ(px_sendto_segments(tx, data.data(), &length, &rx.name, 1458), 0u);
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(rx.next(), data.substr(0, 1458));
    EXPECT_EQ(rx.next(), data.substr(1458, 1458));
    EXPECT_EQ(rx.next(), data.substr(2916));

    length = 10;
    EXPECT_EQ(px_sendto_segments(tx, data.data(), &length, &rx.name, 0), VEL_ERR_INVALIDPARAMETER);
    vel_socket_close(&tx);
}

TEST(PxSendtoSegments, ReportsTheBytesSentBeforeAFailure) {
    vel_socket_t tx = VEL_SOCKET_INVALID;
    ASSERT_EQ(vel_socket_init_datagram(&tx, VEL_AF_INET), 0u);
    // At 40 bytes a segment the data would need three sends; as the first one fails, the reported
    // length is 0, not the 100 passed in.
    vel_sockaddr nowhere{};  // no address: the first send fails
    char data[100] = {};
    size_t length = sizeof data;
    EXPECT_NE(px_sendto_segments(tx, data, &length, &nowhere, 40), 0u);
    EXPECT_EQ(length, 0u);
    vel_socket_close(&tx);
}

TEST_F(PxLog, NetworkSinkSendsTheCutTextInSegments) {
    Receiver rx;
    // The address is set before px_logto, which opens the socket. The validity check below also
    // shows that an unknown interface name does not prevent this.
    px_log_set_socket_addr(&rx.name);
    px_log_set_socket_interface("no-such-interface-name");
    px_logto(PX_LOG_TO_NETWORK);
    ASSERT_TRUE(vel_socket_is_valid(get_settings()->network_socket));
    EXPECT_EQ(px_log_threshold(), 2u);
    // Level 1 is under the threshold of 2, so the first datagram to arrive must be the level 3
    // message.
    px_log(1, "below the network threshold");
    px_log(3, "short %d", 1);
    // A network message is a level letter, a blank, the text and its terminating zero, which is
    // sent too.
    EXPECT_EQ(rx.next(), std::string("N short 1") + '\0');
    // 5000 characters are cut to 4095 in all, sent with the terminator.
    std::string big(5000, 'x');
    px_log_str(5, big.c_str());
    // The declarators are evaluated from left to right, so a, b and c are the datagrams in order
    // of arrival. The cut text and its terminator make 4096 bytes, which leaves 4096 - 2916 = 1180
    // for the last.
    std::string a = rx.next(), b = rx.next(), c = rx.next();
    EXPECT_EQ(a.size(), 1458u);
    EXPECT_EQ(b.size(), 1458u);
    EXPECT_EQ(c.size(), 4096u - 2 * 1458u);
    EXPECT_EQ(a.substr(0, 3), "E x");
    EXPECT_EQ(c.back(), '\0');
    px_logto(0);
    EXPECT_FALSE(vel_socket_is_valid(get_settings()->network_socket));
}

// What the system log receives, read from a /dev/log of the child's own: a
// private mount namespace with a fresh /dev, so the host's logs stay untouched.
std::string syslog_lines_of(const std::function<void()>& fn) {
    int p[2];
    if (pipe(p) != 0) {
        return "SKIP: no pipe";
    }
    // The namespace and mount changes affect the process that makes them, so a child takes them on
    // and the test process keeps its own /dev.
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out;
        int s = -1;
        // The order matters: a namespace of its own first, then private propagation so that mounts
        // do not spread back, and only then the new /dev. Each step may be refused for lack of
        // privilege, which becomes a SKIP text instead of a failure.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
            out = std::string("SKIP: no private /dev: ") + std::strerror(errno);
        } else {
            s = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, "/dev/log");
            // The socket must be bound before fn runs, or its messages would find no /dev/log to
            // go to.
            if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                out = "SKIP: cannot bind /dev/log";
            } else {
                // fn finishes before anything is read, so its messages wait in the socket's queue;
                // keep them few and short.
                fn();
                char buf[1024];
                pollfd pfd{s, POLLIN, 0};
                // There is no end mark on a datagram socket, so half a second of silence ends the
                // collection.
                while (poll(&pfd, 1, 500) > 0) {
                    ssize_t n = recv(s, buf, sizeof buf, 0);
                    if (n <= 0) {
                        break;
                    }
                    out.append(buf, static_cast<size_t>(n));
                    // Marks the end of a datagram, so that the caller can split the text into
                    // messages again.
                    out += '\n';
                }
            }
        }
        ssize_t ignored = write(p[1], out.data(), out.size());
        (void)ignored;
        // Leaves without exit handlers or stdio flushing, which would otherwise repeat output
        // inherited from the parent's buffers.
        _exit(0);
    }
    // While the parent held a write end, the pipe would never report its end, and the loop below
    // would wait out its full ten seconds.
    close(p[1]);
    std::string out;
    char buf[512];
    pollfd pfd{p[0], POLLIN, 0};
    while (poll(&pfd, 1, 10000) > 0) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    // Reaps the child, so no zombie stays behind.
    waitpid(pid, &status, 0);
    return out;
}

TEST_F(PxLog, SystemLogTakesEveryLevelAtItsPriority) {
    std::string out = syslog_lines_of([] {
        // Runs in the child, so this choice of destination does not change the settings of the
        // test process.
        px_logto(PX_LOG_TO_SYSLOG);
        px_log(0, "level zero");
        px_log(5, "level five");
        px_log(12, "level twelve");
    });
    if (out.rfind("SKIP: ", 0) == 0) {
        GTEST_SKIP() << out.substr(6);
    }
    // Each line opens with <facility user (8) + priority>: 0 gives info, 5 and 12 error.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    const char* expected[][2] = {
        {"<14>", "level zero"}, {"<11>", "level five"}, {"<11>", "level twelve"}};
    for (size_t i = 0; i < 3; ++i) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // message is searched for anywhere, because the system log call puts its own header in
        // between.
        EXPECT_EQ(lines[i].rfind(expected[i][0], 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(expected[i][1]), std::string::npos) << lines[i];
    }
}

// --- Line reader --------------------------------------------------------------------------

FILE* stream_of(const std::string& text) {
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

// Only the \n is cut off, so a \r stays in the buffer. A last line without a newline counts as a
// line, whereas reaching the end leaves the counter at 3.
TEST_F(PxLog, LineReaderCutsAtTheNewlineAndCountsLines) {
    FILE* f = stream_of("first\nsecond\r\nlast");
    char buf[32];
    int lines = 0;
    EXPECT_EQ(px_parse_get_next_line(f, buf, sizeof buf, &lines), PX_PARSE_LINE);
    EXPECT_STREQ(buf, "first");
    EXPECT_EQ(px_parse_get_next_line(f, buf, sizeof buf, &lines), PX_PARSE_LINE);
    EXPECT_STREQ(buf, "second\r");
    EXPECT_EQ(px_parse_get_next_line(f, buf, sizeof buf, &lines), PX_PARSE_LINE);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(px_parse_get_next_line(f, buf, sizeof buf, &lines), PX_PARSE_END);
    EXPECT_EQ(lines, 3);
    std::fclose(f);
}

TEST_F(PxLog, LongLineIsReportedTruncatedAndItsRestDiscarded) {
    FILE* f = stream_of("key=0123456789abcdef\nnext=1\nexact=7\n");
    char buf[8];
    int lines = 0;
    std::string warning = capture_stderr([&] {
        EXPECT_EQ(px_parse_get_next_line(f, buf, sizeof buf, &lines), PX_PARSE_LINE_TRUNCATED);
    });
    // Of the eight bytes one goes to the terminator, which leaves the first seven characters. The
    // long line still counts once, hence 3 lines in the end.
    EXPECT_STREQ(buf, "key=012");
    EXPECT_NE(warning.find("px_parse_get_next_line"), std::string::npos);
    EXPECT_NE(warning.find("truncated"), std::string::npos);
    // The rest of the long line does not come back as a line of its own.
    EXPECT_EQ(px_parse_get_next_line(f, buf, sizeof buf, &lines), PX_PARSE_LINE);
    EXPECT_STREQ(buf, "next=1");
    // Seven characters fill the buffer exactly: not truncated.
    EXPECT_EQ(px_parse_get_next_line(f, buf, sizeof buf, &lines), PX_PARSE_LINE);
    EXPECT_STREQ(buf, "exact=7");
    EXPECT_EQ(px_parse_get_next_line(f, buf, sizeof buf, &lines), PX_PARSE_END);
    EXPECT_EQ(lines, 3);
    std::fclose(f);

    FILE* tail = stream_of("abcdefghijk");  // a long last line without a newline
    lines = 0;
    // The captured warning is not examined here; capturing just keeps it out of the test output.
    capture_stderr([&] {
        EXPECT_EQ(px_parse_get_next_line(tail, buf, sizeof buf, &lines), PX_PARSE_LINE_TRUNCATED);
    });
    EXPECT_EQ(px_parse_get_next_line(tail, buf, sizeof buf, &lines), PX_PARSE_END);
    std::fclose(tail);
}

TEST_F(PxLog, LineReaderRejectsANullBufferAndAnUnreadableStream) {
    FILE* f = stream_of("x\n");
    int lines = 4;
    // The message quotes the buffer size 10 and the current line counter 4, which is why lines
    // starts at 4.
    std::string err =
        capture_stderr([&] { EXPECT_EQ(px_parse_get_next_line(f, nullptr, 10, &lines), -12); });
    EXPECT_NE(err.find("px_parse_get_next_line("), std::string::npos);
    EXPECT_NE(err.find(",10,4): null line"), std::string::npos);
    std::fclose(f);

    FILE* w = std::fopen("/dev/null", "w");  // open for writing only: reading fails
    char buf[16];
    err =
        capture_stderr([&] { EXPECT_EQ(px_parse_get_next_line(w, buf, sizeof buf, &lines), -11); });
    EXPECT_NE(err.find("failed to read stream"), std::string::npos);
    // On the same stream the discarding loop answers PX_PARSE_END, not the -11 of the single read.
    EXPECT_EQ(px_parse_discard_lines(w, buf, sizeof buf, px_parse_is_empty_line, &lines),
              PX_PARSE_END);
    std::fclose(w);
}

TEST_F(PxLog, DiscardLinesStopsAtTheFirstRejectedLine) {
    FILE* f = stream_of("# one\n  # two\nkey=value\nmore\n");
    char buf[64];
    int lines = 0;
    // The predicate names the lines to skip. The first one it rejects stays in the buffer and is
    // counted too: two comments and key=value make 3.
    EXPECT_EQ(px_parse_discard_lines(f, buf, sizeof buf, px_parse_is_comment_or_empty_line, &lines),
              PX_PARSE_LINE);
    EXPECT_STREQ(buf, "key=value");
    EXPECT_EQ(lines, 3);
    // A null buffer is accepted here, unlike in the single read. The predicate accepts "more", so
    // that line is skipped and counted before the end is reached.
    EXPECT_EQ(px_parse_discard_lines(f, nullptr, 0, px_parse_is_non_empty_line, &lines),
              PX_PARSE_END);
    EXPECT_EQ(lines, 4);
    std::fclose(f);

    // A lone \r counts as blank, so an empty line from a \r\n text is still empty after the reader
    // leaves its \r. A # makes a comment only as the first character after white space.
    struct Case {
        const char* line;
        bool empty, comment, comment_or_empty;
    } cases[] = {
        {"", true, false, true},
        {" \t\r", true, false, true},
        {"  #x", false, true, true},
        {"a # b", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(px_parse_is_empty_line(c.line), c.empty);
        EXPECT_EQ(px_parse_is_non_empty_line(c.line), !c.empty);
        EXPECT_EQ(px_parse_is_comment_line(c.line), c.comment);
        EXPECT_EQ(px_parse_is_comment_or_empty_line(c.line), c.comment_or_empty);
    }
}

}  // namespace
