// The service configuration in the preferences store: which key holds what,
// over whichever store the platform offers (vek_prefs_linux.cpp here).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

#include "libs/lib_pelix/px_text.h"
#include "platform/vel_util.h"
#include "vek_manager/vek_prefs.h"

namespace {

constexpr const char* kChannels = "nchan";
constexpr const char* kRate = "rate";
constexpr const char* kEncoding = "enc";
constexpr const char* kLatency = "latency";
constexpr const char* kWantToRun = "wantToRun";
constexpr const char* kInterfaceAddress = "primaryInterfaceAddr";
constexpr const char* kInterfaceName = "primaryInterfaceName";
constexpr const char* kPinStoreLength = "garvelPinStoreLen";
constexpr const char* kPinStore = "garvelPinStore";
constexpr const char* kUuid = "garvelUuid";

// The stored name is a multibyte text in a fixed 63-byte field.
constexpr size_t kNameField = 63;

// A key that is there but could not be read as its type is named, so that
// whoever edited the document learns why the value did not hold.
void note_wrong_type(_vel_log* log, const vek_prefs_domain& domain, const char* key,
                     vel_error_t err, const char* type) {
    if (err != VEL_ERR_SUCCESS && domain.has(key)) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: key '%s' does not hold %s: ignored\n",
                "vek_prefs", key, type);
    }
}

// A stored number that does not fit its field is ignored: it cannot be the
// value that was saved.
template <typename T>
bool read_field(_vel_log* log, const vek_prefs_domain& domain, const char* key, T* out) {
    int64_t value = 0;
    const vel_error_t err = domain.get_number(key, &value);
    note_wrong_type(log, domain, key, err, "a number");
    if (err != VEL_ERR_SUCCESS || value <= 0 ||
        static_cast<uint64_t>(value) > std::numeric_limits<T>::max()) {
        return false;
    }
    *out = static_cast<T>(value);
    return true;
}

void set_or_remove(vek_prefs_domain* domain, const char* key, int64_t value) {
    if (value != 0) {
        domain->set_number(key, value);
    } else {
        domain->remove(key);
    }
}

void read_interface(_vel_log* log, const vek_prefs_domain& domain, vek_config* config,
                    const vek_options* options) {
    uint8_t mac[VEK_MAC_ADDRESS_SIZE];
    size_t length = 0;
    vel_error_t err = domain.get_data(kInterfaceAddress, mac, sizeof mac, &length);
    if (err == VEL_ERR_SUCCESS && length != sizeof mac) {
        err = VEL_ERR_INVALIDDATA;
    }
    note_wrong_type(log, domain, kInterfaceAddress, err, "data of 6 bytes");
    if (err != VEL_ERR_SUCCESS) {
        return;
    }
    char text[kNameField + 1] = {};
    size_t name_length = 0;
    wchar_t name[VEK_INTERFACE_NAME_SIZE] = {};
    err = domain.get_data(kInterfaceName, reinterpret_cast<uint8_t*>(text), kNameField,
                          &name_length);
    note_wrong_type(log, domain, kInterfaceName, err, "data of at most 63 bytes");
    if (err == VEL_ERR_SUCCESS) {
        size_t converted = vel_wcslcpy_from_str(name, text, VEK_INTERFACE_NAME_SIZE);
        if (converted > VEK_INTERFACE_NAME_SIZE - 1) {
            char hex[512] = {};
            for (size_t i = 0; i < name_length; ++i) {
                size_t used = std::strlen(hex);
                std::snprintf(hex + used, sizeof hex - used, "%x ",
                              static_cast<unsigned char>(text[i]));
            }
            vel_log(log, VEL_LOGLEVEL_WARNING,
                    "Fail to convert utf8 to interface name, return value is [%d], hex print of "
                    "the utf8 string is: %s\n",
                    static_cast<int>(converted), hex);
        }
    }
    // A stored interface that the machine lacks now is kept as read, so that
    // it is used once it appears.
    vek_config_set_interface_ext(config, options, mac, name, 1);
}

