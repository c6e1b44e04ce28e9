#include "platform/vel_filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kSeparator = '/';

// Beyond this the mode change of the final directory is refused, the way the
// callers' fixed path buffers of 1024 bytes expect.
constexpr size_t kOpenUpMaxPath = 1022;

// Makes every directory named by the text before each separator of path,
// from the left; existing ones are fine. path is modified while it runs and
// restored before it returns. Returns 0 or an error number.
int make_leading_dirs(char* path, bool open_up) {
    for (size_t i = 1; path[i] != '\0'; ++i) {
        if (path[i] != kSeparator || path[i - 1] == kSeparator) {
            continue;
        }
        path[i] = '\0';
        int err = 0;
        if (mkdir(path, 0777) == 0) {
            if (open_up && chmod(path, 0711) != 0) {
                err = errno;
            }
        } else if (errno != EEXIST) {
            err = errno;
        }
        path[i] = kSeparator;
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

// Opens the directory for everyone to read and pass through, never to
// write: a directory anyone may write lets anyone replace the sockets and
// files the service keeps in it. The special bits are kept: dropping the
// sticky bit of a shared directory such as /tmp would let anyone remove
// anyone's files in it.
int open_up_dir(const char* dir) {
    struct stat st;
    if (stat(dir, &st) != 0) {
        return errno;
    }
    mode_t mode = 0755 | (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX));
    return chmod(dir, mode) == 0 ? 0 : errno;
}

int make_final_dir(char* path, uint32_t flags, bool open_up) {
    if (mkdir(path, 0777) != 0) {
        int err = errno;
        if (err == ENOENT && (flags & VEL_FILESYS_DIR_MAKE_PARENTS) != 0) {
            err = make_leading_dirs(path, open_up);
            if (err != 0) {
                return err;
            }
            if (mkdir(path, 0777) != 0) {
                err = errno;
            }
        }
        if (err == EEXIST) {
            // Someone made it between our look and our mkdir: treat it as found.
            struct stat st;
            if (stat(path, &st) != 0) {
                return errno;
            }
            if (!S_ISDIR(st.st_mode)) {
                return ENOTDIR;
            }
            return (flags & VEL_FILESYS_DIR_FAIL_IF_EXISTS) != 0 ? EEXIST : 0;
        }
        if (err != 0) {
            return err;
        }
    }
    if (open_up && chmod(path, 0711) != 0) {
        return errno;
    }
    return 0;
}

int create_dir(const char* source, const vel_filesys_dir_options& options) {
    const uint32_t flags = options.flags;
    const bool open_up = options.open_up != 0;
    size_t len = std::strlen(source);
    if (len >= PATH_MAX) {
        return ENAMETOOLONG;
    }
    char path[PATH_MAX];
    std::memcpy(path, source, len + 1);

    if ((flags & VEL_FILESYS_DIR_PATH_IS_FILE) != 0) {
        int err = make_leading_dirs(path, open_up);
        if (err != 0) {
            return err;
        }
    } else {
        // "a/b/" names the same directory as "a/b"; mkdir of the parents
        // would otherwise stop one short.
        while (len > 1 && path[len - 1] == kSeparator) {
            path[--len] = '\0';
        }
        struct stat st;
        if (stat(path, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return ENOTDIR;
            }
            if ((flags & VEL_FILESYS_DIR_FAIL_IF_EXISTS) != 0) {
                return EEXIST;
            }
        } else if (errno != ENOENT) {
            return errno;
        } else {
            int err = make_final_dir(path, flags, open_up);
            if (err != 0) {
                return err;
            }
        }
    }

    if (open_up) {
        if (len > kOpenUpMaxPath) {
            return EINVAL;
        }
        if ((flags & VEL_FILESYS_DIR_PATH_IS_FILE) != 0) {
            char* last = std::strrchr(path, kSeparator);
            if (last == nullptr) {
                return EINVAL;
            }
            *last = '\0';
        }
        return open_up_dir(path);
    }
    return 0;
}

// The texts are first, then those of rest (when given) up to a null one.
size_t append_components(char* buf, size_t size, char separator, const char* first, va_list* rest) {
    if (buf == nullptr) {
        return 0;
    }
    const void* end = std::memchr(buf, '\0', size);
    if (end == nullptr) {
        return 0;
    }
    size_t total = static_cast<size_t>(static_cast<const char*>(end) - buf);
    while (total > 1 && buf[total - 1] == separator) {
        --total;
    }
    buf[total] = '\0';
    // The existing path fits, so only appended bytes can fall off the end.
    auto put = [&](char c) {
        if (total + 1 < size) {
            buf[total] = c;
        }
        ++total;
    };

    bool first_written = false;
    for (const char* text = first; text != nullptr;
         text = rest != nullptr ? va_arg(*rest, const char*) : nullptr) {
        size_t b = 0;
        size_t e = std::strlen(text);
        while (b < e && text[b] == separator) {
            ++b;
        }
        while (e > b && text[e - 1] == separator) {
            --e;
        }
        if (b == e) {
            continue;
        }
        if (total == 0) {
            // Only an absolute first component makes the empty path absolute.
            if (!first_written && b > 0) {
                put(separator);
            }
        } else if (!(total == 1 && buf[0] == separator)) {
            put(separator);
        }
        for (size_t i = b; i < e; ++i) {
            put(text[i]);
        }
        first_written = true;
    }
    buf[total < size ? total : size - 1] = '\0';
    return total;
}

}  // namespace

