#include "vek_manager/vek_manager_platform_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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

vel_error_t vek_running_lock_acquire(const char* folder, const char* name, _vel_log* log,
                                     int* fd) {
    if (folder == nullptr || name == nullptr || fd == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = vek_make_own_folder(folder, "run", log);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    char path[VEK_PATH_SIZE];
    err = vek_manager_path_in(folder, name, path, sizeof path);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Non-blocking open, so that a FIFO put in its place cannot hang the service.
    const int opened = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (opened < 0) {
        return errno == ELOOP ? VEL_ERR_ACCES : vel_error_from_last_system_error();
    }
    struct stat st {};
    if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(opened);
        return VEL_ERR_ACCES;
    }
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        close(opened);
        if (why == EWOULDBLOCK) {
            return VEL_ERR_TRYAGAIN;
        }
        errno = why;
        return vel_error_from_last_system_error();
    }
    *fd = opened;
    return VEL_ERR_SUCCESS;
}

void vek_running_lock_release(int* fd) {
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
