/*
 * Turns counter readings into PTP time through a linear mapping: counter time x0 corresponds to
 * PTP time y0, and from there PTP time gains ppb nanoseconds per counter second. Reading the time
 * converts a counter value with the rate and evaluates it on the mapping; resets and frequency
 * changes move the mapping's origin and then publish it. A server sends its mapping to a socket
 * address, a client replaces its own with what the event loop delivers, and a standalone clock can
 * pass it to a mapper. Callers hold a vel_clock wrapper, which is built last.
 */
#include "clocking/vel_timestamp_clock.h"

#include <cstdio>
#include <cstdlib>

#include "platform/vel_env.h"
#include "platform/vel_print.h"

// Allocated with calloc, so no constructor or member initialiser runs: a field's starting value is
// zero unless vel_timestamp_clock_new sets it, and a new field must be able to live with that.
struct vel_timestamp_clock {
    // May be null; the logging helpers then do nothing.
    _vel_log* log;
    uint16_t created;
    uint16_t mode;
    // Counter ticks per second. It is a divisor in the conversions, so construction fails on 0 and
    // later changes must keep it above 0.
    uint64_t rate;
    // Starts all zero: until it is set, reset or received, PTP time 0 lies at counter 0.
    vel_timestamp_clock_mapping_t mapping;
    vel_timestamp_source source;  // all null: the timestamp counter
    // Set only by vel_timestamp_clock_new_standalone and deleted with the clock.
    clock_mapper* mapper;
    vel_interface iface;
    vel_sockaddr address;
    vel_socket_t socket;
    // Belongs to the caller and has to outlive a server or client, since deletion still
    // unregisters from it. Null for a standalone clock.
    vel_event_loop* loop;
    // Chooses the wire format: zero sends the raw mapping, any other value the VEVA message that
    // carries it.
    uint16_t protocol;
    uint16_t opcode;
    // Counts the VEVA messages sent and wraps from 65535 to 0. It is separate from the sequence
    // that callers pass in.
    uint16_t next_sequence;
    uint16_t sync;
    // Interval of a server's repeated sends; zero means that no timer is ever started.
    vel_utime period;
    // Non-null exactly while the repeated send is scheduled, which is how a second timer is
    // avoided.
    vel_timer_event* timer;
    uint64_t last_counter;
    vel_clock* wrapper;
};

