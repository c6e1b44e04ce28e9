// PDP monitoring messages: the device's statistics (interface traffic,
// clock state, signal presence, receive-flow packet statistics, timer
// accuracy and statistics, traces) as messages appended to a packet that a
// pdp_packet_write_info is building.
//
// Every message has a 4-byte monitoring header block {sequence number, 0};
// the sequence number is the caller's. The builders leave the packet's
// direction alone. The size functions give the bytes each message takes, so
// that a caller can plan how many fit into one packet; a caller that plans
// with them meets none of the space failures.
//
// Ownership: nothing is allocated; the builders copy the caller's arrays
// straight into the packet, converting byte order in the same pass.
//
// Threads: none of its own; the builders work on the caller's writer.
#pragma once

#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "pelix_common/pelix_timer_stat.h"
#include "platform/vel_error.h"

enum : uint16_t {
    PDP_MONITORING_INTERFACE_STATISTICS = 0x8000,
    PDP_MONITORING_CLOCK = 0x8001,
    PDP_MONITORING_SIGNAL_PRESENCE = 0x8002,
    PDP_MONITORING_RXFLOW_MAX_LATENCY = 0x8003,
    PDP_MONITORING_RXFLOW_LATE_PACKETS = 0x8004,
    PDP_MONITORING_TIMER_ACCURACY = 0x8005,
    PDP_MONITORING_TIMER_STATS = 0x8006,
    PDP_MONITORING_RXFLOW_MAX_INTERVAL = 0x8007,
    PDP_MONITORING_TRACING = 0x8008,
    PDP_MONITORING_RXFLOW_EARLY_PACKETS = 0x8009,
    PDP_MONITORING_RXFLOW_OUT_OF_ORDER_PACKETS = 0x800A,
};

// One interface's traffic, in host order; 16 bytes on the wire in this order.
struct pdp_interface_statistics {
    uint32_t tx_rate;    // bytes per second sent
    uint32_t rx_rate;    // bytes per second received
    uint32_t tx_errors;
    uint32_t rx_errors;
};

// Clock values: `valid` says which are set (bits 0x01 to 0x80); `values`
// holds those of bits 0x20, 0x40 and 0x80 first, then those of bits 0x01,
// 0x02, 0x04, 0x08 and 0x10.
struct pdp_clock_monitoring {
    uint32_t valid;
    uint32_t values[8];
};

[[nodiscard]] vel_error_t pdp_add_interface_statistics_monitoring(
    pdp_packet_write_info* writer, uint16_t sequence, uint16_t count,
    const pdp_interface_statistics* records);
[[nodiscard]] vel_error_t pdp_add_clock_monitoring(pdp_packet_write_info* writer, uint16_t sequence,
                                                   uint32_t value,
                                                   const pdp_clock_monitoring* clock);
// One byte per channel, transmit bytes first.
[[nodiscard]] vel_error_t pdp_add_signal_presence_monitoring(
    pdp_packet_write_info* writer, uint16_t sequence, uint16_t tx_count, uint16_t tx_start,
    uint16_t rx_count, uint16_t rx_start, const uint8_t* tx_bytes, const uint8_t* rx_bytes);
// Receive-flow statistics; the values are copied as given (already in wire
// order). The sample rate is written for PDP_MONITORING_RXFLOW_MAX_LATENCY only.
[[nodiscard]] vel_error_t pdp_add_rxflow_monitoring_raw(pdp_packet_write_info* writer,
                                                        uint16_t opcode, uint16_t sequence,
                                                        uint32_t sample_rate, uint16_t count,
                                                        uint16_t start, const uint32_t* values);
// 8-byte samples copied as given (already in wire order).
[[nodiscard]] vel_error_t pdp_add_timer_accuracy_monitoring(pdp_packet_write_info* writer,
                                                            uint16_t sequence, uint16_t count,
                                                            const void* samples);
[[nodiscard]] vel_error_t pdp_add_timer_stats(pdp_packet_write_info* writer, uint16_t sequence,
                                              uint32_t value, uint16_t count,
                                              const pelix_timer_stat_t* records);
// A tracing message; its record stays with the caller, who appends entries
// to it while it is the packet's last message.
[[nodiscard]] vel_error_t pdp_add_tracing_monitoring_header(pdp_packet_write_info* writer,
                                                            uint16_t sequence, uint16_t value,
                                                            pdp_message_write_info* message);
[[nodiscard]] vel_error_t pdp_add_tracing_monitoring_msg(pdp_message_write_info* message,
                                                         const void* data, uint16_t length);

// Bytes a message takes in the packet; 0xFFFF when it could never fit.
uint16_t pdp_get_interface_statistics_monitoring_bytes(uint16_t count);
uint16_t pdp_get_signal_presence_monitoring_bytes(uint16_t tx_bytes, uint16_t rx_bytes);
uint16_t pdp_get_rxflow_monitoring_bytes(uint16_t opcode, uint16_t count);
uint16_t pdp_get_timer_stats_monitoring_bytes(uint16_t count);
uint16_t pdp_get_tracing_monitoring_header_bytes();
uint16_t pdp_get_tracing_monitoring_msg_bytes(uint16_t length);
