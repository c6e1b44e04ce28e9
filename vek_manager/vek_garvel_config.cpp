/*
 * Keeps one configuration record in memory behind plain accessor functions, and removes the stored
 * credential files from the preferences folder. The record owns a copy of its pin store and
 * overwrites those bytes before letting them go, whether they are replaced, emptied or deleted
 * with the record. The clearing half doesn't touch that record: it opens the folder once, works by
 * name through that one descriptor, and gathers failures and leftovers in a credential_clear. The
 * helpers add to it, so that one failure neither stops the remaining removals nor gets lost from
 * the answer. Nothing here takes a lock.
 */
#include "vek_manager/vek_garvel_config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "platform/vel_filesys.h"
#include "platform/vel_handle.h"
#include "platform/vel_log.h"
#include "vek_manager/vek_manager_children.h"
#include "vek_manager/vek_manager_config.h"
#include "vek_manager/vek_own_folder_linux.h"

namespace {
constexpr const char* kLegacyPtpDomainFileName = "com.velmorin.pelix.vek.ptp.conf";
}  // namespace

// The members have defaults, so a new record has an empty pin store, a zero UUID, which counts as
// unset, and no store error.
struct vek_garvel_config {
    uint32_t lock_status = 0;
    uint32_t allow_config_device = 0;
    // Filled only by vek_garvel_config_set_pin_store, whose length is a uint32_t, so the size
    // always fits the getter's 32-bit count.
    std::vector<uint8_t> pin_store;
    uint8_t uuid[VEK_DOMAIN_UUID_SIZE] = {};
    vel_error_t store_error = VEL_ERR_SUCCESS;

    ~vek_garvel_config() { wipe(); }
    // Zeroes the bytes before clear(), since clear() alone would leave them readable in memory.
    // explicit_bzero is used because a plain memset on memory about to be dropped may be optimised
    // away.
    void wipe() {
        if (!pin_store.empty()) {
            explicit_bzero(pin_store.data(), pin_store.size());
        }
        pin_store.clear();
    }
};

