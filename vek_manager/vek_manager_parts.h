// The components the manager owns and drives, seen from the manager: what
// each must offer, and the table of factories the manager makes them with.
//
//   vek_platform_layer  the audio path: starts, stops and updates the driver,
//                       the companion programs and the engine; holds the
//                       running lock; keeps interface statistics
//   vek_gui_server      the settings link: tells the settings windows what
//                       changed
//   vek_publisher       the control-and-monitoring publisher
//   vek_domain_shim     the domain-manager proxy and lock server, present
//                       from the STARTING entry until stopping; it starts
//                       from the stored lock and reports lock and domain
//                       changes as events
//
// A later component plugs in by implementing its interface and being named
// in the parts table; the manager does not change. vek_manager_default_parts
// gives the service's own parts: the audio path of vek_manager_platform.h,
// the GUI control server (vek_server.h) as the settings link, the
// publisher of vek_halvex.h and the domain shim of vek_garvel_shim.h (the
// domain-manager proxy and the lock server).
//
// The audio path, the publisher and the domain shim are given what they
// work with (a context at init or start, records at each call) and report
// back through the one callback of their context: none reads the manager's
// state.
//
// Ownership: the manager owns every component it makes and frees them in
// reverse order; the settings link keeps the manager pointer it was made
// with and may call the manager's operations (vek_manager.h) on the loop
// thread.
// Threads: everything here runs on the service's loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_interface.h"
#include "platform/vel_power_source.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "vek_manager/base/vek_base.h"
#include "vek_manager/vek_interfaces.h"

struct lock_server_guessing;
struct vek_manager;
struct vek_manager_keepalives;
struct vek_manager_runtime;
// A settings window that made a request: who gets the answer in its reply
// rather than as an event. Opaque to the manager; null for none.
struct vek_server_client;

// --- Audio path ---------------------------------------------------------------------------

typedef uint32_t vek_platform_state;
enum : vek_platform_state {
    VEK_PLATFORM_ALLOCATED = 0,
    VEK_PLATFORM_READY = 1,
    VEK_PLATFORM_STARTING = 2,
    VEK_PLATFORM_RUNNING = 3,
    VEK_PLATFORM_STOPPING = 4,
};
// "PLATFORM_ALLOCATED" ... "PLATFORM_STOPPING", "?" otherwise.
const char* vek_platform_state_to_string(vek_platform_state state);

// The service's identity as the platform layer carries it.
struct vek_platform_info {
    vek_api api;
    vek_version version;
    char device_model_id[8];
    char device_model_name[32];
    char manufacturer_model_id[8];
    char manufacturer_model_name[32];
    uint16_t dynamic_config_flags;
};
// API 2, version 4.5.1.1, "VekMac" "Quillane", "VekMacOs" "Quillane",
// dynamic-config flags 0x006D.
void vek_platform_info_init(vek_platform_info* info);

// The audio path as the manager asks for it, built from its configuration
// at every start and update, and again when a fact of it changes while it
// runs: what the driver, the companion programs and the engine are started
// with.
struct vek_audio_path_config {
    uint16_t tx_channels;
    uint16_t rx_channels;
    uint32_t sample_rate;     // Hz
    uint16_t sample_format;   // bits per sample
    bool latency_known;       // the configured latency names one of the options
    uint32_t latency_us;      // that option's; 0 when not known
    vek_interface interface;  // as configured: the companion programs take its name
    // The machine's interface with the configured MAC address, the engine's:
    // its name and index are valid when it was found.
    vel_interface_identifier_t engine_interface;
    bool locked;  // the device lock is on
};

// What the audio path reports: its state and system error (a
// vek_system_error, 0 for none) whenever either changed, never while it is
// starting, stopping or updating.
struct vek_platform_report {
    vek_platform_state state;
    uint16_t system_error;
};

