#include "vek_manager/vek_manager_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

struct log_file {
    int fd = -1;
    std::string path;
    std::string old_path;
    uint64_t written = 0;
    uint64_t limit = 0;
};

// O_NONBLOCK: a FIFO put in the file's place would otherwise hold the open
// until someone reads it. Anything but a regular file is refused.
int open_regular(const char* path, int* err, std::string* why) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        *err = errno;
        if (errno == ELOOP) {
            *why = "it is a symbolic link";
        } else if (errno == ENXIO) {
            *why = "it is a FIFO";
        }
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = EACCES;
        *why = "it is not a regular file";
        close(fd);
        return -1;
    }
    // Truncated only once it is known to be a file of its own.
    if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        *err = errno;
        close(fd);
        return -1;
    }
    return fd;
}

void rotate(log_file* f) {
    close(f->fd);
    f->fd = -1;
    rename(f->path.c_str(), f->old_path.c_str());
    int err = 0;
    std::string why;
    f->fd = open_regular(f->path.c_str(), &err, &why);
    f->written = 0;
}

ssize_t write_fn(void* cookie, const char* data, size_t size) {
    auto* f = static_cast<log_file*>(cookie);
    if (f->limit != 0 && f->written > 0 && f->written + size > f->limit) {
        rotate(f);
    }
    size_t done = 0;
    while (f->fd >= 0 && done < size) {
        const ssize_t n = write(f->fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    f->written += done;
    // What could not be written is dropped: a log that fails must not make
    // the stream report an error to every later line.
    return static_cast<ssize_t>(size);
}

int close_fn(void* cookie) {
    auto* f = static_cast<log_file*>(cookie);
    const int result = f->fd >= 0 ? close(f->fd) : 0;
    delete f;
    return result;
}

}  // namespace

std::string vek_manager_log_file_old_name(const std::string& path) {
    static const std::string kEnding = ".log";
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (path.size() - base > kEnding.size() &&
        path.compare(path.size() - kEnding.size(), kEnding.size(), kEnding) == 0) {
        return path.substr(0, path.size() - kEnding.size()) + ".1" + kEnding;
    }
    return path + ".1";
}

FILE* vek_manager_log_file_open(const char* path, uint64_t limit, vel_error_t* err,
                                std::string* why) {
    vel_error_t ignored = VEL_ERR_SUCCESS;
    std::string no_reason;
    err = err != nullptr ? err : &ignored;
    why = why != nullptr ? why : &no_reason;
    why->clear();
    if (path == nullptr || path[0] == '\0') {
        *err = VEL_ERR_INVALIDPARAMETER;
        return nullptr;
    }
    auto* f = new (std::nothrow) log_file();
    if (f == nullptr) {
        *err = VEL_ERR_NOMEMORY;
        return nullptr;
    }
    f->path = path;
    f->old_path = vek_manager_log_file_old_name(f->path);
    f->limit = limit;
    int system_error = 0;
    f->fd = open_regular(path, &system_error, why);
    if (f->fd < 0) {
        *err = !why->empty() ? VEL_ERR_ACCES : vel_error_from_system_error(system_error);
        delete f;
        return nullptr;
    }
    const cookie_io_functions_t functions{nullptr, write_fn, nullptr, close_fn};
    FILE* stream = fopencookie(f, "w", functions);
    if (stream == nullptr) {
        close(f->fd);
        delete f;
        *err = VEL_ERR_NOMEMORY;
        return nullptr;
    }
    *err = VEL_ERR_SUCCESS;
    return stream;
}
