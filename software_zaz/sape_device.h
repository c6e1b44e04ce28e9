// The packet-engine device: the engine's device model extended with its
// network side.
//
// A sape_device is a zaz_device whose records carry the packet engine's
// fields behind the base ones: one socket wrapper per flow configuration and
// network, a socket list per processing thread, the transport operation
// tables, the packet-engine settings, and the state of transmit timing,
// keepalives, signal presence, silence and receive loopback. The records are
// made by zaz_device_new with the sizes of the sape_ records below, so every
// zaz_ pointer of this device can be viewed as its sape_ record.
//
// Flows are changed on the control thread through the action table: a change
// is prepared in the direction's staging configuration together with its
// sockets, then handed to the owning processing thread as an interlocked
// action, which exchanges the staging and current configuration pointers. A
// failed change closes what it opened and leaves the flow as it was.
//
// Ownership: the device owns every record, socket wrapper, socket list, the
// server-configuration copy and the session manager handed over in the
// settings. Sockets are closed explicitly through the transports' socket
// hooks; emptying a wrapper closes nothing. The channel-buffers view and the
// context are the caller's.
//
// Threads: functions ending in __control, the action-table operations and
// creation, initialisation, termination and deletion run on the control
// thread; functions ending in __processing on the processing thread that
// owns the thread record (or flow) they are given. The processing side
// neither allocates, locks nor blocks, and writes to no descriptor: the
// device routes each processing thread's logger into a ring of its own
// (sape_log_ring.h), which the control step drains into the device's logger.
// Shared words are std::atomic; each field below says who writes it.
//
// The control step (keepalive reception for transmit flows, keepalive
// sending for receive flows, back channel, encryption adverts and queries,
// the once-per-second transfers) lives in sape_device_control.cpp; its entry
// point is sape_device_notify__control, on the control thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "libs/media_confidentiality/encryption_session.h"
#include "platform/cpp/sape_socket.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "software_zaz/pelix_sampletime.h"
#include "software_zaz/sape_channel_buffers.h"
#include "software_zaz/sape_log_ring.h"
#include "zaz_model/zaz_device.h"
#include "zaz_model/zaz_server_config.h"

struct sape_device;

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

constexpr uint32_t SAPE_TRANSFER_MODE_AUDIO_TRANSFER = 0;
constexpr uint32_t SAPE_TRANSFER_MODE_AUDIO_KERNEL = 1;

// Socket options of one family of transports' flow sockets.
struct sape_socket_settings {
    uint8_t tos;  // 0: leave the socket's default
    uint32_t priority;
    uint32_t priority_given;
    uint32_t connect;            // transmit multicast sockets connect to their group
    uint32_t bind_to_group;      // receive multicast sockets bind to the group address
    uint32_t join_before_bind;   // receive multicast sockets join before binding
    uint32_t bind_to_interface;  // receive sockets are tied to the network's interface
};

struct sape_device_config {
    uint64_t counter_rate;  // monotonic-counter ticks per second
    uint32_t transfer_mode;
    uint32_t rx_sockets_polled_elsewhere;
    uint32_t rx_keepalives_on_control;
    uint32_t tx_keepalives_on_control;
    uint32_t suppression_follows_clock;
    uint32_t tx_bandwidth_limit;  // Mbit/s, 0 no check
    uint32_t rx_bandwidth_limit;
    uint16_t rx_fpp;
    sape_socket_settings vtp_socket;  // VTP and VTPv3 flows
    sape_socket_settings rtp_socket;
    uint32_t silence_enabled;
    uint32_t silence_head_delay;
    uint32_t rx_loopback_enabled;
    uint32_t rx_loopback_latency;
    uint32_t packet_rate_limit;  // packets per second and destination, 0 none
    // Owned by the device from sape_device_new on, whatever it returns.
    encryption_session_manager* session_manager;
    // Non-zero: clear every receive ring behind the silence head in every
    // step, instead of only the spans written since they were last cleared;
    // the same samples read back as silence either way. For comparison in
    // tests and benchmarks.
    uint32_t silence_every_ring;
};

// ---------------------------------------------------------------------------------------------
// What the step and the transports exchange
// ---------------------------------------------------------------------------------------------

constexpr uint32_t SAPE_PACKET_CAPACITY = 1500;

