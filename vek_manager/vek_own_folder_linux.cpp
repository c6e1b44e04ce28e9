/*
 * Creates and vets folders that must belong to the service, clears or reports temporaries left by
 * interrupted saves, and reads size-limited input files. The folder checks share one judgement of
 * a stat result, whose wording also serves the messages for folders that cannot be opened or read.
 * The by-path and by-descriptor searches for leftovers feed one callback, which logs each file and
 * gathers the outcome in a shared context. A folder is made first and judged afterwards, since one
 * that already exists counts as made.
 */
#include "vek_manager/vek_own_folder_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/vel_filesys.h"

// Needs an lstat result, because stat would follow a link and hide it. Ownership is compared with
// the effective user, and either write bit for group or others is enough to refuse: 0775 has 0020
// set and fails, while 0755 passes. On success `why` is left as it was.
vel_error_t vek_own_folder_stat_problem(const struct stat& st, std::string* why) {
    const char* problem = nullptr;
    // Declared out here because `problem` may point into it until the copy into `why`.
    char text[160];
    if (S_ISLNK(st.st_mode)) {
        problem = "is a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
        problem = "is not a folder";
    } else if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(text, sizeof text, "is not the service's own (owner %u, mode %04o)",
                      static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_mode & 07777));
        problem = text;
    }
    if (problem == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    if (why != nullptr) {
        *why = problem;
    }
    return VEL_ERR_ACCES;
}

vel_error_t vek_own_folder_problem(const char* folder, std::string* why) {
    if (folder == nullptr || folder[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    struct stat st {};
    if (lstat(folder, &st) != 0) {
        return vel_error_from_last_system_error();
    }
    return vek_own_folder_stat_problem(st, why);
}

// Returns 0 or the errno of the open. O_NOFOLLOW guards only the last path component; links in
// earlier ones are still followed. The caller closes the descriptor.
int vek_open_folder(const char* folder, int* fd, std::string* problem) {
    if (problem != nullptr) {
        problem->clear();
    }
    *fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd >= 0) {
        return 0;
    }
    // Saved at once, as the lstat below may overwrite errno.
    const int open_error = errno;
    std::string why;
    // Either errno can mean a link or a plain file, so a second look by path finds the wording. It
    // only explains: the open has already failed, and `problem` stays empty if that look finds
    // nothing wrong.
    if ((open_error == ELOOP || open_error == ENOTDIR) &&
        vek_own_folder_problem(folder, &why) == VEL_ERR_ACCES && problem != nullptr) {
        *problem = why;
    }
    return open_error;
}

// Logs only for ACCES; other errors, such as a missing folder, go back to the caller unlogged.
vel_error_t vek_check_own_folder(const char* folder, const char* what, _vel_log* log) {
    std::string why;
    const vel_error_t err = vek_own_folder_problem(folder, &why);
    if (err == VEL_ERR_ACCES) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s folder %s %s\n", "vek_check_own_folder",
                what != nullptr ? what : "a", folder, why.c_str());
    }
    return err;
}

// Anything already at the path counts as success, even a file, and keeps its mode. The umask still
// applies to `mode` on creation.
vel_error_t vek_make_folder(const char* folder, mode_t mode, int* sys_error) {
    int failed = 0;
    vel_error_t err = VEL_ERR_SUCCESS;
    if (folder == nullptr || folder[0] == '\0') {
        err = VEL_ERR_INVALIDPARAMETER;
    } else if (mkdir(folder, mode) != 0 && errno != EEXIST) {
        failed = errno;
        if (failed == ENOENT) {
            // Parents are made as any other folder; only the last one is the
            // service's.
            failed = 0;
            // With only /a present, /a/b/c gets /a/b from this call and its last folder from the
            // second mkdir, which applies `mode`.
            vel_filesys_dir_options options{VEL_FILESYS_DIR_PATH_IS_FILE, 0};
            err = vel_filesys_create_dir_with_options(folder, &options, &failed);
            if (err == VEL_ERR_SUCCESS && mkdir(folder, mode) != 0 && errno != EEXIST) {
                failed = errno;
            }
        }
        // When the parents fail without a system error number, the helper's own error is kept.
        if (failed != 0) {
            err = vel_error_from_system_error(failed);
        }
    }
    if (sys_error != nullptr) {
        *sys_error = failed;
    }
    return err;
}

// The check is what catches a file, a link or a folder with loose permissions that was already
// there; such a folder is refused, not corrected.
vel_error_t vek_make_own_folder(const char* folder, const char* what, _vel_log* log,
                                mode_t mode) {
    const vel_error_t err = vek_make_folder(folder, mode);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return vek_check_own_folder(folder, what, log);
}

