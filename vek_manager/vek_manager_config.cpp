/*
 * Holds the service's folder paths and fills its configuration from defaults and an override file
 * in the preferences folder. Setting a root derives all the folders in one step, and the override
 * readers find their file through them, so the root has to be set first. Each getter reads the
 * file anew and picks its value out of the text by splitting it into tokens, not by parsing JSON;
 * the JSON parser serves only the report on what does not hold. Defaults must go in before
 * overrides, because they reset the whole configuration. The folders are shared by all callers
 * without a lock.
 */
#include "vek_manager/vek_manager_config.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "platform/vel_filesys.h"
#include "platform/vel_log.h"
#include "platform/vel_util.h"
#include "vek_manager/vek_own_folder_linux.h"

namespace {

// Both the file read and the token search stop here, so a setting further into the file is not
// found.
constexpr size_t kOverrideTextLimit = 1023;
constexpr size_t kOverrideValueSize = 128;
// Quotes, braces, commas and colons separate tokens just as blanks do, so {"logLevel": "debug"}
// becomes the two tokens logLevel and debug. A value with a blank in it ends there: "/etc/my file"
// is read as "/etc/my".
constexpr const char* kOverrideDelimiters = " \n\r\t{}\",:";

struct folders {
    char root[VEK_PATH_SIZE] = "/";
    char preferences[VEK_PATH_SIZE] = "/var/lib/vek";
    char logs[VEK_PATH_SIZE] = "/var/log/vek";
    char install[VEK_PATH_SIZE] = "/usr/lib/vek";
    char run[VEK_PATH_SIZE] = "/run/vek";
};

folders g_folders;

// The machine's folders stay constant-initialised, so that nothing run
// before main can see them empty; these say they are the places under "/".
constexpr bool under_machine_root(std::string_view folder, std::string_view under_root) {
    return folder.size() == under_root.size() + 1 && folder[0] == '/' &&
           folder.substr(1) == under_root;
}
// Ties the literal paths above to the constants that vek_manager_set_root joins to a root:
// changing one side alone stops the build.
static_assert(under_machine_root(folders{}.preferences, VEK_PREFERENCES_UNDER_ROOT) &&
              under_machine_root(folders{}.logs, VEK_LOGS_UNDER_ROOT) &&
              under_machine_root(folders{}.install, VEK_INSTALL_UNDER_ROOT) &&
              under_machine_root(folders{}.run, VEK_RUN_UNDER_ROOT));

// root + relative, without doubling the separator of a root that ends in one.
bool join(char* out, const char* root, const char* relative) {
    size_t n = std::strlen(root);
    // Stops at one character, so the root "/" itself survives. "/" with "run/vek" gives
    // "/run/vek", and "/tmp/t//" gives "/tmp/t/run/vek".
    while (n > 1 && root[n - 1] == '/') {
        --n;
    }
    const char* separator = (n == 1 && root[0] == '/') ? "" : "/";
    int written = std::snprintf(out, VEK_PATH_SIZE, "%.*s%s%s", static_cast<int>(n), root,
                                separator, relative);
    // snprintf reports the length it needed, so a path that was cut counts as a failure.
    return written > 0 && static_cast<size_t>(written) < VEK_PATH_SIZE;
}

bool is_true(const char* value) {
    return strcasecmp(value, "true") == 0;
}

// A value that is present counts as set whatever it says: "TRUE" gives 1, while "yes" or "1" gives
// 0 and still replaces the default. When the key is absent, *out keeps its value.
vel_error_t boolean_override(const char* key, uint32_t* out) {
    char value[kOverrideValueSize];
    vel_error_t err = get_json_override_value(key, value, sizeof value);
    if (err == VEL_ERR_SUCCESS && out != nullptr) {
        *out = is_true(value) ? 1 : 0;
    }
    return err;
}

// The keys the getters below ask for. The report walks this list, so a new setting has to be added
// here to be named in it.
constexpr const char* kOverrideKeys[] = {"logLevel", "timestampLogs", "allowVirtualInterfaces",
                                          "allowWirelessInterfaces", "enrolmentFile"};

// Works on a copy because strtok_r writes terminators into the text it splits.
bool has_token(const std::string& text, const char* key) {
    std::string scratch = text;
    char* rest = nullptr;
    for (char* token = strtok_r(scratch.data(), kOverrideDelimiters, &rest); token != nullptr;
         token = strtok_r(nullptr, kOverrideDelimiters, &rest)) {
        if (std::strcmp(token, key) == 0) {
            return true;
        }
    }
    return false;
}

// What of the override file does not hold, as one line that names the file
// and each reason; empty when the whole file holds or there is none. The
// file is read as the getters read it, so the line tells what they find.
std::string override_problems() {
    std::string text;
    std::string why;
    uint64_t size = 0;
    const vel_error_t err = vek_json_override_read(&text, &why, &size);
    if (err == VEL_ERR_NOTFOUND) {
        return "";
    }
    // The reason already names the file, so the path is not put in front again.
    if (err == VEL_ERR_ACCES) {
        return why + "; none of its settings hold";
    }
    char path[VEK_PATH_SIZE];
    if (vek_manager_path_in(vek_manager_platform_get_preferences_path(), VEK_JSON_OVERRIDE_FILE,
                            path, sizeof path) != VEL_ERR_SUCCESS) {
        return "";
    }
    if (err != VEL_ERR_SUCCESS) {
        return std::string(path) + " cannot be read: " + vel_error_get_name(err) +
               "; none of its settings hold";
    }
    if (text.empty()) {
        return std::string(path) + " is empty; none of its settings hold";
    }
    std::vector<std::string> reasons;
    // A file of 2000 bytes is reported as "only its first 1023 of 2000 bytes are read". The JSON
    // check is skipped then, because the cut alone would make the text fail it.
    if (size > kOverrideTextLimit) {
        reasons.push_back("only its first " + std::to_string(kOverrideTextLimit) + " of " +
                          std::to_string(size) + " bytes are read");
    } else {
        Json::Value doc;
        // Damage is reported but does not end the check: the getters only look for tokens, so
        // settings in a broken file can still take effect and are listed as holding.
        if (!JsonUtils::JsonCppParser::JsonParse(text, doc) || !doc.isObject()) {
            reasons.push_back("it is not a whole JSON object (cut short or damaged)");
        }
    }
    std::string holding;
    for (const char* key : kOverrideKeys) {
        char value[VEK_PATH_SIZE];
        if (vek_json_override_value_from_text(text.data(), text.size(), key, value,
                                              sizeof value) != VEL_ERR_SUCCESS) {
            // Absent, or the last word of the text: said only for the latter.
            if (has_token(text, key)) {
                reasons.push_back(std::string("'") + key + "' has no value");
            }
            continue;
        }
        // These tests repeat those of the getters and must change with them. The boolean keys pass
        // with any value, since whatever is not "true" is read as false.
        const bool ok = std::strcmp(key, "logLevel") == 0
                            ? vel_loglevel_from_string(value) != VEL_LOGLEVEL_UNDEF
                        : std::strcmp(key, "enrolmentFile") == 0 ? value[0] == '/'
                                                                  : true;
        if (!ok) {
            reasons.push_back(std::string("'") + key + "' value '" + value + "' is not one it takes");
            continue;
        }
        holding += (holding.empty() ? "" : ", ") + std::string(key);
    }
    // A file without any of the known keys, such as {}, also ends here and is no problem.
    if (reasons.empty()) {
        return "";
    }
    std::string line = std::string(path) + ": ";
    for (size_t i = 0; i < reasons.size(); ++i) {
        line += (i == 0 ? "" : "; ") + reasons[i];
    }
    // A damaged file with a good log level gives "<path>: it is not a whole JSON object (cut short
    // or damaged); what holds: logLevel".
    return line + (holding.empty() ? "; none of its settings hold" : "; what holds: " + holding);
}

}  // namespace

