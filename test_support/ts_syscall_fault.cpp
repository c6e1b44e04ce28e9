/*
 * Makes chosen system calls of a traced program fail with chosen errors. trace_injecting() does
 * the work: when a thread enters a call, describe() names its kind and paths, failing_rule()
 * counts it and picks a rule, and the call is replaced by one that does nothing; when the thread
 * leaves the call, the error becomes its result. A task per thread carries the error between these
 * two stops. run_with_faults() applies this to a forked function, while fault_inject_argv() hands
 * the rules as text to a separate program. Injection works on x86-64 only.
 */
#include "test_support/ts_syscall_fault.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "test_support/ts_ptrace.h"

namespace vek_test {

namespace {

struct error_name {
    int error;
    const char* name;
};
// Used in both directions: for writing a rule and for reading one. An error not listed here is
// written as "?", which the parser refuses.
constexpr error_name kErrors[] = {
    {EIO, "EIO"},         {EINVAL, "EINVAL"},   {EPERM, "EPERM"},   {EACCES, "EACCES"},
    {ENOSPC, "ENOSPC"},   {EDQUOT, "EDQUOT"},   {EMFILE, "EMFILE"}, {ENFILE, "ENFILE"},
    {ENOMEM, "ENOMEM"},   {EXDEV, "EXDEV"},     {ENOSYS, "ENOSYS"}, {EOPNOTSUPP, "EOPNOTSUPP"},
    {EROFS, "EROFS"},     {EEXIST, "EEXIST"},   {ENOENT, "ENOENT"}, {EINTR, "EINTR"},
    {EMLINK, "EMLINK"},   {EBUSY, "EBUSY"},     {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"},
    {ENOLCK, "ENOLCK"},
};

const char* name_of(int error) {
    for (const error_name& e : kErrors) {
        if (e.error == error) {
            return e.name;
        }
    }
    return "?";
}

bool parse_count(const std::string& text, int* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtol() reports overflow through errno, so an old value must not be mistaken for one.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Allows -1, which as a number of times means no limit; the caller refuses it for skip. "12x"
    // fails because the conversion ends at the x.
    if (errno != 0 || *end != '\0' || value < -1 || value > 1000000) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

#if defined(__x86_64__)

// A null kind marks a call that no rule can name. The second path is filled for link and rename
// only.
struct call_paths {
    const char* kind = nullptr;
    std::string paths[2];
};

// The kind and paths of the call about to be made; no kind for the others.
call_paths describe(pid_t pid, const __ptrace_syscall_info& info) {
    const auto& a = info.entry.args;
    const long nr = static_cast<long>(info.entry.nr);
    auto path = [pid](long dir, unsigned long long at) { return ptrace_io::path_at(pid, dir, at); };
    const long cwd = AT_FDCWD;
    call_paths c;
    switch (nr) {
    case SYS_open:
    case SYS_creat:
        c.kind = "open";
        c.paths[0] = path(cwd, a[0]);
        break;
    case SYS_openat:
    case SYS_openat2:
        c.kind = "open";
        c.paths[0] = path(static_cast<long>(a[0]), a[1]);
        break;
    case SYS_link:
    case SYS_rename:
        c.kind = nr == SYS_link ? "link" : "rename";
        c.paths[0] = path(cwd, a[0]);
        c.paths[1] = path(cwd, a[1]);
        break;
    case SYS_linkat:
    case SYS_renameat:
    case SYS_renameat2:
        c.kind = nr == SYS_linkat ? "link" : "rename";
        c.paths[0] = path(static_cast<long>(a[0]), a[1]);
        c.paths[1] = path(static_cast<long>(a[2]), a[3]);
        break;
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_mkdir:
    case SYS_stat:
    case SYS_lstat:
        c.kind = nr == SYS_mkdir ? "mkdir" : (nr == SYS_stat || nr == SYS_lstat) ? "stat" : "unlink";
        c.paths[0] = path(cwd, a[0]);
        break;
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_newfstatat:
    case SYS_statx:
        c.kind = nr == SYS_unlinkat ? "unlink" : nr == SYS_mkdirat ? "mkdir" : "stat";
        c.paths[0] = path(static_cast<long>(a[0]), a[1]);
        break;
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_flock:
    case SYS_getdents:
    case SYS_getdents64:
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
        c.kind = nr == SYS_flock                              ? "flock"
                 : nr == SYS_getdents || nr == SYS_getdents64 ? "getdents64"
                 : nr == SYS_fsync || nr == SYS_fdatasync     ? "fsync"
                                                              : "write";
        // These calls take a descriptor instead of a path, so a rule is compared with whatever
        // that descriptor leads to.
        c.paths[0] = ptrace_io::link_of(pid, static_cast<long>(a[0]));
        break;
    default:
        break;
    }
    return c;
}

// A part of the path; one ending in '$' must end it (a folder, not the
// files in it).
bool path_matches(const std::string& path, const std::string& part) {
    if (!part.empty() && part.back() == '$') {
        // The '$' is dropped and the rest compared with the end of the path: "logs$" matches
        // "/a/logs" but not "/a/logs/x". A lone "$" matches every path.
        const size_t n = part.size() - 1;
        return path.size() >= n && path.compare(path.size() - n, n, part, 0, n) == 0;
    }
    return path.find(part) != std::string::npos;
}

// The rule that fails this call, counting it against every rule it matches.
SyscallFault* failing_rule(std::vector<SyscallFault>& faults, std::vector<int>& seen,
                           const call_paths& c) {
    SyscallFault* failing = nullptr;
    for (size_t i = 0; i < faults.size(); ++i) {
        SyscallFault& f = faults[i];
        if (f.call != c.kind) {
            continue;
        }
        // An empty rule path accepts any call of its kind; for link and rename either of the two
        // paths may match.
        const bool matches = f.path.empty() || path_matches(c.paths[0], f.path) ||
                             (!c.paths[1].empty() && path_matches(c.paths[1], f.path));
        if (!matches) {
            continue;
        }
        // Counted even when an earlier rule already fails this call, so a rule's count does not
        // depend on its place in the list. With skip 2 and times 1, the matching calls see n = 0,
        // 1, 2, 3 and only the third one, n = 2, fails.
        const int n = seen[i]++;
        if (failing == nullptr && n >= f.skip && (f.times < 0 || n < f.skip + f.times)) {
            failing = &f;
        }
    }
    return failing;
}

// Per traced thread: whether its first stop (the SIGSTOP of a new thread)
// is still to come, and the error its current call is to return.
struct task {
    bool fresh = false;
    int error = 0;
};

#endif

}  // namespace

bool syscall_faults_supported() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

// Gives, for example, "open:/tmp/x:EIO:0:1", the form that parse_syscall_fault() reads back. The
// fields are not escaped, so the path must not contain a colon.
std::string format_syscall_fault(const SyscallFault& f) {
    return f.call + ":" + f.path + ":" + name_of(f.error) + ":" + std::to_string(f.skip) + ":" +
           std::to_string(f.times);
}

// Kind, path and error are required; skip and times keep the defaults of SyscallFault when left
// out. *out is written only when the whole text is accepted.
bool parse_syscall_fault(const std::string& text, SyscallFault* out) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t colon = text.find(':', from);
        parts.push_back(text.substr(from, colon == std::string::npos ? colon : colon - from));
        if (colon == std::string::npos) {
            break;
        }
        from = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 5) {
        return false;
    }
    static const char* const kKinds[] = {"open",  "link",  "rename",     "unlink", "mkdir",
                                         "stat", "fsync", "flock",  "getdents64", "write"};
    bool known = false;
    for (const char* k : kKinds) {
        known = known || parts[0] == k;
    }
    SyscallFault f;
    f.call = parts[0];
    f.path = parts[1];
    // Zero stands for a name not found in the table and is refused below.
    f.error = 0;
    for (const error_name& e : kErrors) {
        if (parts[2] == e.name) {
            f.error = e.error;
        }
    }
    if (!known || f.error == 0 || (parts.size() > 3 && !parse_count(parts[3], &f.skip)) ||
        (parts.size() > 4 && !parse_count(parts[4], &f.times)) || f.skip < 0) {
        return false;
    }
    *out = f;
    return true;
}

// Expects a child that has asked to be traced and stopped itself, as fork_traced() makes it, and
// must run on the thread that forked it. It returns once every traced thread has ended. The loop
// waits for any child of this process, so no other child's status may be awaited elsewhere
// meanwhile.
bool trace_injecting(int pid, std::vector<SyscallFault> faults, int* status, int* injected,
                     void (*report)(const std::string& line)) {
    int count = 0;
    int main_status = -1;
    bool traced = false;
#if defined(__x86_64__)
    int st = 0;
    // TRACESYSGOOD marks call stops so that they differ from a real SIGTRAP, EXITKILL ends the
    // child if the tracer dies, TRACECLONE brings new threads under the trace, and TRACEEXEC
    // reports an exec as an event instead of a plain signal. Processes made by fork or vfork are
    // not followed.
    if (waitpid(pid, &st, __WALL) == pid && WIFSTOPPED(st) &&
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL |
                                       PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC)) == 0 &&
        ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == 0) {
        traced = true;
    }
    std::map<pid_t, task> tasks;
    if (traced) {
        tasks[pid] = task{};
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &st, __WALL);
    }
    std::vector<int> seen(faults.size(), 0);
    while (!tasks.empty()) {
        const pid_t t = waitpid(-1, &st, __WALL);
        if (t < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            // Threads end here too, but only the first process's status is handed to the caller.
            if (t == pid) {
                main_status = st;
            }
            tasks.erase(t);
            continue;
        }
        if (!WIFSTOPPED(st)) {
            continue;
        }
        auto it = tasks.find(t);
        if (it == tasks.end()) {
            // A new thread whose first stop came before its creator's event.
            it = tasks.emplace(t, task{true, 0}).first;
        }
        const int sig = WSTOPSIG(st);
        // ptrace puts the event number above the low 16 bits of the status; it is 0 for an
        // ordinary signal.
        const int event = st >> 16;
        // Stops that exist only because of the trace must not reach the thread as signals, so
        // nothing is delivered unless the last branch below says so.
        int deliver = 0;
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, t, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
                // Gone meanwhile: its exit is still to be reaped.
            } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                const call_paths c = describe(t, info);
                // Rules are counted on entry only; each call stops twice and would otherwise count
                // twice.
                SyscallFault* rule = c.kind != nullptr ? failing_rule(faults, seen, c) : nullptr;
                user_regs_struct regs{};
                if (rule != nullptr && ptrace(PTRACE_GETREGS, t, nullptr, &regs) == 0) {
                    regs.orig_rax = static_cast<unsigned long long>(-1);  // the call is not made
                    if (ptrace(PTRACE_SETREGS, t, nullptr, &regs) == 0) {
                        // Remembered only once the call has really been cancelled, so the exit
                        // stop never overwrites the result of a call that was made.
                        it->second.error = rule->error;
                        ++count;
                        if (report != nullptr) {
                            report(std::string("vek_fault_inject: failed ") + c.kind + " " +
                                   c.paths[0] + (c.paths[1].empty() ? "" : " " + c.paths[1]) +
                                   ": " + name_of(rule->error) + "\n");
                        }
                    }
                }
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && it->second.error != 0) {
                user_regs_struct regs{};
                if (ptrace(PTRACE_GETREGS, t, nullptr, &regs) == 0) {
                    // The kernel returns errors as negative numbers: EIO, 5, becomes -5 in rax,
                    // which the C library turns into -1 with errno 5.
                    regs.rax = static_cast<unsigned long long>(-static_cast<long long>(it->second.error));
                    (void)ptrace(PTRACE_SETREGS, t, nullptr, &regs);
                }
                // Cleared, or the thread's next call would get the same error.
                it->second.error = 0;
            }
        } else if (sig == SIGTRAP && event != 0) {
            if (event == PTRACE_EVENT_CLONE) {
                unsigned long child = 0;
                // The message is the new thread's id. Its own first stop may have been handled
                // already; the entry is then left alone, since marking it fresh again would
                // swallow a later SIGSTOP.
                if (ptrace(PTRACE_GETEVENTMSG, t, nullptr, &child) == 0 &&
                    tasks.find(static_cast<pid_t>(child)) == tasks.end()) {
                    tasks.emplace(static_cast<pid_t>(child), task{true, 0});
                }
            }
        } else if (sig == SIGSTOP && it->second.fresh) {
            it->second.fresh = false;  // a new thread's own first stop
        } else {
            // A signal meant for the program itself is passed on, or tracing would change how it
            // behaves.
            deliver = sig;
        }
        // Lets the thread run to its next call entry or exit, handing over the signal chosen
        // above.
        if (ptrace(PTRACE_SYSCALL, t, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0 &&
            errno == ESRCH) {
            // Killed meanwhile; its end is reaped above.
        }
    }
