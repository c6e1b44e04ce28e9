// Subscriptions of the control-and-monitoring client: the in-memory record
// of one subscription (which device's messages of which channel type, at
// which addresses, in which receive state), its change-tracking setters and
// match rules, and the fixed tables in which the client mirrors the server's
// reports: the rx table (this client's subscriptions to other devices) and
// the tx table (the devices that receive this client's metering).
//
// Ownership: a table is allocated in one piece by halvex_client_subscriptions_new
// and freed by halvex_client_subscriptions_delete; its entries live in place
// and are freed by zeroing. Records returned by the look-ups point into it.
//
// Threads: no state beyond the caller's records; the client uses its tables
// on its event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/halvex_message.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"

enum : uint32_t {
    HALVEX_CLIENT_SUBSCRIPTION_CHANNEL_TYPE_VALID = 0x01,
    HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID = 0x02,
    HALVEX_CLIENT_SUBSCRIPTION_PORT_VALID = 0x04,
    HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID = 0x08,
    HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID = 0x10,
    HALVEX_CLIENT_SUBSCRIPTION_STATUS_VALID = 0x20,
};

constexpr size_t HALVEX_DEVICE_NAME_SIZE = 32;  // 31 characters and a terminator

struct halvex_client_subscription {
    uint32_t flags;  // HALVEX_CLIENT_SUBSCRIPTION_*_VALID; 0 marks a free entry
    uint16_t channel_type;
    char device_name[HALVEX_DEVICE_NAME_SIZE];
    uint16_t port;
    pelix_instance_id instance_id;
    halvex_endpoint_addresses addresses;
    vel_sockaddr sockaddrs[HALVEX_ENDPOINT_ADDRESSES_MAX];
    uint16_t rxstatus;
    uint16_t connections_available;
    uint16_t connections_active;  // never a bit that connections_available lacks
};

struct halvex_client_tx_key {
    uint16_t channel_type;
    pelix_id64 device_id;
    uint16_t process_id;
    uint16_t port;
};

struct halvex_client_rx_key {
    uint16_t channel_type;
    const char* device_name;  // null for none
    uint16_t port;
};

// --- One record -------------------------------------------------------------------------------

uint16_t halvex_client_subscription_get_channel_type(const halvex_client_subscription* s);
const char* halvex_client_subscription_get_device_name(const halvex_client_subscription* s);
uint16_t halvex_client_subscription_get_rxstatus(const halvex_client_subscription* s);
uint16_t halvex_client_subscription_get_connections_available(const halvex_client_subscription* s);
uint16_t halvex_client_subscription_get_connections_active(const halvex_client_subscription* s);
// Null unless the field's flag is set.
const pelix_instance_id* halvex_client_subscription_get_instance_id(const halvex_client_subscription* s);
const halvex_endpoint_addresses* halvex_client_subscription_get_addresses(
    const halvex_client_subscription* s);

void halvex_client_subscription_clear(halvex_client_subscription* s);
void halvex_client_subscription_initialise_tx(halvex_client_subscription* s,
                                              const halvex_client_tx_key* key, uint16_t status);
void halvex_client_subscription_initialise_rx(halvex_client_subscription* s,
                                              const halvex_client_rx_key* key, uint16_t status);

// Each returns true when the record changed. A null or empty name, a null id
// or a null address block clears the field and its flag.
bool halvex_client_subscription_set_device_name(halvex_client_subscription* s, const char* name);
bool halvex_client_subscription_set_instance_id(halvex_client_subscription* s,
                                                const pelix_instance_id* id);
bool halvex_client_subscription_set_addresses(halvex_client_subscription* s,
                                              const halvex_endpoint_addresses* addresses);
bool halvex_client_subscription_set_status(halvex_client_subscription* s, uint16_t status);
bool halvex_client_subscription_set_connections_available(halvex_client_subscription* s,
                                                          uint16_t available);
bool halvex_client_subscription_set_connections_active(halvex_client_subscription* s,
                                                       uint16_t active);

// Same flags and equal valid fields; status and connections are not compared.
bool halvex_client_subscription_equals(const halvex_client_subscription* a,
                                       const halvex_client_subscription* b);
bool halvex_client_subscription_matches_tx(const halvex_client_subscription* s,
                                           const halvex_client_tx_key* key);
bool halvex_client_subscription_matches_rx(const halvex_client_subscription* s,
                                           const halvex_client_rx_key* key);
bool halvex_client_subscription_matches_rx_ignore_port(const halvex_client_subscription* s,
                                                       const halvex_client_rx_key* key);
// Socket address i from endpoint address i, for each valid one.
void halvex_client_subscription_update_sockaddrs(halvex_client_subscription* s);

// --- Tables -----------------------------------------------------------------------------------

struct halvex_client_subscriptions;

halvex_client_subscriptions* halvex_client_subscriptions_new(uint16_t count);
void halvex_client_subscriptions_delete(halvex_client_subscriptions* table);
uint16_t halvex_client_subscriptions_size(const halvex_client_subscriptions* table);
// The entry, free or not; null for an index beyond the table.
halvex_client_subscription* halvex_client_subscriptions_subscription_at_index(
    halvex_client_subscriptions* table, uint16_t index);
// The entry, null when free.
const halvex_client_subscription* halvex_client_subscriptions_subscription_at_index_const(
    const halvex_client_subscriptions* table, uint16_t index);
halvex_client_subscription* halvex_client_subscriptions_get_tx_subscription(
    halvex_client_subscriptions* table, const halvex_client_tx_key* key);
halvex_client_subscription* halvex_client_subscriptions_get_rx_subscription(
    halvex_client_subscriptions* table, const halvex_client_rx_key* key);
halvex_client_subscription* halvex_client_subscriptions_get_rx_subscription_ignore_port(
    halvex_client_subscriptions* table, const halvex_client_rx_key* key);
// NOBUFS when no entry is free.
vel_error_t halvex_client_subscriptions_add_tx_subscription(halvex_client_subscriptions* table,
                                                            const halvex_client_tx_key* key,
                                                            uint16_t status,
                                                            halvex_client_subscription** out);
vel_error_t halvex_client_subscriptions_add_rx_subscription(halvex_client_subscriptions* table,
                                                            const halvex_client_rx_key* key,
                                                            uint16_t status,
                                                            halvex_client_subscription** out);
void halvex_client_subscriptions_remove_subscription(halvex_client_subscriptions* table,
                                                     halvex_client_subscription* entry);
void halvex_client_subscriptions_clear(halvex_client_subscriptions* table);
