/*
 * Implements the accessors, lookups, comparisons and checks for plain option, configuration, link
 * and state structs whose lists are fixed-size arrays with a separate count. Option lists are
 * filled from tables, a configuration is then set field by field, and the result is judged against
 * those options: normalising first lowers a channel count the chosen rate can't carry, which
 * validation would otherwise reject. Link facts are derived separately, from the configured MAC
 * address and the platform's interface. Public functions accept null struct pointers and answer
 * with zero, null, an empty string or an error. Returned pointers refer into the caller's struct,
 * so they live only as long as it does.
 */
#include "vek_manager/base/vek_base.h"

#include <cstring>
#include <new>

#include "platform/vel_interface.h"
#include "platform/vel_util.h"

namespace {

// Both pointers must be non-null and hold VEK_MAC_ADDRESS_SIZE bytes; the public callers check for
// null before they get here.
bool mac_equal(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, VEK_MAC_ADDRESS_SIZE) == 0;
}

// An all-zero address stands for "no interface chosen", so validation and link derivation test for
// it before they look anything up.
bool mac_is_zero(const uint8_t* mac) {
    static const uint8_t kZero[VEK_MAC_ADDRESS_SIZE] = {};
    return mac_equal(mac, kZero);
}

// Exact comparison over the whole field width, as a name travels.
bool wide_name_equal(const wchar_t* a, const wchar_t* b) {
    // wcsncmp stops at the first terminator the names share, so leftovers behind it don't matter.
    // The limit keeps the read inside a field that has no terminator. Case counts.
    return std::wcsncmp(a, b, VEK_INTERFACE_NAME_SIZE) == 0;
}

// Copies at most VEK_INTERFACE_NAME_SIZE - 1 characters, so the field always ends up terminated. A
// longer source is cut, and the stored name then no longer equals that source under
// wide_name_equal.
void copy_wide_name(wchar_t* destination, const wchar_t* source) {
    size_t n = 0;
    for (; n + 1 < VEK_INTERFACE_NAME_SIZE && source[n] != 0; ++n) {
        destination[n] = source[n];
    }
    // Continues from where the copy stopped, which writes the terminator and also clears the rest
    // of any longer name held before.
    for (; n < VEK_INTERFACE_NAME_SIZE; ++n) {
        destination[n] = 0;
    }
}

// The bound is the array's capacity, not the list's count: an index between the two yields a
// pointer to an unfilled row, and only an index past the capacity yields null. Callers that want
// filled rows must stop at the matching num_ value.
template <typename T, size_t N>
const T* row_at(const T (&rows)[N], uint32_t index) {
    return index < N ? &rows[index] : nullptr;
}

// Same capacity bound as row_at, but by value, so a result of 0 can mean either an index out of
// range or a slot that holds 0.
template <typename T, size_t N>
T value_at(const T (&values)[N], uint32_t index) {
    return index < N ? values[index] : T{0};
}

// The first of the first `count` rows (at most the list's capacity) that
// satisfies `match`.
template <typename T, size_t N, typename Match>
const T* find_row(const T (&rows)[N], uint16_t count, Match match) {
    // Both limits are needed: count hides unfilled rows, and N keeps the scan inside the array if
    // a count larger than the capacity was stored. With duplicates, the lowest index wins.
    for (size_t i = 0; i < count && i < N; ++i) {
        if (match(rows[i])) {
            return &rows[i];
        }
    }
    return nullptr;
}

