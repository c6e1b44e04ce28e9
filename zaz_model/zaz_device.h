// The engine's device model: the audio device it presents on the network.
//
// A zaz_device holds the permanent capabilities and limits, the limits and
// flow-format settings in force at the current sample rate, the networks,
// transmit and receive channels, transmit and receive flows with their
// current configurations, the processing threads that own the flows, the
// action table through which every control change reaches the device, and
// the status, event, signal-presence and timer-statistics data that the
// processing threads collect.
//
// Extension: zaz_device_new takes a table of record sizes. The packet engine
// passes the sizes of records that begin with the base records below and
// appends its own fields; every record is allocated zeroed at the size asked
// for. A size smaller than the base record is refused.
//
// Ownership: the device owns every record, array and configuration it makes;
// zaz_device_delete frees them all. Configurations are never freed while the
// device lives: a flow's current configuration and the staging configuration
// of its direction are exchanged by pointer.
//
// Threads: functions ending in __control run on the control thread only,
// those ending in __processing on the processing thread that owns the flow
// (or, without a flow, the thread record passed in) only. Everything else
// belongs to the control thread unless its comment says otherwise.
//
// Hand-over: the processing threads read their flows' current
// configurations on every step without a lock, so the control thread never
// writes one. It prepares a change in the direction's staging configuration
// and posts an interlocked action to the owning thread, which exchanges the
// two pointers at the start of one of its steps while the control thread
// waits. Statuses, peaks, timer statistics and session parameters come back
// the same way. The pending word of each thread record is the only
// synchronisation; see zaz_thread.
//
// The processing side neither allocates, locks nor logs: whatever it has to
// report (an unknown action type) is left in the thread record for the
// control side to log once the action has completed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libs/media_confidentiality/pelix_media_crypto.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "veva/wire/zaz_device_values.h"

struct zaz_device;
struct zaz_thread;
struct zaz_platform;

// ---------------------------------------------------------------------------------------------
// Small value types
// ---------------------------------------------------------------------------------------------

// The limits, capabilities, sample-rate and encoding lists, transports and
// sample-rate modes are in veva/wire/zaz_device_values.h: the control
// protocol carries them, and its clients decode them without the model.

constexpr uint16_t ZAZ_NO_CHANNEL = 0xFFFF;  // an empty transmit slot, no loopback

enum : uint32_t {
    ZAZ_TX_FPP_MODE_ALL = 0,
    ZAZ_TX_FPP_MODE_POWERS_OF_TWO = 1,
};

struct zaz_flow_format {
    uint32_t tx_fpp_mode;  // ZAZ_TX_FPP_MODE_*
    uint16_t tx_fpp_min;
    uint16_t tx_fpp_max;
    uint32_t rx_latency_max;
    uint32_t rtp_mcast_prefix;  // IPv4, network byte order
    uint16_t rtp_mcast_prefix_len;
};

struct zaz_samplerate_config {
    uint32_t samplerate;
    zaz_limits limits;
    zaz_flow_format format;
};

// Index i is bit i % 16 of word i / 16.
struct zaz_indexset {
    uint16_t count;      // members
    uint16_t num_words;  // 16-bit words in use
    uint16_t* words;
};

// Option flags of zaz_device_new.
constexpr uint32_t ZAZ_DEVICE_OPTION_DEFER_EVENTS = 1u << 0;  // deliver from post-processing
// Device flags.
constexpr uint32_t ZAZ_DEVICE_FLAG_RX_LOOPBACK_SIGNAL_PRESENCE = 1u << 1;

// Channel and flow flags.
constexpr uint32_t ZAZ_CHANNEL_ABSENT = 1u << 0;  // beyond the current channel count
constexpr uint32_t ZAZ_CHANNEL_MUTED = 1u << 1;
constexpr uint32_t ZAZ_FLOW_ABSENT = 1u << 0;  // beyond the current flow count

enum : uint32_t {
    ZAZ_DIRECTION_TX = 0,
    ZAZ_DIRECTION_RX = 1,
};

// ---------------------------------------------------------------------------------------------
// Statuses (the records; the operations are further down)
// ---------------------------------------------------------------------------------------------

typedef uint32_t zaz_flow_status;
enum : zaz_flow_status {
    ZAZ_FLOW_STATUS_NONE = 0,
    ZAZ_FLOW_STATUS_INERT = 1,
    ZAZ_FLOW_STATUS_INACTIVE = 2,
    ZAZ_FLOW_STATUS_ACTIVE = 3,
    ZAZ_FLOW_STATUS_ERROR_KEEPALIVE = 4,
    ZAZ_FLOW_STATUS_ERROR_NETWORK = 5,
    ZAZ_FLOW_STATUS_ERROR_INTERFACE_RESET = 6,
    ZAZ_FLOW_STATUS_ERROR_LINK_SPEED = 7,
    ZAZ_FLOW_STATUS_ERROR_INTERNAL = 8,
};

enum : uint32_t {
    ZAZ_ENCRYPTION_STATE_NOT_ACTIVE = 0,
    ZAZ_ENCRYPTION_STATE_READY = 1,        // not encrypted, or its key is in place
    ZAZ_ENCRYPTION_STATE_WAITING_KEY = 2,  // encrypted and waiting for its key
};

// Receive error types: bit numbers of the error flags and counter indexes.
enum : uint32_t {
    ZAZ_RXFLOW_ERROR_EARLY_PACKETS = 0,
    ZAZ_RXFLOW_ERROR_LATE_PACKETS = 1,
    ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS = 2,
    ZAZ_RXFLOW_ERROR_DROPPED_PACKETS = 3,
    ZAZ_RXFLOW_ERROR_MAX_LATENCY = 4,
    ZAZ_RXFLOW_ERROR_MAX_INTERVAL = 5,
};
constexpr uint32_t ZAZ_RXFLOW_ERROR_COUNT = 6;

struct zaz_txflow_status_entry {
    uint32_t status;  // zaz_flow_status
    uint32_t encryption_state;
};

struct zaz_rxflow_status_entry {
    uint32_t packets_seen;  // set by the packet engine when a packet arrives
    uint32_t key_ready;     // set by the packet engine when the session key is in place
    uint32_t status;
    uint32_t encryption_state;
    uint16_t error_flags;  // bit per error type
    uint32_t current[ZAZ_RXFLOW_ERROR_COUNT];
    uint32_t accumulated[ZAZ_RXFLOW_ERROR_COUNT];
};

// The time handed to the last status transfer, as two 32-bit words.
struct zaz_status_timestamp {
    uint32_t seconds;
    uint32_t fraction;
};

// Entries are indexed by flow + network * current flow count of the direction.
struct zaz_status_record {
    zaz_status_timestamp timestamp;
    zaz_txflow_status_entry* tx;
    zaz_rxflow_status_entry* rx;
};