// What the audio path works with for its whole life, from the manager that
// made it.
struct vek_platform_context {
    vek_manager_runtime* runtime;        // the bridge's components run on it
    vek_manager_keepalives* keepalives;  // the companion programs' keepalive server
    uint32_t log_level;                  // the companion programs' and the engine's
    uint32_t timestamp_logs;             // non-zero: companion log names carry the time
    uint32_t log_folder_ok;              // zero: the children get no log file in the log folder
    std::function<void(const vek_platform_report&)> report;
};

class vek_platform_layer {
  public:
    virtual ~vek_platform_layer() = default;
    // POLICY when the operating system blocks the driver: the manager goes
    // on without the audio path. Any other failure stops the manager's
    // initialisation.
    virtual vel_error_t init(const vek_platform_context& context) = 0;
    virtual vel_error_t terminate() = 0;
    virtual const vek_platform_info& info() const = 0;
    virtual vek_platform_state state() const = 0;
    // The system error of the last failure (a vek_system_error), 0 for none.
    virtual uint16_t system_error() const = 0;
    // Start and update succeed once everything is launched; their error
    // comes with a system error. The path keeps the configuration for what
    // it launches again on its own (an ended companion program, the driver
    // after its side reconnects).
    [[nodiscard]] virtual vel_error_t start_vek(const vek_audio_path_config& path) = 0;
    [[nodiscard]] virtual vel_error_t stop_vek() = 0;
    [[nodiscard]] virtual vel_error_t update_vek(const vek_audio_path_config& path) = 0;
    // A fact of the path changed while it stays as it is (the machine's
    // interfaces, the device lock): what is launched from now on takes it.
    virtual void set_path_config(const vek_audio_path_config& path) = 0;
    // ALREADY when held; the lock's error when another program holds it.
    virtual vel_error_t acquire_pelix_lock() = 0;
    virtual void release_pelix_lock() = 0;
    // The device's instance identifier follows the configured interface.
    virtual void set_manager_iid(const vek_config& config) = 0;
    virtual void on_networks_changed() = 0;
    // A one-second sample of the interface's counters.
    virtual vel_error_t update_stats(uint32_t interface_index) = 0;
    // The rates of the last sample (0 when it is not valid or older than
    // 5 s) and the error counters. INVALIDPARAMETER for another interface
    // than the one sampled.
    virtual vel_error_t get_network_utilisation(uint32_t interface_index, uint32_t* tx_rate,
                                                uint32_t* rx_rate, uint32_t* tx_errors,
                                                uint32_t* rx_errors) {
        (void)interface_index, (void)tx_rate, (void)rx_rate, (void)tx_errors, (void)rx_errors;
        return VEL_ERR_NOTSUPPORTED;
    }
    // The delay between retries of a failed driver start ({3 s, 0}).
    virtual vel_utime retry_timeout() const = 0;
    // Stops the engine controller alone (clearing the domain configuration).
    virtual vel_error_t stop_process_ulka() = 0;
    // READY, and every process of the path has been seen to end (READY
    // alone follows the companion programs; the engine is asked to end and
    // goes a little later).
    virtual bool path_ended() const { return state() == VEK_PLATFORM_READY; }
};

// --- Settings link ------------------------------------------------------------------------

typedef uint32_t vek_server_message;
enum : vek_server_message {
    VEK_SERVER_MESSAGE_OPTIONS = 0,
    VEK_SERVER_MESSAGE_STATE = 1,
    VEK_SERVER_MESSAGE_NAME = 2,
};

class vek_gui_server {
  public:
    virtual ~vek_gui_server() = default;
    virtual vel_error_t initialise(const vel_sockaddr& address) = 0;
    virtual void terminate() = 0;
    // Every connected window but the requester is sent the kind (at most one
    // event of each kind per burst); the requester reads it in its reply.
    virtual void set_client_changes(vek_server_message kind, vek_server_client* requester) = 0;
    virtual void set_sleeping(bool asleep) = 0;
};

// --- Control and monitoring ---------------------------------------------------------------

// Where a control message says the domain manager is: the proxy's static
// path. Valid only during the call that carries it.
struct vek_domain_manager_address {
    uint32_t address = 0;  // IPv4, network order; 0 for none
    uint16_t port = 0;
    const char* name = nullptr;  // host or domain name; null for none
    bool is_domain_name = false;
};

