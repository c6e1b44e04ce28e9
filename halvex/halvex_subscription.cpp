/*
 * Keeps records of client subscriptions in a fixed-size table and reports which changes to a
 * record are real ones. A record's flags say which fields hold a value, and a record with no flags
 * at all is a free slot, so clearing a record is also how it is removed. Adding takes the first
 * free slot and fills it from a tx key (device and process) or an rx key (device name). Lookups
 * then walk the table and match records against such a key. The setters return true only when the
 * stored value changed, so a caller can tell an update from a repeat.
 */
#include "halvex/halvex_subscription.h"

#include <cstdlib>
#include <cstring>

#include "platform/vel_util.h"

namespace {

bool has(const halvex_client_subscription* s, uint32_t flag) {
    return (s->flags & flag) != 0;
}

}  // namespace

uint16_t halvex_client_subscription_get_channel_type(const halvex_client_subscription* s) {
    return s->channel_type;
}

// Returns the record's own storage and never null: with no name set it is an empty string, because
// clearing a record or its name zeroes the field.
const char* halvex_client_subscription_get_device_name(const halvex_client_subscription* s) {
    return s->device_name;
}

uint16_t halvex_client_subscription_get_rxstatus(const halvex_client_subscription* s) {
    return s->rxstatus;
}

uint16_t halvex_client_subscription_get_connections_available(const halvex_client_subscription* s) {
    return s->connections_available;
}

uint16_t halvex_client_subscription_get_connections_active(const halvex_client_subscription* s) {
    return s->connections_active;
}

// Null means no id has been set. Otherwise the pointer leads into the record itself, so it sees
// later changes and must not be used once the slot is cleared or reused.
const pelix_instance_id* halvex_client_subscription_get_instance_id(const halvex_client_subscription* s) {
    return has(s, HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID) ? &s->instance_id : nullptr;
}

const halvex_endpoint_addresses* halvex_client_subscription_get_addresses(
    const halvex_client_subscription* s) {
    return has(s, HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID) ? &s->addresses : nullptr;
}

// Zeroing the flags also gives the slot back to its table, since first_free looks for exactly
// that.
void halvex_client_subscription_clear(halvex_client_subscription* s) {
    std::memset(s, 0, sizeof *s);
}

void halvex_client_subscription_initialise_tx(halvex_client_subscription* s,
                                              const halvex_client_tx_key* key, uint16_t status) {
    // Clear first: the slot may have had an earlier user, whose name, addresses or connection bits
    // would otherwise remain.
    halvex_client_subscription_clear(s);
    s->flags = HALVEX_CLIENT_SUBSCRIPTION_CHANNEL_TYPE_VALID | HALVEX_CLIENT_SUBSCRIPTION_PORT_VALID |
               HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID | HALVEX_CLIENT_SUBSCRIPTION_STATUS_VALID;
    s->channel_type = key->channel_type;
    s->instance_id.device_id = key->device_id;
    s->instance_id.instance = key->process_id;
    s->port = key->port;
    s->rxstatus = status;
}

void halvex_client_subscription_initialise_rx(halvex_client_subscription* s,
                                              const halvex_client_rx_key* key, uint16_t status) {
    halvex_client_subscription_clear(s);
    s->flags = HALVEX_CLIENT_SUBSCRIPTION_CHANNEL_TYPE_VALID |
               HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID | HALVEX_CLIENT_SUBSCRIPTION_PORT_VALID |
               HALVEX_CLIENT_SUBSCRIPTION_STATUS_VALID;
    s->channel_type = key->channel_type;
    // The name flag is set even when the key has no name. The field then stays empty, which is
    // what matches_rx compares such a key with.
    if (key->device_name != nullptr) {
        vel_strlcpy(s->device_name, key->device_name, sizeof s->device_name);
    }
    s->port = key->port;
    s->rxstatus = status;
}

