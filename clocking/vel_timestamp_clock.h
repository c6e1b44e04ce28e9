// The timestamp clock: tells PTP time from a counter through one timestamp
// mapping, in one of three modes. Standalone: the owner sets the mapping,
// optionally feeding a clock mapper. Server: it sends its mapping to a UDP
// address whenever it changes (and periodically while Undisciplined), as the
// 48-byte timestamp mapping datagram or, with protocol word 0, the 36-byte
// raw mapping. Client: it takes such datagrams and uses them. It presents
// itself as a vel_clock.
//
// Ownership: every creator hands back a vel_clock whose implementation is the
// timestamp clock; vel_clock_delete frees both, the clock's socket, timer and
// mapper with them. The logger and event loop are the caller's and outlive it.
// Threads: the clock belongs to the thread that runs its event loop. Reading
// the PTP time only reads the mapping and the counter and may happen on
// another thread while no mapping change is in progress. Nothing locks.
#pragma once

#include <cstdint>

#include "clocking/clock_mapper.h"
#include "clocking/vel_clock.h"
#include "clocking/vel_timestamp_mapping.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_interface.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

struct vel_env;
struct vel_timestamp_clock;

enum : uint16_t {
    VEL_TIMESTAMP_CLOCK_MODE_STANDALONE = 0,
    VEL_TIMESTAMP_CLOCK_MODE_SERVER = 1,
    VEL_TIMESTAMP_CLOCK_MODE_CLIENT = 2,
};

// Where a server sends and a client listens. No interface flag: loopback.
// A client uses the interface, address and port only.
struct vel_timestamp_clock_settings {
    vel_interface_identifier_t interface;
    uint32_t address;  // IPv4, network order
    uint16_t port;     // host order
    uint16_t protocol;
    uint16_t opcode;
    vel_utime update_period;
};

// --- Creation -------------------------------------------------------------------------------

// NOMEMORY, NOTSUPPORTED for a counter rate of 0, or the failing socket step's
// error (logged); nothing is left behind on failure.
vel_error_t vel_timestamp_clock_new(_vel_log* log, const vel_timestamp_source* source,
                                    vel_event_loop* loop,
                                    const vel_timestamp_clock_settings* server,
                                    const vel_timestamp_clock_settings* client, vel_clock** out);
vel_error_t vel_timestamp_clock_new_server(vel_event_loop* loop, _vel_log* log,
                                           const vel_timestamp_source* source,
                                           const vel_timestamp_clock_settings* server,
                                           vel_clock** out);
vel_error_t vel_timestamp_clock_new_client(vel_event_loop* loop, _vel_log* log,
                                           const vel_timestamp_clock_settings* client,
                                           vel_clock** out);
// No event loop; with_mapper: a clock mapper on env and source that the clock owns.
vel_error_t vel_timestamp_clock_new_standalone(vel_env* env, const vel_timestamp_source* source,
                                               int with_mapper, vel_clock** out);

// The delete operation of the vel_clock (vel_clock_delete calls it).
void vel_timestamp_clock_delete(vel_timestamp_clock* clock);

// The timestamp clock of a vel_clock made here.
vel_timestamp_clock* vel_timestamp_clock_from_clock(vel_clock* clock);

// --- Time -----------------------------------------------------------------------------------

// The PTP time now; counter (may be null) gets the counter reading as PTP time.
// TRYAGAIN after three readings before x0.
vel_error_t vel_timestamp_clock_get_ptp_time(vel_timestamp_clock* clock, vel_ptp_time* time,
                                             vel_ptp_time* counter);
// INVALIDDATA before x0.
vel_error_t vel_timestamp_clock_get_ptp_time_at(vel_timestamp_clock* clock, vel_union64 counter,
                                                vel_ptp_time* time);
// The counter time (PTP form) at which the mapping reaches PTP time t.
vel_error_t vel_timestamp_clock_get_raw_ptp_time_at(vel_timestamp_clock* clock, vel_ptp_time* out,
                                                    const vel_ptp_time* t);
