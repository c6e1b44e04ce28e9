// The common vocabulary of the networked-audio protocols: 8-byte device
// identifiers and their text forms (hexadecimal, printable, DNS-SD),
// instance identifiers, device and channel names with their rules, 16-byte
// domain UUIDs with their parser, a version triple, the small enumerations
// that logs print, and the descriptor sets of the outer-loop interface
// listed and printed.
//
// Ownership: nothing here allocates or keeps state; buffers and fields are
// the caller's and every text returned is either the caller's buffer or static.
//
// Threads: every function is pure and may be called on any thread (the host
// name query reads the system afresh). Decoders check every length against
// their field before writing and reject bad text with INVALIDDATA or false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_runtime.h"

// --- Identifiers ----------------------------------------------------------------------------

struct pelix_id64 {
    uint8_t data[8];  // most significant first when printed
};

struct pelix_instance_id {
    pelix_id64 device_id;
    uint16_t instance;
};

constexpr size_t PELIX_ID64_HEX_SIZE = 17;  // 16 digits and a terminator
constexpr size_t PELIX_INSTANCE_ID_STRING_SIZE = 23;
constexpr size_t PELIX_ID64_DNSSD_SIZE = 18;  // '_', 16 digits, terminator
constexpr size_t PELIX_DNSSD_PREFIX_DEFAULT_LIMIT = 18;

enum : uint32_t {
    PELIX_DNSSD_PREFIX_ALLOW_SHORT = 1,     // a text shorter than the limit is accepted
    PELIX_DNSSD_PREFIX_ALLOW_TRAILING = 2,  // the text may go on after a whole identifier
};

char* pelix_id64_to_hex_string(const pelix_id64* id, char* buffer);
char* pelix_device_id_to_string(const pelix_id64* id, char* buffer);
// Leading white space and "0x" are skipped; 16 digits must follow (more text may).
vel_error_t pelix_id64_from_hex_string(pelix_id64* out, const char* text);
// Non-printable bytes as '.', bounded by size.
char* pelix_id64_to_ascii_string(const pelix_id64* id, char* buffer, size_t size);
vel_error_t pelix_id64_from_ascii_string(pelix_id64* out, const char* text);

char* pelix_instance_id_to_string(const pelix_instance_id* id, char* buffer);
bool pelix_instance_id_from_string(pelix_instance_id* out, const char* text);

// The text as it stands when printable (letters, digits, '_', '-', not
// starting with '_'), else '_' and the hexadecimal digits; trailing zero
// bytes are dropped and the all-zero identifier is "_00".
char* pelix_id64_to_dnssd_text(const pelix_id64* id, char* buffer);
char* pelix_id64_to_dnssd_hex(const pelix_id64* id, char* buffer);
bool pelix_id64_from_dnssd_text(pelix_id64* out, const char* text);
bool pelix_id64_from_dnssd_text_prefix(pelix_id64* out, const char* text, size_t limit,
                                       uint32_t flags);

// --- Names ----------------------------------------------------------------------------------

constexpr size_t PELIX_NAME_SIZE = 32;  // 31 characters and a terminator
constexpr size_t PELIX_ADVERTISED_NAME_SIZE = 40;
typedef char pelix_name[PELIX_NAME_SIZE];

enum : uint32_t {
    PELIX_NAME_COPY_NO_CHECK = 1,
    PELIX_NAME_COPY_CLEAR_ON_FAILURE = 2,
    PELIX_NAME_COPY_TRUNCATE = 4,
    PELIX_NAME_COPY_ADVERTISED = 8,  // 40-byte field, no character check
};

bool pelix_name_is_valid_device_name(const char* text);
bool pelix_name_is_valid_channel_or_label_name(const char* text);
bool pelix_name_equals(const char* a, const char* b);
vel_error_t pelix_name_copy(char* field, const char* source);
vel_error_t pelix_advertised_name_copy(char* field, const char* source);
vel_error_t pelix_name_copy_with_options(char* field, const char* source, uint32_t options);
// 1 when the field changed, else 0.
int pelix_name_update(char* field, const char* source);
// The host name's first label when it is a valid device name, else the
// platform's default device name; *length bounds the copy.
vel_error_t pelix_name_from_host_name(char* buffer, size_t* length);
// CHANNEL@DEVICE[.REST]: see the source for the rules; null when malformed.
const char* prm_split_subscription(const char* text, char* channel, char* device);

