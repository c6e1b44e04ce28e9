// The VEVA event client: tells the controller, unasked, that something it
// may want to re-read has changed (addresses, transmit or receive flow
// statuses, receive-flow error flags). It sends CHANGES to the controller's
// events address on loopback and waits for the acknowledgement; changes that
// happen while a message is unacknowledged are merged into the next one, so
// the controller learns of every kind of change at least once and never has
// more than one event outstanding.
//
// An unacknowledged message is given up after the response timeout and its
// flags are sent again in a new message; a message that could not be sent is
// retried after the retry timeout (both 1 s unless changed for a test).
//
// Ownership: the client owns its socket and timer; it installs itself as the
// device's event function and context and removes itself on delete. The
// device and the pool must outlive it.
//
// Threads: control thread only (the thread of the device's control event
// loop, on which device events are also raised). No locks.
#pragma once

#include <cstdint>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_socket.h"
#include "veva/zaz_veva_server.h"
#include "zaz_model/zaz_device.h"

constexpr vel_utime ZAZ_VEVA_EVENT_RESPONSE_TIMEOUT = {1, 0};
constexpr vel_utime ZAZ_VEVA_EVENT_RETRY_TIMEOUT = {1, 0};
constexpr size_t ZAZ_VEVA_EVENT_MESSAGE_SIZE = 12;

struct zaz_veva_event_client {
    vel_env* env;  // the device's control environment
    zaz_device* device;
    zaz_packet_buffer_pool* pool;  // may be null
    vel_sockaddr address;          // the controller's events address
    bool has_address;
    vel_socket_t socket;     // connected to address, -1 while closed
    vel_timer_event* timer;  // response timer and retry timer in one
    uint32_t pending_flags;  // kinds of change not yet sent (bits 0-3)
    uint16_t next_sequence;  // never 0
    uint32_t in_flight_flags;
    uint16_t in_flight_sequence;  // 0: nothing in flight
    vel_utime response_timeout;
    vel_utime retry_timeout;
};

vel_error_t zaz_veva_event_client_new(zaz_device* device, zaz_packet_buffer_pool* pool,
                                      zaz_veva_event_client** out);
// Closes any socket and forgets the address; a null or zero address leaves
// the client without one. Otherwise connects to it and announces transmit
// and receive flow status changes at once.
vel_error_t zaz_veva_event_client_set_server_address(zaz_veva_event_client* client,
                                                     const vel_sockaddr* address);
void zaz_veva_event_client_delete(zaz_veva_event_client* client);

// For tests that cannot wait seconds; the defaults are the constants above.
void zaz_veva_event_client_set_timeouts(zaz_veva_event_client* client, const vel_utime* response,
                                        const vel_utime* retry);

void zaz_veva_event_client_handle_device_event(const zaz_device_event* event);
void zaz_veva_event_client_handle_socket_event(int cause, int descriptor,
                                               vel_socket_event_type type, void* client);
void zaz_veva_event_client_handle_timer_event(int cause, vel_timer_event* timer);

void zaz_veva_event_client_check_send_events(zaz_veva_event_client* client);
// buffer: at least ZAZ_VEVA_EVENT_MESSAGE_SIZE bytes.
void zaz_veva_event_client_send_events(zaz_veva_event_client* client, uint8_t* buffer);
void zaz_veva_event_client_recv_response(zaz_veva_event_client* client, uint8_t* buffer,
                                         size_t size);
// Whether one received datagram (outside input) acknowledges the message in
// flight: at least a head, its length field its length, the CHANGES opcode
// and the in-flight sequence (never 0). *status then holds its status.
bool zaz_veva_event_client_read_ack(const uint8_t* bytes, size_t length, uint16_t in_flight,
                                    uint16_t* status);
