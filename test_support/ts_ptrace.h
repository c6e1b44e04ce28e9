// Reading a traced child's system calls (ptrace, x86-64): the paths a call
// names, as the child sees them. Shared by the call tracer
// (ts_syscall_trace.h) and the fault injector (ts_syscall_fault.h); only
// what both need.
//
// Threads: the tracing thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace vek_test::ptrace_io {

// Where the child's descriptor leads ("" when it has none such).
std::string link_of(pid_t pid, long fd);

// A NUL-terminated text of the child's memory ("" when it cannot be read).
std::string text_at(pid_t pid, unsigned long long address);

// A child that runs body under this process's trace: it stops itself
// before body until the tracer has set its options, and ends with
// _exit(body()) (126 when it cannot be traced). Its pid, -1 when no child
// could be made.
pid_t fork_traced(const std::function<int()>& body);

// The path argument at `address`, made absolute against the descriptor
// `dir` (AT_FDCWD: the child's working folder) when it is relative.
std::string path_at(pid_t pid, long dir, unsigned long long address);

}  // namespace vek_test::ptrace_io
