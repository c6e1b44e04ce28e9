// Flow configuration of the packet-engine device: configure, re-apply,
// re-address and invalidate, each prepared in the direction's staging
// configuration with its sockets and handed over by interlocked action.
//
// Between two operations both staging configurations are clear and their
// socket wrappers empty (or shared with nobody): every path below ends by
// restoring that, whatever failed.
#include <cstdio>
#include <cstring>

#include "libs/audio_tools/veva_bandwidth.h"
#include "platform/vel_log.h"
#include "platform/vel_print.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_flow_socket.h"
#include "zaz_model/zaz_actions.h"

namespace {

// Size of the stack buffers that take a configuration rendered as text for log messages; it is
// handed to each formatter as the buffer's size.
constexpr size_t kConfigText = 1024;

// Gives the transport's table entry, or null when the number is ZAZ_TRANSPORT_NONE or not below
// SAPE_TRANSPORT_COUNT, so the array is not indexed out of range. A non-null result does not say
// that the transport runs: paths that set something up also test `active`.
const sape_transport* transport_of(const sape_device* d, uint32_t transport) {
    if (transport == ZAZ_TRANSPORT_NONE || transport >= SAPE_TRANSPORT_COUNT) {
        return nullptr;
    }
    return &d->transports[transport];
}

// Only VTPv3 carries encrypted audio; a flow marked encrypted is never sent
// or taken in the clear.
bool transport_can_encrypt(uint32_t transport) {
    return transport == ZAZ_TRANSPORT_VTPV3;
}

// An all-zero address marks a network the flow does not use. Transmit configuration skips such a
// network, and re-addressing a network to zero leaves it without a socket.
bool usable_address(const vel_sockaddr* sa) {
    return !vel_sockaddr_is_zero_addr(sa);
}

// The device's own count bounds the loops over staging and current records, whatever count a
// caller's configuration carries.
uint16_t nets_of(const sape_device* d) {
    return d->base.permanent_limits.num_networks;
}

// The encoding is turned into its bit width first, because the library function takes the width
// and not the encoding number. The result is in bytes per second, the unit both bandwidth checks
// add up.
uint32_t flow_bytes_per_sec(uint32_t slots, uint32_t encoding, uint32_t rate, uint32_t fpp) {
    return veva_eth_bytes_per_sec(slots, veva_eth_encoding_bits(encoding), rate, fpp);
}

// The flow configurations carry no flow-group handle yet; every encrypted
// flow is taken as group 0 until they do.
template <typename C>
uint32_t flow_group_of(const C*) {
    return 0;
}

// Writes the whole block: it is reset first, so nothing from an earlier use survives, then the
// session supplies the slots and says which one is active. Without a session the reset block is
// the result.
void fill_block_from_session(encryption_session* s, zaz_flow_encryption* block) {
    *block = zaz_flow_encryption{};
    if (s == nullptr) {
        return;
    }
    encryption_session__get_session_data(s, block->slots);
    encryption_session__get_active_slot(s, &block->active_slot);
}

// Must hold before `txflows[flow]` is read: the array may be absent, and valid indexes end at
// num_txflows - 1. With 32 flows, 31 passes and 32 is refused.
bool tx_flow_ok(const sape_device* d, uint16_t flow) {
    return d->base.txflows != nullptr && flow < d->base.permanent_limits.num_txflows;
}
// Tested against the receive array and count, since the two directions have separate limits: an
// index that is good for one may be out of range for the other.
bool rx_flow_ok(const sape_device* d, uint16_t flow) {
    return d->base.rxflows != nullptr && flow < d->base.permanent_limits.num_rxflows;
}

// What a flow operation needs of one direction's records, so that one body
// serves transmit and receive flows.
struct tx_side {
    using config = sape_txflow_config;
    static constexpr uint32_t direction = ZAZ_DIRECTION_TX;
    // Reads the device's field anew at each call. A successful hand-over exchanges the records, so
    // a pointer taken before it then names the live configuration; call this again before cleaning
    // up.
    static zaz_txflow_config*& staging(zaz_device* b) { return b->tx_staging; }
    // Follows the flow record to its present configuration, so the answer changes with a hand-over
    // just as `staging` does.
    static config* current(zaz_device* b, uint16_t flow) {
        return sape_txcfg(b->txflows[flow]->config);
    }
    static config* view(zaz_txflow_config* c) { return sape_txcfg(c); }
    static SapeSocketWrapper* socket(config* c, uint16_t n) {
        return sape_txnet(c->base.networks[n])->socket;
    }
    static void copy(config* to, config* from) { zaz_txflow_config_copy(&to->base, &from->base); }
    // The encryption block is compared on its own as well, so that a changed block alone is enough
    // to make a re-apply go through.
    static bool differs(config* a, config* b) {
        return zaz_txflow_config_compare(&a->base, &b->base) != 0 ||
               zaz_txflow_encryption_compare(&a->base.encryption, &b->base.encryption) != 0;
    }
    static void clear(zaz_txflow_config* c) { zaz_txflow_config_clear(c); }
    // `what` selects the phase: SAPE_TRANSPORT_SETUP prepares the record's transport context,
    // SAPE_TRANSPORT_TEARDOWN releases the context of a record that is out of use.
    static vel_error_t update(const sape_transport* t, sape_device* d, zaz_thread* owner, config* c,
                              uint32_t what) {
        return t->txflow_update(d, owner, c, what);
    }
    static bool flow_ok(const sape_device* d, uint16_t flow) { return tx_flow_ok(d, flow); }
    static bool configured(config* c) { return zaz_txflow_is_configured(&c->base); }
    static vel_error_t validate_address(const zaz_device* b, uint16_t flow, uint16_t network,
                                        const vel_sockaddr* address) {
        return zaz_device_set_txflow_address_validate(b, flow, network, address);
    }
    static void copy_address(config* c, uint16_t network, const vel_sockaddr* address) {
        zaz_txflow_address_copy(&c->base.networks[network]->address, address);
    }
    static void to_string(config* c, char* buf, size_t size) {
        zaz_txflow_config_to_string(&c->base, buf, size);
    }
    // Leaves the encryption block out, unlike `differs`: a re-addressing takes the block unchanged
    // from the current record, so only the rest can differ.
    static bool config_differs(config* a, config* b) {
        return zaz_txflow_config_compare(&a->base, &b->base) != 0;
    }
    // Opening and closing share one hook on the transmit side. It goes by what the record says, so
    // the record must already hold the new address when this is called.
    static vel_error_t open_socket(const sape_transport* t, sape_device* d, uint32_t id,
                                   config* c) {
        return t->tx_socket_update(d, id, c);
    }
    // The socket hook closes a cleared record's sockets.
    static constexpr bool close_after_clear = true;
    // Expects a record that has been cleared already; with the address still in place the same
    // hook would be asked to update the socket instead of closing it.
    static void close_socket(const sape_transport* t, sape_device* d, uint32_t id, config* c) {
        t->tx_socket_update(d, id, c);
    }
    static void log_socket_failed(zaz_device* b, const char* fn, uint16_t flow, const char* text,
                                  uint16_t n, vel_error_t err) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s(%u): Error updating socket  '%s': error updating socket on "
                "network %d: %s\n",
                fn, flow, text, n, vel_error_get_name(err));
    }
    static constexpr const char* name = "tx";
    static sape_txflow* flow_record(zaz_device* b, uint16_t flow) {
        return sape_tx(b->txflows[flow]);
    }
    static bool has_update(const sape_transport* t) { return t->txflow_update != nullptr; }
};

