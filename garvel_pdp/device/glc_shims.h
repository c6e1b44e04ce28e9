// The client shims: what turns a proxy client (garvel_client.h) into a
// message sender with scheduling, request tracking and retries, so that a
// component names a message, the components it must reach and a function
// that writes it. Three layers, built together by the wrapper:
//
// - the packet shim owns the client's callbacks, hands incoming requests,
//   connection changes and proxy events to listener A (the owner) and
//   responses, connection changes and events to listener B (the tx shim),
//   and holds the packet being built;
// - the tx shim holds message producers, a prepare timer that lets one
//   producer write one packet per firing (30 ms after it is asked, 500 ms
//   and then 1000 ms after a failed send), and a pool of tracked requests,
//   each answered or timed out after 2 s;
// - the tx message handler is one producer that keeps, per message, the
//   destinations still to serve and those awaiting a response, writes one
//   message per destination through the owner's prepare function, and sends
//   a destination again when its request timed out or could not be sent.
//
// A destination is served only while the proxy reports its component
// present (the client's destination flags): a message scheduled to a
// component that has not registered waits until it does.
//
// A request id is its slot's 1-based index in the high byte and the slot's
// sequence, 1 to 255 and again from 1, in the low byte. Destinations are
// masks with bit c for component c.
//
// Ownership: the wrapper's owner owns the wrapper; the wrapper owns the
// packet shim, the tx shim (with its timers) and the message handler, and
// borrows the client, which must outlive glc_wrapper_free_components.
// Threads: everything, timers and callbacks, runs on the proxy's event loop
// thread; the callback state guards only against the shims' own re-entry.
#pragma once

#include <cstdint>

#include "garvel_pdp/device/garvel_client.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_time.h"

struct glc_packet_shim;
struct glc_tx_shim;
struct glc_tx_shim_client;
struct glc_tx_message_handler;

constexpr uint16_t GLC_TX_SHIM_PREPARE_DELAY_MS = 30;
constexpr uint16_t GLC_TX_SHIM_BACKOFF_FIRST_MS = 500;
constexpr uint16_t GLC_TX_SHIM_BACKOFF_MAX_MS = 1000;
constexpr uint16_t GLC_TX_SHIM_RESPONSE_TIMEOUT_MS = 2000;
constexpr uint8_t GLC_TX_MESSAGE_HANDLER_DEFAULT_TRACKED = 16;
constexpr uint8_t GLC_NO_MESSAGE = 255;

// --- Packet shim ------------------------------------------------------------------------------

// What a request handler answers through.
struct glc_request_context {
    glc_packet_shim* shim;
    const pdp_message_read_info* message;
};

typedef void (*glc_request_fn)(glc_packet_shim* shim, void* a, const pdp_message_read_info* message,
                               glc_request_context* request);
typedef void (*glc_response_fn)(glc_packet_shim* shim, void* b,
                                const pdp_message_read_info* message);
typedef void (*glc_connection_fn)(glc_packet_shim* shim, void* user, uint32_t connected);
typedef void (*glc_event_fn)(glc_packet_shim* shim, void* user, uint32_t flags);

struct glc_packet_shim_callbacks {
    glc_request_fn a_request;
    glc_connection_fn a_connection;
    glc_event_fn a_event;
    glc_response_fn b_response;
    glc_connection_fn b_connection;
    glc_event_fn b_event;
};

// Installs itself as the client's context and callbacks and connects it;
// null when out of memory or the client does not connect.
glc_packet_shim* glc_packet_shim__alloc(vel_env* env, garvel_client* client);
// Removes the callbacks, clears the context and disconnects; null ignored.
void glc_packet_shim__free(glc_packet_shim* shim);
void glc_packet_shim__set_callbacks(glc_packet_shim* shim, const glc_packet_shim_callbacks* table,
                                    void* a, void* b, void* owner);
// Starts a packet through the client and keeps it as the packet being built.
[[nodiscard]] vel_error_t glc_packet_shim__init_new_packet(glc_packet_shim* shim,
                                                           pdp_packet_write_info** out);
// Starts the response to the request being handled (INVALIDSTATE outside one).
[[nodiscard]] vel_error_t glc_packet_shim_packet__init_new_response(glc_request_context* request,
                                                                    pdp_packet_write_info** out);
// Cuts the packet being built back to its head.
vel_error_t glc_packet_shim__reset_packet(glc_request_context* request);
// INVALIDSTATE without a packet being built (or, to respond, a request).
[[nodiscard]] vel_error_t glc_packet_shim__send_packet(glc_packet_shim* shim,
                                                       uint16_t destination_component);
