#include "platform/vel_process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/vel_filesys.h"
#include "platform/vel_log.h"
#include "platform/vel_process_linux.h"

extern char** environ;

const vel_osx_child_fd_remap k_vel_osx_child_fd_remap_default = {
    VEL_OSX_CHILD_FD_CLOSE, VEL_OSX_CHILD_FD_KEEP, VEL_OSX_CHILD_FD_KEEP};

namespace {

// Written by the SIGCHLD handler, exchanged by the event-loop thread.
std::atomic<bool> g_sigchld{false};

// The signal a child gets when the thread that started it ends; 0: none.
std::atomic<int> g_parent_death_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

vel_error_t from_errno(int err) {
    return vel_error_from_system_error(err);
}

// Needs the owner's, group's or others' read and execute bits, picked the
// way the system picks them; root is held to the owner's.
vel_error_t check_program(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return vel_error_from_last_system_error();
    }
    if (!S_ISREG(st.st_mode)) {
        return VEL_ERR_ACCES;
    }
    uid_t uid = geteuid();
    mode_t need;
    if (uid == 0 || uid == st.st_uid) {
        need = S_IRUSR | S_IXUSR;
    } else if (getegid() == st.st_gid) {
        need = S_IRGRP | S_IXGRP;
    } else {
        need = S_IROTH | S_IXOTH;
    }
    return (st.st_mode & need) == need ? VEL_ERR_SUCCESS : VEL_ERR_ACCES;
}

// As the kernel's own bound on links in one lookup.
constexpr int kLinkLimit = 40;

// getpwent walks one list per process.
std::mutex g_users_mutex;

bool has_access_acl(const char* path) {
    if (lgetxattr(path, "system.posix_acl_access", nullptr, 0) >= 0) {
        return true;
    }
    return errno != ENODATA && errno != EOPNOTSUPP;
}

// "<kind> <path> <problem> (owner N, group G, mode M)<tail>"
std::string described(const char* kind, const std::string& path, const char* problem,
                      const struct stat& st, const char* tail) {
    return std::string(kind) + " " + path + " " + problem + vel_osx_ownership_text(st) + tail;
}

// Only async-signal-safe calls from here on: the parent may have threads.

// Left free, a standard descriptor would go to the first file or socket the
// process opens, and its output would land there (or its input come from
// there): /dev/null holds the place. One that is open is left as it is.
// Serves the service's own start as well as a child between fork and exec.
// 0 or the error number.
int hold_standard_descriptor(int fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return 0;
    }
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        return errno;
    }
    if (null_fd == fd) {
        return 0;
    }
    // A lower standard descriptor is free as well, and the open took it.
    const int err = dup2(null_fd, fd) < 0 ? errno : 0;
    close(null_fd);
    return err;
}

void write_text(const char* text) {
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, text, len);
        if (n <= 0) {
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void write_number(int value) {
    char digits[16];
    char* p = digits + sizeof digits;
    *--p = '\0';
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) {
        *--p = '-';
    }
    write_text(p);
}

[[noreturn]] void child_fail(const char* what, const char* path, int err) {
    // "<what> '<path>': <description> (<number>)\n"
    write_text(what);
    write_text(" '");
    write_text(path);
    write_text("': ");
    // strerror may translate and allocate; the bare description may not.
    const char* description = strerrordesc_np(err);
    write_text(description != nullptr ? description : "Unknown error");
    write_text(" (");
    write_number(err);
    write_text(")\n");
    _exit(err & 0xff);
}

void apply_plan_entry(int32_t plan, int target, const char* path) {
    if (plan == VEL_OSX_CHILD_FD_CLOSE) {
        // Closed first, the descriptor is free for the open even when the
        // table is full.
        close(target);
        const int err = hold_standard_descriptor(target);
        if (err != 0) {
            child_fail("Failed to prepare the standard descriptors of", path, err);
        }
    } else if (plan > STDERR_FILENO) {
        if (dup2(plan, target) < 0) {
            child_fail("Failed to prepare the standard descriptors of", path, errno);
        }
    }
}

