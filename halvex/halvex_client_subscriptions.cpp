// The client's subscriptions: asking the server for them and mirroring its
// reports in the rx table (this client's subscriptions to other devices) and
// the tx table (the devices that receive this client's metering).
#include <cstring>

#include "halvex/halvex_client_internal.h"

namespace {

// Logs the start when built and the end when destroyed, so a return at whatever point after
// construction is still logged. It keeps the function name as a bare pointer, which the string
// literals passed here outlive. The operations build it after their null check, so a call with a
// null client logs nothing.
struct Traced {
    halvex_client* client;
    const char* function;
    Traced(halvex_client* c, const char* f) : client(c), function(f) {
        vel_log(halvex_client_log(client), VEL_LOGLEVEL_DEBUG, "%s: starting", function);
    }
    ~Traced() { vel_log(halvex_client_log(client), VEL_LOGLEVEL_DEBUG, "%s: finished", function); }
};

// An error from the backend check goes back before client->adhoc is touched, and *out is then not
// written here. The global operations pass a null device_name; the port is zero except when
// subscribing to metering.
vel_error_t send_subscribe(halvex_client* client, halvex_client_response_fn response,
                           halvex_client_request** out, uint16_t channel_type, const char* device_name,
                           uint16_t port, bool subscribe) {
    vel_error_t err = halvex_client_backend(client);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return halvex_client_adhoc_subscribe(client->adhoc, response, out, channel_type, device_name, port,
                                         subscribe);
}

// Applies one rx record; true when the entry was added or changed.
bool apply_rx(halvex_client* client, const halvex_client_subscription& record,
              halvex_client_subscription** entry, bool* full) {
    // The record's port is not carried over: the last member is zero here and in
    // halvex_client_get_subscription, so both look an entry up by the same key.
    halvex_client_rx_key key{record.channel_type, record.device_name, 0};
    halvex_client_subscription* e =
        halvex_client_subscriptions_get_rx_subscription(client->rx_subscriptions, &key);
    bool changed = false;
    if (e == nullptr) {
        // A failed add is reported through full, which ends the caller's loop; *entry stays unset
        // then. A new entry counts as changed even if none of the setters below finds a
        // difference.
        if (halvex_client_subscriptions_add_rx_subscription(client->rx_subscriptions, &key, record.rxstatus,
                                                            &e) != VEL_ERR_SUCCESS) {
            *full = true;
            return false;
        }
        changed = true;
    }
    // The |= form runs each setter whatever the earlier ones returned. Joining them with || would
    // stop at the first change and leave the later fields stale.
    changed |= halvex_client_subscription_set_instance_id(e, halvex_client_subscription_get_instance_id(&record));
    changed |= halvex_client_subscription_set_addresses(e, halvex_client_subscription_get_addresses(&record));
    changed |= halvex_client_subscription_set_status(e, record.rxstatus);
    changed |= halvex_client_subscription_set_connections_available(e, record.connections_available);
    changed |= halvex_client_subscription_set_connections_active(e, record.connections_active);
    *entry = e;
    return changed;
}

}  // namespace

// --- Applying the server's reports ------------------------------------------------------------

