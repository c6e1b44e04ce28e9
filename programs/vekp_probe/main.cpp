// vekp_probe: a settings window on the command line. It is the settings
// application's own service client (vek_manager/client) without the window:
// it connects to the service's settings link, prints the service's info and
// the options, state and name events that every new window receives,
// optionally sets a configuration made from the state it read, and
// disconnects. The run command shows the service with it.
//
// The options are in the usage text below (--help). A value the service
// does not offer is refused here, with the values it offers, before a
// configuration is sent. Exit status: 0 done; 1 bad usage, a value the
// service does not offer, or no socket; 2 the service did not answer within
// 7 s (a Set Config within the client's request timeout); 3 the service
// refused (the status is printed); 4 done, but the state in the reply says
// the settings are not saved, so the change holds in memory only.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libs/lib_pgcp2/pgcp2.h"
#include "platform/vel_env.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "platform/vel_util.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/base/vekp_codec.h"
#include "vek_manager/client/vek_client.h"
#include "vek_product_version.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitNoAnswer = 2;
constexpr int kExitRefused = 3;
constexpr int kExitNotSaved = 4;
// Long enough for the client's reconnect cycle to try twice while a service
// is still starting.
constexpr std::chrono::milliseconds kAnswerTime{7000};
// The client ends a request without reply after 8 s.
constexpr std::chrono::milliseconds kRequestTime{9000};
constexpr std::chrono::milliseconds kDisconnectTime{2000};

struct Options {
    uint16_t port = 8899;
    long channels = -1;
    long rate = -1;
    long format = -1;
    std::string latency;
    std::string interface;
    int want_to_run = -1;
    bool changes() const {
        return channels >= 0 || rate >= 0 || format >= 0 || !latency.empty() ||
               !interface.empty() || want_to_run >= 0;
    }
};

constexpr const char* kUsage =
    "Usage: vekp_probe [OPTION]...\n"
    "Connects to the vek service's settings link as the settings window does, prints\n"
    "the service's info, options, state and name, and with any of the settings below\n"
    "sets a configuration made of the current one with those changed.\n"
    "\n"
    "Options:\n"
    "  --port=N          The settings link's UDP port on 127.0.0.1 (default 8899)\n"
    "  --channels=N      Channel count, one the service offers\n"
    "  --rate=HZ         Sample rate in Hz, one the service offers\n"
    "  --format=BITS     Sample format in bits per sample, one the service offers\n"
    "  --latency=NAME    Latency, by the name the service offers\n"
    "  --interface=NAME  Network interface, by the name the service offers\n"
    "  --on              Switch the sound card on\n"
    "  --off             Switch the sound card off\n"
    "  -h, --help        Display usage\n"
    "  --version         Display the version\n"
    "\n"
    "Exit status: 0 done; 1 bad usage, a value the service does not offer, or no\n"
    "socket; 2 the service did not answer within 7 s; 3 the service refused the\n"
    "configuration (its status is printed); 4 done, but held in memory only: the\n"
    "service's reply says \"Settings not saved\", so the change lasts only until the\n"
    "service restarts; the same command run again tries the save again.\n";

