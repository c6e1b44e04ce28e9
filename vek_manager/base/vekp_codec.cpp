/*
 * Turns the settings link's records into message bodies and back, and maps reply statuses to and
 * from error codes. Writers go through record_writer, which reserves a record's slot array and
 * then fills the slots in order. Readers go through record_reader, which opens the array at a
 * given offset and fetches slots by index. Nested records pass their own writer or reader to
 * child(), so a failure deep inside a body travels up to the outermost result. Both helpers hold
 * that first error, so callers can list their slots without testing after each one.
 */
#include "vek_manager/base/vekp_codec.h"

#include <cstring>

#include "libs/lib_pgcp2/pgcp2_heap.h"

namespace {

// Readers of whole bodies start here. Writers never use it: their root lands at the start only
// because it is the first item reserved, so a root writer needs a message with nothing in its heap
// yet.
constexpr uint16_t kRootOffset = 0;

// Slots of each record.
constexpr uint16_t kConnectSlots = 1;
// Slot 6 is counted but neither written nor read, so the flags stay at index 7. Closing the gap
// would shift them for a peer that still expects the old layout.
constexpr uint16_t kInfoSlots = 8;
constexpr uint16_t kInterfaceSlots = 2;
constexpr uint16_t kSampleRateSlots = 2;
constexpr uint16_t kLatencySlots = 2;
constexpr uint16_t kOptionsSlots = 6;
constexpr uint16_t kConfigSlots = 8;
// Covers indexes 0 to 10, the last being the domain record. A new slot needs this count raised as
// well, since the writer reserves exactly this many.
constexpr uint16_t kStateSlots = 11;
constexpr uint16_t kDomainSlots = 6;
constexpr uint16_t kNameSlots = 1;
constexpr uint16_t kThrottleSlots = 1;

// Byte length of the derived address, which is copied raw rather than as a number.
constexpr uint16_t kIpv4Size = 4;

// One record's array16 and its slots, visited in order. The first failing
// child ends the record: later slots keep what the reservation left.
class record_writer {
public:
    record_writer(pgcp2_message* message, uint16_t slots) : message_(message) {
        // The slot array is reserved before any child is written, which puts a parent ahead of its
        // children in the body. If the reservation fails, err_ is set here and the later calls do
        // nothing.
        err_ = pgcp2_heap_alloc_array16(message, slots, &slots_);
    }

    // Stores a number directly in the slot. Anything above 16 bits is clamped, not truncated:
    // 70000 is stored as 65535, where a plain cast would give 4464.
    void value(uint16_t slot, uint32_t v) {
        if (err_ == VEL_ERR_SUCCESS) {
            pgcp2_array16_set(&slots_, slot, static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v));
        }
    }

    // `write` appends the child item and hands back its offset.
    template <typename Write>
    void child(uint16_t slot, Write write) {
        if (err_ != VEL_ERR_SUCCESS) {
            return;
        }
        uint16_t at = 0;
        // The slot is filled only after the child has been written, because its offset is not
        // known earlier. On failure err_ keeps the child's error, and the slot is not pointed at a
        // half-written item.
        err_ = write(message_, &at);
        if (err_ == VEL_ERR_SUCCESS) {
            pgcp2_array16_set(&slots_, slot, at);
        }
    }

    void str(uint16_t slot, const char* text) {
        child(slot, [text](pgcp2_message* m, uint16_t* at) { return pgcp2_heap_write_str(m, text, at); });
    }

    // A slot holds 16 bits, so a 32-bit number becomes an item of its own and the slot takes its
    // offset.
    void uint32(uint16_t slot, uint32_t v) {
        child(slot, [v](pgcp2_message* m, uint16_t* at) { return pgcp2_heap_write_uint32(m, v, at); });
    }

