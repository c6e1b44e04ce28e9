// Bandwidth accounting of audio flows: the Ethernet bytes one flow costs per
// packet and per second, and the check of a direction's total against the
// limit, in Mbit/s, that the engine was started with. The packet-engine device
// runs the check before it accepts a new transmit or receive flow.
//
// Every packet is charged 75 bytes of framing on top of its payload, and a
// payload at least 9 bytes. Results are u32 byte counts; one that would not
// fit saturates at UINT32_MAX, so an absurd flow is refused rather than
// charged a wrapped-around small cost.
//
// Pure arithmetic: nothing allocates or keeps state; any thread may call.
#pragma once

#include <cstdint>

constexpr uint32_t VEVA_ETH_FRAMING_BYTES = 75;
constexpr uint32_t VEVA_ETH_MIN_PAYLOAD_BYTES = 9;

// Bits a sample of the encoding is charged: PCM codes rounded up to a
// multiple of 8, float 32, 8-byte samples 64, the custom32 family 32, and 0
// (a flow that costs nothing) for any other code.
uint32_t veva_eth_encoding_bits(uint32_t encoding);

// max(channels x bits x frames / 8, 9) + 75; 0 when any argument is 0.
uint32_t veva_eth_bytes_per_packet(uint32_t channels, uint32_t bits_per_sample,
                                   uint32_t frames_per_packet);

// ceil(rate / frames) packets per second times the bytes per packet; 0 when
// any argument is 0.
uint32_t veva_eth_bytes_per_sec(uint32_t channels, uint32_t bits_per_sample, uint32_t sample_rate,
                                uint32_t frames_per_packet);

// 1 when bytes_per_sec fits within percent of the limit (1 Mbit/s is 125000
// bytes/s at 100 percent), else 0.
uint32_t veva_stats_check_bandwidth(uint32_t bytes_per_sec, uint32_t limit_mbits, uint32_t percent);
