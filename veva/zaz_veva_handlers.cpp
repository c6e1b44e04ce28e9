// The standard VEVA handlers. Each reads its request only inside the
// request's own bytes (the dispatcher has already checked the fixed part
// against zaz_veva_request_min_length), asks the device face or calls one
// logged action, and answers every outcome as a status.

#include "platform/vel_log.h"
#include "veva/wire/zaz_veva_replies.h"
#include "veva/zaz_veva_server.h"
#include "veva/zaz_veva_server_internal.h"
#include "zaz_model/zaz_actions.h"

namespace {

using Packet = zaz_veva_packet;

// The C functions of the model take the zaz_device returned here, while s->device is also asked
// directly, for the permanent limits and the channels among other things.
zaz_device* dev(zaz_veva_server* s) {
    return s->device->getDevice();
}
zaz_actions* acts(zaz_veva_server* s) {
    return s->actions->getActions();
}
_vel_log* slog(zaz_veva_server* s) {
    return s->env->log;
}

// Only the status is set; handle_get_rx_loopback relies on this to mark a body it has already
// written as an error.
void answer(Packet* resp, uint16_t status) {
    zaz_veva_packet_set_status(resp, status);
}

// Fails the response when a writer had no room (or refused its record).
void answer_written(Packet* resp, vel_error_t err) {
    if (err != VEL_ERR_SUCCESS) {
        // A writer may have stopped partway, so the reply is cut back to its head and the payload
        // cleared before the failure status goes in.
        zaz_veva_packet_set_length(resp, ZAZ_VEVA_HEAD_SIZE);
        zaz_veva_packet_zero_payload(resp, ZAZ_VEVA_MAX_PACKET);
        answer(resp, ZAZ_VEVA_STATUS_FAILED);
    }
}

// The length is 64 bits wide so that callers can add up channel counts without the sum wrapping to
// a small value.
bool has_room(const Packet* resp, uint64_t length) {
    return length <= resp->size;
}

// The common mapping of an action's result; the handlers that name other
// codes map those first.
uint16_t action_status(vel_error_t err) {
    // An error without a case of its own becomes a plain failure. Handlers that give
    // INVALIDPARAMETER a more specific status must test for it before calling this.
    switch (err) {
        case VEL_ERR_SUCCESS:
            return ZAZ_VEVA_STATUS_SUCCESS;
        case VEL_ERR_NOTSUPPORTED:
            return ZAZ_VEVA_STATUS_NOT_SUPPORTED;
        case VEL_ERR_INVALIDPARAMETER:
            return ZAZ_VEVA_STATUS_INVALID_PARAMETER;
        default:
            return ZAZ_VEVA_STATUS_FAILED;
    }
}

// Request fields, read through a bounded reader: the dispatcher has checked
// each opcode's fixed part, and a field past the request would read 0.
uint16_t u16_at(const Packet* req, size_t offset) {
    return vel_wire_reader(req->data, req->size).be16_at(offset);
}
uint32_t u32_at(const Packet* req, size_t offset) {
    return vel_wire_reader(req->data, req->size).be32_at(offset);
}
// An IPv4 address, kept in network order as sent.
uint32_t address_at(const Packet* req, size_t offset) {
    return vel_wire_reader(req->data, req->size).host32_at(offset);
}

// --- Device information -------------------------------------------------------------------

void handle_get_limits(zaz_veva_server* s, const Packet*, Packet* resp) {
    Pelix::ZAZ::IDevice& d = *s->device;
    // Zeroed so that the encoding list starts out empty; the per-channel branch below only ever
    // adds to it.
    zaz_veva_limits l{};
    l.capabilities = *d.getCapabilities();
    // The wire flag has the opposite sense of the capability: it is set when the device does not
    // have per-channel encodings.
    bool per_channel = (l.capabilities.flags & ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS) != 0;
    l.flags = static_cast<uint16_t>(
        3 | (per_channel ? 0 : ZAZ_VEVA_LIMITS_FLAG_NO_PER_CHANNEL_ENCODINGS));
    l.samplerate_mode = d.getSamplerateMode();
    l.limits = *d.getPermanentLimits();
    l.samplerates = *d.getAvailableSamplerates();
    l.encryption_scheme = d.getEncryptionScheme();
    // The list is gathered from the channels of the permanent limits, not the current ones.
    // Transmit channels come first, so their encodings take the room first when the list fills up.
    // A missing channel or a missing list adds nothing.
    if (per_channel) {
        // Further encodings than the list holds are dropped.
        for (uint16_t i = 0; i < l.limits.num_txchannels; ++i) {
            zaz_txchannel* c = d.txChannelAtIndex(i);
            const zaz_encodings* e =
                c != nullptr ? zaz_txchannel_get_available_encodings(c) : nullptr;
            for (uint32_t k = 0; e != nullptr && k < e->count; ++k) {
                zaz_encodings_add(&l.encodings, e->encodings[k]);
            }
        }
        for (uint16_t i = 0; i < l.limits.num_rxchannels; ++i) {
            zaz_rxchannel* c = d.rxChannelAtIndex(i);
            const zaz_encodings* e =
                c != nullptr ? zaz_rxchannel_get_available_encodings(c) : nullptr;
            for (uint32_t k = 0; e != nullptr && k < e->count; ++k) {
                zaz_encodings_add(&l.encodings, e->encodings[k]);
            }
        }
    } else {
        l.encodings = *d.getAvailableEncodings();
    }
    answer_written(resp, zaz_veva_write_limits(resp, &l));
}

void handle_get_props(zaz_veva_server* s, const Packet*, Packet* resp) {
    zaz_device* d = dev(s);
    // These are the limits in force now, whereas handle_get_limits reports the permanent ones, so
    // the two replies may differ for the same device.
    const zaz_limits* cur = zaz_device_get_current_limits(d);
    uint32_t caps = zaz_device_get_capabilities(d)->flags;
    zaz_veva_properties p{};
    p.num_rxflows = cur->num_rxflows;
    p.num_txflows = cur->num_txflows;
    p.rx_latency_max = zaz_device_get_rx_latency_max(d);
    p.max_rxflow_slots = cur->max_rxflow_slots;
    p.max_txflow_slots = cur->max_txflow_slots;
    p.tx_fpp_min = zaz_device_get_tx_fpp_min(d);
    p.tx_fpp_max = zaz_device_get_tx_fpp_max(d);
    p.num_networks = cur->num_networks;
    p.num_rxchannels = cur->num_rxchannels;
    p.num_txchannels = cur->num_txchannels;
    // The base value may carry the flag saying that per-channel encodings are missing, so that bit
    // is cleared when the capability is there, while the loopback bit is added.
    p.flags = ZAZ_VEVA_PROPERTY_FLAGS_BASE;
    if (caps & ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS) {
        p.flags &= static_cast<uint16_t>(~ZAZ_VEVA_PROPERTY_FLAG_NO_PER_CHANNEL_ENCODINGS);
    }
    if (caps & ZAZ_CAPABILITY_IO_LOOPBACK) {
        p.flags |= ZAZ_VEVA_PROPERTY_FLAG_IO_LOOPBACK;
    }
    answer_written(resp, zaz_veva_write_properties(resp, &p));
}

void handle_get_ipv4_addrs(zaz_veva_server* s, const Packet*, Packet* resp) {
    zaz_device* d = dev(s);
    zaz_veva_interface_addresses a{};
    a.count = zaz_device_num_networks(d);
    // The second bound keeps the loop inside the fixed address array, whatever number of networks
    // the device reports.
    for (uint32_t i = 0; i < a.count && i < ZAZ_MAX_NETWORKS; ++i) {
        a.addrs[i] = zaz_device_ipv4_address_on_network(d, i);
    }
    answer_written(resp, zaz_veva_write_interface_addresses(resp, &a));
}

// Shared by the get and set handlers, so a successful set is answered with the rates read back
// from the device rather than with the rate that was asked for.
void write_srate(zaz_veva_server* s, Packet* resp) {
    const zaz_veva_samplerate rate{zaz_device_get_samplerate(dev(s)),
                                   zaz_device_get_reboot_samplerate(dev(s))};
    answer_written(resp, zaz_veva_write_samplerate(resp, &rate));
}

void handle_get_srate(zaz_veva_server* s, const Packet*, Packet* resp) {
    write_srate(s, resp);
}

void handle_get_curr_srate(zaz_veva_server* s, const Packet*, Packet* resp) {
    answer_written(resp,
                   zaz_veva_write_current_samplerate(resp, zaz_device_get_samplerate(dev(s))));
}

void handle_set_srate(zaz_veva_server* s, const Packet* req, Packet* resp) {
    uint32_t mode = s->device->getSamplerateMode();
    uint16_t wanted = u16_at(req, 10);
    uint32_t rate = u32_at(req, 12);
    // A device without a samplerate mode refuses before the requested mode is looked at, so the
    // controller sees NOT_SUPPORTED and not a mismatch.
    if (mode == ZAZ_SAMPLERATE_MODE_NONE) {
        answer(resp, ZAZ_VEVA_STATUS_NOT_SUPPORTED);
        return;
    }
    // The request names the way it expects the change to happen: 1 fits only a device in reboot
    // mode and 2 only one in dynamic mode. A 2 sent to a reboot device is a mismatch, and nothing
    // is changed.
    if (!((wanted == 1 && mode == ZAZ_SAMPLERATE_MODE_REBOOT) ||
          (wanted == 2 && mode == ZAZ_SAMPLERATE_MODE_DYNAMIC))) {
        answer(resp, ZAZ_VEVA_STATUS_SRATE_MODE_MISMATCH);
        return;
    }
    // Rate 0 asks for the device's default samplerate.
    if (rate == 0) {
        rate = zaz_device_get_default_samplerate(dev(s));
    }
    vel_error_t err = zaz_actions_set_samplerate(acts(s), rate);
    if (err == VEL_ERR_SUCCESS) {
        write_srate(s, resp);
    } else {
        // A rate the action refuses gets its own status; the other errors go through the common
        // mapping.
        answer(resp, err == VEL_ERR_INVALIDPARAMETER ? ZAZ_VEVA_STATUS_BAD_SAMPLERATE
                                                     : action_status(err));
    }
}

// A null list and an empty list give the same answer, so the callers can pass on what the device
// returns without checking it.
void answer_encodings(Packet* resp, const zaz_encodings* e) {
    if (e == nullptr || e->count == 0) {
        answer(resp, ZAZ_VEVA_STATUS_NOT_SUPPORTED);
        return;
    }
    answer_written(resp, zaz_veva_write_encodings(resp, e));
}

void handle_all_avail_rx_encs(zaz_veva_server* s, const Packet*, Packet* resp) {
    answer_encodings(resp, s->device->getAvailableEncodings());
}

void handle_avail_encs(zaz_veva_server* s, const Packet* req, Packet* resp) {
    const zaz_encodings* wide = s->device->getAvailableEncodings();
    // A device answers either for all channels at once or channel by channel: when the device-wide
    // list has entries, the per-channel question is not supported and handle_all_avail_rx_encs is
    // the one to ask.
    if (wide != nullptr && wide->count != 0) {
        answer(resp, ZAZ_VEVA_STATUS_NOT_SUPPORTED);
        return;
    }
    bool tx = zaz_veva_packet_opcode(req) == ZAZ_VEVA_AVAIL_TX_ENCS;
    uint16_t index = u16_at(req, 10);
    zaz_device* d = dev(s);
    const zaz_encodings* e = nullptr;
    // The index comes from the datagram, so it is compared with the channel count before the
    // lookup. A channel object that is present but does not exist by the model's own test is
    // refused in the same way as an index out of range.
    if (tx) {
        zaz_txchannel* c =
            index < zaz_device_num_txchannels(d) ? s->device->txChannelAtIndex(index) : nullptr;
        if (c == nullptr || !zaz_txchannel_exists(c)) {
            answer(resp, ZAZ_VEVA_STATUS_BAD_CHANNEL);
            return;
        }
        e = zaz_txchannel_get_available_encodings(c);
    } else {
        zaz_rxchannel* c =
            index < zaz_device_num_rxchannels(d) ? s->device->rxChannelAtIndex(index) : nullptr;
        if (c == nullptr || !zaz_rxchannel_exists(c)) {
            answer(resp, ZAZ_VEVA_STATUS_BAD_CHANNEL);
            return;
        }
        e = zaz_rxchannel_get_available_encodings(c);
    }
    answer_encodings(resp, e);
}

void handle_get_option_encs(zaz_veva_server* s, const Packet*, Packet* resp) {
    answer_encodings(resp, zaz_device_get_native_encodings(dev(s)));
}

// The encoding is not checked here; the action judges it, and its INVALIDPARAMETER becomes
// BAD_ENCODING.
void handle_set_native_encoding(zaz_veva_server* s, const Packet* req, Packet* resp) {
    vel_error_t err = zaz_actions_set_native_encoding(acts(s), u16_at(req, 10));
    answer(resp,
           err == VEL_ERR_INVALIDPARAMETER ? ZAZ_VEVA_STATUS_BAD_ENCODING : action_status(err));
}

void handle_reset(zaz_veva_server* s, const Packet*, Packet* resp) {
    // The reset stops at nothing and reports its first error: pass it on.
    vel_error_t err = zaz_actions_reset(acts(s));
    answer(resp, err == VEL_ERR_SUCCESS        ? ZAZ_VEVA_STATUS_SUCCESS
                 : err == VEL_ERR_NOTSUPPORTED ? ZAZ_VEVA_STATUS_NOT_SUPPORTED
                                               : ZAZ_VEVA_STATUS_FAILED);
}

// Differs from action_status in one case: INVALIDPARAMETER is reported here as FAILED.
uint16_t simple_status(vel_error_t err) {
    // NOTSUPPORTED, else any error is a plain failure.
    return err == VEL_ERR_SUCCESS        ? ZAZ_VEVA_STATUS_SUCCESS
           : err == VEL_ERR_NOTSUPPORTED ? ZAZ_VEVA_STATUS_NOT_SUPPORTED
                                         : ZAZ_VEVA_STATUS_FAILED;
}

// Any nonzero word switches the loopback on, not only 1.
void handle_set_io_loopback(zaz_veva_server* s, const Packet* req, Packet* resp) {
    answer(resp, simple_status(zaz_actions_set_io_loopback(acts(s), u16_at(req, 10) != 0)));
}

void handle_get_io_loopback(zaz_veva_server* s, const Packet*, Packet* resp) {
    answer_written(resp, zaz_veva_write_io_loopback(resp, zaz_device_get_io_loopback(dev(s)) != 0));
}

// The words at offsets 10 and 12 go to the action in that order without a range check here. An
// index the action refuses therefore comes back as FAILED through simple_status, not as
// BAD_CHANNEL.
void handle_set_rx_loopback(zaz_veva_server* s, const Packet* req, Packet* resp) {
    answer(resp,
           simple_status(zaz_actions_set_rx_loopback(acts(s), u16_at(req, 10), u16_at(req, 12))));
}

void handle_get_rx_loopback(zaz_veva_server* s, const Packet* req, Packet* resp) {
    zaz_device* d = dev(s);
    uint16_t index = u16_at(req, 10);
    zaz_rxchannel* c =
        index < zaz_device_num_rxchannels(d) ? s->device->rxChannelAtIndex(index) : nullptr;
    // A channel that does not exist is still echoed, with transmit channel 0.
    const zaz_veva_rx_loopback loopback{
        index,
        c != nullptr ? static_cast<uint16_t>(zaz_rxchannel_get_tx_loopback_index(c)) : uint16_t{0}};
    // The body has to be written before the status is changed: for a missing channel the echo is
    // kept and only the status becomes BAD_CHANNEL. If the writer failed, its FAILED reply stands.
    vel_error_t err = zaz_veva_write_rx_loopback(resp, &loopback);
    answer_written(resp, err);
    if (err == VEL_ERR_SUCCESS && c == nullptr) {
        answer(resp, ZAZ_VEVA_STATUS_BAD_CHANNEL);
    }
}

// --- Flows --------------------------------------------------------------------------------

uint16_t flow_result_code(zaz_flow_status st) {
    switch (st) {
        case ZAZ_FLOW_STATUS_NONE:
            return ZAZ_VEVA_FLOW_RESULT_NONE;
        case ZAZ_FLOW_STATUS_INERT:
        case ZAZ_FLOW_STATUS_INACTIVE:
        case ZAZ_FLOW_STATUS_ACTIVE:
            return ZAZ_VEVA_FLOW_RESULT_CONFIGURED;
        default:
            return ZAZ_VEVA_FLOW_RESULT_ERROR;
    }
}

// These numbers go out on the wire and do not follow the order of the states, so they must not be
// renumbered. A status without a case, including any added to the model later, is reported as 2.
uint16_t status_summary_code(zaz_flow_status st) {
    switch (st) {
        case ZAZ_FLOW_STATUS_NONE:
            return 0;
        case ZAZ_FLOW_STATUS_INERT:
            return 7;
        case ZAZ_FLOW_STATUS_INACTIVE:
            return 6;
        case ZAZ_FLOW_STATUS_ACTIVE:
            return 1;
        case ZAZ_FLOW_STATUS_ERROR_KEEPALIVE:
            return 4;
        case ZAZ_FLOW_STATUS_ERROR_NETWORK:
            return 3;
        case ZAZ_FLOW_STATUS_ERROR_INTERFACE_RESET:
            return 8;
        default:
            return 2;
    }
}

// Separates a bundle whose contents the limits refuse (INVALIDPARAMETER) from a datagram too short
// for what it announces (TRUNCATED, answered as BAD_REQUEST).
uint16_t bundle_read_status(vel_error_t err) {
    return err == VEL_ERR_INVALIDPARAMETER ? ZAZ_VEVA_STATUS_INVALID_PARAMETER
           : err == VEL_ERR_TRUNCATED      ? ZAZ_VEVA_STATUS_BAD_REQUEST
                                           : ZAZ_VEVA_STATUS_FAILED;
}

// The status function is passed in so that both directions share the loop. Codes are filled for at
// most ZAZ_MAX_NETWORKS networks, the bound that keeps the writes inside result.codes.
template <typename Flow>
void write_flow_result(Packet* resp, uint16_t index, const Flow* flow, uint16_t networks,
                       zaz_flow_status (*status)(const Flow*, uint32_t)) {
    zaz_veva_flow_result result{};
    result.flow_index = index;
    result.num_networks = networks;
    for (uint32_t n = 0; n < networks && n < ZAZ_MAX_NETWORKS; ++n) {
        result.codes[n] = flow_result_code(status(flow, n));
    }
    answer_written(resp, zaz_veva_write_flow_result(resp, &result));
}

// Serves both directions: the opcode decides which half of the staging buffer is filled and which
// action runs. The bundle is read into staging first, so a datagram that fails to parse never
// reaches the flow.
void handle_init_bundles(zaz_veva_server* s, const Packet* req, Packet* resp) {
    zaz_device* d = dev(s);
    bool tx = zaz_veva_packet_opcode(req) == ZAZ_VEVA_TX_INIT_BUNDLES;
    // Checked before the staging buffer is touched, since that buffer is shared by the handlers
    // and has no lock here.
    if (!zaz_device_validate_control_thread(d)) {
        answer(resp, ZAZ_VEVA_STATUS_FAILED);
        return;
    }
    // Three handlers stage a flow in this one buffer, so each resets it before reading into it;
    // otherwise the record of an earlier request would still be there.
    zaz_config_buffer_reset(s->staging);
    const zaz_limits* limits = zaz_device_get_current_limits(d);
    uint16_t index = 0;
    vel_error_t err =
        tx ? zaz_veva_read_txflow_config(s->env, req, &index, &s->staging->tx, limits)
           : zaz_veva_read_rxflow_config(s->env, req, &index, &s->staging->rx, limits);
    if (err != VEL_ERR_SUCCESS) {
        answer(resp, bundle_read_status(err));
        return;
    }
    err = tx ? zaz_actions_configure_txflow(acts(s), index, &s->staging->tx)
             : zaz_actions_configure_rxflow(acts(s), index, &s->staging->rx);
    // An address that is not available has its own status for receive flows only; on the transmit
    // side the same error falls through to FAILED.
    if (err != VEL_ERR_SUCCESS) {
        // This row has no status of its own for NOTSUPPORTED: it is a failure.
        answer(resp, (err == VEL_ERR_ADDRNOTAVAIL && !tx) ? ZAZ_VEVA_STATUS_ADDRESS_NOT_AVAILABLE
                     : err == VEL_ERR_BANDWIDTH_EXCEEDED  ? ZAZ_VEVA_STATUS_BANDWIDTH_EXCEEDED
                     : err == VEL_ERR_INVALIDPARAMETER    ? ZAZ_VEVA_STATUS_INVALID_PARAMETER
                                                          : ZAZ_VEVA_STATUS_FAILED);
        return;
    }
    if (tx) {
        // The lookup below needs an index under the current flow count, so it is checked here even
        // though the action has already accepted it.
        if (index >= zaz_device_num_txflows(d)) {
            answer(resp, ZAZ_VEVA_STATUS_INVALID_PARAMETER);
            return;
        }
        zaz_txflow* f = zaz_device_txflow_at_index(d, index);
        // The result codes are read from the live flow after the action, so they show its state on
        // each network and not just that the request was taken.
        write_flow_result(resp, index, f, zaz_txflow_num_networks(f), zaz_txflow_status_on_network);
    } else {
        if (index >= zaz_device_num_rxflows(d)) {
            answer(resp, ZAZ_VEVA_STATUS_INVALID_PARAMETER);
            return;
        }
        zaz_rxflow* f = zaz_device_rxflow_at_index(d, index);
        write_flow_result(resp, index, f, zaz_rxflow_num_networks(f), zaz_rxflow_status_on_network);
    }
}

void handle_set_addr_bundle(zaz_veva_server* s, const Packet* req, Packet* resp) {
    zaz_device* d = dev(s);
    bool tx = zaz_veva_packet_opcode(req) == ZAZ_VEVA_TX_SET_ADDR_BUNDLE;
    // The fixed part holds the flow index at 10, the address at 12, the port at 16 and the network
    // at 18. It ends at byte 20, the minimum length given for these opcodes.
    uint16_t index = u16_at(req, 10);
    uint32_t addr = address_at(req, 12);
    uint16_t port = u16_at(req, 16);
    uint16_t network = u16_at(req, 18);
    uint16_t flow_networks = 0;
    bool configured = false;
    if (tx) {
        if (index >= zaz_device_num_txflows(d)) {
            answer(resp, ZAZ_VEVA_STATUS_INVALID_PARAMETER);
            return;
        }
        const zaz_txflow_config* c = zaz_txflow_get_config(zaz_device_txflow_at_index(d, index));
        configured = zaz_txflow_is_configured(c);
        flow_networks = c != nullptr ? c->num_networks : 0;
    } else {
        if (index >= zaz_device_num_rxflows(d)) {
            answer(resp, ZAZ_VEVA_STATUS_INVALID_PARAMETER);
            return;
        }
        const zaz_rxflow_config* c = zaz_rxflow_get_config(zaz_device_rxflow_at_index(d, index));
        configured = zaz_rxflow_is_configured(c);
        flow_networks = c != nullptr ? c->num_networks : 0;
    }
    // Tested before the network index: a flow without a configuration is reported as such even
    // when the network in the request is out of range too.
    if (!configured) {
        answer(resp, ZAZ_VEVA_STATUS_FLOW_NOT_CONFIGURED);
        return;
    }
    // Two bounds are needed. The first keeps to the networks this flow uses, the second to the
    // network records of the staging buffer, which is indexed below. A flow with 1 network accepts
    // only network 0.
    if (network >= flow_networks || network >= s->staging->num_networks) {
        answer(resp, ZAZ_VEVA_STATUS_BAD_NETWORK);
        return;
    }
    // The staged copy of the flow with the one address changed: what the
    // flow will look like once the action is through.
    zaz_config_buffer_reset(s->staging);
    if (tx) {
        zaz_txflow_config_copy(&s->staging->tx,
                               zaz_txflow_get_config(zaz_device_txflow_at_index(d, index)));
    } else {
        zaz_rxflow_config_copy(&s->staging->rx,
                               zaz_rxflow_get_config(zaz_device_rxflow_at_index(d, index)));
    }
    vel_sockaddr* sa =
        tx ? &s->staging->tx_networks[network].address : &s->staging->rx_networks[network].address;
    // The new address is put into the staged record, so the live flow keeps its old one until the
    // action is called, and still has it if the action refuses.
    vel_sockaddr_init_inet(sa, addr, port);
    vel_error_t err = tx ? zaz_actions_set_txflow_address(acts(s), index, network, sa)
                         : zaz_actions_set_rxflow_address(acts(s), index, network, sa);
    answer(resp, action_status(err));
}

// The flow index is not checked here but left to the action, after the slot list has been read
// into staging.
void handle_replace_map(zaz_veva_server* s, const Packet* req, Packet* resp) {
    zaz_device* d = dev(s);
    bool tx = zaz_veva_packet_opcode(req) == ZAZ_VEVA_TX_REPLACE_MAP;
    uint16_t index = u16_at(req, 10);
    uint16_t count = u16_at(req, 12);
    const zaz_limits* limits = zaz_device_get_current_limits(d);
    zaz_config_buffer_reset(s->staging);
    // The list starts after the flow index at 10 and the count at 12. The subtraction below
    // depends on the dispatcher having refused requests under 14 bytes, as an unsigned size would
    // otherwise wrap to a huge value.
    const uint8_t* data = req->data + 14;
    size_t size = req->size - 14;
    // Transmit slots are one word each, so 8 slots take 16 bytes after the first 14. For receive
    // slots, 0 lets the reader derive the word count from the current limits.
    vel_error_t err =
        tx ? zaz_veva_read_txflow_slots(&s->staging->tx, count, 1, data, size, limits)
           : zaz_veva_read_rxflow_slots(&s->staging->rx, count, 0, data, size, limits);
    if (err != VEL_ERR_SUCCESS) {
        // INVALIDPARAMETER means a bad slot map while the list is being read, but a bad parameter
        // when it comes from the action below, so the two stages need separate mappings.
        answer(resp, err == VEL_ERR_INVALIDPARAMETER ? ZAZ_VEVA_STATUS_BAD_SLOT_MAP
                     : err == VEL_ERR_TRUNCATED      ? ZAZ_VEVA_STATUS_BAD_REQUEST
                                                     : ZAZ_VEVA_STATUS_FAILED);
        return;
    }
    err = tx ? zaz_actions_set_txflow_slots(acts(s), index, &s->staging->tx)
             : zaz_actions_set_rxflow_slots(acts(s), index, &s->staging->rx);
    answer(resp, err == VEL_ERR_SUCCESS            ? ZAZ_VEVA_STATUS_SUCCESS
                 : err == VEL_ERR_INVALIDPARAMETER ? ZAZ_VEVA_STATUS_INVALID_PARAMETER
                                                   : ZAZ_VEVA_STATUS_FAILED);
}

// One flow is named by its index, so an index the action refuses is reported as INVALID_PARAMETER
// through action_status.
void handle_invl_bundle(zaz_veva_server* s, const Packet* req, Packet* resp) {
    bool tx = zaz_veva_packet_opcode(req) == ZAZ_VEVA_TX_INVL_BUNDLE;
    vel_error_t err = zaz_actions_invalidate_flow(acts(s), tx ? ZAZ_DIRECTION_TX : ZAZ_DIRECTION_RX,
                                                  u16_at(req, 10));
    answer(resp, action_status(err));
}

void handle_invl_all_bundles(zaz_veva_server* s, const Packet* req, Packet* resp) {
    // Every opcode other than the transmit one selects receive. The receive opcode has no RX in
    // its name, which is easy to miss when adding to this test.
    bool tx = zaz_veva_packet_opcode(req) == ZAZ_VEVA_TX_INVL_ALL_BUNDLES;
    vel_error_t err =
        zaz_actions_invalidate_flows(acts(s), tx ? ZAZ_DIRECTION_TX : ZAZ_DIRECTION_RX);
    answer(resp, simple_status(err));
}

void handle_get_bundles(zaz_veva_server* s, const Packet* req, Packet* resp) {
    zaz_device* d = dev(s);
    bool tx = zaz_veva_packet_opcode(req) == ZAZ_VEVA_TX_GET_BUNDLES;
    uint16_t index = u16_at(req, 10);
    // The live configuration is read in place and not copied first, so this must be the control
    // thread.
    if (!zaz_device_validate_control_thread(d)) {
        answer(resp, ZAZ_VEVA_STATUS_FAILED);
        return;
    }
    if (index >= (tx ? zaz_device_num_txflows(d) : zaz_device_num_rxflows(d))) {
        answer(resp, ZAZ_VEVA_STATUS_INVALID_PARAMETER);
        return;
    }
    // A configuration that the writer refuses, for instance because its slots are missing, is
    // turned into a FAILED reply with only a head.
    vel_error_t err =
        tx ? zaz_veva_write_txflow_config(
                 s->env, resp, index, zaz_txflow_get_config(zaz_device_txflow_at_index(d, index)))
           : zaz_veva_write_rxflow_config(
                 s->env, resp, index, zaz_rxflow_get_config(zaz_device_rxflow_at_index(d, index)),
                 zaz_device_get_current_limits(d));
    answer_written(resp, err);
}

void handle_status_sum(zaz_veva_server* s, const Packet* req, Packet* resp) {
    zaz_device* d = dev(s);
    bool tx = zaz_veva_packet_opcode(req) == ZAZ_VEVA_GET_TX_STATUS_SUM;
    uint32_t networks = zaz_device_num_networks(d);
    uint32_t flows = tx ? zaz_device_num_txflows(d) : zaz_device_num_rxflows(d);
    uint16_t codes[ZAZ_VEVA_MAX_STATUS_CODES];
    // The product is formed in 64 bits so that it cannot wrap past the check; it bounds each index
    // into the codes array below.
    if (uint64_t{networks} * flows > ZAZ_VEVA_MAX_STATUS_CODES) {
        answer(resp, ZAZ_VEVA_STATUS_FAILED);
        return;
    }
    for (uint32_t n = 0; n < networks; ++n) {
        for (uint32_t f = 0; f < flows; ++f) {
            zaz_flow_status st =
                tx ? zaz_txflow_status_on_network(zaz_device_txflow_at_index(d, f), n)
                   : zaz_rxflow_status_on_network(zaz_device_rxflow_at_index(d, f), n);
            uint16_t code = status_summary_code(st);
            // The table runs network by network: with 4 flows, flow 2 on network 1 lands at 1 * 4
            // + 2 = 6. The writer is given only the total, so the controller depends on this
            // order.
            codes[n * flows + f] = code;
            vel_log(slog(s), VEL_LOGLEVEL_INFO, "%s: %u=0x%04x veva=0x%04x(0x%04x)\n", __func__, n,
                    st, code, code);
        }
    }
    answer_written(resp, zaz_veva_write_status_summary(resp, codes, networks * flows));
}

// --- Keys ---------------------------------------------------------------------------------

void handle_flow_key(zaz_veva_server* s, const Packet* req, Packet* resp) {
    if (zaz_veva_packet_length(req) < ZAZ_VEVA_FLOW_KEY_REQUEST_SIZE) {
        vel_log(slog(s), VEL_LOGLEVEL_NOTICE, "%s: BAD_REQUEST\n", __func__);
        answer(resp, ZAZ_VEVA_STATUS_BAD_REQUEST);
        return;
    }
    zaz_veva_flow_key wire;
    vel_error_t err = zaz_veva_read_flow_key(req, &wire);
    // Split from the other read errors only for the log text; the controller gets BAD_REQUEST in
    // both cases.
    if (err == VEL_ERR_MSGSIZE) {
        vel_log(slog(s), VEL_LOGLEVEL_NOTICE, "%s: BAD_REQUEST: key length exceeds destination\n",
                __func__);
        answer(resp, ZAZ_VEVA_STATUS_BAD_REQUEST);
        return;
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(slog(s), VEL_LOGLEVEL_NOTICE, "%s: BAD_REQUEST\n", __func__);
        answer(resp, ZAZ_VEVA_STATUS_BAD_REQUEST);
        return;
    }
    pelix_media_flow_key_t key;
    zaz_veva_flow_key_to_media(&wire, &key);
    // The group has to be taken out before the wire record is wiped, because the action still
    // needs it afterwards.
    const uint32_t group = wire.flow_group;
    // The wire copy is wiped as soon as the media record exists, so that only one of the two holds
    // the key while the action runs.
    pelix_media_wipe(&wire, sizeof wire);
    err = zaz_actions_encryption_key_update(acts(s), group, &key);
    // Wiped before the result is looked at, so a refused update clears the key from the stack as
    // well. The action must therefore have finished with this record when it returns.
    pelix_media_wipe(&key, sizeof key);
    answer(resp, action_status(err));
}

// --- Receive errors -----------------------------------------------------------------------

zaz_veva_status_time status_time(zaz_veva_server* s) {
    const zaz_status_record* r = zaz_device_get_status_timestamp(dev(s));
    return r != nullptr ? zaz_veva_status_time{r->timestamp.seconds, r->timestamp.fraction}
                        : zaz_veva_status_time{};
}

void handle_error_flags(zaz_veva_server* s, const Packet* req, Packet* resp) {
    zaz_device* d = dev(s);
    uint32_t networks = zaz_device_num_networks(d);
    uint32_t flows = zaz_device_num_rxflows(d);
    uint16_t flags[ZAZ_VEVA_MAX_RXFLOW_ERROR_FLAGS];
    if (uint64_t{networks} * flows > ZAZ_VEVA_MAX_RXFLOW_ERROR_FLAGS) {
        answer(resp, ZAZ_VEVA_STATUS_FAILED);
        return;
    }
    for (uint32_t n = 0; n < networks; ++n) {
        for (uint32_t f = 0; f < flows; ++f) {
            // Same network-by-network order as the status summary, and the 64-bit check above
            // bounds this index too.
            flags[n * flows + f] =
                zaz_rxflow_error_flags_on_network(zaz_device_rxflow_at_index(d, f), n);
        }
    }
    const zaz_veva_status_time time = status_time(s);
    vel_error_t err = zaz_veva_write_rxflow_error_flags(resp, &time, flags, networks * flows);
    answer_written(resp, err);
    // Flags asked to be cleared are cleared only once they are on their way.
    if (err == VEL_ERR_SUCCESS && u16_at(req, 10) != 0) {
        // Reached only when the word at offset 10 is nonzero. The call names neither flow nor
        // network, and a reply that failed to be written leaves the flags as they were.
        zaz_device_clear_rxflow_error_flags__control(d);
    }
}

uint32_t counter_type_for_opcode(uint16_t opcode) {
    switch (opcode) {
        case ZAZ_VEVA_GET_RXFLOW_EARLY_PACKETS:
            return ZAZ_RXFLOW_ERROR_EARLY_PACKETS;
        case ZAZ_VEVA_GET_RXFLOW_LATE_PACKETS:
            return ZAZ_RXFLOW_ERROR_LATE_PACKETS;
        case ZAZ_VEVA_GET_RXFLOW_OUT_OF_ORDER_PACKETS:
            return ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS;
        case ZAZ_VEVA_GET_RXFLOW_DROPPED_PACKETS:
            return ZAZ_RXFLOW_ERROR_DROPPED_PACKETS;
        case ZAZ_VEVA_GET_RXFLOW_MAX_LATENCY:
            return ZAZ_RXFLOW_ERROR_MAX_LATENCY;
        default:
            // The default stands for the maximum interval opcode, the last of the six for which
            // the handler is registered. A new counter opcode needs its own case, or it would
            // report intervals.
            return ZAZ_RXFLOW_ERROR_MAX_INTERVAL;
    }
}

// One handler serves all six counters and tells them apart by opcode. The branches are chained
// rather than returning early so that the closing log line is written for refusals too.
void handle_error_counters(zaz_veva_server* s, const Packet* req, Packet* resp) {
    zaz_device* d = dev(s);
    uint16_t opcode = zaz_veva_packet_opcode(req);
    uint32_t type = counter_type_for_opcode(opcode);
    vel_log(slog(s), VEL_LOGLEVEL_INFO, "%s(0x%04x/%u): starting\n", __func__, opcode, type);
    uint16_t types = zaz_capabilities_get_rxflow_counter_types(s->device->getCapabilities());
    uint32_t networks = zaz_device_num_networks(d);
    uint32_t flows = zaz_device_num_rxflows(d);
    uint32_t values[ZAZ_VEVA_MAX_RXFLOW_COUNTERS];
    // The counter type is used as a bit number in the device's mask of supported counters, so it
    // must stay below 32.
    if ((types & (1u << type)) == 0) {
        answer(resp, ZAZ_VEVA_STATUS_NOT_SUPPORTED);
    } else if (uint64_t{networks} * flows > ZAZ_VEVA_MAX_RXFLOW_COUNTERS) {
        answer(resp, ZAZ_VEVA_STATUS_FAILED);
    } else {
        for (uint32_t n = 0; n < networks; ++n) {
            for (uint32_t f = 0; f < flows; ++f) {
                values[n * flows + f] = zaz_rxflow_accumulated_error_counter_on_network(
                    zaz_device_rxflow_at_index(d, f), n, type);
            }
        }
        const zaz_veva_status_time time = status_time(s);
        vel_error_t err = zaz_veva_write_rxflow_counters(resp, &time, values, networks * flows);
        answer_written(resp, err);
        if (err == VEL_ERR_SUCCESS && u16_at(req, 10) != 0) {
            // The type is passed along, so that a request for late packets, for example, asks for
            // only that counter to be cleared.
            zaz_device_clear_rxflow_accumulated_error_counters__control(d, type);
        }
    }
    vel_log(slog(s), VEL_LOGLEVEL_INFO, "%s(0x%04x/%u): finished\n", __func__, opcode, type);
}

// --- Interface address, RTP options -------------------------------------------------------

void handle_set_ipv4_addr(zaz_veva_server* s, const Packet* req, Packet* resp) {
    // The address takes bytes 12 to 15 and stays in network order as sent; this is why the request
    // needs at least 16 bytes.
    uint32_t addr = address_at(req, 12);
    vel_error_t err = zaz_actions_set_interface_ipv4_address(acts(s), u16_at(req, 10), addr);
    answer(resp,
           err == VEL_ERR_INVALIDPARAMETER ? ZAZ_VEVA_STATUS_BAD_SAMPLERATE : simple_status(err));
}

// The reported mask is the only difference between the two callers: a set reports the options it
// acted on, a get reports all of them. The prefix and its length are read from the device each
// time, so after a set the reply shows what the device now holds.
void write_rtp_options(zaz_veva_server* s, Packet* resp, uint32_t reported) {
    zaz_device* d = dev(s);
    const zaz_veva_rtp_options options{ZAZ_VEVA_RTP_OPTIONS_ALL, reported,
                                       zaz_device_get_rtp_mcast_prefix(d),
                                       zaz_device_get_rtp_mcast_prefix_len(d)};
    answer_written(resp, zaz_veva_write_rtp_options(resp, &options));
}

void handle_set_rtp_options(zaz_veva_server* s, const Packet* req, Packet* resp) {
    // Option bits outside the known set are dropped, and since this mask is also reported back,
    // the controller can tell that they were not acted on.
    uint32_t mask = u32_at(req, 12) & ZAZ_VEVA_RTP_OPTIONS_ALL;
    if (mask & ZAZ_VEVA_RTP_OPTION_MCAST_PREFIX) {
        uint32_t prefix = address_at(req, 20);
        zaz_device_set_rtp_mcast_prefix(dev(s), prefix);
    }
    // Prefix and length are independent: each is changed only if its own bit is set. The length at
    // 24 is the last field read and accounts for the minimum of 26 bytes.
    if (mask & ZAZ_VEVA_RTP_OPTION_MCAST_PREFIX_LEN) {
        zaz_device_set_rtp_mcast_prefix_len(dev(s), u16_at(req, 24));
    }
    write_rtp_options(s, resp, mask);
}

void handle_get_rtp_options(zaz_veva_server* s, const Packet*, Packet* resp) {
    write_rtp_options(s, resp, ZAZ_VEVA_RTP_OPTIONS_ALL);
}

// --- Signal presence, timers --------------------------------------------------------------

void handle_signal_presence(zaz_veva_server* s, const Packet*, Packet* resp) {
    zaz_device* d = dev(s);
    uint32_t tx = zaz_device_num_txchannels(d);
    uint32_t rx = zaz_device_num_rxchannels(d);
    // Every channel's level must fit in one reply.
    uint8_t levels[ZAZ_VEVA_MAX_PACKET - 24];
    // Each channel takes one byte after the 24 bytes allowed for the fixed part. Both the local
    // array and the response buffer are checked, with 64-bit sums so that large counts cannot
    // wrap.
    if (uint64_t{tx} + rx > sizeof levels || !has_room(resp, 24ull + tx + rx)) {
        answer(resp, ZAZ_VEVA_STATUS_FAILED);
        return;
    }
    // The counts go in as the room available and come back as the number of levels filled, so
    // copies are used to keep the originals for comparison.
    uint32_t tx_count = tx;
    uint32_t rx_count = rx;
    // The order of the tests matters: the transmit count is checked before it is used as the
    // offset for the receive levels. With 8 transmit levels the receive ones start at levels + 8;
    // an unchecked count could place them outside the array.
    if (zaz_device_get_signal_presence(d, ZAZ_DIRECTION_TX, &tx_count, levels) != VEL_ERR_SUCCESS ||
        tx_count > tx ||
        zaz_device_get_signal_presence(d, ZAZ_DIRECTION_RX, &rx_count, levels + tx_count) !=
            VEL_ERR_SUCCESS ||
        rx_count > rx) {
        answer(resp, ZAZ_VEVA_STATUS_NOT_SUPPORTED);
        return;
    }
    const zaz_veva_status_time time = status_time(s);
    answer_written(resp, zaz_veva_write_signal_presence(resp, &time, levels, tx_count,
                                                        levels + tx_count, rx_count));
}

// Sizes both arrays in handle_timers, which therefore always have the same room.
constexpr uint32_t kTimerStatsRoom = 9;

void handle_timers(zaz_veva_server* s, const Packet*, Packet* resp) {
    zaz_timer_stat stats[kTimerStatsRoom];
    uint32_t rate = 0;
    uint32_t count = kTimerStatsRoom;
    // count goes in as the room in stats and comes back as the number of entries. It is checked
    // again because it bounds the copying loop below.
    if (zaz_device_get_timer_stats(dev(s), &rate, &count, stats) != VEL_ERR_SUCCESS ||
        count > kTimerStatsRoom) {
        answer(resp, ZAZ_VEVA_STATUS_NOT_SUPPORTED);
        return;
    }
    zaz_veva_timer_record records[kTimerStatsRoom];
    for (uint32_t i = 0; i < count; ++i) {
        records[i] =
            zaz_veva_timer_record{stats[i].thread_kind, stats[i].statistic, stats[i].value};
    }
    answer_written(resp, zaz_veva_write_timer_stats(resp, rate, records, count));
}

}  // namespace