// network << 16 | flow
inline uint32_t sape_flow_id(uint16_t flow, uint16_t network) {
    return (uint32_t{network} << 16) | flow;
}
inline uint16_t sape_flow_id_flow(uint32_t id) {
    return static_cast<uint16_t>(id & 0xFFFF);
}
inline uint16_t sape_flow_id_network(uint32_t id) {
    return static_cast<uint16_t>(id >> 16);
}

struct sape_packet {
    vel_sockaddr peer;  // source of a received datagram
    uint32_t reserved;
    uint64_t length;  // capacity on entry, packet length on return
    uint8_t* data;
};

struct sape_rx_info {
    const pelix_sampletime* now;   // null when the step has no network time
    const uint64_t* counter_now;   // null when the step has no counter
    pelix_sampletime packet_time;  // written by the handler
};

enum : uint32_t {
    SAPE_TX_TIMING_TIME_SET = 1u << 0,
    SAPE_TX_TIMING_POSITION_VALID = 1u << 1,
};

struct sape_tx_timing {
    uint32_t flags;
    pelix_sampletime packet_time;
    uint32_t ring_position;
};

enum : uint32_t {
    SAPE_STEP_TIME_COUNTER_RATE = 1,
    SAPE_STEP_TIME_COUNTER_NOW = 2,
    SAPE_STEP_TIME_BUFFER_NS = 4,
    SAPE_STEP_TIME_BUFFER_SAMPLES = 8,
    SAPE_STEP_TIME_NETWORK = 16,
    SAPE_STEP_TIME_SYNC = 32,
};

struct sape_step_time {
    uint32_t flags;
    uint64_t counter_rate;
    uint64_t counter_now;
    uint32_t buffer_seconds;
    uint32_t buffer_nanoseconds;
    uint32_t buffer_sample_seconds;
    uint32_t buffer_samples;
    pelix_sampletime network_time;
};

typedef vel_error_t (*sape_tx_packet_handler_fn)(sape_packet* packet, uint32_t flow_id,
                                                 const sape_tx_timing* timing, void* context);
typedef vel_error_t (*sape_rx_packet_handler_fn)(sape_packet* packet, uint32_t flow_id,
                                                 sape_rx_info* info, void* context);

// Replacements for the built-in transmit buffer and send (null in the engine;
// the benchmark and tests use them).
typedef vel_error_t (*sape_packet_hook_fn)(sape_device* device, uint32_t flow_id,
                                           sape_packet* packet);
typedef void (*sape_rx_timestamp_fn)(sape_device* device, uint16_t flow, uint32_t flow_id,
                                     const pelix_sampletime* packet_time);

// ---------------------------------------------------------------------------------------------
// Records (each begins with its base record)
// ---------------------------------------------------------------------------------------------

struct sape_txflow_config {
    zaz_txflow_config base;
    sape_tx_packet_handler_fn packet_handler;
    void* session_key_builder;
    void* back_channel;
    void* transport_context;
};

struct sape_rxflow_config {
    zaz_rxflow_config base;
    sape_rx_packet_handler_fn packet_handler;
    void* session_key_builder;
    void* back_channel;
    void* transport_context;
};

struct sape_txflow_network {
    zaz_txflow_network base;
    SapeSocketWrapper* socket;  // owned for the record's whole life
    uint64_t last_send_ticks;   // owning processing thread
};

struct sape_rxflow_network {
    zaz_rxflow_network base;
    SapeSocketWrapper* socket;
};

// Per network of a transmit flow. Written by the owning processing thread,
// except keepalives_received (control step) and the zeroing after an
// invalidation (control thread, after the hand-over has completed).
struct sape_tx_network_state {
    // Read by the control step's VTPv3 back-channel handler too, hence atomic.
    std::atomic<uint32_t> sending_enabled;
    uint32_t keepalive_expected;
    pelix_sampletime last_keepalive_time;
    uint64_t last_keepalive_ticks;
    std::atomic<uint32_t> keepalives_received;  // control step
    uint32_t keepalives_taken;
    uint32_t transient_send_errors;  // ENOBUFS / would block: counted, the network stays on
    uint32_t keepalives_dropped;     // control step: datagrams it refused on this socket
};