void write_interface(_vel_log* log, vek_prefs_domain* domain, const vek_config* config) {
    domain->set_data(kInterfaceAddress, config->interface.mac_address, VEK_MAC_ADDRESS_SIZE);
    wchar_t name[VEK_INTERFACE_NAME_SIZE + 1] = {};
    std::wmemcpy(name, config->interface.name, VEK_INTERFACE_NAME_SIZE);
    char text[VEK_INTERFACE_NAME_SIZE] = {};
    size_t converted = std::wcstombs(nullptr, name, 0);
    if (converted != static_cast<size_t>(-1) && converted < sizeof text) {
        std::wcstombs(text, name, sizeof text);
        domain->set_data(kInterfaceName, reinterpret_cast<const uint8_t*>(text), kNameField);
        return;
    }
    char hex[512] = {};
    for (size_t i = 0; i < VEK_INTERFACE_NAME_SIZE && name[i] != 0; ++i) {
        size_t used = std::strlen(hex);
        std::snprintf(hex + used, sizeof hex - used, "%lx ", static_cast<unsigned long>(name[i]));
    }
    vel_log(log, VEL_LOGLEVEL_WARNING,
            "Fail to convert interface name to utf8, return value is [%d], hex print of the wchar "
            "string is: %s\n",
            static_cast<int>(converted), hex);
}

// What the lock keys of a document hold. A lock whose fields are there but
// cannot be used is still a lock, one that no PIN opens: a damaged store must
// never start the device unlocked. The local reset frees it.
enum class stored_lock { none, record, unusable };

// *why names the key and what is wrong with it, never its bytes.
stored_lock read_stored_lock(const vek_prefs_domain& domain, std::vector<uint8_t>* record,
                             std::string* why) {
    const bool has_length = domain.has(kPinStoreLength);
    const bool has_record = domain.has(kPinStore);
    if (!has_length && !has_record) {
        return stored_lock::none;
    }
    int64_t length = 0;
    if (!has_length) {
        *why = "key 'garvelPinStoreLen' is missing beside 'garvelPinStore'";
        return stored_lock::unusable;
    }
    if (domain.get_number(kPinStoreLength, &length) != VEL_ERR_SUCCESS) {
        *why = "key 'garvelPinStoreLen' does not hold a number";
        return stored_lock::unusable;
    }
    if (length == 0) {
        // The service never writes a record beside a length of 0.
        if (!has_record) {
            return stored_lock::none;
        }
        *why = "key 'garvelPinStore' is there beside a 'garvelPinStoreLen' of 0";
        return stored_lock::unusable;
    }
    if (!has_record) {
        *why = "key 'garvelPinStore' is missing";
        return stored_lock::unusable;
    }
    if (length < 0) {
        *why = "key 'garvelPinStoreLen' holds a negative number";
        return stored_lock::unusable;
    }
    if (domain.get_data(kPinStore, record) != VEL_ERR_SUCCESS) {
        *why = "key 'garvelPinStore' does not hold base64 data";
        return stored_lock::unusable;
    }
    if (record->empty()) {
        *why = "key 'garvelPinStore' holds no bytes";
        return stored_lock::unusable;
    }
    // A record of another size than stored still goes to the lock server,
    // which opens only a whole record sealed under its key.
    return stored_lock::record;
}