typedef uint32_t zaz_device_event_type;
enum : zaz_device_event_type {
    ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED = 1,
    ZAZ_DEVICE_EVENT_TXFLOW_STATUSES_CHANGED = 2,
    ZAZ_DEVICE_EVENT_RXFLOW_STATUSES_CHANGED = 4,
    ZAZ_DEVICE_EVENT_RXFLOW_ERROR_FLAGS_CHANGED = 8,
};

struct zaz_device_event {
    zaz_device* device;
    uint32_t flags;  // zaz_device_event_type bits
};

// Called on the control thread only.
typedef void (*zaz_device_event_fn)(const zaz_device_event* event);

// One channel's peak, as the processing side measures it.
struct zaz_signal_presence_peak {
    uint16_t encoding;
    uint32_t peak;  // bits of a 32-bit float for encoding 65, else on the 32-bit PCM scale
};

enum : uint16_t {
    ZAZ_TIMER_STAT_THREAD_CONTROL = 1,
    ZAZ_TIMER_STAT_THREAD_PROCESSING = 2,
};
enum : uint16_t {
    ZAZ_TIMER_STAT_MAX_GAP = 1,       // largest gap between the starts of two steps
    ZAZ_TIMER_STAT_MAX_DURATION = 2,  // largest duration of one step
};

struct zaz_timer_stat {
    uint16_t thread_kind;  // ZAZ_TIMER_STAT_THREAD_*
    uint16_t statistic;    // ZAZ_TIMER_STAT_MAX_*
    uint32_t value;
};

// One thread kind's statistics: gap and duration, in ticks.
struct zaz_timer_stats {
    uint32_t gap;
    uint32_t duration;
};

// ---------------------------------------------------------------------------------------------
// Flow configurations
// ---------------------------------------------------------------------------------------------

constexpr uint32_t ZAZ_ENCRYPTION_NUM_SLOTS = 2;

// The encryption block of a flow configuration: copies of the session's key
// slots, which the processing thread reads. Holds key bytes: cleared with a
// wipe, never logged.
struct zaz_flow_encryption {
    pelix_media_session_data_aes256_t slots[ZAZ_ENCRYPTION_NUM_SLOTS];
    uint8_t active_slot;
};

struct zaz_txflow_network {
    vel_sockaddr address;  // destination
};

struct zaz_rxflow_network {
    vel_sockaddr address;
};

struct zaz_txflow_config {
    uint32_t transport;  // zaz_transport
    uint16_t encoding;
    uint16_t fpp;  // frames per packet
    uint16_t num_networks;
    zaz_txflow_network* networks[ZAZ_MAX_NETWORKS];
    uint16_t num_slots;
    uint16_t* slots;  // transmit channel per slot, ZAZ_NO_CHANNEL for an empty slot
    uint32_t encrypted;
    zaz_flow_encryption encryption;
    // Fields of the RTP transport; the model only compares and copies them.
    uint16_t rtp_a;
    uint16_t rtp_b;
    uint16_t rtp_c;
    uint32_t rtp_d;
    uint32_t rtp_e;
    // Room behind slots: set for the device's own configurations, 0 when the
    // owner of the record does not say. Copies never write past it.
    uint16_t max_slots;
};

struct zaz_rxflow_config {
    uint32_t transport;
    uint16_t encoding;
    uint32_t latency;
    uint16_t num_networks;
    zaz_rxflow_network* networks[ZAZ_MAX_NETWORKS];
    uint16_t num_slots;
    zaz_indexset* slots;  // receive channels per slot
    uint32_t encrypted;
    zaz_flow_encryption encryption;
    uint32_t rtp_a;
    uint32_t rtp_b;
    uint16_t max_slots;  // as for transmit
};

// Change masks of compare and copy.
typedef uint32_t zaz_flow_config_changes;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_TRANSPORT = 0x1;  // compare only
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_ENCODING = 0x2;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_FPP = 0x4;      // transmit
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_LATENCY = 0x4;  // receive
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_NUM_NETWORKS = 0x8;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_ADDRESS = 0x10;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_SLOTS = 0x20;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_SLOT_CHANNELS = 0x40;  // receive
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_ENCRYPTED = 0x80;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_RTP_A = 0x100;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_TX_RTP_D = 0x200;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_TX_RTP_B = 0x400;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_TX_RTP_C = 0x800;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_TX_RTP_E = 0x1000;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_TX_ENCRYPTION = 0x2000;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_RX_RTP_B = 0x200;
constexpr zaz_flow_config_changes ZAZ_FLOW_CHANGE_RX_ENCRYPTION = 0x400;

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

struct zaz_thread_share {
    uint16_t first;  // first flow index
    uint16_t end;    // one past the last
    uint32_t silence;
    uint32_t signal_presence;
};

struct zaz_thread_config {
    uint64_t user_value;
    zaz_thread_share tx;
    zaz_thread_share rx;
    uint32_t receive;
};

// The action a processing thread carried out, as its step and the hooks see it.
struct zaz_interlocked_action {
    uint32_t type;  // zaz_interlocked_action_type; 0 none
    uint32_t direction;
    uint32_t flow_index;
};

typedef uint32_t zaz_interlocked_action_type;
enum : zaz_interlocked_action_type {
    ZAZ_ACTION_NONE = 0,
    ZAZ_ACTION_CONFIGURE_FLOW = 1,
    ZAZ_ACTION_FLOW_SLOTS = 2,
    ZAZ_ACTION_FLOW_ADDRESS = 3,
    ZAZ_ACTION_FLOW_ENCRYPTION = 4,
    ZAZ_ACTION_INVALIDATE_FLOW = 5,
    ZAZ_ACTION_TRANSFER_STATUSES = 6,
    ZAZ_ACTION_TRANSFER_SIGNAL_PRESENCE = 7,
    ZAZ_ACTION_TRANSFER_TIMER_STATS = 8,
    ZAZ_ACTION_TRANSFER_SESSION_PARAMS = 9,
};

// Values of zaz_thread::pending.
enum : uint64_t {
    ZAZ_INTERLOCK_IDLE = 0,    // nothing posted; the control thread owns the arguments
    ZAZ_INTERLOCK_POSTED = 1,  // posted, not yet taken: the control thread may revoke it
    ZAZ_INTERLOCK_TAKEN = 2,   // the processing thread is carrying it out
};

struct zaz_thread {
    zaz_device* device;
    uint64_t user_value;
    uint32_t mark;  // 1 for every thread record
    zaz_thread_share tx;
    zaz_thread_share rx;
    uint32_t receive;

