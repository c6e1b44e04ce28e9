// The domain configuration: what the service keeps about the device's place
// in a managed domain across runs of the audio path, stored with the service
// configuration: the device-lock state, the sealed PIN record that the lock
// server checks a PIN against, the device's domain UUID, whether the domain
// lets the device be configured locally and whether the stored configuration
// could be read at start (the store error). Also the removal of the
// domain credential files in the preferences folder.
//
// Ownership: vek_garvel_config_new's caller owns the record and frees it with
// vek_garvel_config_delete; the record owns its copy of the PIN record, which
// is wiped before it is freed or replaced. Threads: the service's loop
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_log.h"

constexpr size_t VEK_DOMAIN_UUID_SIZE = 16;
// The device credential record the domain manager issues on enrolment, in
// the preferences folder beside the manager's path (GARVEL_KVR_PATH_FILE_NAME).
constexpr const char* VEK_GARVEL_DEVICE_CREDENTIAL_FILE_NAME = "com.velmorin.pelix.vek.device_data";

struct vek_garvel_config;

vel_error_t vek_garvel_config_new(vek_garvel_config** out);  // zeroed; NOMEMORY
void vek_garvel_config_delete(vek_garvel_config* config);    // null accepted

// Lock status 0 unlocked, 1 locked by PIN; 0 for a null record, setting a
// null record does nothing (likewise below).
uint32_t vek_garvel_config_get_lock_status(const vek_garvel_config* config);
void vek_garvel_config_set_lock_status(vek_garvel_config* config, uint32_t status);
uint32_t vek_garvel_get_allow_config_device(const vek_garvel_config* config);
void vek_garvel_set_allow_config_device(vek_garvel_config* config, uint32_t allow);

// Null bytes drop the record (length 0); otherwise the bytes are copied.
// NOMEMORY leaves the old record.
[[nodiscard]] vel_error_t vek_garvel_config_set_pin_store(vek_garvel_config* config,
                                                          const uint8_t* bytes, uint32_t length);
// The record (null and 0 when none); returns the length.
uint32_t vek_garvel_config_get_pin_store(const vek_garvel_config* config, const uint8_t** bytes,
                                         uint32_t* length);

// A new random UUID; NOTINITIALISED for a null record, the random device's
// error otherwise.
vel_error_t vek_garvel_config_init_uuid(vek_garvel_config* config);
void vek_garvel_config_set_uuid(vek_garvel_config* config, const uint8_t* uuid);
// The stored UUID (16 bytes); null for a null record.
const uint8_t* vek_garvel_config_get_uuid(const vek_garvel_config* config);
// 1 when the UUID is all zero: no UUID has been given to the device yet.
int vek_garvel_config_uuid_is_unset(const vek_garvel_config* config);

// The error the last load met reading the stored configuration; SUCCESS
// when it read it (or found none, or refused it and moved it aside). While
// it stands, what is in memory never saw what is stored, and the save
// refuses to write it over the document. SUCCESS for a null record.
vel_error_t vek_garvel_config_get_store_error(const vek_garvel_config* config);
void vek_garvel_config_set_store_error(vek_garvel_config* config, vel_error_t err);

// Lock status, UUID and PIN record (not the store error).
vel_error_t vek_garvel_config_copy(vek_garvel_config* destination,
                                   const vek_garvel_config* source);

// 16 bytes from the system's random source with the version-4 and RFC 4122
// variant bits set.
vel_error_t vek_generate_uuid(uint8_t* out);

// Deletes the domain-manager path, the device credentials and the PTP
// program's domain configuration (under the name the program is given and
// the service's own) from the preferences folder, and the temporaries that
// unfinished saves of the credential record left (of the form
// vel_filesys_remove_replace_temporaries removes), as each holds the same
// secret key; missing files, and a missing folder, are no failure. All of it
// goes through one descriptor of the folder: a folder that is a link or no
// folder has nothing removed (logged, the open's error returned); one that
// is not the service's own has the names removed from it, with a Warning.
// Each file that stays is logged with the system's message and the others
// are still tried; the first failure is returned, and a walk for the
// temporaries cut short is one. Files of the older temporaries' form beside
// the record stay, each named at Warning. Where anything was removed, the
// folder is then flushed, so that a power loss does not bring a cleared
// record back; a flush that fails is logged at Warning, naming what still
// holds the key where a removal failed, and fails nothing.
[[nodiscard]] vel_error_t vek_garvel_shim_clear_credentials(_vel_log* log);

// Older versions named their temporaries "<name>." and six letters or
// digits, as a person may name a copy: none is removed, but each such file
// of the service's user beside the credential record at `record` may hold
// the device's secret key, and is named at Warning. The walk's error when
// the folder cannot be read.
vel_error_t vek_name_old_credential_copies(const char* record, _vel_log* log);
