/*
 * Turns a set of launch facts into the argument lists of three companion programs, and starts,
 * signals and reaps their processes. A launch takes its client tag first, because the tag goes
 * into the facts; the argument list and the two log paths made next are what the spawn needs. From
 * then on the process lives in the caller's record, where signalling, waiting and reaping find it
 * by its pid. No state is kept here between calls, so which tags are held and which programs run
 * is known from the records alone.
 */
#include "vek_manager/vek_manager_children.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <thread>

#include "platform/vel_log.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/vek_manager_config.h"

namespace {

// This table and the two error tables below are indexed by vek_child_kind, so their order must
// follow the enum: ptp 0, ulka 1, halvex 2. A new kind needs an entry in each, or its slot is
// silently null or 0.
constexpr const char* kNames[VEK_CHILD_COUNT] = {"ptp", "ulka", "halvex_server"};
constexpr uint16_t kMissingErrors[VEK_CHILD_COUNT] = {
    VEK_SYSTEM_ERROR_PTP_MISSING, VEK_SYSTEM_ERROR_ULKA_MISSING, VEK_SYSTEM_ERROR_HALVEX_MISSING};
constexpr uint16_t kOtherErrors[VEK_CHILD_COUNT] = {VEK_SYSTEM_ERROR_PTP, VEK_SYSTEM_ERROR_ULKA,
                                                    VEK_SYSTEM_ERROR_HALVEX};

// Both texts are exactly eight characters long, which is also the precision they are printed with
// (%.*s with 8). A longer one would be cut without an error.
constexpr const char* kVendor = "Velmorin";
constexpr const char* kModel = "VekMacOs";
constexpr const char* kPtpMulticast = "239.254.3.3:9998";
constexpr const char* kUlkaIdentity = "Quillane for Mac OS X";
// The standard PTP event and general ports. They are spelled out only in the form of -u2 that
// carries a unicast value.
constexpr uint32_t kPtpEventPort = 319;
constexpr uint32_t kPtpGeneralPort = 320;

// How often a wait for a child looks again.
constexpr auto kWaitStep = std::chrono::milliseconds(5);

// Appends one formatted argument; false when it cannot be written (a wide
// text the locale cannot convert) or would be absurdly long.
bool add(std::vector<std::string>* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// vsnprintf returns the length the whole text needs, so n at or above the buffer size means it was
// cut, and nothing is appended. The callers chain calls with &&, which both fixes the order of the
// arguments and stops at the first failure; the half-built list is then emptied by
// vek_child_arguments.
bool add(std::vector<std::string>* out, const char* format, ...) {
    char text[VEK_PATH_SIZE + 64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
        return false;
    }
    out->emplace_back(text, static_cast<size_t>(n));
    return true;
}

// The result goes straight into a %s, where a null pointer would be undefined behaviour; hence the
// placeholder for a level without a name.
const char* level_name(uint32_t level) {
    const char* name = vel_loglevel_to_string(static_cast<vel_loglevel>(level));
    return name != nullptr ? name : "?";
}

// The keepalive options as the two server-side programs spell them.
bool add_keepalive_short(std::vector<std::string>* out, const vek_launch_facts& f) {
    // Version and opcode are padded to four hex digits, so a version of 1 gives "-kv=0x0001". The
    // casts make each argument match its conversion, whatever type uint64_t is on the platform.
    // The same five values are spelled as separate arguments in ulka_arguments, so a change here
    // usually belongs there too.
    return add(out, "-kp=%u", static_cast<unsigned>(f.keepalive_port)) &&
           add(out, "-kv=0x%04x", static_cast<unsigned>(f.keepalive_version)) &&
           add(out, "-ko=0x%04x", static_cast<unsigned>(f.keepalive_opcode)) &&
           add(out, "-kst=%llu", static_cast<unsigned long long>(f.server_tag)) &&
           add(out, "-kct=%u", static_cast<unsigned>(f.client_tag));
}

// The configured name, up to its terminator or the field's end.
std::wstring interface_name(const vek_launch_facts& f) {
    // The field may be filled to its end with no terminator, so the read is bounded. The copy does
    // end in one, as %ls needs; a temporary of it lives until the end of the full expression and
    // so outlasts the add call that uses it.
    const wchar_t* name = f.path.interface.name;
    return std::wstring(name, wcsnlen(name, VEK_INTERFACE_NAME_SIZE));
}

bool halvex_arguments(const vek_launch_facts& f, std::vector<std::string>* out) {
    char iid[PELIX_INSTANCE_ID_STRING_SIZE];
    pelix_instance_id_to_string(&f.instance_id, iid);
    return add(out, "%s/%s", f.install_folder.c_str(), kNames[VEK_CHILD_HALVEX]) &&
           add(out, "-b=%d", VEK_HALVEX_BASE_PORT) && add(out, "-c=%d", VEK_HALVEX_CONTROL_PORT) &&
           add(out, "-p=%d", VEK_HALVEX_PTP_PORT) &&
           add(out, "-process=%d", static_cast<int>(f.service_pid)) &&
           add(out, "-i=%ls", interface_name(f).c_str()) && add(out, "-ml") &&
           add(out, "-ll=%s", level_name(f.log_level)) && add_keepalive_short(out, f) &&
           add(out, "-instanceid=%s", iid) && add(out, "-omf=%.*s", 8, kVendor) &&
           add(out, "-omd=%.*s", 8, kModel);
}

// With leadership allowed, priority 120, unicast allowed with value 0 and no wide area, the
// interface en0 yields "-s=120", "-u2=en0,<preferences>/com.velmorin.pelix.ptp.device.txt" and
// "-p=0". With a unicast value of 5 the middle one becomes "-u2=en0,319,320,5,<the same file>".
bool ptp_clock_options(const vek_launch_facts& f, std::vector<std::string>* out) {
    const vek_feature_profile& p = f.profile;
    // The bare -s stands alone: priority, unicast and wide area settings of the profile have no
    // effect in this case.
    if (p.clock_leader_allowed == 0) {
        return add(out, "-s");
    }
    if (!add(out, "-s=%d", static_cast<int>(p.ptp_priority))) {
        return false;
    }
    if (p.unicast_clocking_allowed != 0) {
        const std::string devices = f.preferences_folder + "/com.velmorin.pelix.ptp.device.txt";
        const bool ok =
            p.unicast_value != 0
                ? add(out, "-u2=%ls,%d,%d,%d,%s", interface_name(f).c_str(),
                      static_cast<int>(kPtpEventPort), static_cast<int>(kPtpGeneralPort),
                      static_cast<int>(p.unicast_value), devices.c_str())
                : add(out, "-u2=%ls,%s", interface_name(f).c_str(), devices.c_str());
        if (!ok) {
            return false;
        }
    }
    // True without adding anything for a wide area; otherwise the outcome is that of the add
    // itself.
    return p.wide_area != 0 || add(out, "-p=0");
}

bool ptp_arguments(const vek_launch_facts& f, std::vector<std::string>* out) {
    const char* level = level_name(f.log_level);
    // Kept in a local because the chain below uses its buffer twice; a pointer into a temporary
    // would dangle by then.
    const std::wstring interface = interface_name(f);
    const wchar_t* name = interface.c_str();
    // The port after -cp is the constant that halvex_server gets as -p and ulka as --halvex_port,
    // so the three command lines agree only while they share it.
    return add(out, "%s/%s", f.install_folder.c_str(), kNames[VEK_CHILD_PTP]) &&
           add(out, "-y=-2") && add(out, "-ts") && add(out, "-th=127.0.0.1") &&
           add(out, "-tp=%d", VEK_ENGINE_CLOCK_PORT) && add(out, "-tv=0x0102") &&
           add(out, "-to=0x8000") && add(out, "-f=true") && add(out, "-pullup=true") &&
           add(out, "-dynamic-srate-change=true") &&
           add(out, "-c=%s/%s", f.preferences_folder.c_str(), VEK_PTP_CONFIG_FILE_NAME) &&
           add(out, "-g") && add(out, "-ll=%s", level) && add(out, "-m1=%ls", name) &&
           add(out, "-ln=%s", level) && add(out, "-li=%ls", name) &&
           add(out, "-la=%s", kPtpMulticast) && add(out, "-cp=%d", VEK_HALVEX_PTP_PORT) &&
           ptp_clock_options(f, out) && add_keepalive_short(out, f);
}

// Most options here are separate from their values, unlike the "-x=value" form of the other two
// programs. An option and its value must therefore stay next to each other in the chain. The
// latency is written as it is; vek_child_arguments has checked that it is known.
bool ulka_arguments(const vek_launch_facts& f, std::vector<std::string>* out) {
    return add(out, "%s/%s", f.install_folder.c_str(), kNames[VEK_CHILD_ULKA]) &&
           add(out, "--ll") && add(out, "%s", level_name(f.log_level)) && add(out, "-c") &&
           add(out, "%s/com.velmorin.pelix.ulka.conf", f.preferences_folder.c_str()) &&
           add(out, "-i") && add(out, "%s", kUlkaIdentity) && add(out, "--signal_presence") &&
           add(out, "--monitoring") && add(out, "10") && add(out, "-f") && add(out, "-t") &&
           add(out, "%u", static_cast<unsigned>(f.path.latency_us)) &&
           add(out, "--fixed_latency") && add(out, "-I") &&
           add(out, "%ls", interface_name(f).c_str()) && add(out, "--halvex_port") &&
           add(out, "%d", VEK_HALVEX_PTP_PORT) && add(out, "-e") &&
           add(out, "%u", static_cast<unsigned>(f.path.sample_format)) &&
           add(out, "%s", f.path.locked ? "--locked" : "--unlocked") && add(out, "--kp") &&
           add(out, "%u", static_cast<unsigned>(f.keepalive_port)) && add(out, "--kv") &&
           add(out, "0x%04x", static_cast<unsigned>(f.keepalive_version)) && add(out, "--ko") &&
           add(out, "0x%04x", static_cast<unsigned>(f.keepalive_opcode)) && add(out, "--kst") &&
           add(out, "%llu", static_cast<unsigned long long>(f.server_tag)) && add(out, "--kct") &&
           add(out, "%u", static_cast<unsigned>(f.client_tag)) && add(out, "--veva_events") &&
           add(out, "%d", VEK_ENGINE_EVENTS_PORT) && add(out, "-M") &&
           add(out, "%.*s", 8, kVendor) && add(out, "-m") && add(out, "%.*s", 8, kModel);
}

// Looks at the tag alone, not at whether the record has a process. Neither spawning nor reaping
// changes a tag, so an ended program's tag stays held until the caller changes its record.
bool tag_is_held(uint16_t tag, const vek_child* children, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (children[i].tag == tag) {
            return true;
        }
    }
    return false;
}

// For "ptp" at second 5021 this gives "<folder>/ptp_5021.log" with timestamps and
// "<folder>/ptp.log" without. The output is written only when the whole path fits.
bool log_path(const char* folder, const char* name, bool timestamp, int64_t seconds,
              std::string* out) {
    char path[VEK_PATH_SIZE];
    const int n = timestamp ? std::snprintf(path, sizeof path, "%s/%s_%ld.log", folder, name,
                                            static_cast<long>(seconds))
                            : std::snprintf(path, sizeof path, "%s/%s.log", folder, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        return false;
    }
    *out = path;
    return true;
}

}  // namespace