    // Interlock. pending is the only synchronisation with the control thread:
    //   IDLE -> POSTED      control, release store, after writing the arguments
    //                       and the staging record;
    //   POSTED -> TAKEN     processing, compare-and-swap with acquire: from then on
    //                       the control thread cannot revoke, and the arguments
    //                       and staging record are the processing thread's;
    //   TAKEN -> POSTED     processing, release store, when the "before" hook
    //                       refuses (the action stays posted);
    //   TAKEN -> IDLE       processing, release store, when the action is done:
    //                       everything it wrote is visible to the control thread's
    //                       acquire load;
    //   POSTED -> IDLE      control, compare-and-swap (revoke) after a timeout.
    // action_type, direction and flow_index are plain fields written by the
    // control thread while pending is IDLE and read by the processing thread
    // only while it holds TAKEN; the processing thread zeroes action_type
    // before releasing.
    std::atomic<uint64_t> pending;
    uint32_t action_type;
    uint32_t direction;
    uint16_t flow_index;

    // Event flags: collected by the processing thread, handed over inside a
    // status transfer (while the control thread waits), read and zeroed by the
    // control thread after it.
    uint32_t event_flags;
    uint32_t collecting_event_flags;

    // Timer statistics: collecting is the processing thread's; handed_over is
    // written inside a timer transfer and read by the control thread after it.
    zaz_timer_stats timer_stats_collecting;
    zaz_timer_stats timer_stats_handed_over;

    // An action type the processing thread did not know, left for the control
    // thread to log (the processing side does not log). Written while TAKEN,
    // read and zeroed by the control thread once pending is IDLE again.
    uint32_t unknown_action_type;
};

struct zaz_network {
    uint32_t present;  // the network's interface was found
    uint32_t interface_index;
    // Network byte order, 0 when none. The control thread writes it; the
    // transmit step reads it (relaxed: a lone word, nothing hangs on it).
    std::atomic<uint32_t> ipv4_address;
};

struct zaz_txchannel {
    uint32_t index;
    uint32_t flags;  // ZAZ_CHANNEL_*
    zaz_encodings encodings;
};

struct zaz_rxchannel {
    uint32_t index;
    uint32_t flags;
    zaz_encodings encodings;
    // ZAZ_NO_CHANNEL: none. The control thread writes it; the receive
    // loopback step reads it (relaxed: a lone word).
    std::atomic<uint16_t> tx_loopback_index;
};

// config is exchanged only by the owning processing thread inside an
// interlocked action (or by the control thread when the device has no
// processing threads); the control thread reads it only while no action is
// posted to the owner.
struct zaz_txflow {
    zaz_device* device;
    uint32_t flags;  // ZAZ_FLOW_*
    uint16_t index;
    zaz_txflow_config* config;
};

struct zaz_rxflow {
    zaz_device* device;
    uint32_t flags;
    uint16_t index;
    zaz_rxflow_config* config;
};

// ---------------------------------------------------------------------------------------------
// The action table
// ---------------------------------------------------------------------------------------------

typedef uint32_t zaz_update_type;
enum : zaz_update_type {
    ZAZ_UPDATE_PERMANENT_CONFIGURATION = 0,
    ZAZ_UPDATE_CURRENT_CONFIGURATION = 1,
    ZAZ_UPDATE_ADDRESSES = 2,
    ZAZ_UPDATE_TXFLOW_STATUSES = 3,
    ZAZ_UPDATE_RXFLOW_STATUSES = 4,
    ZAZ_UPDATE_RXFLOW_ERRORS = 5,
};

// Slot arguments are configurations of which only the slot count and the
// slots are read.
struct zaz_actions {
    zaz_device* device;
    vel_error_t (*configure_txflow)(zaz_device*, uint16_t flow, const zaz_txflow_config* config);
    vel_error_t (*configure_rxflow)(zaz_device*, uint16_t flow, const zaz_rxflow_config* config);
    vel_error_t (*set_txflow_slots)(zaz_device*, uint16_t flow, const zaz_txflow_config* slots);
    vel_error_t (*set_rxflow_slots)(zaz_device*, uint16_t flow, const zaz_rxflow_config* slots);
    vel_error_t (*set_txflow_address)(zaz_device*, uint16_t flow, uint16_t network,
                                      const vel_sockaddr* address);
    vel_error_t (*set_rxflow_address)(zaz_device*, uint16_t flow, uint16_t network,
                                      const vel_sockaddr* address);
    vel_error_t (*encryption_key_update)(zaz_device*, uint32_t flow_group,
                                         const pelix_media_flow_key_t* key);
    vel_error_t (*invalidate_flow)(zaz_device*, uint32_t direction, uint16_t flow);
    vel_error_t (*invalidate_flows)(zaz_device*, uint32_t direction);
    vel_error_t (*set_interface_ipv4_address)(zaz_device*, uint16_t network,
                                              uint32_t address_netorder);
    vel_error_t (*set_samplerate)(zaz_device*, uint32_t rate);
    vel_error_t (*set_native_encoding)(zaz_device*, uint16_t encoding);
    vel_error_t (*reset)(zaz_device*);
    vel_error_t (*set_io_loopback)(zaz_device*, bool on);
    vel_error_t (*set_rx_loopback)(zaz_device*, uint16_t rxchannel, uint16_t txchannel);
    vel_error_t (*set_channel_mute)(zaz_device*, uint32_t direction, uint16_t channel, bool mute);
    vel_error_t (*update)(zaz_device*, zaz_update_type type, void* argument);
};

// Processing-side hooks around carrying out an action; a non-zero result is
// returned from zaz_device_apply_interlocked_actions__processing.
typedef vel_error_t (*zaz_interlock_hook_fn)(zaz_thread* thread,
                                             const zaz_interlocked_action* action);

// ---------------------------------------------------------------------------------------------
// The device
// ---------------------------------------------------------------------------------------------

struct zaz_device_record_sizes {
    uint64_t device;
    uint64_t thread;
    uint64_t network;
    uint64_t txchannel;
    uint64_t rxchannel;
    uint64_t txflow;
    uint64_t rxflow;
    uint64_t txflow_config;
    uint64_t rxflow_config;
    uint64_t txflow_network;
    uint64_t rxflow_network;
};

// Fills sizes with sizeof of every base record.
void zaz_device_record_sizes_init(zaz_device_record_sizes* sizes);

// Fields not marked otherwise are written by the control thread only. The
// processing threads read the counts, limits and channel flags without
// synchronisation; the control thread changes them only in a dynamic
// sample-rate change, after the reset has invalidated every flow, so a thread
// that still sees an old count finds only unconfigured flows.
struct zaz_device {
    vel_env* env;
    zaz_device* self;
    _vel_log* log;
    int32_t bookkeeping[3];  // read by the control server only

    // The control thread's timer statistics.
    zaz_timer_stats timer_stats_collecting;
    zaz_timer_stats timer_stats_handed_over;

    uint32_t num_threads;
    zaz_thread** threads;

    zaz_actions actions;
    zaz_interlock_hook_fn hook_before;  // processing side; may be null
    zaz_interlock_hook_fn hook_after;

