// The shim: a small scheduler that runs one control-and-monitoring client
// for an application. The application declares up to 32 outgoing message
// types (channel type, message class, vendor id, schedule delay, response
// time-out, send attempts, whether it goes to the domain manager) and the
// handlers it wants for incoming control and monitoring messages. The shim
// connects its client automatically, registers the handlers after every
// connection, and sends the types the application schedules or queues, one
// at a time and no faster than one per send interval, asking the
// application for the body just before each send. It waits for the server's
// answer with a time-out, retries up to the type's attempts, and reports
// state changes, sent and failed messages through one event callback.
//
// States: NONE (created or stopped), CONNECTING (the client connects),
// CONFIGURING (handlers being registered), ACTIVE (messages go out), ERROR
// (the client is disconnected; after the retry time the shim starts over).
// Leaving ACTIVE forgets every pending send.
//
// Ownership: halvex_shim_new's caller owns the shim and frees it with
// halvex_shim_delete; the shim owns its client (the application must not
// replace the client's context or connection-state callback), its timers
// and a copy of its configuration.
//
// Threads: everything runs on the environment's event loop, which the shim
// needs for its timers. The event and prepare-message callbacks are called
// synchronously from inside shim operations and may schedule or queue
// message types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/halvex_client.h"
#include "halvex/halvex_message.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_time.h"

struct halvex_shim;

constexpr uint32_t HALVEX_SHIM_MAX_MESSAGE_TYPES = 32;
constexpr vel_utime HALVEX_SHIM_DEFAULT_SEND_INTERVAL = {0, 100000};
constexpr vel_utime HALVEX_SHIM_DEFAULT_RECONNECT_TIMEOUT = {5, 0};
constexpr vel_utime HALVEX_SHIM_DEFAULT_CONFIGURE_TIMEOUT = {2, 0};
constexpr vel_utime HALVEX_SHIM_DEFAULT_MESSAGE_SCHEDULE_DELAY = {1, 0};
constexpr vel_utime HALVEX_SHIM_DEFAULT_MESSAGE_RESPONSE_TIMEOUT = {2, 0};
constexpr uint32_t HALVEX_SHIM_DEFAULT_MAX_SEND_ATTEMPTS = 3;
// Request handles the shim's own registrations may need at least.
constexpr uint32_t HALVEX_SHIM_MIN_REQUESTS = 18;

struct halvex_shim_message_type {
    uint32_t index;
    uint16_t channel_type;  // 0 sends a control message
    uint16_t message_class;
    halvex_vendor_id_t vendor_id;  // all zero: the configuration's vendor id
    vel_utime schedule_delay;
    vel_utime response_timeout;
    uint32_t max_send_attempts;
    uint32_t to_kvr;  // non-zero: to the domain manager
};

// The handlers the shim registers after every connection: the control
// handler for channel type 0, monitoring handlers for types 1 to 8.
struct halvex_shim_handlers {
    halvex_client_control_fn control;
    halvex_client_monitoring_fn monitoring[HALVEX_CHANNEL_TYPE_COUNT][2];  // [0] unused
};

struct halvex_shim_config {
    uint32_t num_message_types;
    uint32_t max_application_requests;
    halvex_vendor_id_t vendor_id;
    halvex_shim_handlers handlers;
    halvex_shim_message_type message_types[HALVEX_SHIM_MAX_MESSAGE_TYPES];
    vel_utime configure_timeout;
    vel_utime send_interval;
    vel_utime retry_time;
};

typedef uint32_t halvex_shim_state;
enum : halvex_shim_state {
    HALVEX_SHIM_STATE_NONE = 0,
    HALVEX_SHIM_STATE_CONNECTING = 1,
    HALVEX_SHIM_STATE_CONFIGURING = 2,
    HALVEX_SHIM_STATE_ACTIVE = 3,
    HALVEX_SHIM_STATE_ERROR = 4,
};
extern const char* const HALVEX_SHIM_STATE_NAMES[5];
const char* halvex_shim_state_to_string(halvex_shim_state state);  // "???" above 4

enum : uint32_t {
    HALVEX_SHIM_EVENT_STATE_CHANGED = 0x1,
    HALVEX_SHIM_EVENT_MESSAGE_SENT = 0x2,
    HALVEX_SHIM_EVENT_MESSAGE_FAILED = 0x4,
};
extern const char* const HALVEX_SHIM_EVENT_NAMES[3];
const char* halvex_shim_event_index_to_string(uint32_t bit_number);  // "???" above 2