// Receive counterpart of `tx_side`. The templates below use the members of both by name, so a
// member added to one is needed in the other too. The real difference lies in the sockets: receive
// has separate hooks for opening and closing, and needs the opposite order of closing and
// clearing.
struct rx_side {
    using config = sape_rxflow_config;
    static constexpr uint32_t direction = ZAZ_DIRECTION_RX;
    static zaz_rxflow_config*& staging(zaz_device* b) { return b->rx_staging; }
    static config* current(zaz_device* b, uint16_t flow) {
        return sape_rxcfg(b->rxflows[flow]->config);
    }
    static config* view(zaz_rxflow_config* c) { return sape_rxcfg(c); }
    static SapeSocketWrapper* socket(config* c, uint16_t n) {
        return sape_rxnet(c->base.networks[n])->socket;
    }
    static void copy(config* to, config* from) { zaz_rxflow_config_copy(&to->base, &from->base); }
    static bool differs(config* a, config* b) {
        return zaz_rxflow_config_compare(&a->base, &b->base) != 0 ||
               zaz_rxflow_encryption_compare(&a->base.encryption, &b->base.encryption) != 0;
    }
    static void clear(zaz_rxflow_config* c) { zaz_rxflow_config_clear(c); }
    static vel_error_t update(const sape_transport* t, sape_device* d, zaz_thread* owner, config* c,
                              uint32_t what) {
        return t->rxflow_update(d, owner, c, what);
    }
    static bool flow_ok(const sape_device* d, uint16_t flow) { return rx_flow_ok(d, flow); }
    static bool configured(config* c) { return zaz_rxflow_is_configured(&c->base); }
    static vel_error_t validate_address(const zaz_device* b, uint16_t flow, uint16_t network,
                                        const vel_sockaddr* address) {
        return zaz_device_set_rxflow_address_validate(b, flow, network, address);
    }
    static void copy_address(config* c, uint16_t network, const vel_sockaddr* address) {
        zaz_rxflow_address_copy(&c->base.networks[network]->address, address);
    }
    static void to_string(config* c, char* buf, size_t size) {
        zaz_rxflow_config_to_string(&c->base, buf, size);
    }
    static bool config_differs(config* a, config* b) {
        return zaz_rxflow_config_compare(&a->base, &b->base) != 0;
    }
    static vel_error_t open_socket(const sape_transport* t, sape_device* d, uint32_t id,
                                   config* c) {
        return t->rx_socket_initialise(d, id, c);
    }
    // Leaving a multicast group needs the record's address: closed before
    // the record is cleared.
    static constexpr bool close_after_clear = false;
    static void close_socket(const sape_transport* t, sape_device* d, uint32_t id, config* c) {
        t->rx_socket_invalidate(d, id, c);
    }
    static void log_socket_failed(zaz_device* b, const char* fn, uint16_t flow, const char* text,
                                  uint16_t n, vel_error_t err) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s(%u): Error updating socket '%s': error updating socket on network "
                "%d: %s\n",
                fn, flow, text, n, vel_error_get_name(err));
    }
    static constexpr const char* name = "rx";
    static sape_rxflow* flow_record(zaz_device* b, uint16_t flow) {
        return sape_rx(b->rxflows[flow]);
    }
    static bool has_update(const sape_transport* t) { return t->rxflow_update != nullptr; }
};

// Lets the staging wrappers go without calling the transport's close hook. That suits sockets
// shared with the current record, which must stay open; a socket held by the staging record alone
// has to go through `close_socket`.
template <typename Side>
void empty_staging_wrappers(sape_device* d) {
    typename Side::config* st = Side::view(Side::staging(&d->base));
    for (uint16_t n = 0; n < nets_of(d); ++n) {
        sape_socket_set_invalid(Side::socket(st, n));
    }
}

