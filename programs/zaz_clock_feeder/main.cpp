// zaz_clock_feeder: a free-running timestamp clock that feeds vek_zaz's clock
// port with synchronised timestamp mappings once a second, for running the
// engine without the PTP clock program the service would start.
//
// Usage: zaz_clock_feeder PORT [SECONDS]  (SECONDS 0 or absent: until SIGINT/SIGTERM)
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "clocking/vel_clock.h"
#include "clocking/vel_timestamp_clock.h"
#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_time.h"

namespace {
std::atomic<int> g_stop{0};
void onSignal(int) {
    g_stop.store(1);
}
}  // namespace

int main(int argc, char** argv) {
    const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (port <= 0 || port > 65535 || seconds < 0) {
        std::fprintf(stderr, "usage: %s PORT [SECONDS]\n", argc > 0 ? argv[0] : "zaz_clock_feeder");
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    vel_platform_startup();
    vel_env* env = nullptr;
    vel_error_t err = vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env);
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "environment: %s\n", vel_error_get_name(err));
        return 1;
    }
    vel_timestamp_clock_settings server{};
    server.port = static_cast<uint16_t>(port);  // no interface: loopback
    server.protocol = 0x0102;                   // the 48-byte timestamp mapping datagram
    server.opcode = 0x8000;
    server.update_period = vel_utime{1, 0};
    vel_clock* clock = nullptr;
    err = vel_timestamp_clock_new_server(env->event_loop, env->log, &vel_timestamp_source_monotonic,
                                         &server, &clock);
    if (err != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "timestamp clock: %s\n", vel_error_get_name(err));
        vel_env_delete(env);
        return 1;
    }
    auto* tc = static_cast<vel_timestamp_clock*>(clock->implementation);
    // Free-running but synchronised, resent every second.
    vel_timestamp_clock_client_server_sync__update(tc, 0, 1);
    vel_clock_set_discipline_mode(clock, VEL_CLOCK_DISCIPLINE_MODE_UNDISCIPLINED);
    std::fprintf(stderr, "zaz_clock_feeder: timestamp mappings to 127.0.0.1:%ld every second\n",
                 port);

    vel_utime start{};
    vel_utime_get_monotonic(&start);
    while (g_stop.load() == 0) {
        const vel_utime wait{0, 100000};
        vel_event_loop_process(env->event_loop, &wait, nullptr);
        vel_utime now{};
        vel_utime_get_monotonic(&now);
        if (seconds > 0 && now.seconds - start.seconds >= seconds) {
            break;
        }
    }
    vel_clock_delete(clock);
    vel_env_delete(env);
    vel_platform_shutdown();
    return 0;
}
