// Tests that run on real interfaces in network namespaces of their own: a
// forked child leaves the host's namespaces, makes its links with iproute2 and
// runs the checks there, so the host is never touched and everything made goes
// away with the child.
//
// The child cannot report through gtest; it collects failed checks as text
// (NS_CHECK, NS_CHECK_EQ) and sends them to the parent through a pipe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/vel_error.h"
#include "platform/vel_interface.h"
#include "test_support/ts_child.h"

namespace vek_test {

// The child's exit status that skips the test (with its report as the reason).
constexpr int kSkipStatus = 77;
constexpr auto kChildLimit = std::chrono::seconds(60);

// iproute2's ip, or null when it is not installed.
const char* ip_command();

// Runs ip with the arguments; true when it succeeded.
bool ip(const std::vector<std::string>& args);

// The interface of that index as the kernel of the calling thread's network
// namespace reports it (sysfs would still show the host's): its name and
// first IPv4 address, up and multicast. NOTFOUND when it has none.
vel_error_t namespace_interface_by_index(vel_interface* out, uint32_t index);

struct Failures {
    std::string text;
    void add(int line, const std::string& what) {
        text += "line " + std::to_string(line) + ": " + what + "\n";
    }
};

#define NS_CHECK(f, cond)                    \
    do {                                     \
        if (!(cond)) {                       \
            (f).add(__LINE__, "not " #cond); \
        }                                    \
    } while (0)

#define NS_CHECK_EQ(f, a, b)                                                                 \
    do {                                                                                     \
        auto va_ = (a);                                                                      \
        auto vb_ = (b);                                                                      \
        if (!(va_ == vb_)) {                                                                 \
            (f).add(__LINE__,                                                                \
                    #a " == " #b ": " + std::to_string(va_) + " vs " + std::to_string(vb_)); \
        }                                                                                    \
    } while (0)

// A fixture whose tests run their body in a child that enter() has set up.
class ChildNamespace : public ::testing::Test {
  protected:
    // In the child, before the body: leaves the host's namespaces and makes
    // what every test of the fixture needs. False, with the reason in f->text,
    // when the system refuses, which skips the test.
    virtual bool enter(Failures* f) = 0;

    // Answers the child's report: passes when every check held.
    void run_in_namespace(const std::function<void(Failures&)>& body);
};

}  // namespace vek_test
