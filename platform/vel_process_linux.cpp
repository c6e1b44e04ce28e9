#include "platform/vel_process_linux.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// "/proc/<pid>/<leaf>" for a pid of 0 means this process.
void proc_path(char* out, size_t size, pid_t pid, const char* leaf) {
    if (pid == 0) {
        std::snprintf(out, size, "/proc/self/%s", leaf);
    } else {
        std::snprintf(out, size, "/proc/%d/%s", static_cast<int>(pid), leaf);
    }
}

// Reads at most size - 1 bytes of a small /proc file and terminates them.
int read_small_file(const char* path, char* buf, size_t size, size_t* length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    size_t used = 0;
    int err = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    close(fd);
    buf[used] = '\0';
    *length = used;
    return err;
}

}  // namespace

void vel_process_linux_close_from(int low) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(low), ~0u, 0u) == 0) {
        return;
    }
#endif
    // Kernels before 5.9: sweep the table up to its limit.
    struct rlimit rl;
    long top = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                   ? static_cast<long>(rl.rlim_cur)
                   : 65536;
    for (long fd = low; fd < top; ++fd) {
        close(static_cast<int>(fd));
    }
}

int vel_process_linux_set_parent_death_signal(int signal) {
    return prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal)) == 0 ? 0 : errno;
}

int vel_process_linux_lock_file(const char* path, int* fd_out) {
    // A holder that releases removes the file while still holding its lock.
    // Whoever opened the old file just before that gets the lock on a file
    // that no longer has the name; it must try again on the new one, or two
    // processes would each think they hold the lock. A few tries are plenty:
    // each lost race needs a whole release by another process.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return errno;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno == EWOULDBLOCK ? EAGAIN : errno;
            close(fd);
            return err;
        }
        struct stat held;
        struct stat named;
        if (fstat(fd, &held) != 0) {
            int err = errno;
            close(fd);
            return err;
        }
        if (lstat(path, &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            *fd_out = fd;
            return 0;
        }
        close(fd);
    }
    return EAGAIN;
}

int vel_process_linux_exe_path(pid_t pid, char* buf, size_t size, size_t* length) {
    char link[64];
    proc_path(link, sizeof link, pid, "exe");
    if (size == 0) {
        return ENAMETOOLONG;
    }
    ssize_t n = readlink(link, buf, size);
    if (n < 0) {
        return errno;
    }
    if (static_cast<size_t>(n) >= size) {
        return ENAMETOOLONG;  // readlink does not say how long the whole target is
    }
    buf[n] = '\0';
    *length = static_cast<size_t>(n);
    return 0;
}

int vel_process_linux_name(pid_t pid, char* buf, size_t size, size_t* length) {
    char path[64];
    proc_path(path, sizeof path, pid, "comm");
    size_t n = 0;
    int err = read_small_file(path, buf, size, &n);
    if (err != 0) {
        return err;
    }
    while (n > 0 && buf[n - 1] == '\n') {
        buf[--n] = '\0';
    }
    *length = n;
    return 0;
}

int vel_process_linux_parse_stat(const char* text, size_t length, char* state, pid_t* parent) {
    if (text == nullptr || state == nullptr || parent == nullptr) {
        return EINVAL;
    }
    // "pid (name) state ppid ...": the name may hold blanks and ')' itself,
    // so the fields start after the last ')'.
    size_t at = length;
    while (at > 0 && text[at - 1] != ')') {
        --at;
    }
    if (at == 0) {
        return EINVAL;
    }
    // " S " and at least one digit of the parent.
    if (length - at < 4 || text[at] != ' ' || text[at + 2] != ' ') {
        return EINVAL;
    }
    const char process_state = text[at + 1];
    size_t p = at + 3;
    // The kernel writes the parent as a plain number; 0 for a process
    // whose parent is outside its namespace.
    int64_t value = 0;
    const size_t digits_start = p;
    while (p < length && text[p] >= '0' && text[p] <= '9') {
        value = value * 10 + (text[p] - '0');
        if (value > INT32_MAX) {
            return EINVAL;
        }
        ++p;
    }
    if (p == digits_start || (p < length && text[p] != ' ' && text[p] != '\n')) {
        return EINVAL;
    }
    *state = process_state;
    *parent = static_cast<pid_t>(value);
    return 0;
}

int vel_process_linux_parent(pid_t pid, pid_t* parent) {
    char path[64];
    proc_path(path, sizeof path, pid, "stat");
    // 512 bytes reach far past ppid: the name is at most 64 bytes.
    char line[512];
    size_t n = 0;
    int err = read_small_file(path, line, sizeof line, &n);
    if (err != 0) {
        return err;
    }
    char state = 0;
    return vel_process_linux_parse_stat(line, n, &state, parent);
}

int vel_process_linux_pidfd_open(pid_t pid, int* fd) {
#ifdef SYS_pidfd_open
    long r = syscall(SYS_pidfd_open, pid, 0u);
    if (r < 0) {
        return errno;
    }
    *fd = static_cast<int>(r);  // close-on-exec already
    return 0;
#else
    (void)pid;
    (void)fd;
    return ENOSYS;
#endif
}

int vel_process_linux_pidfd_signal(int fd, int signal) {
#ifdef SYS_pidfd_send_signal
    return syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u) == 0 ? 0 : errno;
#else
    (void)fd;
    (void)signal;
    return ENOSYS;
#endif
}