// Null and the empty string both remove the name. The name is part of what rx lookups compare, so
// after a change the record is found under the new name only.
bool halvex_client_subscription_set_device_name(halvex_client_subscription* s, const char* name) {
    if (name == nullptr || name[0] == '\0') {
        if (!has(s, HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID)) {
            return false;
        }
        s->flags &= ~HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID;
        std::memset(s->device_name, 0, sizeof s->device_name);
        return true;
    }
    // Compared as it would be stored: cut to the field.
    char cut[sizeof s->device_name] = {};
    // An over-long name given twice reports a change only the first time; comparing the uncut name
    // would report one on every call. The zero-filled buffer also lets the whole field be copied
    // without stray bytes.
    vel_strlcpy(cut, name, sizeof cut);
    if (has(s, HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID) &&
        std::strncmp(s->device_name, cut, sizeof cut) == 0) {
        return false;
    }
    s->flags |= HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID;
    std::memcpy(s->device_name, cut, sizeof cut);
    return true;
}

// Null removes the id and zeroes it. A tx record is looked up by this id, so changing it changes
// the key that finds the record.
bool halvex_client_subscription_set_instance_id(halvex_client_subscription* s,
                                                const pelix_instance_id* id) {
    if (id == nullptr) {
        if (!has(s, HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID)) {
            return false;
        }
        s->flags &= ~HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID;
        std::memset(&s->instance_id, 0, sizeof s->instance_id);
        return true;
    }
    if (has(s, HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID) && halvex_instance_id_equals(&s->instance_id, id)) {
        return false;
    }
    s->flags |= HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID;
    s->instance_id = *id;
    return true;
}

// Stores the addresses only. The socket addresses derived from them keep their old contents until
// halvex_client_subscription_update_sockaddrs is called.
bool halvex_client_subscription_set_addresses(halvex_client_subscription* s,
                                              const halvex_endpoint_addresses* addresses) {
    if (addresses == nullptr) {
        if (!has(s, HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID)) {
            return false;
        }
        s->flags &= ~HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID;
        std::memset(&s->addresses, 0, sizeof s->addresses);
        return true;
    }
    if (has(s, HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID) &&
        halvex_endpoint_addresses_compare(&s->addresses, addresses) == 0) {
        return false;
    }
    s->flags |= HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID;
    s->addresses = *addresses;
    return true;
}

// Leaves the flags alone, since both initialise functions already mark the status as valid.
bool halvex_client_subscription_set_status(halvex_client_subscription* s, uint16_t status) {
    if (s->rxstatus == status) {
        return false;
    }
    s->rxstatus = status;
    return true;
}

bool halvex_client_subscription_set_connections_available(halvex_client_subscription* s,
                                                          uint16_t available) {
    if (s->connections_available == available) {
        return false;
    }
    s->connections_available = available;
    // A connection that is no longer available cannot stay active. With active 0b0110 and a new
    // available of 0b0101, active becomes 0b0100. The return value does not tell the caller that
    // active was trimmed too.
    s->connections_active = static_cast<uint16_t>(s->connections_active & available);
    return true;
}

bool halvex_client_subscription_set_connections_active(halvex_client_subscription* s,
                                                       uint16_t active) {
    if (s->connections_active == active) {
        return false;
    }
    s->connections_active = active;
    return true;
}

// Compares identity and addresses only: status, connection bits and socket addresses may differ
// between records that count as equal. A null on either side gives false, even when both are null.
bool halvex_client_subscription_equals(const halvex_client_subscription* a,
                                       const halvex_client_subscription* b) {
    if (a == nullptr || b == nullptr || a->flags != b->flags) {
        return false;
    }
    // The flags are known to be the same on both sides here, so testing those of a is enough for
    // each field below.
    if (has(a, HALVEX_CLIENT_SUBSCRIPTION_CHANNEL_TYPE_VALID) && a->channel_type != b->channel_type) {
        return false;
    }
    if (has(a, HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID) &&
        std::strncmp(a->device_name, b->device_name, sizeof a->device_name) != 0) {
        return false;
    }
    if (has(a, HALVEX_CLIENT_SUBSCRIPTION_PORT_VALID) && a->port != b->port) {
        return false;
    }
    if (has(a, HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID) &&
        !halvex_instance_id_equals(&a->instance_id, &b->instance_id)) {
        return false;
    }
    if (has(a, HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID) &&
        halvex_endpoint_addresses_compare(&a->addresses, &b->addresses) != 0) {
        return false;
    }
    return true;
}