// A handler of the parent's would run in the child until the exec: a
// SIGTERM sent at once would only raise the parent's flag in the child's
// copy, and the program would then start as if never signalled. Ignored
// signals stay ignored, as an exec keeps them.
void reset_caught_handlers() {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) != 0) {
            continue;
        }
        const bool with_info = (current.sa_flags & SA_SIGINFO) != 0;
        if (!with_info && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
            continue;
        }
        struct sigaction standard;
        std::memset(&standard, 0, sizeof standard);
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        sigaction(signal, &standard, nullptr);
    }
}

[[noreturn]] void run_in_child(const char* path, char* const argv[], char* const envp[],
                               const vel_osx_child_fd_remap* remap, const sigset_t* mask,
                               pid_t parent, int death_signal) {
    reset_caught_handlers();
    if (death_signal != 0) {
        // Set before the parent is looked at: a parent that ended before
        // this line is seen here, one that ends after it sends the signal.
        const int err = vel_process_linux_set_parent_death_signal(death_signal);
        if (err != 0) {
            child_fail("Failed to tie to its parent the child", path, err);
        }
        if (getppid() != parent) {
            _exit(128 + death_signal);
        }
    }
    if (remap != nullptr) {
        apply_plan_entry(remap->stdin_fd, STDIN_FILENO, path);
        apply_plan_entry(remap->stdout_fd, STDOUT_FILENO, path);
        apply_plan_entry(remap->stderr_fd, STDERR_FILENO, path);
        vel_process_linux_close_from(STDERR_FILENO + 1);
    }
    char* own_argv[] = {const_cast<char*>(path), nullptr};
    // A signal that came while the mask was full is delivered here, to
    // the default handlers: a child told to end before its program ran ends.
    pthread_sigmask(SIG_SETMASK, mask, nullptr);
    execve(path, argv != nullptr ? argv : own_argv, envp != nullptr ? envp : environ);
    child_fail("Failed to execute", path, errno);
}

vel_error_t spawn(const char* path, char* const argv[], char* const envp[],
                  const vel_osx_child_fd_remap* remap, pid_t* pid_out) {
    vel_error_t err = check_program(path);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Every signal waits from before the fork until the child has put the
    // standard handlers back, so none reaches a handler of the parent's in
    // the child.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t parent = getpid();
    const int death_signal = g_parent_death_signal.load(std::memory_order_relaxed);
    pid_t pid = fork();
    if (pid == 0) {
        run_in_child(path, argv, envp, remap, &saved, parent, death_signal);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        return from_errno(fork_error);
    }
    *pid_out = pid;
    return VEL_ERR_SUCCESS;
}

// A child's log, opened as every log is (vel_filesys_open_log) and
// appended to. A descriptor that landed on 0 to 2 (the parent's own
// standard descriptors were closed) would read as "keep" in a plan: move it up.
vel_error_t open_log(const char* log_path, int* out) {
    int fd = -1;
    vel_error_t err = vel_filesys_open_log(log_path, 0, &fd);
    if (err != VEL_ERR_SUCCESS || fd > STDERR_FILENO) {
        *out = fd;
        return err;
    }
    *out = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    err = *out < 0 ? vel_error_from_last_system_error() : VEL_ERR_SUCCESS;
    close(fd);
    return err;
}

vel_error_t status_result(int status) {
    if (WIFSIGNALED(status)) {
        return VEL_ERR_INTERRUPTED;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return VEL_ERR_DONE;
    }
    return VEL_ERR_SUCCESS;
}

void on_sigchld(int, siginfo_t*, void*) {
    g_sigchld.store(true, std::memory_order_relaxed);
}

