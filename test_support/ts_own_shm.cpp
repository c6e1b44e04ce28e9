#include "test_support/ts_own_shm.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vek_test {

namespace {

std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Entering a mount namespace moves the thread to its root folder, so the
// working folder is restored after it. A thread that cannot get back would
// run the rest of the test, and the tests after it, on the wrong mounts.
void back_to(int mnt, int cwd) {
    if (setns(mnt, CLONE_NEWNS) != 0 || fchdir(cwd) != 0) {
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