namespace {

constexpr size_t kMaxDatagram = 1500;

// Declared apart from its definition because GCC does not accept an attribute in this position on
// a definition. The format is parameter 3 and its arguments start at 4, so the compiler can check
// each call.
void log_line(vel_timestamp_clock* c, vel_loglevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void log_line(vel_timestamp_clock* c, vel_loglevel level, const char* format, ...) {
    if (c->log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    vel_vlog(c->log, level, format, args);
    va_end(args);
}

// The format must hold exactly one %s, which receives the text for err.
void log_error(vel_timestamp_clock* c, vel_loglevel level, const char* format, vel_error_t err) {
    if (c->log == nullptr) {
        return;
    }
    char text[VEL_ERROR_MESSAGE_SIZE];
    vel_error_message(err, text);
    vel_log(c->log, level, format, text);
}

// Null stands for the built-in timestamp counter in the vel_timestamp_source calls, so a clock
// without its own get_value hands on null and not its empty record.
const vel_timestamp_source* source_of(const vel_timestamp_clock* c) {
    return c->source.get_value != nullptr ? &c->source : nullptr;
}

// Leaves out alone when the source fails, so callers have to test the result before using the
// value.
vel_error_t read_counter(vel_timestamp_clock* c, uint64_t* out) {
    vel_union64 v{};
    const vel_error_t err = vel_timestamp_source_get_value(source_of(c), &v);
    if (err == VEL_ERR_SUCCESS) {
        *out = vel_union64_to_u64(v);
    }
    return err;
}

// Gives the counter as time since its zero, the x axis of the mapping. An out-of-range count is
// not reported: x then stays 0.
vel_ptp_time counter_ptp(const vel_timestamp_clock* c, uint64_t counter) {
    vel_ptp_time x{};
    // The seconds of a 64-bit counter fit 32 bits for some 136 years of uptime.
    vel_ptp_time_from_counter(&x, counter, c->rate);
    return x;
}

vel_ptp_time one_second() {
    return vel_ptp_time{1, 0};
}

// Returns the buffer it was given, so two times in one log call need two buffers; with a shared
// one both would print the later text.
const char* str(const vel_ptp_time& t, char* buffer) {
    return vel_ptp_time_to_string(&t, buffer);
}

// This and the next four functions adapt the clock to vel_clock, which hands back the
// implementation pointer it was created with. The address of this one also serves as a type mark
// in vel_timestamp_clock_from_clock.
void clock_delete_op(void* implementation) {
    vel_timestamp_clock_delete(static_cast<vel_timestamp_clock*>(implementation));
}

const char* clock_name_op(void*) {
    return "timestamp";
}

vel_error_t clock_get_ptp_time_op(void* implementation, vel_ptp_time* time, vel_ptp_time* counter) {
    return vel_timestamp_clock_get_ptp_time(static_cast<vel_timestamp_clock*>(implementation), time,
                                            counter);
}

vel_error_t clock_set_discipline_mode_op(void* implementation, uint16_t mode) {
    return vel_timestamp_clock_set_discipline_mode(
        static_cast<vel_timestamp_clock*>(implementation), mode);
}

vel_error_t clock_get_ptp_time_at_op(void* implementation, vel_union64 counter,
                                     vel_ptp_time* time) {
    return vel_timestamp_clock_get_ptp_time_at(static_cast<vel_timestamp_clock*>(implementation),
                                               counter, time);
}

// Event loop callback of a client; user is the clock registered in open_socket. Calls with a cause
// other than RUN are ignored, so nothing is read from the socket then.
void client_receive(int cause, int /*descriptor*/, vel_socket_event_type type, void* user) {
    if (cause != VEL_EVENT_CAUSE_RUN || type == VEL_SOCKET_EVENT_WRITE || user == nullptr) {
        return;
    }
    auto* c = static_cast<vel_timestamp_clock*>(user);
    uint8_t bytes[kMaxDatagram];
    // Goes in as the buffer's capacity and comes back as the datagram's size, which the handler
    // uses to tell the message formats apart.
    size_t length = sizeof bytes;
    vel_sockaddr from{};
    const vel_error_t err = vel_socket_recvfrom(c->socket, bytes, &length, &from);
    if (err != VEL_ERR_SUCCESS) {
        log_error(c, VEL_LOGLEVEL_WARNING, "Error recv'ing message: %s\n", err);
        return;
    }
    vel_timestamp_clock_handle_recv_message(c, bytes, length);
}

void update_tick(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* c = static_cast<vel_timestamp_clock*>(vel_timer_event_user(timer));
    if (c == nullptr) {
        return;
    }
    // Logged there; the next tick sends the mapping again.
    (void)vel_timestamp_clock_server_send_message(c, 0);
    // Cleared after the send and not before, so the message built above still carries the flag.
    // Later ticks go out without it until the next reset.
    c->mapping.reset = 0;
}

// Clearing the pointer makes a second call do nothing and lets
// vel_timestamp_clock_set_discipline_mode start a new timer later.
void remove_timer(vel_timestamp_clock* c) {
    if (c->timer != nullptr) {
        vel_timer_event_remove(c->timer);
        c->timer = nullptr;
    }
}

// Publishes a changed mapping: to the mapper, or to the server's peer.
vel_error_t publish(vel_timestamp_clock* c, uint16_t sequence) {
    // A mapper takes precedence and ends the call; a plain clock or a client falls through to
    // success. Callers have stored the new mapping already, so an error means it was not passed
    // on, not that it was refused.
    if (c->mapper != nullptr) {
        c->mapping.sequence = sequence;
        const vel_error_t err = clock_mapper_update_mapping(c->mapper, nullptr, &c->mapping);
        if (err != VEL_ERR_SUCCESS) {
            log_error(c, VEL_LOGLEVEL_ERROR, "Error updating mapping: %s\n", err);
        }
        return err;
    }
    if (c->mode == VEL_TIMESTAMP_CLOCK_MODE_SERVER) {
        return vel_timestamp_clock_server_send_message(c, sequence);
    }
    return VEL_ERR_SUCCESS;
}

// Opens and sets up the socket of a server or client; logs and returns the
// failing step's error with the socket closed.
vel_error_t open_socket(vel_timestamp_clock* c) {
    vel_error_t err = vel_socket_init_datagram(&c->socket, VEL_AF_INET);
    if (err != VEL_ERR_SUCCESS) {
        log_error(c, VEL_LOGLEVEL_ERROR, "Error opening socket: %s\n", err);
        return err;
    }
    // Has to come before the bind to have an effect on it.
    err = vel_socket_set_reuse_address(c->socket, 1);
    if (err != VEL_ERR_SUCCESS) {
        log_error(c, VEL_LOGLEVEL_ERROR, "Error re-using socket address: %s\n", err);
        vel_socket_close(&c->socket);
        return err;
    }
    const bool multicast = vel_sockaddr_is_multicast(&c->address);
    if (c->mode == VEL_TIMESTAMP_CLOCK_MODE_CLIENT) {
        // A group address is not an address of this host, so a multicast client binds the port on
        // any address and then joins the group on the chosen interface. A unicast client binds the
        // configured address itself.
        if (multicast) {
            vel_sockaddr any{};
            vel_sockaddr_init_inet(&any, 0, vel_sockaddr_port(&c->address));
            err = vel_socket_bind(c->socket, &any);
            if (err != VEL_ERR_SUCCESS) {
                log_error(c, VEL_LOGLEVEL_ERROR, "Error binding client socket to port: %s\n", err);
                vel_socket_close(&c->socket);
                return err;
            }
            err = vel_socket_add_membership(c->socket, c->address.in.addr, &c->iface);
            if (err != VEL_ERR_SUCCESS) {
                log_error(c, VEL_LOGLEVEL_ERROR, "Error adding client socket membership: %s\n",
                          err);
                vel_socket_close(&c->socket);
                return err;
            }
        } else {
            err = vel_socket_bind(c->socket, &c->address);
            if (err != VEL_ERR_SUCCESS) {
                log_error(c, VEL_LOGLEVEL_ERROR, "Error binding client socket: %s\n", err);
                vel_socket_close(&c->socket);
                return err;
            }
        }
        // Registered last, once the socket is fully set up, because from here on client_receive
        // may run with c. The flag makes an existing registration for this descriptor an error
        // instead of replacing it.
        err = vel_event_loop_socket_update(c->loop, c->socket, VEL_SOCKET_EVENT_READ,
                                           client_receive, c, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
        if (err != VEL_ERR_SUCCESS) {
            log_error(c, VEL_LOGLEVEL_ERROR, "Error adding client socket to event loop: %s\n", err);
            // Undoes the membership gained above while the descriptor is still open.
            if (multicast) {
                vel_socket_drop_membership(c->socket, c->address.in.addr, &c->iface);
            }
            vel_socket_close(&c->socket);
            return err;
        }
        return VEL_ERR_SUCCESS;
    }
    // A server is not bound here; the system picks its source port on the first send.
    if (multicast) {
        err = vel_socket_set_multicast_interface(c->socket, &c->iface);
        if (err != VEL_ERR_SUCCESS) {
            log_error(c, VEL_LOGLEVEL_ERROR, "Error setting server socket interface: %s\n", err);
            vel_socket_close(&c->socket);
            return err;
        }
        // A TTL of 1 keeps the datagrams from being routed beyond the local network. Failure is
        // only a warning, and err is overwritten by the next step, so set-up goes on.
        err = vel_socket_set_multicast_ttl(c->socket, 1);
        if (err != VEL_ERR_SUCCESS) {
            log_error(c, VEL_LOGLEVEL_WARNING, "Warning setting server socket ttl: %s\n", err);
        }
    }
    // Lets clients on the same host receive what the server sends to a multicast group.
    err = vel_socket_set_multicast_loopback(c->socket, 1);
    if (err != VEL_ERR_SUCCESS) {
        log_error(c, VEL_LOGLEVEL_ERROR, "Error setting server socket loopback: %s\n", err);
        vel_socket_close(&c->socket);
        return err;
    }
    return VEL_ERR_SUCCESS;
}

// Fills the interface and address that open_socket relies on, so it must run first. Settings that
// name no interface by name or index get the loopback interface. A bad address is returned without
// a log line.
vel_error_t take_settings(vel_timestamp_clock* c, const vel_timestamp_clock_settings& s) {
    vel_error_t err = (s.interface.flags & (VEL_INTERFACE_IDENTIFIER_NAME_VALID |
                                            VEL_INTERFACE_IDENTIFIER_INDEX_VALID)) != 0
                          ? vel_interface_get(&c->iface, &s.interface)
                          : vel_interface_get_loopback(&c->iface);
    if (err != VEL_ERR_SUCCESS) {
        log_error(c, VEL_LOGLEVEL_ERROR, "Error finding interface: %s\n", err);
        return err;
    }
    return vel_sockaddr_init_inet(&c->address, s.address, s.port);
}

}  // namespace

vel_error_t vel_timestamp_clock_new(_vel_log* log, const vel_timestamp_source* source,
                                    vel_event_loop* loop,
                                    const vel_timestamp_clock_settings* server,
                                    const vel_timestamp_clock_settings* client, vel_clock** out) {
    // A server or client needs a loop; a clock without either may pass null. This failure leaves
    // *out as it was, whereas the later ones leave it null.
    if (out == nullptr || ((server != nullptr || client != nullptr) && loop == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* c = static_cast<vel_timestamp_clock*>(std::calloc(1, sizeof(vel_timestamp_clock)));
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    c->log = log;
    // The zero from calloc would be a valid descriptor, and vel_timestamp_clock_delete would then
    // close a socket that this clock never opened.
    c->socket = VEL_SOCKET_INVALID;
    c->loop = loop;
    if (source != nullptr) {
        c->source = *source;
    }
    vel_union64 rate{};
    vel_error_t err = vel_timestamp_source_get_rate(source_of(c), &rate);
    // A failing source and one that reports 0 end the same way, with NOTSUPPORTED, since neither
    // gives a rate to divide by.
    c->rate = err == VEL_ERR_SUCCESS ? vel_union64_to_u64(rate) : 0;
    if (c->rate == 0) {
        log_line(c, VEL_LOGLEVEL_ERROR, "Error: get_freq returned 0!\n");
        std::free(c);
        return VEL_ERR_NOTSUPPORTED;
    }
    // The server settings win when both are given. With neither, mode stays zero, no socket is
    // opened and err is still the success of the rate query.
    if (server != nullptr) {
        c->mode = VEL_TIMESTAMP_CLOCK_MODE_SERVER;
        err = take_settings(c, *server);
        c->next_sequence = 0;
        c->protocol = server->protocol;
        c->opcode = server->opcode;
        // Only stored here: the repeated send starts when the discipline mode is set to
        // undisciplined.
        c->period = server->update_period;
    } else if (client != nullptr) {
        c->mode = VEL_TIMESTAMP_CLOCK_MODE_CLIENT;
        err = take_settings(c, *client);
    }
    if (err == VEL_ERR_SUCCESS && (server != nullptr || client != nullptr)) {
        err = open_socket(c);
    }
    // Freeing the record is enough at this point, because open_socket has already closed its
    // socket on failure and nothing else is held.
    if (err != VEL_ERR_SUCCESS) {
        std::free(c);
        return err;
    }
    c->created = 1;
    vel_clock* wrapper = nullptr;
    if (vel_clock_new(c, clock_delete_op, clock_name_op, clock_get_ptp_time_op,
                      clock_set_discipline_mode_op, nullptr, nullptr,
                      &wrapper) != VEL_ERR_SUCCESS) {
        // By now a client's socket may be registered with the loop, so the full delete is needed;
        // a plain free would leave the loop with a dangling pointer. Any wrapper failure is
        // reported as NOMEMORY.
        vel_timestamp_clock_delete(c);
        return VEL_ERR_NOMEMORY;
    }
    vel_clock_set_get_ptp_time_at_fn(wrapper, clock_get_ptp_time_at_op);
    c->wrapper = wrapper;
    *out = wrapper;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_new_server(vel_event_loop* loop, _vel_log* log,
                                           const vel_timestamp_source* source,
                                           const vel_timestamp_clock_settings* server,
                                           vel_clock** out) {
    if (server == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_timestamp_clock_new(log, source, loop, server, nullptr, out);
}

vel_error_t vel_timestamp_clock_new_client(vel_event_loop* loop, _vel_log* log,
                                           const vel_timestamp_clock_settings* client,
                                           vel_clock** out) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_timestamp_clock_new(log, nullptr, loop, nullptr, client, out);
}

// Passes no loop and no settings, so the clock never has a socket or a timer. The mapper gets the
// same source as the clock, which keeps both on one counter; env may be null, and the clock then
// has no log.
vel_error_t vel_timestamp_clock_new_standalone(vel_env* env, const vel_timestamp_source* source,
                                               int with_mapper, vel_clock** out) {
    vel_error_t err = vel_timestamp_clock_new(env != nullptr ? env->log : nullptr, source, nullptr,
                                              nullptr, nullptr, out);
    if (err != VEL_ERR_SUCCESS || with_mapper == 0) {
        return err;
    }
    vel_timestamp_clock* c = vel_timestamp_clock_from_clock(*out);
    err = clock_mapper_new(env, source, &c->mapper);
    // All or nothing: if the mapper fails, the finished clock is deleted through its wrapper and
    // the caller gets null along with the error.
    if (err != VEL_ERR_SUCCESS) {
        vel_clock_delete(*out);
        *out = nullptr;
    }
    return err;
}

// Takes things down in reverse: timer and loop registration go first because both hold a pointer
// to c, then the membership while the descriptor is open, then the socket, the mapper and the
// record. The wrapper is not freed here, so whoever holds the vel_clock deletes that instead.
void vel_timestamp_clock_delete(vel_timestamp_clock* c) {
    if (c == nullptr) {
        return;
    }
    if (c->mode == VEL_TIMESTAMP_CLOCK_MODE_SERVER) {
        remove_timer(c);
    }
    if (c->socket != VEL_SOCKET_INVALID) {
        if (c->mode == VEL_TIMESTAMP_CLOCK_MODE_CLIENT) {
            if (c->loop != nullptr) {
                // Closing: a socket that was not registered has nothing to undo.
                (void)vel_event_loop_socket_update(c->loop, c->socket, VEL_SOCKET_EVENT_READ,
                                                   nullptr, nullptr,
                                                   VEL_EVENT_LOOP_UPDATE_DONT_CARE);
            }
            if (vel_sockaddr_is_multicast(&c->address)) {
                vel_socket_drop_membership(c->socket, c->address.in.addr, &c->iface);
            }
        }
        vel_socket_close(&c->socket);
    }
    clock_mapper_delete(c->mapper);
    std::free(c);
}

// Recognises its own clocks by the delete function, whose address no other kind of clock can have
// since it is local to this file. Any other clock gives null, so callers can use this as a type
// test.
vel_timestamp_clock* vel_timestamp_clock_from_clock(vel_clock* clock) {
    if (clock == nullptr || clock->delete_fn != clock_delete_op) {
        return nullptr;
    }
    return static_cast<vel_timestamp_clock*>(clock->implementation);
}

// --- Time -----------------------------------------------------------------------------------

vel_error_t vel_timestamp_clock_get_ptp_time(vel_timestamp_clock* c, vel_ptp_time* time,
                                             vel_ptp_time* counter) {
    if (c == nullptr || time == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Up to three readings are tried, since one earlier than x0 lies before the start of the
    // mapping. A failing source ends the loop at once. On TRYAGAIN neither time nor counter has
    // been written.
    for (int attempt = 1;; ++attempt) {
        uint64_t value = 0;
        const vel_error_t err = read_counter(c, &value);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // Stored before the check against x0, so it also records readings that are then rejected.
        c->last_counter = value;
        const vel_ptp_time x = counter_ptp(c, value);
        vel_ptp_time d{};
        // The sign of x - x0 decides: with x0 at 5 s, a reading of 4.9 s gives -0.1 s and is read
        // again, while exactly 5 s passes.
        vel_ptp_time_sub(&d, &x, &c->mapping.x0);
        if (!vel_ptp_time_is_negative(d)) {
            vel_timestamp_clock_mapping_evaluate_ptp(&c->mapping, &x, time);
            if (counter != nullptr) {
                *counter = x;
            }
            return VEL_ERR_SUCCESS;
        }
        log_line(c, VEL_LOGLEVEL_WARNING, "%s: Error evaluating: result %d\n",
                 "vel_timestamp_clock_get_ptp_time_inner", 4);
        if (attempt == 3) {
            log_line(c, VEL_LOGLEVEL_WARNING, "%s: Too many failures, aborting\n",
                     "vel_timestamp_clock_get_ptp_time_inner");
            return VEL_ERR_TRYAGAIN;
        }
    }
}

vel_error_t vel_timestamp_clock_get_ptp_time_at(vel_timestamp_clock* c, vel_union64 counter,
                                                vel_ptp_time* time) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Takes the caller's raw counter value, so there is nothing to read again and an error of the
    // evaluation goes straight back.
    return vel_timestamp_clock_mapping_evaluate(&c->mapping, c->rate, counter, time);
}

vel_error_t vel_timestamp_clock_get_raw_ptp_time_at(vel_timestamp_clock* c, vel_ptp_time* out,
                                                    const vel_ptp_time* t) {
    if (c == nullptr || out == nullptr || t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // PTP time runs (1 + ppb/10^9) times the counter: undo it with
    // ppb' = ppb * 10^9 / (ppb + 10^9) taken off the elapsed PTP time.
    vel_ptp_time e{};
    vel_ptp_time_sub(&e, t, &c->mapping.y0);
    const int64_t ppb = c->mapping.ppb;
    // Example with ppb = 1000000: the inverse is 10^15 / 1001000000 = 999000. For 1.001 s of PTP
    // time the correction is 999000 + 999 = 999999 ns, leaving 1.000000001 s of counter time, 1 ns
    // off because of truncation. The product is formed in 64 bits, as 32 would overflow.
    const int64_t inverse = ppb * 1000000000 / (ppb + 1000000000);
    vel_ptp_time correction{};
    vel_ptp_time_mult_ppb_64(&correction, &e, inverse);
    vel_ptp_time elapsed{};
    vel_ptp_time_sub(&elapsed, &e, &correction);
    vel_ptp_time_add(out, &c->mapping.x0, &elapsed);
    return VEL_ERR_SUCCESS;
}

// A given mapping is used in place of the clock's own, so a time can be worked out against another
// one without changing the clock. Unlike vel_timestamp_clock_get_ptp_time, this does not check
// that counter lies at or after x0.
vel_error_t vel_timestamp_clock_get_slave_time_from_counter_time(
    vel_timestamp_clock* c, const vel_timestamp_clock_mapping_t* mapping, vel_ptp_time* out,
    const vel_ptp_time* counter) {
    if (c == nullptr || out == nullptr || counter == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_timestamp_clock_mapping_evaluate_ptp(mapping != nullptr ? mapping : &c->mapping, counter,
                                             out);
    return VEL_ERR_SUCCESS;
}

// Finds the PTP time of a past system time. It pairs the counter with the system clock now,
// measures how old system_time is, steps the counter back by that age and evaluates the mapping
// there.
vel_error_t vel_timestamp_clock_get_ptp_time_from_system_time(
    vel_timestamp_clock* c, vel_ptp_time* out, vel_ptp_time* counter, const vel_utime* system_time,
    uint32_t attempts, uint64_t bracket_limit_ns, uint64_t max_age_ns) {
    static const char* const kName = "vel_timestamp_clock_get_ptp_time_from_system_time";
    if (c == nullptr || out == nullptr || system_time == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint64_t first = 0;
    uint64_t second = 0;
    vel_utime now{};
    bool bracketed = false;
    // The system clock is read between two counter readings, so both clocks are known at nearly
    // the same moment. A wide gap means that something interrupted the sequence, and it is tried
    // again. With attempts 0 the result is INTERRUPTED.
    for (uint32_t i = 0; i < attempts && !bracketed; ++i) {
        vel_error_t err = read_counter(c, &first);
        if (err == VEL_ERR_SUCCESS) {
            err = vel_utime_get_for_timing(&now);
        }
        if (err == VEL_ERR_SUCCESS) {
            err = read_counter(c, &second);
        }
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // Compares the gap in nanoseconds, with 128 bits for the product. At 24 MHz a gap of 48
        // ticks is 2000 ns, which passes a limit of 2001 but not one of 2000. A counter that went
        // backwards never passes.
        bracketed =
            second >= first &&
            static_cast<__int128>(second - first) * VEL_NS_PER_SEC / c->rate < bracket_limit_ns;
    }
    if (!bracketed) {
        log_line(c, VEL_LOGLEVEL_INFO, "%s: Too many interrupted failed bracketings\n", kName);
        return VEL_ERR_INTERRUPTED;
    }
    log_line(c, VEL_LOGLEVEL_DEBUG, "%s: timestamping for system time %ld.%d\n", kName,
             static_cast<long>(system_time->seconds), system_time->microseconds);
    // Subtracting as unsigned avoids signed overflow; reading the result as signed then shows
    // which time is the later one.
    const int32_t ds = static_cast<int32_t>(static_cast<uint32_t>(now.seconds) -
                                            static_cast<uint32_t>(system_time->seconds));
    const int32_t dus = now.microseconds - system_time->microseconds;
    if ((ds == 0 && dus < 0) || ds < 0) {
        log_line(c, VEL_LOGLEVEL_ERROR,
                 "%s: 'now' %lu.%06d is before 'system timestamp' %lu.%06d\n", kName,
                 static_cast<unsigned long>(now.seconds), now.microseconds,
                 static_cast<unsigned long>(system_time->seconds), system_time->microseconds);
        return VEL_ERR_INVALIDDATA;
    }
    // Borrow whole seconds until the microseconds can be subtracted.
    int64_t seconds = now.seconds;
    int64_t micros = now.microseconds;
    // For now 10.100000 and system time 9.900000 one second is borrowed, giving 9 s and 1100000
    // us, an age of 200000 us.
    while (micros < system_time->microseconds) {
        seconds -= 1;
        micros += 1000000;
    }
    const int64_t age_us = micros - system_time->microseconds;
    // After the borrowing the seconds agree only for ages below one second, so anything older is
    // TIMEDOUT however large max_age_ns is. 10.5 s against 9.2 s needs no borrow and fails on 10
    // != 9.
    if (seconds != system_time->seconds || static_cast<uint64_t>(age_us) > max_age_ns / 1000) {
        log_line(c, VEL_LOGLEVEL_INFO,
                 "%s: 'now' %lu.%06d is far apart in time from 'kernel timestamp' %lu.%06d\n",
                 kName, static_cast<unsigned long>(now.seconds), now.microseconds,
                 static_cast<unsigned long>(system_time->seconds), system_time->microseconds);
        return VEL_ERR_TIMEDOUT;
    }
    // The midpoint of the two readings stands for the moment of now. With readings of 1.000000000
    // s and 1.000002000 s it is 1.000001000 s, and an age of 500 us gives 0.999501000 s.
    const vel_ptp_time a = counter_ptp(c, first);
    const vel_ptp_time b = counter_ptp(c, second);
    vel_ptp_time spread{};
    vel_ptp_time_sub(&spread, &b, &a);
    vel_ptp_time half{};
    vel_ptp_time_div(&half, &spread, 2);
    vel_ptp_time middle{};
    vel_ptp_time_add(&middle, &a, &half);
    vel_ptp_time age{};
    vel_ptp_time_from_nanoseconds(&age, age_us * 1000);
    vel_ptp_time at{};
    vel_ptp_time_sub(&at, &middle, &age);
    // Written before the check against x0, so the caller has the counter time even when
    // INVALIDDATA follows.
    if (counter != nullptr) {
        *counter = at;
    }
    vel_ptp_time d{};
    vel_ptp_time_sub(&d, &at, &c->mapping.x0);
    if (vel_ptp_time_is_negative(d)) {
        log_line(c, VEL_LOGLEVEL_INFO,
                 "%s: Error evaluating bracketed system time: invalid timestamp\n", kName);
        return VEL_ERR_INVALIDDATA;
    }
    vel_timestamp_clock_mapping_evaluate_ptp(&c->mapping, &at, out);
    return VEL_ERR_SUCCESS;
}

// --- The mapping ----------------------------------------------------------------------------

vel_error_t vel_timestamp_clock_set_mapping(vel_timestamp_clock* c,
                                            const vel_timestamp_clock_mapping_t* mapping) {
    if (c == nullptr || mapping == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Replaces the whole record, reset flag and sequence included. Nothing is published, so a
    // server's peer learns of it with the next message.
    c->mapping = *mapping;
    return VEL_ERR_SUCCESS;
}

// Points into the clock itself: writes through it take effect at once and are not published, and
// it is valid only as long as the clock is.
vel_timestamp_clock_mapping_t* vel_timestamp_clock_get_mapping(vel_timestamp_clock* c) {
    return c != nullptr ? &c->mapping : nullptr;
}

bool vel_timestamp_clock_has_reset(const vel_timestamp_clock* c) {
    return c != nullptr && c->mapping.reset != 0;
}

int32_t vel_timestamp_clock_get_calibration_ppb(const vel_timestamp_clock* c) {
    return c != nullptr ? c->mapping.calibration_ppb : 0;
}

vel_error_t vel_timestamp_clock_set_calibration_ppb(vel_timestamp_clock* c, int32_t value) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A rate at or below the correction would stop the clock.
    if (value > 0 && static_cast<uint64_t>(value) >= c->rate) {
        return VEL_ERR_RANGE;
    }
    c->mapping.calibration_ppb = value;
    c->rate = static_cast<uint64_t>(static_cast<int64_t>(c->rate) - value);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_set_pullup_ppb(vel_timestamp_clock* c, int32_t value) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Only recorded here; it reaches a peer with the next message sent.
    c->mapping.pullup_ppb = value;
    return VEL_ERR_SUCCESS;
}

const vel_timestamp_source* vel_timestamp_clock_get_timestamp_source(const vel_timestamp_clock* c) {
    return c != nullptr ? source_of(c) : nullptr;
}

vel_socket_t vel_timestamp_clock_get_socket(const vel_timestamp_clock* c) {
    return c != nullptr ? c->socket : VEL_SOCKET_INVALID;
}

uint64_t vel_timestamp_clock_get_rate(const vel_timestamp_clock* c) {
    return c != nullptr ? c->rate : 0;
}

uint16_t vel_timestamp_clock_get_mode(const vel_timestamp_clock* c) {
    return c != nullptr ? c->mode : 0;
}

clock_mapper* vel_timestamp_clock_get_mapper(vel_timestamp_clock* c) {
    return c != nullptr ? c->mapper : nullptr;
}

// A null clock is not an error here: it reads the built-in timestamp counter, as a clock without
// its own source does.
vel_error_t vel_timestamp_clock_get_value_on_int(vel_timestamp_clock* c, vel_union64* out) {
    return vel_timestamp_source_get_value(c != nullptr ? source_of(c) : nullptr, out);
}

vel_error_t vel_timestamp_counter_get_rate_on_int(vel_timestamp_clock* c, vel_union64* out) {
    return vel_timestamp_source_get_rate(c != nullptr ? source_of(c) : nullptr, out);
}

// Starts a new mapping at rate 1 in which the moment current, a time on the old mapping, becomes
// next. A null current means now; a null next makes PTP time equal to counter time.
vel_error_t vel_timestamp_clock_reset_ptp_time(vel_timestamp_clock* c, const vel_ptp_time* current,
                                               const vel_ptp_time* next, uint16_t sequence) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_ptp_time x0{};
    if (current != nullptr) {
        // Has to use the old mapping, so it runs before the fields are overwritten below. Its
        // result needs no test, since it fails only on null arguments and none is null here.
        vel_timestamp_clock_get_raw_ptp_time_at(c, &x0, current);
    } else {
        uint64_t value = 0;
        const vel_error_t err = read_counter(c, &value);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        x0 = counter_ptp(c, value);
    }
    vel_ptp_time y0 = next != nullptr ? *next : x0;
    // One second back keeps the mapping valid for readings taken just before.
    if (x0.seconds != 0 && y0.seconds != 0) {
        // With ppb 0 both axes run at the same speed, so moving both back by the same second keeps
        // the line: counter 100 s and next 5000 s become x0 = 99 s and y0 = 4999 s. If either is
        // below one second neither moves, which avoids a negative origin.
        const vel_ptp_time s = one_second();
        vel_ptp_time_sub(&x0, &x0, &s);
        vel_ptp_time_sub(&y0, &y0, &s);
    }
    c->mapping.x0 = x0;
    c->mapping.y0 = y0;
    c->mapping.ppb = 0;
    c->mapping.calibration_ppb = 0;
    c->mapping.reset = 1;
    return publish(c, sequence);
}

// Changes the rate without a jump in time: it finds the point (x, y) that the old mapping gives
// now and lays the new line through it. That is why y must be worked out before any mapping field
// changes.
vel_error_t vel_timestamp_clock_set_adj_freq(vel_timestamp_clock* c, int32_t ppb,
                                             uint16_t sequence) {
    static const char* const kName = "vel_timestamp_clock_set_adj_freq";
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint64_t value = 0;
    const vel_error_t err = read_counter(c, &value);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const vel_ptp_time x = counter_ptp(c, value);
    vel_ptp_time d{};
    vel_ptp_time_sub(&d, &x, &c->mapping.x0);
    // Only logged; the adjustment goes ahead.
    if (vel_ptp_time_is_negative(d)) {
        log_line(c, VEL_LOGLEVEL_WARNING, "%s: Error evaluating timestamp for new x0\n", kName);
    }
    // Before x0 the old line is followed backwards, so the time stays
    // continuous either way.
    vel_ptp_time y{};
    vel_timestamp_clock_mapping_evaluate_ptp(&c->mapping, &x, &y);

    const vel_ptp_time old_x0 = c->mapping.x0;
    const vel_ptp_time s = one_second();
    vel_ptp_time x0{};
    vel_ptp_time_sub(&x0, &x, &s);
    // y0 = y - (1 s + ppb ns): one counter second later the new rate gives y.
    vel_ptp_time back{};
    // With x = 100 s, y = 500 s and ppb = 200, x0 becomes 99 s and y0 500 s - 1.0000002 s =
    // 498.9999998 s; one counter second at the new rate adds 1.0000002 s and gives 500 s again. A
    // literal of type long long keeps the sum from overflowing 32 bits.
    vel_ptp_time_from_nanoseconds(&back, 1000000000LL + ppb);
    vel_ptp_time y0{};
    vel_ptp_time_sub(&y0, &y, &back);
    c->mapping.x0 = x0;
    c->mapping.y0 = y0;
    c->mapping.ppb = ppb;
    c->mapping.reset = 0;

    vel_ptp_time dx{};
    // The new origin precedes the old one when the counter is less than one second past the old
    // x0. This is logged as an error, yet the new mapping stays in place and is published.
    vel_ptp_time_sub(&dx, &x0, &old_x0);
    if (vel_ptp_time_is_negative(dx)) {
        char a[VEL_PTP_TIME_STRING_SIZE];
        char b[VEL_PTP_TIME_STRING_SIZE];
        char e[VEL_PTP_TIME_STRING_SIZE];
        log_line(c, VEL_LOGLEVEL_ERROR, "%s: old x0=%s\n", kName, str(old_x0, a));
        log_line(c, VEL_LOGLEVEL_ERROR, "%s: new x0=%s\n", kName, str(x0, b));
        log_line(c, VEL_LOGLEVEL_ERROR, "%s: dx has negative sign (%s)\n", kName, str(dx, e));
    }
    return publish(c, sequence);
}

// Takes the caller's t as the counter time instead of reading the source, puts the origin exactly
// there with no second of margin, and does not publish, so results depend on the arguments and the
// mapping alone.
vel_error_t vel_timestamp_clock_simulation_adj(vel_timestamp_clock* c, const vel_ptp_time* t,
                                               int32_t ppb) {
    if (c == nullptr || t == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    c->mapping.ppb = ppb;
    vel_ptp_time d{};
    vel_ptp_time_sub(&d, t, &c->mapping.x0);
    if (!vel_ptp_time_is_negative(d)) {
        vel_ptp_time y{};
        vel_timestamp_clock_mapping_evaluate_ptp(&c->mapping, t, &y);
        c->mapping.y0 = y;
    } else {
        // y0 stays: without a point on the line at t there is nothing better.
        vel_print(VEL_PRINT_STDOUT, "Error getting new y0\n");
    }
    c->mapping.x0 = *t;
    c->mapping.reset = 0;
    return VEL_ERR_SUCCESS;
}

// Matters for a server alone, which repeats its mapping on a timer while undisciplined and stops
// doing so in any other mode. For other clocks it just logs the mode.
vel_error_t vel_timestamp_clock_set_discipline_mode(vel_timestamp_clock* c, uint16_t mode) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const char* name = vel_clock_discipline_mode_to_string(mode);
    log_line(c, VEL_LOGLEVEL_INFO, "%s: clock discipline mode is now %s\n",
             "vel_timestamp_clock_set_discipline_mode", name != nullptr ? name : "(unknown)");
    if (c->mode != VEL_TIMESTAMP_CLOCK_MODE_SERVER) {
        return VEL_ERR_SUCCESS;
    }
    if (mode != VEL_CLOCK_DISCIPLINE_MODE_UNDISCIPLINED) {
        remove_timer(c);
        return VEL_ERR_SUCCESS;
    }
    // A timer already running is kept, so setting the mode twice does not send twice as often. A
    // zero period is a valid choice of no repeated sends and returns success.
    if (c->timer != nullptr || vel_utime_is_zero(c->period) || c->loop == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    const vel_error_t err =
        vel_event_loop_timer_add_recurring(c->loop, update_tick, nullptr, &c->period, c, &c->timer);
    if (err != VEL_ERR_SUCCESS) {
        // Keeps the rule that a non-null timer is a scheduled one: remove_timer then has nothing
        // to remove, and a later call can try again.
        c->timer = nullptr;
        if (c->log != nullptr) {
            char text[VEL_ERROR_MESSAGE_SIZE];
            vel_error_message(err, text);
            vel_log(c->log, VEL_LOGLEVEL_ERROR, "%s: Error adding update timer: %s\n",
                    "vel_timestamp_clock_set_discipline_mode", text);
        }
    }
    return err;
}

// --- Server and client ----------------------------------------------------------------------

vel_error_t vel_timestamp_clock_client_server_sync__update(vel_timestamp_clock* c,
                                                           uint16_t sequence, uint16_t sync) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (c->mode != VEL_TIMESTAMP_CLOCK_MODE_SERVER) {
        return VEL_ERR_SUCCESS;
    }
    // Kept in the clock, so later VEVA messages carry the same value until the next update. The
    // raw format has no place for it in the mapping record.
    c->sync = sync;
    // Marks the message below as a reset. The flag then stays set until the next timer tick or
    // frequency adjustment clears it.
    c->mapping.reset = 1;
    return vel_timestamp_clock_server_send_message(c, sequence);
}

// Sends the current mapping as one datagram; nothing is queued or repeated here. sequence is the
// caller's number for the mapping, and clocks without a socket get NOTINITIALISED.
vel_error_t vel_timestamp_clock_server_send_message(vel_timestamp_clock* c, uint16_t sequence) {
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (c->socket == VEL_SOCKET_INVALID) {
        return VEL_ERR_NOTINITIALISED;
    }
    // Sized for the VEVA message and shared by both formats; the encoders are given its size.
    uint8_t bytes[VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE];
    size_t length = 0;
    vel_error_t encoded = VEL_ERR_SUCCESS;
    if (c->protocol != 0) {
        vel_timestamp_clock_veva_mapping_t m{};
        m.protocol = c->protocol;
        m.length = VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE;
        // Advances with each message, so two sends of one mapping differ here while
        // mapping_sequence stays what the caller passed.
        m.sequence = c->next_sequence++;
        m.opcode = c->opcode;
        m.x0 = c->mapping.x0;
        m.y0 = c->mapping.y0;
        m.ppb = c->mapping.ppb;
        m.calibration_ppb = c->mapping.calibration_ppb;
        m.pullup_ppb = c->mapping.pullup_ppb;
        m.reset = c->mapping.reset;
        m.mapping_sequence = sequence;
        m.sync = c->sync;
        encoded = vel_timestamp_clock_veva_mapping_encode(&m, bytes, sizeof bytes);
        length = VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE;
    } else {
        // The threshold is tested here so that the two times are not formatted when the line would
        // not be logged.
        if (c->log != nullptr && c->log->threshold >= VEL_LOGLEVEL_DEBUG) {
            char a[VEL_PTP_TIME_STRING_SIZE];
            char b[VEL_PTP_TIME_STRING_SIZE];
            vel_log(c->log, VEL_LOGLEVEL_DEBUG,
                    "Sending message: x0=%s\ty0=%s\tppb=%d\tcalib_ppb=%d\tpullup_ppb=%d\n",
                    str(c->mapping.x0, a), str(c->mapping.y0, b), c->mapping.ppb,
                    c->mapping.calibration_ppb, c->mapping.pullup_ppb);
        }
        // The raw format has no header, so the caller's number travels inside the mapping and
        // stays stored in the clock.
        c->mapping.sequence = sequence;
        encoded = vel_timestamp_clock_raw_mapping_encode(&c->mapping, bytes, sizeof bytes);
        length = VEL_TIMESTAMP_CLOCK_RAW_MAPPING_SIZE;
    }
    if (encoded != VEL_ERR_SUCCESS) {
        log_error(c, VEL_LOGLEVEL_ERROR, "Error encoding message: %s\n", encoded);
        return encoded;
    }
    const vel_error_t err = vel_socket_sendto(c->socket, bytes, &length, &c->address);
    if (err != VEL_ERR_SUCCESS) {
        log_error(c, VEL_LOGLEVEL_ERROR, "Error sending message: %s\n", err);
    }
    return err;
}

// Tells the two formats apart by exact length alone, which means their sizes must stay different.
// Any other length returns INVALIDDATA and leaves the mapping as it was.
vel_error_t vel_timestamp_clock_handle_recv_message(vel_timestamp_clock* c, const uint8_t* bytes,
                                                    size_t length) {
    if (c == nullptr || bytes == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char a[VEL_PTP_TIME_STRING_SIZE];
    char b[VEL_PTP_TIME_STRING_SIZE];
    if (length == VEL_TIMESTAMP_CLOCK_RAW_MAPPING_SIZE) {
        vel_timestamp_clock_mapping_t m{};
        vel_timestamp_clock_raw_mapping_decode(bytes, length, &m);
        log_line(c, VEL_LOGLEVEL_INFO,
                 "Recv'ed message: x0=%s\ty0=%s\tppb=%d\tcalib_ppb=%d\tpullup_ppb=%d\n",
                 str(m.x0, a), str(m.y0, b), m.ppb, m.calibration_ppb, m.pullup_ppb);
        // Takes over the whole record, sequence included; a field that the decoder does not fill
        // becomes zero.
        c->mapping = m;
        return VEL_ERR_SUCCESS;
    }
    if (length == VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE) {
        static const char* const kName = "vel_timestamp_clock_client_process_message";
        vel_timestamp_clock_veva_mapping_t m{};
        vel_timestamp_clock_veva_mapping_decode(bytes, length, &m);
        // Copied field by field, because the VEVA record also has header fields. The clock's
        // mapping.sequence keeps its old value, and mapping_sequence and sync are not taken over.
        c->mapping.x0 = m.x0;
        c->mapping.y0 = m.y0;
        c->mapping.ppb = m.ppb;
        c->mapping.calibration_ppb = m.calibration_ppb;
        c->mapping.pullup_ppb = m.pullup_ppb;
        c->mapping.reset = m.reset;
        log_line(c, VEL_LOGLEVEL_INFO, "%s: Recv'ed VEVA message: (len=%d, seqnum=%d)\n", kName,
                 static_cast<int>(length), static_cast<int>(m.sequence));
        log_line(c, VEL_LOGLEVEL_INFO, "%s:   x0=%s y0=%s\n", kName, str(m.x0, a), str(m.y0, b));
        log_line(c, VEL_LOGLEVEL_INFO, "%s:   m_ppb=%d calib=%d pullup=%d reset=%s\n", kName, m.ppb,
                 m.calibration_ppb, m.pullup_ppb, m.reset != 0 ? "true" : "false");
        return VEL_ERR_SUCCESS;
    }
    log_line(c, VEL_LOGLEVEL_WARNING, "Unexpected message size %lu (expected %lu)\n",
             static_cast<unsigned long>(length),
             static_cast<unsigned long>(VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE));
    return VEL_ERR_INVALIDDATA;
}