struct sape_txflow {
    zaz_txflow base;
    encryption_session* session;  // control thread
    sape_tx_timing timing;        // owning processing thread
    sape_tx_network_state net[ZAZ_MAX_NETWORKS];
    uint8_t skey_repeat;
    // Times a due packet was held for a later step because the receive
    // thread might still be writing its samples (I/O loopback on two
    // threads, sape_device below; owning processing thread).
    uint32_t held_packets;
};

// Per network of a receive flow; the owning processing thread writes all but
// keepalives_handled, keepalives_sent and last_query (control step).
struct sape_rx_network_state {
    vel_sockaddr peer;  // source of the last accepted packet
    uint32_t keepalive_target;
    pelix_sampletime next_keepalive;
    uint32_t keepalives_handled;
    std::atomic<uint32_t> keepalives_requested;
    uint32_t last_query_seconds;
    uint32_t last_query_nanoseconds;
    uint32_t accepted_packets;
    uint32_t keepalives_sent;
    uint32_t dropped_packets;  // datagrams the transport refused
    // The peer as one word (sape_peer_pack), for the control step: stored
    // with release by the owning processing thread on each accepted packet,
    // before any keepalive request that it answers.
    std::atomic<uint64_t> peer_word;
};

// IPv4 address and port in one word; 0 for no peer or another family.
inline uint64_t sape_peer_pack(const vel_sockaddr* sa) {
    if (sa == nullptr || sa->family != VEL_AF_INET || sa->in.addr == 0) {
        return 0;
    }
    return (uint64_t{sa->in.addr} << 16) | sa->in.port;
}
inline vel_sockaddr sape_peer_unpack(uint64_t word) {
    vel_sockaddr sa{};
    if (word != 0) {
        sa.in.len = VEL_SOCKADDR_INET_LEN;
        sa.in.family = VEL_AF_INET;
        sa.in.port = static_cast<uint16_t>(word & 0xFFFF);
        sa.in.addr = static_cast<uint32_t>(word >> 16);
    }
    return sa;
}

struct sape_rxflow {
    zaz_rxflow base;
    encryption_session* session;
    sape_rx_network_state net[ZAZ_MAX_NETWORKS];
};

struct sape_socket_entry {
    uint32_t direction;
    uint16_t flow;
    uint16_t network;
    void* flow_record;          // sape_txflow* or sape_rxflow*
    SapeSocketWrapper* socket;  // owned by the list, shares the flow's socket
    // What a receive entry's datagrams read first, as of the list's making
    // (an action that changes them makes the list again): fetched ahead of
    // the entry's turn, since a flow's records are gone from the cache by
    // the next step. Null for a transmit entry.
    const void* transport_context;
    const void* status;  // the flow's status record on the network
};

// With I/O loopback on two processing threads the transmit thread reads the
// receive rings that the receive thread writes: ahead of its time (the
// receive flows and the receive loopback, by their latency) and behind it
// (the clearing of silence). Published positions keep the two apart, not
// timing:
// - Ahead. A receive step publishes its time, marked busy, before it writes
//   a receive ring (sape_device::rx_step), then reads where the transmit
//   thread reads up to (tx_read_end). It writes nothing closer than the
//   guard below ahead of its time, nor before that end: such a sample is too
//   late and is dropped. After its last write it takes the mark off. The
//   transmit thread publishes the end of a packet (tx_read_end) before it
//   reads the packet's samples, then reads rx_step. Both publications are
//   sequentially consistent, so one of the two threads sees the other's:
//   either the receive step sees the end and keeps below it clear, or the
//   transmit thread sees the step. An idle step has done every write it
//   will make below that end (and the acquire makes them visible); a busy
//   one writes nothing before its time plus the guard. A packet beyond what
//   it may read waits for a later step, so every packet goes out whole, with
//   the samples that are in the ring.
// - Behind. The transmit thread publishes at every step the earliest time it
//   may still read from, its time less its flows' catch-up window
//   (tx_read_floor); the receive thread clears silence no further than that,
//   however far the transmit thread lags.
constexpr uint32_t SAPE_RX_READ_GUARD_DIVISOR = 2000;  // rate / 2000: 0.5 ms

inline uint32_t sape_rx_read_guard(uint32_t rate) {
    const uint32_t g = rate / SAPE_RX_READ_GUARD_DIVISOR;
    return g != 0 ? g : 1;
}

