// A network namespace of the test's own, for programs that bind fixed
// loopback ports (the service's settings link, its companion programs' ports):
// started inside it they cannot clash with the host's or another test's.
//
// The test's thread enters the namespace only while an Inside lives: what it
// opens or starts meanwhile stays there (a socket keeps the namespace it was
// made in, a child program the one it was started in), while the test itself
// goes on with gtest on the host as usual. The namespace has its loopback
// interface up (127.0.0.0/8 on lo) and nothing else.
//
// Ownership: an OwnNetns holds the namespace until it and everything made in
// it are gone. Threads: an Inside changes the namespace of the calling thread
// only, and must end on that thread.
#pragma once

#include <string>

namespace vek_test {

class OwnNetns {
  public:
    OwnNetns();  // ok() false, with the reason, when the system refuses (not root)
    ~OwnNetns();
    OwnNetns(const OwnNetns&) = delete;
    OwnNetns& operator=(const OwnNetns&) = delete;

    bool ok() const { return ns_ >= 0; }
    const std::string& why() const { return why_; }

    class Inside {
      public:
        explicit Inside(const OwnNetns& ns);
        ~Inside();  // back to the namespace the thread came from
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        bool ok() const { return entered_; }

      private:
        const OwnNetns& ns_;
        bool entered_ = false;
    };

  private:
    int host_ = -1;  // the namespace the thread was in when this was made
    int ns_ = -1;
    std::string why_;
};

}  // namespace vek_test
