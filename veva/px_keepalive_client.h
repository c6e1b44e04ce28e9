// The engine's keepalive client: the engine's side of the service's
// supervision. It sends a keepalive request to the service's keepalive
// server on a loopback port at a fixed period and watches the replies; when
// no valid reply has come for the receive timeout it calls the timeout
// callback once (start-up sets it to stop the engine), so the engine ends on
// its own when the service that started it is gone or no longer answers.
//
// Defaults: version 0x0102, opcode 0x8001, a request every 3 s, timeout after
// 10 s without a valid reply. Periods are options, so tests can shorten them.
//
// Ownership: the client owns its socket and both timers; terminate or delete
// releases them. The environment and its event loop must outlive it.
//
// Threads: everything runs on the thread of the environment's event loop
// (the engine's control thread). No locks.
#pragma once

#include <cstdint>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

struct px_keepalive_client_options {
    uint16_t server_port;  // on the IPv4 loopback address
    uint16_t version;      // written into requests; the lowest accepted in replies
    uint16_t opcode;
    uint16_t client_tag;
    uint64_t server_tag;
    vel_utime send_period;
    vel_utime receive_timeout;
};

struct px_keepalive_client;
typedef void (*px_keepalive_client_callback)(px_keepalive_client* client);

struct px_keepalive_client {
    vel_env* env;
    px_keepalive_client_options options;
    uint16_t sequence;  // of the next request, never 0
    vel_sockaddr server_address;
    vel_socket_t socket;             // connected to the server, -1 while closed
    vel_timer_event* send_timer;     // recurring
    vel_timer_event* receive_timer;  // one-shot; null once it fired
    px_keepalive_client_callback callback;
    void* context;
};

constexpr size_t PX_KEEPALIVE_CLIENT_RECEIVE_SIZE = 1496;

// Zeroes the record and sets the defaults; returns it (null stays null).
px_keepalive_client_options* px_keepalive_client_options_init_defaults(
    px_keepalive_client_options* options);

px_keepalive_client* px_keepalive_client_new(vel_env* env);
// INVALIDPARAMETER without options; INVALIDDATA for server port 0 or a zero
// send period or receive timeout. Opens the socket and arms both timers;
// on failure releases what it took.
vel_error_t px_keepalive_client_initialise(px_keepalive_client* client,
                                           const px_keepalive_client_options* options);
void px_keepalive_client_set_callback(px_keepalive_client* client,
                                      px_keepalive_client_callback callback);
void px_keepalive_client_set_context(px_keepalive_client* client, void* context);
void* px_keepalive_client_get_context(const px_keepalive_client* client);
void px_keepalive_client_terminate(px_keepalive_client* client);
void px_keepalive_client_delete(px_keepalive_client* client);

void px_keepalive_client_handle_send_message(int cause, vel_timer_event* timer);
void px_keepalive_client_handle_socket_event(int cause, int descriptor, vel_socket_event_type type,
                                             void* client);
void px_keepalive_client_handle_recv_timeout(int cause, vel_timer_event* timer);
