// Inside the VEVA server: its record, the staging buffer and the handler
// table. Shared by the server's own files and its tests only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/vel_drop_log.h"
#include "veva/zaz_veva_flow_config.h"
#include "veva/zaz_veva_server.h"

// Staged transmit and receive configurations with storage for the permanent
// limits, so that any valid bundle is read without allocating.
struct zaz_config_buffer {
    zaz_txflow_config tx;
    zaz_rxflow_config rx;
    uint32_t num_networks;
    uint32_t tx_capacity;       // transmit slots
    uint32_t rx_capacity;       // receive slots
    uint32_t rx_words_per_set;  // (permanent receive channels + 15) / 16
    zaz_txflow_network* tx_networks;
    zaz_rxflow_network* rx_networks;
    uint16_t* tx_slots;
    zaz_indexset* rx_sets;
    uint16_t* rx_words;
};

zaz_config_buffer* zaz_config_buffer_new(const zaz_limits* limits);
// Empties both staged configurations and points them at the storage again.
void zaz_config_buffer_reset(zaz_config_buffer* buffer);
void zaz_config_buffer_delete(zaz_config_buffer* buffer);

struct zaz_veva_handler_entry {
    uint16_t opcode;
    zaz_veva_handler_fn fn;
};

// Datagrams refused for their source, told without letting a flood fill the
// log (platform/vel_drop_log.h).
using zaz_veva_drop_log = vel_drop_log;
constexpr uint32_t ZAZ_VEVA_DROP_FIRST_LINES = VEL_DROP_LOG_FIRST_LINES;

// Notes one refused datagram from `from` at now_ms (a monotonic clock).
void zaz_veva_drop_log_note(zaz_veva_drop_log* drops, _vel_log* log, const char* who,
                            const vel_sockaddr* from, uint64_t now_ms);

struct zaz_veva_server {
    vel_env* env = nullptr;
    std::shared_ptr<Pelix::ZAZ::IDevice> device;
    std::shared_ptr<Pelix::ZAZ::IActions> actions;
    zaz_veva_server_config config{};
    zaz_config_buffer* staging = nullptr;
    vel_socket_t socket = VEL_SOCKET_INVALID;
    uint32_t num_handlers = 0;
    zaz_veva_handler_entry handlers[ZAZ_VEVA_SERVER_MAX_HANDLERS]{};
    uint32_t num_vendor_handlers = 0;
    zaz_veva_handler_entry vendor_handlers[ZAZ_VEVA_SERVER_MAX_VENDOR_HANDLERS]{};
    zaz_packet_buffer_pool* pool = nullptr;
    void* context = nullptr;
    zaz_veva_drop_log drops;
};

// Appends one handler; counts it in *wanted even when the table is full.
void zaz_veva_server_add_handler(zaz_veva_server* server, uint32_t* wanted, uint16_t opcode,
                                 zaz_veva_handler_fn fn);
// Appends the standard handlers the device's capabilities call for.
void zaz_veva_server_fill_handlers(zaz_veva_server* server, uint32_t* wanted);
// The bytes a request of the opcode must hold, head included, before its
// handler runs (10 for opcodes without a fixed body).
uint32_t zaz_veva_request_min_length(uint16_t opcode);
