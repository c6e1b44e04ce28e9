/*
 * Turns record fields into readable text, either returned as static strings or written to the log
 * one line at a time. Error codes are resolved by a linear search of one constant table, while
 * pull-up and API values are mapped by an array and a switch. Lists are built in a caller's buffer
 * by repeated calls to one bounded append helper, which finds its place from the text already
 * there, so a buffer must hold terminated text before the first call. The log functions prepare
 * such buffers on their own stack, and the state log calls the configuration log with a deeper
 * prefix. No state is kept between calls.
 */
#include "vek_manager/base/vek_strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/vel_util.h"

// The header's extern declaration gives this const array external linkage; without it the table
// would be private to this file. Codes are unique, and since the search returns the first match, a
// second row with the same code would never be found.
const vek_system_error_string k_system_error_strings[] = {
    {0x0000, "None", "No error"},
    {0x0001, "Running", "System is running"},
    {0x0010, "Missing", "Can't find the manager"},
    {0x0011, "Stopped", "Manager isn't active"},
    {0x0100, "Manager", "Quillane manager failed"},
    {0x0101, "Invalid Config", "Quillane is unable to run using current configuration"},
    {0x0102, "Sleeping", "Quillane is not running as the system is sleeping"},
    {0x0110, "Hxm", "Can't communicate with Halvex server"},
    {0x0120, "Garvel error", "Unable to initialize Pelix Domain support"},
    {0x0121, "Garvel credentials",
     "Unable to clear the domain credentials: some of their files could not be removed"},
    {0x0200, "Driver", "Audio driver failed"},
    {0x0201, "Driver Missing", "Can't find audio driver"},
    {0x0202, "Driver Stopped", "Audio driver isn't active"},
    {0x0203, "Driver Stalled", "Audio driver is not responding"},
    {0x0204, "Kernel extension blocked",
     "The Quillane driver is currently blocked from loading by macOS. Please go to the Security & "
     "Privacy pane in System Preferences and allow system software from Velmorin to load."},
    {0x0300, "PTP", "PTP failed"},
    {0x0301, "PTP Missing", "Can't find PTP program"},
    {0x0400, "Ulka", "Audio routing system failed"},
    {0x0401, "Ulka Missing", "Can't find audio routing program"},
    {0x0500, "Other Pelix Running",
     "Quillane has detected that Mirrowe is currently active on this computer. Please stop Mirrowe "
     "before launching Quillane."},
    {0x0600, "Halvex", "Halvex Server failed"},
    {0x0601, "Halvex Missing", "Can't find Halvex Server program"},
    {0x0700, "Zaz", "Audio processing engine failed"},
    {0x0701, "Zaz Missing", "Can't find audio processing engine program"},
};

// Computed here because the header declares the array without a bound, so sizeof cannot be applied
// to it in other files.
const size_t k_system_error_strings_count =
    sizeof k_system_error_strings / sizeof k_system_error_strings[0];

namespace {

constexpr size_t kListTextSize = 1024;
// A wide name printed as "%04x " groups: 63 characters of five bytes.
constexpr size_t kWideNameTextSize = 5 * VEK_INTERFACE_NAME_SIZE + 1;

// The result points into the static table, so the texts taken from it stay valid for the life of
// the program.
const vek_system_error_string* find_error(vek_system_error code) {
    for (const vek_system_error_string& row : k_system_error_strings) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

// Appends a formatted entry within the room left; the buffer stays terminated.
__attribute__((format(printf, 3, 4))) void append(char* buffer, size_t size, const char* format,
                                                  ...) {
    size_t used = strnlen(buffer, size);
    // Covers a full buffer as well as one with no terminator, where strnlen returns size. Because
    // vsnprintf cuts what does not fit, an entry can be shortened: with size 8 and "44100"
    // present, adding ",48000" leaves "44100,4", and later calls stop here.
    if (used + 1 >= size) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + used, size - used, format, args);
    va_end(args);
}

// The index counts entries of the current call, not text in the buffer, so a list appended to
// earlier text gets no comma between that text and its first entry.
const char* separator(uint32_t index) {
    return index == 0 ? "" : ",";
}

// The name as plain text when it is ASCII, else as hexadecimal groups; the
// record's name need not be terminated within its field.
void wide_name_text(const wchar_t* name, char* text, size_t size) {
    // The copy always reads all 64 units, so the source must be a full-width name field. The extra
    // unit stays zero and ends a name that fills its field.
    wchar_t terminated[VEK_INTERFACE_NAME_SIZE + 1] = {};
    std::wmemcpy(terminated, name, VEK_INTERFACE_NAME_SIZE);
    vel_wchar_print_to_ascii_or_hex(terminated, text, size);
}

// Passing a null pointer to a %s conversion is undefined, so the log functions replace a null
// prefix before using it.
const char* or_empty(const char* prefix) {
    return prefix != nullptr ? prefix : "";
}

}  // namespace