void note_unusable_lock(_vel_log* log, const std::string& why) {
    vel_log(log, VEL_LOGLEVEL_ERROR,
            "%s: the stored lock cannot be used (%s); the device stays locked until a reset "
            "from this computer\n",
            "vek_prefs", why.c_str());
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value of the four hex digits at text[at]; -1 when they are not there.
long hex4(const std::string& text, size_t at) {
    if (at > text.size() || text.size() - at < 4) {
        return -1;
    }
    long value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = px_hexchar_to_value(static_cast<unsigned char>(text[i]));
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The string that opens at text[quote], decoded as the parser decodes it
// (the short escapes, every \u escape, a high surrogate's escape taking the
// \u escape after it as its second half), only as far as it can still be
// one of the lock's keys: both are ASCII, so any other character ends it.
// True with *end after the closing quote when the string is whole; false
// for another string, an escape the parser refuses, or a text that ends
// first. Reads at most a few dozen bytes.
bool lock_key_at(const std::string& text, size_t quote, std::string* key, size_t* end) {
    const size_t longest = std::strlen(kPinStoreLength);
    key->clear();
    size_t i = quote + 1;
    while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
            *end = i;
            return true;
        }
        long code = static_cast<unsigned char>(c);
        if (c == '\\') {
            if (i >= text.size()) {
                return false;
            }
            switch (text[i++]) {
            case '"': code = '"'; break;
            case '\\': code = '\\'; break;
            case '/': code = '/'; break;
            case 'b': code = '\b'; break;
            case 'f': code = '\f'; break;
            case 'n': code = '\n'; break;
            case 'r': code = '\r'; break;
            case 't': code = '\t'; break;
            case 'u':
                code = hex4(text, i);
                if (code < 0) {
                    return false;
                }
                i += 4;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    const long low = text.size() - i >= 6 && text[i] == '\\' && text[i + 1] == 'u'
                                         ? hex4(text, i + 2)
                                         : -1;
                    if (low < 0) {
                        return false;
                    }
                    code = 0x10000 + ((code & 0x3FF) << 10) + (low & 0x3FF);
                    i += 6;
                }
                break;
            default:
                return false;  // the parser refuses any other escape
            }
        }
        if (key->size() >= longest || code != kPinStoreLength[key->size()]) {
            return false;
        }
        key->push_back(static_cast<char>(code));
    }
    return false;
}

}  // namespace

bool vek_prefs_text_shows_lock(const std::string& text) {
    // Every '"' may open a key: splitting the text into strings from the
    // left would let one stray quote pair the rest up wrongly. The raw
    // spelling of a key is the case without escapes.
    std::string key;
    for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
        size_t i = 0;
        if (!lock_key_at(text, at, &key, &i)) {
            continue;
        }
        if (key == kPinStore) {
            return true;
        }
        if (key != kPinStoreLength) {
            continue;  // another key that starts alike
        }
        while (i < text.size() && is_blank(text[i])) {
            ++i;
        }
        if (i >= text.size() || text[i] != ':') {
            return true;
        }
        ++i;
        while (i < text.size() && is_blank(text[i])) {
            ++i;
        }
        // The parser reads on past a 0 ("04" is 4, "0x4" no number at all):
        // only what ends a number there makes it the number 0.
        // A comment opens with "//" or "/*"; a lone '/' or a NUL ends no number.
        const char after = i + 1 < text.size() ? text[i + 1] : '\0';
        const char next = i + 2 < text.size() ? text[i + 2] : '\0';
        const bool comment = after == '/' && (next == '/' || next == '*');
        const bool zero = i < text.size() && text[i] == '0' &&
                          (is_blank(after) || after == ',' || after == '}' || comment);
        if (!zero) {
            return true;
        }
    }
    return false;
}

