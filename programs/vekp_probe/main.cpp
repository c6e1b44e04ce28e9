// vekp_probe: a settings window on the command line. It is the settings
// application's own service client (vek_manager/client) without the window:
// it connects to the service's settings link, prints the service's info and
// the options, state and name events that every new window receives,
// optionally sets a configuration made from the state it read, and
// disconnects. The run command shows the service with it.
//
// Usage: vekp_probe [--port=N] [--channels=N] [--rate=HZ] [--format=BITS]
//                   [--latency=NAME] [--interface=NAME] [--on | --off]
// (--interface takes the offered interface of that name.)
// Exit status: 0 done; 1 bad usage or no socket; 2 the service did not
// answer within 7 s (a Set Config within the client's request timeout);
// 3 the service refused, or the configuration does not fit its options (the
// status is printed).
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

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitNoAnswer = 2;
constexpr int kExitRefused = 3;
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

bool number(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        long port = 0;
        if (std::strncmp(a, "--port=", 7) == 0 && number(a + 7, 1, 65535, &port)) {
            o->port = static_cast<uint16_t>(port);
        } else if (std::strncmp(a, "--channels=", 11) == 0 &&
                   number(a + 11, 0, 65535, &o->channels)) {
        } else if (std::strncmp(a, "--rate=", 7) == 0 && number(a + 7, 0, 0x7FFFFFFF, &o->rate)) {
        } else if (std::strncmp(a, "--format=", 9) == 0 && number(a + 9, 0, 65535, &o->format)) {
        } else if (std::strncmp(a, "--latency=", 10) == 0 && a[10] != 0 &&
                   std::strlen(a + 10) < VEK_LATENCY_NAME_SIZE) {
            o->latency = a + 10;
        } else if (std::strncmp(a, "--interface=", 12) == 0 && a[12] != 0 &&
                   std::strlen(a + 12) < VEK_INTERFACE_NAME_SIZE) {
            o->interface = a + 12;
        } else if (std::strcmp(a, "--on") == 0 || std::strcmp(a, "--off") == 0) {
            o->want_to_run = a[3] == 'n' ? 1 : 0;
        } else {
            std::fprintf(stderr, "vekp_probe: unknown argument '%s'\n", a);
            return false;
        }
    }
    return true;
}

// The records print through the service's own log lines, without level or time.
void print_line(_vel_log*, const char*, vel_loglevel, const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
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
        if (row == nullptr) {
            std::fprintf(stderr, "vekp_probe: the service offers no interface '%s'\n",
                         o.interface.c_str());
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
        if (const vek_state* after = vek_client_get_system_state(client)) {
            // In hex beside the reply's status, as the codes are written
            // everywhere else; the state below gives it in decimal.
            const char* name = vek_system_error_name(after->system_error);
            const char* message = vek_system_error_to_string(after->system_error);
            std::printf("System error: 0x%04x (%s)%s%s\n", after->system_error,
                        name != nullptr ? name : "?", message != nullptr ? ": " : "",
                        message != nullptr ? message : "");
            vek_log_state(log, VEL_LOGLEVEL_INFO, "  ", after);
        }
        result = set == PGCP2_STATUS_RESPONSE ? 0 : kExitRefused;
    }
    if (vek_client_disconnect(client) == VEL_ERR_SUCCESS && disconnect_answered(client)) {
        std::printf("Disconnected\n");
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "Usage: vekp_probe [--port=N] [--channels=N] [--rate=HZ] [--format=BITS] "
                     "[--latency=NAME] [--interface=NAME] [--on | --off]\n");
        return kExitUsage;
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