// Allocates without throwing: when memory runs out, *out is null and the answer is
// VEL_ERR_NOMEMORY. The caller frees the record with vek_garvel_config_delete, which accepts null
// and wipes the pin store through the destructor.
vel_error_t vek_garvel_config_new(vek_garvel_config** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = new (std::nothrow) vek_garvel_config();
    return *out != nullptr ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

void vek_garvel_config_delete(vek_garvel_config* config) {
    delete config;
}

uint32_t vek_garvel_config_get_lock_status(const vek_garvel_config* config) {
    return config != nullptr ? config->lock_status : 0;
}

void vek_garvel_config_set_lock_status(vek_garvel_config* config, uint32_t status) {
    if (config != nullptr) {
        config->lock_status = status;
    }
}

uint32_t vek_garvel_get_allow_config_device(const vek_garvel_config* config) {
    return config != nullptr ? config->allow_config_device : 0;
}

void vek_garvel_set_allow_config_device(vek_garvel_config* config, uint32_t allow) {
    if (config != nullptr) {
        config->allow_config_device = allow;
    }
}

// Replaces the pin store with a copy of the caller's bytes. Null bytes or a zero length empty it,
// and a null config is accepted as nothing to do.
vel_error_t vek_garvel_config_set_pin_store(vek_garvel_config* config, const uint8_t* bytes,
                                            uint32_t length) {
    if (config == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    if (bytes == nullptr || length == 0) {
        config->wipe();
        return VEL_ERR_SUCCESS;
    }
    // The copy is made before anything is wiped: if the allocation fails the old store is still
    // whole, and bytes may even point into the store being replaced.
    std::vector<uint8_t> copy;
    try {
        copy.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return VEL_ERR_NOMEMORY;
    }
    config->wipe();
    // The swap hands over the finished buffer. Assigning into the old vector instead could
    // allocate again, and so fail after the old bytes were gone.
    config->pin_store.swap(copy);
    return VEL_ERR_SUCCESS;
}

// Lends the bytes rather than copying them: the pointer holds until the store is next set or the
// record is deleted. Either output may be null, and an empty store or null config gives a null
// pointer and 0.
uint32_t vek_garvel_config_get_pin_store(const vek_garvel_config* config, const uint8_t** bytes,
                                         uint32_t* length) {
    const bool have = config != nullptr && !config->pin_store.empty();
    const uint32_t n = have ? static_cast<uint32_t>(config->pin_store.size()) : 0;
    if (bytes != nullptr) {
        *bytes = have ? config->pin_store.data() : nullptr;
    }
    if (length != nullptr) {
        *length = n;
    }
    return n;
}

vel_error_t vek_garvel_config_get_store_error(const vek_garvel_config* config) {
    return config != nullptr ? config->store_error : VEL_ERR_SUCCESS;
}

void vek_garvel_config_set_store_error(vek_garvel_config* config, vel_error_t err) {
    if (config != nullptr) {
        config->store_error = err;
    }
}

vel_error_t vek_garvel_config_init_uuid(vek_garvel_config* config) {
    if (config == nullptr) {
        return VEL_ERR_NOTINITIALISED;
    }
    return vek_generate_uuid(config->uuid);
}

// A null uuid leaves the present one as it is; it doesn't reset it. Otherwise the caller must
// supply VEK_DOMAIN_UUID_SIZE readable bytes.
void vek_garvel_config_set_uuid(vek_garvel_config* config, const uint8_t* uuid) {
    if (config != nullptr && uuid != nullptr) {
        std::memcpy(config->uuid, uuid, VEK_DOMAIN_UUID_SIZE);
    }
}

// Points into the record itself, so a later set or init shows through the pointer, and deleting
// the record ends it.
const uint8_t* vek_garvel_config_get_uuid(const vek_garvel_config* config) {
    return config != nullptr ? config->uuid : nullptr;
}

// A null config counts as unset too. A UUID from vek_generate_uuid never does, as two of its bytes
// always have a bit set.
int vek_garvel_config_uuid_is_unset(const vek_garvel_config* config) {
    static const uint8_t kZero[VEK_DOMAIN_UUID_SIZE] = {};
    return config == nullptr || std::memcmp(config->uuid, kZero, sizeof kZero) == 0 ? 1 : 0;
}

// Copies the pin store, lock status and UUID. The destination keeps its own allow_config_device
// and store_error.
vel_error_t vek_garvel_config_copy(vek_garvel_config* destination,
                                   const vek_garvel_config* source) {
    if (destination == nullptr || source == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (destination == source) {
        return VEL_ERR_SUCCESS;
    }
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    vek_garvel_config_get_pin_store(source, &bytes, &length);
    // The only step that can fail comes first, so on an error the destination is unchanged. An
    // empty source arrives as null and 0, which empties the destination's store.
    vel_error_t err = vek_garvel_config_set_pin_store(destination, bytes, length);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    destination->lock_status = source->lock_status;
    std::memcpy(destination->uuid, source->uuid, VEK_DOMAIN_UUID_SIZE);
    return VEL_ERR_SUCCESS;
}

// Fills the buffer from the kernel's random source, then stamps the version and variant bits of a
// random (version 4) UUID.
vel_error_t vek_generate_uuid(uint8_t* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
    // goes on from what it has until the UUID is full.
    while (got < VEK_DOMAIN_UUID_SIZE) {
        ssize_t n = getrandom(out + got, VEK_DOMAIN_UUID_SIZE - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return vel_error_from_system_error(errno);
        }
        got += static_cast<size_t>(n);
    }
    // Only the high bits are replaced: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    out[6] = static_cast<uint8_t>(0x40 | (out[6] & 0x0F));
    out[8] = static_cast<uint8_t>(0x80 | (out[8] & 0x3F));
    return VEL_ERR_SUCCESS;
}

namespace {

// The helpers log under this name too, so that every line of one clearing carries the same prefix.
constexpr const char* kClearFn = "vek_garvel_shim_clear_credentials";

void warn_old_credential_copy(_vel_log* log, const char* fn, const char* path) {
    vel_log(log, VEL_LOGLEVEL_WARNING,
            "%s: %s may be a copy of the device's secret key that an older version's save "
            "left; remove it unless it is a copy of your own\n",
            fn, path);
}

void name_old_credential_copy(void* context, const char* path, int) {
    warn_old_credential_copy(static_cast<_vel_log*>(context), "vek_name_old_credential_copies",
                             path);
}

// What one run of vek_garvel_shim_clear_credentials has gathered so far. The answer comes from
// first; the other results decide whether to flush the folder and what the closing warning says.
struct credential_clear {
    _vel_log* log = nullptr;
    vel_error_t first = VEL_ERR_SUCCESS;  // the first failure, the answer
    bool removed = false;
    bool walked = true;                 // false: a save of the record may be left unseen
    std::vector<std::string> key_left;  // files that still hold the secret key

    void fail(vel_error_t err) {
        if (first == VEL_ERR_SUCCESS) {
            first = err;
        }
    }
};

// Whether the name is not in the folder, after a removal that failed: a
// read-only file system refuses to remove a name it does not have (EROFS
// comes before ENOENT). Only ENOENT says so; any other answer keeps the
// failure.
bool absent(int dir, const char* name) {
    struct stat st {};
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

void clear_names_old_copy(void* context, const char* path, int) {
    warn_old_credential_copy(static_cast<_vel_log*>(context), kClearFn, path);
}

// The record's unfinished saves hold the same secret key and go with it;
// files of the older form may be copies of one's own, and are only named.
void clear_record_copies(credential_clear* clear, int dir, const char* folder,
                         const char* record) {
    vek_unfinished_saves met;
    // Removes the unfinished saves and reports in met what went, what stayed and whether the
    // folder was read to its end. This counts towards the answer, unlike the search for older
    // copies below.
    const vel_error_t err = vek_remove_unfinished_saves_at(dir, folder, record, clear->log, &met);
    if (err != VEL_ERR_SUCCESS) {
        clear->fail(err);
    }
    clear->removed = clear->removed || met.removed > 0;
    clear->walked = met.walked;
    clear->key_left.insert(clear->key_left.end(), met.stayed.begin(), met.stayed.end());
    // Naming those copies is only advice, so the answer stays. Where the
    // first walk failed as well, that is said already.
    vel_filesys_failure failure;
    const vel_error_t walk =
        vel_filesys_each_own_file_at(dir, folder, record, vel_filesys_is_unmarked_temporary,
                                     false, clear_names_old_copy, clear->log, &failure);
    if (walk != VEL_ERR_SUCCESS && walk != VEL_ERR_NOTFOUND && met.walked) {
        vel_log(clear->log, VEL_LOGLEVEL_WARNING,
                "%s: the copies of %s/%s that an older version's save may have left cannot be "
                "looked for: folder %s %s: a copy of the device's secret key may be left there "
                "unnamed\n",
                kClearFn, folder, record, folder,
                vek_folder_unread_reason(folder, walk, failure.error_number).c_str());
    }
}

// Two names "a" and "b" give "a, b"; an empty list gives an empty text, which the caller tests to
// leave its clause out.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

}  // namespace

// Only warns about the copies found beside the record and removes none; the answer is that of the
// search.
vel_error_t vek_name_old_credential_copies(const char* record, _vel_log* log) {
    return vel_filesys_each_own_file_beside(record, vel_filesys_is_unmarked_temporary, false,
                                            name_old_credential_copy, log);
}

// Answers success when nothing had to be removed or everything went, else the first failure met. A
// folder that can't be opened or examined ends the run before any removal.
vel_error_t vek_garvel_shim_clear_credentials(_vel_log* log) {
    // The PTP program keeps its domain settings in the file its command line
    // names (VEK_PTP_CONFIG_FILE_NAME); the service's own name for that file
    // goes too.
    static const char* const kFiles[] = {
        GARVEL_KVR_PATH_FILE_NAME,
        VEK_GARVEL_DEVICE_CREDENTIAL_FILE_NAME,
        VEK_PTP_CONFIG_FILE_NAME,
        kLegacyPtpDomainFileName,
    };
    const char* const folder = vek_manager_get_preferences_path();
    // Removals, walks and the flush all go through one descriptor, opened
    // without following a link: unlink by path would follow a linked folder
    // (or one put in its place meanwhile) to wherever it leads.
    std::string problem;
    int opened = -1;
    const int open_error = vek_open_folder(folder, &opened, &problem);
    const vel_descriptor dir(opened);
    if (open_error == ENOENT) {
        return VEL_ERR_SUCCESS;  // nothing to clear
    }
    if (open_error != 0) {
        if (problem.empty()) {
            problem = std::string("cannot be opened: ") +
                      vel_system_error_get_description(open_error);
        }
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: nothing is removed: the preferences folder %s %s\n",
                kClearFn, folder, problem.c_str());
        return vel_error_from_system_error(open_error);
    }
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) {
        const int stat_error = errno;
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: nothing is removed: the preferences folder %s cannot be looked at: %s\n",
                kClearFn, folder, vel_system_error_get_description(stat_error));
        return vel_error_from_system_error(stat_error);
    }
    // A problem with the folder's owner or mode is only warned of: stopping here would leave the
    // credentials in place. Mode 0775, for instance, has the group write bit, so the warning adds
    // that a copy may remain under another name.
    if (vek_own_folder_stat_problem(st, &problem) != VEL_ERR_SUCCESS) {
        // Removing by name takes each name itself (unlinkat follows no final
        // link and fails on a folder), but whoever else may write to the
        // folder may have given the key another name in it.
        const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                                  (st.st_uid != geteuid() && (st.st_mode & S_IWUSR) != 0);
        vel_log(log, VEL_LOGLEVEL_WARNING,
                "%s: the preferences folder %s %s: the credential files are removed from it by "
                "name%s\n",
                kClearFn, folder, problem.c_str(),
                others_write ? ", but as others may write to it a copy of the device's secret "
                               "key may remain in it under another name"
                             : "");
    }
    // Every file is tried: one that stays must not keep the others.
    credential_clear clear;
    clear.log = log;
    for (const char* name : kFiles) {
        // Marks the one file in the list that holds the secret key: if it stays it is listed in
        // key_left, and its unfinished saves are cleared as well.
        const bool record = std::strcmp(name, VEK_GARVEL_DEVICE_CREDENTIAL_FILE_NAME) == 0;
        char path[VEK_PATH_SIZE];
        vel_error_t err = vek_manager_path_in(folder, name, path, sizeof path);
        // Holds the errno of a failed unlinkat. It stays 0 when building the path failed, which
        // tells the log line below which kind of error text to use.
        int removal = 0;
        if (err == VEL_ERR_SUCCESS) {
            if (unlinkat(dir.get(), name, 0) == 0) {
                clear.removed = true;
            } else if (const int error = errno; error != ENOENT && !absent(dir.get(), name)) {
                // The errno was saved before absent() ran, as its fstatat may overwrite it. A name
                // that was never there is no failure.
                removal = error;
                err = vel_error_from_system_error(removal);
            }
        }
        if (err != VEL_ERR_SUCCESS) {
            char text[VEL_ERROR_MESSAGE_SIZE];
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot remove %s from %s: %s\n", kClearFn, name,
                    folder,
                    removal != 0 ? vel_system_error_get_description(removal)
                                 : vel_error_message(err, text));
            clear.fail(err);
            if (record) {
                clear.key_left.push_back(std::string(folder) + "/" + name);
            }
        }
        // Runs even when the record was missing or couldn't be removed, since its unfinished saves
        // hold the same key under other names.
        if (record) {
            clear_record_copies(&clear, dir.get(), folder, name);
        }
    }
    // The removals reach the disk with the folder: until then a power loss
    // may bring them back. The answer does not wait on it.
    if (clear.removed && fsync(dir.get()) != 0) {
        const char* why = vel_system_error_get_description(errno);
        // With no failure the warning can say that the credentials are gone. Otherwise it must
        // also name the files still holding the key, and say so if the folder wasn't read to its
        // end.
        if (clear.first == VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_WARNING,
                    "%s: the credentials are removed, but %s could not be flushed to disk (%s): "
                    "after a power loss they may come back\n",
                    kClearFn, folder, why);
        } else {
            const std::string left = joined(clear.key_left);
            vel_log(log, VEL_LOGLEVEL_WARNING,
                    "%s: %s could not be flushed to disk (%s): after a power loss what was "
                    "removed may come back%s%s%s\n",
                    kClearFn, folder, why,
                    left.empty() ? "" : ", and the device's secret key is still in ", left.c_str(),
                    clear.walked ? ""
                                 : ", and as the folder could not be read to its end, a save "
                                   "of the record may still hold the device's secret key");
        }
    }
    // The first failure in the order of kFiles, with the record's unfinished saves counted right
    // after the record; later ones are only logged.
    return clear.first;
}