const char* vek_system_error_name(vek_system_error code) {
    const vek_system_error_string* row = find_error(code);
    return row != nullptr ? row->name : nullptr;
}

const char* vek_system_error_to_string(vek_system_error code) {
    const vek_system_error_string* row = find_error(code);
    return row != nullptr ? row->message : nullptr;
}

const char* vek_api_to_string(vek_api api) {
    switch (api) {
        case VEK_API_DUMMY:
            return "Dummy";
        case VEK_API_MAC_OS_X:
            return "Mac OS X";
        case VEK_API_WINDOWS:
            return "Windows";
        default:
            return "?";
    }
}

const char* vek_pullup_to_string(uint16_t pullup) {
    // The position in this array is the index stored in configurations, so reordering the names
    // would relabel existing settings. If the count grows without a new name here, the added slot
    // is null and would be returned in place of "?".
    static const char* const kNames[VEK_PULLUP_COUNT] = {"None", "+4.1667%", "+0.1%", "-0.1%",
                                                         "-4%"};
    return pullup < VEK_PULLUP_COUNT ? kNames[pullup] : "?";
}

// A count of zero leaves the buffer untouched, so the caller must have terminated it already. The
// count must not exceed the readable values, as nothing here checks it.
void vek_array16_to_string(uint32_t count, const uint16_t* values, char* buffer, size_t size) {
    if (values == nullptr || buffer == nullptr || size == 0) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        append(buffer, size, "%s%u", separator(i), static_cast<unsigned>(values[i]));
    }
}

void vek_array32_to_string(uint32_t count, const uint32_t* values, char* buffer, size_t size) {
    if (values == nullptr || buffer == nullptr || size == 0) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        append(buffer, size, "%s%u", separator(i), values[i]);
    }
}

void vek_str_array_to_string(uint32_t count, const char* first, size_t stride, char* buffer,
                             size_t size) {
    if (first == nullptr || buffer == nullptr || size == 0) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const char* text = first + stride * i;
        // The precision limits reading to one stride, so a text that fills its slot without a
        // terminator does not run into the next one.
        append(buffer, size, "%s%.*s", separator(i), static_cast<int>(strnlen(text, stride)),
               text);
    }
}

// The number in parentheses is the record's raw count, while the entries printed stop at the 16
// slots: a count of 20 logs "(20)" followed by 16 entries.
void vek_log_options(_vel_log* log, vel_loglevel level, const char* prefix,
                     const vek_options* options) {
    if (options == nullptr) {
        return;
    }
    prefix = or_empty(prefix);
    char text[kListTextSize];

    uint16_t n = options->num_channel_counts < VEK_LIST_CAPACITY ? options->num_channel_counts
                                                                  : VEK_LIST_CAPACITY;
    // Appending starts at the end of the existing text, so the uninitialised buffer needs an empty
    // string first. The same reset before each later list keeps the previous one out of it.
    text[0] = '\0';
    vek_array16_to_string(n, options->channel_counts, text, sizeof text);
    vel_log(log, level, "%sChannel Counts (%u): %s\n", prefix, options->num_channel_counts, text);

    text[0] = '\0';
    for (uint32_t i = 0; i < options->num_interfaces && i < VEK_LIST_CAPACITY; ++i) {
        // A 63-character name in hexadecimal takes 315 characters, so four of them exceed the
        // 1024-byte list text and the line is cut short.
        char name[kWideNameTextSize];
        wide_name_text(options->interfaces[i].name, name, sizeof name);
        append(text, sizeof text, "%s%s", separator(i), name);
    }
    vel_log(log, level, "%sInterfaces (%u): %s\n", prefix, options->num_interfaces, text);

    text[0] = '\0';
    for (uint32_t i = 0; i < options->num_sample_rates && i < VEK_LIST_CAPACITY; ++i) {
        const vek_sample_rate_option& rate = options->sample_rates[i];
        append(text, sizeof text, "%s%u(%u)", separator(i), rate.rate, rate.channel_count);
    }
    vel_log(log, level, "%sSample Rates (%u): %s\n", prefix, options->num_sample_rates, text);

    n = options->num_sample_formats < VEK_LIST_CAPACITY ? options->num_sample_formats
                                                         : VEK_LIST_CAPACITY;
    text[0] = '\0';
    vek_array16_to_string(n, options->sample_formats, text, sizeof text);
    vel_log(log, level, "%sSample Formats (%u): %s\n", prefix, options->num_sample_formats, text);

    text[0] = '\0';
    for (uint32_t i = 0; i < options->num_latencies && i < VEK_LIST_CAPACITY; ++i) {
        const vek_latency_option& latency = options->latencies[i];
        append(text, sizeof text, "%s%.*s(%uus)", separator(i),
               static_cast<int>(strnlen(latency.name, sizeof latency.name)), latency.name,
               latency.latency_us);
    }
    vel_log(log, level, "%sLatencies (%u): %s\n", prefix, options->num_latencies, text);
}