// What the publisher asks of the manager, from the control-and-monitoring
// side: a configuration change, the device's new name on the network, a
// change of the networks, a domain-manager address for the domain shim.
typedef uint32_t vek_publisher_event_kind;
enum : vek_publisher_event_kind {
    VEK_PUBLISHER_CONFIG_REQUESTED = 0,  // config: the configuration asked for
    VEK_PUBLISHER_DEVICE_NAME_CHANGED = 1,
    VEK_PUBLISHER_NETWORKS_CHANGED = 2,
    // domain_manager: asked for while the device was neither locked nor enrolled
    VEK_PUBLISHER_DOMAIN_MANAGER_ADDRESS = 3,
};

struct vek_publisher_event {
    vek_publisher_event_kind kind;
    const vek_config* config = nullptr;                          // CONFIG_REQUESTED
    const vek_domain_manager_address* domain_manager = nullptr;  // DOMAIN_MANAGER_ADDRESS
};

// What the publisher works with for its whole life, from the manager that
// made it.
struct vek_publisher_context {
    vel_env* env = nullptr;  // its client runs on the environment's loop
    vek_platform_info info{};  // versions, model identifiers, dynamic-config flags
    uint32_t manufacturer_queries = 0;  // non-zero: manufacturer-version queries are answered
    std::string preferences_folder;  // where the proxy keeps the domain manager's path
    std::function<void(const vek_publisher_event&)> events;
};

// What the publisher is told at every state entry of the manager and after
// a change applied while the card runs. The pointers are valid during the
// call only.
struct vek_publisher_state {
    uint32_t manager_state = 0;  // a vek_manager_state
    const vek_state* system = nullptr;  // the published record
    const vek_options* options = nullptr;  // its sample rates and formats are offered
    uint8_t domain_uuid[16] = {};  // the device's, from the domain configuration
    bool domain_shim = false;  // the domain shim is up
};

// One second's figures of the configured interface, as the audio path
// measured them (its get_network_utilisation).
struct vek_monitoring_sample {
    uint32_t interface_index;
    vel_error_t result;  // the measurement's; the figures are 0 unless SUCCESS
    uint32_t tx_rate;    // bytes per second
    uint32_t rx_rate;
    uint32_t tx_errors;
    uint32_t rx_errors;
};

class vek_publisher {
  public:
    virtual ~vek_publisher() = default;
    // The context is kept until terminate.
    [[nodiscard]] virtual vel_error_t init(const vek_publisher_context& context) = 0;
    virtual void terminate() = 0;
    // The configuration as it now is, and what changed (vek_config_compare bits).
    virtual void on_config_changed(const vek_config& config, uint16_t change_mask) = 0;
    virtual void on_manager_state_changed(const vek_publisher_state& state) = 0;
    virtual void on_lock_state_changed(uint32_t locked) = 0;
    virtual void on_garvel_enrollment_changed(uint32_t enrolled, uint32_t connected) = 0;
    // The device's name on the network, null while the server has reported none.
    virtual const char* device_name() const = 0;
    virtual void set_sleeping(bool sleeping) = 0;
    virtual void send_monitoring(const vek_monitoring_sample& sample) = 0;
};

// --- Domain -------------------------------------------------------------------------------

// What a shim starts from: the device lock as the service stored it, and the
// device as the domain manager is told of it. Pointers are valid during the
// call only; the shim copies what it keeps, but for lock_guessing.
struct vek_domain_start {
    // The manager's, valid as long as the shim: its lock server counts
    // guesses there, so that no restart of the card forgets them.
    lock_server_guessing* lock_guessing = nullptr;
    uint32_t locked = 0;
    const uint8_t* pin_record = nullptr;  // the sealed PIN record when locked
    uint32_t pin_record_length = 0;
    const char* preferences_folder = nullptr;  // where the domain files lie
    const wchar_t* interface_name = nullptr;   // the configured interface's
    const char* device_name = nullptr;         // the manager's
    const char* network_name = nullptr;        // the publisher's; null while it has none
    const uint8_t* domain_uuid = nullptr;      // 16 bytes, the domain configuration's
    vek_version version{};
    vek_derived_config network{};  // the configured interface as the machine has it
};