// A network time as one word (seconds << 32 | samples), as rx_step,
// tx_read_end and tx_read_floor hold it; rx_step adds the busy bit, above
// any sample count.
constexpr uint64_t SAPE_RX_STEP_BUSY = uint64_t{1} << 31;
inline uint64_t sape_time_word(pelix_sampletime t) {
    return uint64_t{t.seconds} << 32 | t.samples;
}
inline pelix_sampletime sape_time_of_word(uint64_t w) {
    return pelix_sampletime{static_cast<uint32_t>(w >> 32),
                            static_cast<uint32_t>(w) & ~static_cast<uint32_t>(SAPE_RX_STEP_BUSY)};
}

// Datagrams one receive or send batch takes at most.
constexpr uint32_t SAPE_BATCH = Pelix::Platform::kDatagramBatchChunk;

// Made with its room at device creation, so that the step allocates nothing:
// beside the entries, their sockets for the one poll of a step, and the
// receive batch's buffers.
struct sape_socket_list {
    uint32_t count;
    uint32_t capacity;
    sape_socket_entry* entries;
    SapeSocketWrapper** poll_sockets;  // entries[i].socket, set at creation, for the poll
    pollfd* poll_scratch;
    uint8_t* readable;
    sape_packet* rx_packets;                      // SAPE_BATCH
    Pelix::Platform::Datagram* rx_batch;          // SAPE_BATCH
    uint8_t (*rx_buffers)[SAPE_PACKET_CAPACITY];  // SAPE_BATCH
    // The leading receive descriptors that the last batch may have written,
    // to be made ready before the next one (all of them at first).
    uint32_t rx_unready;
};

// Each step's due packets of one transmit socket go out in one batch: the
// packets are built here, per network, and sent after the flow's passes.
struct sape_tx_batch {
    uint32_t count[ZAZ_MAX_NETWORKS];
    Pelix::Platform::Datagram datagrams[ZAZ_MAX_NETWORKS][SAPE_BATCH];
    uint8_t packets[ZAZ_MAX_NETWORKS][SAPE_BATCH][SAPE_PACKET_CAPACITY];
};

// The gaps between one thread's steps; each thread keeps its own.
struct sape_scheduling_stats {
    uint64_t window;
    uint64_t previous;
    uint64_t window_start;
    uint64_t window_end;
    uint64_t min_gap;
    uint64_t max_gap;
    uint64_t gaps;
};

struct sape_thread {
    zaz_thread base;
    std::atomic<uint32_t> network_time_reset_pending;  // any thread sets, the owner clears
    // Owned by the device; attached to the thread's logger (the thread
    // configuration's user value) when it has one. The owner writes, the
    // control step drains.
    sape_log_ring* log_ring;
    sape_socket_list* sockets;
    const sape_step_time* applying;  // owner only: the step whose actions are being taken
    sape_scheduling_stats stats;     // owner only
    // A receive step while another thread's transmit flows read the receive
    // rings (owner only; see sape_rx_read_guard): set when it published
    // itself in sape_device::rx_step as rx_word, and the least lead, in
    // samples past its time, at which it may write them.
    uint32_t rx_apart;
    uint32_t rx_min_lead;
    uint64_t rx_word;
};

typedef vel_error_t (*sape_tx_socket_hook_fn)(sape_device* device, uint32_t flow_id,
                                              sape_txflow_config* config);
typedef vel_error_t (*sape_rx_socket_hook_fn)(sape_device* device, uint32_t flow_id,
                                              sape_rxflow_config* config);
// operation: 0 set up, 1 tear down, 2 reset.
typedef vel_error_t (*sape_txflow_update_fn)(sape_device* device, zaz_thread* thread,
                                             sape_txflow_config* config, uint32_t operation);
typedef vel_error_t (*sape_rxflow_update_fn)(sape_device* device, zaz_thread* thread,
                                             sape_rxflow_config* config, uint32_t operation);
// Hands the running stream state (sequence numbers) of the context a re-apply
// replaces to its successor, so that the receivers see one stream. Called on
// the owning processing thread at the hand-over, while the control thread
// waits: from is the old configuration, to the new one, both of this transport.
typedef void (*sape_txflow_carry_fn)(const sape_txflow_config* from, sape_txflow_config* to);