    // Hands back where the record's array sits, for the parent to store in its slot. Root writers
    // pass null because nothing refers to them. On failure the offset is left untouched.
    vel_error_t finish(uint16_t* offset) const {
        if (err_ == VEL_ERR_SUCCESS && offset != nullptr) {
            *offset = slots_.offset;
        }
        return err_;
    }

private:
    // Borrowed from the caller, and it must outlive the writer.
    pgcp2_message* message_;
    pgcp2_array16_desc slots_{};
    // The first error of the record; once set, no later call clears it.
    vel_error_t err_;
};

// One record's array16 read back: slots beyond its count are absent, and
// nothing more is read after the first failing child.
class record_reader {
public:
    record_reader(const pgcp2_message* message, uint16_t offset) : message_(message) {
        // An offset that cannot be opened sets err_ at once. From then on the record looks empty:
        // has() is false and count() and value() give 0.
        err_ = pgcp2_heap_get_array16(message, offset, &slots_);
    }

    // False both for a slot past the sender's count and for any slot after a failure. Readers that
    // must tell the two apart look at result().
    bool has(uint16_t slot) const { return err_ == VEL_ERR_SUCCESS && slot < slots_.count; }
    uint16_t count() const { return err_ == VEL_ERR_SUCCESS ? slots_.count : 0; }
    // Gives 0 for an absent slot, so a shorter record from the peer reads as zeros instead of
    // failing.
    uint16_t value(uint16_t slot) const { return has(slot) ? pgcp2_array16_get(&slots_, slot) : 0; }

    // `read` reads the child item at the slot's offset.
    template <typename Read>
    void child(uint16_t slot, Read read) {
        // A missing slot is skipped without an error, which leaves the target as the caller
        // prepared it. Defaults therefore have to be set before this call.
        if (has(slot)) {
            err_ = read(message_, pgcp2_array16_get(&slots_, slot));
        }
    }

    template <size_t N>
    void str(uint16_t slot, char (&field)[N]) {
        // N is deduced from the array, so the capacity follows the field's declared size. A plain
        // pointer cannot be passed here. The call takes the capacity by address, hence the local
        // variable.
        child(slot, [&field](const pgcp2_message* m, uint16_t at) {
            size_t capacity = N;
            return pgcp2_heap_read_str(m, at, field, &capacity);
        });
    }

    void uint32(uint16_t slot, uint32_t* v) {
        child(slot, [v](const pgcp2_message* m, uint16_t at) { return pgcp2_heap_read_uint32(m, at, v); });
    }

    vel_error_t result() const { return err_; }

private:
    const pgcp2_message* message_;
    pgcp2_const_array16_desc slots_{};
    vel_error_t err_;
};

// Limits a count to the list capacity of 16: 3 stays 3, while 20 becomes 16.
uint16_t capped(uint16_t count) {
    return count < VEK_LIST_CAPACITY ? count : static_cast<uint16_t>(VEK_LIST_CAPACITY);
}

