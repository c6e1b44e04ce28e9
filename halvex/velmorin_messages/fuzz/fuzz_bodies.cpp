// A vendor body from another device: validation, then, when it passes, every
// getter of its type. The replay feeds each input in a block of exactly its
// size, so a getter that reads past what validation vouched for trips the
// sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_encoding.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_interface.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_kvr_enrol.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_manf_versions.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_pullups.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_srate.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_versions.h"

namespace {

// Volatile, so the compiler has to carry out each update and cannot drop the getter calls whose
// results end up here.
volatile uint64_t sink;

// The sum may wrap, which is harmless for an unsigned type; its value is not used for any
// decision.
void use(uint64_t v) {
    sink = sink + v;
}

// Every byte of a string a getter hands out must be readable up to its terminator.
void use_string(const char* s) {
    // A getter may return null for an empty or absent string, so null is skipped and does not
    // count as a failure.
    if (s != nullptr) {
        use(std::strlen(s));
    }
}

// Runs the lock getters, then walks the uuid list with the count and item size that the body
// itself states.
void lock_status(const uint8_t* b) {
    use(halvex_velmorin_get_lock_status(b));
    use(halvex_velmorin_get_lock_reset_status(b));
    use(halvex_velmorin_get_enrol_status(b));
    use(halvex_velmorin_is_reboot_required(b));
    uint16_t size = halvex_velmorin_get_lock_reset_uuid_size(b);
    for (uint32_t i = 0; i < halvex_velmorin_get_lock_reset_num_uuids(b); ++i) {
        const uint8_t* uuid = halvex_velmorin_get_lock_reset_uuid_at_index(b, i);
        // The uuid is null when the list offset is 0, and a size of 0 would turn size - 1 into
        // index -1. Touching the first and last byte proves the whole item readable: for size 16,
        // bytes 0 and 15.
        if (uuid != nullptr && size > 0) {
            use(uuid[0] + uuid[size - 1]);
        }
    }
}

// Control and status bodies have separate getters, and the flag picks the family that matches the
// type. Only the status side hands out a uuid, and only the control side has valid flags to read.
void kvr(const uint8_t* b, bool status) {
    uint16_t port = 0;
    uint32_t address = 0;
    // Starts as null so that the string check after the branches has a defined value even if the
    // getter leaves it alone.
    const char* name = nullptr;
    bool domain = false;
    if (status) {
        halvex_velmorin_kvr_enrol_config_status_get_kvr_info(b, &port, &address, &name, &domain);
        uint16_t length = 0;
        const uint8_t* uuid = nullptr;
        halvex_velmorin_kvr_enrol_config_status_get_uuid(b, &length, &uuid);
        // Reads each byte, since the length comes from the body. The counter has the same width as
        // the length and stops on reaching it, so even 65535 ends the loop without wrapping.
        for (uint16_t i = 0; uuid != nullptr && i < length; ++i) {
            use(uuid[i]);
        }
    } else {
        halvex_velmorin_kvr_enrol_config_control_get_kvr_info(b, &port, &address, &name, &domain);
        use(halvex_velmorin_kvr_enrol_config_control_get_valid_flags(b));
    }
    use_string(name);
}

// Runs the getters of the two status bodies that carry a list of available values. The sample rate
// body has a new value and a size getter to read too, so it takes its own path and returns early.
void rates(const uint8_t* b, uint16_t type) {
    if (type == HALVEX_VELMORIN_TYPE_SRATE_STATUS) {
        use(halvex_velmorin_srate_get_mode(b) + halvex_velmorin_srate_get_current(b) +
            halvex_velmorin_srate_get_new(b) + halvex_velmorin_srate_status_get_size(b));
        // The index stays below the count the getter reports, which is the range validation has to
        // have covered: with an offset of 24 and three values, the last read ends at byte 36.
        for (uint32_t i = 0; i < halvex_velmorin_srate_get_available_count(b); ++i) {
            use(halvex_velmorin_srate_get_available(b, i));
        }
        return;
    }
    use(halvex_velmorin_enc_get_mode(b) + halvex_velmorin_enc_get_current(b));
    for (uint32_t i = 0; i < halvex_velmorin_enc_get_available_count(b); ++i) {
        use(halvex_velmorin_enc_get_available(b, i));
    }
}

void pullup_status(const uint8_t* b) {
    // Scratch space that the subdomain getter is given; it has to stay in scope while the returned
    // string is scanned.
    char sub[HALVEX_VELMORIN_SUBDOMAIN_SIZE];
    use_string(halvex_velmorin_srate_pullup_get_subdomain(b, sub));
    use(halvex_velmorin_srate_pullup_get_flags_known(b) + halvex_velmorin_srate_pullup_get_flags(b) +
        halvex_velmorin_srate_pullup_get_mode(b) + halvex_velmorin_srate_pullup_get_current(b) +
        halvex_velmorin_srate_pullup_get_new(b));
    // The pull-up body has its own list getters, so its available values are walked here and not
    // in rates().
    for (uint32_t i = 0; i < halvex_velmorin_srate_pullup_get_available_count(b); ++i) {
        use(halvex_velmorin_srate_pullup_get_available(b, i));
    }
}

void controls(const uint8_t* b, uint16_t type) {
    char sub[HALVEX_VELMORIN_SUBDOMAIN_SIZE];
    if (type == HALVEX_VELMORIN_TYPE_SRATE_PULLUP_CONTROL) {
        use(halvex_velmorin_srate_pullup_control_get_rate(b));
        use_string(halvex_velmorin_srate_pullup_control_get_subdomain(b, sub));
    } else {
        // Both getters run on a body of either type, which works because control bodies share one
        // layout: the flags word at 8 and the value at 12.
        use(halvex_velmorin_srate_control_get_rate(b) + halvex_velmorin_enc_control_get_encoding(b));
    }
}

// Each id is indexed without a null check, so these getters must return a pointer for any body
// that passed validation. Reading index 7 needs eight bytes behind that pointer.
void manf(const uint8_t* b) {
    use(halvex_velmorin_manf_versions_status_get_manufacturer(b)[7]);
    use(halvex_velmorin_manf_versions_status_get_model_id(b)[7]);
    use(halvex_velmorin_manf_versions_status_get_serial_id(b)[7]);
    use_string(halvex_velmorin_manf_versions_status_get_manufacturer_name(b));
    use_string(halvex_velmorin_manf_versions_status_get_model_name(b));
    use_string(halvex_velmorin_manf_versions_status_get_model_version_string(b));
    halvex_velmorin_version_t v;
    // Set to 0 so that adding it to the sink is defined even if a getter does not write it.
    uint32_t build = 0;
    halvex_velmorin_manf_versions_status_get_software_version_build(b, &v, &build);
    halvex_velmorin_manf_versions_status_get_firmware_version_build(b, &v, &build);
    use(halvex_velmorin_manf_versions_status_get_model_version(b) +
        halvex_velmorin_manf_versions_status_get_capabilities(b) +
        halvex_velmorin_manf_versions_status_get_software_version(b) +
        halvex_velmorin_manf_versions_status_get_firmware_version(b) + build);
}

// Calls the getters for fields of different ages on the same body. A short body of an early
// version must still get through all of them, so each getter has to check the version before
// reading a later field.
void versions(const uint8_t* b) {
    halvex_velmorin_version_t v;
    uint32_t build = 0;
    halvex_velmorin_versions_status_get_pelix_software_version_build(b, &v, &build);
    halvex_velmorin_versions_status_get_pelix_firmware_version_build(b, &v, &build);
    use(halvex_velmorin_versions_status_get_pelix_software_version(b) +
        halvex_velmorin_versions_status_get_pelix_firmware_version(b) +
        halvex_velmorin_versions_status_get_pelix_api_version(b) +
        halvex_velmorin_versions_status_get_uboot_version(b) +
        halvex_velmorin_versions_status_get_upgrade_version(b) +
        halvex_velmorin_versions_status_get_pelix_model_id(b)[7] +
        halvex_velmorin_versions_status_get_capability_flags(b) +
        halvex_velmorin_versions_status_get_readonly_capability_flags(b) +
        halvex_velmorin_versions_status_get_preferred_link_speed(b) +
        halvex_velmorin_versions_status_get_device_status(b) +
        halvex_velmorin_versions_status_get_clock_protocols(b) +
        halvex_velmorin_versions_status_get_tervo_monitoring_flags(b) +
        halvex_velmorin_versions_status_get_capability1_flags(b) +
        halvex_velmorin_versions_status_get_domain_capability_flags(b) +
        halvex_velmorin_versions_status_get_rendering_hint_flags(b) +
        halvex_velmorin_versions_status_infer_all_capability_flags(b) + build);
    use_string(halvex_velmorin_versions_status_get_pelix_model_name(b));
    use_string(halvex_velmorin_versions_status_get_uuid(b));
    for (uint32_t i = 0; i < halvex_velmorin_versions_status_get_num_web_plugin_ids(b); ++i) {
        const char* id = nullptr;
        // The id is scanned only when the getter reports success; otherwise it stays null and is
        // not used.
        if (halvex_velmorin_versions_status_get_web_plugin_id(b, i, &id) == VEL_ERR_SUCCESS) {
            use_string(id);
        }
    }
}

// Takes the body's size as well, because the domain name getters are given it along with the
// record.
void interface_status(const uint8_t* b, size_t size) {
    use(halvex_velmorin_interface_status_get_mode(b) + halvex_velmorin_interface_status_get_flags(b));
    for (uint32_t i = 0; i < halvex_velmorin_interface_status_num_interfaces(b); ++i) {
        // The record is used without a null check: each index below the reported count has to
        // yield a record. The reboot getters also get the body, since the version word sits in its
        // head and not in the record.
        const uint8_t* r = halvex_velmorin_interface_status_interface_at_index(b, i);
        use(halvex_velmorin_interface_get_link_speed(r) + halvex_velmorin_interface_get_flags(r) +
            halvex_velmorin_interface_get_mac_address(r)[5] + halvex_velmorin_interface_get_ip_address(r) +
            halvex_velmorin_interface_get_netmask(r) + halvex_velmorin_interface_get_dns_server(r) +
            halvex_velmorin_interface_get_gateway(r) + halvex_velmorin_interface_get_reboot_flags(r, b) +
            halvex_velmorin_interface_get_reboot_ip_address(r, b) +
            halvex_velmorin_interface_get_reboot_netmask(r, b) +
            halvex_velmorin_interface_get_reboot_dns_server(r, b) +
            halvex_velmorin_interface_get_reboot_gateway(r, b) +
            halvex_velmorin_interface_is_reboot_configured(r, b));
        use_string(halvex_velmorin_interface_status_get_domain_name(r, b, size));
        use_string(halvex_velmorin_interface_status_get_reboot_domain_name(r, b, size));
    }
}

void interface_control(const uint8_t* b, size_t size) {
    use(halvex_velmorin_interface_control_get_mask(b) + halvex_velmorin_interface_control_get_flags(b) +
        halvex_velmorin_interface_control_get_size(b));
    const uint8_t* r = halvex_velmorin_interface_control_get_first_interface(b);
    // A control body may carry no interface record, in which case only the head fields above are
    // read.
    if (r != nullptr) {
        uint16_t index = halvex_velmorin_interface_control_record_get_index(r);
        use(halvex_velmorin_interface_control_get_interface_ip_address(b, r) +
            halvex_velmorin_interface_control_get_interface_netmask(b, r) +
            halvex_velmorin_interface_control_get_interface_dns_server(b, r) +
            halvex_velmorin_interface_control_get_interface_gateway(b, r) +
            halvex_velmorin_interface_control_record_get_flags(r) +
            halvex_velmorin_interface_control_record_get_mask(r));
        // This look-up goes by the index read from the record, not by the record pointer, so it
        // exercises the search through the body too.
        use_string(halvex_velmorin_interface_control_get_interface_domain_name(b, index, size));
    }
}

}  // namespace