enum : uint32_t {
    SAPE_TRANSPORT_SETUP = 0,
    SAPE_TRANSPORT_TEARDOWN = 1,
    SAPE_TRANSPORT_RESET = 2,
};

struct sape_transport {
    uint32_t active;
    sape_tx_socket_hook_fn tx_socket_update;
    sape_rx_socket_hook_fn rx_socket_initialise;
    sape_rx_socket_hook_fn rx_socket_invalidate;
    sape_txflow_update_fn txflow_update;
    sape_rxflow_update_fn rxflow_update;
    sape_txflow_carry_fn txflow_carry;  // null: the transport numbers nothing
};

constexpr uint32_t SAPE_TRANSPORT_COUNT = 4;

struct sape_presence_time {
    pelix_sampletime time;
    uint32_t position;
};

struct sape_device {
    zaz_device base;
    zaz_server_config* server_config;  // the device's own deep copy
    sape_device_config settings;
    void* context;
    sape_rx_timestamp_fn rx_timestamp_cb;
    sape_packet_hook_fn acquire_packet;
    sape_packet_hook_fn release_packet;
    sape_packet_hook_fn send_packet;
    sape_transport transports[SAPE_TRANSPORT_COUNT];
    sape_channel_buffers* channel_buffers;
    // Used only by the one thread that owns the transmit flows: the packet
    // of the packet hooks, and the batches of the built-in sends.
    uint8_t tx_packet[SAPE_PACKET_CAPACITY];
    sape_tx_batch* tx_batch;
    sape_presence_time tx_presence;
    sape_presence_time rx_presence;
    uint32_t nontx_read_position;
    uint32_t nontx_last_position;
    uint32_t nontx_wrap;
    zaz_signal_presence_peak* nontx_peaks;
    // Written by the facade or the control step, read by the processing threads.
    std::atomic<uint32_t> suppress_audio;
    std::atomic<uint32_t> audio_suppressed;
    std::atomic<uint32_t> silence_head_delay;
    std::atomic<uint32_t> rx_loopback_latency;
    // Non-zero while transmit flows on another processing thread read the
    // receive rings (I/O loopback with two threads): the two threads then
    // keep apart through the three words below (see sape_rx_read_guard).
    // Written by the control thread (release), read by both processing
    // threads (acquire).
    std::atomic<uint32_t> rx_rings_read_elsewhere;
    // The receive thread's step: its network time, with SAPE_RX_STEP_BUSY
    // while it may write the receive rings (seq_cst when marked, release
    // when the mark comes off; the transmit thread loads it seq_cst). The
    // control thread sets it to the busy mark alone (no time: nothing may be
    // read) before it sets rx_rings_read_elsewhere, so that the transmit
    // step reads nothing until a receive step has seen that flag; a step
    // takes its mark off only where the word is still its own.
    std::atomic<uint64_t> rx_step;
    // The end of what the transmit thread reads (seq_cst by it, seq_cst by
    // the receive thread): the time its step begins, then the end of each
    // packet before it reads that packet.
    std::atomic<uint64_t> tx_read_end;
    // The earliest network time the transmit thread may still read from
    // (release by it, acquire by the thread that clears receive silence); 0,
    // as the control thread sets it before rx_rings_read_elsewhere, until
    // the transmit thread has said: the receive rings are not cleared then.
    std::atomic<uint64_t> tx_read_floor;
    uint32_t last_control_second;
    uint32_t control_transfer_done;  // control step: a once-per-second transfer has completed
    // Ring services: written only by the thread the thread configuration names.
    uint32_t tx_silence_position;
    uint32_t rx_silence_position;
    // Per receive channel: how many samples from the receive silence
    // position on may hold audio not yet cleared (the receive flows and the
    // receive loopback write them; nothing else writes the receive rings).
    // Owned by the receive thread, which writes those rings and clears them.
    uint32_t* rx_unsilenced;
    uint32_t rx_loopback_position;
    // Non-zero when the receive loopback copies from the transmit rings on
    // one processing thread and another clears them behind the silence head
    // (fixed at creation). The two then meet only through these positions:
    // the clearing stops where the copy has published it is done
    // (rx_loopback_read, release by the copying thread), and the copy never
    // reaches into what the clearing may be doing, from its published
    // position (tx_silence_cleared, release by the clearing thread) on.
    uint32_t tx_clearing_follows_loopback;
    std::atomic<uint32_t> rx_loopback_read;
    std::atomic<uint32_t> tx_silence_cleared;
    uint64_t min_packet_gap_ticks;
};

