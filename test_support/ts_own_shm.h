// A /dev/shm of the calling thread's own, for programs that create shared
// memory under fixed names (the service gives the engine its segment's
// name): inside it they cannot clash with the host's or another test's
// segments. The thread enters a fresh mount namespace whose /dev/shm is an
// empty tmpfs; what it starts meanwhile (threads, child programs) inherits
// it, while the other threads of the test program keep the host's.
// Together with an OwnNetns::Inside it gives a test the service's fixed
// ports and segment names at once.
//
// Entering needs root (CAP_SYS_ADMIN); a test skips with why() otherwise.
//
// Ownership: the holder puts the thread back into the mount namespace it
// had, and back into its working folder, when it goes; everything started
// inside must be stopped by then. Threads: made and destroyed on one thread.
#pragma once

#include <string>

namespace vek_test {

class OwnShm {
  public:
    OwnShm();
    ~OwnShm();
    OwnShm(const OwnShm&) = delete;
    OwnShm& operator=(const OwnShm&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    // Mounts a fresh sysfs on /sys in this namespace. It shows the network
    // interfaces of the namespace the thread is in when it calls (an
    // OwnNetns::Inside's), for programs that read /sys/class/net; the
    // host's sysfs would show the host's. False, with why(), on failure.
    bool mount_own_sysfs();

  private:
    bool ok_ = false;
    std::string why_;
    int mnt_ = -1;  // the namespace and folder to go back to
    int cwd_ = -1;
};

}  // namespace vek_test