vel_error_t vel_filesys_create_dir_with_options(const char* path,
                                                const vel_filesys_dir_options* options,
                                                int* error_number) {
    if (error_number != nullptr) {
        *error_number = 0;
    }
    if (path == nullptr || path[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_filesys_dir_options opts = options != nullptr ? *options : vel_filesys_dir_options{0, 0};
    // Making the parents of a file's directory is what PATH_IS_FILE already
    // does; together the two have no meaning of their own.
    if ((opts.flags & VEL_FILESYS_DIR_MAKE_PARENTS) != 0 &&
        (opts.flags & VEL_FILESYS_DIR_PATH_IS_FILE) != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const int err = create_dir(path, opts);
    if (error_number != nullptr) {
        *error_number = err;
    }
    return err == 0 ? VEL_ERR_SUCCESS : vel_error_from_system_error(err);
}

vel_error_t vel_filesys_create_dir(const char* path, uint32_t flags) {
    vel_filesys_dir_options opts{flags, 0};
    return vel_filesys_create_dir_with_options(path, &opts);
}

bool vel_filesys_file_exists(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

vel_error_t vel_filesys_delete_file(const char* path) {
    if (path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return unlink(path) == 0 ? VEL_ERR_SUCCESS : vel_error_from_last_system_error();
}

bool vel_filesys_is_path_separator(char c) {
    return c == kSeparator;
}

size_t vel_filesys_append_path_with_separator(char* buf, size_t size, char separator,
                                              va_list texts) {
    va_list rest;
    va_copy(rest, texts);
    const char* first = va_arg(rest, const char*);
    size_t result = append_components(buf, size, separator, first, &rest);
    va_end(rest);
    return result;
}

size_t vel_filesys_append_path(char* buf, size_t size, const char* text, ...) {
    va_list rest;
    va_start(rest, text);
    size_t result = append_components(buf, size, kSeparator, text, &rest);
    va_end(rest);
    return result;
}

size_t vel_filesys_append_to_path(char* buf, size_t size, const char* text) {
    return append_components(buf, size, kSeparator, text, nullptr);
}

vel_error_t vel_filesys_normalize_path(char* path) {
    if (path == nullptr || path[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const size_t len = std::strlen(path);
    const bool absolute = path[0] == kSeparator;
    const bool trailing = path[len - 1] == kSeparator;
    // Output is written over the input behind the read position: every byte
    // written stands for at least one byte already read.
    const size_t body = absolute ? 1 : 0;
    size_t w = body;
    size_t r = 0;
    size_t ordinary = 0;  // components in the output that a ".." may remove
    bool any_component = false;
    for (;;) {
        while (path[r] == kSeparator) {
            ++r;
        }
        if (path[r] == '\0') {
            break;
        }
        size_t e = r;
        while (path[e] != '\0' && path[e] != kSeparator) {
            ++e;
        }
        const size_t n = e - r;
        any_component = true;
        if (n == 1 && path[r] == '.') {
            // dropped
        } else if (n == 2 && path[r] == '.' && path[r + 1] == '.' && (ordinary > 0 || absolute)) {
            if (ordinary > 0) {
                while (w > body && path[w - 1] != kSeparator) {
                    --w;
                }
                if (w > body) {
                    --w;  // the separator before the removed component
                }
                --ordinary;
            }
            // At the root of an absolute path ".." is the root itself.
        } else {
            const bool dotdot = n == 2 && path[r] == '.' && path[r + 1] == '.';
            if (w > body) {
                path[w++] = kSeparator;
            }
            std::memmove(path + w, path + r, n);
            w += n;
            if (!dotdot) {
                ++ordinary;
            }
        }
        r = e;
    }
    if (w == body && any_component) {
        path[w++] = '.';
    }
    if (trailing && path[w - 1] != kSeparator) {
        path[w++] = kSeparator;
    }
    path[w] = '\0';
    return VEL_ERR_SUCCESS;
}

namespace {

vel_error_t last_error() {
    const vel_error_t err = vel_error_from_last_system_error();
    return err == VEL_ERR_SUCCESS ? VEL_ERR_SYSTEM : err;
}

// Why the opened file may not be read, into refusal; empty when it may.
void input_refusal(const struct stat& st, size_t capacity, uint32_t flags, char* refusal,
                   size_t size) {
    const uid_t self = geteuid();
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(refusal, size, "it is not a regular file");
    } else if (st.st_uid != self && st.st_uid != 0) {
        std::snprintf(refusal, size, "it belongs to user %u", static_cast<unsigned>(st.st_uid));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(refusal, size, "its group or every user may write to it");
    } else if ((flags & VEL_FILESYS_INPUT_PRIVATE) != 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::snprintf(refusal, size, "its group or every user may read it");
    } else if ((flags & VEL_FILESYS_INPUT_READ_START) == 0 &&
               static_cast<uint64_t>(st.st_size) > capacity) {
        std::snprintf(refusal, size, "it is larger than the limit of %zu bytes", capacity);
    }
}

// Reads until the end of the file or capacity; *past is set when a byte
// lies beyond capacity (a file that grew since its size was taken).
vel_error_t read_up_to(int fd, uint8_t* buf, size_t capacity, size_t* length, bool* past) {
    size_t got = 0;
    *past = false;
    for (;;) {
        uint8_t extra = 0;
        const bool full = got >= capacity;
        const ssize_t n = read(fd, full ? &extra : buf + got, full ? 1 : capacity - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *length = got;
            return last_error();
        }
        if (n == 0 || full) {
            *past = n > 0;
            *length = got;
            return VEL_ERR_SUCCESS;
        }
        got += static_cast<size_t>(n);
    }
}

const char* name_of(const char* path) {
    const char* slash = std::strrchr(path, kSeparator);
    return slash == nullptr ? path : slash + 1;
}

// mkostemp's alphabet.
bool drawn_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

vel_error_t vel_filesys_read_input(const char* path, void* buf, size_t capacity, uint32_t flags,
                                   vel_filesys_input* out) {
    if (path == nullptr || out == nullptr || (buf == nullptr && capacity != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vel_filesys_input{};
    // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) {
            std::snprintf(out->refusal, sizeof out->refusal, "it is a symbolic link");
            return VEL_ERR_ACCES;
        }
        return errno == ENOENT ? VEL_ERR_NOTFOUND : last_error();
    }
    // Every check is made on the file that was opened, not on the path.
    struct stat st {};
    vel_error_t err = fstat(fd, &st) == 0 ? VEL_ERR_SUCCESS : last_error();
    if (err == VEL_ERR_SUCCESS) {
        out->file_size = static_cast<uint64_t>(st.st_size);
        input_refusal(st, capacity, flags, out->refusal, sizeof out->refusal);
        if (out->refusal[0] != '\0') {
            err = VEL_ERR_ACCES;
        }
    }
    size_t length = 0;
    bool past = false;
    if (err == VEL_ERR_SUCCESS) {
        err = read_up_to(fd, static_cast<uint8_t*>(buf), capacity, &length, &past);
    }
    close(fd);
    if (err == VEL_ERR_SUCCESS && past && (flags & VEL_FILESYS_INPUT_READ_START) == 0) {
        std::snprintf(out->refusal, sizeof out->refusal, "it is larger than the limit of %zu bytes",
                      capacity);
        err = VEL_ERR_ACCES;
    }
    if (err != VEL_ERR_SUCCESS) {
        if (length != 0) {
            explicit_bzero(buf, length);  // it may have been a secret
        }
        return err;
    }
    out->length = length;
    return VEL_ERR_SUCCESS;
}

namespace {

const char* kind_refused(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "it is a symbolic link";
    }
    return S_ISFIFO(mode) ? "it is a FIFO" : "it is not a regular file";
}

}  // namespace

vel_error_t vel_filesys_open_log(const char* path, uint32_t flags, int* fd,
                                 std::string* refusal) {
    if (path == nullptr || path[0] == '\0' || fd == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *fd = -1;
    if (refusal != nullptr) {
        refusal->clear();
    }
    // O_NONBLOCK: a FIFO without a reader fails the open at once (ENXIO)
    // instead of holding it.
    const int opened = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                                      O_NOCTTY | O_CLOEXEC,
                            0644);
    struct stat st {};
    if (opened < 0) {
        const int error = errno;
        // ELOOP is also a loop of links on the way to it; ENXIO also a
        // socket or a device without its driver; EISDIR a folder.
        if ((error == ELOOP || error == ENXIO || error == EISDIR) && lstat(path, &st) == 0 &&
            !S_ISREG(st.st_mode)) {
            if (refusal != nullptr) {
                *refusal = kind_refused(st.st_mode);
            }
            return VEL_ERR_ACCES;
        }
        errno = error;
        return last_error();
    }
    vel_error_t err = fstat(opened, &st) == 0 ? VEL_ERR_SUCCESS : last_error();
    if (err == VEL_ERR_SUCCESS && !S_ISREG(st.st_mode)) {
        if (refusal != nullptr) {
            *refusal = kind_refused(st.st_mode);
        }
        err = VEL_ERR_ACCES;
    }
    // Emptied only now that it is known to be a file of its own. The flags
    // keep O_APPEND: writes block again, which on a regular file they never
    // did anyway.
    if (err == VEL_ERR_SUCCESS && (((flags & VEL_FILESYS_LOG_TRUNCATE) != 0 &&
                                    ftruncate(opened, 0) != 0) ||
                                   fcntl(opened, F_SETFL, O_APPEND) != 0)) {
        err = last_error();
    }
    if (err != VEL_ERR_SUCCESS) {
        const int error = errno;
        close(opened);
        errno = error;
        return err;
    }
    *fd = opened;
    return VEL_ERR_SUCCESS;
}

namespace {

// `entry` is `file`, then `tail`, then exactly six of mkostemp's characters.
bool file_tail_and_drawn(const char* file, const char* tail, const char* entry) {
    if (file == nullptr || entry == nullptr || file[0] == '\0') {
        return false;
    }
    const size_t name = std::strlen(file);
    const size_t mark = std::strlen(tail);
    if (std::strlen(entry) != name + mark + 6 || std::strncmp(entry, file, name) != 0 ||
        std::strncmp(entry + name, tail, mark) != 0) {
        return false;
    }
    for (const char* c = entry + name + mark; *c != '\0'; ++c) {
        if (!drawn_character(*c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool vel_filesys_is_replace_temporary(const char* file, const char* entry) {
    return file_tail_and_drawn(file, VEL_FILESYS_REPLACE_MARK, entry);
}

bool vel_filesys_is_unmarked_temporary(const char* file, const char* entry) {
    return file_tail_and_drawn(file, ".", entry);
}

namespace {

// Records the failed step, and leaves errno as that step set it: a caller
// that formats SYSTEM reads errno.
vel_error_t fail_step(int error_number, const char* step, vel_filesys_failure* failure) {
    if (failure != nullptr) {
        failure->error_number = error_number;
        failure->step = step;
    }
    errno = error_number;
    const vel_error_t err = vel_error_from_system_error(error_number);
    return err == VEL_ERR_SUCCESS ? VEL_ERR_SYSTEM : err;
}

// The walk over a descriptor of its own, which it closes.
vel_error_t walk_own_files(int dir_fd, const std::string& folder, const char* file,
                           vel_filesys_name_fn match, bool remove, vel_filesys_found_fn fn,
                           void* context, vel_filesys_failure* failure) {
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        const int opening = errno;
        close(dir_fd);
        return fail_step(opening, "opening the folder", failure);
    }
    const uid_t self = geteuid();
    int reading = 0;
    for (;;) {
        // readdir tells its end from an error only by errno.
        errno = 0;
        const dirent* e = readdir(dir);
        if (e == nullptr) {
            reading = errno;
            break;
        }
        if (!match(file, e->d_name)) {
            continue;
        }
        // Looked at without following: a link of that name is someone's
        // pointer to a file elsewhere, and stays with what it leads to.
        struct stat st {};
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != self) {
            continue;
        }
        int removal = 0;
        if (remove && unlinkat(dir_fd, e->d_name, 0) != 0) {
            removal = errno;
        }
        if (fn != nullptr) {
            const std::string entry = folder + "/" + e->d_name;
            fn(context, entry.c_str(), removal);
        }
    }
    closedir(dir);
    // A walk cut short has not seen every name: it must not pass for whole.
    return reading == 0 ? VEL_ERR_SUCCESS : fail_step(reading, "reading the folder", failure);
}

}  // namespace

vel_error_t vel_filesys_each_own_file_beside(const char* path, vel_filesys_name_fn match,
                                             bool remove, vel_filesys_found_fn fn, void* context,
                                             vel_filesys_failure* failure) {
    if (path == nullptr || path[0] == '\0' || match == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const std::string folder = vel_filesys_folder_of(path);
    const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        return fail_step(errno, "opening the folder", failure);
    }
    return walk_own_files(dir_fd, folder, name_of(path), match, remove, fn, context, failure);
}

vel_error_t vel_filesys_each_own_file_at(int folder_fd, const char* folder, const char* file,
                                         vel_filesys_name_fn match, bool remove,
                                         vel_filesys_found_fn fn, void* context,
                                         vel_filesys_failure* failure) {
    if (folder_fd < 0 || folder == nullptr || file == nullptr || file[0] == '\0' ||
        match == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A description of its own: the caller's keeps its offset, and the walk
    // still reads the very folder the caller opened, not what its path
    // leads to now.
    const int dir_fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return fail_step(errno, "opening the folder", failure);
    }
    return walk_own_files(dir_fd, folder, file, match, remove, fn, context, failure);
}

vel_error_t vel_filesys_sync_folder_of(const char* path, vel_filesys_failure* failure) {
    if (path == nullptr || path[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const int dir = open(vel_filesys_folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return fail_step(errno, "opening the folder", failure);
    }
    // Taken before the close, which may set errno again.
    const int flush_error = fsync(dir) == 0 ? 0 : errno;
    close(dir);
    return flush_error == 0 ? VEL_ERR_SUCCESS
                            : fail_step(flush_error, "flushing the folder", failure);
}

vel_error_t vel_filesys_remove_replace_temporaries(const char* path, vel_filesys_found_fn fn,
                                                   void* context, vel_filesys_failure* failure) {
    return vel_filesys_each_own_file_beside(path, vel_filesys_is_replace_temporary, true, fn,
                                            context, failure);
}

vel_error_t vel_filesys_replace_file(const char* path, const void* data, size_t length,
                                     vel_error_t* folder_flush, vel_filesys_failure* failure,
                                     vel_filesys_failure* flush_failure) {
    if (path == nullptr || path[0] == '\0' || (data == nullptr && length != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (std::strlen(name_of(path)) + VEL_FILESYS_REPLACE_NAME_EXTRA > NAME_MAX) {
        return fail_step(ENAMETOOLONG, "naming the new file", failure);
    }
    std::string temp = std::string(path) + VEL_FILESYS_REPLACE_MARK + "XXXXXX";
    // mkostemp makes the file 0600 whatever the process's mask, under a
    // name nobody else holds.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail_step(errno, "creating the new file", failure);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The error is taken as each step meets it: the cleanup below may set
    // errno again.
    int error_number = 0;
    const char* step = "";
    bool failed = false;
    for (size_t done = 0; !failed && done < length;) {
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = true;
            error_number = n < 0 ? errno : 0;
            step = "writing the new file";
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The new file must be on disk before it replaces the old one, or a
    // crash could leave an empty file in its place.
    if (!failed && fsync(fd) != 0) {
        failed = true;
        error_number = errno;
        step = "flushing the new file";
    }
    if (close(fd) != 0 && !failed && errno != EINTR) {
        failed = true;
        error_number = errno;
        step = "closing the new file";
    }
    if (!failed && rename(temp.c_str(), path) != 0) {
        failed = true;
        error_number = errno;
        step = "renaming the new file over it";
    }
    if (failed) {
        unlink(temp.c_str());
        return fail_step(error_number, step, failure);
    }
    // The rename reaches the disk with the folder. The new file is in place
    // either way, so a folder that cannot be flushed fails nothing; the
    // caller hears of it.
    const vel_error_t flushed = vel_filesys_sync_folder_of(path, flush_failure);
    if (folder_flush != nullptr) {
        *folder_flush = flushed;
    }
    return VEL_ERR_SUCCESS;
}

std::string vel_filesys_folder_of(const char* path) {
    if (path == nullptr) {
        return std::string();
    }
    const char* slash = std::strrchr(path, kSeparator);
    if (slash == nullptr) {
        return ".";
    }
    return slash == path ? std::string("/") : std::string(path, static_cast<size_t>(slash - path));
}