// One of the three flags is enough to make a record eligible, but then all the fields are
// compared, whether or not their own flag is set. A field without a flag takes part with whatever
// it stores, normally zero.
bool halvex_client_subscription_matches_tx(const halvex_client_subscription* s,
                                           const halvex_client_tx_key* key) {
    const uint32_t any = HALVEX_CLIENT_SUBSCRIPTION_CHANNEL_TYPE_VALID |
                         HALVEX_CLIENT_SUBSCRIPTION_PORT_VALID |
                         HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID;
    return (s->flags & any) != 0 && s->channel_type == key->channel_type &&
           std::memcmp(s->instance_id.device_id.data, key->device_id.data,
                       sizeof key->device_id.data) == 0 &&
           s->instance_id.instance == key->process_id && s->port == key->port;
}

namespace {

bool matches_rx(const halvex_client_subscription* s, const halvex_client_rx_key* key,
                bool compare_port) {
    const uint32_t any = HALVEX_CLIENT_SUBSCRIPTION_CHANNEL_TYPE_VALID |
                         HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID |
                         HALVEX_CLIENT_SUBSCRIPTION_PORT_VALID;
    // A record's name is stored even when empty; a key without one matches the empty name.
    const char* name = key->device_name != nullptr ? key->device_name : "";
    return (s->flags & any) != 0 && s->channel_type == key->channel_type &&
           pelix_name_equals(s->device_name, name) && (!compare_port || s->port == key->port);
}

}  // namespace

bool halvex_client_subscription_matches_rx(const halvex_client_subscription* s,
                                           const halvex_client_rx_key* key) {
    return matches_rx(s, key, true);
}

bool halvex_client_subscription_matches_rx_ignore_port(const halvex_client_subscription* s,
                                                       const halvex_client_rx_key* key) {
    return matches_rx(s, key, false);
}

// Call this after the addresses change. Only entries whose bit is set in valid_mask are rebuilt: a
// mask of 0x1 rewrites entry 0 and leaves the others with their previous contents.
void halvex_client_subscription_update_sockaddrs(halvex_client_subscription* s) {
    if (!has(s, HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID)) {
        return;
    }
    for (uint16_t i = 0; i < HALVEX_ENDPOINT_ADDRESSES_MAX; ++i) {
        if ((s->addresses.valid_mask & (1u << i)) != 0) {
            vel_sockaddr_init_inet(&s->sockaddrs[i], s->addresses.addresses[i].ipv4,
                                   s->addresses.addresses[i].port);
        }
    }
}

// --- Tables -----------------------------------------------------------------------------------

struct halvex_client_subscriptions {
    uint16_t count;
    halvex_client_subscription* entries;  // right behind the table, in the same allocation
};

// Zeroed memory makes every slot free from the start. A count of 0 gives a valid table that has no
// slots, and null means the allocation failed. The table never grows.
halvex_client_subscriptions* halvex_client_subscriptions_new(uint16_t count) {
    // The entries start directly at t + 1, so the header's size must be a multiple of their
    // alignment or they would be misaligned.
    static_assert(sizeof(halvex_client_subscriptions) % alignof(halvex_client_subscription) == 0);
    size_t bytes = sizeof(halvex_client_subscriptions) + size_t{count} * sizeof(halvex_client_subscription);
    auto* t = static_cast<halvex_client_subscriptions*>(std::calloc(1, bytes));
    if (t != nullptr) {
        t->count = count;
        t->entries = reinterpret_cast<halvex_client_subscription*>(t + 1);
    }
    return t;
}

// Table and entries are one allocation, so this single free ends the life of every record pointer
// handed out. Null is accepted.
void halvex_client_subscriptions_delete(halvex_client_subscriptions* table) {
    std::free(table);
}

// The number of slots, free ones included, not the number of subscriptions in use.
uint16_t halvex_client_subscriptions_size(const halvex_client_subscriptions* table) {
    return table != nullptr ? table->count : 0;
}