// Views of the base records of a packet-engine device.
inline sape_device* sape_dev(zaz_device* d) {
    return reinterpret_cast<sape_device*>(d);
}
inline sape_thread* sape_thr(zaz_thread* t) {
    return reinterpret_cast<sape_thread*>(t);
}
inline sape_txflow* sape_tx(zaz_txflow* f) {
    return reinterpret_cast<sape_txflow*>(f);
}
inline sape_rxflow* sape_rx(zaz_rxflow* f) {
    return reinterpret_cast<sape_rxflow*>(f);
}
inline sape_txflow_config* sape_txcfg(zaz_txflow_config* c) {
    return reinterpret_cast<sape_txflow_config*>(c);
}
inline sape_rxflow_config* sape_rxcfg(zaz_rxflow_config* c) {
    return reinterpret_cast<sape_rxflow_config*>(c);
}
inline sape_txflow_network* sape_txnet(zaz_txflow_network* n) {
    return reinterpret_cast<sape_txflow_network*>(n);
}
inline sape_rxflow_network* sape_rxnet(zaz_rxflow_network* n) {
    return reinterpret_cast<sape_rxflow_network*>(n);
}
inline zaz_device* sape_base(sape_device* d) {
    return &d->base;
}

// ---------------------------------------------------------------------------------------------
// Creation, configuration and deletion (control thread)
// ---------------------------------------------------------------------------------------------

vel_error_t sape_device_new(vel_env* env, uint32_t num_threads, const zaz_thread_config* threads,
                            const zaz_server_config* server_config,
                            const sape_device_config* settings, sape_device** out);
// rate: null or 0 takes the server configuration's default.
vel_error_t sape_device_initialise(sape_device* device, const uint32_t* rate);
vel_error_t sape_device_terminate(sape_device* device);
void sape_device_delete(sape_device* device);

vel_error_t sape_device_configure_txflow(zaz_device* device, uint16_t flow,
                                         const zaz_txflow_config* config);
vel_error_t sape_device_configure_rxflow(zaz_device* device, uint16_t flow,
                                         const zaz_rxflow_config* config);
vel_error_t sape_device_set_txflow_slots(zaz_device* device, uint16_t flow,
                                         const zaz_txflow_config* slots);
vel_error_t sape_device_set_rxflow_slots(zaz_device* device, uint16_t flow,
                                         const zaz_rxflow_config* slots);
vel_error_t sape_device_set_txflow_address(zaz_device* device, uint16_t flow, uint16_t network,
                                           const vel_sockaddr* address);
vel_error_t sape_device_set_rxflow_address(zaz_device* device, uint16_t flow, uint16_t network,
                                           const vel_sockaddr* address);
vel_error_t sape_device_set_txflow_encryption_config(sape_device* device, uint16_t flow,
                                                     const zaz_flow_encryption* block);
vel_error_t sape_device_set_rxflow_encryption_config(sape_device* device, uint16_t flow,
                                                     const zaz_flow_encryption* block);
vel_error_t sape_device_invalidate_flow(zaz_device* device, uint32_t direction, uint16_t flow);
vel_error_t sape_device_set_io_loopback(zaz_device* device, bool on);
vel_error_t sape_device_handle_encryption_key_update(zaz_device* device, uint32_t flow_group,
                                                     const pelix_media_flow_key_t* key);
vel_error_t sape_device_update_txflow_channel_buffers__control(sape_device* device, uint16_t flow);
vel_error_t sape_device_update_rxflow_channel_buffers__control(sape_device* device, uint16_t flow);
vel_error_t sape_device_on_channel_buffer_changed__control(sape_device* device, uint32_t direction,
                                                           uint16_t channel);
vel_error_t sape_device_on_channel_buffers_changed__control(sape_device* device);

// The owner of a flow (null without processing threads).
zaz_thread* sape_device_flow_owner(sape_device* device, uint32_t direction, uint16_t flow);

// ---------------------------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------------------------

