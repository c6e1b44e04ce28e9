// vekp_probe: a settings window on the command line. It connects to the
// service's settings link as the settings application does (PGCP2 on
// 127.0.0.1, head type 2, client API 2, through the shared vekp codec),
// prints the service's info and the options, state and name events that
// every new window receives, optionally sets a configuration made from the
// state it read, and disconnects. The run command shows the service with it.
//
// Usage: vekp_probe [--port=N] [--channels=N] [--rate=HZ] [--format=BITS]
//                   [--latency=NAME] [--interface=NAME] [--on | --off]
// (--interface takes the offered interface of that name.)
// Exit status: 0 done; 1 bad usage or no socket; 2 the service did not
// answer within 2 s; 3 the service refused (the status is printed).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/lib_pgcp2/pgcp2.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "platform/vel_util.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/base/vekp_codec.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitNoAnswer = 2;
constexpr int kExitRefused = 3;
// A switch-on holds the service's loop for up to 6 s before it answers: up to
// 3 s for the driver link to come up, then up to 3 s for the driver's reply.
const vel_utime kAnswerTime{7, 0};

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

class Link {
  public:
    ~Link() { vel_socket_close(&socket_); }

    vel_error_t open(uint16_t port) {
        vel_sockaddr server{};
        vel_error_t err = vel_sockaddr_init(&server, VEL_AF_INET, "127.0.0.1", port);
        if (err == VEL_ERR_SUCCESS) {
            err = vel_socket_connect_datagram(&socket_, &server);
        }
        return err;
    }

    // A request with the next sequence number; the request buffer is started.
    pgcp2_message* start(uint16_t opcode) {
        pgcp2_message_prepare(&request_, PGCP2_HEAD_TYPE_2);
        pgcp2_message_init_request(&request_, VEKP_PROTOCOL_VERSION, opcode);
        pgcp2_head_set_seqnum(pgcp2_message_get_head(&request_), ++seqnum_);
        const pelix_instance_id me{{}, static_cast<uint16_t>(getpid())};
        pgcp2_message_set_instance_id(&request_, &me);
        return &request_;
    }
    vel_error_t send() { return pgcp2_message_send(&request_, socket_, nullptr); }

    // The next well-formed message within the answer time.
    bool next(pgcp2_message* into) {
        for (;;) {
            if (vel_socket_wait_for_read(socket_, &kAnswerTime) != VEL_ERR_SUCCESS) {
                return false;
            }
            pgcp2_message_prepare(into, PGCP2_HEAD_TYPE_2);
            size_t length = 0;
            if (pgcp2_message_receive(into, socket_, &length, nullptr) == VEL_ERR_SUCCESS &&
                pgcp2_message_check_received(into, length) == PGCP2_RECEIVED_OK) {
                return true;
            }
        }
    }
    // The reply to the last request; events that come first are handled.
    template <typename OnEvent>
    bool reply(pgcp2_message* into, OnEvent&& on_event) {
        while (next(into)) {
            const pgcp2_head* h = pgcp2_message_get_const_head(into);
            if (pgcp2_head_get_status(h) == PGCP2_STATUS_EVENT) {
                on_event(into);
            } else if (pgcp2_head_get_seqnum(h) == seqnum_) {
                return true;
            }
        }
        return false;
    }

  private:
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    pgcp2_message request_{};
    uint16_t seqnum_ = 0;
};

struct Seen {
    vek_options options{};
    vek_state state{};
    char name[VEK_DEVICE_NAME_SIZE] = {};
    unsigned kinds = 0;  // bit 0 options, 1 state, 2 name
};

void take_event(_vel_log* log, const pgcp2_message* m, Seen* seen) {
    switch (pgcp2_head_get_opcode(pgcp2_message_get_const_head(m))) {
        case VEKP_OPCODE_GET_OPTIONS:
            if (vekp_read_options(m, &seen->options) == VEL_ERR_SUCCESS) {
                std::printf("Options:\n");
                vek_log_options(log, VEL_LOGLEVEL_INFO, "  ", &seen->options);
                seen->kinds |= 1;
            }
            break;
        case VEKP_OPCODE_GET_STATE:
            if (vekp_read_state(m, &seen->state) == VEL_ERR_SUCCESS) {
                std::printf("State:\n");
                vek_log_state(log, VEL_LOGLEVEL_INFO, "  ", &seen->state);
                seen->kinds |= 2;
            }
            break;
        case VEKP_OPCODE_GET_NAME:
            if (vekp_read_name(m, seen->name) == VEL_ERR_SUCCESS) {
                std::printf("Name: %s\n", seen->name);
                seen->kinds |= 4;
            }
            break;
        default:
            break;
    }
}

