#include "test_support/ts_own_shm.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vek_test {

namespace {

std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Entering a mount namespace moves the thread to its root folder, so the
// working folder is restored after it. A thread that cannot get back would
// run the rest of the test, and the tests after it, on the wrong mounts.
//
// The kernel refuses the move (EINVAL) while another thread shares this
// one's folder state, as every thread started from it does; one that has
// been joined may still hold it for a moment after the join returns, so
// the move is tried again for a short while.
void back_to(int mnt, int cwd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int entered = setns(mnt, CLONE_NEWNS);
    while (entered != 0 && errno == EINVAL && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        entered = setns(mnt, CLONE_NEWNS);
    }
    if (entered != 0 || fchdir(cwd) != 0) {
        std::perror("vek_test::OwnShm: cannot return to the host's mounts");
        std::abort();
    }
}

}  // namespace

OwnShm::OwnShm() {
    mnt_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mnt_ < 0 || cwd_ < 0) {
        why_ = failed("cannot hold the current mount namespace");
        return;
    }
    // A sanitizer starts a helper thread of its own with the program's
    // first thread; started from inside, it would share the namespace's
    // folder state for good and keep the thread from coming back. One
    // thread started and joined here has it made beforehand.
    std::thread([] {}).join();
    if (unshare(CLONE_NEWNS) != 0) {
        why_ = failed("unshare(CLONE_NEWNS) (needs root)");
        return;
    }
    // Private first, so that nothing mounted here reaches the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = failed("cannot make mounts private");
    } else if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        why_ = failed("cannot mount a tmpfs on /dev/shm");
    } else {
        ok_ = true;
        return;
    }
    back_to(mnt_, cwd_);  // the test skips
}

bool OwnShm::mount_own_sysfs() {
    if (!ok_) {
        return false;
    }
    if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        why_ = failed("cannot mount a sysfs on /sys");
        return false;
    }
    return true;
}

OwnShm::~OwnShm() {
    if (ok_) {
        back_to(mnt_, cwd_);
    }
    for (int fd : {mnt_, cwd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

}  // namespace vek_test
