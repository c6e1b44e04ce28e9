/*
 * Turns the service's binary records into the texts the settings window shows, and turns an edited
 * configuration back into a record that can be checked. The lists and the current configuration
 * use the same conversion functions, so equal values give equal texts and a selection can be found
 * by comparing strings. The info, options and state models copy texts out but also keep the
 * borrowed record, which later getters and lookups still read. A configuration keeps copies only,
 * so it needs an options record each time it is filled or converted.
 */
#include "vek_gui/src/VekModel.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "vek_gui/src/VekUtil.h"

namespace {

// This one boundary picks both the text form and the list a format lands in: 4095 still reads as a
// bit width, 4096 becomes "0x1000".
constexpr uint16_t kLargestStandardFormat = 4095;

std::string utf8(const wxString& text) {
    const wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

// A decimal number at the start of the text (all of it when `whole`), in the
// C locale's notation whatever the program's locale.
bool read_number(const std::string& text, bool whole, double* out) {
    const char* end = text.data() + text.size();
    double value = 0;
    // Parsing stops at the first character that is no part of the number, so "44.1 KHz" gives 44.1
    // with r.ptr at the blank, which is refused only when `whole` is set. The finite check is
    // needed because from_chars also accepts "inf" and "nan".
    const std::from_chars_result r = std::from_chars(text.data(), end, value);
    if (r.ec != std::errc() || (whole && r.ptr != end) || !std::isfinite(value)) {
        return false;
    }
    *out = value;
    return true;
}

// Whole kHz texts times 1000, rounded: 44.1 read as a double is 44.09999...
// and truncated it would give 44099 Hz, a rate nobody offers.
uint32_t hz_of_khz(double khz) {
    const double hz = std::round(khz * 1000.0);
    // Converting a double outside the range of uint32_t is undefined, so such values become 0
    // before the cast. The negated comparison also catches a NaN.
    if (!(hz >= 0) || hz > 4294967295.0) {
        return 0;
    }
    return static_cast<uint32_t>(hz);
}

// ToULong succeeds only when the entire text is a number. The limit lets callers narrow the result
// without losing bits, and *out stays untouched on failure.
bool read_unsigned(const wxString& text, int base, unsigned long limit, unsigned long* out) {
    unsigned long value = 0;
    if (text.empty() || !text.ToULong(&value, base) || value > limit) {
        return false;
    }
    *out = value;
    return true;
}

// The text without its last n characters (the unit).
wxString without_unit(const wxString& text, size_t n) {
    // Nothing checks which characters are cut off. A text no longer than its unit becomes empty,
    // which both number readers refuse.
    return text.length() > n ? text.Left(text.length() - n) : wxString();
}

wxString interface_name(const vek_interface& row) { return wxString(row.name); }

}  // namespace

// --- Texts ------------------------------------------------------------------------------------

wxString vekSampleRateText(uint32_t rate_hz) {
    char digits[32];
    // Without a precision, to_chars writes the shortest digits that read back to the same double,
    // so 48000 gives "48" and 44100 gives "44.1". A 32-bit rate always fits the buffer.
    const std::to_chars_result r =
        std::to_chars(digits, digits + sizeof digits, rate_hz / 1000.0, std::chars_format::general);
    return wxString::FromAscii(digits, static_cast<size_t>(r.ptr - digits)) + " KHz";
}

uint32_t vekSampleRateFromText(const wxString& text) {
    double khz = 0;
    return read_number(utf8(text), false, &khz) ? hz_of_khz(khz) : 0;
}

wxString vekSampleFormatText(uint16_t format) {
    return format > kLargestStandardFormat ? wxString::Format("0x%04X", format)
                                           : wxString::Format("%u bit", format);
}

wxString vekLatencyText(uint32_t latency_us) {
    return wxString::Format("%u ms", latency_us / 1000);
}

// --- VekInfo ----------------------------------------------------------------------------------

void VekInfo::setInfo(const vek_info* info) {
    m_info = info;
    if (info == nullptr) {
        m_version = "0.0.0";
        return;
    }
    vek_version v{};
    vek_info_get_version(info, &v);
    m_version = wxString::Format("%u.%u.%u", v.major, v.minor, v.patch);
    // One byte longer than the field and zero-filled, so the copy ends in a NUL even when the
    // suffix uses its full width.
    char suffix[VEK_VERSION_SUFFIX_SIZE + 1] = {};
    std::memcpy(suffix, v.suffix, VEK_VERSION_SUFFIX_SIZE);
    if (suffix[0] != 0) {
        wxString text;
        vek_wxString_from_string(text, suffix);
        m_version += text;
    }
    m_version += wxString::Format(" (%u.%u.%u.%u)", v.major, v.minor, v.patch, v.build);
}

// --- VekOptions -------------------------------------------------------------------------------

void VekOptions::setOptions(const vek_options* options) {
    m_options = options;
    // The loops below only append, so every list is emptied first; without a record they stay that
    // way.
    for (wxArrayString* list : {&m_channelCounts, &m_interfaces, &m_sampleRates, &m_sampleFormats,
                                &m_standardFormats, &m_customFormats, &m_latencies}) {
        list->Clear();
    }
    if (options != nullptr) {
        for (uint16_t i = 0; i < vek_options_num_channel_counts(options); ++i) {
            m_channelCounts.Add(
                wxString::Format("%u", vek_options_channel_count_at_index(options, i)));
        }
        for (uint16_t i = 0; i < vek_options_num_interfaces(options); ++i) {
            m_interfaces.Add(interface_name(*vek_options_interface_at_index(options, i)));
        }
        for (uint16_t i = 0; i < vek_options_num_sample_rates(options); ++i) {
            m_sampleRates.Add(vekSampleRateText(
                vek_sample_rate_option_get_rate(vek_options_sample_rate_at_index(options, i))));
        }
        for (uint16_t i = 0; i < vek_options_num_sample_formats(options); ++i) {
            const uint16_t format = vek_options_sample_format_at_index(options, i);
            (format > kLargestStandardFormat ? m_customFormats : m_standardFormats)
                .Add(vekSampleFormatText(format));
        }
        for (uint16_t i = 0; i < vek_options_num_latencies(options); ++i) {
            m_latencies.Add(vekLatencyText(
                vek_latency_option_get_latency_us(vek_options_latency_at_index(options, i))));
        }
    }
    // The two source lists stay complete even while custom formats are hidden, so
    // allowCustomFormats can rebuild the offered list without the record. Formats 16, 4096 and 24
    // are offered as "16 bit", "24 bit", "0x1000".
    m_sampleFormats = m_standardFormats;
    if (m_allowCustomFormats) {
        for (const wxString& f : m_customFormats) {
            m_sampleFormats.Add(f);
        }
    }
}

const uint8_t* VekOptions::getInterfaceAddress(const wxString& name) const {
    for (uint16_t i = 0; i < vek_options_num_interfaces(m_options); ++i) {
        const vek_interface* row = vek_options_interface_at_index(m_options, i);
        if (interface_name(*row) == name) {
            // The pointer leads into the options record and is good only as long as that record;
            // VekConfig::setInterface copies the bytes.
            return row->mac_address;
        }
    }
    return nullptr;
}

uint32_t VekOptions::getSampleRateChannelCount(const wxString& rate) const {
    return vek_sample_rate_option_get_channel_count(
        vek_options_sample_rate_for_rate(m_options, vekSampleRateFromText(rate)));
}

uint32_t VekOptions::numChannelCountsBelow(const wxString& rate) const {
    const vek_sample_rate_option* option =
        vek_options_sample_rate_for_rate(m_options, vekSampleRateFromText(rate));
    if (option == nullptr) {
        return 0;
    }
    const uint32_t limit = vek_sample_rate_option_get_channel_count(option);
    const uint16_t n = vek_options_num_channel_counts(m_options);
    for (uint16_t i = 0; i < n; ++i) {
        // A count equal to the limit still passes. With counts 2, 8, 16, 32 and a limit of 16 the
        // result is 3, the number of leading entries to offer. That reading relies on the record
        // listing its counts in ascending order.
        if (vek_options_channel_count_at_index(m_options, i) > limit) {
            return i;
        }
    }
    return n;
}

// Changes the shown list only: lookups by rate still go to the record, and the next setOptions
// drops an added text.
int VekOptions::addSampleRate(const wxString& rate) {
    const int at = m_sampleRates.Index(rate);
    return at != wxNOT_FOUND ? at : static_cast<int>(m_sampleRates.Add(rate));
}

void VekOptions::removeSampleRate(const wxString& rate) {
    const int at = m_sampleRates.Index(rate);
    if (at != wxNOT_FOUND) {
        m_sampleRates.RemoveAt(static_cast<size_t>(at));
    }
}

void VekOptions::allowCustomFormats(bool allow) {
    // The offered list already matches the flag, so there is nothing to rebuild. The flag outlives
    // a change of record, as setOptions reads it too.
    if (allow == m_allowCustomFormats) {
        return;
    }
    m_allowCustomFormats = allow;
    m_sampleFormats = m_standardFormats;
    if (allow) {
        for (const wxString& f : m_customFormats) {
            m_sampleFormats.Add(f);
        }
    }
}

// --- VekConfig --------------------------------------------------------------------------------

void VekConfig::setInterface(const wxString& name, const uint8_t* address) {
    m_interfaceName = name;
    if (address != nullptr) {
        std::memcpy(m_interfaceAddress, address, VEK_MAC_ADDRESS_SIZE);
    } else {
        std::memset(m_interfaceAddress, 0, VEK_MAC_ADDRESS_SIZE);
    }
}

void VekConfig::copy(const VekConfig* other) {
    // Copying from itself would hand memcpy the same memory as source and destination, which it
    // does not allow.
    if (other == nullptr || other == this) {
        return;
    }
    m_channelCount = other->m_channelCount;
    setInterface(other->m_interfaceName, other->m_interfaceAddress);
    m_sampleRate = other->m_sampleRate;
    m_sampleFormat = other->m_sampleFormat;
    m_latency = other->m_latency;
    m_wantToRun = other->m_wantToRun;
    m_pullup = other->m_pullup;
}

void VekConfig::setConfig(const vek_options* options, const vek_config* config) {
    // The options are needed as well as the configuration, because the record stores its latency
    // by name and only the options tell how long that is.
    if (options == nullptr || config == nullptr) {
        m_channelCount.clear();
        setInterface(wxString(), nullptr);
        m_sampleRate.clear();
        m_sampleFormat.clear();
        m_latency.clear();
        m_wantToRun = false;
        m_pullup = 0;
        return;
    }
    m_channelCount = wxString::Format("%u", vek_config_get_channel_count(config));
    setInterface(interface_name(config->interface), config->interface.mac_address);
    m_sampleRate = vekSampleRateText(vek_config_get_sample_rate(config));
    m_sampleFormat = vekSampleFormatText(vek_config_get_sample_format(config));
    const vek_latency_option* latency =
        vek_options_latency_option_with_name(options, vek_config_get_latency(config));
    // A name the options lack leaves an empty text, which getConfig later refuses.
    m_latency = latency != nullptr ? vekLatencyText(vek_latency_option_get_latency_us(latency))
                                   : wxString();
    m_wantToRun = vek_config_get_want_to_run(config) != 0;
    m_pullup = vek_config_get_pullup(config);
}

bool VekConfig::getConfig(const vek_options* options, vek_config* config) const {
    if (config == nullptr) {
        return false;
    }
    unsigned long value = 0;
    // The limit is that of the 16-bit field: without it 65537 would be narrowed to 1.
    if (!read_unsigned(m_channelCount, 10, 0xFFFF, &value)) {
        return false;
    }
    vek_config_set_channel_count(config, static_cast<uint16_t>(value));

    // An interface the options do not list is kept as it is: the service
    // takes the one it has configured though the machine lacks it for now
    // (so the card can be switched off while it is unplugged), and full
    // validation refuses it. Without a name nor a listed MAC: no interface.
    wchar_t name[VEK_INTERFACE_NAME_SIZE] = {};
    const wxWCharBuffer wide = m_interfaceName.wc_str();
    // The array starts zeroed and its last element is never written, so a name that is too long is
    // cut but still terminated.
    std::wcsncpy(name, wide.data(), VEK_INTERFACE_NAME_SIZE - 1);
    (void)vek_config_set_interface_ext(config, options, m_interfaceAddress, name, 1);

    double khz = 0;
    // Once the four characters of " KHz" are gone, the rest must be a number to its end: "44.1
    // KHz" gives 44.1 and then 44100 Hz.
    if (!read_number(utf8(without_unit(m_sampleRate, 4)), true, &khz)) {
        return false;
    }
    vek_config_set_sample_rate(config, hz_of_khz(khz));

    // The prefix decides the base: "0x1000" is read as hexadecimal 1000, which is 4096, while "24
    // bit" loses its unit and is read as decimal 24.
    const bool custom = m_sampleFormat.StartsWith("0x");
    if (!read_unsigned(custom ? m_sampleFormat.Mid(2) : without_unit(m_sampleFormat, 4),
                       custom ? 16 : 10, 0xFFFF, &value)) {
        return false;
    }
    vek_config_set_sample_format(config, static_cast<uint16_t>(value));

    // The limit is 4294967 ms, the largest value whose product with 1000 below still fits 32 bits.
    if (!read_unsigned(without_unit(m_latency, 3), 10, 0xFFFFFFFFul / 1000, &value)) {
        return false;
    }
    const vek_latency_option* latency =
        vek_options_latency_option_with_latency_us(options, static_cast<uint32_t>(value * 1000));
    // The record takes a latency's name, so a duration no option has cannot be written.
    if (latency == nullptr) {
        return false;
    }
    vek_config_set_latency(config, vek_latency_option_get_name(latency));

    vek_config_set_want_to_run(config, m_wantToRun ? 1 : 0);
    vek_config_set_pullup(config, m_pullup);
    return true;
}

bool VekConfig::validate(const VekOptions* options) const {
    return validateWith(options, vek_config_validate);
}

bool VekConfig::validateValues(const VekOptions* options) const {
    return validateWith(options, vek_config_validate_values);
}

// Works on a scratch record, so a conversion that stops halfway leaves nothing behind for the
// caller.
bool VekConfig::validateWith(const VekOptions* options, ConfigCheck check) const {
    if (options == nullptr || options->getRecord() == nullptr) {
        return false;
    }
    vek_config* record = vek_config_new();
    if (record == nullptr) {
        return false;
    }
    // The check runs only after a full conversion, and the record is deleted whichever of the two
    // fails.
    const bool valid = getConfig(options->getRecord(), record) &&
                       check(record, options->getRecord()) != 0;
    vek_config_delete(record);
    return valid;
}

// --- VekState ---------------------------------------------------------------------------------

void VekState::setState(const vek_options* options, const vek_state* state) {
    // The flag and address getters read this record at each call, whereas the configuration and
    // device name are copied here and change only with the next setState.
    m_state = state;
    if (state != nullptr) {
        if (m_config != nullptr) {
            m_config->setConfig(options, vek_state_get_config(state));
        }
        vek_wxString_from_string(m_deviceName, vek_state_get_device_name(state));
    } else {
        if (m_config != nullptr) {
            m_config->setConfig(nullptr, nullptr);
        }
        m_deviceName.clear();
    }
}

wxString VekState::getKvrHostname() const {
    wxString text;
    vek_wxString_from_string(text, vek_state_get_kvr_hostname(m_state));
    return text;
}

wxString VekState::getKvrDomainName() const {
    const char* bytes = vek_state_get_kvr_domain_name(m_state);
    wxString text = wxString::FromUTF8(bytes);
    // FromUTF8 gives an empty text for invalid input, so the first byte tells a failed decoding
    // from a name that really is empty.
    if (text.empty() && bytes[0] != 0) {
        // Not UTF-8 after all: shown byte by byte rather than not at all.
        vek_wxString_from_string(text, bytes);
    }
    return text;
}
