// The PGCP2 server's records, for the module's own sources, its tests and its
// fuzz target. Every field belongs to the event loop's thread.
#pragma once

#include <memory>

#include "libs/lib_pgcp2/pgcp2_server.h"
#include "platform/vel_drop_log.h"
#include "platform/vel_event_loop.h"

enum : uint32_t {
    PGCP2_SERVER_FLAG_VERSION_RANGE = 0x1,  // requests must fit the range
    PGCP2_SERVER_FLAG_KEEPALIVE = 0x2,      // connected slots have keepalive timers
};

struct pgcp2_server_client {
    pgcp2_server* server;
    uint32_t index;
    pgcp2_server_client_state state;
    pelix_instance_id client_id;  // from the type-2 head of the client's Connect
    vel_sockaddr address;         // the source of the client's latest datagram
    uint16_t version;             // the version field of the client's Connect
    uint16_t event_seqnum;        // the next one to stamp into an event
    void* context;
    // A one-shot timer, null when not armed; the loop frees it after it fires.
    vel_timer_event* keepalive_timer;
};

struct pgcp2_server {
    uint32_t flags;
    vel_env* env;
    char error_text[VEL_ERROR_MESSAGE_SIZE];
    vel_socket_t socket;
    bool socket_registered;
    void* context;
    pgcp2_server_event_fn callbacks[PGCP2_SERVER_EVENT_TYPE_COUNT];
    uint16_t head_type;
    pgcp2_message receive;
    pgcp2_message response;
    pgcp2_message event;
    uint32_t clients_in_use;  // slots that are not Inactive
    uint32_t client_limit;
    std::unique_ptr<pgcp2_server_client[]> slots;
    pgcp2_version_range versions;
    bool remote_access;
    vel_utime keepalive_timeout;
    bool sleeping;
    // Malformed datagrams: one line a source, then a count an interval, so
    // that a local flood cannot fill the disk with warnings.
    vel_drop_log malformed;
};

// Handles one datagram already in the receive buffer, `length` bytes from
// `source`: the socket callback's work after the receive.
void pgcp2_server_handle_datagram(pgcp2_server* server, size_t length, const vel_sockaddr* source);

// The socket callback registered with the event loop.
void pgcp2_server_process_socket(int cause, int descriptor, vel_socket_event_type type,
                                 void* user);
// A slot's keepalive timer callback.
void pgcp2_server_client_keepalive_timeout(int cause, vel_timer_event* timer);