void* sape_device_get_context(const sape_device* device);
void sape_device_set_context(sape_device* device, void* context);
void sape_device_set_rx_timestamp_cb(sape_device* device, sape_rx_timestamp_fn fn);
void sape_device_set_acquire_txflow_packet_fn(sape_device* device, sape_packet_hook_fn fn);
void sape_device_set_release_txflow_packet_fn(sape_device* device, sape_packet_hook_fn fn);
void sape_device_set_send_txflow_packet_fn(sape_device* device, sape_packet_hook_fn fn);
void sape_device_set_channel_buffers(sape_device* device, sape_channel_buffers* view);
sape_channel_buffers* sape_device_get_channel_buffers(const sape_device* device);
uint32_t sape_device_get_io_loopback(const sape_device* device);
uint32_t sape_device_get_transfer_mode(const sape_device* device);
void sape_device_set_suppress_audio(sape_device* device, uint32_t on);
void sape_device_set_silence_head_delay_samples(sape_device* device, uint32_t samples);

void sape_device_set_rx_loopback_latency_samples(sape_device* device, uint32_t samples);
// -1 for a null device, a flow or network out of range, or an empty socket.
vel_socket_t sape_device_get_txflow_socket(const sape_device* device, uint16_t flow,
                                           uint16_t network);
vel_socket_t sape_device_get_rxflow_socket(const sape_device* device, uint16_t flow,
                                           uint16_t network);

// ---------------------------------------------------------------------------------------------
// The processing step (processing threads)
// ---------------------------------------------------------------------------------------------

vel_error_t sape_device_notify__processing(zaz_thread* thread, const sape_step_time* time,
                                           uint32_t send, uint32_t poll);
vel_error_t sape_device_poll_sockets__processing(zaz_thread* thread, const sape_step_time* time);
vel_error_t sape_device_apply_interlocked_actions__processing(zaz_thread* thread,
                                                              const sape_step_time* time);
vel_error_t sape_device_pre_apply_interlocked_actions__processing(
    zaz_thread* thread, const zaz_interlocked_action* action);
vel_error_t sape_device_post_apply_interlocked_actions__processing(
    zaz_thread* thread, const zaz_interlocked_action* action);
// Any thread.
void sape_device_thread_set_network_time_reset(zaz_thread* thread);
[[nodiscard]] vel_error_t sape_device_send_txflow_packet__processing(zaz_thread* thread,
                                                                     sape_txflow* flow,
                                                                     const sape_step_time* time);
vel_error_t sape_device_process_rxflow_packet__processing(zaz_thread* thread, uint32_t flow_id,
                                                          const pelix_sampletime* now,
                                                          const uint64_t* counter_now,
                                                          sape_packet* packet);
vel_error_t sape_rxflow_process_packet__processing(zaz_thread* thread, sape_rxflow* flow,
                                                   uint32_t flow_id, sape_packet* packet,
                                                   sape_rx_info* info);
vel_error_t sape_txflow_process_keepalive__processing(sape_txflow* flow, uint32_t flow_id,
                                                      sape_packet* packet, sape_rx_info* info);
SapeSocketWrapper* sape_txflow_socket_on_network(const sape_txflow* flow, uint32_t network);
SapeSocketWrapper* sape_rxflow_socket_on_network(const sape_rxflow* flow, uint32_t network);
void sape_txflow_init_network_statuses(sape_txflow* flow, const sape_step_time* time);
// An invalidated flow's per-network state, zeroed by the owning processing
// thread at the hand-over while the control thread waits (by the control
// thread when the device has no processing threads): zeroed from the control
// thread afterwards, it would race the packets still being handled and could
// be overwritten with the old stream's peer and counts.
void sape_txflow_reset_state(sape_txflow* flow);
void sape_rxflow_reset_state(sape_rxflow* flow);
// After a re-apply's exchange (the staging configuration holds the flow's old
// one): the transport's running stream state goes on in the new context. On
// the thread that carried the exchange out.
void sape_txflow_carry_stream(sape_device* device, uint16_t flow);
void sape_rxflow_init_network_statuses(sape_rxflow* flow);
vel_error_t zaz_device_set_flow_status__processing(zaz_thread* thread, uint32_t direction,
                                                   uint16_t flow, uint32_t network,
                                                   zaz_flow_status status);
void sape_scheduling_stats_initialise(sape_scheduling_stats* stats, uint64_t counter_rate);
void sape_scheduling_stats_update(sape_scheduling_stats* stats, const sape_step_time* time);