bool number(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || errno != 0 || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

enum class Parsed { Run, Printed, Refused };

// One "--name=value" option: its name, what its value is, and where it goes.
struct ValueOption {
    const char* name;
    const char* takes;  // for the message on a value it cannot use
    bool (*read)(const char* value, Options* o);
};

const ValueOption kValueOptions[] = {
    {"port", "a UDP port from 1 to 65535",
     [](const char* v, Options* o) {
         long port = 0;
         const bool ok = number(v, 1, 65535, &port);
         o->port = static_cast<uint16_t>(port);
         return ok;
     }},
    {"channels", "a channel count from 0 to 65535",
     [](const char* v, Options* o) { return number(v, 0, 65535, &o->channels); }},
    {"rate", "a sample rate in Hz, a number",
     [](const char* v, Options* o) { return number(v, 0, 0x7FFFFFFF, &o->rate); }},
    {"format", "bits per sample, a number",
     [](const char* v, Options* o) { return number(v, 0, 65535, &o->format); }},
    {"latency", "a latency's name of at most 31 characters",
     [](const char* v, Options* o) {
         o->latency = v;
         return v[0] != 0 && std::strlen(v) < VEK_LATENCY_NAME_SIZE;
     }},
    {"interface", "an interface's name of at most 63 characters",
     [](const char* v, Options* o) {
         o->interface = v;
         return v[0] != 0 && std::strlen(v) < VEK_INTERFACE_NAME_SIZE;
     }},
};

Parsed refuse(const char* format, const char* a, const char* b = "", const char* c = "") {
    std::fprintf(stderr, format, a, b, c);
    std::fputs(kUsage, stderr);
    return Parsed::Refused;
}

Parsed parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i] != nullptr ? argv[i] : "";
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return Parsed::Printed;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("vekp_probe (vek) %s\n", VEK_VERSION_TEXT);
            return Parsed::Printed;
        }
        if (std::strcmp(a, "--on") == 0 || std::strcmp(a, "--off") == 0) {
            const int want = a[3] == 'n' ? 1 : 0;
            if (o->want_to_run >= 0 && o->want_to_run != want) {
                return refuse("vekp_probe: --on and --off cannot both be given\n", "");
            }
            o->want_to_run = want;
            continue;
        }
        const ValueOption* option = nullptr;
        const char* value = nullptr;
        for (const ValueOption& v : kValueOptions) {
            const size_t n = std::strlen(v.name);
            if (std::strncmp(a, "--", 2) == 0 && std::strncmp(a + 2, v.name, n) == 0 &&
                (a[2 + n] == '=' || a[2 + n] == 0)) {
                option = &v;
                value = a[2 + n] == '=' ? a + 3 + n : nullptr;
            }
        }
        if (option == nullptr) {
            return refuse("vekp_probe: unknown option '%s'\n", a);
        }
        if (value == nullptr) {
            return refuse("vekp_probe: --%s needs a value: %s\n", option->name, option->takes);
        }
        if (!option->read(value, o)) {
            return refuse("vekp_probe: --%s=%s refused: it takes %s\n", option->name, value,
                          option->takes);
        }
    }
    return Parsed::Run;
}

// "a, b, c" of a list's entries.
template <typename Entry>
std::string joined(uint16_t count, Entry&& entry) {
    std::string text;
    for (uint16_t i = 0; i < count && i < VEK_LIST_CAPACITY; ++i) {
        text += (i == 0 ? "" : ", ") + entry(i);
    }
    return text.empty() ? "none" : text;
}

std::string interface_name(const vek_interface& row) {
    std::string name;
    for (size_t i = 0; i < VEK_INTERFACE_NAME_SIZE && row.name[i] != 0; ++i) {
        const wchar_t c = row.name[i];
        name.push_back(c > 0 && c < 0x80 ? static_cast<char>(c) : '?');
    }
    return name;
}

// Each value given that the service does not offer, with what it offers;
// empty when all fit. Checked here rather than left to the service, whose
// refusal says only that the configuration did not fit.
std::string unoffered(const Options& o, const vek_state& state, const vek_options& options) {
    std::string text;
    auto refuse_value = [&](const std::string& given, const std::string& offered) {
        text += "vekp_probe: " + given + " is not offered; the service offers: " + offered + "\n";
    };
    if (o.channels >= 0 &&
        !vek_options_has_channel_count(&options, static_cast<uint16_t>(o.channels))) {
        refuse_value("--channels=" + std::to_string(o.channels),
                     joined(options.num_channel_counts, [&](uint16_t i) {
                         return std::to_string(options.channel_counts[i]);
                     }));
    }
    if (o.rate >= 0 && !vek_options_has_sample_rate(&options, static_cast<uint32_t>(o.rate))) {
        refuse_value("--rate=" + std::to_string(o.rate),
                     joined(options.num_sample_rates, [&](uint16_t i) {
                         return std::to_string(options.sample_rates[i].rate);
                     }));
    }
    if (o.format >= 0 &&
        !vek_options_has_sample_format(&options, static_cast<uint16_t>(o.format))) {
        refuse_value("--format=" + std::to_string(o.format),
                     joined(options.num_sample_formats, [&](uint16_t i) {
                         return std::to_string(options.sample_formats[i]);
                     }));
    }
    if (!o.latency.empty() && !vek_options_has_latency(&options, o.latency.c_str())) {
        refuse_value("--latency=" + o.latency, joined(options.num_latencies, [&](uint16_t i) {
                         return std::string(options.latencies[i].name);
                     }));
    }
    if (!o.interface.empty()) {
        wchar_t name[VEK_INTERFACE_NAME_SIZE] = {};
        vel_wcslcpy_from_str(name, o.interface.c_str(), VEK_INTERFACE_NAME_SIZE);
        if (vek_options_interface_with_name(&options, name) == nullptr) {
            refuse_value("--interface=" + o.interface,
                         joined(options.num_interfaces, [&](uint16_t i) {
                             return interface_name(options.interfaces[i]);
                         }));
        }
    }
    // A rate allows at most so many channels: the pair that is set must fit.
    if (text.empty() && (o.channels >= 0 || o.rate >= 0)) {
        const uint32_t rate = o.rate >= 0 ? static_cast<uint32_t>(o.rate) : state.config.sample_rate;
        const long channels = o.channels >= 0 ? o.channels : state.config.channel_count;
        const vek_sample_rate_option* row = vek_options_sample_rate_for_rate(&options, rate);
        if (row != nullptr && channels > static_cast<long>(row->channel_count)) {
            text += "vekp_probe: " + std::to_string(channels) + " channels at " +
                    std::to_string(rate) + " Hz are not offered; the service offers at most " +
                    std::to_string(row->channel_count) + " at that rate\n";
        }
    }
    return text;
}