uint32_t halvex_client_apply_subscriptions(halvex_client* client, const uint8_t* datagram,
                                           size_t length, halvex_client_subscription** changed) {
    uint16_t direction = HALVEX_DIRECTION_RX;
    uint16_t count = 0;
    if (halvex_ipc_read_subscription_changes(datagram, length, &direction, &count) != VEL_ERR_SUCCESS) {
        return 0;
    }
    uint32_t listed = 0;
    if (direction == HALVEX_DIRECTION_RX) {
        bool full = false;
        // The count comes from the datagram, and the reads check it record by record. With a count
        // of 5 but only 3 whole records, three are applied, the fourth read fails and the loop
        // ends with those three kept.
        for (uint16_t i = 0; i < count && !full; ++i) {
            halvex_client_subscription record;
            if (halvex_ipc_read_subscription_change(datagram, length, i, &record) != VEL_ERR_SUCCESS) {
                break;
            }
            halvex_client_subscription* entry = nullptr;
            // apply_rx stands first in the condition so that the table is updated even once the
            // list is at its limit. The changed array needs room for
            // HALVEX_CLIENT_MAX_SUBSCRIPTIONS pointers, and it receives the table's own entries,
            // not copies.
            if (apply_rx(client, record, &entry, &full) && listed < HALVEX_CLIENT_MAX_SUBSCRIPTIONS) {
                changed[listed++] = entry;
            }
        }
        return listed;
    }
    // Who receives this client's metering matters only while it sends it.
    if (client->tx_metering_enabled == 0) {
        return 0;
    }
    // A tx report replaces the whole table: record i lands in entry i, and devices missing from
    // the new report disappear. A report with no records therefore leaves the table empty.
    halvex_client_subscriptions_clear(client->tx_subscriptions);
    uint16_t size = halvex_client_subscriptions_size(client->tx_subscriptions);
    for (uint16_t i = 0; i < count && i < size; ++i) {
        halvex_client_subscription* entry =
            halvex_client_subscriptions_subscription_at_index(client->tx_subscriptions, i);
        // The record is decoded straight into the table entry, so a failed read can leave it half
        // filled; it is cleared again, and the entries before it stay.
        if (halvex_ipc_read_subscription_change(datagram, length, i, entry) != VEL_ERR_SUCCESS) {
            halvex_client_subscription_clear(entry);
            break;
        }
        halvex_client_subscription_update_sockaddrs(entry);
    }
    // The result counts rx entries, so passing it to halvex_client_report_subscriptions causes no
    // callback for a tx report.
    return 0;
}

void halvex_client_report_subscriptions(halvex_client* client, uint32_t count,
                                        halvex_client_subscription** changed) {
    if (count > 0 && client->subscriptions_changed_fn != nullptr) {
        client->subscriptions_changed_fn(client, count, changed);
    }
}

void halvex_client_clear_tx_subscriptions(halvex_client* client) {
    halvex_client_subscriptions_clear(client->tx_subscriptions);
}

// --- Client operations ------------------------------------------------------------------------

vel_error_t halvex_client_subscribe(halvex_client* client, halvex_client_response_fn response,
                                    halvex_client_request** out, uint16_t channel_type,
                                    const char* device_name) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_subscribe");
    // Checked before anything is sent, so a channel type that is not enabled leaves both the
    // server and the rx table untouched.
    if (!halvex_client_channel_enabled(client, channel_type)) {
        return halvex_client_not_initialised(client, t.function);
    }
    uint16_t port = channel_type == HALVEX_CHANNEL_TYPE_METERING ? halvex_client_metering_port(client) : 0;
    // The rx table changes only when the server reports the subscription.
    return send_subscribe(client, response, out, channel_type, device_name, port, true);
}

vel_error_t halvex_client_unsubscribe(halvex_client* client, halvex_client_response_fn response,
                                      halvex_client_request** out, uint16_t channel_type,
                                      const char* device_name) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_unsubscribe");
    if (!halvex_client_channel_enabled(client, channel_type)) {
        return halvex_client_not_initialised(client, t.function);
    }
    // The local entry is removed whatever the send returned, without waiting for the server's
    // report, which is the reverse of subscribing. The send's error still reaches the caller.
    vel_error_t err = send_subscribe(client, response, out, channel_type, device_name, 0, false);
    halvex_client_rx_key key{channel_type, device_name, 0};
    halvex_client_subscription* entry =
        halvex_client_subscriptions_get_rx_subscription_ignore_port(client->rx_subscriptions, &key);
    halvex_client_subscriptions_remove_subscription(client->rx_subscriptions, entry);
    return err;
}

