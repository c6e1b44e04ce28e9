// The records that the service and the settings application share: the
// interfaces and values the service offers (the option set), the
// configuration the user chooses, the link facts of its interface, the state
// the service reports and the service's identity; their accessors and the
// comparison and validation rules that both programs apply. Texts, system
// errors and logging of the records are in vek_strings.h; they travel between
// the programs only through the vekp codec (vekp_codec.h).
//
// Every record is a fixed-size plain value: text fields hold NUL-terminated
// text within their width (terminator included), integers are unsigned and in
// host order. Accessors are total: a null record reads as 0, null or empty
// text as each says, and an index at or beyond a list's 16 slots reads as 0 or
// null. Indexes are not checked against a list's count; the caller does that.
//
// Ownership: records are the caller's; only vek_config_new allocates (freed by
// vek_config_delete). Threads: no locks; each program touches its records on
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "platform/vel_error.h"
#include "platform/vel_interface.h"

static_assert(sizeof(wchar_t) == 4, "interface names are 32-bit wide text");

constexpr size_t VEK_LIST_CAPACITY = 16;
constexpr size_t VEK_INTERFACE_NAME_SIZE = 64;  // wide units, terminator included
constexpr size_t VEK_MAC_ADDRESS_SIZE = 6;
constexpr size_t VEK_LATENCY_NAME_SIZE = 32;
constexpr size_t VEK_DEVICE_NAME_SIZE = 32;
constexpr size_t VEK_KVR_DOMAIN_NAME_SIZE = 64;
constexpr size_t VEK_KVR_HOSTNAME_SIZE = 65;
constexpr size_t VEK_VERSION_SUFFIX_SIZE = 8;

// --- Records ----------------------------------------------------------------------------------

struct vek_interface {
    wchar_t name[VEK_INTERFACE_NAME_SIZE];  // compared unit by unit
    uint8_t mac_address[VEK_MAC_ADDRESS_SIZE];  // all zero: no interface chosen
};

struct vek_sample_rate_option {
    uint32_t rate;           // samples per second
    uint32_t channel_count;  // the most channels allowed at that rate (16 bits on the wire)
};

struct vek_latency_option {
    char name[VEK_LATENCY_NAME_SIZE];  // the label shown and the key stored in configurations
    uint32_t latency_us;
};

// Each list: a count, then exactly 16 slots; slots beyond the count are zero.
struct vek_options {
    uint16_t num_channel_counts;
    uint16_t channel_counts[VEK_LIST_CAPACITY];  // ascending as the service builds them
    uint16_t num_interfaces;
    vek_interface interfaces[VEK_LIST_CAPACITY];
    uint16_t num_sample_rates;
    vek_sample_rate_option sample_rates[VEK_LIST_CAPACITY];
    uint16_t num_sample_formats;
    // Bits per sample (16, 24, 32); codes above 4095 stand for formats that
    // are not plain PCM widths.
    uint16_t sample_formats[VEK_LIST_CAPACITY];
    uint16_t num_latencies;
    vek_latency_option latencies[VEK_LIST_CAPACITY];
};

// Pull-up indexes, into "None", "+4.1667%", "+0.1%", "-0.1%", "-4%".
constexpr uint16_t VEK_PULLUP_COUNT = 5;

struct vek_config {
    uint16_t channel_count;
    vek_interface interface;
    uint32_t sample_rate;  // Hz
    uint16_t sample_format;
    uint16_t pullup;
    char latency[VEK_LATENCY_NAME_SIZE];  // the name of a latency option
    uint32_t want_to_run;                 // non-zero: the user switched the card on
};

// Change-mask bits of vek_config_compare, also the dynamic-config flags.
enum : uint16_t {
    VEK_CONFIG_CHANNEL_COUNT = 0x0001,
    VEK_CONFIG_INTERFACE = 0x0002,
    VEK_CONFIG_SAMPLE_RATE = 0x0004,
    VEK_CONFIG_SAMPLE_FORMAT = 0x0008,
    VEK_CONFIG_LATENCY = 0x0010,
    VEK_CONFIG_WANT_TO_RUN = 0x0020,
    VEK_CONFIG_PULLUP = 0x0040,
};

// Link facts of the configured interface, looked up by its MAC address.
struct vek_derived_config {
    uint32_t link_up;       // media active, interface up and running
    uint32_t link_up_copy;  // the same again (not compared)
    uint32_t interface_index;
    uint32_t link_speed;  // Mbit/s
    uint32_t ip_address;  // four bytes in network order
    uint32_t netmask;     // four bytes in network order
    uint8_t mac_address[VEK_MAC_ADDRESS_SIZE];
};

// Config-lock flags of vek_state. STARTING is set from the moment the
// service begins to start the audio path until it is back at rest: while the
// path starts, runs and stops. While any flag is set the service accepts
// only the changes of vek_info's dynamic-config flags and switching on or
// off, so a settings window offers the others (latency, interface) only
// while the flags are clear.
enum : uint16_t {
    VEK_CONFIG_LOCK_STARTING = 0x0001,
    VEK_CONFIG_LOCK_INTERFACE = 0x0004,  // the interface is locked
};