namespace {

// Context for one walk. A null `kept_because` selects removal, and `met` must never be null, since
// the callback writes through it unchecked.
struct unfinished_saves {
    _vel_log* log;
    const char* kept_because;  // set where none is removed
    vek_unfinished_saves* met;
    vel_error_t first;  // the first temporary that stays
};

// Called by the walk for each matching file. When removing, `error_number` is the result of the
// removal; when only naming, it is ignored.
void log_unfinished_save(void* context, const char* path, int error_number) {
    auto* saves = static_cast<unfinished_saves*>(context);
    if (saves->kept_because != nullptr) {
        saves->met->stayed.emplace_back(path);
        vel_log(saves->log, VEL_LOGLEVEL_WARNING,
                "%s: %s may be a save that did not finish; it stays, as %s\n",
                "vek_name_unfinished_saves", path, saves->kept_because);
        return;
    }
    if (error_number == 0) {
        ++saves->met->removed;
        vel_log(saves->log, VEL_LOGLEVEL_WARNING, "%s: removed %s, a save that did not finish\n",
                "vek_remove_unfinished_saves", path);
        return;
    }
    saves->met->stayed.emplace_back(path);
    vel_log(saves->log, VEL_LOGLEVEL_ERROR,
            "%s: %s, a save that did not finish, cannot be removed: %s\n",
            "vek_remove_unfinished_saves", path, vel_system_error_get_description(error_number));
    // Later failures are still logged and listed, but the first decides the result. If one file of
    // three goes and two fail, `removed` is 1, `stayed` has two entries and the second file's
    // error is returned.
    if (saves->first == VEL_ERR_SUCCESS) {
        saves->first = vel_error_from_system_error(error_number);
    }
}

// The walk's own failure, logged by the function that walked.
vel_error_t unfinished_saves_walked(const char* fn, const std::string& path,
                                    const std::string& folder, vel_error_t err,
                                    const vel_filesys_failure& failure,
                                    const unfinished_saves& saves) {
    // A missing folder holds no leftovers, so it is no failure.
    if (err == VEL_ERR_SUCCESS || err == VEL_ERR_NOTFOUND) {
        return saves.first;
    }
    // Tells the caller that the lists may be incomplete; the walk's error then outranks any failed
    // removal.
    saves.met->walked = false;
    vel_log(saves.log, VEL_LOGLEVEL_ERROR,
            "%s: the unfinished saves of %s cannot be looked for: folder %s %s\n", fn,
            path.c_str(), folder.c_str(),
            vek_folder_unread_reason(folder.c_str(), err, failure.error_number).c_str());
    return err;
}

vel_error_t walk_unfinished_saves(const char* fn, const char* path, const char* why,
                                  _vel_log* log, vek_unfinished_saves* met) {
    if (path == nullptr || path[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Takes the results when the caller wants none, which spares the callback a null check.
    vek_unfinished_saves ignored;
    unfinished_saves saves{log, why, met != nullptr ? met : &ignored, VEL_ERR_SUCCESS};
    *saves.met = vek_unfinished_saves{};
    vel_filesys_failure failure;
    // One null test on `why` sets both the removal flag here and the callback's branch, so the two
    // agree.
    const vel_error_t err = vel_filesys_each_own_file_beside(
        path, vel_filesys_is_replace_temporary, why == nullptr, log_unfinished_save, &saves,
        &failure);
    return unfinished_saves_walked(fn, path, vel_filesys_folder_of(path), err, failure, saves);
}

}  // namespace

vel_error_t vek_remove_unfinished_saves(const char* path, _vel_log* log,
                                        vek_unfinished_saves* met) {
    return walk_unfinished_saves("vek_remove_unfinished_saves", path, nullptr, log, met);
}

// `folder` must name the folder that `folder_fd` is open on, because log messages and the failure
// reason use the path.
vel_error_t vek_remove_unfinished_saves_at(int folder_fd, const char* folder, const char* name,
                                           _vel_log* log, vek_unfinished_saves* met) {
    if (folder == nullptr || name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vek_unfinished_saves ignored;
    unfinished_saves saves{log, nullptr, met != nullptr ? met : &ignored, VEL_ERR_SUCCESS};
    *saves.met = vek_unfinished_saves{};
    vel_filesys_failure failure;
    const vel_error_t err =
        vel_filesys_each_own_file_at(folder_fd, folder, name, vel_filesys_is_replace_temporary,
                                     true, log_unfinished_save, &saves, &failure);
    return unfinished_saves_walked("vek_remove_unfinished_saves",
                                   std::string(folder) + "/" + name, folder, err, failure, saves);
}

vel_error_t vek_name_unfinished_saves(const char* path, const char* why, _vel_log* log) {
    // The default text matters beyond the log: a null reason would turn this naming call into a
    // removal.
    return walk_unfinished_saves("vek_name_unfinished_saves", path,
                                 why != nullptr ? why : "a save may be under way", log, nullptr);
}

std::string vek_folder_unread_reason(const char* folder, vel_error_t err, int error_number) {
    struct stat st {};
    std::string why;
    // A real folder with loose permissions is not blamed here; only a link or a non-folder
    // explains the failure. Otherwise the system error is described, and `err` only when there is
    // none.
    if (lstat(folder, &st) == 0 && !S_ISDIR(st.st_mode) &&
        vek_own_folder_stat_problem(st, &why) == VEL_ERR_ACCES) {
        return why;
    }
    if (error_number != 0) {
        return std::string("cannot be read: ") + vel_system_error_get_description(error_number);
    }
    char text[VEL_ERROR_MESSAGE_SIZE];
    return std::string("cannot be read: ") + vel_error_message(err, text);
}

vel_error_t vek_read_input_file(const char* path, size_t limit, vek_input_size size,
                                std::string* text, std::string* why) {
    if (path == nullptr || text == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The whole limit is allocated up front, then cut to the length read: a limit of 4096 and 100
    // bytes read leave 100.
    std::string read_text(limit, '\0');
    vel_filesys_input input{};
    const vel_error_t err = vel_filesys_read_input(
        path, read_text.data(), limit,
        size == VEK_INPUT_READ_START ? VEL_FILESYS_INPUT_READ_START : 0u, &input);
    read_text.resize(input.length);
    // The caller's text is replaced even when the read failed, so check the returned error before
    // using it.
    text->swap(read_text);
    if (why != nullptr) {
        *why = input.refusal;
    }
    return err;
}
