/*
 * Builds the manager's option set and loads, checks and saves its configuration. The options file
 * is read whole into memory, parsed line by line into the caller's lists and stripped of unknown
 * sample formats; the remaining lists are then overwritten from the tables here. A configuration
 * comes from the preferences store and is checked against that option set and the machine's
 * interfaces, so the options have to be filled before a configuration is loaded. Problems in the
 * options file are reported but do not make the initialisation fail. Apart from constant tables
 * nothing is kept between calls: results travel in the caller's structures.
 */
#include "vek_manager/vek_service_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "libs/lib_pelix/px_parse.h"
#include "libs/lib_pelix/px_text.h"
#include "platform/vel_util.h"
#include "vek_manager/vek_manager_main.h"
#include "vek_manager/vek_own_folder_linux.h"
#include "vek_manager/vek_prefs.h"

namespace {

constexpr const char* kValidateConfigFn = "validate_config";
constexpr const char* kHigh = "High";

// The maximum channel count here bounds the channel counts and sample rates offered to the
// windows, and the last flag makes vek_interface_kind_allowed accept virtual interfaces whatever
// its caller passes.
const vek_feature_profile kProfile = {
    256,  // maximum channel count
    1,    // clock leader allowed
    239,  // PTP priority
    1,    // wide-area mode
    1,    // unicast clocking allowed
    200,  // unicast value
    1,    // virtual interfaces allowed
};

// The values are indexes into kOptionNames, because the result of the name match is used directly
// as the kind. Both lists have to keep the same order.
enum option_kind : int { kOptionChannels = 0, kOptionFormat = 1, kOptionRate = 2, kOptionLatency = 3 };
const char* const kOptionNames[] = {"nchan", "format", "rate", "latency", nullptr};

// Each option takes at most this many words after its name.
int max_values(int kind) {
    // "rate 48000 64" therefore fills both fields of a rate entry, while the second word of "nchan
    // 8 16" counts as an unexpected argument.
    return kind == kOptionRate ? 2 : 1;
}

unsigned long parse_number(const char* word) {
    // Base 0 lets the prefix choose the notation: "0x10" reads as 16 and "010" as 8. A missing
    // word and a word without leading digits both give 0, and reading stops at the first character
    // that does not fit, so "24bit" gives 24.
    return word != nullptr ? std::strtoul(word, nullptr, 0) : 0;
}

// Appends to a list of at most 16; false when it is full.
template <typename T, size_t N>
bool append(uint16_t* count, T (&rows)[N], const T& row) {
    // The bound N is deduced from the array itself, so it follows the list's declared size.
    if (*count >= N) {
        return false;
    }
    rows[(*count)++] = row;
    return true;
}

// Stores one parsed line in the list of its kind; false means only that this list is full. The
// kind must already be a valid index, since anything that is not one of the first three is stored
// as a latency.
bool add_entry(vek_options* out, int kind, const char* value, const char* limit) {
    const unsigned long number = parse_number(value);
    switch (kind) {
        case kOptionChannels:
            return append(&out->num_channel_counts, out->channel_counts,
                          static_cast<uint16_t>(number));
        case kOptionFormat:
            return append(&out->num_sample_formats, out->sample_formats,
                          static_cast<uint16_t>(number));
        case kOptionRate:
            // A rate given without its second word gets 0 there.
            return append(&out->num_sample_rates, out->sample_rates,
                          vek_sample_rate_option{static_cast<uint32_t>(number),
                                                 static_cast<uint32_t>(parse_number(limit))});
        default: {
            vek_latency_option latency{};
            // The file names a latency only by its number, so a display name is made from it:
            // "latency 4000" becomes "L 4000" with 4000 microseconds.
            std::snprintf(latency.name, sizeof latency.name, "L %lu", number);
            latency.latency_us = static_cast<uint32_t>(number);
            return append(&out->num_latencies, out->latencies, latency);
        }
    }
}

}  // namespace

const uint16_t vek_available_channel_counts[VEK_AVAILABLE_CHANNEL_COUNTS] = {
    2, 4, 8, 16, 32, 48, 64, 96, 128, 192, 256,
};

