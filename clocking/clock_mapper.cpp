// The clock mapper record: its counter, its forwarding socket and the log
// lines around the shared segment extension.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "clocking/clock_mapper.h"
#include "platform/vel_env.h"
#include "platform/vel_socket.h"

// Keeps a growing linear mapping from a hardware counter to PTP time and sends each new version of
// it to loopback ports. An update takes the caller's counter value or reads the source, lets
// clock_mapper_extend add at most one segment to the state, then encodes the mapping into the
// message buffer and sends it. Setting up the socket and its addresses is a separate step, and
// without it updates still grow the mapping but send nothing. The time and segment queries read
// the same mapping that updates write.
struct clock_mapper {
    vel_env* env;
    vel_timestamp_source source;  // all null: the platform monotonic counter
    uint64_t rate;
    clock_mapper_state state;
    vel_socket_t socket;
    uint32_t address_count;
    vel_sockaddr addresses[CLOCK_MAPPER_MAX_PORTS];
    uint8_t message[CLOCK_MAPPER_MESSAGE_SIZE];
};

namespace {

// Null when there is no environment or the environment has no log, so callers test the result
// before logging. The mapper itself must not be null.
_vel_log* log_of(const clock_mapper* mapper) {
    return mapper->env != nullptr ? mapper->env->log : nullptr;
}

// The format must hold exactly one %s, which receives the error text. The log is looked up first
// so that no text is built when nobody would read it.
void log_error_text(clock_mapper* mapper, const char* format, vel_error_t err) {
    _vel_log* log = log_of(mapper);
    if (log == nullptr) {
        return;
    }
    char text[VEL_ERROR_MESSAGE_SIZE];
    vel_error_message(err, text);
    vel_log(log, VEL_LOGLEVEL_ERROR, format, text);
}

// A source counts as given only when its get_value is set. The zeroed record therefore falls back
// to the platform counter without a separate flag.
const vel_timestamp_source* source_of(const clock_mapper* mapper) {
    return mapper->source.get_value != nullptr ? &mapper->source : &vel_timestamp_source_monotonic;
}

// Each text returned here is used as a format by log_error_text, so a new one needs exactly one %s
// as well.
const char* step_text(clock_mapper_step step) {
    switch (step) {
        case CLOCK_MAPPER_STEP_PLACEHOLDER_BUFFER_TIME:
            return "Finished: Error getting sb0_ntime: %s\n";
        case CLOCK_MAPPER_STEP_BUFFER_TIME:
            return "Finished: error getting sb0_ntime: %s\n";
        case CLOCK_MAPPER_STEP_EVALUATE_START:
            return "Error evaluating sn0_ptp: %s\n";
        case CLOCK_MAPPER_STEP_EVALUATE_NEXT:
            return "Error evaluating gn1_ptp: %s\n";
        case CLOCK_MAPPER_STEP_BUFFER_TIME_NEXT:
            return "Error getting lb1_tnime: %s\n";
        case CLOCK_MAPPER_STEP_RATE:
            return "Error: rate correction beyond 32 bits: %s\n";
        // An extension can fail without naming a step, for example when the push of the finished
        // segment is refused. Such failures get the general text below the switch.
        case CLOCK_MAPPER_STEP_NONE:
            break;
    }
    return "Error extending the mapping: %s\n";
}

void send_mapping(clock_mapper* mapper) {
    if (mapper->socket == VEL_SOCKET_INVALID) {
        return;
    }
    if (_vel_log* log = log_of(mapper)) {
        vel_log(log, VEL_LOGLEVEL_INFO, "Sending clock mapping\n");
    }
    // The encoder clears and rewrites the whole buffer, so nothing of the previous version
    // remains. After a failure the buffer may be half filled and must not go out.
    if (clock_mapper_message_encode(&mapper->state.mapping, mapper->message,
                                    sizeof mapper->message) != VEL_ERR_SUCCESS) {
        return;
    }
    for (uint32_t i = 0; i < mapper->address_count; ++i) {
        // The length is passed by pointer, so it is set afresh for each address and one send
        // cannot affect the size of the next.
        size_t length = sizeof mapper->message;
        // A receiver that is not there yet misses one version, not the next;
        // a send the system refuses is said, as that receiver runs without it.
        vel_error_t err =
            vel_socket_sendto(mapper->socket, mapper->message, &length, &mapper->addresses[i]);
        _vel_log* log = log_of(mapper);
        if (err != VEL_ERR_SUCCESS && log != nullptr) {
            vel_log(log, VEL_LOGLEVEL_WARNING, "Clock mapping not sent to port %u: %s\n",
                    static_cast<unsigned>(vel_sockaddr_port(&mapper->addresses[i])),
                    vel_error_get_name(err));
        }
    }
}

}  // namespace

