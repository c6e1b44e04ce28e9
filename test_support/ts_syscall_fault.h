// System calls made to fail, from outside the code under test: the code
// runs in a process that this one traces (ptrace), and a call that a rule
// names is not made; it returns the rule's error instead. For the failures
// a test cannot bring about on a sound machine (an I/O error on one file, a
// file system without hard links, a rename the file system refuses).
//
// A rule names a kind of call and a part of a path:
//
//   open    open, openat, openat2, creat      (the path opened)
//   link    link, linkat                      (either path)
//   rename  rename, renameat, renameat2       (either path)
//   unlink  unlink, unlinkat, rmdir
//   mkdir   mkdir, mkdirat
//   stat    stat, lstat, newfstatat, statx
//   fsync   fsync, fdatasync                  (where the descriptor leads)
//   flock   flock                             (where the descriptor leads)
//   getdents64  getdents64, getdents          (the folder the descriptor reads)
//   write   write, pwrite64, writev, pwritev, pwritev2  (where the descriptor leads)
//
// Paths are made absolute as the traced process sees them. A call matches
// when one of its paths contains the rule's text (every call of the kind
// when it is empty), or, for a text that ends in '$', ends with the text
// before it (a folder's flush, not those of the files in it); the first
// `skip` matches go through, the next `times` fail (every later one with -1).
//
// Two ways to use it:
// - run_with_faults: a body of this process in a traced child of one
//   thread (the body must not start threads);
// - fault_inject_argv: the command line that starts a program under the
//   injector program (test_support/fault_inject), which traces it and every
//   thread it starts (not the programs it starts), passes SIGTERM, SIGINT
//   and SIGHUP on, writes a line on standard error for each call it fails
//   ("vek_fault_inject: failed <call> <path>: <error name>") and ends with
//   the program's own status.
//
// x86-64 only (syscall_faults_supported tells). Threads: the test's.
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace vek_test {

struct SyscallFault {
    std::string call;  // a kind of the table above
    std::string path;  // a part of the path; empty: any
    int error = EIO;
    int skip = 0;
    int times = -1;
};

bool syscall_faults_supported();

// "call:path:ERRNAME[:skip[:times]]" (ERRNAME as EIO, EINVAL, EPERM ...),
// as the injector program takes it after --fault. Paths holding ':' cannot
// be written this way.
std::string format_syscall_fault(const SyscallFault& fault);
bool parse_syscall_fault(const std::string& text, SyscallFault* out);

struct FaultRun {
    bool ok = false;   // traced, and the child ended by itself within 30 s
    int status = -1;   // the child's exit status (the body's result)
    int injected = 0;  // calls made to fail
};
// Runs body in a traced child that ends with _exit(body()).
FaultRun run_with_faults(const std::function<int()>& body, const std::vector<SyscallFault>& faults);

// {injector, --fault <rule>..., --, argv...}: argv started under the injector.
std::vector<std::string> fault_inject_argv(const std::vector<SyscallFault>& faults,
                                           const std::vector<std::string>& argv);

// The core both share: traces `pid`, a child of the calling thread stopped
// after PTRACE_TRACEME (and, for a program, before its exec), and its
// threads until the last of them ends. *status gets the wait status of
// `pid`, *injected the count; each failed call is described on `report`
// when it is not null. False when it could not be traced.
bool trace_injecting(int pid, std::vector<SyscallFault> faults, int* status, int* injected,
                     void (*report)(const std::string& line) = nullptr);

}  // namespace vek_test
