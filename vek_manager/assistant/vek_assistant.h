// The assistant bridge: the function-style interface through which the
// service drives both halves of its audio path. The driver half asks the
// sound-card driver side to start and stop the audio device over the
// websocket JSON link (vek_manager/assistant/comm); the engine half has the
// assistant manager (vek_manager/assistant/manager) start and stop vek_zaz
// through the process supervision. The bridge fixes the engine's
// configuration: most settings are constants set at initialise, the rest
// are overridden from the process options at every engine start. It hands
// the service two notifications: a change of the driver link's status and
// a change of the engine's running state.
//
//   vek_assistant_new, _initialise    the link is started, the manager built
//   _driver_start, _driver_stop       START and STOP requests to the driver side
//   _process_start, _process_stop     the engine, through the manager
//   _terminate, _delete               everything down, in that order
//
// Ownership: the caller owns the handle (vek_assistant_new to
// vek_assistant_delete); the handle owns its message client and its
// manager, and borrows the environment and the service's runtime, which
// must outlive it. Everything the bridge makes runs on that runtime.
//
// Threads: every function, and both callbacks, on the thread that steps the
// service's runtime (its main loop). vek_assistant_driver_start and the STOP
// request block that thread: up to 3 s for the link to come up and up to
// 3 s for each answer. The link's own I/O thread enters the bridge only to
// store the link status (atomically) and to queue the status notification
// on the runtime.
#pragma once

#include <cstdint>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_interface.h"

#define VEK_ASSISTANT_PATH_SIZE 1024
#define VEK_ASSISTANT_DEVICE_TEXT_SIZE 128

enum vek_assistant_state : uint32_t {
    VEK_ASSISTANT_MANAGER_ALLOCATED = 0,
    VEK_ASSISTANT_MANAGER_READY = 1,
};

// The driver link as the message client last reported it.
enum vek_assistant_driver_status : uint32_t {
    VEK_ASSISTANT_DRIVER_STATUS_NONE = 0,  // no report yet
    VEK_ASSISTANT_DRIVER_STATUS_CONNECTED = 1,
    VEK_ASSISTANT_DRIVER_STATUS_FAILED = 2,
    VEK_ASSISTANT_DRIVER_STATUS_CLOSED = 3,
};

// Filled by the caller, copied whole by vek_assistant_initialise. Texts are
// NUL-terminated.
struct vek_assistant_config {
    char binaries_folder[VEK_ASSISTANT_PATH_SIZE];  // holds vek_zaz
    char config_folder[VEK_ASSISTANT_PATH_SIZE];
    char log_folder[VEK_ASSISTANT_PATH_SIZE];  // the engine's log goes here
    uint32_t log_level;                         // the engine's vel_log level
};

struct vek_assistant_device {
    char name[VEK_ASSISTANT_DEVICE_TEXT_SIZE];  // NUL-terminated
    char uid[VEK_ASSISTANT_DEVICE_TEXT_SIZE];   // NUL-terminated
    uint32_t sample_rate;                       // Hz
    uint32_t tx_channels;
    uint32_t rx_channels;
    uint32_t samples_per_buffer;
    uint32_t latency_ms;
    uint32_t is_default;  // non-zero: true
};

struct vek_assistant_driver_options {
    uint32_t device_count;  // must be 1
    vek_assistant_device device;
};

struct vek_assistant_process_options {
    uint32_t tx_channels;  // the low 16 bits are used
    uint32_t rx_channels;  // the low 16 bits are used
    uint32_t sample_rate;  // Hz
    uint32_t latency_ms;   // only logged
    vel_interface_identifier_t interface;
    uint16_t halvex_port;
};

// Both callbacks get the user context given to vek_assistant_new.
typedef void (*vek_assistant_cb)(void* user);

struct vek_assistant;

// Zero the whole record.
void vek_assistant_init_driver_options(vek_assistant_driver_options* options);
void vek_assistant_init_process_options(vek_assistant_process_options* options);

// A handle in state ALLOCATED, on the service's runtime (the one inside the
// service's vek_manager_runtime). INVALIDPARAMETER for a null runtime or
// out; NOMEMORY when the handle or a part cannot be made, or the system's
// error (MFILE) where the message client's I/O service finds no descriptor
// left.
vel_error_t vek_assistant_new(vel_env* env, Pelix::Runtime* runtime, void* user,
                              vek_assistant** out);
// Starts the link (it comes up later, on its own thread), builds and
// initialises the manager with the engine's fixed settings; READY.
// INVALIDSTATE unless ALLOCATED; a part's error otherwise, state unchanged.
vel_error_t vek_assistant_initialise(vek_assistant* assistant, const vek_assistant_config* config);
// Manager terminated, link stopped, queued notifications cancelled;
// ALLOCATED. Null ignored.
void vek_assistant_terminate(vek_assistant* assistant);
// Terminates and frees. Null ignored.
void vek_assistant_delete(vek_assistant* assistant);

// Waits up to 3 s for the link, then sends START for the one device and
// waits up to 3 s for the answer. 0 when the driver side accepted it;
// INVALIDSTATE outside READY, INVALIDPARAMETER for a device count other
// than 1 (or null options), NOTCONN when the link did not come up,
// CONNREFUSED when the request was not accepted. The devices of the last
// accepted START are kept for the next stop.
[[nodiscard]] vel_error_t vek_assistant_driver_start(vek_assistant* assistant,
                                                     const vek_assistant_driver_options* options);
// STOP for the devices started; they are forgotten once the driver side
// accepts. Nothing is sent when none are started.
void vek_assistant_driver_stop(vek_assistant* assistant);

// Overrides the engine's configuration from the options and starts the
// manager; the engine's running state follows through the callback.
// INVALIDSTATE outside READY, INVALIDPARAMETER for null options, the
// manager's error.
[[nodiscard]] vel_error_t vek_assistant_process_start(vek_assistant* assistant,
                                                      const vek_assistant_process_options* options);
// Asks the engine to end; vek_assistant_process_alive is true until it has.
void vek_assistant_process_stop(vek_assistant* assistant);
bool vek_assistant_process_alive(const vek_assistant* assistant);

// The callback runs after the runtime's step in which the status changed,
// once per change; it reads the status with vek_assistant_driver_get_status.
void vek_assistant_driver_set_status_changed_cb(vek_assistant* assistant, vek_assistant_cb cb);
// vek_assistant_driver_status; 0 for a null handle.
uint32_t vek_assistant_driver_get_status(const vek_assistant* assistant);
// The callback runs when the engine begins or stops running.
void vek_assistant_process_set_state_changed_cb(vek_assistant* assistant, vek_assistant_cb cb);
// Kind 0, the engine: 1 while it runs, else 0. Any other kind: 0.
uint32_t vek_assistant_process_get_state(const vek_assistant* assistant, int32_t kind);
