#include "vek_manager/vek_garvel_config.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "platform/vel_filesys.h"
#include "platform/vel_log.h"
#include "vek_manager/vek_manager_children.h"
#include "vek_manager/vek_manager_config.h"
#include "vek_manager/vek_own_folder_linux.h"

namespace {
constexpr const char* kLegacyPtpDomainFileName = "com.velmorin.pelix.vek.ptp.conf";
}  // namespace

struct vek_garvel_config {
    uint32_t lock_status = 0;
    uint32_t allow_config_device = 0;
    std::vector<uint8_t> pin_store;
    uint8_t uuid[VEK_DOMAIN_UUID_SIZE] = {};
    vel_error_t store_error = VEL_ERR_SUCCESS;

    ~vek_garvel_config() { wipe(); }
    void wipe() {
        if (!pin_store.empty()) {
            explicit_bzero(pin_store.data(), pin_store.size());
        }
        pin_store.clear();
    }
};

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

vel_error_t vek_garvel_config_set_pin_store(vek_garvel_config* config, const uint8_t* bytes,
                                            uint32_t length) {
    if (config == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    if (bytes == nullptr || length == 0) {
        config->wipe();
        return VEL_ERR_SUCCESS;
    }
    std::vector<uint8_t> copy;
    try {
        copy.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return VEL_ERR_NOMEMORY;
    }
    config->wipe();
    config->pin_store.swap(copy);
    return VEL_ERR_SUCCESS;
}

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

void vek_garvel_config_set_uuid(vek_garvel_config* config, const uint8_t* uuid) {
    if (config != nullptr && uuid != nullptr) {
        std::memcpy(config->uuid, uuid, VEK_DOMAIN_UUID_SIZE);
    }
}

const uint8_t* vek_garvel_config_get_uuid(const vek_garvel_config* config) {
    return config != nullptr ? config->uuid : nullptr;
}

int vek_garvel_config_uuid_is_unset(const vek_garvel_config* config) {
    static const uint8_t kZero[VEK_DOMAIN_UUID_SIZE] = {};
    return config == nullptr || std::memcmp(config->uuid, kZero, sizeof kZero) == 0 ? 1 : 0;
}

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
    vel_error_t err = vek_garvel_config_set_pin_store(destination, bytes, length);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    destination->lock_status = source->lock_status;
    std::memcpy(destination->uuid, source->uuid, VEK_DOMAIN_UUID_SIZE);
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_generate_uuid(uint8_t* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t got = 0;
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
    out[6] = static_cast<uint8_t>(0x40 | (out[6] & 0x0F));
    out[8] = static_cast<uint8_t>(0x80 | (out[8] & 0x3F));
    return VEL_ERR_SUCCESS;
}

namespace {

void name_old_credential_copy(void* context, const char* path, vel_error_t) {
    vel_log(static_cast<_vel_log*>(context), VEL_LOGLEVEL_WARNING,
            "%s: %s may be a copy of the device's secret key that an older version's save "
            "left; remove it unless it is a copy of your own\n",
            "vek_name_old_credential_copies", path);
}

}  // namespace

vel_error_t vek_name_old_credential_copies(const char* record, _vel_log* log) {
    return vel_filesys_each_own_file_beside(record, vel_filesys_is_unmarked_temporary, false,
                                            name_old_credential_copy, log);
}

vel_error_t vek_garvel_shim_clear_credentials(_vel_log* log) {
    static const char* const kFn = "vek_garvel_shim_clear_credentials";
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
    // Every file is tried: one that stays must not keep the others.
    vel_error_t first = VEL_ERR_SUCCESS;
    bool removed = false;
    std::string in_folder;  // a path in the folder, for its flush
    for (const char* name : kFiles) {
        char path[VEK_PATH_SIZE];
        vel_error_t err = vek_manager_path_in(folder, name, path, sizeof path);
        if (err == VEL_ERR_SUCCESS) {
            in_folder = path;
            err = vel_filesys_delete_file(path);
            removed = removed || err == VEL_ERR_SUCCESS;
            // A save of the record that a crash cut short holds the same
            // secret key (logged there, each one and a folder that cannot
            // be read). A file of the older form may be a copy of one's own:
            // it stays, and is named.
            if (std::strcmp(name, VEK_GARVEL_DEVICE_CREDENTIAL_FILE_NAME) == 0) {
                int temporaries = 0;
                const vel_error_t left = vek_remove_unfinished_saves(path, log, &temporaries);
                removed = removed || temporaries > 0;
                // Where the folder cannot be walked, the removal said so.
                (void)vek_name_old_credential_copies(path, log);
                if (left != VEL_ERR_SUCCESS && first == VEL_ERR_SUCCESS) {
                    first = left;
                }
            }
        }
        if (err == VEL_ERR_SUCCESS || err == VEL_ERR_NOTFOUND) {
            continue;
        }
        char text[VEL_ERROR_MESSAGE_SIZE];
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: cannot remove %s from %s: %s\n", kFn, name, folder,
                vel_error_message(err, text));
        if (first == VEL_ERR_SUCCESS) {
            first = err;
        }
    }
    // The removals reach the disk with the folder: until then a power loss
    // may bring the secret key back. The answer does not wait on it.
    if (removed) {
        const vel_error_t flushed = vel_filesys_sync_folder_of(in_folder.c_str());
        if (flushed != VEL_ERR_SUCCESS) {
            char text[VEL_ERROR_MESSAGE_SIZE];
            vel_log(log, VEL_LOGLEVEL_WARNING,
                    "%s: the credentials are removed, but %s could not be flushed to disk (%s): "
                    "after a power loss they may come back\n",
                    kFn, folder, vel_error_message(flushed, text));
        }
    }
    return first;
}