// Gives the length up to the end of the last fixed field that a handler reads. One 16-bit field
// after the 10-byte head makes 12, two make 14, and a 16-bit field plus a 32-bit one make 16.
// Lists of variable length are not included; their readers bound them. A handler that starts to
// read a further field needs its case raised here, because a field past the request reads as 0.
uint32_t zaz_veva_request_min_length(uint16_t opcode) {
    switch (opcode) {
        case ZAZ_VEVA_SET_IO_LOOPBACK:
        case ZAZ_VEVA_SET_NATIVE_ENCODING:
        case ZAZ_VEVA_GET_RX_LOOPBACK:
        case ZAZ_VEVA_AVAIL_RX_ENCS:
        case ZAZ_VEVA_AVAIL_TX_ENCS:
        case ZAZ_VEVA_RX_INVL_BUNDLE:
        case ZAZ_VEVA_TX_INVL_BUNDLE:
        case ZAZ_VEVA_RX_GET_BUNDLES:
        case ZAZ_VEVA_TX_GET_BUNDLES:
        case ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS:
        case ZAZ_VEVA_GET_RXFLOW_EARLY_PACKETS:
        case ZAZ_VEVA_GET_RXFLOW_LATE_PACKETS:
        case ZAZ_VEVA_GET_RXFLOW_DROPPED_PACKETS:
        case ZAZ_VEVA_GET_RXFLOW_OUT_OF_ORDER_PACKETS:
        case ZAZ_VEVA_GET_RXFLOW_MAX_LATENCY:
        case ZAZ_VEVA_GET_RXFLOW_MAX_INTERVAL:
            return 12;
        case ZAZ_VEVA_SET_RX_LOOPBACK:
        // Covers only the flow index and the slot count; handle_replace_map relies on this minimum
        // when it subtracts 14 from the request size.
        case ZAZ_VEVA_RX_REPLACE_MAP:
        case ZAZ_VEVA_TX_REPLACE_MAP:
            return 14;
        case ZAZ_VEVA_SET_IPV4_ADDR:
        case ZAZ_VEVA_SET_SRATE:
            return 16;
        case ZAZ_VEVA_RX_SET_ADDR_BUNDLE:
        case ZAZ_VEVA_TX_SET_ADDR_BUNDLE:
            return 20;
        case ZAZ_VEVA_SET_RX_AES67_OPTS:
            return 26;
        case ZAZ_VEVA_RX_INIT_BUNDLES:
        case ZAZ_VEVA_TX_INIT_BUNDLES:
            return ZAZ_VEVA_BUNDLE_FIXED_SIZE;
        case ZAZ_VEVA_FLOW_GROUP_ENCRYPTION_KEY_UPDATE:
            return ZAZ_VEVA_FLOW_KEY_REQUEST_SIZE;
        // An opcode that has no case needs only a head, which suits the requests whose handlers
        // read no fields.
        default:
            return ZAZ_VEVA_HEAD_SIZE;
    }
}

