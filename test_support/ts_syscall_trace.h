// What a piece of code asks of the file system, seen from outside: the
// code runs in a child process that this process traces (ptrace), and the
// calls that make writes durable or move names (fsync, fdatasync and the
// renames) are listed in order with the path each acts on. For a test of
// what no return value shows, such as a folder flushed after a rename.
//
// Threads: call from the test's thread; the child has only the thread that
// runs the body. x86-64 only (supported() tells).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vek_test {

struct TracedCall {
    std::string name;  // "fsync", "fdatasync", "rename"
    std::string path;  // the file or folder flushed, or the new name of a rename
};

// Whether this machine's calls can be read.
bool syscall_trace_supported();

// Runs body in a traced child and returns its calls; *ok (when given) is
// false when the child could not be traced or did not end by itself
// within 10 s. The child ends with _exit once body returns, so nothing of
// this process's exit handlers runs twice.
std::vector<TracedCall> trace_file_calls(const std::function<void()>& body, bool* ok = nullptr);

}  // namespace vek_test