[[nodiscard]] vel_error_t glc_packet_shim__send_response(glc_packet_shim* shim);
vel_error_t glc_packet_shim__release_packet(glc_packet_shim* shim);
pdp_packet_write_info* glc_packet_shim__packet(const glc_packet_shim* shim);  // null when none
uint32_t glc_packet_shim__is_connected(const glc_packet_shim* shim);
uint16_t glc_packet_shim__get_destination_flags(const glc_packet_shim* shim);
uint32_t glc_packet_shim__get_kvr_enrollment_state(const glc_packet_shim* shim);  // 1 enrolled
uint16_t glc_packet_shim__get_source_component_id(const glc_packet_shim* shim);
vel_env* glc_packet_shim__get_env(const glc_packet_shim* shim);
garvel_client* glc_packet_shim__get_client(const glc_packet_shim* shim);

// --- Tx shim ----------------------------------------------------------------------------------

// What a producer writes one message with, during its prepare call.
struct glc_tx_prepare {
    glc_tx_shim_client* entry;
    uint16_t request_id;
    uint16_t destinations;  // asked for and present
    pdp_packet_write_info* packet;
};

typedef void (*glc_tx_prepare_fn)(void* context, glc_tx_prepare* prepare);
typedef void (*glc_tx_producer_event_fn)(void* context, uint32_t flags);
// A response to a tracked request, or its time-out (null message).
typedef void (*glc_tx_response_handler_fn)(void* context, uint16_t request_id,
                                           const pdp_message_read_info* message);

struct glc_tx_shim_producer_config {
    glc_tx_prepare_fn prepare;
    glc_tx_producer_event_fn event;
    const char* name;
};
struct glc_tx_shim_response_handler_config {
    glc_tx_response_handler_fn fn;
    const char* name;
};
// The producers and the response handlers, each found by its index.
struct glc_tx_shim_client_config {
    uint8_t producer_count;
    uint8_t response_handler_count;
    const glc_tx_shim_producer_config* producers;
    const glc_tx_shim_response_handler_config* response_handlers;
};

// The configuration word: the number of producers in its low byte, of
// request slots in its second byte (0x202: two of each).
[[nodiscard]] vel_error_t glc_tx_shim_new(glc_tx_shim** out, glc_packet_shim* shim,
                                          uint32_t configuration);
void glc_tx_shim_free(glc_tx_shim* tx);  // null ignored
vel_error_t glc_tx_shim_set_client_config(glc_tx_shim* tx, const glc_tx_shim_client_config* config);
glc_tx_shim_client* glc_tx_shim_get_client(glc_tx_shim* tx, uint8_t index);  // null beyond N
vel_error_t glc_tx_shim_set_context(glc_tx_shim_client* entry, void* context);
// Adds destinations to the producer's pending set and arms the prepare timer.
[[nodiscard]] vel_error_t glc_tx_shim_schedule_message(glc_tx_shim_client* entry,
                                                       uint16_t destinations);
// The producer is served first; INVALIDSTATE when it has nothing pending.
vel_error_t glc_tx_shim_prioritise_message(glc_tx_shim_client* entry);
// 0 (the "null" handler) when the function is not in the table.
uint8_t glc_tx_shim_response_handler_id_for_fn(const glc_tx_shim* tx, glc_tx_response_handler_fn fn);
glc_tx_response_handler_fn glc_tx_shim_response_handler_fn_for_id(const glc_tx_shim* tx,
                                                                   uint8_t id);
// During a prepare call: sends the packet as a tracked request (answered or
// timed out through the response handler) or untracked. INVALIDPARAMETER
// for a destination the call was not offered, INVALIDDATA for a packet with
// no direction (or, tracked, with responses).
[[nodiscard]] vel_error_t glc_tx_shim_send_request_msg(glc_tx_shim_client* entry,
                                                       uint16_t destination,
                                                       uint8_t response_handler_id);
[[nodiscard]] vel_error_t glc_tx_shim_send_untracked_packet(glc_tx_shim_client* entry,
                                                            uint16_t destination);
// During a response call: the request's destination; else 0.
uint16_t glc_tx_shim_response_get_destination(const glc_tx_shim* tx);
uint16_t glc_tx_shim_get_destination_flags(const glc_tx_shim* tx);
uint32_t glc_tx_shim_get_kvr_enrollment_state(const glc_tx_shim* tx);
// Enrolled and the domain manager's side (component 2) present.
bool glc_tx_shim_has_active_kvr(const glc_tx_shim* tx);
glc_tx_shim* glc_tx_shim_client_get_shim(const glc_tx_shim_client* entry);
uint16_t glc_tx_shim_client_get_pending(const glc_tx_shim_client* entry);
uint16_t glc_tx_shim_get_backoff_ms(const glc_tx_shim* tx);

