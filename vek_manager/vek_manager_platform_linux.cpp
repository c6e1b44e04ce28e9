#include "vek_manager/vek_manager_platform_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vel_handle.h"
#include "vek_manager/vek_manager_config.h"
#include "vek_manager/vek_own_folder_linux.h"

namespace {

// A decimal number at *text, advancing past it; false when none is there.
bool read_number(const char** text, unsigned long* out) {
    const char* p = *text;
    if (*p < '0' || *p > '9') {
        return false;
    }
    unsigned long value = 0;
    while (*p >= '0' && *p <= '9') {
        // Saturate rather than wrap: a release is never this long.
        value = value > 100000000UL ? value : value * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    *text = p;
    *out = value;
    return true;
}

}  // namespace

vel_error_t vek_platform_os_version_from(const char* release, uint8_t* major, uint8_t* minor,
                                         uint16_t* third) {
    if (release == nullptr || major == nullptr || minor == nullptr || third == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    unsigned long parts[3] = {0, 0, 0};
    const char* p = release;
    if (!read_number(&p, &parts[0])) {
        return VEL_ERR_INVALIDDATA;
    }
    for (int i = 1; i < 3 && *p == '.'; ++i) {
        ++p;
        if (!read_number(&p, &parts[i])) {
            break;
        }
    }
    *major = static_cast<uint8_t>(parts[0] > 0xFF ? 0xFF : parts[0]);
    *minor = static_cast<uint8_t>(parts[1] > 0xFF ? 0xFF : parts[1]);
    *third = static_cast<uint16_t>(parts[2] > 0xFFFF ? 0xFFFF : parts[2]);
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_platform_os_version(uint8_t* major, uint8_t* minor, uint16_t* third) {
    struct utsname names {};
    if (uname(&names) != 0) {
        return vel_error_from_last_system_error();
    }
    return vek_platform_os_version_from(names.release, major, minor, third);
}

namespace {

// The reason for *why, with the path it concerns, and the errno of the call
// that failed (0 for none) for *sys_error.
vel_error_t refuse(vel_error_t err, std::string* why, const std::string& text, int failed,
                   int* sys_error) {
    if (why != nullptr) {
        *why = text;
    }
    if (sys_error != nullptr) {
        *sys_error = failed;
    }
    return err;
}

// A call's failure: its errno's own message, which tells more than the code
// it maps to (ENFILE, ENOLCK and EIO all map to SYSTEM).
vel_error_t refuse_failed(int failed, std::string* why, const std::string& text, int* sys_error) {
    return refuse(vel_error_from_system_error(failed), why,
                  text + ": " + vel_system_error_get_description(failed), failed, sys_error);
}

}  // namespace

vel_error_t vek_lock_file_acquire(const char* folder, const char* what, const char* name,
                                  vek_lock_file_terms terms, int* fd, std::string* why,
                                  int* sys_error) {
    if (sys_error != nullptr) {
        *sys_error = 0;
    }
    if (folder == nullptr || what == nullptr || name == nullptr || fd == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const std::string place = std::string(what) + " folder " + folder;
    char path[VEK_PATH_SIZE];
    vel_error_t err = vek_manager_path_in(folder, name, path, sizeof path);
    if (err != VEL_ERR_SUCCESS) {
        return refuse(err, why, place + ": no room for the lock file's name", 0, sys_error);
    }
    int failed = 0;
    err = vek_make_folder(folder, 0700, &failed);
    if (err != VEL_ERR_SUCCESS) {
        if (failed != 0) {
            return refuse_failed(failed, why, place + " cannot be made", sys_error);
        }
        char text[VEL_ERROR_MESSAGE_SIZE];
        return refuse(err, why, place + " cannot be made: " + vel_error_message(err, text), 0,
                      sys_error);
    }
    // The folder is looked at through the descriptor the lock file is made
    // in, so that nothing put in its place between the two is used.
    std::string problem;
    int opened_folder = -1;
    const int open_error = vek_open_folder(folder, &opened_folder, &problem);
    const vel_descriptor dir(opened_folder);
    if (open_error != 0) {
        if (!problem.empty()) {
            return refuse(VEL_ERR_ACCES, why, place + " " + problem, open_error, sys_error);
        }
        return refuse_failed(open_error, why, place + " cannot be opened", sys_error);
    }
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) {
        const int stat_error = errno;
        return refuse_failed(stat_error, why, place + " cannot be looked at", sys_error);
    }
    if (vek_own_folder_stat_problem(st, &problem) != VEL_ERR_SUCCESS) {
        return refuse(VEL_ERR_ACCES, why, place + " " + problem, 0, sys_error);
    }
    // Non-blocking, so that a FIFO put in its place cannot hang the service.
    const vel_descriptor opened(
        openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (opened.get() < 0) {
        const int file_error = errno;
        if (file_error == ELOOP) {
            return refuse(VEL_ERR_ACCES, why, std::string(path) + " is a symbolic link", file_error,
                          sys_error);
        }
        return refuse_failed(file_error, why, std::string(path) + " cannot be opened", sys_error);
    }
    if (fstat(opened.get(), &st) != 0) {
        const int stat_error = errno;
        return refuse_failed(stat_error, why, std::string(path) + " cannot be looked at",
                             sys_error);
    }
    // Only a file of the service's own is its lock: one that somebody else
    // holds locked must not keep the service from starting as if a second
    // service held it.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return refuse(VEL_ERR_ACCES, why,
                      std::string(path) + " is not a regular file of the service's user", 0,
                      sys_error);
    }
    // Looked at before the flock: a shared lock that another user holds
    // through such a file must read as this refusal, not as another service.
    if (terms == VEK_LOCK_FILE_OWNER_ONLY && (st.st_mode & 077) != 0) {
        char text[200];
        std::snprintf(text, sizeof text,
                      " may be opened by others (mode %04o): remove it while no service runs, "
                      "and the next start makes a new one of mode 0600",
                      static_cast<unsigned>(st.st_mode & 07777));
        return refuse(VEL_ERR_ACCES, why, std::string(path) + text, 0, sys_error);
    }
    if (flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
        const int lock_error = errno;
        if (lock_error == EWOULDBLOCK) {
            return refuse(VEL_ERR_TRYAGAIN, why, std::string(path) + " is held by another process",
                          lock_error, sys_error);
        }
        return refuse_failed(lock_error, why, std::string(path) + " cannot be locked", sys_error);
    }
    // Above the standard descriptors: a process started with them closed
    // would otherwise get the lock there, and its own output would land in
    // the lock file. The lock stays with the duplicate, which shares it.
    const int kept = fcntl(opened.get(), F_DUPFD_CLOEXEC, 3);
    if (kept < 0) {
        const int dup_error = errno;
        return refuse_failed(dup_error, why, std::string(path) + " cannot be kept open", sys_error);
    }
    *fd = kept;
    return VEL_ERR_SUCCESS;
}

void vek_lock_file_release(int* fd) {
    if (fd != nullptr && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

vel_error_t vek_child_signal_restore_default() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGCHLD, &sa, nullptr) == 0 ? VEL_ERR_SUCCESS
                                                 : vel_error_from_last_system_error();
}