// The records print through the service's own log lines, without level or time.
void print_line(_vel_log*, const char*, vel_loglevel, const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
}

// What the service's log lines leave out of a state and the window shows.
// A 0 in the not-saved slot says nothing: a service older than that slot
// writes 0 there, so only a set flag prints.
void print_state_rest(const vek_state& state) {
    std::printf("  Device lock: %s\n", state.garvel_lock_status != 0 ? "Locked" : "Unlocked");
    if (state.settings_not_saved != 0) {
        std::printf("  Settings not saved\n");
    }
}

// What the window saw, printed as it comes.
struct Probe {
    _vel_log* log = nullptr;
    vek_client* client = nullptr;
    bool setting = false;  // a Set Config is in flight
    bool set_done = false;
};

void on_event(vek_client* client, vek_client_event_t event) {
    auto* p = static_cast<Probe*>(vek_client_get_context(client));
    switch (event) {
        case VEK_CLIENT_EVENT_INFO_CHANGED:
            if (const vek_info* info = vek_client_get_system_info(client)) {
                std::printf(
                    "Service: API %s, version %u.%u.%u.%u%s, dynamic-config flags 0x%04x\n",
                    vek_api_to_string(info->api), info->version.major, info->version.minor,
                    info->version.patch, info->version.build, info->version.suffix,
                    info->dynamic_config_flags);
            }
            break;
        case VEK_CLIENT_EVENT_OPTIONS_CHANGED:
            if (const vek_options* options = vek_client_get_system_options(client)) {
                std::printf("Options:\n");
                vek_log_options(p->log, VEL_LOGLEVEL_INFO, "  ", options);
            }
            break;
        case VEK_CLIENT_EVENT_STATE_CHANGED:
            // The state a Set Config reply carries prints with its status.
            if (const vek_state* state = vek_client_get_system_state(client); state && !p->setting) {
                std::printf("State:\n");
                vek_log_state(p->log, VEL_LOGLEVEL_INFO, "  ", state);
                print_state_rest(*state);
            }
            break;
        case VEK_CLIENT_EVENT_NAME_CHANGED:
            if (vek_client_has_name(client)) {
                std::printf("Name: %s\n", vek_client_get_name(client));
            }
            break;
        case VEK_CLIENT_EVENT_REQUEST_COMPLETED:
            if (p->setting) {
                p->setting = false;
                p->set_done = true;
            }
            break;
        default:
            break;
    }
}

bool done_waiting(const std::chrono::steady_clock::time_point& end) {
    return std::chrono::steady_clock::now() >= end;
}

