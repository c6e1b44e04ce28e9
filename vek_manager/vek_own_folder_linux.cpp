#include "vek_manager/vek_own_folder_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/vel_filesys.h"

vel_error_t vek_check_own_folder(const char* folder, const char* what, _vel_log* log) {
    if (folder == nullptr || folder[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    struct stat st {};
    if (lstat(folder, &st) != 0) {
        return vel_error_from_last_system_error();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: %s folder %s is not the service's own (owner %u, mode %04o)\n",
                "vek_check_own_folder", what != nullptr ? what : "a", folder,
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return VEL_ERR_ACCES;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_make_own_folder(const char* folder, const char* what, _vel_log* log) {
    if (folder == nullptr || folder[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) {
            return vel_error_from_last_system_error();
        }
        // Parents are made as any other folder; only the last one is private.
        vel_filesys_dir_options options{VEL_FILESYS_DIR_PATH_IS_FILE, 0};
        vel_error_t err = vel_filesys_create_dir_with_options(folder, &options);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
            return vel_error_from_last_system_error();
        }
    }
    return vek_check_own_folder(folder, what, log);
}