// The shared procedure of every re-apply: the staging record takes the
// flow's current configuration, `change` alters it, the transport rebuilds
// its context, the current sockets are shared in and the record is handed
// over.
template <typename Side, typename Change>
vel_error_t reapply(sape_device* d, uint16_t flow, bool compares, uint32_t type, Change change) {
    zaz_device* b = &d->base;
    typename Side::config* cur = Side::current(b, flow);
    const sape_transport* t = transport_of(d, cur->base.transport);
    // Refused before the staging record is touched, so this return owes no clean-up.
    if (t == nullptr || t->active == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    zaz_thread* owner = sape_device_flow_owner(d, Side::direction, flow);
    typename Side::config* st = Side::view(Side::staging(b));
    // The complete current configuration goes in first and `change` then overwrites its own part,
    // so whatever the change leaves alone keeps its present value.
    Side::copy(st, cur);
    // Assigned separately so that the staged record carries the flow's present block whatever the
    // copy helper covers; a change of slots must not lose the encryption.
    st->base.encryption = cur->base.encryption;
    change(st);
    vel_error_t err = VEL_ERR_SUCCESS;
    // Remembers that the setup succeeded, which decides on the teardown at the end. `err` cannot
    // serve for that: a failed hand-over sets it too, and then there is a context to tear down.
    bool prepared = false;
    // With `compares` set, a change that leaves the staged record equal to the current one
    // succeeds without a hand-over. Callers pass false when something outside the record changed,
    // such as a channel buffer: the records then compare equal although the context has to be
    // rebuilt.
    if (!compares || Side::differs(cur, st)) {
        err = Side::update(t, d, owner, st, SAPE_TRANSPORT_SETUP);
        prepared = err == VEL_ERR_SUCCESS;
        if (prepared) {
            // The addresses are unchanged, so the open sockets are shared instead of being made
            // again. This has to precede the hand-over, as the record goes live there and needs
            // its sockets by then.
            for (uint16_t n = 0; n < nets_of(d); ++n) {
                sape_socket_copy(Side::socket(cur, n), Side::socket(st, n));
            }
            // Say the current record is A and the staging one B. Success leaves B current and A in
            // staging, so the clean-up below clears A and tears down its context. On failure B is
            // still in staging, and its new context goes instead.
            err = zaz_device_apply_temp_flow_config(b, owner, type, Side::direction, flow);
            if (err == VEL_ERR_SUCCESS && b->num_threads == 0 &&
                Side::direction == ZAZ_DIRECTION_TX) {
                // No thread ran the exchange's hook: nothing else sends.
                sape_txflow_carry_stream(d, flow);
            }
        }
    }
    // After a successful hand-over the staging record is the flow's old one,
    // whose context is torn down here; after a failure it is the new one.
    Side::clear(Side::staging(b));
    // The current record goes on using these sockets, so the wrappers are emptied and not closed.
    // It also runs when nothing was prepared, which keeps the rule that staging is empty between
    // operations.
    empty_staging_wrappers<Side>(d);
    // The hook receives a record whose configuration has just been cleared, so a transport's
    // teardown cannot count on finding addresses or slots in it.
    if (prepared) {
        Side::update(t, d, owner, Side::view(Side::staging(b)), SAPE_TRANSPORT_TEARDOWN);
    }
    return err;
}

// Closes every socket the staging record holds and clears the record, in
// the order the direction's socket hook needs.
template <typename Side>
void close_staging(sape_device* d, const sape_transport* t, uint16_t flow) {
    typename Side::config* st = Side::view(Side::staging(&d->base));
    if constexpr (Side::close_after_clear) {
        Side::clear(&st->base);
    }
    // Runs over the device's full network count, so the close hook also meets networks that never
    // got a socket.
    for (uint16_t n = 0; n < nets_of(d); ++n) {
        Side::close_socket(t, d, sape_flow_id(flow, n), st);
    }
    if constexpr (!Side::close_after_clear) {
        Side::clear(&st->base);
    }
}

// The shared procedure of both invalidations; `reset` then zeroes the
// direction's own flow state.
template <typename Side, typename Reset>
vel_error_t invalidate(sape_device* d, uint16_t flow, Reset reset) {
    zaz_device* b = &d->base;
    if (!Side::flow_ok(d, flow)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Whatever is needed later is read before the invalidation. That moves the flow's
    // configuration out of the current record, after which `cur` no longer tells whether the flow
    // was configured or which transport it used.
    typename Side::config* cur = Side::current(b, flow);
    const bool was = Side::configured(cur);
    zaz_thread* owner = sape_device_flow_owner(d, Side::direction, flow);
    const uint32_t transport = cur->base.transport;
    vel_error_t err = zaz_device_invalidate_flow(b, Side::direction, flow);
    (void)err;
    auto* f = Side::flow_record(b, flow);
    // Done whether or not the flow was configured, so that no session outlives its flow, and only
    // after the invalidation, so that a running flow does not lose the session under it.
    if (f->session != nullptr) {
        encryption_session_manager__delete_session(d->settings.session_manager, &f->session);
    }
    // A flow that was not configured left nothing in staging to close. The call still returns
    // success, so a flow can be invalidated twice.
    if (was) {
        const sape_transport* t = transport_of(d, transport);
        // A configured record may name a transport outside the table, ZAZ_TRANSPORT_NONE for
        // example. Its sockets must be closed all the same, so the VTP entry's hooks are used.
        if (t == nullptr) {
            t = &d->transports[ZAZ_TRANSPORT_VTP];
        }
        close_staging<Side>(d, t, flow);
        // This path does not test `active` as the set-up paths do, so it asks whether the entry
        // has an update hook before calling it.
        if (Side::has_update(t)) {
            Side::update(t, d, owner, Side::view(Side::staging(b)), SAPE_TRANSPORT_TEARDOWN);
        }
    }
    // Comes after sockets and context are gone, and also runs for a flow that was not configured.
    reset(f);
    return VEL_ERR_SUCCESS;
}

// The shared procedure of both re-addressings: only the changed network's
// socket is made anew, the others are shared in from the current record.
template <typename Side>
vel_error_t set_address(zaz_device* b, uint16_t flow, uint16_t network, const vel_sockaddr* address,
                        const char* fn) {
    sape_device* d = sape_dev(b);
    // The flow index must be checked before `current`, which indexes the flow array directly.
    // Networks count from 0: with two of them, 0 and 1 are accepted and 2 is refused.
    if (b == nullptr || address == nullptr || !Side::flow_ok(d, flow) || network >= nets_of(d)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    typename Side::config* cur = Side::current(b, flow);
    // There is no address to change on a flow that was never set up; such a flow has to be
    // configured first.
    if (!Side::configured(cur)) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_error_t err = Side::validate_address(b, flow, network, address);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const sape_transport* t = transport_of(d, cur->base.transport);
    if (t == nullptr || t->active == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    zaz_thread* owner = sape_device_flow_owner(d, Side::direction, flow);
    typename Side::config* st = Side::view(Side::staging(b));
    Side::copy(st, cur);
    st->base.encryption = cur->base.encryption;
    Side::copy_address(st, network, address);
    // An address change needs no new transport context, so the setup hook is not run and the
    // current handler and context are borrowed. Until the end of the function both records point
    // at the same context, which is why no teardown is called here.
    st->packet_handler = cur->packet_handler;
    st->transport_context = cur->transport_context;
    char text[kConfigText];
    // Rendered now because the messages below quote the new address, and by then the record may
    // have changed places with the old one.
    Side::to_string(st, text, sizeof text);
    // Setting the address a network already has opens no socket and hands nothing over: `err`
    // stays VEL_ERR_SUCCESS and the clean-up below still empties the staging record.
    if (Side::config_differs(cur, st)) {
        // With networks 0 and 1 and a new address for 1, wrapper 0 is shared in from the current
        // record and wrapper 1 gets a fresh socket. Only the changed network can fail; the
        // networks after it then keep their empty wrappers, which the clean-up accepts.
        for (uint16_t n = 0; n < nets_of(d) && err == VEL_ERR_SUCCESS; ++n) {
            SapeSocketWrapper* sw = Side::socket(st, n);
            if (n != network) {
                sape_socket_copy(Side::socket(cur, n), sw);
            } else if (!usable_address(address)) {
                sape_socket_set_invalid(sw);
            } else {
                err = Side::open_socket(t, d, sape_flow_id(flow, n), st);
                if (err != VEL_ERR_SUCCESS) {
                    Side::log_socket_failed(b, fn, flow, text, n, err);
                }
            }
        }
        if (err == VEL_ERR_SUCCESS) {
            // Reached only when each network has its socket or is meant to have none. Until this
            // succeeds the flow keeps running on its old record and sockets.
            err = zaz_device_apply_temp_flow_config(b, owner, ZAZ_ACTION_FLOW_ADDRESS,
                                                    Side::direction, flow);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(b->log, VEL_LOGLEVEL_ERROR,
                        "%s(%u): Error setting %s flow address '%s': error applying temp config: "
                        "%s\n",
                        fn, flow, Side::name, text, vel_error_get_name(err));
            }
        }
    }
    // The changed network's socket in the staging record is the one nobody
    // else holds: the new one after a failure, the old one after a hand-over
    // (which exchanged the records: look the staging one up again).
    st = Side::view(Side::staging(b));
    // Same order rule as in `close_staging`, which cannot be called here: it would close the
    // sockets of all networks, and the current record still uses those of the unchanged ones.
    if (Side::close_after_clear) {
        Side::clear(&st->base);
    }
    // Looked up after the hand-over, so this is the wrapper the flow uses from now on, whichever
    // record ended up current.
    SapeSocketWrapper* now = Side::socket(Side::current(b, flow), network);
    for (uint16_t n = 0; n < nets_of(d); ++n) {
        SapeSocketWrapper* sw = Side::socket(st, n);
        if (n == network && !sape_socket_is_invalid(sw) && sape_socket_compare(sw, now) == 0) {
            Side::close_socket(t, d, sape_flow_id(flow, n), st);
        } else {
            // Sockets of the unchanged networks are shared with the current record, so their
            // wrappers merely let go; the close hook would cut off a running flow.
            sape_socket_set_invalid(sw);
        }
    }
    if (!Side::close_after_clear) {
        Side::clear(&st->base);
    }
    // The context stays with the current record. Dropping the borrowed pointers keeps a later
    // teardown of the staging record from releasing a context still in use.
    st->packet_handler = nullptr;
    st->transport_context = nullptr;
    return err;
}

}  // namespace

// Sets a transmit flow up in a fixed order: validation, transport, bandwidth, removal of the old
// configuration, session, staging record, sockets, hand-over. A refusal before the removal leaves
// an existing flow running; a failure after it leaves the flow unconfigured, as the old
// configuration is not put back.
vel_error_t sape_device_configure_txflow(zaz_device* b, uint16_t flow,
                                         const zaz_txflow_config* config) {
    static const char* const fn = "sape_device_configure_txflow";
    sape_device* d = sape_dev(b);
    if (b == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char text[kConfigText];
    // Rendered before validation because the failure message quotes it.
    zaz_txflow_config_to_string(config, text, sizeof text);
    vel_error_t err = zaz_device_configure_txflow_validate(b, flow, config);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s(%u): Error initialising tx flow config '%s': invalid configuration (%s)\n", fn,
                flow, text, vel_error_get_name(err));
        return err;
    }
    vel_log(b->log, VEL_LOGLEVEL_DEBUG, "%s: Configuring TX flow with transport=%d\n", fn,
            static_cast<int>(config->transport));
    const sape_transport* t = transport_of(d, config->transport);
    if (t == nullptr || t->active == 0) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s(%u): Error initialising tx flow config '%s': inactive transport "
                "(VEL_ERR_NOTSUPPORTED)\n",
                fn, flow, text);
        return VEL_ERR_NOTSUPPORTED;
    }
    if (config->encrypted != 0 && !transport_can_encrypt(config->transport)) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s(%u): Error initialising tx flow config '%s': transport %s cannot encrypt\n", fn,
                flow, text, zaz_transport_to_string(config->transport));
        return VEL_ERR_NOTSUPPORTED;
    }
    sape_txflow* f = sape_tx(b->txflows[flow]);
    sape_txflow_config* cur = sape_txcfg(f->base.config);
    // Asking for the configuration the flow already has ends here, so a running flow keeps its
    // session and sockets and is not interrupted.
    if (zaz_txflow_config_compare(&cur->base, config) == 0) {
        return VEL_ERR_SUCCESS;
    }
    // A limit of 0 switches the check off. Otherwise the load of the configured flows and of the
    // new one is added up in bytes per second and held against a limit in megabits; a return of 0
    // from the library check means the sum is too high.
    if (d->settings.tx_bandwidth_limit != 0) {
        uint32_t existing = 0;
        const uint32_t rate = zaz_device_get_samplerate(b);
        for (uint32_t i = 0; i < b->permanent_limits.num_txflows; ++i) {
            const zaz_txflow_config* c = b->txflows[i]->config;
            if (zaz_txflow_is_configured(c)) {
                existing += flow_bytes_per_sec(c->num_slots, c->encoding, rate, c->fpp);
            }
        }
        const uint32_t added =
            flow_bytes_per_sec(config->num_slots, config->encoding, rate, config->fpp);
        if (veva_stats_check_bandwidth(existing + added, d->settings.tx_bandwidth_limit, 100) ==
            0) {
            vel_log(b->log, VEL_LOGLEVEL_WARNING,
                    "%s(%u): Error initialising tx flow config '%s': VEL_ERR_BANDWIDTH_EXCEEDED "
                    "(%u + %u) bytes/sec > %u mbits/sec\n",
                    fn, flow, text, existing, added, d->settings.tx_bandwidth_limit);
            return VEL_ERR_BANDWIDTH_EXCEEDED;
        }
    }
    // Has to come before the staging record is filled, because an invalidation works in that same
    // record.
    if (zaz_txflow_is_configured(&cur->base)) {
        err = zaz_actions_invalidate_flow(&b->actions, ZAZ_DIRECTION_TX, flow);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s(%u): Error initialising tx flow config '%s': error invalidating existing "
                    "txflow: %s\n",
                    fn, flow, text, vel_error_get_name(err));
            return err;
        }
    }
    // An unencrypted flow is staged with this empty block, so it cannot inherit encryption data
    // from an earlier use of the staging record.
    zaz_flow_encryption block{};
    if (config->encrypted != 0) {
        // The session hangs on the flow record and not on the staging record, so clearing the
        // staging record does not release it; the failure path at the end has to.
        f->session = encryption_session_manager__create_tx_session(d->settings.session_manager,
                                                                   flow_group_of(config));
        // Nothing has been staged at this point, so returning directly leaves nothing to undo.
        if (f->session == nullptr) {
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s(%u): Error initialising tx flow config '%s': failed to create encryption "
                    "session\n",
                    fn, flow, text);
            return VEL_ERR_NOMEMORY;
        }
        fill_block_from_session(f->session, &block);
    }
    zaz_thread* owner = sape_device_flow_owner(d, ZAZ_DIRECTION_TX, flow);
    sape_txflow_config* st = sape_txcfg(b->tx_staging);
    zaz_txflow_config_copy(&st->base, config);
    // Replaces whatever block the copy brought along: the encryption data comes from the session
    // made here and not from the caller's configuration.
    st->base.encryption = block;
    err = t->txflow_update(d, owner, st, SAPE_TRANSPORT_SETUP);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s(%u): Error initialising tx flow config '%s': error updating transport: %s\n",
                fn, flow, text, vel_error_get_name(err));
        // No socket has been tried yet, so clearing the record is enough before the common failure
        // path below.
        zaz_txflow_config_clear(&st->base);
    } else {
        // One working network is enough. With two usable addresses, if one update fails and the
        // other succeeds, `ok` is 1 and the flow goes live. If both fail, `ok` is 0 and `last`
        // holds the second error. If no address is usable, `tried` stays 0 and the result is
        // VEL_ERR_INVALIDDATA.
        uint32_t ok = 0;
        uint32_t tried = 0;
        vel_error_t last = VEL_ERR_SUCCESS;
        // Both counts bound the loop: a configuration naming two networks on a device that has one
        // is served on network 0 only.
        for (uint16_t n = 0; n < config->num_networks && n < nets_of(d); ++n) {
            if (!usable_address(&config->networks[n]->address)) {
                continue;
            }
            ++tried;
            last = t->tx_socket_update(d, sape_flow_id(flow, n), st);
            ok += last == VEL_ERR_SUCCESS ? 1 : 0;
        }
        if (ok == 0) {
            // A flow that can send nowhere is a failure, not a success.
            err = tried == 0 ? VEL_ERR_INVALIDDATA : last;
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s(%u): Error initialising tx flow config '%s': error updating socket(s) on "
                    "%u network(s): %s\n",
                    fn, flow, text, config->num_networks, vel_error_get_name(last));
            close_staging<tx_side>(d, t, flow);
        } else {
            err = zaz_device_apply_temp_flow_config(b, owner, ZAZ_ACTION_CONFIGURE_FLOW,
                                                    ZAZ_DIRECTION_TX, flow);
            // The flow's earlier record was unconfigured by now, so what the exchange puts into
            // staging needs no closing or teardown.
            if (err == VEL_ERR_SUCCESS) {
                return VEL_ERR_SUCCESS;
            }
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s(%u): Error initialising tx flow config '%s': error applying temp config: "
                    "%s\n",
                    fn, flow, text, vel_error_get_name(err));
            // The records were not exchanged, so `st` is still the staging record and holds the
            // sockets opened above.
            close_staging<tx_side>(d, t, flow);
        }
    }
    // All failures after the setup call meet here. By now the record is cleared and its sockets
    // are closed; what is left is the transport context and the session.
    t->txflow_update(d, owner, st, SAPE_TRANSPORT_TEARDOWN);
    // Without this the session would stay attached to an unconfigured flow, and the next encrypted
    // configuration would overwrite the pointer to it.
    if (f->session != nullptr) {
        encryption_session_manager__delete_session(d->settings.session_manager, &f->session);
    }
    return err;
}