// Runs the client as the window's watcher and main thread would, until
// `done` holds or the time is up.
template <typename Done>
bool run_until(vek_client* client, std::chrono::milliseconds limit, Done&& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (done_waiting(end)) {
            return false;
        }
        vel_utime next{};
        (void)vek_client_get_next_action_time(client, &next);
        vel_utime now{};
        (void)vel_utime_get_for_timing(&now);
        vel_utime wait{0, 100000};
        if (!vel_utime_is_zero(next)) {
            const vel_utime left = vel_utime_lt(now, next) ? vel_utime_sub(next, now) : vel_utime{};
            if (vel_utime_lt(left, wait)) {
                wait = left;
            }
        }
        (void)vel_socket_wait_for_read(vek_client_get_socket(client), &wait);
        (void)vek_client_process(client, nullptr);  // receive errors show as no answer
    }
    return true;
}

// The service's reply to the Disconnect that terminating the client sent.
bool disconnect_answered(vek_client* client) {
    const vel_socket_t s = vek_client_get_socket(client);
    const auto end = std::chrono::steady_clock::now() + kDisconnectTime;
    pgcp2_message m{};
    while (!done_waiting(end)) {
        const vel_utime wait{0, 100000};
        if (vel_socket_wait_for_read(s, &wait) != VEL_ERR_SUCCESS) {
            continue;
        }
        (void)pgcp2_message_prepare(&m, PGCP2_HEAD_TYPE_2);
        size_t length = 0;
        if (pgcp2_message_receive(&m, s, &length, nullptr) != VEL_ERR_SUCCESS) {
            return false;
        }
        const pgcp2_head* h = pgcp2_message_get_const_head(&m);
        if (pgcp2_message_check_received(&m, length) == PGCP2_RECEIVED_OK &&
            pgcp2_head_get_opcode(h) == PGCP2_OPCODE_DISCONNECT &&
            pgcp2_head_get_status(h) == PGCP2_STATUS_RESPONSE) {
            return true;
        }
    }
    return false;
}

vek_config changed_config(const Options& o, const vek_state& state, const vek_options& options,
                          bool* ok) {
    *ok = true;
    vek_config config = state.config;
    if (o.channels >= 0) {
        config.channel_count = static_cast<uint16_t>(o.channels);
    }
    if (o.rate >= 0) {
        config.sample_rate = static_cast<uint32_t>(o.rate);
    }
    if (o.format >= 0) {
        config.sample_format = static_cast<uint16_t>(o.format);
    }
    if (!o.latency.empty()) {
        vek_config_set_latency(&config, o.latency.c_str());
    }
    if (!o.interface.empty()) {
        wchar_t name[VEK_INTERFACE_NAME_SIZE] = {};
        vel_wcslcpy_from_str(name, o.interface.c_str(), VEK_INTERFACE_NAME_SIZE);
        const vek_interface* row = vek_options_interface_with_name(&options, name);
        if (row == nullptr) {  // checked before: the options cannot change meanwhile
            *ok = false;
            return config;
        }
        config.interface = *row;
    }
    if (o.want_to_run >= 0) {
        config.want_to_run = static_cast<uint32_t>(o.want_to_run);
    }
    return config;
}