// The listener B functions the wrapper installs.
void glc_tx_shim_on_response_msg_cb(glc_packet_shim* shim, void* tx,
                                    const pdp_message_read_info* message);
void glc_tx_shim_on_connection_cb(glc_packet_shim* shim, void* tx, uint32_t connected);
void glc_tx_shim_on_garvel_event_cb(glc_packet_shim* shim, void* tx, uint32_t flags);

// --- Tx message handler -----------------------------------------------------------------------

// Which message and destination a prepare function writes for.
struct glc_tx_message_request {
    uint16_t opcode;
    uint16_t request_id;
    uint8_t message_index;
    uint16_t destination;  // a component
};

// What a message's prepare function answers.
enum : int {
    GLC_TX_SEND_NOTHING = 0,
    GLC_TX_SEND_UNTRACKED = 1,
    GLC_TX_SEND_TRACKED = 2,  // untracked for a no-response destination
};

typedef int (*glc_tx_message_prepare_fn)(void* owner, const glc_tx_message_request* request,
                                         pdp_packet_write_info* packet);
typedef void (*glc_tx_message_response_fn)(void* owner, const glc_tx_message_request* request,
                                           const pdp_message_read_info* response);

struct glc_tx_message {
    glc_tx_message_prepare_fn prepare;
    glc_tx_message_response_fn response;  // null: none
    uint16_t opcode;
};

// Capacity of tracked requests 0: the default, 16.
[[nodiscard]] vel_error_t glc_tx_message_handler__new(glc_tx_message_handler** out,
                                                      glc_tx_shim_client* entry,
                                                      uint8_t message_capacity,
                                                      uint8_t tracked_capacity);
void glc_tx_message_handler__delete(glc_tx_message_handler* handler);  // null ignored
vel_error_t glc_tx_message_handler__set_owner(glc_tx_message_handler* handler, void* owner,
                                              uintptr_t value);
// INVALIDPARAMETER above the capacity; the table is borrowed.
vel_error_t glc_tx_message_handler__set_messages(glc_tx_message_handler* handler, uint8_t count,
                                                 const glc_tx_message* table);
vel_error_t glc_tx_message_handler__set_no_response_destinations(glc_tx_message_handler* handler,
                                                                 uint16_t destinations);
// NOTFOUND for an index past the table.
[[nodiscard]] vel_error_t glc_tx_message_handler__schedule_message(glc_tx_message_handler* handler,
                                                                   uint8_t message_index,
                                                                   uint16_t destinations);
uint16_t glc_tx_message_handler__pending(const glc_tx_message_handler* handler,
                                         uint8_t message_index);
uint16_t glc_tx_message_handler__awaiting(const glc_tx_message_handler* handler,
                                          uint8_t message_index);

// The producer functions of its tx shim entry.
void glc_tx_message_handler_on_prepare_msg_cb(void* handler, glc_tx_prepare* prepare);
void glc_tx_message_handler_on_garvel_events_cb(void* handler, uint32_t flags);
void glc_tx_message_handler_on_response_cb(void* handler, uint16_t request_id,
                                           const pdp_message_read_info* message);

// --- Wrapper ----------------------------------------------------------------------------------

struct glc_wrapper_config {
    uint32_t component_index;
    const glc_packet_shim_callbacks* callbacks;  // listener A's are the owner's
    uint32_t tx_shim_configuration;
    const glc_tx_shim_client_config* tx_client_config;
    const glc_tx_message* messages;
    uint16_t no_response_destinations;
    uint8_t message_count;
    uint8_t handler_producer_index;
    uint8_t tracked_capacity;  // 0: 16
};

struct glc_wrapper {
    garvel_client* client;  // set by the caller before init
    glc_packet_shim* packet_shim;
    glc_tx_shim* tx_shim;
    glc_tx_message_handler* message_handler;
};

// Builds the three layers on wrapper->client with the owner as listener A;
// on failure what was built is freed and the error returned (NOMEMORY for
// the packet shim).
[[nodiscard]] vel_error_t glc_wrapper_init_config(glc_wrapper* wrapper, void* owner, vel_env* env,
                                                  const glc_wrapper_config* config);
[[nodiscard]] vel_error_t glc_wrapper_init(glc_wrapper* wrapper, void* owner, vel_env* env,
                                           const glc_wrapper_config* config);
void glc_wrapper_free_components(glc_wrapper* wrapper);
