/*
 * Checks the life cycle of vel_env records, then the host name override, the platform calls and
 * the readers of the system's identity. The process-wide record is shared by reference count, and
 * local records stand on their own; in both, flag bits tell whether the logger and the event loop
 * are owned, and so freed with the record, or borrowed from the caller. The GlobalEnv tests share
 * one record within the process, so each must release every reference it takes, or the next would
 * start with a wrong count. Suppressing that record cannot be undone, so it is tested in forked
 * children.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/vel_env.h"
#include "platform/vel_env_linux.h"
#include "test_support/ts_temp_dir.h"

namespace {

// Runs body in a child process, for what changes the process for good; the
// child's exit status is the number of failed checks.
template <typename Body>
int in_child(Body body) {
    // Empties the stdio buffers before the fork, so that the child does not hold a second copy of
    // pending output.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // _exit keeps the child from running the test process's exit handlers. The status holds 8
        // bits, which is ample for these counts.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that ended by a signal has no exit status; 100 stands for it and fails the
    // comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// --- The process-wide environment ---------------------------------------------------------

TEST(GlobalEnv, SetupsShareOneRecordAndTheLastReleaseFreesTheLogger) {
    vel_env* a = nullptr;
    vel_env* b = nullptr;
    ASSERT_EQ(vel_env_setup(&a), VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_env_setup_papi(&b), VEL_ERR_SUCCESS);
    // Two different entry points give the same record, each adding one reference.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(vel_env_get(), a);
    ASSERT_NE(a->log, nullptr);
    EXPECT_TRUE(a->flags & VEL_ENV_OWNS_LOG);
    EXPECT_FALSE(a->flags & VEL_ENV_LOCAL);
    _vel_log* log = a->log;

    vel_env_release(a);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(a->log, log);
    vel_env_release(b);
    // The record can still be read after its last release: only the logger is freed and the
    // ownership flag cleared. vel_env_get hides the record while the count is 0.
    EXPECT_EQ(a->refcount, 0);
    EXPECT_EQ(a->log, nullptr);
    EXPECT_FALSE(a->flags & VEL_ENV_OWNS_LOG);
    EXPECT_EQ(vel_env_get(), nullptr);
    EXPECT_EQ(vel_env_release(a), VEL_ERR_INVALIDSTATE) << "the count never goes below zero";
    EXPECT_EQ(a->refcount, 0);

    EXPECT_EQ(vel_env_setup(nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_env_get(), nullptr);
}

TEST(GlobalEnv, InternalSetupBorrowsAndRefusesASecondFirstReference) {
    _vel_log* log = vel_log_new();
    vel_event_loop* loop = nullptr;
    ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup_internal(&env, log, loop), VEL_ERR_SUCCESS);
    EXPECT_EQ(env->log, log);
    EXPECT_EQ(env->event_loop, loop);
    EXPECT_EQ(env->refcount, 1);
    // With neither flag set, the logger and the loop remain the caller's to delete.
    EXPECT_FALSE(env->flags & (VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP));

    _vel_log* other = vel_log_new();
    // While the record is referenced, a second internal setup is refused, and the logger, loop and
    // count stay as they were. The refused logger was not taken over, so the test deletes it.
    EXPECT_EQ(vel_env_setup_internal(nullptr, other, nullptr), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(env->log, log);
    EXPECT_EQ(env->event_loop, loop);
    EXPECT_EQ(env->refcount, 1);
    vel_log_delete(other);

    // The entry point's order: release, then delete what it made itself.
    vel_env_release(env);
    // The release drops the borrowed pointer without deleting the logger, which is why the deletes
    // below are still needed.
    EXPECT_EQ(env->log, nullptr);
    EXPECT_EQ(vel_event_loop_delete(loop), VEL_ERR_SUCCESS);
    vel_log_delete(log);
}

TEST(GlobalEnv, InternalSetupWithoutALoggerMakesAnOwnedOne) {
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup_internal(&env, nullptr, nullptr), VEL_ERR_SUCCESS);
    ASSERT_NE(env->log, nullptr);
    EXPECT_TRUE(env->flags & VEL_ENV_OWNS_LOG);
    // Only the logger is filled in. A missing loop stays null here, unlike in vel_env_setup_local,
    // which makes one.
    EXPECT_EQ(env->event_loop, nullptr);
    vel_env_release(env);
    EXPECT_EQ(env->log, nullptr);
}

TEST(GlobalEnv, SetLogDeletesAnOwnedLoggerAndBorrowsTheNewOne) {
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup(&env), VEL_ERR_SUCCESS);
    _vel_log* mine = vel_log_new();
    // Both refusals leave the owned logger in place and mine with the test, so mine can still be
    // handed over below.
    EXPECT_EQ(vel_env_set_log(env, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_env_set_log(nullptr, mine), VEL_ERR_INVALIDPARAMETER);
    ASSERT_EQ(vel_env_set_log(env, mine), VEL_ERR_SUCCESS);  // the owned one is freed here
    EXPECT_EQ(env->log, mine);
    EXPECT_FALSE(env->flags & VEL_ENV_OWNS_LOG);
    vel_env_release(env);
    vel_log_delete(mine);  // still alive: the release did not take it
}

TEST(GlobalEnv, LastReleaseFreesTheLoopThatSetupAllMade) {
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup_all(&env), VEL_ERR_SUCCESS);
    ASSERT_NE(env->event_loop, nullptr);
    // 6 is the sum of the two ownership bits, so both the logger and the loop were made by the
    // setup.
    EXPECT_EQ(env->flags & (VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP), 6u);
    vel_event_loop* loop = env->event_loop;
    vel_env* again = nullptr;
    // The second setup finds a loop already there and shares it; making another would lose the
    // first.
    ASSERT_EQ(vel_env_setup_all(&again), VEL_ERR_SUCCESS);
    EXPECT_EQ(again->event_loop, loop);
    EXPECT_EQ(env->refcount, 2);
    vel_env_release(again);
    EXPECT_EQ(env->event_loop, loop) << "one holder is left";
    vel_env_release(env);
    EXPECT_EQ(env->log, nullptr);
    EXPECT_EQ(env->event_loop, nullptr);
    EXPECT_EQ(env->flags & (VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP), 0u);

    // A new cycle makes a new loop; LeakSanitizer would report a lost one.
    ASSERT_EQ(vel_env_setup_all(&env), VEL_ERR_SUCCESS);
    EXPECT_NE(env->event_loop, nullptr);
    vel_env_release(env);
    EXPECT_EQ(env->event_loop, nullptr);
}

TEST(GlobalEnv, SuppressionIsRefusedOnceReferencedAndFinalOtherwise) {
    // Each comparison adds 1 when it fails, so 0 means that everything held. Here the record is
    // already referenced: suppression answers ALREADY and the record stays available.
    EXPECT_EQ(in_child([] {
                  int failures = 0;
                  vel_env* env = nullptr;
                  failures += vel_env_setup(&env) != VEL_ERR_SUCCESS;
                  failures += vel_env_suppress_global_env() != VEL_ERR_ALREADY;
                  failures += vel_env_get() != env;
                  vel_env_release(env);
                  return failures;
              }),
              0);
    // A second child, because suppression needs a record without references and then lasts for the
    // rest of the process.
    EXPECT_EQ(in_child([] {
                  int failures = 0;
                  failures += vel_env_suppress_global_env() != VEL_ERR_SUCCESS;
                  vel_env* env = nullptr;
                  failures += vel_env_setup(&env) != VEL_ERR_POLICY;
                  failures += vel_env_setup_all(&env) != VEL_ERR_POLICY;
                  failures += vel_env_setup_internal(&env, nullptr, nullptr) != VEL_ERR_POLICY;
                  // env was null before the three refused setups and must still be null, so a
                  // refusal does not write to the output.
                  failures += env != nullptr;
                  failures += vel_env_get() != nullptr;
                  _vel_log* log = vel_log_new();
                  // A zeroed record has no LOCAL flag. Setting its logger is refused under
                  // suppression, and the logger stays with the test.
                  vel_env dummy{};
                  failures += vel_env_set_log(&dummy, log) != VEL_ERR_POLICY;
                  vel_log_delete(log);
                  // Local environments do not depend on the process-wide one.
                  failures += vel_env_new(0, &env) != VEL_ERR_SUCCESS;
                  vel_env_delete(env);
                  return failures;
              }),
              0);
}

TEST(GlobalEnv, DeleteLeavesTheProcessWideRecordAlone) {
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup(&env), VEL_ERR_SUCCESS);
    // Delete reports success on the process-wide record but changes nothing, so the reference
    // taken above still has to be released.
    EXPECT_EQ(vel_env_delete(env), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_env_get(), env);
    EXPECT_NE(env->log, nullptr);
    vel_env_release(env);
}

// --- Local environments -------------------------------------------------------------------

void count_destruction(void* context) {
    ++*static_cast<int*>(context);
}

TEST(LocalEnv, MakesWhatIsMissingAndFreesItOnRelease) {
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup_local(&env, nullptr, nullptr), VEL_ERR_SUCCESS);
    // 7 is LOCAL (1) plus the two ownership bits (6): both pointers were null, so both objects
    // were made here.
    EXPECT_EQ(env->flags, 7u);
    EXPECT_EQ(env->refcount, 1);
    EXPECT_NE(env->log, nullptr);
    EXPECT_NE(env->event_loop, nullptr);
    EXPECT_NE(env, vel_env_get());
    int destroyed = 0;
    // The context is the address of the counter, and count_destruction adds 1 to it. The release
    // must call it exactly once.
    vel_env_set_context(env, &destroyed, count_destruction);
    EXPECT_EQ(vel_env_get_context(env), &destroyed);
    EXPECT_EQ(vel_env_release(env), VEL_ERR_SUCCESS);  // ASan checks the rest is freed
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(vel_env_setup_local(nullptr, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(LocalEnv, BorrowedLoggerAndLoopOutliveTheEnvironment) {
    _vel_log* log = vel_log_new();
    vel_event_loop* loop = nullptr;
    ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup_local(&env, log, loop), VEL_ERR_SUCCESS);
    // LOCAL alone, without an ownership bit, because both objects came from the caller.
    EXPECT_EQ(env->flags, static_cast<uint32_t>(VEL_ENV_LOCAL));
    EXPECT_EQ(env->log, log);
    EXPECT_EQ(env->event_loop, loop);
    vel_env_release(env);
    vel_log(log, VEL_LOGLEVEL_NONE, "%s", "");  // still usable
    EXPECT_EQ(vel_event_loop_delete(loop), VEL_ERR_SUCCESS);
    vel_log_delete(log);
}

TEST(LocalEnv, NoLogVariantHasNoLogger) {
    vel_env* env = nullptr;
    ASSERT_EQ(vel_env_setup_local_no_log(&env, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(env->log, nullptr);
    // Only the loop is made and owned; the missing logger is not replaced.
    EXPECT_EQ(env->flags, static_cast<uint32_t>(VEL_ENV_LOCAL | VEL_ENV_OWNS_EVENT_LOOP));
    vel_env_release(env);
}

TEST(LocalEnv, MadeByNewOnlyDeleteFreesIt) {
    vel_env* env = nullptr;
    // The result is 15: LOCAL (1), the two ownership bits (6) and a bit of 8 that marks a record
    // made by vel_env_new. The extra 0x100 in the request does not reach the flags.
    ASSERT_EQ(vel_env_new(6 | 0x100, &env), VEL_ERR_SUCCESS);
    EXPECT_EQ(env->flags, 15u);
    EXPECT_EQ(env->refcount, 1);
    ASSERT_NE(env->log, nullptr);
    ASSERT_NE(env->event_loop, nullptr);
    int destroyed = 0;
    vel_env_set_context(env, &destroyed, count_destruction);

    // The refusal prints its message to standard error, so the capture has to start before the
    // call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vel_env_release(env), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: This env cannot be cleaned up using vel_env_release!\n");
    // Untouched and usable.
    EXPECT_EQ(env->flags, 15u);
    EXPECT_EQ(destroyed, 0);
    vel_log(env->log, VEL_LOGLEVEL_NONE, "%s", "");

    // Delete is the call that frees this record. Unlike the release of a local one, it leaves the
    // context to its owner.
    EXPECT_EQ(vel_env_delete(env), VEL_ERR_SUCCESS);
    EXPECT_EQ(destroyed, 0) << "delete does not call the context destructor";

    ASSERT_EQ(vel_env_new(0, &env), VEL_ERR_SUCCESS);
    // 9 is 1 plus 8: local and made by vel_env_new, with nothing owned, so both pointers are null.
    EXPECT_EQ(env->flags, 9u);
    EXPECT_EQ(env->log, nullptr);
    EXPECT_EQ(env->event_loop, nullptr);
    vel_env_delete(env);
    EXPECT_EQ(vel_env_new(6, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_env_release(nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_env_delete(nullptr), VEL_ERR_SUCCESS);
}

// --- Host name ----------------------------------------------------------------------------

TEST(EnvHostname, OverrideIsCutWithTruncatedAndClearingGivesTheSystemName) {
    vel_env_set_hostname("abcdefghijklmnopqrst");
    // Room for nine characters and the terminator, so the 20-letter name ends at "i". The stored
    // name is not cut, as the larger buffer shows.
    char buf[10];
    EXPECT_EQ(vel_env_get_hostname(buf, sizeof buf), VEL_ERR_TRUNCATED);
    EXPECT_STREQ(buf, "abcdefghi");
    char big[64];
    EXPECT_EQ(vel_env_get_hostname(big, sizeof big), VEL_ERR_SUCCESS);
    EXPECT_STREQ(big, "abcdefghijklmnopqrst");

    // The override keeps at most 255 characters. The cut is made when the name is set, so reading
    // it back into a large enough buffer reports success and not TRUNCATED.
    std::string long_name(300, 'h');
    vel_env_set_hostname(long_name.c_str());
    char huge[400];
    EXPECT_EQ(vel_env_get_hostname(huge, sizeof huge), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::strlen(huge), 255u);

    // The override holds for the whole process, so it is cleared here, which also keeps it from
    // reaching later tests.
    vel_env_set_hostname(nullptr);
    char system[256] = {};
    gethostname(system, sizeof system);
    EXPECT_EQ(vel_env_get_hostname(big, sizeof big), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(big), std::string(system).substr(0, 63));
    EXPECT_EQ(vel_env_get_hostname(nullptr, 10), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_env_get_hostname(big, 0), VEL_ERR_INVALIDPARAMETER);
}

// --- Platform -----------------------------------------------------------------------------

TEST(Platform, SleepAndYield) {
    vel_utime before{}, after{};
    // The monotonic clock does not jump when the system time is set, so the difference is the time
    // really spent.
    vel_utime_get_monotonic(&before);
    EXPECT_EQ(vel_sleep_ms(20), VEL_ERR_SUCCESS);
    vel_utime_get_monotonic(&after);
    vel_utime d = vel_utime_sub(after, before);
    // Only a lower bound is checked, since a busy system may wake the thread much later than
    // asked.
    EXPECT_GE(d.seconds * 1000000 + d.microseconds, 20000);
    EXPECT_EQ(vel_yield(), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_platform_startup(), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_platform_shutdown(), VEL_ERR_SUCCESS);
}

TEST(OsIdentity, ReportsTheRunningSystemAndRefusesBuffersOneByteShort) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    char buf[256];
    ASSERT_EQ(vel_os_get_name(buf, sizeof buf), VEL_ERR_SUCCESS);
    EXPECT_STREQ(buf, u.sysname);

    // A release such as "6.1.0-18-amd64" gives 6, 1 and 0, so the expected version is "6.1.0". A
    // part that is missing keeps its 0.
    unsigned long ma = 0, mi = 0, pa = 0;
    std::sscanf(u.release, "%lu.%lu.%lu", &ma, &mi, &pa);
    ASSERT_EQ(vel_os_get_version(buf, sizeof buf), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(buf),
              std::to_string(ma) + "." + std::to_string(mi) + "." + std::to_string(pa));

    using Query = vel_error_t (*)(char*, size_t);
    for (Query q : {&vel_os_get_vendor, &vel_os_get_name, &vel_os_get_version}) {
        ASSERT_EQ(q(buf, sizeof buf), VEL_ERR_SUCCESS);
        std::string whole = buf;
        ASSERT_FALSE(whole.empty());
        char exact[256];
        // The smallest buffer that works is the text plus its terminator. For "Linux", 6 bytes
        // succeed; 5 bytes are refused, yet the buffer is left holding the terminated "Linu".
        EXPECT_EQ(q(exact, whole.size() + 1), VEL_ERR_SUCCESS) << whole;
        EXPECT_EQ(q(exact, whole.size()), VEL_ERR_INVALIDPARAMETER) << whole;
        EXPECT_EQ(std::string(exact), whole.substr(0, whole.size() - 1));
        EXPECT_EQ(q(nullptr, 16), VEL_ERR_INVALIDPARAMETER);
    }
}

TEST(OsIdentity, OsReleaseNameParsing) {
    struct Case {
        const char* content;
        // The capacity passed to the reader, which may be smaller than the real buffer. With 7,
        // "Debian GNU/Linux" is cut to the six letters of "Debian" and the terminator.
        size_t size;
        vel_error_t expected;
        const char* name;
    };
    const Case cases[] = {
        {"ID=debian\nNAME=\"Debian GNU/Linux\"\nVERSION=12\n", 64, VEL_ERR_SUCCESS,
         "Debian GNU/Linux"},
        {"NAME=Fedora\n", 64, VEL_ERR_SUCCESS, "Fedora"},
        {"NAME='Single Quoted'", 64, VEL_ERR_SUCCESS, "Single Quoted"},
        {"NAME=\"Say \\\"hi\\\"\"\n", 64, VEL_ERR_SUCCESS, "Say \"hi\""},
        {"NAME=\"unterminated\n", 64, VEL_ERR_SUCCESS, "unterminated"},
        {"PRETTY_NAME=\"x\"\nID=y\n", 64, VEL_ERR_NOTFOUND, ""},
        {"NAME=\"Debian GNU/Linux\"\n", 7, VEL_ERR_TRUNCATED, "Debian"},
        {"", 64, VEL_ERR_NOTFOUND, ""},
    };
    vek_test::TempDir dir("vel_os_release_");
    ASSERT_TRUE(dir.ok());
    // Kept in a variable of its own, because path points into this string for the rest of the
    // test.
    const std::string file = dir.at("os-release");
    const char* path = file.c_str();
    for (const Case& c : cases) {
        FILE* f = std::fopen(path, "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.content, f);
        std::fclose(f);
        char buf[64] = {};
        EXPECT_EQ(vel_linux_os_release_name(path, buf, c.size), c.expected) << c.content;
        // When no name is found, just the error code is checked and not what the buffer holds.
        if (c.expected != VEL_ERR_NOTFOUND) {
            EXPECT_STREQ(buf, c.name) << c.content;
        }
    }
    // A line longer than the read buffer is skipped whole: its continuation
    // is not taken for a line of its own.
    FILE* f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr);
    // "X=" and 509 letters make 511 characters, what a 512-byte buffer holds beside its
    // terminator. The next piece read would then begin exactly at NAME=fake, which must not be
    // taken for a line start.
    std::fprintf(f, "X=%sNAME=fake\nNAME=real\n", std::string(509, 'x').c_str());
    std::fclose(f);
    char buf[64];
    EXPECT_EQ(vel_linux_os_release_name(path, buf, sizeof buf), VEL_ERR_SUCCESS);
    EXPECT_STREQ(buf, "real");
    // A file that cannot be opened gives the same answer as one without a NAME line.
    EXPECT_EQ(vel_linux_os_release_name("/nonexistent/os-release", buf, sizeof buf),
              VEL_ERR_NOTFOUND);
}

}  // namespace