    uint32_t options;  // ZAZ_DEVICE_OPTION_*
    zaz_platform* platform;

    // Events, control thread only.
    void* event_context;
    zaz_device_event_fn event_fn;
    zaz_device_event event;     // its flags are the pending flags
    uint32_t postproc_handle;   // 0: none registered
    uint32_t postproc_pending;  // a post-processing entry is registered

    zaz_capabilities capabilities;
    uint32_t device_flags;  // ZAZ_DEVICE_FLAG_*
    uint32_t samplerate_mode;
    uint32_t default_samplerate;
    zaz_limits permanent_limits;
    zaz_samplerates available_samplerates;
    uint32_t encryption_scheme;  // 0 none
    zaz_encodings available_encodings;
    zaz_encodings native_encodings;
    // Written by the control thread only, its counts through
    // zaz_limits_store_counts; processing threads read them through
    // zaz_device_num_* (below).
    zaz_limits current_limits;
    zaz_flow_format format;
    // The control thread writes it (a sample-rate change); every processing
    // step reads it (relaxed: the change resets the flows, which orders the
    // rest through their hand-overs).
    std::atomic<uint32_t> samplerate;
    uint32_t reboot_samplerate;
    uint16_t native_encoding;
    uint32_t io_loopback;

    zaz_network** networks;
    zaz_txchannel** txchannels;
    zaz_rxchannel** rxchannels;
    zaz_txflow** txflows;
    zaz_rxflow** rxflows;

    // One record per receive flow and key slot. The processing side's arrays
    // are written by the receive handlers of the owning thread and copied over
    // the control side's inside a session-parameter transfer.
    pelix_media_session_params_aes256_t* session_params_control[ZAZ_ENCRYPTION_NUM_SLOTS];
    pelix_media_session_params_aes256_t* session_params_processing[ZAZ_ENCRYPTION_NUM_SLOTS];

    uint16_t num_samplerate_configs;
    zaz_samplerate_config* samplerate_configs;

    // Without processing threads both point at status_records[0].
    zaz_status_record* status_control;
    zaz_status_record* status_processing;

    // Peaks per channel: processing side written by the owning thread,
    // control side written inside a signal-presence transfer. Levels are the
    // control thread's.
    zaz_signal_presence_peak* tx_peaks_control;
    zaz_signal_presence_peak* tx_peaks_processing;
    zaz_signal_presence_peak* rx_peaks_control;
    zaz_signal_presence_peak* rx_peaks_processing;
    uint8_t* tx_levels;
    uint8_t* rx_levels;

    zaz_txflow_config* tx_staging;  // null without a transmit side
    zaz_rxflow_config* rx_staging;  // null without a receive side

    vel_utime interlock_timeout;

    // The blocks behind the pointer arrays, and each record's stride in them.
    void* thread_block;
    void* network_block;
    void* txchannel_block;
    void* rxchannel_block;
    void* txflow_block;
    void* rxflow_block;
    void* txconfig_block;
    void* rxconfig_block;
    void* txnetwork_block;
    void* rxnetwork_block;
    uint16_t* txslot_block;
    zaz_indexset* rxset_block;
    uint16_t* rxword_block;
    zaz_txflow_status_entry* txstatus_block;
    zaz_rxflow_status_entry* rxstatus_block;
    zaz_signal_presence_peak* peak_block;
    uint8_t* level_block;
    pelix_media_session_params_aes256_t* session_params_block;
    zaz_device_record_sizes strides;

    zaz_status_record status_records[2];
    uint32_t timer_stats_rate;  // ticks per second of the statistics' counter
};

// ---------------------------------------------------------------------------------------------
// Creation and setup
// ---------------------------------------------------------------------------------------------

// With transmit set: transmit flows [0, limits' transmit flows), both transmit
// flags 1; with receive set likewise, and the receive flag 1.
void zaz_thread_config_init(zaz_thread_config* config, const zaz_limits* limits,
                            uint64_t user_value, bool transmit, bool receive);

// INVALIDPARAMETER for a missing limits, sizes or out; INVALIDDATA for more
// than two networks or a record size below its base record; NOMEMORY.
vel_error_t zaz_device_new(vel_env* env, uint32_t num_threads, const zaz_thread_config* threads,
                           uint32_t options, const zaz_limits* permanent_limits,
                           const zaz_device_record_sizes* sizes, zaz_device** out);
vel_error_t zaz_device_initialise(zaz_device* device);
vel_error_t zaz_device_terminate(zaz_device* device);
void zaz_device_delete(zaz_device* device);

// Installs the base operations; leaves encryption_key_update and update alone.
void zaz_actions_init(zaz_actions* actions, zaz_device* device);

void zaz_device_set_permanent_device_flags(zaz_device* device, uint32_t flags);
void zaz_device_set_permanent_capabilities(zaz_device* device, const zaz_capabilities* caps);
void zaz_device_set_permanent_samplerates(zaz_device* device, uint32_t mode, uint32_t default_rate,
                                          const zaz_samplerates* available);
void zaz_device_set_permanent_encodings(zaz_device* device, const zaz_encodings* available);
void zaz_device_set_native_encodings(zaz_device* device, const zaz_encodings* native);
void zaz_device_set_encryption_scheme(zaz_device* device, uint32_t scheme);
void zaz_device_set_samplerate_configs(zaz_device* device, uint16_t count,
                                       const zaz_samplerate_config* configs);
const zaz_samplerate_config* zaz_device_get_samplerate_config(const zaz_device* device,
                                                              uint32_t rate);
vel_error_t zaz_device_set_current_configuration(zaz_device* device, const zaz_limits* limits,
                                                 const zaz_flow_format* format);
void zaz_device_set_rtp_mcast_prefix(zaz_device* device, uint32_t prefix_netorder);
void zaz_device_set_rtp_mcast_prefix_len(zaz_device* device, uint16_t bits);
void zaz_device_set_rx_latency_max(zaz_device* device, uint32_t latency);
void zaz_device_set_interlock_timeout(zaz_device* device, const vel_utime* timeout);
void zaz_device_set_timer_stats_rate(zaz_device* device, uint32_t rate);
void zaz_device_set_interlock_hooks(zaz_device* device, zaz_interlock_hook_fn before,
                                    zaz_interlock_hook_fn after);

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

zaz_thread* zaz_device_processing_thread_at_index(const zaz_device* device, uint32_t index);
uint32_t zaz_device_get_processing_threads(const zaz_device* device, uint32_t capacity,
                                           zaz_thread** out);
bool zaz_device_validate_processing_thread(const zaz_thread* thread);
bool zaz_device_validate_processing_thread_scope_flow(const zaz_thread* thread, uint32_t direction,
                                                      uint16_t flow);
bool zaz_device_validate_processing_thread_scope_silence(const zaz_thread* thread,
                                                         uint32_t direction);