void vek_manager_config_init_defaults(vek_manager_config* config) {
    if (config == nullptr) {
        return;
    }
    *config = vek_manager_config{};
    // The assignment above has reset the whole structure, so overrides applied earlier are gone
    // and have to be applied again after this.
    vel_sockaddr_init(&config->server_address, VEL_AF_INET, "127.0.0.1", VEK_MANAGER_SERVER_PORT);
    config->save_settings = 1;
    config->monitoring = 1;
    config->manufacturer_queries = 1;
    config->log_level = VEL_LOGLEVEL_WARNING;
}

// Each setting is taken on its own: one that is absent or not accepted leaves the field as it was,
// without stopping the others. The report is made only when the caller asks for it and does not
// influence what is applied.
void vek_manager_config_init_overrides(vek_manager_config* config, std::string* refused) {
    if (config == nullptr) {
        return;
    }
    if (refused != nullptr) {
        *refused = override_problems();
    }
    // Shared by the four getters below; it is read only after a success, so a value left from an
    // earlier one is never applied to the wrong field.
    uint32_t value = 0;
    if (vek_manager_platform_get_log_level_override(&value) == VEL_ERR_SUCCESS) {
        config->log_level = value;
    }
    if (vek_manager_platform_get_log_timestamp_override(&value) == VEL_ERR_SUCCESS) {
        config->timestamp_logs = value;
    }
    if (vek_manager_platform_get_virtual_interfaces_override(&value) == VEL_ERR_SUCCESS) {
        config->allow_virtual_interfaces = value;
    }
    if (vek_manager_platform_get_wireless_interfaces_override(&value) == VEL_ERR_SUCCESS) {
        config->allow_wireless_interfaces = value;
    }
    char path[VEK_PATH_SIZE];
    if (vek_manager_platform_get_enrolment_file_override(path, sizeof path) == VEL_ERR_SUCCESS) {
        vel_strlcpy(config->enrolment_file, path, sizeof config->enrolment_file);
    }
}