// Also returns free slots, unlike the const version, so a caller walking the table must check the
// flags itself.
halvex_client_subscription* halvex_client_subscriptions_subscription_at_index(
    halvex_client_subscriptions* table, uint16_t index) {
    return table != nullptr && index < table->count ? &table->entries[index] : nullptr;
}

// Null means either an index out of range or a free slot, so a walk must run up to the table's
// size and not stop at the first null.
const halvex_client_subscription* halvex_client_subscriptions_subscription_at_index_const(
    const halvex_client_subscriptions* table, uint16_t index) {
    if (table == nullptr || index >= table->count || table->entries[index].flags == 0) {
        return nullptr;
    }
    return &table->entries[index];
}

namespace {

// Returns the match with the lowest index, or null for no match or a null table. Free slots are
// skipped before the matcher sees them.
template <typename Match>
halvex_client_subscription* find(halvex_client_subscriptions* table, Match match) {
    for (uint16_t i = 0; table != nullptr && i < table->count; ++i) {
        if (table->entries[i].flags != 0 && match(&table->entries[i])) {
            return &table->entries[i];
        }
    }
    return nullptr;
}

halvex_client_subscription* first_free(halvex_client_subscriptions* table) {
    for (uint16_t i = 0; table != nullptr && i < table->count; ++i) {
        if (table->entries[i].flags == 0) {
            return &table->entries[i];
        }
    }
    return nullptr;
}

}  // namespace

halvex_client_subscription* halvex_client_subscriptions_get_tx_subscription(
    halvex_client_subscriptions* table, const halvex_client_tx_key* key) {
    return find(table, [key](const halvex_client_subscription* s) {
        return halvex_client_subscription_matches_tx(s, key);
    });
}

halvex_client_subscription* halvex_client_subscriptions_get_rx_subscription(
    halvex_client_subscriptions* table, const halvex_client_rx_key* key) {
    return find(table, [key](const halvex_client_subscription* s) {
        return halvex_client_subscription_matches_rx(s, key);
    });
}

// Several records may differ only in their port; the one with the lowest index is returned.
halvex_client_subscription* halvex_client_subscriptions_get_rx_subscription_ignore_port(
    halvex_client_subscriptions* table, const halvex_client_rx_key* key) {
    return find(table, [key](const halvex_client_subscription* s) {
        return halvex_client_subscription_matches_rx_ignore_port(s, key);
    });
}

// Does not look for an existing record: adding the same key twice uses two slots, and lookups find
// the lower one. Look the key up first where that matters. A full table and a null table both give
// NOBUFS, with out left untouched.
vel_error_t halvex_client_subscriptions_add_tx_subscription(halvex_client_subscriptions* table,
                                                            const halvex_client_tx_key* key,
                                                            uint16_t status,
                                                            halvex_client_subscription** out) {
    halvex_client_subscription* s = first_free(table);
    if (s == nullptr) {
        return VEL_ERR_NOBUFS;
    }
    halvex_client_subscription_initialise_tx(s, key, status);
    if (out != nullptr) {
        *out = s;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_client_subscriptions_add_rx_subscription(halvex_client_subscriptions* table,
                                                            const halvex_client_rx_key* key,
                                                            uint16_t status,
                                                            halvex_client_subscription** out) {
    halvex_client_subscription* s = first_free(table);
    if (s == nullptr) {
        return VEL_ERR_NOBUFS;
    }
    halvex_client_subscription_initialise_rx(s, key, status);
    if (out != nullptr) {
        *out = s;
    }
    return VEL_ERR_SUCCESS;
}

// The slot is cleared in place and nothing moves, so pointers to other records stay valid. The
// removed entry's pointer now leads to a free slot that a later add may fill with another
// subscription.
void halvex_client_subscriptions_remove_subscription(halvex_client_subscriptions*,
                                                     halvex_client_subscription* entry) {
    if (entry != nullptr) {
        halvex_client_subscription_clear(entry);
    }
}

// Frees every slot but keeps the allocation, so the table can be filled again at its original
// size.
void halvex_client_subscriptions_clear(halvex_client_subscriptions* table) {
    for (uint16_t i = 0; table != nullptr && i < table->count; ++i) {
        halvex_client_subscription_clear(&table->entries[i]);
    }
}