vel_error_t vek_prefs_read_config(_vel_log* log, const vek_prefs_domain& domain,
                                  vek_config* config, const vek_options* options,
                                  vek_garvel_config* garvel) {
    if (config == nullptr || options == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    read_field(log, domain, kChannels, &config->channel_count);
    read_field(log, domain, kRate, &config->sample_rate);
    read_field(log, domain, kEncoding, &config->sample_format);
    std::string latency;
    vel_error_t err = domain.get_string(kLatency, &latency);
    note_wrong_type(log, domain, kLatency, err, "a string");
    if (err == VEL_ERR_SUCCESS) {
        vek_config_set_latency(config, latency.c_str());
    }
    int64_t number = 0;
    err = domain.get_number(kWantToRun, &number);
    note_wrong_type(log, domain, kWantToRun, err, "a number");
    if (err == VEL_ERR_SUCCESS) {
        config->want_to_run = number != 0 ? 1 : 0;
    }
    read_interface(log, domain, config, options);

    (void)vek_garvel_config_set_pin_store(garvel, nullptr, 0);  // clearing cannot fail
    vek_garvel_config_set_lock_status(garvel, 0);
    std::vector<uint8_t> record;
    std::string why;
    switch (read_stored_lock(domain, &record, &why)) {
    case stored_lock::none:
        break;
    case stored_lock::unusable:
        note_unusable_lock(log, why);
        vek_garvel_config_set_lock_status(garvel, 1);
        break;
    case stored_lock::record:
        err = vek_garvel_config_set_pin_store(garvel, record.data(),
                                              static_cast<uint32_t>(record.size()));
        explicit_bzero(record.data(), record.size());
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        vek_garvel_config_set_lock_status(garvel, 1);
        break;
    }

    uint8_t uuid[VEK_DOMAIN_UUID_SIZE] = {};
    size_t uuid_length = 0;
    err = domain.get_data(kUuid, uuid, sizeof uuid, &uuid_length);
    note_wrong_type(log, domain, kUuid, err, "data of at most 16 bytes");
    if (err != VEL_ERR_SUCCESS) {
        // A device that has its UUID already (drawn while the document could
        // not be read) keeps it; one that has none draws it here.
        if (vek_garvel_config_uuid_is_unset(garvel) == 0) {
            std::memcpy(uuid, vek_garvel_config_get_uuid(garvel), sizeof uuid);
        } else {
            vek_generate_uuid(uuid);
        }
    }
    vek_garvel_config_set_uuid(garvel, uuid);
    return VEL_ERR_SUCCESS;
}

void vek_prefs_write_config(_vel_log* log, vek_prefs_domain* domain, const vek_config* config,
                            const vek_garvel_config* garvel) {
    if (domain == nullptr || config == nullptr) {
        return;
    }
    set_or_remove(domain, kChannels, config->channel_count);
    set_or_remove(domain, kRate, config->sample_rate);
    set_or_remove(domain, kEncoding, config->sample_format);
    char latency[VEK_LATENCY_NAME_SIZE] = {};
    vel_strlcpy(latency, config->latency, sizeof latency);
    if (latency[0] != 0) {
        domain->set_string(kLatency, latency);
    } else {
        domain->remove(kLatency);
    }
    write_interface(log, domain, config);
    domain->set_number(kWantToRun, config->want_to_run != 0 ? 1 : 0);

    const uint8_t* record = nullptr;
    uint32_t length = 0;
    vek_garvel_config_get_pin_store(garvel, &record, &length);
    if (vek_garvel_config_get_lock_status(garvel) == 0) {
        domain->set_number(kPinStoreLength, 0);
        domain->remove(kPinStore);
    } else if (length != 0) {
        domain->set_number(kPinStoreLength, length);
        domain->set_data(kPinStore, record, length);
    } else {
        // A lock without a record that opens is saved as one. Fields that
        // still read as such a lock stay as they are, for whoever looks into
        // them; otherwise a length of -1 stands without a record.
        std::vector<uint8_t> stored;
        std::string why;
        const stored_lock kept = read_stored_lock(*domain, &stored, &why);
        if (!stored.empty()) {
            explicit_bzero(stored.data(), stored.size());
        }
        if (kept != stored_lock::unusable) {
            domain->set_number(kPinStoreLength, -1);
            domain->remove(kPinStore);
        }
    }
    static const uint8_t kNoUuid[VEK_DOMAIN_UUID_SIZE] = {};
    const uint8_t* uuid = vek_garvel_config_get_uuid(garvel);
    domain->set_data(kUuid, uuid != nullptr ? uuid : kNoUuid, VEK_DOMAIN_UUID_SIZE);
}

vel_error_t vek_prefs_load_config(_vel_log* log, vek_config* config, const vek_options* options,
                                  vek_garvel_config* garvel) {
    std::unique_ptr<vek_prefs_domain> domain;
    vek_prefs_refusal refusal;
    vel_error_t err = vek_prefs_domain::synchronize(VEK_PREFS_DOMAIN, log, &domain, &refusal);
    vek_garvel_config_set_store_error(garvel, err == VEL_ERR_NOTFOUND ? VEL_ERR_SUCCESS : err);
    if (err == VEL_ERR_SUCCESS) {
        err = vek_prefs_read_config(log, *domain, config, options, garvel);
        if (err != VEL_ERR_SUCCESS) {
            // Read but not taken whole (no memory for the record): what the
            // caller holds is not what is stored, the lock included.
            vel_log(log, VEL_LOGLEVEL_ERROR,
                    "%s: the stored configuration could not be taken (%s): the device stays "
                    "locked and nothing is saved until a change reads it again\n",
                    "vek_prefs", vel_error_get_name(err));
            vek_garvel_config_set_store_error(garvel, err);
            vek_garvel_config_set_lock_status(garvel, 1);
        }
        return err;
    }
    (void)vek_garvel_config_set_pin_store(garvel, nullptr, 0);  // clearing cannot fail
    if (err == VEL_ERR_NOTFOUND) {
        // Refused: the defaults hold, but not an open lock where the document
        // may hold one. Whoever could write a document refused unread could
        // also have written it unlocked.
        std::string why;
        if (refusal.unread) {
            why = "the document was refused before it was read: " + refusal.why;
        } else if (vek_prefs_text_shows_lock(refusal.text)) {
            why = "the refused document still shows a stored lock";
        }
        explicit_bzero(refusal.text.data(), refusal.text.size());
        if (!why.empty()) {
            note_unusable_lock(log, why);
        }
        vek_garvel_config_set_lock_status(garvel, why.empty() ? 0 : 1);
        return err;
    }
    // Nothing is known of what is stored, a lock included: the device stays
    // locked and nothing is saved over the document until a load reads it.
    vel_log(log, VEL_LOGLEVEL_ERROR,
            "%s: the stored configuration could not be read (%s): the defaults are used, the "
            "device stays locked and nothing is saved until a change reads it again\n",
            "vek_prefs", vel_error_get_name(err));
    vek_garvel_config_set_lock_status(garvel, 1);
    return err;
}

namespace {

// A new document for the save; what keeps it from being made is the save's
// cause, and the manager's own line names none.
vel_error_t new_document(_vel_log* log, std::unique_ptr<vek_prefs_domain>* domain) {
    const vel_error_t err = vek_prefs_domain::empty(VEK_PREFS_DOMAIN, domain);
    if (err != VEL_ERR_SUCCESS) {
        char message[VEL_ERROR_MESSAGE_SIZE];
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: not saved: a new document cannot be made: %s\n",
                "vek_prefs", vel_error_message(err, message));
    }
    return err;
}

}  // namespace

