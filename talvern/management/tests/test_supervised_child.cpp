// A child started by the executor that keeps alive against the keepalive
// server, the way the supervision will run the engine: heard, then silent,
// then ended and reaped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "lib_pelix_cpp/keepalive_server/pelix_keepalive_server.h"
#include "talvern/management/process_executor.h"
#include "talvern/management/tests/runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pelix::KeepaliveClientState;
using Pelix::KeepaliveEvent;
using Talvern::Management::ChildInfoMap;
using Talvern::Management::ProcessEvent;
using Talvern::Management::ProcessExecutor;

const std::string kChildPath = VEK_TEST_CHILD_PATH;
constexpr uint16_t kVersion = 0x0100;
constexpr uint16_t kOpcode = 0x1000;
constexpr uint64_t kServerTag = 987654321;
constexpr uint16_t kTag = 5;

class SupervisedChildTest : public vek_test::RuntimeFixture {
  protected:
    SupervisedChildTest() {
        server_->setPgcpVersion(kVersion);
        server_->setPgcpOpcode(kOpcode);
        server_->setServerTag(kServerTag);
        EXPECT_EQ(server_->initialise(), VEL_ERR_SUCCESS);
        server_->addListener(keepaliveEvents_);
        executor_->addListenerFn([this](const ProcessEvent& e) {
            exits_.push_back(e);
            server_->removeClient(kTag);  // as the owners do once a child has ended
        });
        EXPECT_EQ(pipe2(out_, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(in_, O_CLOEXEC), 0);
    }
    ~SupervisedChildTest() override {
        closeWriteEnd();
        close(out_[0]);
        closeFd(in_[0]);
        closeFd(in_[1]);
        int st;
        EXPECT_TRUE(waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD) << "a zombie was left";
    }

    uint32_t spawn(std::vector<std::string> extra) {
        std::vector<std::string> args{"--kp=" + std::to_string(server_->getServerPort()),
                                      "--kv=0x0100",
                                      "--ko=0x1000",
                                      "--kst=" + std::to_string(kServerTag),
                                      "--kct=" + std::to_string(kTag),
                                      "--report"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto plan = std::make_shared<ChildInfoMap>();
        plan->stdinFd = in_[0];
        plan->stdoutFd = out_[1];
        std::string dir = kChildPath.substr(0, kChildPath.rfind('/'));
        std::string name = kChildPath.substr(kChildPath.rfind('/') + 1);
        auto [err, pid] = executor_->spawnProcess(dir, name, args, false, plan);
        EXPECT_EQ(err, VEL_ERR_SUCCESS);
        closeWriteEnd();
        closeFd(in_[0]);
        return pid;
    }

    // Lets a child started with --start-on-stdin begin to keep alive.
    void letChildStart() { ASSERT_EQ(write(in_[1], "g", 1), 1); }

    // The child's next line, stepping the runtime meanwhile; "<none>" when
    // none comes within the bound.
    std::string childLine(std::chrono::milliseconds bound = 10000ms) {
        std::string line;
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            pollfd p{out_[0], POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                char c;
                if (read(out_[0], &c, 1) != 1) {
                    break;
                }
                if (c == '\n') {
                    return line;
                }
                line += c;
                continue;
            }
            runtime_->step(vel_utime{0, 5000});
        }
        return "<none>";
    }

    void closeWriteEnd() { closeFd(out_[1]); }

    static void closeFd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    std::shared_ptr<Pelix::KeepaliveServer> server_ =
        std::make_shared<Pelix::KeepaliveServer>(runtime());
    std::shared_ptr<ProcessExecutor> executor_ = std::make_shared<ProcessExecutor>(runtime());
    std::vector<KeepaliveEvent> keepalives_;
    std::shared_ptr<Pelix::FunctionListener<KeepaliveEvent>> keepaliveEvents_ =
        std::make_shared<Pelix::FunctionListener<KeepaliveEvent>>(
            [this](const KeepaliveEvent& e) { keepalives_.push_back(e); });
    std::vector<ProcessEvent> exits_;
    int out_[2] = {-1, -1};
    int in_[2] = {-1, -1};  // the child's standard input
};

TEST_F(SupervisedChildTest, ChildIsHeardThenFallsSilentAndIsReportedOnce) {
    // The client's timer runs from its registration, so the child, however
    // long its start takes on a loaded machine, sends its first keepalive
    // only once it is registered.
    uint32_t pid = spawn({"--period-ms=200", "--silent-after=4", "--start-on-stdin"});
    ASSERT_EQ(childLine(), "ready");
    ASSERT_EQ(server_->addClient(kTag, 1000), VEL_ERR_SUCCESS);
    letChildStart();
    // Every keepalive answered in a form the engine's client accepts, the
    // sequence starting at 1 as the engine's does.
    for (int seq = 1; seq <= 4; ++seq) {
        ASSERT_EQ(childLine(), "reply " + std::to_string(seq));
    }
    const auto lastAnswer = Clock::now();
    ASSERT_FALSE(keepalives_.empty());
    EXPECT_EQ(keepalives_.front().state, KeepaliveClientState::Connected);
    ASSERT_TRUE(stepUntil([&] { return keepalives_.size() == 2; }, 5000ms));
    EXPECT_EQ(keepalives_.back().state, KeepaliveClientState::Disconnected);
    EXPECT_GE(Clock::now() - lastAnswer, 900ms);
    EXPECT_TRUE(executor_->isRunning(pid)) << "silent, yet still running";

    executor_->terminateProcess(pid);
    ASSERT_TRUE(stepUntil([&] { return !exits_.empty(); }));
    EXPECT_TRUE(WIFSIGNALED(exits_.back().waitStatus) &&
                WTERMSIG(exits_.back().waitStatus) == SIGTERM);
    EXPECT_FALSE(server_->getClient(kTag, nullptr));
    EXPECT_EQ(keepalives_.size(), 2u);
}

TEST_F(SupervisedChildTest, StubbornChildThatKeepsAliveIsKilledAndForgotten) {
    executor_->setTerminateGraceMs(300);
    ASSERT_EQ(server_->addClient(kTag, 60000), VEL_ERR_SUCCESS);
    uint32_t pid = spawn({"--period-ms=100", "--ignore-sigterm", "--size=100"});
    ASSERT_EQ(childLine(), "ready");
    ASSERT_EQ(childLine(), "reply 1");  // 100 bytes sent, 24 answered
    const auto asked = Clock::now();
    executor_->terminateProcess(pid);
    // It ignores SIGTERM and goes on keeping alive until SIGKILL: answers
    // still come well after it was asked to end, until its output closes.
    int lateReplies = 0;
    for (std::string line = childLine(); line != "<none>"; line = childLine()) {
        if (line.rfind("reply ", 0) == 0 && Clock::now() - asked > 150ms) {
            ++lateReplies;
        }
    }
    EXPECT_GE(lateReplies, 1);
    ASSERT_TRUE(stepUntil([&] { return !exits_.empty(); }));
    EXPECT_TRUE(exits_.back().killed);
    EXPECT_TRUE(WIFSIGNALED(exits_.back().waitStatus) &&
                WTERMSIG(exits_.back().waitStatus) == SIGKILL);
    ASSERT_EQ(keepalives_.size(), 1u);
    EXPECT_EQ(keepalives_.back().state, KeepaliveClientState::Connected);
}

}  // namespace