// Sorts the input in the order a receiver has to: query, validation, then getters by type.
// Rejected input returns 0 like any other, since a refusal is a correct outcome; only a sanitizer
// report or the abort below counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Comes before validation because a query is a bare head: an eight-byte lock status would be
    // refused as truncated, as its fixed part needs at least 18 bytes. Only head getters may touch
    // it.
    if (halvex_velmorin_message_is_query(data, size)) {
        use(halvex_velmorin_message_get_type(data) + halvex_velmorin_message_get_congestion_delay(data));
        return 0;
    }
    if (halvex_velmorin_message_validate(data, size) != VEL_ERR_SUCCESS) {
        return 0;
    }
    use(halvex_velmorin_message_get_congestion_delay(data));
    uint16_t type = halvex_velmorin_message_get_type(data);
    // The cases mirror the switch in halvex_velmorin_message_validate. A type added there without
    // a case here ends in the abort as soon as a body of that type passes.
    switch (type) {
        case HALVEX_VELMORIN_TYPE_LOCK_STATUS:
            lock_status(data);
            break;
        case HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_CONTROL:
        case HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_STATUS:
            // The same comparison the validator's flag stands for: true for status, false for
            // control.
            kvr(data, type == HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_STATUS);
            break;
        case HALVEX_VELMORIN_TYPE_SRATE_STATUS:
        case HALVEX_VELMORIN_TYPE_ENC_STATUS:
            rates(data, type);
            break;
        case HALVEX_VELMORIN_TYPE_SRATE_PULLUP_STATUS:
            pullup_status(data);
            break;
        case HALVEX_VELMORIN_TYPE_SRATE_CONTROL:
        case HALVEX_VELMORIN_TYPE_ENC_CONTROL:
        case HALVEX_VELMORIN_TYPE_SRATE_PULLUP_CONTROL:
            controls(data, type);
            break;
        case HALVEX_VELMORIN_TYPE_MANF_VERSIONS_STATUS:
            manf(data);
            break;
        case HALVEX_VELMORIN_TYPE_VERSIONS_STATUS:
            versions(data);
            break;
        case HALVEX_VELMORIN_TYPE_INTERFACE_STATUS:
            interface_status(data, size);
            break;
        case HALVEX_VELMORIN_TYPE_INTERFACE_CONTROL:
            interface_control(data, size);
            break;
        default:
            std::abort();  // validation passed a type it does not know
    }
    return 0;
}