vel_error_t halvex_client_subscribe_global(halvex_client* client, halvex_client_response_fn response,
                                           halvex_client_request** out, uint16_t channel_type) {
    // The channel type indexes subscribed_globally below, so its range is checked before the
    // request goes out.
    if (client == nullptr || channel_type >= HALVEX_CHANNEL_TYPE_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_subscribe_global");
    vel_error_t err = send_subscribe(client, response, out, channel_type, nullptr, 0, true);
    // Subscribed only when the request went out: a flag set on a failed send
    // would say so for a subscription the server never heard of.
    if (err == VEL_ERR_SUCCESS) {
        client->subscribed_globally[channel_type] = 1;
    }
    return err;
}

vel_error_t halvex_client_unsubscribe_global(halvex_client* client,
                                             halvex_client_response_fn response,
                                             halvex_client_request** out, uint16_t channel_type) {
    if (client == nullptr || channel_type >= HALVEX_CHANNEL_TYPE_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    Traced t(client, "halvex_client_unsubscribe_global");
    vel_error_t err = send_subscribe(client, response, out, channel_type, nullptr, 0, false);
    // Cleared even when the send failed, unlike the flag in halvex_client_subscribe_global, which
    // is set on success alone.
    client->subscribed_globally[channel_type] = 0;
    return err;
}

bool halvex_client_is_subscribed_global(const halvex_client* client, uint16_t channel_type) {
    return client != nullptr && channel_type < HALVEX_CHANNEL_TYPE_COUNT &&
           client->subscribed_globally[channel_type] != 0;
}

// Hands out the rx table's own entry, so a later report, unsubscribe or
// halvex_client_update_subscription can change what the caller sees through it.
const halvex_client_subscription* halvex_client_get_subscription(const halvex_client* client,
                                                                 uint16_t channel_type,
                                                                 const char* device_name) {
    if (client == nullptr) {
        return nullptr;
    }
    halvex_client_rx_key key{channel_type, device_name, 0};
    return halvex_client_subscriptions_get_rx_subscription(client->rx_subscriptions, &key);
}

uint32_t halvex_client_max_subscriptions(const halvex_client* client) {
    return client != nullptr ? halvex_client_subscriptions_size(client->rx_subscriptions) : 0;
}

const halvex_client_subscription* halvex_client_subscription_at_index(const halvex_client* client,
                                                                      uint32_t index) {
    // Without this bound the cast below would wrap: index 65536 would become 0 and return the
    // first entry.
    if (client == nullptr || index > UINT16_MAX) {
        return nullptr;
    }
    return halvex_client_subscriptions_subscription_at_index_const(client->rx_subscriptions,
                                                                   static_cast<uint16_t>(index));
}

// Overwrites one rx entry, or clears it when record is null, and calls the application back if
// that made a difference. The index counts from one here, while
// halvex_client_subscription_at_index passes its index on unshifted: index 1 is entry 0, and with
// a size of 10 the last valid index is 10, entry 9.
vel_error_t halvex_client_update_subscription(halvex_client* client, uint32_t index,
                                              const halvex_client_subscription* record) {
    if (client == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t size = halvex_client_subscriptions_size(client->rx_subscriptions);
    if (index == 0 || index > size) {
        return VEL_ERR_INVALIDDATA;
    }
    halvex_client_subscription* entry = halvex_client_subscriptions_subscription_at_index(
        client->rx_subscriptions, static_cast<uint16_t>(index - 1));
    if (record != nullptr) {
        if (halvex_client_subscription_equals(record, entry)) {
            return VEL_ERR_SUCCESS;
        }
        *entry = *record;
    } else {
        // No flags set means the entry is already empty, so clearing it again would only cause a
        // needless callback.
        if (entry->flags == 0) {
            return VEL_ERR_SUCCESS;
        }
        halvex_client_subscription_clear(entry);
    }
    // The address of the local pointer serves as an array of one. The callback runs after the
    // change, so it sees the new or cleared entry.
    halvex_client_report_subscriptions(client, 1, &entry);
    return VEL_ERR_SUCCESS;
}