int run(const Options& o, _vel_log* log, vel_env* env) {
    char text[VEL_ERROR_MESSAGE_SIZE];
    Probe probe;
    probe.log = log;
    std::unique_ptr<vek_client, decltype(&vek_client_delete)> owned(vek_client_new(env, false),
                                                                     vek_client_delete);
    vek_client* client = owned.get();
    vel_sockaddr service{};
    vel_error_t err = client != nullptr ? vel_sockaddr_init(&service, VEL_AF_INET, "127.0.0.1", o.port)
                                        : VEL_ERR_NOMEMORY;
    if (err == VEL_ERR_SUCCESS) {
        err = vek_client_init(client, VEK_API_MAC_OS_X, &service);
    }
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "vekp_probe: no socket: %s\n", vel_error_message(err, text));
        return kExitUsage;
    }
    probe.client = client;
    vek_client_set_context(client, &probe);
    vek_client_set_event_cb(client, on_event);
    err = vek_client_connect(client);
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "vekp_probe: cannot connect: %s\n", vel_error_message(err, text));
        return kExitUsage;
    }

    // Connected, or a Connect refused by the service.
    const auto answered = [&] {
        const uint16_t status = vek_client_get_last_reply_status(client);
        return vek_client_get_connection_state(client) == VEK_CONNECTION_STATE_CONNECTED ||
               (status != 0 && status != PGCP2_STATUS_RESPONSE);
    };
    if (!run_until(client, kAnswerTime, answered)) {
        std::fprintf(stderr, "vekp_probe: no answer from 127.0.0.1:%u\n", o.port);
        return kExitNoAnswer;
    }
    if (vek_client_get_connection_state(client) != VEK_CONNECTION_STATE_CONNECTED) {
        const uint16_t status = vek_client_get_last_reply_status(client);
        std::printf("Connect refused: 0x%04x %s\n", status, vekp_status_to_string(status));
        return kExitRefused;
    }
    // A new window receives the options, the state and the name, in that order.
    if (!run_until(client, kAnswerTime, [&] {
            return vek_client_has_system_options(client) && vek_client_has_system_state(client) &&
                   vek_client_has_name(client);
        })) {
        std::fprintf(stderr, "vekp_probe: the first events did not all come\n");
        return kExitNoAnswer;
    }

    int result = 0;
    if (o.changes()) {
        const std::string refused = unoffered(o, *vek_client_get_system_state(client),
                                              *vek_client_get_system_options(client));
        if (!refused.empty()) {
            std::fputs(refused.c_str(), stderr);
            return kExitUsage;
        }
        bool ok = false;
        const vek_config config = changed_config(o, *vek_client_get_system_state(client),
                                                 *vek_client_get_system_options(client), &ok);
        if (!ok) {
            return kExitUsage;
        }
        probe.setting = true;
        err = vek_client_set_system_config(client, &config);
        if (err != VEL_ERR_SUCCESS) {
            probe.setting = false;
            std::printf("Set Config: not sent: %s\n", vel_error_message(err, text));
            return kExitRefused;
        }
        // The client gives up on a reply after its request timeout.
        if (!run_until(client, kRequestTime, [&] { return probe.set_done; }) ||
            vek_client_get_last_reply_status(client) == 0) {
            std::fprintf(stderr, "vekp_probe: no answer to Set Config\n");
            return kExitNoAnswer;
        }
        const uint16_t set = vek_client_get_last_reply_status(client);
        std::printf("Set Config: 0x%04x %s\n", set, vekp_status_to_string(set));
        // The reply's own state, not the cached one: an event read in the
        // same pass may have replaced that already, and where the reply
        // carried none the cached state is an earlier one.
        const vek_state* after = vek_client_get_last_reply_state(client);
        if (after != nullptr) {
            // In hex beside the reply's status, as the codes are written
            // everywhere else; the state below gives it in decimal.
            const char* name = vek_system_error_name(after->system_error);
            const char* message = vek_system_error_to_string(after->system_error);
            std::printf("System error: 0x%04x (%s)%s%s\n", after->system_error,
                        name != nullptr ? name : "?", message != nullptr ? ": " : "",
                        message != nullptr ? message : "");
            vek_log_state(log, VEL_LOGLEVEL_INFO, "  ", after);
            print_state_rest(*after);
        } else {
            std::printf("Set Config: the reply carried no state\n");
        }
        if (set != PGCP2_STATUS_RESPONSE) {
            result = kExitRefused;
        } else if (after != nullptr && after->settings_not_saved != 0) {
            std::fprintf(stderr,
                         "vekp_probe: done, but held in memory only: the service "
                         "could not save its settings\n");
            result = kExitNotSaved;
        }
    }
    if (vek_client_disconnect(client) == VEL_ERR_SUCCESS && disconnect_answered(client)) {
        std::printf("Disconnected\n");
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parse(argc, argv, &options)) {
        case Parsed::Printed:
            return 0;
        case Parsed::Refused:
            return kExitUsage;
        default:
            break;
    }
    // Two loggers: the records print through one; the client's own lines
    // (a refused socket while the service starts, say) stay quiet.
    _vel_log* log = vel_log_new();
    _vel_log* quiet = vel_log_new();
    vel_env* env = nullptr;
    if (log == nullptr || quiet == nullptr ||
        vel_env_setup_local(&env, quiet, nullptr) != VEL_ERR_SUCCESS) {
        vel_log_delete(log);
        vel_log_delete(quiet);
        return kExitUsage;
    }
    (void)vel_log_set_all_timestamping(log, 0);
    (void)vel_log_set_custom_fn(log, print_line);
    (void)vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_INFO);
    const int status = run(options, log, env);
    (void)vel_env_release(env);
    vel_log_delete(quiet);
    vel_log_delete(log);
    std::fflush(stdout);
    return status;
}