// What a shim reports, all through one callback.
typedef uint32_t vek_domain_event_kind;
enum : vek_domain_event_kind {
    VEK_DOMAIN_EVENT_LOCK = 0,           // a client locked or unlocked the device
    VEK_DOMAIN_EVENT_ENROLMENT = 1,      // enrolled or connected changed
    VEK_DOMAIN_EVENT_ACCESS_POLICY = 2,  // the domain's local access policy changed
    VEK_DOMAIN_EVENT_DOMAIN_NAME = 3,    // the domain's name changed (kvr_domain_name)
};

struct vek_domain_event {
    vek_domain_event_kind kind = VEK_DOMAIN_EVENT_LOCK;
    uint32_t locked = 0;                  // LOCK
    const uint8_t* pin_record = nullptr;  // LOCK when locked: the record to store
    uint32_t pin_record_length = 0;
    uint32_t enrolled = 0;  // ENROLMENT
    uint32_t connected = 0;
    uint32_t local_access_policy = 0;  // ACCESS_POLICY
};

// The answer to a LOCK event is the store's: anything but SUCCESS refuses the
// change, and the shim does not apply it. The other kinds answer SUCCESS.
using vek_domain_event_fn = std::function<vel_error_t(const vek_domain_event& event)>;

class vek_domain_shim {
  public:
    virtual ~vek_domain_shim() = default;
    // Runs the lock server from the stored lock (and the proxy, where the
    // shim has one); on_event is kept for the shim's life.
    [[nodiscard]] virtual vel_error_t start(const vek_domain_start& input,
                                            vek_domain_event_fn on_event) = 0;
    virtual uint32_t lock_status() const = 0;
    virtual uint32_t enrolled_status() const = 0;
    virtual uint32_t connected_status() const = 0;
    virtual uint32_t kvr_ip_address() const = 0;
    virtual const char* kvr_hostname() const = 0;     // empty when none
    virtual const char* kvr_domain_name() const = 0;  // empty when none
    virtual void set_friendly_name(const char* name) = 0;
    // The configured interface as the machine now has it.
    virtual void on_network_changed(const vek_derived_config& network) = 0;
    // The proxy inside (for the proxy's own users), null when none.
    virtual void* proxy() const = 0;
    // A static path to the domain manager, as a control message asked for it.
    // NOTSUPPORTED where the shim has no proxy.
    [[nodiscard]] virtual vel_error_t set_server_address(
        const vek_domain_manager_address& address) {
        (void)address;
        return VEL_ERR_NOTSUPPORTED;
    }
};

// --- The parts table ----------------------------------------------------------------------

template <typename T>
using vek_part_factory = std::function<vel_error_t(vek_manager*, std::unique_ptr<T>*)>;

struct vek_manager_parts {
    vek_part_factory<vek_platform_layer> platform;
    vek_part_factory<vek_gui_server> gui_server;
    vek_part_factory<vek_publisher> publisher;
    vek_part_factory<vek_domain_shim> domain_shim;  // called at every STARTING entry
    // Where sleep and wake notifications come from (the system's source),
    // made with the service's log for the line that says sleep is not watched.
    std::function<std::unique_ptr<vel_power_source>(_vel_log*)> power_source;
    std::shared_ptr<vek_interface_source> interfaces;
    // How long after a wake the machine still counts as waking.
    vel_utime wake_delay{5, 0};
    // How long a start waits for a stored interface that is not there.
    uint32_t interface_attempts = 10;
    vel_utime interface_interval{1, 0};
    // Where the routing listener takes the device's new name.
    std::string relabel_host = "localhost";
    std::string relabel_service = "4440";
};

vek_manager_parts vek_manager_default_parts();