// Follows the same order as the transmit version, with the same consequence: once the old
// configuration is removed, a failure leaves the flow unconfigured. The differences are in the
// packet size used for the bandwidth sum and in how working sockets are counted.
vel_error_t sape_device_configure_rxflow(zaz_device* b, uint16_t flow,
                                         const zaz_rxflow_config* config) {
    static const char* const fn = "sape_device_configure_rxflow";
    sape_device* d = sape_dev(b);
    if (b == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = zaz_device_configure_rxflow_validate(b, flow, config);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    char text[kConfigText];
    zaz_rxflow_config_to_string(config, text, sizeof text);
    vel_log(b->log, VEL_LOGLEVEL_DEBUG, "%s: Configuring RX flow with transport=%d\n", fn,
            static_cast<int>(config->transport));
    const sape_transport* t = transport_of(d, config->transport);
    if (t == nullptr || t->active == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (config->encrypted != 0 && !transport_can_encrypt(config->transport)) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s(%u): Error initialising rx flow config '%s': transport %s cannot encrypt\n", fn,
                flow, text, zaz_transport_to_string(config->transport));
        return VEL_ERR_NOTSUPPORTED;
    }
    sape_rxflow* f = sape_rx(b->rxflows[flow]);
    sape_rxflow_config* cur = sape_rxcfg(f->base.config);
    if (zaz_rxflow_config_compare(&cur->base, config) == 0) {
        return VEL_ERR_SUCCESS;
    }
    // The sum uses the device-wide `rx_fpp` for each flow instead of a value from the flow's own
    // configuration, so the check needs both settings and is skipped when either is 0.
    if (d->settings.rx_bandwidth_limit != 0 && d->settings.rx_fpp != 0) {
        uint32_t existing = 0;
        const uint32_t rate = zaz_device_get_samplerate(b);
        for (uint32_t i = 0; i < b->permanent_limits.num_rxflows; ++i) {
            const zaz_rxflow_config* c = b->rxflows[i]->config;
            if (zaz_rxflow_is_configured(c)) {
                existing += flow_bytes_per_sec(c->num_slots, c->encoding, rate, d->settings.rx_fpp);
            }
        }
        const uint32_t added =
            flow_bytes_per_sec(config->num_slots, config->encoding, rate, d->settings.rx_fpp);
        vel_print(VEL_PRINT_STDERR, "%s: rx__mbps=%u rx_fpp=%u existing=%u new=%u\n", fn,
                  d->settings.rx_bandwidth_limit, d->settings.rx_fpp, existing, added);
        if (veva_stats_check_bandwidth(existing + added, d->settings.rx_bandwidth_limit, 100) ==
            0) {
            vel_log(b->log, VEL_LOGLEVEL_WARNING,
                    "%s(%u): Error initialising rx flow config '%s': VEL_ERR_BANDWIDTH_EXCEEDED "
                    "(%u + %u) bytes/sec > %u mbits/sec\n",
                    fn, flow, text, existing, added, d->settings.rx_bandwidth_limit);
            return VEL_ERR_BANDWIDTH_EXCEEDED;
        }
    }
    // Ahead of any use of the receive staging record, which the invalidation needs for itself.
    if (zaz_rxflow_is_configured(&cur->base)) {
        err = zaz_actions_invalidate_flow(&b->actions, ZAZ_DIRECTION_RX, flow);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    zaz_flow_encryption block{};
    if (config->encrypted != 0) {
        f->session = encryption_session_manager__create_rx_session(d->settings.session_manager,
                                                                   flow_group_of(config));
        if (f->session == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        fill_block_from_session(f->session, &block);
    }
    zaz_thread* owner = sape_device_flow_owner(d, ZAZ_DIRECTION_RX, flow);
    sape_rxflow_config* st = sape_rxcfg(b->rx_staging);
    zaz_rxflow_config_copy(&st->base, config);
    // As for transmit, the session's block replaces the one copied from the caller.
    st->base.encryption = block;
    err = t->rxflow_update(d, owner, st, SAPE_TRANSPORT_SETUP);
    if (err != VEL_ERR_SUCCESS) {
        // The setup failed before a socket was tried, so there is nothing to close; the teardown
        // below still runs.
        zaz_rxflow_config_clear(&st->base);
    } else {
        uint32_t up = 0;
        vel_error_t last = VEL_ERR_SUCCESS;
        // Addresses are not tested here as they are for transmit. The hook may report success
        // without having opened a socket, so a network counts only when its wrapper really holds
        // one.
        for (uint16_t n = 0; n < config->num_networks && n < nets_of(d); ++n) {
            vel_error_t e = t->rx_socket_initialise(d, sape_flow_id(flow, n), st);
            // A later success does not erase an earlier error. If network 0 fails and network 1
            // returns success with an empty wrapper, `up` is 0 and the caller gets network 0's
            // error. If both succeed with empty wrappers, the result is VEL_ERR_INVALIDDATA.
            if (e != VEL_ERR_SUCCESS) {
                last = e;
            } else if (!sape_socket_is_invalid(sape_rxnet(st->base.networks[n])->socket)) {
                ++up;
            }
        }
        // As with transmit, a single network that came up is enough to go live.
        if (up != 0) {
            err = zaz_device_apply_temp_flow_config(b, owner, ZAZ_ACTION_CONFIGURE_FLOW,
                                                    ZAZ_DIRECTION_RX, flow);
            if (err == VEL_ERR_SUCCESS) {
                return VEL_ERR_SUCCESS;
            }
        } else {
            // No socket came up: the flow would never receive; say so.
            err = last != VEL_ERR_SUCCESS ? last : VEL_ERR_INVALIDDATA;
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s(%u): Error initialising rx flow config '%s': no socket on %u network(s): "
                    "%s\n",
                    fn, flow, text, config->num_networks, vel_error_get_name(err));
        }
        // Serves both failures, no socket at all and a refused hand-over; in either case `st` is
        // still the staging record.
        close_staging<rx_side>(d, t, flow);
    }
    t->rxflow_update(d, owner, st, SAPE_TRANSPORT_TEARDOWN);
    // The session was made for this attempt and has no flow to serve any more.
    if (f->session != nullptr) {
        encryption_session_manager__delete_session(d->settings.session_manager, &f->session);
    }
    return err;
}

// Changes the slots of a running flow through `reapply`, so its sockets and encryption carry over.
// Of the `slots` argument only what `zaz_txflow_slots_copy` takes is used; the rest of the
// configuration comes from the flow itself.
vel_error_t sape_device_set_txflow_slots(zaz_device* b, uint16_t flow,
                                         const zaz_txflow_config* slots) {
    sape_device* d = sape_dev(b);
    if (b == nullptr || slots == nullptr || !tx_flow_ok(d, flow)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!zaz_txflow_is_configured(b->txflows[flow]->config)) {
        return VEL_ERR_INVALIDDATA;
    }
    // Checked while nothing is staged yet, since `reapply` does not validate the outcome of the
    // change.
    vel_error_t err = zaz_device_set_txflow_slots_validate(b, flow, slots);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The comparison is on, so slots equal to the present ones cost no hand-over. Capturing by
    // reference is sound because `reapply` calls the lambda before it returns.
    return reapply<tx_side>(d, flow, true, ZAZ_ACTION_FLOW_SLOTS, [&](sape_txflow_config* st) {
        zaz_txflow_slots_copy(&st->base, slots);
    });
}

// Same procedure on the receive records; the transmit and receive slots of one flow number are
// independent of each other.
vel_error_t sape_device_set_rxflow_slots(zaz_device* b, uint16_t flow,
                                         const zaz_rxflow_config* slots) {
    sape_device* d = sape_dev(b);
    if (b == nullptr || slots == nullptr || !rx_flow_ok(d, flow)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!zaz_rxflow_is_configured(b->rxflows[flow]->config)) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_error_t err = zaz_device_set_rxflow_slots_validate(b, flow, slots);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return reapply<rx_side>(d, flow, true, ZAZ_ACTION_FLOW_SLOTS, [&](sape_rxflow_config* st) {
        zaz_rxflow_slots_copy(&st->base, slots);
    });
}

// Swaps the encryption block of a running flow while keeping its sockets. Takes the derived device
// type directly, and does not touch the flow's session: the caller brings a finished block.
vel_error_t sape_device_set_txflow_encryption_config(sape_device* d, uint16_t flow,
                                                     const zaz_flow_encryption* block) {
    if (d == nullptr || block == nullptr || !tx_flow_ok(d, flow)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!zaz_txflow_is_configured(d->base.txflows[flow]->config)) {
        return VEL_ERR_INVALIDDATA;
    }
    // `differs` looks at the block too, which is what lets a change of keys alone pass the
    // comparison; an identical block ends in success without a hand-over.
    return reapply<tx_side>(d, flow, true, ZAZ_ACTION_FLOW_ENCRYPTION, [&](sape_txflow_config* st) {
        zaz_txflow_encryption_copy(&st->base.encryption, block);
    });
}

// Receive counterpart, with the same rule that the flow must already be configured.
vel_error_t sape_device_set_rxflow_encryption_config(sape_device* d, uint16_t flow,
                                                     const zaz_flow_encryption* block) {
    if (d == nullptr || block == nullptr || !rx_flow_ok(d, flow)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!zaz_rxflow_is_configured(d->base.rxflows[flow]->config)) {
        return VEL_ERR_INVALIDDATA;
    }
    return reapply<rx_side>(d, flow, true, ZAZ_ACTION_FLOW_ENCRYPTION, [&](sape_rxflow_config* st) {
        zaz_rxflow_encryption_copy(&st->base.encryption, block);
    });
}

// Rebuilds a flow's transport context after its channel buffers changed. An unconfigured flow has
// no context to rebuild, so that counts as success here, unlike in the slot and encryption
// setters.
vel_error_t sape_device_update_txflow_channel_buffers__control(sape_device* d, uint16_t flow) {
    if (d == nullptr || !tx_flow_ok(d, flow)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!zaz_txflow_is_configured(d->base.txflows[flow]->config)) {
        return VEL_ERR_SUCCESS;
    }
    // The configuration itself stays the same, hence the empty change. The comparison must be off,
    // or the equal records would end the re-apply before the context is rebuilt.
    return reapply<tx_side>(d, flow, false, ZAZ_ACTION_FLOW_SLOTS, [](sape_txflow_config*) {});
}

// Receive counterpart, again with the comparison off and success for an unconfigured flow.
vel_error_t sape_device_update_rxflow_channel_buffers__control(sape_device* d, uint16_t flow) {
    if (d == nullptr || !rx_flow_ok(d, flow)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!zaz_rxflow_is_configured(d->base.rxflows[flow]->config)) {
        return VEL_ERR_SUCCESS;
    }
    return reapply<rx_side>(d, flow, false, ZAZ_ACTION_FLOW_SLOTS, [](sape_rxflow_config*) {});
}

// Re-applies just those flows of one direction that carry the channel. Any direction other than
// ZAZ_DIRECTION_TX is taken as receive.
vel_error_t sape_device_on_channel_buffer_changed__control(sape_device* d, uint32_t direction,
                                                           uint16_t channel) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    if (direction == ZAZ_DIRECTION_TX) {
        for (uint16_t i = 0; b->txflows != nullptr && i < b->permanent_limits.num_txflows; ++i) {
            if (zaz_txflow_is_configured(b->txflows[i]->config) &&
                zaz_txflow_has_channel(b->txflows[i], channel)) {
                // The result is not passed on, so one flow that cannot be re-applied does not keep
                // the following ones from being tried.
                sape_device_update_txflow_channel_buffers__control(d, i);
            }
        }
    } else {
        for (uint16_t i = 0; b->rxflows != nullptr && i < b->permanent_limits.num_rxflows; ++i) {
            if (zaz_rxflow_is_configured(b->rxflows[i]->config) &&
                zaz_rxflow_has_channel(b->rxflows[i], channel)) {
                sape_device_update_rxflow_channel_buffers__control(d, i);
            }
        }
    }
    return VEL_ERR_SUCCESS;
}