// "High" has to stay in this table: it is the latency that vek_manager_platform_reset_config sets
// and that check_stored_config falls back to. Configurations refer to a latency by name, so
// renaming a row makes stored configurations that use it fall back as well.
const vek_latency_option vek_latency_table[VEK_LATENCY_TABLE_SIZE] = {
    {"Low", 4000}, {"Medium", 6000}, {"High", 10000}, {"20ms", 20000}, {"40ms", 40000},
};

const vek_feature_profile& vek_manager_feature_profile() {
    return kProfile;
}

// --- Options file -----------------------------------------------------------------------

vel_error_t vek_load_options_from_stream(FILE* stream, vek_options* out, FILE* messages) {
    // Reads one option per line and stops at the first line it refuses, leaving the entries read
    // before it in the lists. Reaching the end of the input is success, also when no option was
    // found.
    if (stream == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (messages == nullptr) {
        messages = stderr;
    }
    // The lists are emptied before the first line is read, so entries from an earlier load never
    // mix with those of this stream.
    out->num_channel_counts = 0;
    std::memset(out->channel_counts, 0, sizeof out->channel_counts);
    out->num_sample_rates = 0;
    std::memset(out->sample_rates, 0, sizeof out->sample_rates);
    out->num_sample_formats = 0;
    std::memset(out->sample_formats, 0, sizeof out->sample_formats);
    out->num_latencies = 0;
    std::memset(out->latencies, 0, sizeof out->latencies);

    char line[1023];
    int line_number = 0;
    for (;;) {
        int got = px_parse_discard_lines(stream, line, sizeof line,
                                         px_parse_is_comment_or_empty_line, &line_number);
        // A line too long for the buffer is still parsed, by the part that was delivered; any
        // other result ends the loop.
        if (got != PX_PARSE_LINE && got != PX_PARSE_LINE_TRUNCATED) {
            return VEL_ERR_SUCCESS;
        }
        char* rest = nullptr;
        char* name = px_get_next_word(line, &rest);
        if (name == nullptr) {
            continue;
        }
        const int kind = px_match_prefix(name, kOptionNames);
        if (kind == PX_MATCH_NONE) {
            std::fprintf(messages, "Line %d: unknown option '%s'\n", line_number, name);
            return VEL_ERR_NOTFOUND;
        }
        if (kind == PX_MATCH_AMBIGUOUS) {
            std::fprintf(messages, "Line %d: option '%s' not unique\n", line_number, name);
            return VEL_ERR_NOTFOUND;
        }
        // Values not given stay null, which parse_number turns into 0.
        const char* values[2] = {};
        for (int i = 0; i < max_values(kind) && rest != nullptr; ++i) {
            values[i] = px_get_next_word(rest, &rest);
        }
        // One word more than the option takes refuses the file. For "nchan 2 4" the loop takes
        // "2", this call finds "4", and the line is refused before anything of it is stored.
        const char* extra = rest != nullptr ? px_get_next_word(rest, &rest) : nullptr;
        if (extra != nullptr) {
            std::fprintf(messages, "Line %d: unexpected argument '%s' to option '%s'\n",
                         line_number, extra, kOptionNames[kind]);
            return VEL_ERR_INVALIDDATA;
        }
        // A full list is reported but is no error: the surplus entry is dropped, reading goes on
        // and the result can still be success.
        if (!add_entry(out, kind, values[0], values[1])) {
            std::fprintf(messages, "Line %d: too many instances of option '%s'\n", line_number,
                         kOptionNames[kind]);
        }
    }
}

// Loads the file through memory and leaves in `refused` a one-line reason, or an empty string when
// there is nothing to tell. NOTFOUND can mean a missing file or an unknown or ambiguous option
// name; a missing file leaves no reason.
vel_error_t vek_load_options(const char* path, vek_options* out, FILE* messages,
                             std::string* refused) {
    if (path == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (messages == nullptr) {
        messages = stderr;
    }
    if (refused != nullptr) {
        refused->clear();
    }
    std::string text;
    std::string why;
    vel_error_t err =
        vek_read_input_file(path, VEK_OPTIONS_FILE_LIMIT, VEK_INPUT_REFUSE_LARGER, &text, &why);
    std::string reason;
    FILE* stream = nullptr;
    // An empty file is a success with a reason. It is handled apart because fmemopen may reject a
    // length of zero.
    if (err == VEL_ERR_SUCCESS && text.empty()) {
        reason = std::string(path) + " is empty";
    } else if (err == VEL_ERR_SUCCESS) {
        // The stream reads directly from the buffer of `text`, which must stay unchanged until the
        // stream is closed.
        stream = fmemopen(text.data(), text.size(), "r");
        err = stream != nullptr ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
    }
    if (err == VEL_ERR_ACCES) {
        std::fprintf(messages, "Options file %s refused: %s\n", path, why.c_str());
        reason = std::string(path) + " refused: " + why;
    } else if (err != VEL_ERR_SUCCESS && err != VEL_ERR_NOTFOUND) {
        reason = std::string(path) + " cannot be read: " + vel_error_get_name(err);
    }
    // Without a stream the parser, which otherwise clears the lists, does not run, so the counts
    // are reset here. The old rows may remain, as only the counts say how many are valid.
    if (stream == nullptr) {
        out->num_channel_counts = 0;
        out->num_sample_rates = 0;
        out->num_sample_formats = 0;
        out->num_latencies = 0;
    } else {
        // The parser's lines go where they always went, and the first of
        // them, which tells why the file stopped counting, into the reason.
        char* said = nullptr;
        size_t said_size = 0;
        // If the capture cannot be opened, the parser writes straight to `messages` and no reason
        // is taken from its lines.
        FILE* capture = open_memstream(&said, &said_size);
        err = vek_load_options_from_stream(stream, out, capture != nullptr ? capture : messages);
        std::fclose(stream);
        if (capture != nullptr) {
            // The buffer and size of open_memstream are only dependable after a flush or close, so
            // the capture is closed before they are read. The buffer then belongs to this function
            // and is freed once copied.
            std::fclose(capture);
            std::string lines(said != nullptr ? said : "", said_size);
            std::free(said);
            std::fputs(lines.c_str(), messages);
            const std::string first = lines.substr(0, lines.find('\n'));
            if (!first.empty()) {
                reason = std::string(path) + (err == VEL_ERR_SUCCESS ? ": " : " refused at ") +
                         first;
            }
        }
    }
    if (refused != nullptr) {
        *refused = reason;
    }
    return err;
}

// --- Option set and configurations ------------------------------------------------------

namespace {

// The formats of the file that the service can carry; what else a file
// names (a value cut short, a missing one read as 0) is dropped, and said.
std::string keep_known_formats(vek_options* out) {
    std::string dropped;
    uint16_t kept = 0;
    for (uint16_t i = 0; i < out->num_sample_formats; ++i) {
        const uint16_t bits = out->sample_formats[i];
        bool known = false;
        for (uint32_t k = 0; k < VEK_SAMPLE_FORMAT_TABLE_SIZE; ++k) {
            known = known || vek_sample_format_table[k] == bits;
        }
        if (known) {
            // Compacts in place: `kept` never passes `i`, so no unread entry is overwritten. If
            // the table holds 16 and 24, the list 24, 0, 16 becomes 24, 16, the freed last row is
            // zeroed and 0 is named in the returned text.
            out->sample_formats[kept++] = bits;
        } else {
            dropped += (dropped.empty() ? "" : ", ") + std::to_string(bits);
        }
    }
    for (uint16_t i = kept; i < out->num_sample_formats; ++i) {
        out->sample_formats[i] = 0;
    }
    out->num_sample_formats = kept;
    return dropped.empty() ? dropped : "format " + dropped + " is no format of the service";
}

}  // namespace

vel_error_t vek_manager_platform_init_options_from(const char* options_path, vek_options* out,
                                                   FILE* messages, _vel_log* log) {
    // A null `out` is the only error returned directly here; whatever happens with the file, the
    // function goes on to complete the option set and returns success.
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (messages == nullptr) {
        messages = stderr;
    }
    std::string refused;
    vel_error_t err = vek_load_options(options_path, out, messages, &refused);
    // A missing file is an ordinary case and prints nothing here. An unknown option name shares
    // its code, but the parser has already written its own line to `messages`.
    if (err != VEL_ERR_SUCCESS && err != VEL_ERR_NOTFOUND) {
        const char* description = vel_error_get_description(err);
        std::fprintf(messages, "Options could not be fully loaded from file [%d: %s]. Using defaults.\n",
                     static_cast<int>(err), description != nullptr ? description : "?");
    }
    const std::string dropped = keep_known_formats(out);
    if (!dropped.empty()) {
        // A reason from the loader already begins with the path, so the path is added only when
        // the dropped formats are the sole complaint.
        refused += (refused.empty() ? std::string(options_path) + ": " : "; ") + dropped;
    }
    // Logged before the default formats are filled in below, because a count of 0 is what shows
    // that none of the file's formats survived.
    if (!refused.empty()) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s%s\n", "vek_manager_platform_init_options",
                refused.c_str(),
                out->num_sample_formats == 0 ? "; the default formats are used" : "");
    }
    // Of the file only the formats stay: the channel counts and rates follow
    // the feature profile, the latencies are fixed.
    vek_option_set_channel_counts_by_max_channel_count(out, vek_available_channel_counts,
                                                       VEK_AVAILABLE_CHANNEL_COUNTS,
                                                       kProfile.max_channel_count);
    vek_option_set_sample_rates_by_max_channel_count(out, vek_sample_rate_table,
                                                     VEK_SAMPLE_RATE_TABLE_SIZE,
                                                     kProfile.max_channel_count);
    // The defaults replace the formats only when none is left; a single known format from the file
    // is enough to keep the file's choice.
    if (out->num_sample_formats == 0) {
        std::memset(out->sample_formats, 0, sizeof out->sample_formats);
        std::memcpy(out->sample_formats, vek_sample_format_table, sizeof vek_sample_format_table);
        out->num_sample_formats = VEK_SAMPLE_FORMAT_TABLE_SIZE;
    }
    // Clearing first removes latencies the file may have added beyond the table: with seven from
    // the file and five in the table, the last two rows would otherwise keep old data.
    std::memset(out->latencies, 0, sizeof out->latencies);
    std::memcpy(out->latencies, vek_latency_table, sizeof vek_latency_table);
    out->num_latencies = VEK_LATENCY_TABLE_SIZE;
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_platform_init_options(vek_options* out, _vel_log* log) {
    return vek_manager_platform_init_options_from(VEK_OPTIONS_FILE, out, stderr, log);
}

vel_error_t vek_manager_platform_load_custom_options(vek_options*) {
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_platform_init_default_config(vek_config* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vek_config{};
    // The reset writes only channel count, rate, format and latency, so the rest, the interface
    // included, has to be cleared beforehand.
    return vek_manager_platform_reset_config(out);
}

vel_error_t vek_manager_platform_normalise_config(vek_config*) {
    return VEL_ERR_SUCCESS;
}

// Puts the audio settings back to 8 channels, 48000 Hz, 24 bit and the "High" latency, and leaves
// the chosen interface as it is.
vel_error_t vek_manager_platform_reset_config(vek_config* config) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    config->channel_count = 8;
    config->sample_rate = 48000;
    config->sample_format = 24;
    vek_config_set_latency(config, kHigh);
    return VEL_ERR_SUCCESS;
}

namespace {

// A configuration just read from the store, against the option set and the
// machine: an unknown latency name becomes "High", and the stored interface
// is looked for by its MAC up to `attempts` times, one interval apart.
vel_error_t check_stored_config(const vek_config_load_context& context, uint32_t attempts,
                                vek_config* config, const vek_options* options) {
    // Success is also the answer when the interface was not found or a stop was requested. The
    // only error passed on is a failed change of the interface name, other than NOTFOUND.
    _vel_log* log = context.log;
    vel_error_t err = VEL_ERR_SUCCESS;
    // An empty latency name is let through unchanged; only a name that is set but not in the
    // option set is replaced.
    if (config->latency[0] != 0 && !vek_options_has_latency(options, config->latency)) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Invalid latency: %s\n", kValidateConfigFn,
                config->latency);
        vek_config_set_latency(config, kHigh);
    }
    // This points into the configuration itself, so the interface change further down is handed
    // the address of a field of the very structure it changes.
    const uint8_t* mac = config->interface.mac_address;
    static const uint8_t kNoInterface[VEK_MAC_ADDRESS_SIZE] = {};
    if (std::memcmp(mac, kNoInterface, sizeof kNoInterface) == 0) {
        // No interface chosen yet: nothing to look for (and the loopback
        // interface, whose address is zero too, must not be taken for it).
        return VEL_ERR_SUCCESS;
    }
    for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        // The wait comes before every attempt but the first: three attempts wait twice, and a
        // single attempt, as used for a reload, never sleeps.
        if (attempt > 1) {
            vel_usleep(&context.interface_interval);
        }
        // Ten seconds of waiting would hold a SIGTERM off as long.
        if (vek_manager_stop_requested()) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: stop requested, no longer waiting for %s\n",
                    kValidateConfigFn, "the configured interface");
            // Leaves for the common end, which keeps the stored configuration and returns success.
            // As the check follows the sleep, a stop requested during the wait prevents a further
            // lookup.
            break;
        }
        vel_interface found{};
        err = vek_interface_find_by_mac(context.interfaces, context.env, mac, &found);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Invalid MAC address configured. Error: %d\n",
                    kValidateConfigFn, static_cast<int>(err));
            // No lookup error is final, whatever its code; each one just uses up an attempt.
            continue;
        }
        wchar_t name[VEK_INTERFACE_NAME_SIZE] = {};
        size_t length = vel_wcslcpy_from_str(name, found.name, VEK_INTERFACE_NAME_SIZE);
        // A name that came out empty or does not fit with its terminator is not usable, so the
        // stored name is kept instead of being replaced by a cut one.
        if (length < 1 || length > VEK_INTERFACE_NAME_SIZE - 1 ||
            std::wcsncmp(name, config->interface.name, VEK_INTERFACE_NAME_SIZE) == 0) {
            return VEL_ERR_SUCCESS;
        }
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Interface name mismatch: config=%ls, expect=%ls\n",
                kValidateConfigFn, config->interface.name, name);
        // The MAC decides which interface is meant and the name follows the machine: if the
        // interface stored as eth0 is now called eth1, the configuration is changed to eth1. This
        // happens in memory only; nothing here writes it back to the store.
        err = vek_config_set_interface_ext(config, options, mac, name, 1);
        if (err == VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Revised interface name is %ls\n",
                    kValidateConfigFn, name);
            return VEL_ERR_SUCCESS;
        }
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Failed to revise the interface name to %ls\n",
                kValidateConfigFn, name);
        // NOTFOUND is treated like an absent interface and tried again while attempts remain; any
        // other error ends the load.
        if (err != VEL_ERR_NOTFOUND) {
            return err;
        }
    }
    // The interface may come later (a network that starts after the
    // service): the stored configuration stays, and the first network
    // change that brings the interface starts the card.
    vel_log(log, VEL_LOGLEVEL_WARNING,
            "%s: Configured interface not present, keeping the stored configuration\n",
            kValidateConfigFn);
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t vek_manager_platform_load_config(const vek_config_load_context& context,
                                             vek_config* config, const vek_options* options,
                                             vek_garvel_config* garvel) {
    // A store error is returned at once and the configuration is then not checked.
    const vel_error_t err = vek_prefs_load_config(context.log, config, options, garvel);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The number of attempts and the interval between them come from the context, so this call can
    // block for the whole wait.
    return check_stored_config(context, context.interface_attempts, config, options);
}

vel_error_t vek_manager_platform_reload_config(const vek_config_load_context& context,
                                               vek_config* config, const vek_options* options,
                                               vek_garvel_config* garvel) {
    const vel_error_t err = vek_prefs_load_config(context.log, config, options, garvel);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // No waiting here: a change is being served.
    return check_stored_config(context, 1, config, options);
}

vel_error_t vek_manager_platform_save_config(_vel_log* log, const vek_config* config,
                                             const vek_garvel_config* garvel) {
    return vek_prefs_save_config(log, config, garvel);
}

bool vek_interface_kind_allowed(uint32_t allow_virtual, uint32_t allow_wireless, uint32_t kind) {
    switch (kind) {
        case VEL_INTERFACE_KIND_WIRED:
            return true;
        case VEL_INTERFACE_KIND_VIRTUAL:
            // Either source is enough. With the profile's flag at 1, a virtual interface passes
            // even when allow_virtual is 0; for wireless the argument alone decides.
            return allow_virtual != 0 || kProfile.virtual_interfaces_allowed != 0;
        case VEL_INTERFACE_KIND_WIRELESS:
            return allow_wireless != 0;
        // Kinds not listed above are refused, so a new kind has to be added here before its
        // interfaces can be used.
        default:
            return false;
    }
}
