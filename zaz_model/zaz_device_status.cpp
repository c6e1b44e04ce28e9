// Flow statuses, device events, networks, signal presence and timer statistics.
#include <cstring>

#include "platform/vel_event_loop.h"
#include "zaz_model/zaz_device.h"
#include "zaz_model/zaz_device_internal.h"

using zaz_internal::bool_name;
using zaz_internal::rx_entry;
using zaz_internal::tx_entry;

namespace {

// The slot number is range-checked first, because the short-circuit is what keeps an out-of-range
// active_slot from indexing the slots array.
bool tx_key_in_place(const zaz_txflow_config* c) {
    const uint8_t slot = c->encryption.active_slot;
    return slot < ZAZ_ENCRYPTION_NUM_SLOTS && c->encryption.slots[slot].valid != 0;
}

// Derives the encryption state from the flow status, so callers must settle the status first. An
// active flow without encryption counts as READY, and only an active, encrypted flow without a key
// is WAITING_KEY.
uint32_t encryption_state(uint32_t status, bool encrypted, bool key_in_place) {
    if (status != ZAZ_FLOW_STATUS_ACTIVE) {
        return ZAZ_ENCRYPTION_STATE_NOT_ACTIVE;
    }
    if (!encrypted || key_in_place) {
        return ZAZ_ENCRYPTION_STATE_READY;
    }
    return ZAZ_ENCRYPTION_STATE_WAITING_KEY;
}

// The second bound holds even when a configuration claims more networks than ZAZ_MAX_NETWORKS.
bool network_in_config(uint32_t network, uint16_t num_networks) {
    return network < num_networks && network < ZAZ_MAX_NETWORKS;
}

// Resets the error data only; status, encryption state, key_ready and packets_seen keep their
// values.
void zero_errors(zaz_rxflow_status_entry* e) {
    e->error_flags = 0;
    std::memset(e->current, 0, sizeof e->current);
    std::memset(e->accumulated, 0, sizeof e->accumulated);
}

// Hands one request to a processing thread and blocks until it is done or the wait fails. A thread
// takes one request at a time, so action_type is written only after the interlock is seen idle;
// otherwise an outstanding request would be overwritten. A busy thread gives VEL_ERR_SYSTEM
// without waiting.
vel_error_t post_and_wait(zaz_device* d, zaz_thread* t, uint32_t type, const vel_utime* timeout) {
    if (t->pending.load(std::memory_order_acquire) != ZAZ_INTERLOCK_IDLE) {
        return VEL_ERR_SYSTEM;
    }
    t->action_type = type;
    return zaz_device_wait_for_interlocked_action__control(d, t, timeout);
}

// Peak to the 32-bit PCM scale.
uint32_t peak_as_pcm32(const zaz_signal_presence_peak& p) {
    // Only encoding 65 has its peak read as the bits of a float; for other encodings the stored
    // integer is passed on unchanged.
    if (p.encoding != 65) {
        return p.peak;
    }
    float v;
    std::memcpy(&v, &p.peak, sizeof v);
    // NaN is the one value unequal to itself. It would fail both range tests below and reach the
    // integer conversion, which is undefined for it.
    if (v != v) {
        return 0;  // not a number: no signal worth showing
    }
    // Handling full scale here keeps the product below under 2^31, so the conversion cannot
    // overflow.
    if (v >= 1.0f || v <= -1.0f) {
        return 0x7FFFFFFFu;  // full scale, whichever sign
    }
    const double magnitude = v < 0 ? -static_cast<double>(v) : static_cast<double>(v);
    // A sample of -0.5 gives 0.5 * 2147483648 = 1073741824, that is 0x40000000.
    return static_cast<uint32_t>(magnitude * 2147483648.0);
}

// Yields 255 when the peak has no usable encoding, including a zeroed entry. Real levels lie
// between 1 and 193, so 255 cannot be mistaken for one.
uint8_t level_of(const zaz_signal_presence_peak& p) {
    if (p.encoding == 0 || p.encoding > 65) {
        return 255;
    }
    return zaz_pcm32_to_half_neg_dbfs(peak_as_pcm32(p));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Processing side
// ---------------------------------------------------------------------------------------------

zaz_txflow_status_entry* zaz_txflow_processing_status_on_network(zaz_device* d, uint16_t flow,
                                                                 uint32_t network) {
    return tx_entry(d, d->status_processing, flow, network);
}

zaz_rxflow_status_entry* zaz_rxflow_processing_status_on_network(zaz_device* d, uint16_t flow,
                                                                 uint32_t network) {
    return rx_entry(d, d->status_processing, flow, network);
}

bool zaz_txflow_update_status_on_network__processing(zaz_thread*, zaz_txflow* flow,
                                                     uint32_t network) {
    zaz_device* d = flow->device;
    const zaz_txflow_config* c = flow->config;
    zaz_txflow_status_entry* e = tx_entry(d, d->status_processing, flow->index, network);
    // The order of the tests matters: the network's address is read only after network_in_config
    // has accepted the index. A transmit flow that is configured and has an address is ACTIVE at
    // once, whereas a receive flow must first see packets.
    if (!zaz_txflow_is_configured(c)) {
        e->status = ZAZ_FLOW_STATUS_NONE;
    } else if (!network_in_config(network, c->num_networks) ||
               vel_sockaddr_is_zero_addr(&c->networks[network]->address)) {
        e->status = ZAZ_FLOW_STATUS_INERT;
    } else {
        e->status = ZAZ_FLOW_STATUS_ACTIVE;
    }
    const bool encrypted = c->encrypted != 0;
    // Computed after the status, since any status other than ACTIVE forces NOT_ACTIVE.
    e->encryption_state = encryption_state(e->status, encrypted, tx_key_in_place(c));
    return encrypted;
}

bool zaz_rxflow_update_status_on_network__processing(zaz_thread*, zaz_rxflow* flow,
                                                     uint32_t network) {
    zaz_device* d = flow->device;
    const zaz_rxflow_config* c = flow->config;
    zaz_rxflow_status_entry* e = rx_entry(d, d->status_processing, flow->index, network);
    if (!zaz_rxflow_is_configured(c)) {
        e->status = ZAZ_FLOW_STATUS_NONE;
    } else if (!network_in_config(network, c->num_networks) ||
               vel_sockaddr_is_zero_addr(&c->networks[network]->address)) {
        e->status = ZAZ_FLOW_STATUS_INERT;
    } else {
        // A configured receive flow starts INACTIVE; zaz_device_update_rxflow_statuses__processing
        // makes it ACTIVE once packets have been counted.
        e->status = ZAZ_FLOW_STATUS_INACTIVE;
    }
    e->encryption_state = ZAZ_ENCRYPTION_STATE_NOT_ACTIVE;
    // Dropping key_ready means an encrypted flow that becomes active shows WAITING_KEY until a key
    // is marked ready again.
    e->key_ready = 0;
    return c->encrypted != 0;
}

bool zaz_rxflow_init_status_on_network__processing(zaz_thread* t, zaz_rxflow* flow,
                                                   uint32_t network) {
    // The status update alone keeps the error counters; initialising also zeroes them on the
    // processing side. The result still tells whether the flow is encrypted.
    const bool encrypted = zaz_rxflow_update_status_on_network__processing(t, flow, network);
    zaz_rxflow_init_error_counters_on_network__processing(t, flow, network);
    return encrypted;
}

void zaz_rxflow_init_error_counters_on_network__processing(zaz_thread*, zaz_rxflow* flow,
                                                           uint32_t network) {
    zaz_device* d = flow->device;
    zero_errors(rx_entry(d, d->status_processing, flow->index, network));
}

// Walks the device's networks rather than the flow's configured ones, so entries left from a
// configuration with more networks are reset too.
void zaz_device_clear_txflow_status__processing(zaz_thread*, zaz_txflow* flow) {
    zaz_device* d = flow->device;
    for (uint32_t n = 0; n < zaz_device_num_networks(d); ++n) {
        zaz_txflow_status_entry* e = tx_entry(d, d->status_processing, flow->index, n);
        e->status = ZAZ_FLOW_STATUS_NONE;
        e->encryption_state = ZAZ_ENCRYPTION_STATE_NOT_ACTIVE;
    }
}

// Also drops error flags and counters not yet transferred. The control-side copy keeps its old
// values until the next transfer.
void zaz_device_clear_rxflow_status__processing(zaz_thread*, zaz_rxflow* flow) {
    zaz_device* d = flow->device;
    for (uint32_t n = 0; n < zaz_device_num_networks(d); ++n) {
        zaz_rxflow_status_entry* e = rx_entry(d, d->status_processing, flow->index, n);
        e->status = ZAZ_FLOW_STATUS_NONE;
        e->encryption_state = ZAZ_ENCRYPTION_STATE_NOT_ACTIVE;
        zero_errors(e);
    }
}

void zaz_txflow_transfer_status_on_network__processing(zaz_thread*, zaz_txflow* flow,
                                                       uint32_t network) {
    // Publishes the status of one entry without a full transfer; the encryption state is not
    // copied here.
    zaz_device* d = flow->device;
    tx_entry(d, d->status_control, flow->index, network)->status =
        tx_entry(d, d->status_processing, flow->index, network)->status;
}

void zaz_rxflow_transfer_status_on_network__processing(zaz_thread*, zaz_rxflow* flow,
                                                       uint32_t network) {
    // Overwrites the control-side flags and current counters instead of merging them, and leaves
    // the processing side as it was. The accumulated counters are not touched.
    zaz_device* d = flow->device;
    const zaz_rxflow_status_entry* p = rx_entry(d, d->status_processing, flow->index, network);
    zaz_rxflow_status_entry* c = rx_entry(d, d->status_control, flow->index, network);
    c->status = p->status;
    c->error_flags = p->error_flags;
    std::memcpy(c->current, p->current, sizeof c->current);
}

// Switches receive flows between INACTIVE and ACTIVE by whether packets arrived since the last
// call. With packets_seen at 3, an INACTIVE entry becomes ACTIVE and the count returns to 0; if
// the next call still finds 0, it goes back to INACTIVE. NONE and INERT entries keep their status.
void zaz_device_update_rxflow_statuses__processing(zaz_thread* t) {
    zaz_device* d = t->device;
    if (d->rxflows == nullptr) {
        return;
    }
    // Each thread works on its own range of flows, from first up to this end.
    const uint32_t end = zaz_internal::share_end(t->rx, zaz_device_num_rxflows(d));
    for (uint32_t f = t->rx.first; f < end; ++f) {
        const zaz_rxflow_config* c = d->rxflows[f]->config;
        for (uint32_t n = 0; n < zaz_device_num_networks(d); ++n) {
            zaz_rxflow_status_entry* e = rx_entry(d, d->status_processing, f, n);
            const uint32_t old_status = e->status;
            const uint32_t old_state = e->encryption_state;
            if (e->status == ZAZ_FLOW_STATUS_INACTIVE && e->packets_seen != 0) {
                e->status = ZAZ_FLOW_STATUS_ACTIVE;
            } else if (e->status == ZAZ_FLOW_STATUS_ACTIVE && e->packets_seen == 0) {
                e->status = ZAZ_FLOW_STATUS_INACTIVE;
            }
            // Uses the status just decided, so an encrypted flow that turns ACTIVE without a key
            // moves to WAITING_KEY in the same pass.
            e->encryption_state = encryption_state(e->status, c->encrypted != 0, e->key_ready != 0);
            // Comparing with the values from before the pass raises the event only on a real
            // change, not on each pass over a steady flow.
            if (e->status != old_status || e->encryption_state != old_state) {
                t->collecting_event_flags |= ZAZ_DEVICE_EVENT_RXFLOW_STATUSES_CHANGED;
            }
            // Starts the next measuring interval. Without the reset, a flow that once received
            // packets would never fall back to INACTIVE.
            e->packets_seen = 0;
        }
    }
}

// Publishes this thread's share of the processing-side statuses in the control-side block and
// hands over its event flags. It is the thread's half of zaz_device_transfer_status__control,
// which reads the results after its wait succeeds.
void zaz_device_transfer_status__processing(zaz_thread* t, const zaz_status_timestamp* timestamp) {
    zaz_device* d = t->device;
    const uint32_t nets = zaz_device_num_networks(d);
    if (d->txflows != nullptr) {
        const uint32_t end = zaz_internal::share_end(t->tx, zaz_device_num_txflows(d));
        for (uint32_t f = t->tx.first; f < end; ++f) {
            for (uint32_t n = 0; n < nets; ++n) {
                *tx_entry(d, d->status_control, f, n) = *tx_entry(d, d->status_processing, f, n);
            }
        }
    }
    if (d->rxflows != nullptr) {
        const uint32_t end = zaz_internal::share_end(t->rx, zaz_device_num_rxflows(d));
        for (uint32_t f = t->rx.first; f < end; ++f) {
            for (uint32_t n = 0; n < nets; ++n) {
                zaz_rxflow_status_entry* p = rx_entry(d, d->status_processing, f, n);
                zaz_rxflow_status_entry* c = rx_entry(d, d->status_control, f, n);
                // Fields are copied one by one, because the control side keeps its own accumulated
                // counters in the same entry and a whole-entry copy would overwrite them.
                c->status = p->status;
                c->encryption_state = p->encryption_state;
                // Error flags stick on the control side until they are cleared there. With 0x1
                // stored and 0x4 new, the result is 0x5 and an event is noted; a repeated 0x1
                // changes nothing and raises none.
                const uint16_t merged = static_cast<uint16_t>(c->error_flags | p->error_flags);
                if (merged != c->error_flags) {
                    t->collecting_event_flags |= ZAZ_DEVICE_EVENT_RXFLOW_ERROR_FLAGS_CHANGED;
                }
                c->error_flags = merged;
                p->error_flags = 0;
                // The current counters are replaced and then zeroed at the source, so each
                // transfer carries only what happened since the last one. Without the zeroing, the
                // control side would add the same errors to its totals again.
                std::memcpy(c->current, p->current, sizeof c->current);
                std::memset(p->current, 0, sizeof p->current);
            }
        }
    }
    // Handing over by assignment and then clearing separates this interval's events from those
    // collected afterwards. The control side zeroes event_flags after reading them.
    t->event_flags = t->collecting_event_flags;
    t->collecting_event_flags = 0;
    // A null timestamp stores a zeroed one, so an old time is not left beside new data. The field
    // is shared by the whole device, so the last thread to transfer decides it.
    d->status_control->timestamp = timestamp != nullptr ? *timestamp : zaz_status_timestamp{};
}

// ---------------------------------------------------------------------------------------------
// Control side
// ---------------------------------------------------------------------------------------------

zaz_flow_status zaz_txflow_status_on_network(const zaz_txflow* flow, uint32_t network) {
    // Reads the control-side copy, so a change on the processing side shows up only after a
    // transfer.
    const zaz_device* d = flow->device;
    return tx_entry(d, d->status_control, flow->index, network)->status;
}

zaz_flow_status zaz_rxflow_status_on_network(const zaz_rxflow* flow, uint32_t network) {
    const zaz_device* d = flow->device;
    return rx_entry(d, d->status_control, flow->index, network)->status;
}

uint16_t zaz_rxflow_error_flags_on_network(const zaz_rxflow* flow, uint32_t network) {
    const zaz_device* d = flow->device;
    return rx_entry(d, d->status_control, flow->index, network)->error_flags;
}

uint32_t zaz_rxflow_accumulated_error_counter_on_network(const zaz_rxflow* flow, uint32_t network,
                                                         uint32_t type) {
    // An unknown type gives 0, which a caller cannot tell from a counter that is at zero.
    if (type >= ZAZ_RXFLOW_ERROR_COUNT) {
        return 0;
    }
    const zaz_device* d = flow->device;
    return rx_entry(d, d->status_control, flow->index, network)->accumulated[type];
}

vel_error_t zaz_device_get_rxflow_current_error_counters(const zaz_device* d, uint32_t type,
                                                         uint32_t* count, uint32_t* out) {
    // Reads one error type across the flat array of all flows and networks. On entry *count is the
    // room in out, on return the total number of entries.
    if (d == nullptr || count == nullptr || out == nullptr || type >= ZAZ_RXFLOW_ERROR_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint32_t n = d->status_control->rx != nullptr ? uint32_t{zaz_device_num_networks(d)} *
                                                              zaz_device_num_rxflows(d)
                                                        : 0;
    // With 2 networks, 3 flows and room for 4, four values are copied and *count becomes 6, which
    // tells the caller how much room is needed.
    const uint32_t copied = *count < n ? *count : n;
    for (uint32_t i = 0; i < copied; ++i) {
        out[i] = d->status_control->rx[i].current[type];
    }
    *count = n;
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_flow_status__control(zaz_device* d, uint32_t direction, uint16_t flow,
                                                uint32_t network, zaz_flow_status status,
                                                bool raise) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const bool tx = zaz_internal::is_tx(direction);
    vel_log(d->log, VEL_LOGLEVEL_DEBUG, "%s(%s,%d,%d,%s,%s): starting\n",
            "zaz_device_set_flow_status__control", zaz_internal::dir_name(direction),
            static_cast<int>(flow), static_cast<int>(network), zaz_flow_status_to_string(status),
            bool_name(raise));
    if (tx) {
        // The flow index is checked before its configuration is read, and the network must be one
        // the flow is configured for, not merely one the device has.
        if (d->txflows == nullptr || flow >= zaz_device_num_txflows(d) ||
            !network_in_config(network, d->txflows[flow]->config->num_networks)) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        zaz_txflow_status_entry* e = tx_entry(d, d->status_control, flow, network);
        // An unchanged status returns before the event code, so setting the same value twice
        // notifies once at most.
        if (e->status == status) {
            return VEL_ERR_SUCCESS;
        }
        e->status = status;
    } else {
        if (d->rxflows == nullptr || flow >= zaz_device_num_rxflows(d) ||
            !network_in_config(network, d->rxflows[flow]->config->num_networks)) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        zaz_rxflow_status_entry* e = rx_entry(d, d->status_control, flow, network);
        if (e->status == status) {
            return VEL_ERR_SUCCESS;
        }
        e->status = status;
    }
    // Passing false for immediate lets the event wait for the event loop when the device defers
    // events.
    if (raise) {
        zaz_device_set_event_flags__control(d,
                                            tx ? ZAZ_DEVICE_EVENT_TXFLOW_STATUSES_CHANGED
                                               : ZAZ_DEVICE_EVENT_RXFLOW_STATUSES_CHANGED,
                                            false);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_rxflow_error_flags__control(zaz_device* d, uint16_t flow,
                                                       uint32_t network, uint16_t flags,
                                                       bool raise) {
    if (d == nullptr || d->rxflows == nullptr || flow >= zaz_device_num_rxflows(d) ||
        network >= zaz_device_num_networks(d)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_rxflow_status_entry* e = rx_entry(d, d->status_control, flow, network);
    if (e->error_flags == flags) {
        return VEL_ERR_SUCCESS;
    }
    // Replaces the flags instead of adding to them, so passing 0 clears the entry. Clearing counts
    // as a change and can raise the event too.
    e->error_flags = flags;
    if (raise) {
        zaz_device_set_event_flags__control(d, ZAZ_DEVICE_EVENT_RXFLOW_ERROR_FLAGS_CHANGED, false);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_rxflow_accumulated_error_counter__control(zaz_device* d, uint16_t flow,
                                                                     uint32_t network,
                                                                     uint32_t type,
                                                                     uint32_t value) {
    if (d == nullptr || d->rxflows == nullptr || flow >= zaz_device_num_rxflows(d) ||
        network >= zaz_device_num_networks(d) || type >= ZAZ_RXFLOW_ERROR_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Overwrites the total; later transfers continue from this value. No event is raised.
    rx_entry(d, d->status_control, flow, network)->accumulated[type] = value;
    return VEL_ERR_SUCCESS;
}

// Clears the control-side copy and raises no event. Flags still waiting on the processing side
// come back with the next transfer.
vel_error_t zaz_device_clear_rxflow_error_flags__control(zaz_device* d) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->status_control->rx != nullptr) {
        const uint32_t n = uint32_t{zaz_device_num_networks(d)} * zaz_device_num_rxflows(d);
        for (uint32_t i = 0; i < n; ++i) {
            d->status_control->rx[i].error_flags = 0;
        }
    }
    return VEL_ERR_SUCCESS;
}

// Resets one error type for all flows and networks. The current counters stay, so the values of
// the last transfer can still be read.
vel_error_t zaz_device_clear_rxflow_accumulated_error_counters__control(zaz_device* d,
                                                                        uint32_t type) {
    if (d == nullptr || type >= ZAZ_RXFLOW_ERROR_COUNT) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->status_control->rx != nullptr) {
        const uint32_t n = uint32_t{zaz_device_num_networks(d)} * zaz_device_num_rxflows(d);
        for (uint32_t i = 0; i < n; ++i) {
            d->status_control->rx[i].accumulated[type] = 0;
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_transfer_status__control(zaz_device* d, const vel_utime* timeout,
                                                bool immediate) {
    static const char* const fn = "zaz_device_transfer_status__control";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Without processing threads there is nobody to answer the request.
    if (d->num_threads == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: status update needed (%ld)!\n", fn, 0L);
    uint32_t collected = 0;
    for (uint32_t i = 0; i < d->num_threads; ++i) {
        zaz_thread* t = d->threads[i];
        // Threads are asked one after another, each finishing before the next is posted, so their
        // writes to the control-side block do not overlap. The first failure ends the transfer
        // before any counters are accumulated.
        vel_error_t err = post_and_wait(d, t, ZAZ_ACTION_TRANSFER_STATUSES, timeout);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // Read only after the wait has succeeded, when the thread has handed its flags over.
        // Zeroing them keeps the same events from being reported twice.
        collected |= t->event_flags;
        t->event_flags = 0;
    }
    if (d->status_control->rx != nullptr) {
        const uint32_t n = uint32_t{zaz_device_num_networks(d)} * zaz_device_num_rxflows(d);
        for (uint32_t i = 0; i < n; ++i) {
            zaz_rxflow_status_entry* e = &d->status_control->rx[i];
            // Error types up to DROPPED_PACKETS are sums: a total of 10 with 3 new becomes 13.
            // This split depends on the order of the error constants, so a new type must be placed
            // in the matching range.
            for (uint32_t k = 0; k <= ZAZ_RXFLOW_ERROR_DROPPED_PACKETS; ++k) {
                e->accumulated[k] += e->current[k];
            }
            // From MAX_LATENCY on, the values are maxima: a stored 40 stays when the new value is
            // 25 and becomes 55 when it is 55. Adding them up would be meaningless.
            for (uint32_t k = ZAZ_RXFLOW_ERROR_MAX_LATENCY; k < ZAZ_RXFLOW_ERROR_COUNT; ++k) {
                if (e->current[k] > e->accumulated[k]) {
                    e->accumulated[k] = e->current[k];
                }
            }
        }
    }
    // Raised after the accumulation, so an event function that reads the counters sees the new
    // totals.
    if (collected != 0) {
        zaz_device_set_event_flags__control(d, collected, immediate);
    }
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: finished\n", fn);
    return VEL_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Networks
// ---------------------------------------------------------------------------------------------

vel_error_t zaz_device_set_network_interface__control(zaz_device* d, uint16_t network, bool present,
                                                      uint32_t interface_index,
                                                      uint32_t address_netorder, bool raise,
                                                      uint32_t* changed) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // In network byte order the first byte in memory is the first part of the dotted address, so
    // the bytes can be printed in order on any host.
    const auto* b = reinterpret_cast<const uint8_t*>(&address_netorder);
    vel_log(d->log, VEL_LOGLEVEL_NOTICE, "%s(%p,%u,%s,%u,%u.%u.%u.%u,%s)\n",
            "zaz_device_set_network_interface__control", static_cast<void*>(d), network,
            bool_name(present), interface_index, b[0], b[1], b[2], b[3], bool_name(raise));
    // Cleared before the network index is checked, so the caller gets a defined value even when
    // the index is rejected.
    if (changed != nullptr) {
        *changed = 0;
    }
    if (network >= zaz_device_num_networks(d)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_network* n = d->networks[network];
    // Presence and interface index are stored without notice; only a different address sets
    // *changed or raises the event.
    n->present = present ? 1 : 0;
    n->interface_index = interface_index;
    // Relaxed ordering makes the address itself atomic but orders nothing else: another thread
    // that sees the new address may not yet see the new presence or interface index.
    if (n->ipv4_address.load(std::memory_order_relaxed) != address_netorder) {
        n->ipv4_address.store(address_netorder, std::memory_order_relaxed);
        if (changed != nullptr) {
            *changed = 1;
        }
        if (raise) {
            zaz_device_set_event_flags__control(d, ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED, false);
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_network_interface_address__control(zaz_device* d, uint16_t network,
                                                              uint32_t address_netorder,
                                                              bool raise) {
    // Changes the address alone, leaving presence and interface index as they are.
    if (d == nullptr || network >= zaz_device_num_networks(d)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_network* n = d->networks[network];
    if (n->ipv4_address.load(std::memory_order_relaxed) != address_netorder) {
        n->ipv4_address.store(address_netorder, std::memory_order_relaxed);
        if (raise) {
            zaz_device_set_event_flags__control(d, ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED, false);
        }
    }
    return VEL_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------

void zaz_device_set_event_context(zaz_device* d, void* context) {
    if (d != nullptr) {
        d->event_context = context;
    }
}

void* zaz_device_get_event_context(const zaz_device* d) {
    return d != nullptr ? d->event_context : nullptr;
}

void zaz_device_set_event_fn(zaz_device* d, zaz_device_event_fn fn) {
    if (d != nullptr) {
        d->event_fn = fn;
    }
}

static void deliver_events(zaz_device* d) {
    // The event function gets this local copy, so clearing the pending flags does not alter what
    // it sees.
    const zaz_device_event event = d->event;
    // Cleared first: the event function may raise new events.
    d->event.flags = 0;
    if (event.flags != 0 && d->event_fn != nullptr) {
        d->event_fn(&event);
    }
}

// Collects events and decides when to report them: at once, or through an event-loop entry that
// runs zaz_device_postprocess_events__control. Deferral needs the device option and immediate
// being false.
void zaz_device_set_event_flags__control(zaz_device* d, uint32_t flags, bool immediate) {
    if (d == nullptr) {
        return;
    }
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s(%p,0x%x,%s): starting\n",
            "zaz_device_set_event_flags__control", static_cast<void*>(d), flags,
            bool_name(immediate));
    // Without an event function the flags are dropped, not stored, so a function installed later
    // does not hear of earlier events.
    if (d->event_fn == nullptr) {
        return;
    }
    // Flags merge until delivery: raising 0x1 and then 0x4 while deferred leads to one call with
    // 0x5.
    d->event.flags |= flags;
    if (!immediate && (d->options & ZAZ_DEVICE_OPTION_DEFER_EVENTS) != 0) {
        if (d->postproc_pending != 0) {
            return;  // the registered entry delivers these flags too
        }
        // If there is no loop or the entry cannot be added, control falls through to direct
        // delivery, so the event is not lost.
        vel_event_loop* loop = d->env != nullptr ? d->env->event_loop : nullptr;
        uint32_t handle = 0;
        if (loop != nullptr &&
            vel_event_loop_postproc_add(loop, &handle, zaz_device_postprocess_events__control, d) ==
                VEL_ERR_SUCCESS) {
            d->postproc_handle = handle;
            d->postproc_pending = 1;
            return;
        }
    }
    // An immediate event also delivers flags that were waiting. A registered entry stays in place;
    // when it runs and finds no flags, it does not call the event function.
    deliver_events(d);
}

void zaz_device_postprocess_events__control(int cause, vel_event_loop*, uint32_t, void* user) {
    auto* d = static_cast<zaz_device*>(user);
    if (d == nullptr) {
        return;
    }
    if (cause != VEL_EVENT_CAUSE_RUN) {
        // The loop is going away: the entry is gone, the flags stay pending.
        d->postproc_pending = 0;
        d->postproc_handle = 0;
        return;
    }
    // Must be reset before delivery. An event raised inside the event function would otherwise see
    // an entry as still pending, return early and have nothing left to deliver it.
    d->postproc_pending = 0;
    d->postproc_handle = 0;
    deliver_events(d);
}

// ---------------------------------------------------------------------------------------------
// Signal presence
// ---------------------------------------------------------------------------------------------

uint8_t zaz_pcm32_to_half_neg_dbfs(uint32_t peak) {
    // The highest set bit of the peak picks a row here, and the four bits below it pick the amount
    // to subtract. A smaller result means a louder signal.
    static const uint8_t kExponent[16] = {193, 181, 169, 157, 145, 132, 120, 108,
                                          96,  84,  72,  60,  48,  36,  24,  12};
    static const uint8_t kMantissa[16] = {0, 1, 2, 3, 4, 5, 6, 6, 7, 8, 8, 9, 10, 10, 11, 11};
    // Above the positive full scale is still full scale: the table has no row
    // for bit 31.
    if (peak > 0x7FFFFFFFu) {
        peak = 0x7FFFFFFFu;
    }
    // Besides giving quiet signals the fixed value 193, this guard keeps zero away from
    // __builtin_clz, where the result is undefined, and keeps k - 15 from going negative.
    if (peak < (1u << 15)) {
        return 193;
    }
    // k is the position of the highest set bit, from 15 to 30 after the two limits above, so the
    // row index runs from 0 to 15.
    const uint32_t k = 31u - static_cast<uint32_t>(__builtin_clz(peak));
    const uint32_t m = (peak >> (k - 4)) & 0xFu;
    // For 0x60000000, k is 30 and m is 8, giving 12 - 7 = 5; for 0x7FFFFFFF, m is 15, giving 12 -
    // 11 = 1. The smallest row value exceeds the largest subtraction, so the result cannot wrap.
    return static_cast<uint8_t>(kExponent[k - 15] - kMantissa[m]);
}

// Copies the peaks for the control side and zeroes the source, so the next transfer covers only a
// new interval. Zeroing also sets the encoding to 0, which level_of turns into 255 until a new
// peak is recorded.
void zaz_device_transfer_signal_presence__processing(zaz_thread* t) {
    zaz_device* d = t->device;
    if (t->tx.signal_presence != 0 && d->tx_peaks_control != nullptr) {
        const uint32_t n = zaz_device_num_txchannels(d);
        std::memcpy(d->tx_peaks_control, d->tx_peaks_processing, n * sizeof(*d->tx_peaks_control));
        std::memset(d->tx_peaks_processing, 0, n * sizeof(*d->tx_peaks_processing));
    }
    if (t->rx.signal_presence != 0 && d->rx_peaks_control != nullptr) {
        const uint32_t n = zaz_device_num_rxchannels(d);
        std::memcpy(d->rx_peaks_control, d->rx_peaks_processing, n * sizeof(*d->rx_peaks_control));
        std::memset(d->rx_peaks_processing, 0, n * sizeof(*d->rx_peaks_processing));
    }
}

vel_error_t zaz_device_transfer_signal_presence__control(zaz_device* d, const vel_utime* timeout,
                                                         bool fetch) {
    static const char* const fn = "zaz_device_transfer_signal_presence__control";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: starting\n", fn);
    if (d->num_threads == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: signal presence update needed!\n", fn);
    // Without fetch, the levels are recomputed from the peaks already held on the control side and
    // no thread is asked.
    if (fetch) {
        for (uint32_t i = 0; i < d->num_threads; ++i) {
            zaz_thread* t = d->threads[i];
            // A thread that measures neither direction has nothing to hand over, so it is not made
            // to answer.
            if (t->tx.signal_presence == 0 && t->rx.signal_presence == 0) {
                continue;
            }
            vel_error_t err = post_and_wait(d, t, ZAZ_ACTION_TRANSFER_SIGNAL_PRESENCE, timeout);
            if (err != VEL_ERR_SUCCESS) {
                return err;
            }
        }
    }
    // The null test on tx_levels stands for the peaks too: whoever allocates the levels must also
    // provide tx_peaks_control. The same holds for the receive loop.
    for (uint32_t i = 0; d->tx_levels != nullptr && i < zaz_device_num_txchannels(d); ++i) {
        d->tx_levels[i] = level_of(d->tx_peaks_control[i]);
    }
    for (uint32_t i = 0; d->rx_levels != nullptr && i < zaz_device_num_rxchannels(d); ++i) {
        d->rx_levels[i] = level_of(d->rx_peaks_control[i]);
    }
    // Must follow both conversions, because it replaces receive levels with finished transmit
    // levels. A receive channel with tx_loopback_index 1 shows tx_levels[1] instead of its own
    // peak.
    if (zaz_internal::has_capability(d, ZAZ_CAPABILITY_RX_LOOPBACK) &&
        (d->device_flags & ZAZ_DEVICE_FLAG_RX_LOOPBACK_SIGNAL_PRESENCE) != 0 &&
        d->rx_levels != nullptr && d->tx_levels != nullptr) {
        for (uint32_t i = 0; i < zaz_device_num_rxchannels(d); ++i) {
            const uint16_t tx = d->rxchannels[i]->tx_loopback_index;
            if (tx != ZAZ_NO_CHANNEL && tx < zaz_device_num_txchannels(d)) {
                d->rx_levels[i] = d->tx_levels[tx];
            }
        }
    }
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: finished\n", fn);
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_get_signal_presence(const zaz_device* d, uint32_t direction, uint32_t* count,
                                           uint8_t* levels) {
    if (d == nullptr || count == nullptr || levels == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!zaz_internal::has_capability(d, ZAZ_CAPABILITY_SIGNAL_PRESENCE)) {
        return VEL_ERR_NOTSUPPORTED;
    }
    const bool tx = zaz_internal::is_tx(direction);
    const uint8_t* source = tx ? d->tx_levels : d->rx_levels;
    uint32_t n = tx ? zaz_device_num_txchannels(d) : zaz_device_num_rxchannels(d);
    // A direction without levels is reported as success with a count of 0.
    if (source == nullptr) {
        n = 0;
    }
    // Here *count returns the number of levels copied, not the number available: room for 8 with
    // 64 channels gives 8. This differs from zaz_device_get_rxflow_current_error_counters.
    if (*count < n) {
        n = *count;
    }
    *count = n;
    if (n != 0) {
        std::memcpy(levels, source, n);
    }
    return VEL_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Timer statistics
// ---------------------------------------------------------------------------------------------

static void raise_max(zaz_timer_stats* s, uint32_t gap, uint32_t duration) {
    if (gap > s->gap) {
        s->gap = gap;
    }
    if (duration > s->duration) {
        s->duration = duration;
    }
}

void zaz_device_add_timer_stat__control(zaz_device* d, uint32_t gap, uint32_t duration) {
    if (d != nullptr) {
        raise_max(&d->timer_stats_collecting, gap, duration);
    }
}

// Each thread collects in its own record, so threads do not write to a shared maximum.
void zaz_device_add_timer_stat__processing(zaz_thread* t, uint32_t gap, uint32_t duration) {
    if (t != nullptr) {
        raise_max(&t->timer_stats_collecting, gap, duration);
    }
}

// Publishes the maxima of the finished interval and starts again from zero; without the reset, one
// old peak would hide all smaller later ones.
void zaz_device_transfer_timer_stats__processing(zaz_thread* t) {
    t->timer_stats_handed_over = t->timer_stats_collecting;
    t->timer_stats_collecting = zaz_timer_stats{};
}

vel_error_t zaz_device_transfer_timer_stats__control(zaz_device* d, const vel_utime* timeout) {
    static const char* const fn = "zaz_device_transfer_timer_stats__control";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: starting\n", fn);
    if (d->num_threads == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    for (uint32_t i = 0; i < d->num_threads; ++i) {
        zaz_thread* t = d->threads[i];
        // post_and_wait makes the same test; doing it here as well returns before the update is
        // logged.
        if (t->pending.load(std::memory_order_acquire) != ZAZ_INTERLOCK_IDLE) {
            return VEL_ERR_SYSTEM;
        }
        vel_log(d->log, VEL_LOGLEVEL_INFO, "%s: timer monitoring update needed!\n", fn);
        vel_error_t err = post_and_wait(d, t, ZAZ_ACTION_TRANSFER_TIMER_STATS, timeout);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // The control side's own record moves over only after all threads have succeeded. After a
    // failure it goes on collecting, and the values handed over earlier remain readable.
    d->timer_stats_handed_over = d->timer_stats_collecting;
    d->timer_stats_collecting = zaz_timer_stats{};
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_get_timer_stat(const zaz_device* d, zaz_timer_stat* record) {
    if (d == nullptr || record == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // An unsupported statistic or thread kind leaves record->value unwritten, so callers must
    // check the result first.
    if (record->statistic != ZAZ_TIMER_STAT_MAX_GAP &&
        record->statistic != ZAZ_TIMER_STAT_MAX_DURATION) {
        return VEL_ERR_NOTSUPPORTED;
    }
    const zaz_timer_stats* s = nullptr;
    if (record->thread_kind == ZAZ_TIMER_STAT_THREAD_CONTROL) {
        s = &d->timer_stats_handed_over;
    } else if (record->thread_kind == ZAZ_TIMER_STAT_THREAD_PROCESSING) {
        // A single processing value is given only when there is exactly one thread. Otherwise the
        // value is 0 with success; zaz_device_get_timer_stats merges several threads.
        if (d->num_threads != 1) {
            record->value = 0;
            return VEL_ERR_SUCCESS;
        }
        s = &d->threads[0]->timer_stats_handed_over;
    } else {
        return VEL_ERR_NOTSUPPORTED;
    }
    record->value = record->statistic == ZAZ_TIMER_STAT_MAX_GAP ? s->gap : s->duration;
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_get_timer_stats(const zaz_device* d, uint32_t* rate, uint32_t* count,
                                       zaz_timer_stat* records) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (rate != nullptr) {
        *rate = d->timer_stats_rate;
    }
    zaz_timer_stats processing{};
    // Takes the worst case over all threads: gaps of 120 and 90 give 120. With no threads both
    // processing values stay 0.
    for (uint32_t i = 0; i < d->num_threads; ++i) {
        raise_max(&processing, d->threads[i]->timer_stats_handed_over.gap,
                  d->threads[i]->timer_stats_handed_over.duration);
    }
    const zaz_timer_stat all[4] = {
        {ZAZ_TIMER_STAT_THREAD_CONTROL, ZAZ_TIMER_STAT_MAX_GAP, d->timer_stats_handed_over.gap},
        {ZAZ_TIMER_STAT_THREAD_CONTROL, ZAZ_TIMER_STAT_MAX_DURATION,
         d->timer_stats_handed_over.duration},
        {ZAZ_TIMER_STAT_THREAD_PROCESSING, ZAZ_TIMER_STAT_MAX_GAP, processing.gap},
        {ZAZ_TIMER_STAT_THREAD_PROCESSING, ZAZ_TIMER_STAT_MAX_DURATION, processing.duration},
    };
    // A null count lets a caller ask for the rate alone.
    if (count == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    if (records != nullptr) {
        // On entry *count limits how many records are written, but it returns as 4: room for 2
        // gets the two control-thread records and a count of 4. Without a records array it returns
        // as 0.
        for (uint32_t i = 0; i < *count && i < 4; ++i) {
            records[i] = all[i];
        }
        *count = 4;
    } else {
        *count = 0;
    }
    return VEL_ERR_SUCCESS;
}