// The variant for when any channel may be affected: both directions are walked and no channel test
// is made.
vel_error_t sape_device_on_channel_buffers_changed__control(sape_device* d) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    for (uint16_t i = 0; b->txflows != nullptr && i < b->permanent_limits.num_txflows; ++i) {
        // No test for a configured flow is needed here, as the callee answers success for the
        // others.
        sape_device_update_txflow_channel_buffers__control(d, i);
    }
    for (uint16_t i = 0; b->rxflows != nullptr && i < b->permanent_limits.num_rxflows; ++i) {
        sape_device_update_rxflow_channel_buffers__control(d, i);
    }
    return VEL_ERR_SUCCESS;
}

// Switches the device setting first and then re-applies each configured transmit flow, so that
// their contexts are rebuilt under the new setting. The flag for the receive thread encloses this:
// raised before the first flow changes over, lowered after the last one.
vel_error_t sape_device_set_io_loopback(zaz_device* b, bool on) {
    sape_device* d = sape_dev(b);
    if (b == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = zaz_device_set_io_loopback(b, on);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (b->num_threads == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    // With two threads the transmit flows read the receive rings from the
    // other one: the receive thread keeps its distance from before the first
    // transmit flow reads them until after the last one stops.
    const bool apart = b->num_threads > 1;
    // With a single thread the transmit flows do not read the rings from another thread, so no
    // distance has to be kept and the flag stays down.
    if (on && apart) {
        // Nothing is read until a receive step has seen the flag, nothing
        // cleared until the transmit thread has said where it reads.
        d->rx_step.store(SAPE_RX_STEP_BUSY, std::memory_order_relaxed);
        d->tx_read_floor.store(0, std::memory_order_relaxed);
        // Stored last and with release order, so a thread that sees the flag through an acquiring
        // load also sees the two values written above. Raised earlier, it could be seen together
        // with old ones.
        d->rx_rings_read_elsewhere.store(1, std::memory_order_release);
    }
    for (uint16_t i = 0; b->txflows != nullptr && i < b->permanent_limits.num_txflows; ++i) {
        if (!zaz_txflow_is_configured(b->txflows[i]->config)) {
            continue;
        }
        // The comparison is off because loopback is a device setting and not part of the flow's
        // record, so the two records would compare equal.
        err = reapply<tx_side>(d, i, false, ZAZ_ACTION_FLOW_SLOTS, [](sape_txflow_config*) {});
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // Lowered only after the loop, when each configured transmit flow has been handed a context
    // made with loopback off. Lowering it earlier would let the receive thread give up its
    // distance while a flow still reads the rings.
    if (!on) {
        d->rx_rings_read_elsewhere.store(0, std::memory_order_release);
    }
    return VEL_ERR_SUCCESS;
}

// The function name is passed along so that log messages from the shared procedure name the call
// that was made.
vel_error_t sape_device_set_txflow_address(zaz_device* b, uint16_t flow, uint16_t network,
                                           const vel_sockaddr* address) {
    return set_address<tx_side>(b, flow, network, address, "sape_device_set_txflow_address");
}

// Same shared procedure; the receive side closes the old socket before clearing the record,
// because it needs the address.
vel_error_t sape_device_set_rxflow_address(zaz_device* b, uint16_t flow, uint16_t network,
                                           const vel_sockaddr* address) {
    return set_address<rx_side>(b, flow, network, address, "sape_device_set_rxflow_address");
}

// Sends the invalidation to the shared procedure for the direction and adds the reset of that
// direction's flow state. An unknown direction is refused.
vel_error_t sape_device_invalidate_flow(zaz_device* b, uint32_t direction, uint16_t flow) {
    sape_device* d = sape_dev(b);
    if (b == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The processing thread zeroed the flow's state when it took the
    // invalidation; only a device without one has it zeroed here.
    const bool threadless = b->num_threads == 0;
    if (direction == ZAZ_DIRECTION_TX) {
        return invalidate<tx_side>(d, flow, [threadless](sape_txflow* f) {
            if (threadless) {
                sape_txflow_reset_state(f);
            }
            // Zeroed here with or without threads, unlike the rest of the flow's state.
            f->skey_repeat = 0;
        });
    }
    if (direction != ZAZ_DIRECTION_RX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return invalidate<rx_side>(d, flow, [threadless](sape_rxflow* f) {
        if (threadless) {
            sape_rxflow_reset_state(f);
        }
    });
}

// Passes a new key for a flow group to the session manager. No flow record is touched here and no
// re-apply is started from this function.
vel_error_t sape_device_handle_encryption_key_update(zaz_device* b, uint32_t flow_group,
                                                     const pelix_media_flow_key_t* key) {
    sape_device* d = sape_dev(b);
    if (b == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Encryption is optional for a device: without a session manager there is nobody to take the
    // key, which is reported as a wrong state and not as a bad argument.
    if (d->settings.session_manager == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_log(b->log, VEL_LOGLEVEL_NOTICE,
            "%s: update encryption key for flow with handle=%d, using key id=%s\n",
            "sape_device_handle_encryption_key_update", static_cast<int>(flow_group),
            key != nullptr ? key->id : "(none)");
    // A null key is passed on as it is; only the log line above substitutes a text for it.
    encryption_session_manager__update_flow_group(d->settings.session_manager, flow_group, key);
    return VEL_ERR_SUCCESS;
}
