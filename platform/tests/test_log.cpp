/*
 * Drives a logger and reads back what reaches a memory stream, standard error, a custom function
 * and UDP sockets on loopback. Each test gets a new logger with the stream attached, and a sink
 * stays silent until the test raises its threshold. A message that passes the thresholds is
 * formatted into a buffer, and text sinks put an optional timestamp and the level in front. The
 * last tests make network sends fail and follow the report through the remaining sinks. For the
 * system log only the mapping of levels to priorities is checked.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vel_log.h"

namespace {

// A stream sink whose text the test can read.
struct MemStream {
    // data and size must be declared before f. Members are initialised in order, and the other way
    // round these initialisers would run after open_memstream had taken the addresses and could
    // wipe what it stored.
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    ~MemStream() {
        // Closed before data is freed, because closing may still write to the buffer.
        std::fclose(f);
        std::free(data);
    }
    std::string text() {
        // data and size are current only after a flush. Later writes may move the buffer, so the
        // text is returned as a copy; it holds everything written so far, not just the newest
        // line.
        std::fflush(f);
        return std::string(data, size);
    }
};

struct LogFixture : ::testing::Test {
    _vel_log* log = vel_log_new();
    MemStream stream;
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running with a null logger.
        ASSERT_NE(log, nullptr);
        vel_log_set_stream(log, stream.f);
    }
    // Runs before the members are destroyed, so the logger goes while its stream is still open.
    void TearDown() override { vel_log_delete(log); }
};

// Everything standard error receives while the fixture lives.
struct CapturedStderr {
    // A second descriptor for the real standard error, with which finish() puts it back.
    int saved = dup(STDERR_FILENO);
    FILE* file = std::tmpfile();
    CapturedStderr() {
        // Sends text that is already buffered to the old destination instead of into the file.
        std::fflush(stderr);
        dup2(fileno(file), STDERR_FILENO);
    }
    // Call it exactly once: it restores standard error and closes both saved and file. Until then,
    // standard error stays redirected, so it comes before the checks on the text.
    std::string finish() {
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string out;
        // The redirected descriptor shares its file offset with file, and writing has moved that
        // offset to the end.
        std::rewind(file);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
            out.append(buf, n);
        }
        std::fclose(file);
        return out;
    }
};

// A datagram socket on IPv4 loopback. Port 0 lets the system choose a free port, and name holds
// the address really bound, which is what the logger must be given.
struct Receiver {
    vel_socket_t fd = VEL_SOCKET_INVALID;
    vel_sockaddr name{};
    Receiver() {
        vel_sockaddr lo{};
        vel_sockaddr_init_loopback(&lo, VEL_AF_INET, 0);
        EXPECT_EQ(vel_socket_bind_datagram(&fd, &lo), VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_socket_get_name(fd, &name), VEL_ERR_SUCCESS);
    }
    ~Receiver() { vel_socket_close(&fd); }
    // The next datagram, or "<none>" when nothing comes within the bound.
    std::string next(double seconds = 5.0) {
        // Splits the bound into whole seconds and microseconds: 0.05 gives 0 and 50000, 5.0 gives
        // 5 and 0. Tests pass the short bound where they expect nothing more to arrive.
        vel_utime bound{static_cast<int64_t>(seconds),
                        static_cast<int32_t>((seconds - static_cast<int64_t>(seconds)) * 1e6)};
        if (vel_socket_wait_for_read(fd, &bound) != VEL_ERR_SUCCESS) {
            return "<none>";
        }
        // Larger than the 1458 bytes expected at most, so a datagram that is too long shows its
        // size instead of being cut to fit.
        char buf[2048];
        size_t len = sizeof buf;
        if (vel_socket_recv(fd, buf, &len) != VEL_ERR_SUCCESS) {
            return "<error>";
        }
        return std::string(buf, len);
    }
};

// "Nov 24 18:22:48": month, day padded with a blank, time of day.
bool is_timestamp(const std::string& s) {
    // 'A' stands for a capital, 'a' for a small letter, '9' for a digit and '_' for the tens place
    // of the day, a blank or 0 to 3. Blanks and colons must match themselves.
    const char* shape = "Aaa _9 99:99:99";
    // Checked first so that the loop can index all 15 characters.
    if (s.size() != 15) {
        return false;
    }
    for (size_t i = 0; i < 15; ++i) {
        char c = s[i], k = shape[i];
        bool ok = k == 'A'   ? (c >= 'A' && c <= 'Z')
                  : k == 'a' ? (c >= 'a' && c <= 'z')
                  : k == '9' ? (c >= '0' && c <= '9')
                  : k == '_' ? (c == ' ' || (c >= '0' && c <= '3'))
                             : c == k;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Counts the calls but keeps the details of the latest one only.
struct CustomCalls {
    int count = 0;
    std::string timestamp;
    bool had_timestamp = false;
    vel_loglevel level = 0;
    std::string text;
};

void record_call(_vel_log* log, const char* timestamp, vel_loglevel level, const char* text,
                 size_t length) {
    // The context must point to a CustomCalls before the custom sink's threshold is raised, since
    // it is used here without a check.
    auto* calls = static_cast<CustomCalls*>(vel_log_get_custom_context(log));
    ++calls->count;
    calls->had_timestamp = timestamp != nullptr;
    calls->timestamp = timestamp != nullptr ? timestamp : "";
    calls->level = level;
    // Copies by the given length and does not count on a terminator.
    calls->text.assign(text, length);
}

// --- Thresholds ---------------------------------------------------------------------------

TEST_F(LogFixture, ANewLoggerSendsNothingAnywhere) {
    // Stream and custom function are both in place, so the silence comes from thresholds of 0 and
    // not from missing sinks.
    CustomCalls calls;
    vel_log_set_custom_fn(log, record_call);
    vel_log_set_custom_context(log, &calls);
    CapturedStderr err;
    vel_log(log, VEL_LOGLEVEL_CRITICAL, "nobody hears %d", 1);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(stream.text(), "");
    EXPECT_EQ(calls.count, 0);
    EXPECT_EQ(log->threshold, 0u);
    // 14 is 2 + 4 + 8: three of the six timestamp bits are set from the start.
    EXPECT_EQ(log->timestamp_flags, 14u);
    EXPECT_EQ(log->endpoints[0].socket, -1);
    EXPECT_EQ(log->endpoints[1].socket, -1);
}

TEST_F(LogFixture, StandardErrorTakesLevelsUpToItsThresholdWithATimestamp) {
    vel_log_set_threshold(log, VEL_LOG_SINK_STDERR, VEL_LOGLEVEL_WARNING);
    CapturedStderr err;
    vel_log(log, VEL_LOGLEVEL_WARNING, "disk at %d%%", 91);
    vel_log(log, VEL_LOGLEVEL_ERROR, "failed");
    vel_log(log, VEL_LOGLEVEL_INFO, "chatter");
    std::string out = err.finish();
    // Each line is a 15-character timestamp and its text, 21 characters for the warning and 14 for
    // the error, newlines included. The second timestamp therefore begins at 36 and the second
    // text at 51. The Info message is above the threshold and adds nothing.
    ASSERT_EQ(out.size(), 15u + 21u + 15u + 14u) << out;
    EXPECT_TRUE(is_timestamp(out.substr(0, 15))) << out;
    EXPECT_EQ(out.substr(15, 21), " Warning disk at 91%\n");
    EXPECT_TRUE(is_timestamp(out.substr(36, 15))) << out;
    EXPECT_EQ(out.substr(51), " Error failed\n");
}

TEST_F(LogFixture, OverallThresholdFollowsTheHighestSink) {
    // The overall value is the highest threshold among the sinks. With Debug (6) on the stream and
    // Warning (3) on the system log it is 6, and switching the stream off must bring it down to 3,
    // so lowering one sink means looking at the others again.
    vel_log_set_threshold(log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_DEBUG);
    EXPECT_EQ(log->threshold, 6u);
    vel_log_set_threshold(log, VEL_LOG_SINK_SYSLOG, VEL_LOGLEVEL_WARNING);
    EXPECT_EQ(log->threshold, 6u);
    vel_log_set_threshold(log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_NONE);
    EXPECT_EQ(log->threshold, 3u);
    vel_log_set_threshold(log, VEL_LOG_SINK_SYSLOG, VEL_LOGLEVEL_NONE);
    EXPECT_EQ(log->threshold, 0u);
    EXPECT_EQ(vel_log_threshold(log, VEL_LOG_SINK_SYSLOG), 0u);

    vel_log_set_all_thresholds(log, VEL_LOGLEVEL_INFO);
    EXPECT_EQ(log->threshold, 5u);
    for (vel_log_sink s = 0; s < VEL_LOG_SINK_COUNT; ++s) {
        EXPECT_EQ(vel_log_threshold(log, s), 5u);
    }
    // The count is one past the last sink and is refused.
    EXPECT_EQ(vel_log_set_threshold(log, VEL_LOG_SINK_COUNT, 1), VEL_ERR_INVALIDPARAMETER);
}

// --- Stream sink --------------------------------------------------------------------------

TEST_F(LogFixture, StreamLinesEndWithExactlyOneNewline) {
    vel_log_set_threshold(log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_VERBOSE);
    vel_log_set_timestamping(log, VEL_LOG_SINK_STREAM, 0);
    vel_log(log, VEL_LOGLEVEL_INFO, "plain");
    vel_log(log, VEL_LOGLEVEL_DEBUG, "ends with newline\n");
    vel_log_str(log, VEL_LOGLEVEL_VERBOSE, "as is\n");
    // Level 9 lies above the Verbose threshold of 7, so no line appears.
    vel_log(log, 9, "odd level");
    EXPECT_EQ(stream.text(), "Info plain\nDebug ends with newline\nVerbose as is\n");
    // A message that formats to nothing writes nothing.
    vel_log(log, VEL_LOGLEVEL_INFO, "%s", "");
    // Still the three earlier lines: 11 + 24 + 14 = 49 characters.
    EXPECT_EQ(stream.text().size(), 49u);
}

TEST_F(LogFixture, TimestampComesFromTheGivenTime) {
    vel_log_set_threshold(log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_INFO);
    const vel_utime t{1700000000, 0};
    char c[VEL_CTIME_BUFFER_SIZE];
    ASSERT_NE(vel_utime_ctime(&t, c), nullptr);
    vel_log_timestamp(log, VEL_LOGLEVEL_INFO, &t, "at %s", "then");
    vel_log_str_timestamp(log, VEL_LOGLEVEL_INFO, &t, "again");
    // A ctime string starts with a three-letter weekday and a blank. Skipping those 4 characters
    // and taking 15 leaves month, day and time without the year. Computing the stamp instead of
    // writing it out keeps the test independent of the time zone.
    std::string stamp(c + 4, 15);
    EXPECT_EQ(stream.text(), stamp + " Info at then\n" + stamp + " Info again\n");
}

// --- Format buffer ------------------------------------------------------------------------

TEST_F(LogFixture, ExternalBufferCutsTheMessage) {
    CustomCalls calls;
    vel_log_set_custom_fn(log, record_call);
    vel_log_set_custom_context(log, &calls);
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_INFO);
    // Room for nine characters and the terminator, hence "abcdefghi" below. The array is gone
    // before TearDown deletes the logger, so it has to be detached within the test.
    char buf[10];
    ASSERT_EQ(vel_log_set_external_buf(log, buf, sizeof buf), VEL_ERR_SUCCESS);
    vel_log(log, VEL_LOGLEVEL_INFO, "%s", "abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(calls.text, "abcdefghi");
    EXPECT_FALSE(calls.had_timestamp);

    // The size of an external buffer is fixed by its caller, so resizing is refused while one is
    // set.
    EXPECT_EQ(vel_log_set_bufsize(log, 64), VEL_ERR_INVALIDSTATE);
    // Forgetting the external buffer leaves none; the next message makes its own.
    ASSERT_EQ(vel_log_set_external_buf(log, nullptr, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(log->buf, nullptr);
    vel_log(log, VEL_LOGLEVEL_INFO, "%s", "abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(calls.text.size(), 30u);
    EXPECT_EQ(log->bufsize, VEL_LOG_DEFAULT_BUFSIZE);

    // An own buffer that is large enough only records the smaller size.
    char* own = log->buf;
    // A size of 8 leaves 7 characters beside the terminator, so "abcdefghij" arrives as "abcdefg".
    ASSERT_EQ(vel_log_set_bufsize(log, 8), VEL_ERR_SUCCESS);
    EXPECT_EQ(log->buf, own);
    vel_log(log, VEL_LOGLEVEL_INFO, "%s", "abcdefghij");
    EXPECT_EQ(calls.text, "abcdefg");
    // Size 0 gives up the logger's own buffer altogether.
    ASSERT_EQ(vel_log_set_bufsize(log, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(log->buf, nullptr);
}

TEST_F(LogFixture, CustomSinkGetsTheTimestampOnlyWithItsBit) {
    CustomCalls calls;
    vel_log_set_custom_fn(log, record_call);
    vel_log_set_custom_context(log, &calls);
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_DEBUG);
    vel_log_set_timestamping(log, VEL_LOG_SINK_CUSTOM, 1);
    // The custom sink's bit is 32, and setting it leaves the initial 14 alone.
    EXPECT_EQ(log->timestamp_flags, 14u | 32u);
    vel_log(log, VEL_LOGLEVEL_DEBUG, "x=%d", 3);
    EXPECT_EQ(calls.count, 1);
    EXPECT_TRUE(calls.had_timestamp);
    EXPECT_TRUE(is_timestamp(calls.timestamp)) << calls.timestamp;
    EXPECT_EQ(calls.level, 6u);
    EXPECT_EQ(calls.text, "x=3");
    vel_log_set_all_timestamping(log, 0);
    EXPECT_EQ(log->timestamp_flags, 0u);
    vel_log_set_all_timestamping(log, 1);
    // 63 is 1 + 2 + 4 + 8 + 16 + 32, one bit for each sink.
    EXPECT_EQ(log->timestamp_flags, 63u);
}

TEST(Log, NullLoggerAndNamesAreSafe) {
    vel_log(nullptr, VEL_LOGLEVEL_CRITICAL, "ignored");
    vel_log_str(nullptr, VEL_LOGLEVEL_CRITICAL, "ignored");
    vel_log_set_name(nullptr, "x");
    vel_log_delete(nullptr);
    _vel_log* log = vel_log_new();
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(vel_log_get_name(log), "");
    // A name longer than 127 characters is kept up to that length, not refused.
    std::string long_name(200, 'n');
    vel_log_set_name(log, long_name.c_str());
    EXPECT_EQ(std::string(vel_log_get_name(log)), long_name.substr(0, 127));
    vel_log_delete(log);
}

// --- Levels -------------------------------------------------------------------------------

TEST(LogLevel, ParsesNumbersAndNames) {
    struct Case {
        const char* text;
        vel_loglevel level;
    };
    // Leading digits decide and what follows them is ignored, so "3x" gives 3. Numbers above 7
    // give 8, the undefined level, even when they are too long for an integer. Names match in any
    // case, and a leading blank is not skipped.
    const Case cases[] = {
        {"warning", 3}, {"WARNING", 3}, {"Verbose", 7}, {"none", 0},  {"5", 5},
        {"0", 0},       {"7", 7},       {"8", 8},       {"12", 8},    {"99999999999999999999", 8},
        {"3x", 3},      {"loud", 8},    {"", 8},        {"undef", 8}, {" 3", 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vel_loglevel_from_string(c.text), c.level) << "'" << c.text << "'";
    }
    EXPECT_EQ(vel_loglevel_from_string(nullptr), 8u);
    EXPECT_STREQ(vel_loglevel_to_string(0), "None");
    EXPECT_STREQ(vel_loglevel_to_string(4), "Notice");
    EXPECT_STREQ(vel_loglevel_to_string(8), "Undef");
    EXPECT_STREQ(vel_loglevel_to_string(1000), "Undef");
}

TEST(LogLevel, SystemLogPriorities) {
    // Indexed by level from 0 to 8. None, Verbose and Undef fall to LOG_ERR, so a Verbose message
    // reaches the system log as more severe than a Debug one.
    const int expected[] = {LOG_ERR,  LOG_CRIT,  LOG_ERR, LOG_WARNING, LOG_NOTICE,
                            LOG_INFO, LOG_DEBUG, LOG_ERR, LOG_ERR};
    for (vel_loglevel l = 0; l <= 8; ++l) {
        EXPECT_EQ(vel_log_syslog_priority(l), expected[l]) << l;
    }
    EXPECT_EQ(vel_log_syslog_priority(VEL_LOGLEVEL_VERBOSE), 3);
}

// --- Network sink -------------------------------------------------------------------------

TEST_F(LogFixture, LongMessageGoesOutInDatagramsOfAtMost1458Bytes) {
    Receiver rx;
    ASSERT_EQ(vel_log_set_sockaddr(log, &rx.name), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_sockaddr_equal(vel_log_sockaddr(log), &rx.name));
    vel_log_set_threshold(log, VEL_LOG_SINK_NETWORK, VEL_LOGLEVEL_INFO);
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        // The repeating alphabet makes lost or shifted bytes at a datagram boundary show up in the
        // comparisons.
        text.push_back(static_cast<char>('a' + i % 26));
    }
    vel_log(log, VEL_LOGLEVEL_INFO, "%s", text.c_str());

    // Only the first datagram carries the prefix " I ", which takes 3 of its 1458 bytes and leaves
    // 1455 for text. The second takes 1458 more, up to offset 2913, and the third the remaining 87
    // of 3000.
    std::string d1 = rx.next(), d2 = rx.next(), d3 = rx.next();
    ASSERT_EQ(d1.size(), 1458u);
    ASSERT_EQ(d2.size(), 1458u);
    ASSERT_EQ(d3.size(), 87u);
    EXPECT_EQ(d1.substr(0, 3), " I ");
    EXPECT_EQ(d1.substr(3), text.substr(0, 1455));
    EXPECT_EQ(d2, text.substr(1455, 1458));
    EXPECT_EQ(d3, text.substr(2913));
    EXPECT_EQ(rx.next(0.05), "<none>");
}

TEST_F(LogFixture, NetworkTimestampPrefixAndBothEndpoints) {
    Receiver a, b;
    ASSERT_EQ(vel_log_set_sockaddr_by_endpoint(log, &a.name, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_log_set_sockaddr_by_endpoint(log, &b.name, 1), VEL_ERR_SUCCESS);
    // Only endpoints 0 and 1 exist.
    EXPECT_EQ(vel_log_set_sockaddr_by_endpoint(log, &b.name, 2), VEL_ERR_INVALIDPARAMETER);
    vel_log_set_threshold(log, VEL_LOG_SINK_NETWORK, VEL_LOGLEVEL_ERROR);
    vel_log_set_timestamping(log, VEL_LOG_SINK_NETWORK, 1);
    vel_log(log, VEL_LOGLEVEL_ERROR, "boom");
    vel_log(log, VEL_LOGLEVEL_WARNING, "filtered");
    for (Receiver* r : {&a, &b}) {
        std::string d = r->next();
        // Timestamp, the prefix " E " and the four letters of "boom".
        ASSERT_EQ(d.size(), 15u + 3u + 4u) << d;
        EXPECT_TRUE(is_timestamp(d.substr(0, 15))) << d;
        EXPECT_EQ(d.substr(15), " E boom");
        // Shows that the Warning message was held back by the threshold.
        EXPECT_EQ(r->next(0.05), "<none>");
    }
    // Clearing an endpoint closes its socket.
    ASSERT_EQ(vel_log_set_sockaddr_by_endpoint(log, nullptr, 1), VEL_ERR_SUCCESS);
    EXPECT_EQ(log->endpoints[1].socket, -1);
    EXPECT_EQ(vel_log_sockaddr_by_endpoint(log, 1)->family, VEL_AF_UNSPEC);
}

TEST_F(LogFixture, NotSockDisablesTheEndpointForGoodAndOtherSinksStillGetTheMessage) {
    Receiver rx;
    ASSERT_EQ(vel_log_set_sockaddr(log, &rx.name), VEL_ERR_SUCCESS);
    // The endpoint's descriptor turns out not to be a socket.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The real socket is closed before its descriptor is overwritten, or it would leak. The read
    // end of the pipe then takes its place, so the next send fails because it is no socket.
    vel_log_socket_ensure_closed(&log->endpoints[0]);
    log->endpoints[0].socket = pipefd[0];
    vel_log_set_threshold(log, VEL_LOG_SINK_NETWORK, VEL_LOGLEVEL_INFO);
    vel_log_set_threshold(log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_INFO);
    vel_log_set_timestamping(log, VEL_LOG_SINK_STREAM, 0);

    vel_log(log, VEL_LOGLEVEL_INFO, "first");
    vel_log(log, VEL_LOGLEVEL_INFO, "second");
    // The stream has "first" before the network sink fails and the error is logged. "second"
    // brings no further error, because the endpoint has been cleared by then.
    EXPECT_EQ(stream.text(), "Info first\nError vel_log: bad network logging socket " +
                                 std::to_string(pipefd[0]) +
                                 " - network logging disabled: NOTSOCK (44)\nInfo second\n");
    EXPECT_EQ(log->endpoints[0].socket, -1);
    EXPECT_EQ(vel_log_sockaddr(log)->family, VEL_AF_UNSPEC);
    // Not ours any more, so not closed either.
    EXPECT_NE(fcntl(pipefd[0], F_GETFD), -1);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(LogFixture, SendErrorIsReportedElsewhereWithoutDisturbingTheMessage) {
    Receiver rx;
    // Endpoint 0 has a socket but a destination the system cannot send to.
    vel_sockaddr nowhere{};
    ASSERT_EQ(vel_log_set_sockaddr_by_endpoint(log, &nowhere, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_log_set_sockaddr_by_endpoint(log, &rx.name, 1), VEL_ERR_SUCCESS);
    vel_log_set_threshold(log, VEL_LOG_SINK_NETWORK, VEL_LOGLEVEL_INFO);
    vel_log_set_threshold(log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_INFO);
    vel_log_set_timestamping(log, VEL_LOG_SINK_STREAM, 0);
    // Kept so that the report's text can be predicted and the descriptor compared again at the
    // end.
    const int fd0 = log->endpoints[0].socket;

    vel_log(log, VEL_LOGLEVEL_INFO, "payload %d", 42);
    // The two blanks after "to" enclose the destination, which prints as nothing for an address
    // without a family.
    const std::string report =
        "vel_log: network logging to  (fd " + std::to_string(fd0) + ") failed: AFNOSUPPORT (21)";
    // On the stream the message comes before the report, on the network after it: endpoint 0 fails
    // before endpoint 1 is served. The report is thus logged while "payload 42" still waits to be
    // sent, and must not overwrite it.
    EXPECT_EQ(stream.text(), "Info payload 42\nNotice " + report + "\n");
    // The report reaches only the working endpoint, and the message follows intact.
    EXPECT_EQ(rx.next(), " N " + report);
    EXPECT_EQ(rx.next(), " I payload 42");
    EXPECT_EQ(log->endpoints[0].socket, fd0) << "only NOTSOCK closes an endpoint";
}

TEST_F(LogFixture, FailureOnTheOnlySecondEndpointDropsTheRestOfTheMessage) {
    vel_sockaddr nowhere{};
    // Endpoint 0 stays unset, so no working endpoint is left to receive the rest.
    ASSERT_EQ(vel_log_set_sockaddr_by_endpoint(log, &nowhere, 1), VEL_ERR_SUCCESS);
    vel_log_set_threshold(log, VEL_LOG_SINK_NETWORK, VEL_LOGLEVEL_INFO);
    vel_log_set_threshold(log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_INFO);
    vel_log_set_timestamping(log, VEL_LOG_SINK_STREAM, 0);
    // Long enough for three datagrams, so trying each of them would give three reports.
    std::string text(3000, 'q');
    vel_log(log, VEL_LOGLEVEL_INFO, "%s", text.c_str());
    // One report for the first datagram; the two that would follow are not tried.
    std::string out = stream.text();
    size_t reports = 0;
    // Each search starts one past the last match, so every report is counted once.
    for (size_t at = out.find("Notice vel_log:"); at != std::string::npos;
         at = out.find("Notice vel_log:", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << out;
}

TEST_F(LogFixture, MulticastInterfaceIsKeptAndApplied) {
    vel_interface lo{};
    std::snprintf(lo.name, sizeof lo.name, "lo");
    vel_sockaddr_init_loopback(&lo.address, VEL_AF_INET, 0);
    // No socket is open yet. The interface must be remembered and applied when
    // vel_log_set_sockaddr opens one, which the first getsockopt confirms.
    ASSERT_EQ(vel_log_set_multicast_interface(log, &lo), VEL_ERR_SUCCESS);
    Receiver rx;
    ASSERT_EQ(vel_log_set_sockaddr(log, &rx.name), VEL_ERR_SUCCESS);
    in_addr applied{};
    socklen_t len = sizeof applied;
    ASSERT_EQ(getsockopt(log->endpoints[0].socket, IPPROTO_IP, IP_MULTICAST_IF, &applied, &len), 0);
    EXPECT_EQ(applied.s_addr, lo.address.in.addr);
    // This time the socket is already open, so the change must reach it at once: the option reads
    // back as 0, meaning no chosen interface.
    ASSERT_EQ(vel_log_set_multicast_interface(log, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(log->endpoints[0].multicast_interface.name[0], '\0');
    ASSERT_EQ(getsockopt(log->endpoints[0].socket, IPPROTO_IP, IP_MULTICAST_IF, &applied, &len), 0);
    EXPECT_EQ(applied.s_addr, 0u);
}

}  // namespace