// --- Folders ----------------------------------------------------------------------------

vel_error_t vek_manager_set_root(const char* root) {
    // Null and the empty text both mean the machine's own root, which brings back the initial
    // folders.
    if (root == nullptr || root[0] == 0) {
        root = "/";
    }
    // Built aside and copied over only when every path fits, so a root that is too long leaves all
    // the folders as they were. vel_strlcpy returns the length of its source, hence the comparison
    // with the size.
    folders next;
    if (vel_strlcpy(next.root, root, sizeof next.root) >= sizeof next.root ||
        !join(next.preferences, root, VEK_PREFERENCES_UNDER_ROOT) ||
        !join(next.logs, root, VEK_LOGS_UNDER_ROOT) ||
        !join(next.install, root, VEK_INSTALL_UNDER_ROOT) ||
        !join(next.run, root, VEK_RUN_UNDER_ROOT)) {
        return VEL_ERR_TRUNCATED;
    }
    // The getters hand out pointers into this structure, so a pointer kept from before now shows
    // the new path. Nothing guards the copy against a reader on another thread.
    g_folders = next;
    return VEL_ERR_SUCCESS;
}

const char* vek_manager_get_root() {
    return g_folders.root;
}

const char* vek_manager_platform_get_preferences_path() {
    return g_folders.preferences;
}

const char* vek_manager_platform_get_log_path() {
    return g_folders.logs;
}

const char* vek_manager_platform_get_install_path() {
    return g_folders.install;
}

const char* vek_manager_platform_get_run_path() {
    return g_folders.run;
}

const char* vek_manager_get_preferences_path() {
    return g_folders.preferences;
}

const char* vek_manager_get_install_path() {
    return g_folders.install;
}