// The evaluation with mapping (null: the clock's) at a counter in PTP form,
// also before x0.
vel_error_t vel_timestamp_clock_get_slave_time_from_counter_time(
    vel_timestamp_clock* clock, const vel_timestamp_clock_mapping_t* mapping, vel_ptp_time* out,
    const vel_ptp_time* counter);

// The PTP time of a system timestamp (vel_utime_get_for_timing's clock):
// brackets "now" between two counter readings at most bracket_limit_ns apart
// (INTERRUPTED after attempts tries), refuses a timestamp after now
// (INVALIDDATA) or older than max_age_ns (TIMEDOUT).
vel_error_t vel_timestamp_clock_get_ptp_time_from_system_time(
    vel_timestamp_clock* clock, vel_ptp_time* out, vel_ptp_time* counter,
    const vel_utime* system_time, uint32_t attempts, uint64_t bracket_limit_ns,
    uint64_t max_age_ns);

// --- The mapping ----------------------------------------------------------------------------

vel_error_t vel_timestamp_clock_set_mapping(vel_timestamp_clock* clock,
                                            const vel_timestamp_clock_mapping_t* mapping);
vel_timestamp_clock_mapping_t* vel_timestamp_clock_get_mapping(vel_timestamp_clock* clock);
bool vel_timestamp_clock_has_reset(const vel_timestamp_clock* clock);
int32_t vel_timestamp_clock_get_calibration_ppb(const vel_timestamp_clock* clock);
// Stores it and subtracts it from the counter rate, again on every call.
vel_error_t vel_timestamp_clock_set_calibration_ppb(vel_timestamp_clock* clock, int32_t value);
vel_error_t vel_timestamp_clock_set_pullup_ppb(vel_timestamp_clock* clock, int32_t value);
const vel_timestamp_source* vel_timestamp_clock_get_timestamp_source(
    const vel_timestamp_clock* clock);
vel_socket_t vel_timestamp_clock_get_socket(const vel_timestamp_clock* clock);
uint64_t vel_timestamp_clock_get_rate(const vel_timestamp_clock* clock);
uint16_t vel_timestamp_clock_get_mode(const vel_timestamp_clock* clock);
clock_mapper* vel_timestamp_clock_get_mapper(vel_timestamp_clock* clock);

vel_error_t vel_timestamp_clock_get_value_on_int(vel_timestamp_clock* clock, vel_union64* out);
vel_error_t vel_timestamp_counter_get_rate_on_int(vel_timestamp_clock* clock, vel_union64* out);

// Starts the mapping anew at the counter where the current mapping reaches
// current (null: now), with PTP time next there (null: the counter time), and
// publishes it (mapper, or a send in server mode).
vel_error_t vel_timestamp_clock_reset_ptp_time(vel_timestamp_clock* clock,
                                               const vel_ptp_time* current,
                                               const vel_ptp_time* next, uint16_t sequence);
// A new rate from now on, the time staying continuous; published likewise.
vel_error_t vel_timestamp_clock_set_adj_freq(vel_timestamp_clock* clock, int32_t ppb,
                                             uint16_t sequence);
vel_error_t vel_timestamp_clock_simulation_adj(vel_timestamp_clock* clock, const vel_ptp_time* t,
                                               int32_t ppb);
vel_error_t vel_timestamp_clock_set_discipline_mode(vel_timestamp_clock* clock, uint16_t mode);

// --- Server and client ----------------------------------------------------------------------

// Server: stores sync, sets the reset flag and sends; otherwise SUCCESS.
vel_error_t vel_timestamp_clock_client_server_sync__update(vel_timestamp_clock* clock,
                                                           uint16_t sequence, uint16_t sync);
[[nodiscard]] vel_error_t vel_timestamp_clock_server_send_message(vel_timestamp_clock* clock,
                                                                  uint16_t sequence);
// 36 bytes: the whole mapping; 48 bytes: its fields; any other length is
// logged and changes nothing (INVALIDDATA).
vel_error_t vel_timestamp_clock_handle_recv_message(vel_timestamp_clock* clock,
                                                    const uint8_t* bytes, size_t length);