// The locks this process holds, by the path they were taken with.
struct HeldLock {
    int fd;  // -1: free slot
    char path[PATH_MAX];
};
constexpr int kMaxHeldLocks = 4;
std::mutex g_locks_mutex;
HeldLock g_locks[kMaxHeldLocks] = {{-1, {}}, {-1, {}}, {-1, {}}, {-1, {}}};

void log_lock_failure(_vel_log* logger, const char* path, int err) {
    if (logger == nullptr) {
        return;
    }
    if (err == EAGAIN) {
        vel_log(logger, 5, "%s: ERROR opening file '%s': Already locked\n",
                "vel_osx_acquire_global_lock", path);
        return;
    }
    char message[VEL_ERROR_MESSAGE_SIZE];
    errno = err;  // the SYSTEM message names the current errno
    vel_log(logger, 5, "%s: ERROR opening file '%s': %s\n", "vel_osx_acquire_global_lock", path,
            vel_error_message(from_errno(err), message));
}

}  // namespace

// --- Spawning and waiting -----------------------------------------------------------------

vel_error_t vel_osx_hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        const int err = hold_standard_descriptor(fd);
        if (err != 0) {
            return from_errno(err);
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_osx_spawn_child(const char* path, char* const argv[], char* const envp[],
                                const vel_osx_child_fd_remap* remap, vel_osx_child_info* out) {
    if (path == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pid_t pid = 0;
    vel_error_t err = spawn(path, argv, envp, remap, &pid);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    out->pid = pid;
    out->status = 0;
    out->reserved = 0;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_osx_spawn_child_with_log(const char* path, char* const argv[], char* const envp[],
                                         vel_osx_child_info* out, const char* log_path,
                                         void* unused) {
    (void)unused;
    vel_osx_child_fd_remap remap = k_vel_osx_child_fd_remap_default;
    int log_fd = -1;
    if (log_path != nullptr) {
        const vel_error_t opened = open_log(log_path, &log_fd);
        if (opened != VEL_ERR_SUCCESS) {
            return opened;
        }
        remap.stdout_fd = log_fd;
        remap.stderr_fd = log_fd;
    }
    vel_error_t err = vel_osx_spawn_child(path, argv, envp, &remap, out);
    if (log_fd >= 0) {
        close(log_fd);
    }
    return err;
}

vel_error_t vel_osx_child_new_stderr(vel_osx_child_fd_remap* remap, const char* log_path) {
    if (remap == nullptr || log_path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int fd = -1;
    const vel_error_t opened = open_log(log_path, &fd);
    if (opened != VEL_ERR_SUCCESS) {
        return opened;
    }
    remap->stderr_fd = fd;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_osx_run_child(const char* path, char* const argv[], char* const envp[],
                              const vel_osx_child_fd_remap* remap, int* status) {
    if (path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pid_t pid = 0;
    vel_error_t err = spawn(path, argv, envp, remap, &pid);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            return vel_error_from_last_system_error();
        }
    }
    if (status != nullptr) {
        *status = st;
    }
    return status_result(st);
}

vel_error_t vel_osx_run_shell_cmd(const char* command, int* status) {
    // system(NULL) asks whether a shell exists: not a command.
    if (command == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int st = std::system(command);
    if (st == -1) {
        return vel_error_from_last_system_error();
    }
    if (status != nullptr) {
        *status = st;
    }
    return status_result(st);
}

vel_error_t vel_osx_mkdir(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // "--" keeps a path that starts with '-' from reading as an option.
    char* argv[] = {const_cast<char*>("/bin/mkdir"), const_cast<char*>("-p"),
                    const_cast<char*>("--"), const_cast<char*>(path), nullptr};
    return vel_osx_run_child("/bin/mkdir", argv, nullptr, nullptr, nullptr);
}

vel_error_t vel_osx_kill_child(const vel_osx_child_info* child) {
    if (child == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (child->pid == 0) {
        return VEL_ERR_NOTFOUND;
    }
    // A negative id would signal a whole process group, -1 every process we may signal.
    if (child->pid < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return kill(child->pid, SIGTERM) == 0 ? VEL_ERR_SUCCESS : vel_error_from_last_system_error();
}

vel_error_t vel_osx_reap_child(vel_osx_child_info* child) {
    if (child == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // waitpid of 0 or below would take any child's status and lose it.
    if (child->pid <= 0) {
        return VEL_ERR_INVALIDDATA;
    }
    int st = 0;
    pid_t r = waitpid(child->pid, &st, WNOHANG);
    if (r != child->pid) {
        return VEL_ERR_INVALIDDATA;
    }
    child->pid = 0;
    child->status = st;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_osx_reap_children(vel_osx_child_info* children, size_t count, size_t* reaped) {
    if (children == nullptr && count > 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (reaped != nullptr) {
        *reaped = 0;
    }
    // Only the listed children are waited for: another part of the process
    // may own a child and expect its exit status to be there when it asks.
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (vel_osx_reap_child(&children[i]) == VEL_ERR_SUCCESS) {
            ++n;
        }
    }
    if (reaped != nullptr) {
        *reaped = n;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_osx_child_open_handle(const vel_osx_child_info* child, int* handle) {
    if (child == nullptr || handle == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (child->pid <= 0) {
        return VEL_ERR_NOTFOUND;
    }
    int err = vel_process_linux_pidfd_open(child->pid, handle);
    if (err == ENOSYS) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return err == 0 ? VEL_ERR_SUCCESS : from_errno(err);
}

vel_error_t vel_osx_child_handle_signal(int handle, int signal) {
    if (handle < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int err = vel_process_linux_pidfd_signal(handle, signal);
    if (err == ESRCH) {
        return VEL_ERR_NOTFOUND;
    }
    if (err == ENOSYS) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return err == 0 ? VEL_ERR_SUCCESS : from_errno(err);
}

vel_osx_child_info* vel_osx_find_child_by_pid(vel_osx_child_info* children, size_t count,
                                              int32_t pid) {
    if (children == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (children[i].pid == pid) {
            return &children[i];
        }
    }
    return nullptr;
}

vel_error_t vel_osx_child_signal_init() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigchld;
    sa.sa_flags = SA_NOCLDSTOP | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGCHLD, &sa, nullptr) == 0 ? VEL_ERR_SUCCESS
                                                 : vel_error_from_last_system_error();
}

vel_error_t vel_osx_child_signal_uninit() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGCHLD, &sa, nullptr) == 0 ? VEL_ERR_SUCCESS
                                                 : vel_error_from_last_system_error();
}

void vel_osx_set_child_parent_death_signal(int signal) {
    g_parent_death_signal.store(signal, std::memory_order_relaxed);
}

bool vel_osx_has_sigchld() {
    return g_sigchld.exchange(false, std::memory_order_relaxed);
}

size_t vel_osx_argcount(char* const argv[]) {
    size_t n = 0;
    if (argv != nullptr) {
        while (argv[n] != nullptr) {
            ++n;
        }
    }
    return n;
}

ssize_t vel_process_read(const vel_process* process, void* buf, size_t size, bool check_first) {
    if (process == nullptr || buf == nullptr) {
        return -1;
    }
    if (check_first) {
        int waiting = 0;
        if (ioctl(process->fd, FIONREAD, &waiting) != 0) {
            return -1;
        }
        if (waiting <= 0) {
            return 0;
        }
    }
    return read(process->fd, buf, size);
}

// --- Lock file ----------------------------------------------------------------------------

vel_error_t vel_osx_acquire_global_lock(_vel_log* logger, const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (std::strlen(path) >= PATH_MAX) {
        log_lock_failure(logger, path, ENAMETOOLONG);
        return from_errno(ENAMETOOLONG);
    }
    std::lock_guard<std::mutex> guard(g_locks_mutex);
    HeldLock* slot = nullptr;
    for (HeldLock& held : g_locks) {
        if (held.fd < 0) {
            slot = &held;
            break;
        }
    }
    if (slot == nullptr) {
        log_lock_failure(logger, path, ENOMEM);
        return VEL_ERR_NOMEMORY;
    }
    int fd = -1;
    int err = vel_process_linux_lock_file(path, &fd);
    if (err != 0) {
        log_lock_failure(logger, path, err);
        return err == EAGAIN ? VEL_ERR_ALREADY : from_errno(err);
    }
    slot->fd = fd;
    std::strcpy(slot->path, path);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_osx_release_global_lock(_vel_log* logger, const char* path) {
    (void)logger;
    if (path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::lock_guard<std::mutex> guard(g_locks_mutex);
    for (HeldLock& held : g_locks) {
        if (held.fd < 0 || std::strcmp(held.path, path) != 0) {
            continue;
        }
        // Removed while still locked: anyone who opened the old file in the
        // meantime sees that its name is gone and opens the new one.
        vel_error_t result =
            unlink(path) == 0 ? VEL_ERR_SUCCESS : vel_error_from_last_system_error();
        close(held.fd);
        held.fd = -1;
        held.path[0] = '\0';
        return result;
    }
    return VEL_ERR_NOTFOUND;
}

// --- Who may change what the service runs -------------------------------------------------

bool vel_osx_is_ours(uid_t uid, uid_t service) {
    return uid == 0 || uid == service;
}

bool vel_osx_group_is_private(gid_t gid, uid_t uid) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 24)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return false;
    }
    std::vector<std::string> members;
    for (char** name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
        members.emplace_back(*name);
    }
    std::vector<char> user_buffer(16384);
    struct passwd user {};
    struct passwd* user_found = nullptr;
    for (const std::string& name : members) {
        if (getpwnam_r(name.c_str(), &user, user_buffer.data(), user_buffer.size(), &user_found) !=
                0 ||
            user_found == nullptr || !vel_osx_is_ours(user.pw_uid, uid)) {
            return false;
        }
    }
    // A list that cannot be read to its end may hold another user.
    std::lock_guard<std::mutex> guard(g_users_mutex);
    bool alone = false;
    setpwent();
    for (;;) {
        const int err = getpwent_r(&user, user_buffer.data(), user_buffer.size(), &user_found);
        if (err != 0 || user_found == nullptr) {
            alone = err == ENOENT;
            break;
        }
        if (user.pw_gid == gid && !vel_osx_is_ours(user.pw_uid, uid)) {
            break;
        }
    }
    endpwent();
    return alone;
}

const char* vel_osx_change_problem(const char* path, const struct stat& st, uid_t uid, gid_t gid,
                                   bool sticky_exempts,
                                   const std::function<bool()>& group_private) {
    if (!vel_osx_is_ours(st.st_uid, uid)) {
        return "belongs to another user";
    }
    if (sticky_exempts && (st.st_mode & S_ISVTX) != 0) {
        return nullptr;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        return "may be written by any user";
    }
    if ((st.st_mode & S_IWGRP) == 0) {
        return nullptr;
    }
    // The mask bounds the users and groups the ACL names, the file's group
    // among them: with write in it, any of them may write.
    if (has_access_acl(path)) {
        return "may be written by users or groups its ACL names";
    }
    if (st.st_gid != gid) {
        return "may be written by its group";
    }
    return group_private() ? nullptr : "may be written by its group, which has other users";
}

std::string vel_osx_ownership_text(const struct stat& st) {
    char text[80];
    std::snprintf(text, sizeof text, " (owner %u, group %u, mode %04o)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                  static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

vel_error_t vel_osx_program_problem(const char* path, std::string* why) {
    if (path == nullptr || path[0] == '\0' || why == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    why->clear();
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    static const char* const kTail = ": another user could choose what the service runs";
    std::string at = path;
    struct stat st {};
    for (int links = 0;; ++links) {
        if (lstat(at.c_str(), &st) != 0) {
            return vel_error_from_last_system_error();
        }
        if (!S_ISLNK(st.st_mode)) {
            break;
        }
        // Its owner may make another in its place that leads elsewhere.
        if (!vel_osx_is_ours(st.st_uid, uid)) {
            *why = described("link", at, "belongs to another user", st, kTail);
            return VEL_ERR_ACCES;
        }
        if (links == kLinkLimit) {
            return from_errno(ELOOP);
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(at.c_str(), target, sizeof target);
        if (length < 0) {
            return vel_error_from_last_system_error();
        }
        // The system makes no empty link; one would lead nowhere.
        if (length == 0 || static_cast<size_t>(length) >= sizeof target) {
            return from_errno(length == 0 ? ENOENT : ENAMETOOLONG);
        }
        const std::string next(target, static_cast<size_t>(length));
        at = next[0] == '/' ? next : vel_filesys_folder_of(at.c_str()) + "/" + next;
    }
    const char* problem = vel_osx_change_problem(
        at.c_str(), st, uid, gid, false, [&] { return vel_osx_group_is_private(gid, uid); });
    if (problem != nullptr) {
        *why = described("program", at, problem, st, kTail);
        return VEL_ERR_ACCES;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = described("program", at, "is not a regular file", st, "");
        return VEL_ERR_ACCES;
    }
    return VEL_ERR_SUCCESS;
}

// --- Queries ------------------------------------------------------------------------------

vel_error_t vel_osx_file_readable(const char* path) {
    if (path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        return vel_error_from_last_system_error();
    }
    if (!S_ISREG(st.st_mode)) {
        return VEL_ERR_ACCES;
    }
    mode_t need;
    if (geteuid() == st.st_uid) {
        need = S_IRUSR;
    } else if (getegid() == st.st_gid) {
        need = S_IRGRP;
    } else {
        need = S_IROTH;
    }
    return (st.st_mode & need) != 0 ? VEL_ERR_SUCCESS : VEL_ERR_ACCES;
}

vel_error_t vel_osx_get_process_location(char* buf, size_t* length) {
    if (buf == nullptr || length == nullptr || *length < 1024) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t n = 0;
    if (vel_process_linux_exe_path(0, buf, *length, &n) != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    char* last = std::strrchr(buf, '/');
    if (last == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    *last = '\0';
    *length = static_cast<size_t>(last - buf);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_osx_get_process_path_from_pid(char* buf, size_t* length, pid_t pid) {
    if (buf == nullptr || length == nullptr || *length < 4096) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // 0 would name this process in /proc; the system has no process 0 to ask about.
    size_t n = 0;
    if (pid <= 0 || vel_process_linux_exe_path(pid, buf, *length, &n) != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    *length = n;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_osx_get_process_name_from_pid(char* buf, size_t* length, pid_t pid) {
    constexpr size_t kNameSize = 128;
    if (buf == nullptr || length == nullptr || *length < kNameSize) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t n = 0;
    if (pid > 0 && vel_process_linux_name(pid, buf, *length, &n) == 0 && n > 0) {
        *length = n;
        return VEL_ERR_SUCCESS;
    }
    char path[PATH_MAX];
    if (pid > 0 && vel_process_linux_exe_path(pid, path, sizeof path, &n) == 0) {
        const char* last = std::strrchr(path, '/');
        const char* name = last != nullptr ? last + 1 : path;
        size_t name_len = std::strlen(name);
        if (name_len < kNameSize) {
            std::memcpy(buf, name, name_len + 1);
            *length = name_len;
            return VEL_ERR_SUCCESS;
        }
    }
    buf[0] = '\0';
    *length = 0;
    return VEL_ERR_INVALIDDATA;
}

vel_error_t vel_osx_get_parent_pid_from_child_pid(pid_t pid, pid_t* parent) {
    if (parent == nullptr || pid <= 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_process_linux_parent(pid, parent) == 0 ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDPARAMETER;
}
