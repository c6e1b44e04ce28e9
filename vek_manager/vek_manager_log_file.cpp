#include "vek_manager/vek_manager_log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "platform/vel_filesys.h"
#include "platform/vel_log.h"

namespace {

// Room for the longest line the logger writes, so that each line reaches
// the file in one write, whole, between another writer's lines.
constexpr size_t kBufferSize = 2 * VEL_LOG_DEFAULT_BUFSIZE;

struct log_file {
    int fd = -1;
    std::string path;
    std::string old_path;
    uint64_t limit = 0;
    vek_manager_log_mode mode = VEK_MANAGER_LOG_ROTATE;
    bool told_full = false;  // appending: the line saying it stops is in this file
    char buffer[kBufferSize];
};

// The file's size now, with another writer's lines; 0 when it is not known.
uint64_t size_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void write_all(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (fd >= 0 && done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
}

// Once moved, the name is begun anew by this open, and a service that
// appends may follow it there at once: truncating it then would cut that
// one's first line. Only a file that could not be moved is emptied, so that
// it stays bounded.
void rotate(log_file* f) {
    close(f->fd);
    f->fd = -1;
    const bool moved = rename(f->path.c_str(), f->old_path.c_str()) == 0;
    (void)vel_filesys_open_log(f->path.c_str(), moved ? 0u : VEL_FILESYS_LOG_TRUNCATE, &f->fd);
}

// Once the service that holds the folder has moved the file aside, the name
// leads to its new one: write there, not into the old one, which its next
// rotation leaves with no name. While the name leads nowhere (between its
// rename and its open) the line goes to the old one.
void follow_the_name(log_file* f) {
    struct stat named {};
    struct stat open {};
    if (lstat(f->path.c_str(), &named) != 0 ||
        (f->fd >= 0 && fstat(f->fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino)) {
        return;
    }
    int fd = -1;
    if (vel_filesys_open_log(f->path.c_str(), 0, &fd) == VEL_ERR_SUCCESS) {
        if (f->fd >= 0) {
            close(f->fd);
        }
        f->fd = fd;
        f->told_full = false;
    }
}

// True when the appending stream may write `size` more bytes to its file.
bool room_to_append(log_file* f, size_t size) {
    if (f->limit == 0 || size_of(f->fd) + size <= 2 * f->limit) {
        return true;
    }
    if (!f->told_full) {
        char line[320];
        const int n = std::snprintf(
            line, sizeof line,
            "Warning vek_manager_log_file: this log has passed twice its limit of %" PRIu64
            " bytes; this service does not hold its preferences folder, so it leaves the "
            "log's rotation to the service that holds it and writes no more to it\n",
            f->limit);
        write_all(f->fd, line, static_cast<size_t>(n));
        f->told_full = true;
    }
    return false;
}

ssize_t write_fn(void* cookie, const char* data, size_t size) {
    auto* f = static_cast<log_file*>(cookie);
    if (f->mode == VEK_MANAGER_LOG_APPEND) {
        follow_the_name(f);
        if (!room_to_append(f, size)) {
            return static_cast<ssize_t>(size);
        }
    } else if (f->limit != 0 && f->fd >= 0) {
        // The file's own size: another service's lines count too.
        const uint64_t now = size_of(f->fd);
        if (now > 0 && now + size > f->limit) {
            rotate(f);
        }
    }
    write_all(f->fd, data, size);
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

FILE* vek_manager_log_file_open(const char* path, uint64_t limit, vek_manager_log_mode mode,
                                vel_error_t* err, std::string* why) {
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
    f->mode = mode;
    const uint32_t flags = mode == VEK_MANAGER_LOG_ROTATE ? VEL_FILESYS_LOG_TRUNCATE : 0u;
    *err = vel_filesys_open_log(path, flags, &f->fd, why);
    if (*err != VEL_ERR_SUCCESS) {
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
    // The buffer lives in the cookie, which fclose frees last.
    setvbuf(stream, f->buffer, _IOFBF, sizeof f->buffer);
    return stream;
}