#else
    (void)pid;
    (void)faults;
    (void)report;
#endif
    if (status != nullptr) {
        *status = main_status;
    }
    if (injected != nullptr) {
        *injected = count;
    }
    return traced;
}

FaultRun run_with_faults(const std::function<int()>& body, const std::vector<SyscallFault>& faults) {
    FaultRun run;
#if defined(__x86_64__)
    const pid_t pid = ptrace_io::fork_traced(body);
    if (pid < 0) {
        return run;
    }
    // A body that never ends must not hold the test: it is killed after 30 s.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool killed = false;
    // ptrace ties the child to the thread that forked it, so tracing stays on this thread and the
    // time limit is kept by another.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns the value of done, so false means that the time ran out. The kill ends the
        // child, which in turn ends the loop in trace_injecting().
        if (!done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
            killed = true;
            kill(pid, SIGKILL);
        }
    });
    int status = -1;
    const bool traced = trace_injecting(pid, faults, &status, &run.injected);
    {
        // Changed under the lock, so the watchdog cannot miss it between checking done and going
        // to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    done_cv.notify_one();
    // Only after the join may killed be read without the lock.
    watchdog.join();
    // ok means that the run was traced and ended by itself; whether body succeeded is told by
    // status, its return value.
    run.ok = traced && !killed && WIFEXITED(status);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)body;
    (void)faults;
#endif
    return run;
}

std::vector<std::string> fault_inject_argv(const std::vector<SyscallFault>& faults,
                                           const std::vector<std::string>& argv) {
    std::vector<std::string> out{VEK_FAULT_INJECT_PATH};
    for (const SyscallFault& f : faults) {
        out.push_back("--fault");
        out.push_back(format_syscall_fault(f));
    }
    // Separates the rules from the command, whose own options would otherwise be mixed up with
    // them.
    out.push_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace vek_test