bool zaz_device_validate_processing_thread_scope_signal_presence(const zaz_thread* thread,
                                                                 uint32_t direction);
// The thread whose share of the direction holds the flow; null without threads.
zaz_thread* zaz_device_flow_owner(const zaz_device* device, uint32_t direction, uint16_t flow);
void zaz_device_mark_control_thread(zaz_device* device);
void zaz_device_unmark_control_thread(zaz_device* device);
bool zaz_device_validate_control_thread(const zaz_device* device);
void zaz_device_validate_structure(const zaz_device* device);

// ---------------------------------------------------------------------------------------------
// Getters (no checks: callers stay within the counts)
// ---------------------------------------------------------------------------------------------

inline vel_env* zaz_device_get_env__control(const zaz_device* d) {
    return d->env;
}
inline zaz_actions* zaz_device_get_actions(zaz_device* d) {
    return &d->actions;
}
inline const zaz_capabilities* zaz_device_get_capabilities(const zaz_device* d) {
    return &d->capabilities;
}
inline uint32_t zaz_device_get_samplerate_mode(const zaz_device* d) {
    return d->samplerate_mode;
}
inline uint32_t zaz_device_get_default_samplerate(const zaz_device* d) {
    return d->default_samplerate;
}
inline uint32_t zaz_device_get_samplerate(const zaz_device* d) {
    return d->samplerate.load(std::memory_order_relaxed);
}
inline uint32_t zaz_device_get_reboot_samplerate(const zaz_device* d) {
    return d->reboot_samplerate;
}
inline uint32_t zaz_device_get_encryption_scheme(const zaz_device* d) {
    return d->encryption_scheme;
}
inline uint32_t zaz_device_get_io_loopback(const zaz_device* d) {
    return d->io_loopback;
}
inline uint16_t zaz_device_get_current_native_encoding(const zaz_device* d) {
    return d->native_encoding;
}
inline const zaz_limits* zaz_device_get_permanent_limits(const zaz_device* d) {
    return &d->permanent_limits;
}
inline const zaz_limits* zaz_device_get_current_limits(const zaz_device* d) {
    return &d->current_limits;
}
inline uint32_t zaz_device_get_tx_fpp_mode(const zaz_device* d) {
    return d->format.tx_fpp_mode;
}
inline uint16_t zaz_device_get_tx_fpp_min(const zaz_device* d) {
    return d->format.tx_fpp_min;
}
inline uint16_t zaz_device_get_tx_fpp_max(const zaz_device* d) {
    return d->format.tx_fpp_max;
}
inline uint32_t zaz_device_get_rx_latency_max(const zaz_device* d) {
    return d->format.rx_latency_max;
}
inline uint32_t zaz_device_get_rtp_mcast_prefix(const zaz_device* d) {
    return d->format.rtp_mcast_prefix;
}
inline uint16_t zaz_device_get_rtp_mcast_prefix_len(const zaz_device* d) {
    return d->format.rtp_mcast_prefix_len;
}
inline const zaz_samplerates* zaz_device_get_available_samplerates(const zaz_device* d) {
    return &d->available_samplerates;
}
inline const zaz_encodings* zaz_device_get_available_encodings(const zaz_device* d) {
    return &d->available_encodings;
}
inline const zaz_encodings* zaz_device_get_native_encodings(const zaz_device* d) {
    return &d->native_encodings;
}
// The counts of the current limits. A sample-rate change with per-rate
// limits rewrites them on the control thread while the processing threads
// step and read them, so both sides go through these word by word
// (relaxed: the change first invalidates every flow, whose hand-overs order
// the rest, and every count stays within the permanent limits that sized
// the arrays it indexes).
inline uint16_t zaz_limits_load_count(const uint16_t& count) {
    return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(count)).load(std::memory_order_relaxed);
}
inline void zaz_limits_store_counts(zaz_limits* to, const zaz_limits& from) {
    std::atomic_ref<uint16_t>(to->num_networks).store(from.num_networks, std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(to->num_txchannels)
        .store(from.num_txchannels, std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(to->num_rxchannels)
        .store(from.num_rxchannels, std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(to->num_txflows).store(from.num_txflows, std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(to->num_rxflows).store(from.num_rxflows, std::memory_order_relaxed);
    to->max_txflow_slots = from.max_txflow_slots;
    to->max_rxflow_slots = from.max_rxflow_slots;
    to->num_samplerate_configs = from.num_samplerate_configs;
}
inline uint16_t zaz_device_num_networks(const zaz_device* d) {
    return zaz_limits_load_count(d->current_limits.num_networks);
}
inline uint16_t zaz_device_num_txchannels(const zaz_device* d) {
    return zaz_limits_load_count(d->current_limits.num_txchannels);
}
inline uint16_t zaz_device_num_rxchannels(const zaz_device* d) {
    return zaz_limits_load_count(d->current_limits.num_rxchannels);
}
inline uint16_t zaz_device_num_txflows(const zaz_device* d) {
    return zaz_limits_load_count(d->current_limits.num_txflows);
}
inline uint16_t zaz_device_num_rxflows(const zaz_device* d) {
    return zaz_limits_load_count(d->current_limits.num_rxflows);
}
inline zaz_network* zaz_device_network_at_index(const zaz_device* d, uint32_t i) {
    return d->networks[i];
}
inline zaz_txchannel* zaz_device_txchannel_at_index(const zaz_device* d, uint32_t i) {
    return d->txchannels[i];
}
inline zaz_rxchannel* zaz_device_rxchannel_at_index(const zaz_device* d, uint32_t i) {
    return d->rxchannels[i];
}
inline zaz_txflow* zaz_device_txflow_at_index(const zaz_device* d, uint32_t i) {
    return d->txflows[i];
}
inline zaz_rxflow* zaz_device_rxflow_at_index(const zaz_device* d, uint32_t i) {
    return d->rxflows[i];
}
inline uint32_t zaz_device_ipv4_address_on_network(const zaz_device* d, uint32_t i) {
    return d->networks[i]->ipv4_address.load(std::memory_order_relaxed);
}
inline const vel_utime* zaz_device_get_interlock_timeout(const zaz_device* d) {
    return &d->interlock_timeout;
}
inline uint32_t zaz_network_get_interface_ipv4_address(const zaz_network* n) {
    return n->ipv4_address.load(std::memory_order_relaxed);
}

inline uint16_t zaz_limits_num_networks(const zaz_limits* l) {
    return l->num_networks;
}
inline uint16_t zaz_limits_num_txchannels(const zaz_limits* l) {
    return l->num_txchannels;
}
inline uint16_t zaz_limits_num_rxchannels(const zaz_limits* l) {
    return l->num_rxchannels;
}
inline uint16_t zaz_limits_num_txflows(const zaz_limits* l) {
    return l->num_txflows;
}
inline uint16_t zaz_limits_num_rxflows(const zaz_limits* l) {
    return l->num_rxflows;
}
inline uint16_t zaz_limits_max_txflow_slots(const zaz_limits* l) {
    return l->max_txflow_slots;
}
inline uint16_t zaz_limits_max_rxflow_slots(const zaz_limits* l) {
    return l->max_rxflow_slots;
}

// --- Lists ---

// NOBUFS when full; a rate already present changes nothing.
vel_error_t zaz_samplerates_add(zaz_samplerates* list, uint32_t rate);
void zaz_samplerates_sort(zaz_samplerates* list);
bool zaz_samplerates_equals(const zaz_samplerates* a, const zaz_samplerates* b);
inline uint32_t zaz_samplerates_num_samplerates(const zaz_samplerates* l) {
    return l->count;
}
inline uint32_t zaz_samplerates_samplerate_at_index(const zaz_samplerates* l, uint32_t i) {
    return l->rates[i];
}
bool zaz_samplerates_has_samplerate(const zaz_samplerates* list, uint32_t rate);
void zaz_samplerates_clear(zaz_samplerates* list);

// Kept ascending; NOBUFS when full; an encoding already present changes nothing.
vel_error_t zaz_encodings_add(zaz_encodings* list, uint16_t encoding);
void zaz_encodings_sort(zaz_encodings* list);
inline uint32_t zaz_encodings_num_encodings(const zaz_encodings* l) {
    return l->count;
}
inline uint16_t zaz_encodings_encoding_at_index(const zaz_encodings* l, uint32_t i) {
    return l->encodings[i];
}
bool zaz_encodings_has_encoding(const zaz_encodings* list, uint16_t encoding);
void zaz_encodings_clear(zaz_encodings* list);

vel_error_t zaz_indexset_set(zaz_indexset* set, uint32_t index);
bool zaz_indexset_is_set(const zaz_indexset* set, uint32_t index);
uint32_t zaz_indexset_max_index(const zaz_indexset* set);
void zaz_indexset_clear(zaz_indexset* set);
bool zaz_indexset_equals(const zaz_indexset* a, const zaz_indexset* b);
// 1 when the words differed and were copied; nothing when either is missing
// or the word counts differ.
uint32_t zaz_indexset_copy(zaz_indexset* destination, const zaz_indexset* source);
inline uint16_t zaz_indexset_count(const zaz_indexset* s) {
    return s->count;
}
inline uint16_t zaz_indexset_num_elements(const zaz_indexset* s) {
    return s->num_words;
}
inline uint16_t* zaz_indexset_get_elements(const zaz_indexset* s) {
    return s->words;
}

// --- Channels and flows ---

inline uint32_t zaz_txchannel_get_index(const zaz_txchannel* c) {
    return c->index;
}
inline bool zaz_txchannel_exists(const zaz_txchannel* c) {
    return (c->flags & ZAZ_CHANNEL_ABSENT) == 0;
}
inline bool zaz_txchannel_is_muted(const zaz_txchannel* c) {
    return (c->flags & ZAZ_CHANNEL_MUTED) != 0;
}
inline zaz_encodings* zaz_txchannel_get_available_encodings(zaz_txchannel* c) {
    return &c->encodings;
}
inline uint32_t zaz_rxchannel_get_index(const zaz_rxchannel* c) {
    return c->index;
}
inline bool zaz_rxchannel_exists(const zaz_rxchannel* c) {
    return (c->flags & ZAZ_CHANNEL_ABSENT) == 0;
}
inline bool zaz_rxchannel_is_muted(const zaz_rxchannel* c) {
    return (c->flags & ZAZ_CHANNEL_MUTED) != 0;
}
inline zaz_encodings* zaz_rxchannel_get_available_encodings(zaz_rxchannel* c) {
    return &c->encodings;
}
inline uint16_t zaz_rxchannel_get_tx_loopback_index(const zaz_rxchannel* c) {
    return c->tx_loopback_index.load(std::memory_order_relaxed);
}

inline uint16_t zaz_txflow_get_index(const zaz_txflow* f) {
    return f->index;
}
inline zaz_txflow_config* zaz_txflow_get_config(const zaz_txflow* f) {
    return f->config;
}
inline uint16_t zaz_txflow_num_networks(const zaz_txflow* f) {
    return f->config->num_networks;
}
inline const vel_sockaddr* zaz_txflow_address_on_network(const zaz_txflow* f, uint32_t n) {
    return &f->config->networks[n]->address;
}
inline uint16_t zaz_txflow_get_fpp(const zaz_txflow* f) {
    return f->config->fpp;
}
inline uint16_t zaz_txflow_get_encoding(const zaz_txflow* f) {
    return f->config->encoding;
}
inline uint16_t zaz_txflow_num_slots(const zaz_txflow* f) {
    return f->config->num_slots;
}
inline uint16_t zaz_txflow_channel_at_slot(const zaz_txflow* f, uint32_t slot) {
    return f->config->slots[slot];
}
inline bool zaz_txflow_is_encrypted(const zaz_txflow* f) {
    return f->config->encrypted != 0;
}

inline uint16_t zaz_rxflow_get_index(const zaz_rxflow* f) {
    return f->index;
}
inline zaz_rxflow_config* zaz_rxflow_get_config(const zaz_rxflow* f) {
    return f->config;
}
inline uint16_t zaz_rxflow_num_networks(const zaz_rxflow* f) {
    return f->config->num_networks;
}
inline const vel_sockaddr* zaz_rxflow_address_on_network(const zaz_rxflow* f, uint32_t n) {
    return &f->config->networks[n]->address;
}
inline uint32_t zaz_rxflow_get_latency(const zaz_rxflow* f) {
    return f->config->latency;
}
inline uint16_t zaz_rxflow_get_encoding(const zaz_rxflow* f) {
    return f->config->encoding;
}
inline uint16_t zaz_rxflow_num_slots(const zaz_rxflow* f) {
    return f->config->num_slots;
}
inline const zaz_indexset* zaz_rxflow_channels_at_slot(const zaz_rxflow* f, uint32_t slot) {
    return &f->config->slots[slot];
}
inline bool zaz_rxflow_is_encrypted(const zaz_rxflow* f) {
    return f->config->encrypted != 0;
}

bool zaz_txflow_has_channel(const zaz_txflow* flow, uint16_t channel);
bool zaz_rxflow_has_channel(const zaz_rxflow* flow, uint16_t channel);

// Transport, encoding, frames per packet (receive: latency), networks and
// slots all non-zero.
bool zaz_txflow_is_configured(const zaz_txflow_config* config);
bool zaz_rxflow_is_configured(const zaz_rxflow_config* config);

// ---------------------------------------------------------------------------------------------
// Base operations of the action table
// ---------------------------------------------------------------------------------------------

vel_error_t zaz_device_configure_txflow(zaz_device* device, uint16_t flow,
                                        const zaz_txflow_config* config);
vel_error_t zaz_device_configure_rxflow(zaz_device* device, uint16_t flow,
                                        const zaz_rxflow_config* config);
vel_error_t zaz_device_set_txflow_slots(zaz_device* device, uint16_t flow,
                                        const zaz_txflow_config* slots);
vel_error_t zaz_device_set_rxflow_slots(zaz_device* device, uint16_t flow,
                                        const zaz_rxflow_config* slots);
vel_error_t zaz_device_set_txflow_address(zaz_device* device, uint16_t flow, uint16_t network,
                                          const vel_sockaddr* address);
vel_error_t zaz_device_set_rxflow_address(zaz_device* device, uint16_t flow, uint16_t network,
                                          const vel_sockaddr* address);
// Afterwards the direction's staging configuration holds the flow's old
// configuration; the caller empties it.
vel_error_t zaz_device_invalidate_flow(zaz_device* device, uint32_t direction, uint16_t flow);
vel_error_t zaz_device_invalidate_flows(zaz_device* device, uint32_t direction);
vel_error_t zaz_device_set_interface_ipv4_address(zaz_device* device, uint16_t network,
                                                  uint32_t address_netorder);
vel_error_t zaz_device_set_samplerate(zaz_device* device, uint32_t rate);
vel_error_t zaz_device_set_native_encoding(zaz_device* device, uint16_t encoding);
vel_error_t zaz_device_reset(zaz_device* device);
vel_error_t zaz_device_set_io_loopback(zaz_device* device, bool on);
vel_error_t zaz_device_set_rx_loopback(zaz_device* device, uint16_t rxchannel, uint16_t txchannel);
// DONE on success.
vel_error_t zaz_device_set_channel_mute(zaz_device* device, uint32_t direction, uint16_t channel,
                                        bool mute);

// --- Validation ---

vel_error_t zaz_device_configure_txflow_validate(const zaz_device* device, uint16_t flow,
                                                 const zaz_txflow_config* config);
vel_error_t zaz_device_configure_rxflow_validate(const zaz_device* device, uint16_t flow,
                                                 const zaz_rxflow_config* config);
vel_error_t zaz_device_set_txflow_slots_validate(const zaz_device* device, uint16_t flow,
                                                 const zaz_txflow_config* slots);
vel_error_t zaz_device_set_rxflow_slots_validate(const zaz_device* device, uint16_t flow,
                                                 const zaz_rxflow_config* slots);
vel_error_t zaz_device_set_txflow_address_validate(const zaz_device* device, uint16_t flow,
                                                   uint16_t network, const vel_sockaddr* address);
vel_error_t zaz_device_set_rxflow_address_validate(const zaz_device* device, uint16_t flow,
                                                   uint16_t network, const vel_sockaddr* address);

// --- Configuration helpers ---

zaz_flow_config_changes zaz_txflow_config_compare(const zaz_txflow_config* current,
                                                  const zaz_txflow_config* other);
zaz_flow_config_changes zaz_rxflow_config_compare(const zaz_rxflow_config* current,
                                                  const zaz_rxflow_config* other);
zaz_flow_config_changes zaz_txflow_config_copy(zaz_txflow_config* destination,
                                               const zaz_txflow_config* source);
zaz_flow_config_changes zaz_rxflow_config_copy(zaz_rxflow_config* destination,
                                               const zaz_rxflow_config* source);
void zaz_txflow_config_clear(zaz_txflow_config* config);
void zaz_rxflow_config_clear(zaz_rxflow_config* config);
zaz_flow_config_changes zaz_txflow_slots_copy(zaz_txflow_config* destination,
                                              const zaz_txflow_config* source);
zaz_flow_config_changes zaz_rxflow_slots_copy(zaz_rxflow_config* destination,
                                              const zaz_rxflow_config* source);
zaz_flow_config_changes zaz_txflow_address_copy(vel_sockaddr* destination,
                                                const vel_sockaddr* source);
zaz_flow_config_changes zaz_rxflow_address_copy(vel_sockaddr* destination,
                                                const vel_sockaddr* source);
zaz_flow_config_changes zaz_txflow_encryption_compare(const zaz_flow_encryption* a,
                                                      const zaz_flow_encryption* b);
zaz_flow_config_changes zaz_txflow_encryption_copy(zaz_flow_encryption* destination,
                                                   const zaz_flow_encryption* source);
zaz_flow_config_changes zaz_rxflow_encryption_compare(const zaz_flow_encryption* a,
                                                      const zaz_flow_encryption* b);
zaz_flow_config_changes zaz_rxflow_encryption_copy(zaz_flow_encryption* destination,
                                                   const zaz_flow_encryption* source);

// ---------------------------------------------------------------------------------------------
// Interlocked actions
// ---------------------------------------------------------------------------------------------

// Applies the direction's staging configuration to the flow: at once without
// processing threads, else by posting the type to the owner and waiting.
vel_error_t zaz_device_apply_temp_flow_config(zaz_device* device, zaz_thread* owner, uint32_t type,
                                              uint32_t direction, uint16_t flow);

// Posts the action already written into the thread record and waits for it
// (null timeout: the device's). SUCCESS once it was carried out. SYSTEM when
// an action is still posted, or when the wait timed out and the action was
// revoked: it will never run, and the caller may clear what it staged.
// INVALIDSTATE without processing threads or for type 0.
vel_error_t zaz_device_wait_for_interlocked_action__control(zaz_device* device, zaz_thread* thread,
                                                            const vel_utime* timeout);

// At the start of every step. Costs one load when nothing is posted.
vel_error_t zaz_device_apply_interlocked_actions__processing(zaz_thread* thread,
                                                             const zaz_status_timestamp* timestamp,
                                                             zaz_interlocked_action* out);

vel_error_t zaz_device_transfer_encryption_session_params__control(zaz_device* device,
                                                                   const vel_utime* timeout);
void zaz_device_transfer_encryption_session_params__processing(zaz_thread* thread);

// ---------------------------------------------------------------------------------------------
// Statuses
// ---------------------------------------------------------------------------------------------

// Processing side, for one flow of the calling thread's share. The update
// functions answer whether the flow is encrypted.
bool zaz_txflow_update_status_on_network__processing(zaz_thread* thread, zaz_txflow* flow,
                                                     uint32_t network);
bool zaz_rxflow_update_status_on_network__processing(zaz_thread* thread, zaz_rxflow* flow,
                                                     uint32_t network);
bool zaz_rxflow_init_status_on_network__processing(zaz_thread* thread, zaz_rxflow* flow,
                                                   uint32_t network);
void zaz_rxflow_init_error_counters_on_network__processing(zaz_thread* thread, zaz_rxflow* flow,
                                                           uint32_t network);
void zaz_device_clear_txflow_status__processing(zaz_thread* thread, zaz_txflow* flow);
void zaz_device_clear_rxflow_status__processing(zaz_thread* thread, zaz_rxflow* flow);
void zaz_txflow_transfer_status_on_network__processing(zaz_thread* thread, zaz_txflow* flow,
                                                       uint32_t network);
void zaz_rxflow_transfer_status_on_network__processing(zaz_thread* thread, zaz_rxflow* flow,
                                                       uint32_t network);
void zaz_device_update_rxflow_statuses__processing(zaz_thread* thread);
void zaz_device_transfer_status__processing(zaz_thread* thread,
                                            const zaz_status_timestamp* timestamp);
// The processing-side entries, for the packet engine's handlers.
zaz_txflow_status_entry* zaz_txflow_processing_status_on_network(zaz_device* device, uint16_t flow,
                                                                 uint32_t network);
zaz_rxflow_status_entry* zaz_rxflow_processing_status_on_network(zaz_device* device, uint16_t flow,
                                                                 uint32_t network);

// Control side.
zaz_flow_status zaz_txflow_status_on_network(const zaz_txflow* flow, uint32_t network);
zaz_flow_status zaz_rxflow_status_on_network(const zaz_rxflow* flow, uint32_t network);
uint16_t zaz_rxflow_error_flags_on_network(const zaz_rxflow* flow, uint32_t network);
uint32_t zaz_rxflow_accumulated_error_counter_on_network(const zaz_rxflow* flow, uint32_t network,
                                                         uint32_t type);
inline const zaz_status_record* zaz_device_get_status_timestamp(const zaz_device* d) {
    return d->status_control;
}
vel_error_t zaz_device_get_rxflow_current_error_counters(const zaz_device* device, uint32_t type,
                                                         uint32_t* count, uint32_t* out);
vel_error_t zaz_device_set_flow_status__control(zaz_device* device, uint32_t direction,
                                                uint16_t flow, uint32_t network,
                                                zaz_flow_status status, bool raise);
vel_error_t zaz_device_set_rxflow_error_flags__control(zaz_device* device, uint16_t flow,
                                                       uint32_t network, uint16_t flags,
                                                       bool raise);
vel_error_t zaz_device_set_rxflow_accumulated_error_counter__control(zaz_device* device,
                                                                     uint16_t flow,
                                                                     uint32_t network,
                                                                     uint32_t type, uint32_t value);
vel_error_t zaz_device_clear_rxflow_error_flags__control(zaz_device* device);
vel_error_t zaz_device_clear_rxflow_accumulated_error_counters__control(zaz_device* device,
                                                                        uint32_t type);
vel_error_t zaz_device_transfer_status__control(zaz_device* device, const vel_utime* timeout,
                                                bool immediate);

// Networks.
vel_error_t zaz_device_set_network_interface__control(zaz_device* device, uint16_t network,
                                                      bool present, uint32_t interface_index,
                                                      uint32_t address_netorder, bool raise,
                                                      uint32_t* changed);
vel_error_t zaz_device_set_network_interface_address__control(zaz_device* device, uint16_t network,
                                                              uint32_t address_netorder,
                                                              bool raise);

// Events.
void zaz_device_set_event_context(zaz_device* device, void* context);
void* zaz_device_get_event_context(const zaz_device* device);
void zaz_device_set_event_fn(zaz_device* device, zaz_device_event_fn fn);
inline zaz_device* zaz_device_event_get_device(const zaz_device_event* e) {
    return e->device;
}
inline uint32_t zaz_device_event_get_flags(const zaz_device_event* e) {
    return e->flags;
}
void zaz_device_set_event_flags__control(zaz_device* device, uint32_t flags, bool immediate);
void zaz_device_postprocess_events__control(int cause, vel_event_loop* loop, uint32_t handle,
                                            void* device);

// Signal presence and timer statistics.
vel_error_t zaz_device_transfer_signal_presence__control(zaz_device* device,
                                                         const vel_utime* timeout, bool fetch);
void zaz_device_transfer_signal_presence__processing(zaz_thread* thread);
vel_error_t zaz_device_get_signal_presence(const zaz_device* device, uint32_t direction,
                                           uint32_t* count, uint8_t* levels);
// The level in half-dB steps below full scale of a peak on the 32-bit PCM scale.
uint8_t zaz_pcm32_to_half_neg_dbfs(uint32_t peak);
void zaz_device_add_timer_stat__control(zaz_device* device, uint32_t gap, uint32_t duration);
void zaz_device_add_timer_stat__processing(zaz_thread* thread, uint32_t gap, uint32_t duration);
vel_error_t zaz_device_transfer_timer_stats__control(zaz_device* device, const vel_utime* timeout);
void zaz_device_transfer_timer_stats__processing(zaz_thread* thread);
vel_error_t zaz_device_get_timer_stat(const zaz_device* device, zaz_timer_stat* record);
vel_error_t zaz_device_get_timer_stats(const zaz_device* device, uint32_t* rate, uint32_t* count,
                                       zaz_timer_stat* records);

// ---------------------------------------------------------------------------------------------
// Text output: bounded, cut when it does not fit; nothing for a missing buffer
// or size 0. A value beyond a table gives "???".
// ---------------------------------------------------------------------------------------------

char* zaz_indexset_to_string(const zaz_indexset* set, char* buf, size_t size);
char* zaz_samplerates_to_string(const zaz_samplerates* list, char* buf, size_t size);
char* zaz_encodings_to_string(const zaz_encodings* list, char* buf, size_t size);
const char* zaz_transport_to_string(uint32_t transport);
char* zaz_transport_flags_to_string(uint32_t flags, char* buf, size_t size);
const char* zaz_device_capability_index_to_string(uint32_t index);
char* zaz_device_capability_flags_to_string(uint32_t flags, char* buf, size_t size);
const char* zaz_samplerate_mode_to_string(uint32_t mode);
const char* zaz_tx_fpp_mode_to_string(uint32_t mode);
const char* zaz_flow_status_to_string(uint32_t status);
char* zaz_rxflow_error_flags_to_string(uint32_t flags, char* buf, size_t size);
const char* zaz_update_type_to_string(uint32_t type);
const char* zaz_device_event_type_to_string(uint32_t type);
char* zaz_device_event_flags_to_string(uint32_t flags, char* buf, size_t size);
// These answer the length the whole text needed (more than size when cut).
int zaz_txflow_slots_to_string(const zaz_txflow_config* config, char* buf, size_t size);
int zaz_rxflow_slots_to_string(const zaz_rxflow_config* config, char* buf, size_t size);
// Each address as host:port, joined by ",".
int zaz_flow_config_networks_to_string(const vel_sockaddr* const* addresses, uint32_t count,
                                       char* buf, size_t size);
char* zaz_txflow_config_to_string(const zaz_txflow_config* config, char* buf, size_t size);
char* zaz_rxflow_config_to_string(const zaz_rxflow_config* config, char* buf, size_t size);