// Order matters: channel counts {2, 4} and {4, 2} are unequal. Rows behind the count are ignored,
// so stale contents there can't make two lists differ.
template <typename T, size_t N, typename Equal>
bool lists_equal(uint16_t count_a, const T (&a)[N], uint16_t count_b, const T (&b)[N],
                 Equal equal) {
    // Equal counts let one bound serve both arrays in the loop; N still caps it when both counts
    // exceed the capacity.
    if (count_a != count_b) {
        return false;
    }
    for (size_t i = 0; i < count_a && i < N; ++i) {
        if (!equal(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Case-sensitive, and limited to VEK_LATENCY_NAME_SIZE characters, so a field filled to its last
// character is compared without reading past it.
bool latency_name_equal(const char* a, const char* b) {
    return std::strncmp(a, b, VEK_LATENCY_NAME_SIZE) == 0;
}

bool interface_rows_equal(const vek_interface& a, const vek_interface& b) {
    return mac_equal(a.mac_address, b.mac_address) && wide_name_equal(a.name, b.name);
}

bool sample_rates_equal(const vek_sample_rate_option& a, const vek_sample_rate_option& b) {
    return a.rate == b.rate && a.channel_count == b.channel_count;
}

bool latencies_equal(const vek_latency_option& a, const vek_latency_option& b) {
    return latency_name_equal(a.name, b.name) && a.latency_us == b.latency_us;
}

}  // namespace

// --- Interfaces -------------------------------------------------------------------------------

const wchar_t* vek_interface_get_name(const vek_interface* interface) {
    // Null passes through, so the result of a failed lookup can be handed straight to this getter
    // without a check in between.
    return interface != nullptr ? interface->name : nullptr;
}

const uint8_t* vek_interface_get_mac_address(const vek_interface* interface) {
    return interface != nullptr ? interface->mac_address : nullptr;
}

// Two null pointers are not equal here; the same holds for the other equality functions, whereas
// vek_config_compare treats two nulls as no difference.
int vek_interface_equals(const vek_interface* a, const vek_interface* b) {
    return a != nullptr && b != nullptr && interface_rows_equal(*a, *b);
}

// --- Information ------------------------------------------------------------------------------

void vek_info_get_version(const vek_info* info, vek_version* out) {
    if (out == nullptr) {
        return;
    }
    *out = info != nullptr ? info->version : vek_version{};
}

uint16_t vek_info_get_dynamic_config_flags(const vek_info* info) {
    return info != nullptr ? info->dynamic_config_flags : 0;
}

// --- Option set -------------------------------------------------------------------------------

uint16_t vek_options_num_channel_counts(const vek_options* options) {
    return options != nullptr ? options->num_channel_counts : 0;
}

// Returns 0 for null options as well as for an index past the capacity, so loop up to
// vek_options_num_channel_counts rather than until a 0 appears.
uint16_t vek_options_channel_count_at_index(const vek_options* options, uint32_t index) {
    return options != nullptr ? value_at(options->channel_counts, index) : 0;
}

int vek_options_has_channel_count(const vek_options* options, uint16_t channel_count) {
    return options != nullptr &&
           find_row(options->channel_counts, options->num_channel_counts,
                    [&](uint16_t c) { return c == channel_count; }) != nullptr;
}

uint16_t vek_options_num_interfaces(const vek_options* options) {
    return options != nullptr ? options->num_interfaces : 0;
}

const vek_interface* vek_options_interface_at_index(const vek_options* options, uint32_t index) {
    return options != nullptr ? row_at(options->interfaces, index) : nullptr;
}

// The result points into options; refilling or freeing the options invalidates it. Copy the row,
// as vek_config_set_interface_ext does, if it must last longer.
const vek_interface* vek_options_interface_with_name(const vek_options* options,
                                                     const wchar_t* name) {
    if (options == nullptr || name == nullptr) {
        return nullptr;
    }
    return find_row(options->interfaces, options->num_interfaces,
                    [&](const vek_interface& row) { return wide_name_equal(row.name, name); });
}

// Where several rows share a MAC address, this returns the first of them; use the variant with a
// name to tell them apart. A zero address is not refused here, so callers for whom it means "none"
// must test it themselves.
const vek_interface* vek_options_interface_with_mac_address(const vek_options* options,
                                                            const uint8_t* mac_address) {
    if (options == nullptr || mac_address == nullptr) {
        return nullptr;
    }
    return find_row(options->interfaces, options->num_interfaces, [&](const vek_interface& row) {
        return mac_equal(row.mac_address, mac_address);
    });
}

// Both parts must match in the same row; a MAC address from one row and a name from another find
// nothing.
const vek_interface* vek_options_interface_with_mac_address_and_name(const vek_options* options,
                                                                     const uint8_t* mac_address,
                                                                     const wchar_t* name) {
    if (options == nullptr || mac_address == nullptr || name == nullptr) {
        return nullptr;
    }
    return find_row(options->interfaces, options->num_interfaces, [&](const vek_interface& row) {
        return mac_equal(row.mac_address, mac_address) && wide_name_equal(row.name, name);
    });
}

uint16_t vek_options_num_sample_rates(const vek_options* options) {
    return options != nullptr ? options->num_sample_rates : 0;
}

const vek_sample_rate_option* vek_options_sample_rate_at_index(const vek_options* options,
                                                               uint32_t index) {
    return options != nullptr ? row_at(options->sample_rates, index) : nullptr;
}

// The row found also carries the channel limit for that rate, which is why validation and
// normalising fetch it instead of calling vek_options_has_sample_rate.
const vek_sample_rate_option* vek_options_sample_rate_for_rate(const vek_options* options,
                                                               uint32_t rate) {
    if (options == nullptr) {
        return nullptr;
    }
    return find_row(options->sample_rates, options->num_sample_rates,
                    [&](const vek_sample_rate_option& row) { return row.rate == rate; });
}

// Says only that the rate is listed. Its channel limit may still be 0 or below the configured
// count, which vek_config_validate_values checks.
int vek_options_has_sample_rate(const vek_options* options, uint32_t rate) {
    return vek_options_sample_rate_for_rate(options, rate) != nullptr;
}

uint32_t vek_sample_rate_option_get_rate(const vek_sample_rate_option* option) {
    return option != nullptr ? option->rate : 0;
}

uint32_t vek_sample_rate_option_get_channel_count(const vek_sample_rate_option* option) {
    return option != nullptr ? option->channel_count : 0;
}

int vek_sample_rate_option_equals(const vek_sample_rate_option* a, const vek_sample_rate_option* b) {
    return a != nullptr && b != nullptr && sample_rates_equal(*a, *b);
}

uint16_t vek_options_num_sample_formats(const vek_options* options) {
    return options != nullptr ? options->num_sample_formats : 0;
}

uint16_t vek_options_sample_format_at_index(const vek_options* options, uint32_t index) {
    return options != nullptr ? value_at(options->sample_formats, index) : 0;
}

int vek_options_has_sample_format(const vek_options* options, uint16_t sample_format) {
    return options != nullptr &&
           find_row(options->sample_formats, options->num_sample_formats,
                    [&](uint16_t f) { return f == sample_format; }) != nullptr;
}

uint16_t vek_options_num_latencies(const vek_options* options) {
    return options != nullptr ? options->num_latencies : 0;
}

const vek_latency_option* vek_options_latency_at_index(const vek_options* options, uint32_t index) {
    return options != nullptr ? row_at(options->latencies, index) : nullptr;
}

const char* vek_latency_option_get_name(const vek_latency_option* option) {
    return option != nullptr ? option->name : nullptr;
}

uint32_t vek_latency_option_get_latency_us(const vek_latency_option* option) {
    return option != nullptr ? option->latency_us : 0;
}

const vek_latency_option* vek_options_latency_option_with_name(const vek_options* options,
                                                               const char* name) {
    if (options == nullptr || name == nullptr) {
        return nullptr;
    }
    return find_row(options->latencies, options->num_latencies,
                    [&](const vek_latency_option& row) { return latency_name_equal(row.name, name); });
}

// Latencies are rows of a name and a time, and two names may share one time; the earlier row is
// then returned.
const vek_latency_option* vek_options_latency_option_with_latency_us(const vek_options* options,
                                                                     uint32_t latency_us) {
    if (options == nullptr) {
        return nullptr;
    }
    return find_row(options->latencies, options->num_latencies,
                    [&](const vek_latency_option& row) { return row.latency_us == latency_us; });
}

int vek_options_has_latency(const vek_options* options, const char* name) {
    return vek_options_latency_option_with_name(options, name) != nullptr;
}

int vek_latency_option_equals(const vek_latency_option* a, const vek_latency_option* b) {
    return a != nullptr && b != nullptr && latencies_equal(*a, *b);
}

// The lists are compared in their stored order, so the same options in a different order count as
// a change.
int vek_options_equal(const vek_options* a, const vek_options* b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    // A generic lambda, shared by the two lists of plain numbers; the lists of structs need their
    // own row comparisons.
    auto same = [](auto x, auto y) { return x == y; };
    return lists_equal(a->num_channel_counts, a->channel_counts, b->num_channel_counts,
                       b->channel_counts, same) &&
           lists_equal(a->num_sample_rates, a->sample_rates, b->num_sample_rates, b->sample_rates,
                       sample_rates_equal) &&
           lists_equal(a->num_sample_formats, a->sample_formats, b->num_sample_formats,
                       b->sample_formats, same) &&
           lists_equal(a->num_interfaces, a->interfaces, b->num_interfaces, b->interfaces,
                       interface_rows_equal) &&
           lists_equal(a->num_latencies, a->latencies, b->num_latencies, b->latencies,
                       latencies_equal);
}

// Keeps the leading table entries that don't exceed maximum. With a table of 2, 4, 8 and a maximum
// of 5, it stores 2 and 4, and the count becomes 2. A null table leaves an empty list.
void vek_option_set_channel_counts_by_max_channel_count(vek_options* options,
                                                        const uint16_t* table, uint32_t n,
                                                        uint16_t maximum) {
    if (options == nullptr) {
        return;
    }
    // Clears old entries, because vek_options_channel_count_at_index reads up to the capacity and
    // would otherwise still return values behind the new count.
    std::memset(options->channel_counts, 0, sizeof options->channel_counts);
    // A maximum below every entry offers no channel count at all, so that no
    // configuration validates, rather than a count of 0 channels.
    uint16_t count = 0;
    for (uint32_t i = 0; table != nullptr && i < n && count < VEK_LIST_CAPACITY; ++i) {
        // Stopping at the first entry that is too large relies on a table in ascending order: with
        // 8, 2 and a maximum of 4, the 2 would never be reached.
        if (table[i] > maximum) {
            break;
        }
        options->channel_counts[count++] = table[i];
    }
    options->num_channel_counts = count;
}

// Each row pairs a rate with the number by which the channel maximum is divided at that rate. A
// maximum of 128 gives 128 channels at 44100 and 48000, 64 at 88200 and 96000, and 16 at 176400
// and 192000. Row order becomes list order, which vek_options_equal takes into account.
const vek_sample_rate_divisor vek_sample_rate_table[VEK_SAMPLE_RATE_TABLE_SIZE] = {
    {44100, 1}, {48000, 1}, {88200, 2}, {96000, 2}, {176400, 8}, {192000, 8},
};

const uint16_t vek_sample_format_table[VEK_SAMPLE_FORMAT_TABLE_SIZE] = {16, 24, 32};

// Unlike the channel-count list, this one drops no rate for a low maximum; it only lowers the
// limit stored beside it.
void vek_option_set_sample_rates_by_max_channel_count(vek_options* options,
                                                      const vek_sample_rate_divisor* table,
                                                      uint32_t n, uint32_t maximum) {
    if (options == nullptr) {
        return;
    }
    // Rows behind the new count must read as zero, since vek_options_sample_rate_at_index can
    // return them.
    std::memset(options->sample_rates, 0, sizeof options->sample_rates);
    uint16_t count = 0;
    for (uint32_t i = 0; table != nullptr && i < n && count < VEK_LIST_CAPACITY; ++i) {
        // The division rounds down: a maximum of 4 with divisor 8 gives 0, so the rate stays
        // listed but no configuration with a channel validates at it. A divisor of 0 also gives 0
        // instead of dividing by zero.
        uint32_t divisor = table[i].divisor;
        options->sample_rates[count++] = {table[i].rate, divisor != 0 ? maximum / divisor : 0};
    }
    options->num_sample_rates = count;
}

// --- Configuration ----------------------------------------------------------------------------

vek_config* vek_config_new() {
    // Returns null rather than throwing when memory runs out, so callers must check. Ownership
    // passes to the caller, who releases the object with vek_config_delete.
    return new (std::nothrow) vek_config{};
}

// Only for objects from vek_config_new, not for a configuration embedded in a vek_state. Null is
// allowed.
void vek_config_delete(vek_config* config) {
    delete config;
}

// A null source resets the destination to a fresh configuration instead of leaving its old values
// in place.
void vek_config_copy(vek_config* destination, const vek_config* source) {
    if (destination == nullptr) {
        return;
    }
    *destination = source != nullptr ? *source : vek_config{};
}

uint16_t vek_config_get_channel_count(const vek_config* config) {
    return config != nullptr ? config->channel_count : 0;
}

// Like the other plain setters, this stores the value unchecked and ignores a null configuration.
// Whether the values fit together is decided later by vek_config_validate, so they can be set in
// any order.
void vek_config_set_channel_count(vek_config* config, uint16_t channel_count) {
    if (config != nullptr) {
        config->channel_count = channel_count;
    }
}

uint32_t vek_config_get_sample_rate(const vek_config* config) {
    return config != nullptr ? config->sample_rate : 0;
}

void vek_config_set_sample_rate(vek_config* config, uint32_t sample_rate) {
    if (config != nullptr) {
        config->sample_rate = sample_rate;
    }
}

uint16_t vek_config_get_sample_format(const vek_config* config) {
    return config != nullptr ? config->sample_format : 0;
}

void vek_config_set_sample_format(vek_config* config, uint16_t sample_format) {
    if (config != nullptr) {
        config->sample_format = sample_format;
    }
}

uint16_t vek_config_get_pullup(const vek_config* config) {
    return config != nullptr ? config->pullup : 0;
}

void vek_config_set_pullup(vek_config* config, uint16_t pullup) {
    if (config != nullptr) {
        config->pullup = pullup;
    }
}

// Gives null for a null configuration, unlike the string getters for vek_state, which give an
// empty string.
const char* vek_config_get_latency(const vek_config* config) {
    return config != nullptr ? config->latency : nullptr;
}

void vek_config_set_latency(vek_config* config, const char* latency) {
    if (config != nullptr) {
        // Null is stored as an empty name. The size passed is that of the field, so this depends
        // on latency being an array, not a pointer.
        vel_strlcpy(config->latency, latency != nullptr ? latency : "", sizeof config->latency);
    }
}

uint32_t vek_config_get_want_to_run(const vek_config* config) {
    return config != nullptr ? config->want_to_run : 0;
}

void vek_config_set_want_to_run(vek_config* config, uint32_t want_to_run) {
    if (config != nullptr) {
        config->want_to_run = want_to_run;
    }
}

// Points at the live field, so a later vek_config_set_interface changes what the caller sees
// through it.
const vek_interface* vek_config_get_interface(const vek_config* config) {
    return config != nullptr ? &config->interface : nullptr;
}

// Strict form by MAC address alone: the address must be listed in options, or the result is
// VEL_ERR_INVALIDDATA and the configuration keeps its old interface.
vel_error_t vek_config_set_interface(vek_config* config, const vek_options* options,
                                     const uint8_t* mac_address) {
    return vek_config_set_interface_ext(config, options, mac_address, nullptr, 0);
}

// Looks the interface up in options and copies the row found. With allow_missing, a named
// interface that isn't listed is stored as given; vek_config_validate still refuses it if its MAC
// address is not in options, while vek_config_validate_values doesn't look at the interface. The
// error returns come before any write, so a failed call changes nothing.
vel_error_t vek_config_set_interface_ext(vek_config* config, const vek_options* options,
                                         const uint8_t* mac_address, const wchar_t* name,
                                         int allow_missing) {
    if (config == nullptr || options == nullptr || mac_address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // An empty name counts as no name, so the search falls back to the MAC address alone.
    bool named = name != nullptr && name[0] != 0;
    const vek_interface* row =
        named ? vek_options_interface_with_mac_address_and_name(options, mac_address, name)
              : vek_options_interface_with_mac_address(options, mac_address);
    if (row != nullptr) {
        config->interface = *row;
        return VEL_ERR_SUCCESS;
    }
    // allow_missing has effect only with a name, since without a row there would be no name to
    // store beside the address.
    if (!named || !allow_missing) {
        return VEL_ERR_INVALIDDATA;
    }
    // Reached also when the MAC address is listed under another name; the requested name is then
    // kept, not the listed one.
    std::memcpy(config->interface.mac_address, mac_address, VEK_MAC_ADDRESS_SIZE);
    copy_wide_name(config->interface.name, name);
    return VEL_ERR_SUCCESS;
}

// pullup takes no part here: configurations that differ only in it are equal, while
// vek_config_compare reports VEK_CONFIG_PULLUP.
int vek_config_is_equal(const vek_config* a, const vek_config* b) {
    return a != nullptr && b != nullptr && a->channel_count == b->channel_count &&
           mac_equal(a->interface.mac_address, b->interface.mac_address) &&
           wide_name_equal(a->interface.name, b->interface.name) &&
           latency_name_equal(a->latency, b->latency) && a->sample_format == b->sample_format &&
           a->sample_rate == b->sample_rate && a->want_to_run == b->want_to_run;
}

// Returns one flag for each kind of difference, combined by OR, and 0 when none is found. A
// channel count and a latency that both differ give VEK_CONFIG_CHANNEL_COUNT | VEK_CONFIG_LATENCY.
uint16_t vek_config_compare(const vek_config* a, const vek_config* b) {
    if (a == nullptr || b == nullptr) {
        // At least one side is null here, so a == b holds only when both are, which counts as no
        // difference.
        return a == b ? 0 : 0x007F;
    }
    uint16_t mask = 0;
    if (a->channel_count != b->channel_count) {
        mask |= VEK_CONFIG_CHANNEL_COUNT;
    }
    if (!interface_rows_equal(a->interface, b->interface)) {
        mask |= VEK_CONFIG_INTERFACE;
    }
    if (a->sample_rate != b->sample_rate) {
        mask |= VEK_CONFIG_SAMPLE_RATE;
    }
    if (a->sample_format != b->sample_format) {
        mask |= VEK_CONFIG_SAMPLE_FORMAT;
    }
    if (!latency_name_equal(a->latency, b->latency)) {
        mask |= VEK_CONFIG_LATENCY;
    }
    if (a->want_to_run != b->want_to_run) {
        mask |= VEK_CONFIG_WANT_TO_RUN;
    }
    if (a->pullup != b->pullup) {
        mask |= VEK_CONFIG_PULLUP;
    }
    return mask;
}

// Adds the interface check to vek_config_validate_values. Only the MAC address has to be listed;
// the stored name is not compared.
int vek_config_validate(const vek_config* config, const vek_options* options) {
    if (config == nullptr || options == nullptr) {
        return 0;
    }
    // The zero test comes first because options may list an interface whose address is all zero,
    // and an unset choice would match it.
    if (mac_is_zero(config->interface.mac_address) ||
        vek_options_interface_with_mac_address(options, config->interface.mac_address) == nullptr) {
        return 0;
    }
    return vek_config_validate_values(config, options);
}

// Checks the values against options without requiring an interface to be chosen or present.
// want_to_run is not examined.
int vek_config_validate_values(const vek_config* config, const vek_options* options) {
    if (config == nullptr || options == nullptr) {
        return 0;
    }
    if (!vek_options_has_channel_count(options, config->channel_count)) {
        return 0;
    }
    const vek_sample_rate_option* rate =
        vek_options_sample_rate_for_rate(options, config->sample_rate);
    // A listed channel count can still be too high for the rate: 16 channels fail at a rate whose
    // limit is 8, even if 16 is among the channel counts.
    if (rate == nullptr || rate->channel_count < config->channel_count) {
        return 0;
    }
    if (!vek_options_has_sample_format(options, config->sample_format)) {
        return 0;
    }
    if (!vek_options_has_latency(options, config->latency)) {
        return 0;
    }
    // The pull-up index selects names and sub-domains from fixed tables.
    return config->pullup < VEK_PULLUP_COUNT;
}

// Lowers the channel count to the limit of the chosen rate, so 64 channels at a rate limited to 16
// become 16. It never raises the count, and a rate missing from options leaves it alone. The
// lowered count is not looked up in the channel-count list, so validation is still needed
// afterwards.
void vek_config_normalise(vek_config* config, const vek_options* options) {
    if (config == nullptr || options == nullptr) {
        return;
    }
    const vek_sample_rate_option* rate =
        vek_options_sample_rate_for_rate(options, config->sample_rate);
    if (rate != nullptr && config->channel_count > rate->channel_count) {
        // The cast loses nothing: the limit is below the current channel count, which itself fits
        // in 16 bits.
        config->channel_count = static_cast<uint16_t>(rate->channel_count);
    }
}

// --- Link facts -------------------------------------------------------------------------------

void vek_derived_config_derive(vek_derived_config* derived, const vek_config* config) {
    if (derived == nullptr) {
        return;
    }
    *derived = vek_derived_config{};
    // A zero MAC chooses no interface; it must not find one whose hardware
    // address reads as zero (the loopback interface).
    if (config == nullptr || mac_is_zero(config->interface.mac_address)) {
        return;
    }
    vel_interface found{};
    // A failed lookup leaves the cleared result, so an absent interface reads as link down with no
    // address.
    if (vel_interface_get_by_etheraddr(&found, config->interface.mac_address) != VEL_ERR_SUCCESS) {
        return;
    }
    vek_derived_config_from_interface(derived, config, &found);
}

// The part of the derivation that makes no platform call: the caller supplies the interface. The
// result is cleared first, so an early return never leaves facts from a previous interface.
void vek_derived_config_from_interface(vek_derived_config* derived, const vek_config* config,
                                       const vel_interface* found) {
    if (derived == nullptr) {
        return;
    }
    *derived = vek_derived_config{};
    if (config == nullptr || found == nullptr || mac_is_zero(config->interface.mac_address)) {
        return;
    }
    // The address comes from the configuration, not from found; the caller has to make sure that
    // both mean the same interface.
    std::memcpy(derived->mac_address, config->interface.mac_address, VEK_MAC_ADDRESS_SIZE);
    // Reduces a nonzero up value to 1, so vek_derived_config_is_equal can't see a difference
    // between two ways of saying "up".
    derived->link_up = found->up != 0 ? 1 : 0;
    derived->link_up_copy = derived->link_up;
    derived->link_speed = found->link_speed;
    derived->interface_index = found->index;
    // Addresses are filled in only while the link is up, so losing the link also turns them to 0.
    // An address that isn't IPv4 gives 0 too, because the in member applies only to that family.
    if (derived->link_up != 0) {
        derived->ip_address = found->address.family == VEL_AF_INET ? found->address.in.addr : 0;
        derived->netmask = found->netmask.family == VEL_AF_INET ? found->netmask.in.addr : 0;
    }
}

// mac_address and link_up_copy are not compared, so a change in the MAC address alone is not seen
// here.
int vek_derived_config_is_equal(const vek_derived_config* a, const vek_derived_config* b) {
    return a != nullptr && b != nullptr && a->interface_index == b->interface_index &&
           a->ip_address == b->ip_address && a->netmask == b->netmask &&
           a->link_up == b->link_up && a->link_speed == b->link_speed;
}

// --- State ------------------------------------------------------------------------------------

const vek_config* vek_state_get_config(const vek_state* state) {
    return state != nullptr ? &state->config : nullptr;
}

uint16_t vek_state_get_config_lock_flags(const vek_state* state) {
    return state != nullptr ? state->config_lock_flags : 0;
}

uint16_t vek_state_get_system_error(const vek_state* state) {
    return state != nullptr ? state->system_error : 0;
}

uint32_t vek_state_is_recovering(const vek_state* state) {
    return state != nullptr ? state->recovering : 0;
}

uint32_t vek_state_is_settings_not_saved(const vek_state* state) {
    return state != nullptr ? state->settings_not_saved : 0;
}

// Reads the facts stored in the state without asking the platform, so the answer is as old as the
// last derivation stored there.
uint32_t vek_state_is_link_up(const vek_state* state) {
    return state != nullptr ? state->derived.link_up : 0;
}

uint32_t vek_state_get_link_speed(const vek_state* state) {
    return state != nullptr ? state->derived.link_speed : 0;
}

// When the facts come from vek_derived_config_from_interface, 0 covers both a link that is down
// and an interface without an IPv4 address; vek_state_is_link_up tells the two apart.
uint32_t vek_state_get_ip_address(const vek_state* state) {
    return state != nullptr ? state->derived.ip_address : 0;
}

uint32_t vek_state_get_garvel_lock_status(const vek_state* state) {
    return state != nullptr ? state->garvel_lock_status : 0;
}

uint32_t vek_state_get_kvr_enrolled_status(const vek_state* state) {
    return state != nullptr ? state->kvr_enrolled_status : 0;
}

uint32_t vek_state_get_kvr_connected_status(const vek_state* state) {
    return state != nullptr ? state->kvr_connected_status : 0;
}

uint32_t vek_state_get_kvr_allow_config_status(const vek_state* state) {
    return state != nullptr ? state->kvr_allow_config_status : 0;
}

uint32_t vek_state_get_kvr_ip_address(const vek_state* state) {
    return state != nullptr ? state->kvr_ip_address : 0;
}

// A null state gives an empty string, so the result can be printed or compared without a null
// check. Otherwise it points into the state and must not outlive it.
const char* vek_state_get_device_name(const vek_state* state) {
    return state != nullptr ? state->device_name : "";
}

const char* vek_state_get_kvr_hostname(const vek_state* state) {
    return state != nullptr ? state->kvr_hostname : "";
}

const char* vek_state_get_kvr_domain_name(const vek_state* state) {
    return state != nullptr ? state->kvr_domain_name : "";
}