const char* vek_child_name(vek_child_kind kind) {
    return kind < VEK_CHILD_COUNT ? kNames[kind] : "?";
}

uint16_t vek_child_launch_error(vek_child_kind kind, vel_error_t err) {
    if (kind >= VEK_CHILD_COUNT) {
        return 0;
    }
    return err == VEL_ERR_NOTFOUND ? kMissingErrors[kind] : kOtherErrors[kind];
}

vel_error_t vek_child_arguments(vek_child_kind kind, const vek_launch_facts& facts,
                                std::vector<std::string>* out) {
    if (out == nullptr || kind >= VEK_CHILD_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Emptied before building, so a list that is used again does not keep the arguments of an
    // earlier launch.
    out->clear();
    bool ok = false;
    switch (kind) {
        case VEK_CHILD_HALVEX:
            ok = halvex_arguments(facts, out);
            break;
        case VEK_CHILD_PTP:
            ok = ptp_arguments(facts, out);
            break;
        // The range check above leaves only ulka for this case. A kind added to the enum would
        // land here as well unless it gets a case of its own.
        default:
            ok = facts.path.latency_known && ulka_arguments(facts, out);
            break;
    }
    if (!ok) {
        out->clear();
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

// Only chooses: the tag counts as held once the caller stores it in a record. If *next is 65535
// and free, it is returned and *next wraps to 0; the following call skips 0 and starts from 1.
uint16_t vek_child_take_tag(uint16_t* next, const vek_child* children, size_t count) {
    uint16_t tag = *next;
    // At most count tags are held, so a free one turns up within count + 2 steps.
    while (tag == 0 || tag_is_held(tag, children, count)) {
        ++tag;
    }
    *next = static_cast<uint16_t>(tag + 1);
    return tag;
}

vel_error_t vek_child_log_paths(const char* folder, const char* name, bool timestamp,
                                int64_t monotonic_seconds, std::string* log, std::string* moved) {
    if (folder == nullptr || name == nullptr || log == nullptr || moved == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The suffix goes on the name, before any timestamp, so the moved file is "ptp.1.log" or
    // "ptp.1_5021.log". It makes the second path two characters longer, so the first may already
    // be written when the second does not fit; neither is to be used after TRUNCATED.
    const std::string older = std::string(name) + ".1";
    if (!log_path(folder, name, timestamp, monotonic_seconds, log) ||
        !log_path(folder, older.c_str(), timestamp, monotonic_seconds, moved)) {
        return VEL_ERR_TRUNCATED;
    }
    return VEL_ERR_SUCCESS;
}

// The record is overwritten without a look at what it holds, so it must have no running process at
// this point, or that pid is lost and never reaped. The tag is left as it is.
vel_error_t vek_child_spawn(const std::vector<std::string>& arguments, const std::string& log,
                            const std::string& moved, vek_child* child, _vel_log* logger) {
    if (arguments.empty() || child == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Before the old log is moved: a program that is not run keeps it.
    std::string why;
    vel_error_t checked = vel_osx_program_problem(arguments[0].c_str(), &why);
    if (!why.empty()) {
        vel_log(logger, VEL_LOGLEVEL_WARNING, "%s: %s; not started\n", "vek_child_spawn",
                why.c_str());
    }
    if (checked != VEL_ERR_SUCCESS) {
        return checked;
    }
    // Nothing to move is the usual case with timestamp logs.
    if (!log.empty()) {
        // The result is ignored because a first launch has no old log. An existing file of the
        // moved name is replaced, so without timestamps one earlier log is kept.
        std::rename(log.c_str(), moved.c_str());
    }
    // argv needs writable characters, which the const arguments do not offer. The pointers refer
    // to the strings in this copy, so it must not change or go away before the spawn returns.
    std::vector<std::string> storage(arguments);
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // Filled in a local, so a failed spawn leaves the caller's record untouched.
    vel_osx_child_info process{};
    vel_error_t err = vel_osx_spawn_child_with_log(argv[0], argv.data(), nullptr, &process,
                                                   log.empty() ? nullptr : log.c_str(), nullptr);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    child->process = process;
    child->exit_time = vel_utime{0, 0};
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_child_kill(vek_child* child, int signal) {
    if (child == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // This test must come before the call: kill with pid 0 would signal the service's own process
    // group, and with -1 every process it may signal.
    if (child->process.pid <= 0) {
        child->exit_time = vel_utime{0, 0};
        return VEL_ERR_NOTFOUND;
    }
    // The record is reaped only by this module, so its pid is still its child's.
    return ::kill(child->process.pid, signal) == 0 ? VEL_ERR_SUCCESS
                                                     : vel_error_from_last_system_error();
}

size_t vek_children_reap(vek_child* children, size_t count) {
    size_t reaped = 0;
    for (size_t i = 0; i < count; ++i) {
        vek_child& child = children[i];
        // The pid test keeps empty records out of the wait call. An error from the wait is treated
        // like a process still running: the record is not counted and gets no exit time.
        if (child.process.pid > 0 && vel_osx_reap_child(&child.process) == VEL_ERR_SUCCESS) {
            // The time at which the end was noticed, which is later than the end itself by as long
            // as the caller took to look.
            vel_utime_get_for_timing(&child.exit_time);
            ++reaped;
        }
    }
    return reaped;
}

// False leaves the process running and still in the record, so the caller can send a stronger
// signal and wait again.
bool vek_child_wait(vek_child* child, vel_utime limit) {
    if (child == nullptr) {
        return false;
    }
    // Measured on the steady clock, so setting the system time neither shortens nor prolongs the
    // wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit.seconds) +
                     std::chrono::microseconds(limit.microseconds);
    for (;;) {
        // An empty record has to be caught here, since reaping it returns 0 and the loop would run
        // to the limit. The look comes before the deadline test, so even a limit of zero tries
        // once; with 12 ms the looks fall at about 0, 5, 10 and 15 ms.
        if (child->process.pid <= 0 || vek_children_reap(child, 1) == 1) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
}