// "/a" and "b.json" make nine characters and need a buffer of ten. After TRUNCATED the buffer
// holds a cut path that must not be used.
vel_error_t vek_manager_path_in(const char* folder, const char* name, char* buf, size_t size) {
    if (folder == nullptr || name == nullptr || buf == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int written = std::snprintf(buf, size, "%s/%s", folder, name);
    return written >= 0 && static_cast<size_t>(written) < size ? VEL_ERR_SUCCESS
                                                               : VEL_ERR_TRUNCATED;
}

// --- JSON overrides ---------------------------------------------------------------------

vel_error_t vek_json_override_value_from_text(const char* text, size_t length, const char* key,
                                              char* out, size_t size) {
    if (text == nullptr || key == nullptr || out == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A private, terminated copy: the caller's text needs no terminator and is not changed by the
    // splitting.
    char scratch[kOverrideTextLimit + 1];
    size_t n = length < kOverrideTextLimit ? length : kOverrideTextLimit;
    std::memcpy(scratch, text, n);
    scratch[n] = 0;
    char* rest = nullptr;
    for (char* token = strtok_r(scratch, kOverrideDelimiters, &rest); token != nullptr;
         token = strtok_r(nullptr, kOverrideDelimiters, &rest)) {
        // The first token equal to the key decides, and the comparison is case-sensitive; a second
        // entry of the same key is not looked at.
        if (std::strcmp(token, key) != 0) {
            continue;
        }
        char* value = strtok_r(nullptr, kOverrideDelimiters, &rest);
        // The key was the last token of the text, as in a file cut short right after it. It gets
        // the same error as an absent key, which is why the report uses has_token to tell them
        // apart.
        if (value == nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
        vel_strlcpy(out, value, size);
        return VEL_ERR_SUCCESS;
    }
    return VEL_ERR_INVALIDDATA;
}

// `why` and `size` are optional. The text is emptied at the start, so a refused folder never
// leaves an earlier text behind.
vel_error_t vek_json_override_read(std::string* text, std::string* why, uint64_t* size) {
    if (text == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    text->clear();
    if (size != nullptr) {
        *size = 0;
    }
    std::string reason;
    char path[VEK_PATH_SIZE];
    vel_error_t err = vek_manager_path_in(vek_manager_platform_get_preferences_path(),
                                          VEK_JSON_OVERRIDE_FILE, path, sizeof path);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The folder another user could write to could hold anyone's override:
    // it is refused as the preferences store in it is.
    err = vek_own_folder_problem(vek_manager_platform_get_preferences_path(), &reason);
    if (err == VEL_ERR_ACCES) {
        reason = "its folder " + std::string(vek_manager_platform_get_preferences_path()) + " " +
                 reason;
    } else if (err == VEL_ERR_SUCCESS) {
        // Sized in advance so that the read can fill it in place; the resize afterwards drops the
        // unused zeros. A longer file still gives its first part, and the file size handed back
        // lets the caller notice.
        std::string read_text(kOverrideTextLimit, '\0');
        vel_filesys_input input{};
        err = vel_filesys_read_input(path, read_text.data(), read_text.size(),
                                     VEL_FILESYS_INPUT_READ_START, &input);
        read_text.resize(input.length);
        text->swap(read_text);
        reason = input.refusal;
        if (size != nullptr) {
            *size = input.file_size;
        }
    }
    // Only a refusal gets a text; for the other errors the code itself has to do.
    if (why != nullptr) {
        *why = err == VEL_ERR_ACCES ? std::string(path) + " refused: " + reason : std::string();
    }
    return err;
}

vel_error_t get_json_override_value(const char* key, char* out, size_t size) {
    if (key == nullptr || out == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::string text;
    // A missing file, a refused one and an absent key all come out as INVALIDDATA, so callers see
    // only that there is no override. Reading on every call lets an edit show at the next one.
    if (vek_json_override_read(&text, nullptr) != VEL_ERR_SUCCESS) {
        return VEL_ERR_INVALIDDATA;
    }
    return vek_json_override_value_from_text(text.data(), text.size(), key, out, size);
}

vel_error_t vek_manager_platform_get_log_level_override(uint32_t* out) {
    char value[kOverrideValueSize];
    vel_error_t err = get_json_override_value("logLevel", value, sizeof value);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_loglevel level = vel_loglevel_from_string(value);
    // A name that is not a level is rejected here, so a misspelt one keeps the configured level.
    // The check runs without an `out` too.
    if (level == VEL_LOGLEVEL_UNDEF) {
        return VEL_ERR_INVALIDDATA;
    }
    if (out != nullptr) {
        *out = level;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_platform_get_log_timestamp_override(uint32_t* out) {
    return boolean_override("timestampLogs", out);
}

vel_error_t vek_manager_platform_get_virtual_interfaces_override(uint32_t* out) {
    return boolean_override("allowVirtualInterfaces", out);
}

vel_error_t vek_manager_platform_get_wireless_interfaces_override(uint32_t* out) {
    return boolean_override("allowWirelessInterfaces", out);
}

// Uses a path-sized buffer instead of the short one of the other settings, which would cut a long
// path.
vel_error_t vek_manager_platform_get_enrolment_file_override(char* out, size_t size) {
    char value[VEK_PATH_SIZE];
    if (out == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const vel_error_t err = get_json_override_value("enrolmentFile", value, sizeof value);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (value[0] != '/') {
        return VEL_ERR_INVALIDDATA;  // relative to whatever the working folder is: refused
    }
    vel_strlcpy(out, value, size);
    return VEL_ERR_SUCCESS;
}