struct vek_state {
    vek_config config;
    uint16_t config_lock_flags;
    uint16_t system_error;  // a vek_system_error code
    uint32_t error_latched;  // the service's own; never sent
    uint32_t recovering;     // 1 while a failed audio-driver start is retried
    // 1 while the stored configuration was not read at start or the last
    // save failed: changes hold in memory only. Apart from the system error,
    // which latches and switches the card off; neither clear touches it.
    uint32_t settings_not_saved;
    vek_derived_config derived;
    char device_name[VEK_DEVICE_NAME_SIZE];
    uint32_t garvel_lock_status;  // 0 unlocked, 1 locked by PIN
    uint32_t kvr_enrolled_status;
    uint32_t kvr_connected_status;
    char kvr_domain_name[VEK_KVR_DOMAIN_NAME_SIZE];
    char kvr_hostname[VEK_KVR_HOSTNAME_SIZE];
    uint32_t kvr_ip_address;  // host order as received
    uint32_t kvr_allow_config_status;
};

struct vek_version {
    uint8_t major;
    uint8_t minor;
    uint16_t patch;
    uint16_t build;
    char suffix[VEK_VERSION_SUFFIX_SIZE];
};

typedef uint16_t vek_api;
enum : vek_api {
    VEK_API_DUMMY = 1,
    VEK_API_MAC_OS_X = 2,
    VEK_API_WINDOWS = 3,
};

struct vek_info {
    vek_api api;
    vek_version version;
    uint16_t dynamic_config_flags;  // vek_config_compare bits accepted while a lock flag is set
};

// --- Interfaces -------------------------------------------------------------------------------

const wchar_t* vek_interface_get_name(const vek_interface* interface);  // null for null
const uint8_t* vek_interface_get_mac_address(const vek_interface* interface);
int vek_interface_equals(const vek_interface* a, const vek_interface* b);

// --- Information ------------------------------------------------------------------------------

void vek_info_get_version(const vek_info* info, vek_version* out);  // zeros for null
uint16_t vek_info_get_dynamic_config_flags(const vek_info* info);

// --- Option set -------------------------------------------------------------------------------

uint16_t vek_options_num_channel_counts(const vek_options* options);
uint16_t vek_options_channel_count_at_index(const vek_options* options, uint32_t index);
int vek_options_has_channel_count(const vek_options* options, uint16_t channel_count);

uint16_t vek_options_num_interfaces(const vek_options* options);
const vek_interface* vek_options_interface_at_index(const vek_options* options, uint32_t index);
const vek_interface* vek_options_interface_with_name(const vek_options* options,
                                                     const wchar_t* name);
const vek_interface* vek_options_interface_with_mac_address(const vek_options* options,
                                                            const uint8_t* mac_address);
const vek_interface* vek_options_interface_with_mac_address_and_name(const vek_options* options,
                                                                     const uint8_t* mac_address,
                                                                     const wchar_t* name);

uint16_t vek_options_num_sample_rates(const vek_options* options);
const vek_sample_rate_option* vek_options_sample_rate_at_index(const vek_options* options,
                                                               uint32_t index);
const vek_sample_rate_option* vek_options_sample_rate_for_rate(const vek_options* options,
                                                               uint32_t rate);
int vek_options_has_sample_rate(const vek_options* options, uint32_t rate);
uint32_t vek_sample_rate_option_get_rate(const vek_sample_rate_option* option);
uint32_t vek_sample_rate_option_get_channel_count(const vek_sample_rate_option* option);
int vek_sample_rate_option_equals(const vek_sample_rate_option* a, const vek_sample_rate_option* b);

uint16_t vek_options_num_sample_formats(const vek_options* options);
uint16_t vek_options_sample_format_at_index(const vek_options* options, uint32_t index);
int vek_options_has_sample_format(const vek_options* options, uint16_t sample_format);

uint16_t vek_options_num_latencies(const vek_options* options);
const vek_latency_option* vek_options_latency_at_index(const vek_options* options, uint32_t index);
const char* vek_latency_option_get_name(const vek_latency_option* option);  // null for null
uint32_t vek_latency_option_get_latency_us(const vek_latency_option* option);
const vek_latency_option* vek_options_latency_option_with_name(const vek_options* options,
                                                               const char* name);
const vek_latency_option* vek_options_latency_option_with_latency_us(const vek_options* options,
                                                                     uint32_t latency_us);
int vek_options_has_latency(const vek_options* options, const char* name);
int vek_latency_option_equals(const vek_latency_option* a, const vek_latency_option* b);

// Same lists in the same order.
int vek_options_equal(const vek_options* a, const vek_options* b);

// The leading entries of an ascending table up to, not including, the first
// entry above `maximum`.
void vek_option_set_channel_counts_by_max_channel_count(vek_options* options,
                                                        const uint16_t* table, uint32_t n,
                                                        uint16_t maximum);