// Makes the common mapping usable outside this unit, where action_status itself is not visible.
uint16_t zaz_veva_status_for_action_result(vel_error_t result) {
    return action_status(result);
}

// Registers the handlers that suit the device: the basic opcodes without condition, the optional
// ones according to its capabilities. The capabilities are read once here, so a later change in
// them does not add or remove an opcode unless this runs again.
void zaz_veva_server_fill_handlers(zaz_veva_server* s, uint32_t* wanted) {
    const zaz_capabilities* caps = s->device->getCapabilities();
    uint32_t flags = caps->flags;
    uint16_t error_flags = zaz_capabilities_get_rxflow_error_flags(caps);
    uint16_t types = zaz_capabilities_get_rxflow_counter_types(caps);
    auto add = [&](uint16_t opcode, zaz_veva_handler_fn fn) {
        zaz_veva_server_add_handler(s, wanted, opcode, fn);
    };

    add(ZAZ_VEVA_GET_LIMITS, handle_get_limits);
    add(ZAZ_VEVA_GET_PROPS, handle_get_props);
    add(ZAZ_VEVA_GET_IPV4_ADDRS, handle_get_ipv4_addrs);
    add(ZAZ_VEVA_GET_SRATE, handle_get_srate);
    add(ZAZ_VEVA_SET_SRATE, handle_set_srate);
    // Four opcodes ask for the current samplerate, and all of them get the same reply.
    add(ZAZ_VEVA_GET_CURR_SRATE_3, handle_get_curr_srate);
    add(ZAZ_VEVA_GET_CURR_SRATE_1, handle_get_curr_srate);
    add(ZAZ_VEVA_GET_CURR_SRATE_2, handle_get_curr_srate);
    add(ZAZ_VEVA_GET_CURR_SRATE_0, handle_get_curr_srate);
    add(ZAZ_VEVA_ALL_AVAIL_RX_ENCS, handle_all_avail_rx_encs);
    // Both directions share one handler here and for the flow opcodes below. Such a handler reads
    // the direction from the opcode, so a new pairing must also be known to its opcode test.
    add(ZAZ_VEVA_AVAIL_RX_ENCS, handle_avail_encs);
    add(ZAZ_VEVA_AVAIL_TX_ENCS, handle_avail_encs);
    add(ZAZ_VEVA_GET_OPTION_ENCS, handle_get_option_encs);
    add(ZAZ_VEVA_SET_NATIVE_ENCODING, handle_set_native_encoding);
    add(ZAZ_VEVA_RESET, handle_reset);

    // Get and set are registered together, so a controller can read back what it is able to
    // change.
    if (flags & ZAZ_CAPABILITY_IO_LOOPBACK) {
        add(ZAZ_VEVA_SET_IO_LOOPBACK, handle_set_io_loopback);
        add(ZAZ_VEVA_GET_IO_LOOPBACK, handle_get_io_loopback);
    }
    if (flags & ZAZ_CAPABILITY_RX_LOOPBACK) {
        add(ZAZ_VEVA_SET_RX_LOOPBACK, handle_set_rx_loopback);
        add(ZAZ_VEVA_GET_RX_LOOPBACK, handle_get_rx_loopback);
    }

    add(ZAZ_VEVA_RX_INIT_BUNDLES, handle_init_bundles);
    add(ZAZ_VEVA_RX_SET_ADDR_BUNDLE, handle_set_addr_bundle);
    add(ZAZ_VEVA_RX_REPLACE_MAP, handle_replace_map);
    add(ZAZ_VEVA_RX_INVL_BUNDLE, handle_invl_bundle);
    add(ZAZ_VEVA_INVL_ALL_BUNDLES, handle_invl_all_bundles);
    add(ZAZ_VEVA_RX_GET_BUNDLES, handle_get_bundles);
    add(ZAZ_VEVA_TX_INIT_BUNDLES, handle_init_bundles);
    add(ZAZ_VEVA_TX_SET_ADDR_BUNDLE, handle_set_addr_bundle);
    add(ZAZ_VEVA_TX_REPLACE_MAP, handle_replace_map);
    add(ZAZ_VEVA_TX_INVL_BUNDLE, handle_invl_bundle);
    add(ZAZ_VEVA_TX_INVL_ALL_BUNDLES, handle_invl_all_bundles);
    add(ZAZ_VEVA_TX_GET_BUNDLES, handle_get_bundles);
    add(ZAZ_VEVA_GET_RX_STATUS_SUM, handle_status_sum);
    add(ZAZ_VEVA_GET_TX_STATUS_SUM, handle_status_sum);
    add(ZAZ_VEVA_FLOW_GROUP_ENCRYPTION_KEY_UPDATE, handle_flow_key);

    // A device that reports no error flags at all does not get the opcode.
    if (error_flags != 0) {
        add(ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS, handle_error_flags);
    }
    // Each counter opcode depends on its own bit: a mask of 0x05 registers early packets (bit 0)
    // and out-of-order packets (bit 2) but none of the other four. handle_error_counters tests the
    // mask again by counter type, so the bit numbers used here must agree with those types.
    if (types & (1u << 0)) {
        add(ZAZ_VEVA_GET_RXFLOW_EARLY_PACKETS, handle_error_counters);
    }
    if (types & (1u << 1)) {
        add(ZAZ_VEVA_GET_RXFLOW_LATE_PACKETS, handle_error_counters);
    }
    if (types & (1u << 2)) {
        add(ZAZ_VEVA_GET_RXFLOW_OUT_OF_ORDER_PACKETS, handle_error_counters);
    }
    if (types & (1u << 3)) {
        add(ZAZ_VEVA_GET_RXFLOW_DROPPED_PACKETS, handle_error_counters);
    }
    if (types & (1u << 4)) {
        add(ZAZ_VEVA_GET_RXFLOW_MAX_LATENCY, handle_error_counters);
    }
    if (types & (1u << 5)) {
        add(ZAZ_VEVA_GET_RXFLOW_MAX_INTERVAL, handle_error_counters);
    }

    // Only the setter depends on the capability; reading the addresses is registered above for
    // every device.
    if (flags & ZAZ_CAPABILITY_SET_IPV4_ADDRS) {
        add(ZAZ_VEVA_SET_IPV4_ADDR, handle_set_ipv4_addr);
    }
    add(ZAZ_VEVA_SET_RX_AES67_OPTS, handle_set_rtp_options);
    add(ZAZ_VEVA_GET_RX_AES67_OPTS, handle_get_rtp_options);

    if (flags & ZAZ_CAPABILITY_SIGNAL_PRESENCE) {
        add(ZAZ_VEVA_GET_SIGNAL_PRESENCE, handle_signal_presence);
    }
    // Registration follows the capability flag alone; the handler still answers NOT_SUPPORTED if
    // the device returns no statistics when asked.
    if (flags & ZAZ_CAPABILITY_TIMER_STATS) {
        add(ZAZ_VEVA_GET_TIMERS, handle_timers);
    }
}