vel_error_t clock_mapper_new(vel_env* env, const vel_timestamp_source* source, clock_mapper** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // Zeroed memory gives the record its defaults: no source functions, no addresses and an empty
    // message.
    auto* mapper = static_cast<clock_mapper*>(std::calloc(1, sizeof(clock_mapper)));
    if (mapper == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    mapper->env = env;
    // Set explicitly, because a zeroed field need not equal the invalid mark that the send, delete
    // and forwarding code test for.
    mapper->socket = VEL_SOCKET_INVALID;
    if (source != nullptr) {
        // The structure is copied, so the caller's own may go away, but whatever its members point
        // to must stay usable as long as the mapper.
        mapper->source = *source;
    }
    vel_union64 rate{};
    // The rate is read once and fixes the length of a counter second for the mapper's whole life.
    // A source that later changes its rate is not followed.
    vel_error_t err = vel_timestamp_source_get_rate(source_of(mapper), &rate);
    if (err != VEL_ERR_SUCCESS) {
        std::free(mapper);
        return err;
    }
    mapper->rate = vel_union64_to_u64(rate);
    clock_mapper_state_init(&mapper->state, mapper->rate);
    // The message's constant part is written once.
    err = clock_mapper_message_encode(&mapper->state.mapping, mapper->message,
                                      sizeof mapper->message);
    if (err != VEL_ERR_SUCCESS) {
        std::free(mapper);
        return err;
    }
    if (_vel_log* log = log_of(mapper)) {
        vel_log(log, VEL_LOGLEVEL_NOTICE,
                "PTP_CURRENT=%lld PTP_NEW=%lld CURRENT=%lld GOAL=%lld PTP=%lld\n", 9LL, 1LL, 0LL,
                1LL, 99LL);
    }
    *out = mapper;
    return VEL_ERR_SUCCESS;
}

// Accepts null. The socket is closed before the record that holds its handle is freed.
void clock_mapper_delete(clock_mapper* mapper) {
    if (mapper == nullptr) {
        return;
    }
    if (mapper->socket != VEL_SOCKET_INVALID) {
        vel_socket_close(&mapper->socket);
    }
    std::free(mapper);
}

vel_error_t clock_mapper_forward_mappings_to(clock_mapper* mapper, const uint16_t* ports,
                                             uint32_t count) {
    if (mapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The first successful setup wins. A later call with other ports returns success and keeps the
    // earlier list, without looking at its arguments.
    if (mapper->socket != VEL_SOCKET_INVALID) {
        return VEL_ERR_SUCCESS;
    }
    // The record holds eight addresses; more would be silently lost.
    if (count > CLOCK_MAPPER_MAX_PORTS || (ports == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_sockaddr local{};
    // Port 0 lets the system choose a free local port, since this socket is used only for sending.
    vel_sockaddr_init_loopback(&local, VEL_AF_INET, 0);
    vel_error_t err = vel_socket_bind_datagram(&mapper->socket, &local);
    if (err != VEL_ERR_SUCCESS) {
        // The bind writes into the record, so the invalid mark is restored. Otherwise later code
        // would use or close a socket that was never set up.
        mapper->socket = VEL_SOCKET_INVALID;
        return err;
    }
    // Built aside and copied over only when each port has been accepted. The zero fill matters
    // because the copy takes the full array, including slots beyond count.
    vel_sockaddr addresses[CLOCK_MAPPER_MAX_PORTS] = {};
    for (uint32_t i = 0; i < count; ++i) {
        err = vel_sockaddr_init_loopback(&addresses[i], VEL_AF_INET, ports[i]);
        if (err != VEL_ERR_SUCCESS) {
            return err;  // the socket stays; no address is stored
        }
    }
    std::memcpy(mapper->addresses, addresses, sizeof addresses);
    mapper->address_count = count;
    return VEL_ERR_SUCCESS;
}

vel_error_t clock_mapper_update_mapping(clock_mapper* mapper, const vel_union64* counter,
                                        const vel_timestamp_clock_mapping_t* mapping) {
    if (mapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_union64 x{};
    // A given counter lets the caller pair the mapping with the moment it was taken. The source is
    // read only without one, and its failure is reported before a null mapping is.
    if (counter != nullptr) {
        x = *counter;
    } else {
        const vel_error_t err = vel_timestamp_source_get_value(source_of(mapper), &x);
        if (err != VEL_ERR_SUCCESS) {
            log_error_text(mapper, "Error getting current monotonic time: %s\n", err);
            return err;
        }
    }
    if (mapping == nullptr) {
        if (_vel_log* log = log_of(mapper)) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "Invalid parameter\n");
        }
        log_error_text(mapper, "Error getting current monotonic time: %s\n",
                       VEL_ERR_INVALIDPARAMETER);
        return VEL_ERR_INVALIDPARAMETER;
    }
    clock_mapper_extension ext{};
    // The null rate mapping makes the extension take both the next PTP time and the rate from this
    // same mapping.
    const vel_error_t err = clock_mapper_extend(
        &mapper->state, mapping, nullptr, CLOCK_MAPPER_RULE_MAPPER, vel_union64_to_u64(x), &ext);
    if (err != VEL_ERR_SUCCESS) {
        log_error_text(mapper, step_text(ext.failed), err);
        log_error_text(mapper, "Error getting current monotonic time: %s\n", err);
        return err;
    }
    _vel_log* log = log_of(mapper);
    // Not an error: the newest segment starts more than one counter second ahead. The mapping has
    // not changed, so nothing is sent.
    if (ext.future != 0) {
        if (log != nullptr) {
            vel_log(log, VEL_LOGLEVEL_INFO, "Finished: already mapped into the future\n");
        }
        return VEL_ERR_SUCCESS;
    }
    send_mapping(mapper);
    if (log != nullptr) {
        vel_log(log, VEL_LOGLEVEL_INFO,
                "ORMAND seq=%d rate=%llu x0=%llu y0=%u.%u delta=%lld ppr=%d n1_delta_ns=%lld",
                static_cast<int>(mapping->sequence), static_cast<unsigned long long>(mapper->rate),
                static_cast<unsigned long long>(ext.segment.x0), ext.segment.seconds,
                ext.segment.nanoseconds, static_cast<long long>(ext.segment.network_delta_ns),
                ext.segment.rate_correction, static_cast<long long>(ext.reported_error_ns));
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t clock_mapper_get_network_time(clock_mapper* mapper, const vel_union64* counter,
                                          vel_ptp_time* out) {
    if (mapper == nullptr || counter == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_ntime buffer{};
    int64_t delta = 0;
    const vel_error_t err = vel_linear_mapping_get_buffer_network_ntime_flags(
        &mapper->state.mapping, counter, &buffer, &delta, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Summed in 128 bits because the delta can be large in either direction. A buffer time of 10 s
    // and 500 ns with a delta of 2,000,000,000 ns gives 12,000,000,500 ns.
    const __int128 ns =
        static_cast<__int128>(static_cast<uint32_t>(buffer.seconds)) * VEL_NS_PER_SEC +
        buffer.nanoseconds + delta;
    if (ns > INT64_MAX || ns < INT64_MIN) {
        return VEL_ERR_RANGE;
    }
    return vel_ptp_time_from_nanoseconds(out, static_cast<int64_t>(ns));
}

vel_error_t clock_mapper_get_segment_for_time(clock_mapper* mapper, const vel_union64* counter,
                                              vel_linear_mapping_segment* out) {
    if (mapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_linear_mapping_get_segment(&mapper->state.mapping, counter, out);
}

// The pointer leads into the record, so it is valid until clock_mapper_delete, and its contents
// change with the next update that adds a segment.
const vel_linear_mapping* clock_mapper_get_mapping(const clock_mapper* mapper) {
    return mapper != nullptr ? &mapper->state.mapping : nullptr;
}