// Rows {rate, divisor}: each option is {rate, maximum / divisor}.
struct vek_sample_rate_divisor {
    uint32_t rate;
    uint32_t divisor;
};
void vek_option_set_sample_rates_by_max_channel_count(vek_options* options,
                                                      const vek_sample_rate_divisor* table,
                                                      uint32_t n, uint32_t maximum);

// The sample rates the service offers, and the sample formats (bits per
// sample) it offers when the options file names none: the option set is
// built from them, and the engine is offered the same rates and formats.
constexpr uint32_t VEK_SAMPLE_RATE_TABLE_SIZE = 6;
extern const vek_sample_rate_divisor vek_sample_rate_table[VEK_SAMPLE_RATE_TABLE_SIZE];
constexpr uint32_t VEK_SAMPLE_FORMAT_TABLE_SIZE = 3;
extern const uint16_t vek_sample_format_table[VEK_SAMPLE_FORMAT_TABLE_SIZE];

// --- Configuration ----------------------------------------------------------------------------

vek_config* vek_config_new();  // zeroed; null when memory runs out
void vek_config_delete(vek_config* config);
void vek_config_copy(vek_config* destination, const vek_config* source);  // null source: zeros

uint16_t vek_config_get_channel_count(const vek_config* config);
void vek_config_set_channel_count(vek_config* config, uint16_t channel_count);
uint32_t vek_config_get_sample_rate(const vek_config* config);
void vek_config_set_sample_rate(vek_config* config, uint32_t sample_rate);
uint16_t vek_config_get_sample_format(const vek_config* config);
void vek_config_set_sample_format(vek_config* config, uint16_t sample_format);
uint16_t vek_config_get_pullup(const vek_config* config);
void vek_config_set_pullup(vek_config* config, uint16_t pullup);
const char* vek_config_get_latency(const vek_config* config);  // null for null
void vek_config_set_latency(vek_config* config, const char* latency);  // at most 31 characters
uint32_t vek_config_get_want_to_run(const vek_config* config);
void vek_config_set_want_to_run(vek_config* config, uint32_t want_to_run);
const vek_interface* vek_config_get_interface(const vek_config* config);

// Copies the option row with that MAC. INVALIDPARAMETER for a null argument,
// INVALIDDATA when no row matches.
vel_error_t vek_config_set_interface(vek_config* config, const vek_options* options,
                                     const uint8_t* mac_address);
// With a non-empty name the row must match MAC and name; when none does and
// allow_missing is set, the MAC and name are stored as given (the name cut to
// 63 units). Without a name, by MAC alone.
vel_error_t vek_config_set_interface_ext(vek_config* config, const vek_options* options,
                                         const uint8_t* mac_address, const wchar_t* name,
                                         int allow_missing);

int vek_config_is_equal(const vek_config* a, const vek_config* b);
uint16_t vek_config_compare(const vek_config* a, const vek_config* b);  // change mask

// 1 when the configuration fits the option set: a listed channel count; a
// non-zero MAC that some interface row has; an offered rate whose channel
// limit covers the channel count; an offered format; a latency option of that
// name; a pull-up index that names a pull-up.
int vek_config_validate(const vek_config* config, const vek_options* options);
// The same rules without the interface: what a configuration that names no
// interface, or one the machine lacks for now, must still hold.
int vek_config_validate_values(const vek_config* config, const vek_options* options);
// Lowers the channel count to the configured rate's limit when above it.
void vek_config_normalise(vek_config* config, const vek_options* options);

// --- Link facts -------------------------------------------------------------------------------

// Zeroed, then filled from the machine's interface with the configuration's
// MAC when there is one (addresses only while its link is up).
void vek_derived_config_derive(vek_derived_config* derived, const vek_config* config);
// The same from an interface record the caller found (null: all zero).
void vek_derived_config_from_interface(vek_derived_config* derived, const vek_config* config,
                                       const vel_interface* found);
// Interface index, address, netmask, link up and link speed.
int vek_derived_config_is_equal(const vek_derived_config* a, const vek_derived_config* b);

// --- State ------------------------------------------------------------------------------------

const vek_config* vek_state_get_config(const vek_state* state);
uint16_t vek_state_get_config_lock_flags(const vek_state* state);
uint16_t vek_state_get_system_error(const vek_state* state);
uint32_t vek_state_is_recovering(const vek_state* state);
uint32_t vek_state_is_settings_not_saved(const vek_state* state);
uint32_t vek_state_is_link_up(const vek_state* state);
uint32_t vek_state_get_link_speed(const vek_state* state);
uint32_t vek_state_get_ip_address(const vek_state* state);
uint32_t vek_state_get_garvel_lock_status(const vek_state* state);
uint32_t vek_state_get_kvr_enrolled_status(const vek_state* state);
uint32_t vek_state_get_kvr_connected_status(const vek_state* state);
uint32_t vek_state_get_kvr_allow_config_status(const vek_state* state);
uint32_t vek_state_get_kvr_ip_address(const vek_state* state);
const char* vek_state_get_device_name(const vek_state* state);  // empty for null
const char* vek_state_get_kvr_hostname(const vek_state* state);
const char* vek_state_get_kvr_domain_name(const vek_state* state);