vel_error_t vek_prefs_save_config(_vel_log* log, const vek_config* config,
                                  const vek_garvel_config* garvel) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = vek_garvel_config_get_store_error(garvel);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: not saved: the stored configuration was not read at start (%s)\n",
                "vek_prefs", vel_error_get_name(err));
        return err;
    }
    std::unique_ptr<vek_prefs_domain> domain;
    vek_prefs_refusal refusal;
    err = vek_prefs_domain::synchronize(VEK_PREFS_DOMAIN, log, &domain, &refusal);
    explicit_bzero(refusal.text.data(), refusal.text.size());
    if (err == VEL_ERR_NOTFOUND) {
        if (refusal.kept != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR,
                    "%s: not saved: the refused document could not be kept aside (%s), and "
                    "nothing is written over it\n",
                    "vek_prefs", vel_error_get_name(refusal.kept));
            return refusal.kept;
        }
        // A refused document, kept aside, is replaced rather than left to
        // fail every save.
        err = new_document(log, &domain);
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vek_prefs_write_config(log, domain.get(), config, garvel);
    std::string why;
    err = domain->write(log, &why);
    if (err != VEL_ERR_MSGSIZE) {
        return err;
    }
    // Keys that are not the service's never keep the lock from being saved:
    // the document goes aside whole, and the service's keys are written
    // afresh (a lock without a usable record as -1, without its fields).
    vel_log(log, VEL_LOGLEVEL_ERROR,
            "%s: with the keys the service does not write, %s: they are left out\n", "vek_prefs",
            why.c_str());
    // keep_aside logs what became of the copy; what is written, and the
    // loss, are told only once the write has made them so (a write that
    // fails leaves the document, and logs why).
    const bool kept = vek_prefs_domain::keep_aside(VEK_PREFS_DOMAIN, log) == VEL_ERR_SUCCESS;
    err = new_document(log, &domain);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vek_prefs_write_config(log, domain.get(), config, garvel);
    err = domain->write(log);
    if (err == VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: only the service's own keys are written\n",
                "vek_prefs");
    }
    if (err == VEL_ERR_SUCCESS && !kept) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: the keys that are not the service's and the comments are lost, with no "
                "copy\n",
                "vek_prefs");
    }
    return err == VEL_ERR_MSGSIZE ? VEL_ERR_NOTFOUND : err;
}
