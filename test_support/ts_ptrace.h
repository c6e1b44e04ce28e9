// Reading a traced child's system calls (ptrace, x86-64): the paths a call
// names, as the child sees them. Shared by the call tracer
// (ts_syscall_trace.h) and the fault injector (ts_syscall_fault.h); only
// what both need.
//
// Threads: the tracing thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace vek_test::ptrace_io {

// Where the child's descriptor leads ("" when it has none such).
std::string link_of(pid_t pid, long fd);

// A NUL-terminated text of the child's memory ("" when it cannot be read).
std::string text_at(pid_t pid, unsigned long long address);

// The path argument at `address`, made absolute against the descriptor
// `dir` (AT_FDCWD: the child's working folder) when it is relative.
std::string path_at(pid_t pid, long dir, unsigned long long address);

}  // namespace vek_test::ptrace_io