// A state event carries type 0 and no body; a message event the type's
// index and the body last prepared for it.
struct halvex_shim_event {
    uint32_t flags;
    uint32_t message_type;
    const uint8_t* body;
    uint16_t body_length;
};
uint32_t halvex_shim_event_get_event_flags(const halvex_shim_event* event);
uint32_t halvex_shim_event_get_message_type(const halvex_shim_event* event);
const uint8_t* halvex_shim_event_get_message_body(const halvex_shim_event* event);
uint16_t halvex_shim_event_get_message_length(const halvex_shim_event* event);

typedef void (*halvex_shim_event_fn)(halvex_shim* shim, const halvex_shim_event* event);
// Fills the zeroed body (1448 bytes) of a type about to be sent: SUCCESS
// sends it, TRYAGAIN keeps it queued until the next send interval, any
// other code drops it from the queue without an event.
typedef vel_error_t (*halvex_shim_prepare_fn)(halvex_shim* shim, uint32_t message_type, uint8_t* body,
                                              uint16_t* body_length);

// --- Configuration ----------------------------------------------------------------------------
//
// Every setter with an index gives INVALIDPARAMETER for an index not below
// the number of message types.

halvex_shim_config* halvex_shim_config_new();
void halvex_shim_config_delete(halvex_shim_config* config);
vel_error_t halvex_shim_config_set_num_message_types(halvex_shim_config* config, uint32_t count);
vel_error_t halvex_shim_config_set_max_send_attempts(halvex_shim_config* config, uint32_t index,
                                                     uint32_t attempts);
vel_error_t halvex_shim_config_set_schedule_delay(halvex_shim_config* config, uint32_t index,
                                                  const vel_utime* delay);
vel_error_t halvex_shim_config_set_channel_type(halvex_shim_config* config, uint32_t index,
                                                uint16_t channel_type);
vel_error_t halvex_shim_config_set_channel_type_with_vendor_id(halvex_shim_config* config,
                                                               uint32_t index, uint16_t channel_type,
                                                               const halvex_vendor_id_t* vendor_id);
vel_error_t halvex_shim_config_set_channel_type_with_message_class(halvex_shim_config* config,
                                                                   uint32_t index,
                                                                   uint16_t channel_type,
                                                                   uint16_t message_class);
vel_error_t halvex_shim_config_set_destination_kvr(halvex_shim_config* config, uint32_t index,
                                                   bool to_kvr);
vel_error_t halvex_shim_config_set_message_class_default(halvex_shim_config* config,
                                                         uint16_t message_class);
vel_error_t halvex_shim_config_set_vendor_id(halvex_shim_config* config,
                                             const halvex_vendor_id_t* vendor_id);
vel_error_t halvex_shim_config_set_max_application_requests(halvex_shim_config* config,
                                                            uint32_t count);
[[nodiscard]] vel_error_t halvex_shim_config_register_control_channel(
    halvex_shim_config* config, halvex_client_control_fn handler);
// Channel types 1 to 8 only: control messages have their own handler.
[[nodiscard]] vel_error_t halvex_shim_config_register_monitoring_channel(
    halvex_shim_config* config, uint16_t channel_type, uint16_t direction,
    halvex_client_monitoring_fn handler);

// --- The shim ---------------------------------------------------------------------------------

vel_error_t halvex_shim_new(vel_env* env, const halvex_client_config* client_config,
                            const halvex_shim_config* shim_config, halvex_shim** out);
void halvex_shim_delete(halvex_shim* shim);
vel_error_t halvex_shim_start(halvex_shim* shim);  // INVALIDSTATE unless NONE
vel_error_t halvex_shim_stop(halvex_shim* shim);
vel_error_t halvex_shim_schedule_message(halvex_shim* shim, uint32_t message_type);
vel_error_t halvex_shim_enqueue_message(halvex_shim* shim, uint32_t message_type);
vel_error_t halvex_shim_cancel_message(halvex_shim* shim, uint32_t message_type);
halvex_shim_state halvex_shim_get_state(const halvex_shim* shim);
halvex_client* halvex_shim_get_client(const halvex_shim* shim);
const halvex_shim_config* halvex_shim_get_config(const halvex_shim* shim);
void* halvex_shim_get_context(const halvex_shim* shim);
void halvex_shim_set_context(halvex_shim* shim, void* context);
void halvex_shim_set_event_fn(halvex_shim* shim, halvex_shim_event_fn fn);
void halvex_shim_set_prepare_message_fn(halvex_shim* shim, halvex_shim_prepare_fn fn);
