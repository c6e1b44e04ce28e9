#include "vek_manager/vek_own_folder_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/vel_filesys.h"

vel_error_t vek_own_folder_problem(const char* folder, std::string* why) {
    if (folder == nullptr || folder[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    struct stat st {};
    if (lstat(folder, &st) != 0) {
        return vel_error_from_last_system_error();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (why != nullptr) {
            char text[160];
            std::snprintf(text, sizeof text, "is not the service's own (owner %u, mode %04o)",
                          static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(st.st_mode & 07777));
            *why = text;
        }
        return VEL_ERR_ACCES;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_check_own_folder(const char* folder, const char* what, _vel_log* log) {
    std::string why;
    const vel_error_t err = vek_own_folder_problem(folder, &why);
    if (err == VEL_ERR_ACCES) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s folder %s %s\n", "vek_check_own_folder",
                what != nullptr ? what : "a", folder, why.c_str());
    }
    return err;
}

vel_error_t vek_make_own_folder(const char* folder, const char* what, _vel_log* log,
                                mode_t mode) {
    if (folder == nullptr || folder[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (mkdir(folder, mode) != 0 && errno != EEXIST) {
        if (errno != ENOENT) {
            return vel_error_from_last_system_error();
        }
        // Parents are made as any other folder; only the last one is the service's.
        vel_filesys_dir_options options{VEL_FILESYS_DIR_PATH_IS_FILE, 0};
        vel_error_t err = vel_filesys_create_dir_with_options(folder, &options);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        if (mkdir(folder, mode) != 0 && errno != EEXIST) {
            return vel_error_from_last_system_error();
        }
    }
    return vek_check_own_folder(folder, what, log);
}

vel_error_t vek_read_input_file(const char* path, size_t limit, vek_input_size size,
                                std::string* text, std::string* why) {
    if (path == nullptr || text == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::string reason;
    text->clear();
    // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    vel_error_t err = VEL_ERR_SUCCESS;
    if (fd < 0) {
        if (errno == ELOOP) {
            reason = "it is a symbolic link";
            err = VEL_ERR_ACCES;
        } else {
            err = vel_error_from_last_system_error();
        }
    } else {
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            err = vel_error_from_last_system_error();
        } else if (!S_ISREG(st.st_mode)) {
            reason = "it is not a regular file";
            err = VEL_ERR_ACCES;
        } else if ((st.st_mode & S_IWOTH) != 0) {
            reason = "every user may write to it";
            err = VEL_ERR_ACCES;
        } else if (size == VEK_INPUT_REFUSE_LARGER && static_cast<uint64_t>(st.st_size) > limit) {
            reason = "it is larger than the limit of " + std::to_string(limit) + " bytes";
            err = VEL_ERR_ACCES;
        }
        // One byte past the limit tells a file that grew since the stat.
        const size_t want = size == VEK_INPUT_REFUSE_LARGER ? limit + 1 : limit;
        std::string read_text(want, '\0');
        size_t got = 0;
        while (err == VEL_ERR_SUCCESS && got < want) {
            const ssize_t n = read(fd, read_text.data() + got, want - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                err = vel_error_from_last_system_error();
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (err == VEL_ERR_SUCCESS && got > limit) {
            reason = "it is larger than the limit of " + std::to_string(limit) + " bytes";
            err = VEL_ERR_ACCES;
        }
        if (err == VEL_ERR_SUCCESS) {
            read_text.resize(got);
            text->swap(read_text);
        }
        close(fd);
    }
    if (why != nullptr) {
        *why = reason;
    }
    return err;
}