void vek_log_config(_vel_log* log, vel_loglevel level, const char* prefix,
                    const vek_config* config) {
    if (config == nullptr) {
        return;
    }
    prefix = or_empty(prefix);
    char name[kWideNameTextSize];
    wide_name_text(config->interface.name, name, sizeof name);
    // With no interface chosen, the address line reads 00:00:00:00:00:00.
    const uint8_t* mac = config->interface.mac_address;
    vel_log(log, level, "%sChannels: %u\n", prefix, config->channel_count);
    vel_log(log, level, "%sInterface Name: %s\n", prefix, name);
    vel_log(log, level, "%sInterface Address: %02x:%02x:%02x:%02x:%02x:%02x\n", prefix, mac[0],
            mac[1], mac[2], mac[3], mac[4], mac[5]);
    vel_log(log, level, "%sSample Rate: %u\n", prefix, config->sample_rate);
    vel_log(log, level, "%sSample Format: %u\n", prefix, config->sample_format);
    // Bounded by the field's width, so the latency name is printed correctly even when it lacks a
    // terminator.
    vel_log(log, level, "%sLatency: %.*s\n", prefix,
            static_cast<int>(strnlen(config->latency, sizeof config->latency)), config->latency);
    vel_log(log, level, "%sWant to Run: %s\n", prefix, config->want_to_run != 0 ? "true" : "false");
    vel_log(log, level, "%sPullup: %s\n", prefix, vek_pullup_to_string(config->pullup));
}

// Logs a selection of the state: the recovering, settings_not_saved, garvel and kvr fields do not
// appear.
void vek_log_state(_vel_log* log, vel_loglevel level, const char* prefix, const vek_state* state) {
    if (state == nullptr) {
        return;
    }
    prefix = or_empty(prefix);
    char nested[256];
    // Two added spaces indent the configuration lines under their heading. A prefix too long for
    // the 256 bytes is cut.
    std::snprintf(nested, sizeof nested, "%s  ", prefix);
    vel_log(log, level, "%sConfig:\n", prefix);
    vek_log_config(log, level, nested, &state->config);
    vel_log(log, level, "%sConfig lock flags: 0x%04x\n", prefix, state->config_lock_flags);
    vel_log(log, level, "%sDevice Name: %.*s\n", prefix,
            static_cast<int>(strnlen(state->device_name, sizeof state->device_name)),
            state->device_name);
    vel_log(log, level, "%sLink up: %s\n", prefix, state->derived.link_up != 0 ? "Up" : "Down");
    vel_log(log, level, "%sLink Speed: %uM/s\n", prefix, state->derived.link_speed);
    uint8_t ip[4];
    // The address is held in network order, so copying its bytes as they lie in memory prints them
    // correctly on any host: c0 a8 01 0a gives 192.168.1.10. Shifting the integer instead would
    // make the result depend on the host's byte order.
    std::memcpy(ip, &state->derived.ip_address, sizeof ip);
    vel_log(log, level, "%sIp Address: %u.%u.%u.%u\n", prefix, ip[0], ip[1], ip[2], ip[3]);
    const char* error_name = vek_system_error_name(state->system_error);
    // The code is printed in decimal although the table lists it in hexadecimal, so 0x0204 appears
    // as 516. A code outside the table has a null name, which must not reach %s.
    vel_log(log, level, "%sSystem Error: %u (%s)\n", prefix, state->system_error,
            error_name != nullptr ? error_name : "?");
}