// Network-time arithmetic of the step, inline: every packet does some.
// Samples carried into seconds at rate.
inline pelix_sampletime sape_sampletime_add(pelix_sampletime t, uint64_t samples, uint32_t rate) {
    if (rate == 0) {
        return t;
    }
    uint64_t total = uint64_t{t.samples} + samples;
    // A packet or a latency rarely crosses more than one second: subtract
    // instead of dividing on the per-packet path.
    if (total < 2ull * rate) {
        if (total >= rate) {
            total -= rate;
            ++t.seconds;
        }
        t.samples = static_cast<uint32_t>(total);
        return t;
    }
    t.seconds += static_cast<uint32_t>(total / rate);
    t.samples = static_cast<uint32_t>(total % rate);
    return t;
}

// (a - b) in samples at rate.
inline int64_t sape_sampletime_diff(pelix_sampletime a, pelix_sampletime b, uint32_t rate) {
    return (static_cast<int64_t>(a.seconds) - static_cast<int64_t>(b.seconds)) * rate +
           (static_cast<int64_t>(a.samples) - static_cast<int64_t>(b.samples));
}

// ---------------------------------------------------------------------------------------------
// The control step (control thread)
// ---------------------------------------------------------------------------------------------

// The transports' control-thread hooks, kept in the flow configurations'
// session_key_builder and back_channel fields. Each builder fills the packet
// (capacity on entry, length on return).
typedef vel_error_t (*sape_tx_skey_notification_fn)(encryption_session* session,
                                                    sape_packet* packet, void* context);
typedef vel_error_t (*sape_rx_skey_query_fn)(sape_packet* packet, void* context);
typedef vel_error_t (*sape_tx_back_channel_fn)(sape_txflow* flow, uint32_t network,
                                               sape_packet* packet, void* context);
typedef vel_error_t (*sape_rx_keepalive_builder_fn)(sape_packet* packet, void* context);

// Once per pass of the control loop. updated (optional) gets 1 when this
// step transferred statuses, signal presence and timer statistics, else 0;
// a failed step leaves it alone unless the transfer ran. An encryption
// failure (advert, query, key hand-over) is returned after the transfer, so
// that one flow's dead network cannot stop the device's reports.
vel_error_t sape_device_notify__control(sape_device* device, const sape_step_time* time,
                                        uint32_t* updated);
// Every processing thread's waiting log records into the device's logger
// (the control step's first part).
void sape_device_drain_thread_logs__control(sape_device* device);
vel_error_t sape_device_recv_txflow_keepalives__control(sape_device* device);
[[nodiscard]] vel_error_t sape_device_send_rxflow_keepalives__control(sape_device* device);
vel_error_t sape_device_recv_txflow_back_channel__control(sape_device* device);
vel_error_t sape_device_process_txflow_encryption__control(sape_device* device);
vel_error_t sape_device_process_rxflow_encryption__control(sape_device* device,
                                                           const sape_step_time* time);
// Mode-3 presence: samples the rings here, into the control-side peaks.
vel_error_t sape_device_update_signal_presence_subsample__control(sape_device* device);

// A receive thread wrote n samples of receive channel `channel` (from 1)
// from ring position `at` (below ring_length) on: the silence clearing will
// clear them when its head passes. Called by the transports' receive
// handlers and the receive loopback, for every packet.
inline void sape_device_mark_rx_written__processing(sape_device* d, uint16_t channel, uint32_t at,
                                                    uint32_t n, uint32_t L) {
    if (d->rx_unsilenced == nullptr || channel == 0 || n == 0 || L == 0 ||
        channel > d->base.permanent_limits.num_rxchannels) {
        return;
    }
    // Counted from the clearing's position: a write behind it (a late
    // packet) reaches nearly a whole ring ahead, and is cleared when the
    // head comes round to it, before it would be played again.
    const uint32_t S = d->rx_silence_position;
    const uint32_t from = at >= S ? at - S : at + L - S;
    const uint64_t reach = uint64_t{from} + n;
    uint32_t& pending = d->rx_unsilenced[channel - 1];
    const uint32_t r = reach < L ? static_cast<uint32_t>(reach) : L;
    if (pending < r) {
        pending = r;
    }
}