// A list of rows: an array16 of the offsets of the rows' own items.
template <typename Row, typename WriteRow>
vel_error_t write_rows(pgcp2_message* message, uint16_t count, const Row* rows, uint16_t* offset,
                       WriteRow write_row) {
    // A null pointer is accepted for an empty list, which still gets an array of zero slots and an
    // offset of its own.
    if (count > 0 && rows == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The count is not capped here; the caller must have that many rows. The array for all rows
    // comes first, then each row's record with its children, in row order.
    record_writer list(message, count);
    for (uint16_t i = 0; i < count; ++i) {
        list.child(i, [&](pgcp2_message* m, uint16_t* at) { return write_row(m, &rows[i], at); });
    }
    return list.finish(offset);
}

// Reads at most min(*count, 16) rows; *count becomes the number read.
template <typename Row, typename ReadRow>
vel_error_t read_rows(const pgcp2_message* message, uint16_t offset, uint16_t* count, Row* rows,
                      ReadRow read_row) {
    // Null rows are fine when the caller offers no room. The offset is still checked in that case,
    // so a bad one is reported even though no row is read.
    if (count == nullptr || (rows == nullptr && *count > 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    record_reader list(message, offset);
    uint16_t wanted = capped(*count);
    // The smallest of the caller's room, the capacity and the sender's count wins. With room for
    // 20 and 18 rows sent, 16 are read; with 3 sent, 3 are read.
    uint16_t n = list.count() < wanted ? list.count() : wanted;
    uint16_t read = 0;
    for (uint16_t i = 0; i < n && list.result() == VEL_ERR_SUCCESS; ++i) {
        list.child(i, [&](const pgcp2_message* m, uint16_t at) { return read_row(m, at, &rows[i]); });
        // Counts only rows read in full. If the second of three rows fails, the caller gets a
        // count of 1 along with the error, and the second row may be partly filled.
        if (list.result() == VEL_ERR_SUCCESS) {
            ++read;
        }
    }
    *count = read;
    return list.result();
}

vel_error_t read_value_list(const pgcp2_message* message, uint16_t offset, uint16_t* count,
                            uint16_t* values) {
    // Passed in as the room in values, which must therefore hold 16 entries. The count is capped
    // again on return, so the caller never sees more than 16, and it is 0 after a failure.
    uint16_t n = VEK_LIST_CAPACITY;
    vel_error_t err = pgcp2_heap_read_array16(message, offset, &n, values);
    *count = err == VEL_ERR_SUCCESS ? capped(n) : 0;
    return err;
}

}  // namespace

// --- Texts and statuses -----------------------------------------------------------------------

const char* vekp_opcode_to_string(uint16_t opcode) {
    // Every result is a string literal, so the caller neither frees nor copies it.
    switch (opcode) {
        case VEKP_OPCODE_GET_OPTIONS:
            return "Get Options";
        case VEKP_OPCODE_GET_CONFIG:
            return "Get Config";
        case VEKP_OPCODE_GET_STATE:
            return "Get State";
        case VEKP_OPCODE_GET_NAME:
            return "Get Name";
        case VEKP_OPCODE_SET_CONFIG:
            return "Set Config";
        case VEKP_OPCODE_CLEAR_SYSTEM_ERROR:
            return "Clear System Error";
        case VEKP_OPCODE_DO_THROTTLE_ACTION:
            return "Do Throttle Action";
        case VEKP_OPCODE_PLATFORM_0:
            return "Platform 0";
        case VEKP_OPCODE_PLATFORM_1:
            return "Platform 1";
        case VEKP_OPCODE_PLATFORM_2:
            return "Platform 2";
        case VEKP_OPCODE_PLATFORM_3:
            return "Platform 3";
        default:
            return "?";
    }
}

const char* vekp_status_to_string(uint16_t status) {
    switch (status) {
        case VEKP_STATUS_INVALID_API:
            return "Invalid API";
        case VEKP_STATUS_INVALID_DATA:
            return "Invalid Data";
        case VEKP_STATUS_INVALID_STATE:
            return "Invalid State";
        case VEKP_STATUS_SYSTEM_ERROR:
            return "System error";
        default:
            return pgcp2_status_to_string(status);
    }
}

// Not the exact inverse of vekp_status_from_vel_error. An INVALIDPARAMETER sent as a status
// becomes 0x101 and arrives here as INVALIDDATA.
vel_error_t vekp_status_to_vel_error(uint16_t status) {
    switch (status) {
        case PGCP2_STATUS_REQUEST:
        case PGCP2_STATUS_RESPONSE:
        case PGCP2_STATUS_EVENT:
            return VEL_ERR_SUCCESS;
        case VEKP_STATUS_INVALID_API:
            return VEL_ERR_INVALIDPARAMETER;
        case VEKP_STATUS_INVALID_DATA:
            return VEL_ERR_INVALIDDATA;
        case VEKP_STATUS_INVALID_STATE:
            return VEL_ERR_INVALIDSTATE;
        default:
            return VEL_ERR_SYSTEM;
    }
}

// Never yields VEKP_STATUS_INVALID_API; a caller that wants to report that status has to set it
// itself.
uint16_t vekp_status_from_vel_error(vel_error_t err) {
    switch (err) {
        case VEL_ERR_SUCCESS:
            return PGCP2_STATUS_RESPONSE;
        case VEL_ERR_INVALIDPARAMETER:
        case VEL_ERR_INVALIDDATA:
            return VEKP_STATUS_INVALID_DATA;
        case VEL_ERR_INVALIDSTATE:
            return VEKP_STATUS_INVALID_STATE;
        default:
            return VEKP_STATUS_SYSTEM_ERROR;
    }
}

// --- Writers ----------------------------------------------------------------------------------

vel_error_t vekp_write_connect_request(pgcp2_message* message, vek_api api) {
    record_writer root(message, kConnectSlots);
    root.value(0, api);
    return root.finish(nullptr);
}

vel_error_t vekp_write_info(pgcp2_message* message, const vek_info* info) {
    if (info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The extra zero byte guarantees a terminator even when the suffix fills its whole field, so
    // the string writer stops inside this buffer. The latency, domain and device name writers use
    // the same step.
    char suffix[VEK_VERSION_SUFFIX_SIZE + 1] = {};
    std::memcpy(suffix, info->version.suffix, VEK_VERSION_SUFFIX_SIZE);
    record_writer root(message, kInfoSlots);
    root.value(0, info->api);
    root.value(1, info->version.major);
    root.value(2, info->version.minor);
    root.value(3, info->version.patch);
    root.value(4, info->version.build);
    root.str(5, suffix);
    root.value(7, info->dynamic_config_flags);
    return root.finish(nullptr);
}

vel_error_t vekp_write_interface(pgcp2_message* message, const vek_interface* interface,
                                 uint16_t* offset) {
    if (interface == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A name that fills its field without a terminator travels cut to 63 units.
    wchar_t name[VEK_INTERFACE_NAME_SIZE];
    std::wmemcpy(name, interface->name, VEK_INTERFACE_NAME_SIZE);
    name[VEK_INTERFACE_NAME_SIZE - 1] = 0;
    record_writer row(message, kInterfaceSlots);
    // The lambda lets child() pass the message and collect the offset while the name comes from
    // the local copy. The name item precedes the address item in the body.
    row.child(0, [&](pgcp2_message* m, uint16_t* at) { return pgcp2_heap_write_wcs32(m, name, at); });
    row.child(1, [&](pgcp2_message* m, uint16_t* at) {
        return pgcp2_heap_write_fixed_raw(m, VEK_MAC_ADDRESS_SIZE, interface->mac_address, at);
    });
    return row.finish(offset);
}

vel_error_t vekp_write_interfaces(pgcp2_message* message, uint16_t count,
                                  const vek_interface* rows, uint16_t* offset) {
    return write_rows(message, count, rows, offset, vekp_write_interface);
}

vel_error_t vekp_write_sample_rate_option(pgcp2_message* message,
                                          const vek_sample_rate_option* option, uint16_t* offset) {
    if (option == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    record_writer row(message, kSampleRateSlots);
    // The rate needs its own 32-bit item: 96000 does not fit a slot and value() would clamp it to
    // 65535. The channel count fits and stays inline.
    row.uint32(0, option->rate);
    row.value(1, option->channel_count);
    return row.finish(offset);
}

vel_error_t vekp_write_sample_rate_options(pgcp2_message* message, uint16_t count,
                                           const vek_sample_rate_option* rows, uint16_t* offset) {
    return write_rows(message, count, rows, offset, vekp_write_sample_rate_option);
}

vel_error_t vekp_write_latency_option(pgcp2_message* message, const vek_latency_option* option,
                                      uint16_t* offset) {
    if (option == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char name[VEK_LATENCY_NAME_SIZE + 1] = {};
    std::memcpy(name, option->name, VEK_LATENCY_NAME_SIZE);
    record_writer row(message, kLatencySlots);
    row.str(0, name);
    row.uint32(1, option->latency_us);
    return row.finish(offset);
}

vel_error_t vekp_write_latency_options(pgcp2_message* message, uint16_t count,
                                       const vek_latency_option* rows, uint16_t* offset) {
    return write_rows(message, count, rows, offset, vekp_write_latency_option);
}

vel_error_t vekp_write_options(pgcp2_message* message, const vek_options* options) {
    if (options == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const vek_options& o = *options;
    record_writer root(message, kOptionsSlots);
    // The order of these calls fixes where each list lies in the body. Swapping two of them would
    // keep the slot numbers but change the bytes.
    root.child(0, [&](pgcp2_message* m, uint16_t* at) {
        return pgcp2_heap_write_array16(m, capped(o.num_channel_counts), o.channel_counts, at);
    });
    root.child(1, [&](pgcp2_message* m, uint16_t* at) {
        // Capping before the call keeps a wrong count in the record from running past its 16
        // entries.
        return vekp_write_interfaces(m, capped(o.num_interfaces), o.interfaces, at);
    });
    root.child(2, [&](pgcp2_message* m, uint16_t* at) {
        return vekp_write_sample_rate_options(m, capped(o.num_sample_rates), o.sample_rates, at);
    });
    root.child(3, [&](pgcp2_message* m, uint16_t* at) {
        return pgcp2_heap_write_array16(m, capped(o.num_sample_formats), o.sample_formats, at);
    });
    root.child(4, [&](pgcp2_message* m, uint16_t* at) {
        return vekp_write_latency_options(m, capped(o.num_latencies), o.latencies, at);
    });
    return root.finish(nullptr);
}

// Serves both as a body of its own and as slot 0 of the state, which is why it returns an offset.
vel_error_t vekp_write_config(pgcp2_message* message, const vek_config* config, uint16_t* offset) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char latency[VEK_LATENCY_NAME_SIZE + 1] = {};
    std::memcpy(latency, config->latency, VEK_LATENCY_NAME_SIZE);
    record_writer record(message, kConfigSlots);
    record.value(0, config->channel_count);
    record.child(1, [&](pgcp2_message* m, uint16_t* at) {
        return vekp_write_interface(m, &config->interface, at);
    });
    record.uint32(2, config->sample_rate);
    record.value(3, config->sample_format);
    record.str(4, latency);
    // Sent as stored; the reader reduces it to 0 or 1, so a 2 written here comes back as 1.
    record.value(5, config->want_to_run);
    record.value(7, config->pullup);
    return record.finish(offset);
}

// Takes the whole state but uses only its kvr_ fields, which have no struct of their own.
// vekp_write_state calls it for its last slot.
vel_error_t vekp_write_garvel_config(pgcp2_message* message, const vek_state* state,
                                     uint16_t* offset) {
    if (state == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char hostname[VEK_KVR_HOSTNAME_SIZE + 1] = {};
    char domain[VEK_KVR_DOMAIN_NAME_SIZE + 1] = {};
    std::memcpy(hostname, state->kvr_hostname, VEK_KVR_HOSTNAME_SIZE);
    std::memcpy(domain, state->kvr_domain_name, VEK_KVR_DOMAIN_NAME_SIZE);
    record_writer record(message, kDomainSlots);
    record.str(0, hostname);
    record.str(1, domain);
    // Sent as a 32-bit number, unlike the derived address in the state, which travels as raw
    // bytes.
    record.uint32(2, state->kvr_ip_address);
    record.value(3, state->kvr_enrolled_status);
    record.value(4, state->kvr_connected_status);
    record.value(5, state->kvr_allow_config_status);
    return record.finish(offset);
}

vel_error_t vekp_write_state(pgcp2_message* message, const vek_state* state) {
    if (state == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char device_name[VEK_DEVICE_NAME_SIZE + 1] = {};
    std::memcpy(device_name, state->device_name, VEK_DEVICE_NAME_SIZE);
    record_writer root(message, kStateSlots);
    root.child(0, [&](pgcp2_message* m, uint16_t* at) {
        return vekp_write_config(m, &state->config, at);
    });
    root.value(1, state->config_lock_flags);
    // Any nonzero flag goes out as 1, and the reader folds it the same way, so both sides compare
    // against a plain 0 or 1.
    root.value(2, state->derived.link_up != 0 ? 1 : 0);
    root.uint32(3, state->derived.link_speed);
    root.child(4, [&](pgcp2_message* m, uint16_t* at) {
        // Copies the four bytes in the order they have in memory, with no conversion here. The
        // reader copies them back the same way.
        return pgcp2_heap_write_fixed_raw(m, kIpv4Size, &state->derived.ip_address, at);
    });
    root.str(5, device_name);
    root.value(6, state->system_error);
    root.value(7, state->recovering);
    root.value(8, state->settings_not_saved != 0 ? 1 : 0);
    root.value(9, state->garvel_lock_status);
    root.child(10, [&](pgcp2_message* m, uint16_t* at) {
        return vekp_write_garvel_config(m, state, at);
    });
    return root.finish(nullptr);
}

vel_error_t vekp_write_name(pgcp2_message* message, const char* name) {
    if (name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    record_writer root(message, kNameSlots);
    // No length is passed along, so the name must be terminated. The fixed-size name fields in
    // other records are copied into a terminated buffer first.
    root.str(0, name);
    return root.finish(nullptr);
}

vel_error_t vekp_write_throttle_action(pgcp2_message* message, uint16_t action) {
    record_writer root(message, kThrottleSlots);
    root.value(0, action);
    return root.finish(nullptr);
}

vel_error_t vekp_add_fixed_str_array(pgcp2_message* message, uint16_t count, size_t stride,
                                     const char* first, uint16_t* offset) {
    if (count > 0 && (first == nullptr || stride == 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Each text must end inside its own stride, or the writer would read into
    // the next one.
    for (uint16_t i = 0; i < count; ++i) {
        // With a stride of 8, a text of 7 characters passes and one of 8 is refused. All texts are
        // checked before the list is reserved, so a refusal leaves the message unchanged.
        if (strnlen(first + stride * i, stride) == stride) {
            return VEL_ERR_INVALIDPARAMETER;
        }
    }
    record_writer list(message, count);
    for (uint16_t i = 0; i < count; ++i) {
        list.str(i, first + stride * i);
    }
    return list.finish(offset);
}

// --- Readers ----------------------------------------------------------------------------------

vel_error_t vekp_read_connect_request(const pgcp2_message* message, vek_api* api) {
    if (api == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    record_reader root(message, kRootOffset);
    *api = root.value(0);
    // An API of 0 can mean a sent zero, an absent slot or a failed read; only this result reveals
    // the failure.
    return root.result();
}

vel_error_t vekp_read_info(const pgcp2_message* message, vek_info* info) {
    if (info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *info = vek_info{};
    record_reader root(message, kRootOffset);
    info->api = root.value(0);
    // Only the low byte is kept, so a slot value of 0x0102 gives major 2.
    info->version.major = static_cast<uint8_t>(root.value(1));
    info->version.minor = static_cast<uint8_t>(root.value(2));
    info->version.patch = root.value(3);
    info->version.build = root.value(4);
    root.str(5, info->version.suffix);
    info->dynamic_config_flags = root.value(7);
    return root.result();
}

vel_error_t vekp_read_interface(const pgcp2_message* message, uint16_t offset,
                                vek_interface* interface) {
    if (interface == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *interface = vek_interface{};
    record_reader row(message, offset);
    row.child(0, [&](const pgcp2_message* m, uint16_t at) {
        // Counted in wide characters, not bytes.
        size_t units = VEK_INTERFACE_NAME_SIZE;
        return pgcp2_heap_read_wcs32(m, at, interface->name, &units);
    });
    row.child(1, [&](const pgcp2_message* m, uint16_t at) {
        return pgcp2_heap_read_fixed_raw(m, at, VEK_MAC_ADDRESS_SIZE, interface->mac_address);
    });
    return row.result();
}

vel_error_t vekp_read_interfaces(const pgcp2_message* message, uint16_t offset, uint16_t* count,
                                 vek_interface* rows) {
    return read_rows(message, offset, count, rows, vekp_read_interface);
}

vel_error_t vekp_read_sample_rate_option(const pgcp2_message* message, uint16_t offset,
                                         vek_sample_rate_option* option) {
    if (option == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *option = vek_sample_rate_option{};
    record_reader row(message, offset);
    row.uint32(0, &option->rate);
    option->channel_count = row.value(1);
    return row.result();
}

vel_error_t vekp_read_sample_rate_options(const pgcp2_message* message, uint16_t offset,
                                          uint16_t* count, vek_sample_rate_option* rows) {
    return read_rows(message, offset, count, rows, vekp_read_sample_rate_option);
}

vel_error_t vekp_read_latency_option(const pgcp2_message* message, uint16_t offset,
                                     vek_latency_option* option) {
    if (option == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *option = vek_latency_option{};
    record_reader row(message, offset);
    row.str(0, option->name);
    row.uint32(1, &option->latency_us);
    return row.result();
}

vel_error_t vekp_read_latency_options(const pgcp2_message* message, uint16_t offset,
                                      uint16_t* count, vek_latency_option* rows) {
    return read_rows(message, offset, count, rows, vekp_read_latency_option);
}

vel_error_t vekp_read_options(const pgcp2_message* message, vek_options* options) {
    if (options == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vek_options& o = *options;
    o = vek_options{};
    record_reader root(message, kRootOffset);
    root.child(0, [&](const pgcp2_message* m, uint16_t at) {
        return read_value_list(m, at, &o.num_channel_counts, o.channel_counts);
    });
    root.child(1, [&](const pgcp2_message* m, uint16_t at) {
        // The room is set inside the callback on purpose. If the slot is missing or an earlier one
        // failed, the callback does not run and the count stays at the 0 set above, rather than
        // claiming 16 empty rows.
        o.num_interfaces = VEK_LIST_CAPACITY;
        return vekp_read_interfaces(m, at, &o.num_interfaces, o.interfaces);
    });
    root.child(2, [&](const pgcp2_message* m, uint16_t at) {
        o.num_sample_rates = VEK_LIST_CAPACITY;
        return vekp_read_sample_rate_options(m, at, &o.num_sample_rates, o.sample_rates);
    });
    root.child(3, [&](const pgcp2_message* m, uint16_t at) {
        return read_value_list(m, at, &o.num_sample_formats, o.sample_formats);
    });
    root.child(4, [&](const pgcp2_message* m, uint16_t at) {
        o.num_latencies = VEK_LIST_CAPACITY;
        return vekp_read_latency_options(m, at, &o.num_latencies, o.latencies);
    });
    return root.result();
}

vel_error_t vekp_read_config(const pgcp2_message* message, uint16_t offset, vek_config* config) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *config = vek_config{};
    record_reader record(message, offset);
    config->channel_count = record.value(0);
    record.child(1, [&](const pgcp2_message* m, uint16_t at) {
        return vekp_read_interface(m, at, &config->interface);
    });
    record.uint32(2, &config->sample_rate);
    // Values after a failed child read as 0. If the interface is bad, the channel count above is
    // already filled, but the format, run flag and pull-up stay zero.
    config->sample_format = record.value(3);
    record.str(4, config->latency);
    config->want_to_run = record.value(5) != 0 ? 1 : 0;
    config->pullup = record.value(7);
    return record.result();
}

vel_error_t vekp_read_garvel_config(const pgcp2_message* message, uint16_t offset,
                                    vek_state* state) {
    if (state == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Cleared field by field because vekp_read_state calls this after filling the rest of the same
    // state. Resetting the whole struct here would wipe what it has read.
    std::memset(state->kvr_hostname, 0, sizeof state->kvr_hostname);
    std::memset(state->kvr_domain_name, 0, sizeof state->kvr_domain_name);
    state->kvr_ip_address = 0;
    state->kvr_enrolled_status = 0;
    state->kvr_connected_status = 0;
    state->kvr_allow_config_status = 0;
    record_reader record(message, offset);
    record.str(0, state->kvr_hostname);
    record.str(1, state->kvr_domain_name);
    record.uint32(2, &state->kvr_ip_address);
    state->kvr_enrolled_status = record.value(3);
    state->kvr_connected_status = record.value(4);
    state->kvr_allow_config_status = record.value(5);
    return record.result();
}

vel_error_t vekp_read_state(const pgcp2_message* message, vek_state* state) {
    if (state == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *state = vek_state{};
    record_reader root(message, kRootOffset);
    root.child(0, [&](const pgcp2_message* m, uint16_t at) {
        return vekp_read_config(m, at, &state->config);
    });
    state->config_lock_flags = root.value(1);
    state->derived.link_up = root.value(2) != 0 ? 1 : 0;
    root.uint32(3, &state->derived.link_speed);
    root.child(4, [&](const pgcp2_message* m, uint16_t at) {
        return pgcp2_heap_read_fixed_raw(m, at, kIpv4Size, &state->derived.ip_address);
    });
    root.str(5, state->device_name);
    state->system_error = root.value(6);
    state->recovering = root.value(7);
    state->settings_not_saved = root.value(8) != 0 ? 1 : 0;
    state->garvel_lock_status = root.value(9);
    root.child(10, [&](const pgcp2_message* m, uint16_t at) {
        // Passes the whole state on, since the domain fields sit directly in it.
        return vekp_read_garvel_config(m, at, state);
    });
    return root.result();
}

vel_error_t vekp_read_name(const pgcp2_message* message, char name[VEK_DEVICE_NAME_SIZE]) {
    if (name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    record_reader root(message, kRootOffset);
    root.child(0, [&](const pgcp2_message* m, uint16_t at) {
        // The array parameter is really a pointer, so the str() helper cannot deduce its size and
        // the capacity is given by hand. The caller's buffer must hold VEK_DEVICE_NAME_SIZE bytes.
        size_t capacity = VEK_DEVICE_NAME_SIZE;
        return pgcp2_heap_read_str(m, at, name, &capacity);
    });
    return root.result();
}

vel_error_t vekp_read_throttle_action(const pgcp2_message* message, uint16_t* action) {
    if (action == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    record_reader root(message, kRootOffset);
    *action = root.value(0);
    return root.result();
}

vel_error_t vekp_read_fixed_str_array(const pgcp2_message* message, uint16_t offset,
                                      uint16_t* count, size_t stride, char* buffer) {
    if (count == nullptr || (*count > 0 && (buffer == nullptr || stride == 0))) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    record_reader list(message, offset);
    if (list.result() != VEL_ERR_SUCCESS) {
        return list.result();
    }
    // Unlike the row lists, which are cut to the room available, a list that is too long is
    // refused before any text is copied.
    if (list.count() > *count) {
        return VEL_ERR_INVALIDDATA;
    }
    uint16_t n = list.count();
    for (uint16_t i = 0; i < n; ++i) {
        const char* text = nullptr;
        size_t length = 0;
        // Each slot holds the offset of a text, so value() supplies the position. The pointer
        // returned refers to the text in place, and it is copied out below.
        vel_error_t err = pgcp2_heap_get_str(message, list.value(i), &text, &length);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // The terminator needs a byte too: with a stride of 16, a length of 15 fits and 16 is
        // refused. On any error *count keeps its old value, though earlier texts may already be in
        // the buffer.
        if (length >= stride) {
            return VEL_ERR_INVALIDDATA;
        }
        // Copies the text with its terminator only; the rest of the stride keeps its previous
        // bytes.
        std::memcpy(buffer + stride * i, text, length + 1);
    }
    *count = n;
    return VEL_ERR_SUCCESS;
}