// --- Domain UUIDs ---------------------------------------------------------------------------

struct pelix_domain_uuid {
    uint8_t data[16];
};

constexpr size_t PELIX_DOMAIN_UUID_HEX_SIZE = 33;
constexpr size_t PELIX_DOMAIN_UUID_STRING_SIZE = 37;

struct pelix_domain_uuid_parse_options {
    int32_t require_all;     // 1: all 16 bytes
    int32_t separator_mode;  // 0: ':' and '-' anywhere; 1: canonical hyphens; other: none
    int32_t whole;           // 1: no white space before and nothing after
};

extern const pelix_domain_uuid_parse_options k_pelix_domain_uuid_parse_options__default;

int pelix_domain_uuid_cmp(pelix_domain_uuid a, pelix_domain_uuid b);
vel_error_t pelix_domain_uuid_to_hex(const pelix_domain_uuid* uuid, char* buffer);
vel_error_t pelix_domain_uuid_from_hex(const char* text, pelix_domain_uuid* out);
vel_error_t pelix_domain_uuid_to_string(const pelix_domain_uuid* uuid, char* buffer);
vel_error_t pelix_domain_uuid_parse_with_options(const char* text, pelix_domain_uuid* out,
                                                 const char** end,
                                                 const pelix_domain_uuid_parse_options* options);
vel_error_t pelix_domain_uuid_parse(const char* text, pelix_domain_uuid* out, const char** end);
vel_error_t pelix_domain_uuid_from_string(const char* text, pelix_domain_uuid* out);
bool pelix_domain_uuid_parse__is_separator(int c, const pelix_domain_uuid_parse_options* options);
bool pelix_domain_handler_is_pgid_none(pelix_domain_uuid id);
bool pelix_domain_handler_is_pgid_unknown(pelix_domain_uuid id);

// --- Others ---------------------------------------------------------------------------------

#define PELIX_DEFAULT_CLOCK_SUBDOMAIN_NAME "_DFLT"

struct pelix_version {
    uint8_t major;
    uint8_t minor;
    uint16_t build;
};

// "major.minor.build"; prints one diagnostic line on standard output when it fails.
bool pelix_version_parse_checked(const char* text, pelix_version* out);

bool pelix_encodings_are_compatible(uint32_t a, uint32_t b);

enum : int {
    PELIX_FLOW_CLASS_VTP = 1,
    PELIX_FLOW_CLASS_RTP = 2,
    PELIX_FLOW_CLASS_UNNAMED = 3,
    PELIX_FLOW_CLASS_VT3 = 4,
};
const char* pelix_flow_class_to_string(int flow_class);
int pelix_flow_class_from_string(const char* text);

enum : int {
    PELIX_ROUTING_RESOURCE_CHANNEL = 1,
    PELIX_ROUTING_RESOURCE_FLOW = 2,
};
const char* pelix_routing_resource_type_to_string(int type);

enum : int {
    PELIX_CLIENT_STATE_NONE = 0,
    PELIX_CLIENT_STATE_DISCONNECTED = 1,
    PELIX_CLIENT_STATE_RESOLVING = 2,
    PELIX_CLIENT_STATE_CONNECTING = 3,
    PELIX_CLIENT_STATE_CONNECTED = 4,
    PELIX_CLIENT_STATE_DISCONNECTING = 5,
    PELIX_CLIENT_STATE_ERROR = 6,
};
const char* pelix_client_state_to_string(int state);

// The descriptors of one set (type 0 read, 1 write, 2 exception) in
// ascending order; *count bounds what is written to out (null: nothing) and
// becomes the number in the set.
vel_error_t pelix_sockets_list_sockets(const pelix_sockets* sockets, int type, uint32_t* count,
                                       int* out);
// "[ 3 7]", cut to length and always terminated (length at least 2).
char* pelix_sockets_to_string(const vel_fdset* set, char* buffer, size_t length);