int run(const Options& o, _vel_log* log) {
    Link link;
    char text[VEL_ERROR_MESSAGE_SIZE];
    vel_error_t err = link.open(o.port);
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "vekp_probe: no socket: %s\n", vel_error_message(err, text));
        return kExitUsage;
    }
    Seen seen;
    auto on_event = [&](const pgcp2_message* m) { take_event(log, m, &seen); };
    pgcp2_message answer{};

    vekp_write_connect_request(link.start(PGCP2_OPCODE_CONNECT), VEK_API_MAC_OS_X);
    if (link.send() != VEL_ERR_SUCCESS || !link.reply(&answer, on_event)) {
        std::fprintf(stderr, "vekp_probe: no answer from 127.0.0.1:%u\n", o.port);
        return kExitNoAnswer;
    }
    const uint16_t status = pgcp2_head_get_status(pgcp2_message_get_const_head(&answer));
    vek_info info{};
    if (vekp_read_info(&answer, &info) == VEL_ERR_SUCCESS) {
        std::printf("Service: API %s, version %u.%u.%u.%u%s, dynamic-config flags 0x%04x\n",
                    vek_api_to_string(info.api), info.version.major, info.version.minor,
                    info.version.patch, info.version.build, info.version.suffix,
                    info.dynamic_config_flags);
    }
    if (status != PGCP2_STATUS_RESPONSE) {
        std::printf("Connect refused: 0x%04x %s\n", status, vekp_status_to_string(status));
        return kExitRefused;
    }
    // A new window receives the options, the state and the name, in that order.
    while (seen.kinds != 7 && link.next(&answer)) {
        on_event(&answer);
    }
    if (seen.kinds != 7) {
        std::fprintf(stderr, "vekp_probe: the first events did not all come\n");
        return kExitNoAnswer;
    }

    int result = 0;
    if (o.changes()) {
        vek_config config = seen.state.config;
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
            const vek_interface* row = vek_options_interface_with_name(&seen.options, name);
            if (row == nullptr) {
                std::fprintf(stderr, "vekp_probe: the service offers no interface '%s'\n",
                             o.interface.c_str());
                return kExitUsage;
            }
            config.interface = *row;
        }
        if (o.want_to_run >= 0) {
            config.want_to_run = static_cast<uint32_t>(o.want_to_run);
        }
        pgcp2_message* request = link.start(VEKP_OPCODE_SET_CONFIG);
        if (vekp_write_config(request, &config, nullptr) != VEL_ERR_SUCCESS ||
            link.send() != VEL_ERR_SUCCESS || !link.reply(&answer, on_event)) {
            std::fprintf(stderr, "vekp_probe: no answer to Set Config\n");
            return kExitNoAnswer;
        }
        const uint16_t set = pgcp2_head_get_status(pgcp2_message_get_const_head(&answer));
        std::printf("Set Config: 0x%04x %s\n", set, vekp_status_to_string(set));
        vek_state after{};
        if (vekp_read_state(&answer, &after) == VEL_ERR_SUCCESS) {
            // In hex beside the reply's status, as the codes are written
            // everywhere else; the state below gives it in decimal.
            const char* name = vek_system_error_name(after.system_error);
            const char* message = vek_system_error_to_string(after.system_error);
            std::printf("System error: 0x%04x (%s)%s%s\n", after.system_error,
                        name != nullptr ? name : "?", message != nullptr ? ": " : "",
                        message != nullptr ? message : "");
            vek_log_state(log, VEL_LOGLEVEL_INFO, "  ", &after);
        }
        result = set == PGCP2_STATUS_RESPONSE ? 0 : kExitRefused;
    }
    link.start(PGCP2_OPCODE_DISCONNECT);
    if (link.send() == VEL_ERR_SUCCESS && link.reply(&answer, [](const pgcp2_message*) {})) {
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
    _vel_log* log = vel_log_new();
    if (log == nullptr) {
        return kExitUsage;
    }
    vel_log_set_all_timestamping(log, 0);
    vel_log_set_custom_fn(log, print_line);
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_INFO);
    const int status = run(options, log);
    vel_log_delete(log);
    std::fflush(stdout);
    return status;
}
