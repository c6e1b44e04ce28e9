// The control actions: one logged entry per operation of the action table.
#include "zaz_model/zaz_actions.h"

#include "platform/vel_log.h"

namespace {

// Size of the stack buffer that each flow action formats its configuration into; the formatters
// receive it through sizeof, so changing it here is enough.
constexpr size_t kTextSize = 1024;

// Looks the log up through the device's environment on each call, and gives null when the device
// has no environment.
_vel_log* action_log(const zaz_device* d) {
    const vel_env* env = zaz_device_get_env__control(d);
    return env != nullptr ? env->log : nullptr;
}

// Any value other than ZAZ_DIRECTION_TX reads as "RX", so a log line showing RX does not prove
// that the caller passed a valid direction.
const char* dir_text(uint32_t direction) {
    return direction == ZAZ_DIRECTION_TX ? "TX" : "RX";
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// The shape every action shares: the optional control-thread check (the
// device model logs nothing and goes on whatever it answers), NOTSUPPORTED
// for an absent operation, the first log line, the structural self-check
// around the call, and the result passed back.
template <typename Op, typename Before, typename Call>
vel_error_t run_action(zaz_actions* a, Op op, bool check_thread, Before before, Call call) {
    // The wrappers pass a null operation when the table itself is null, so this test has to come
    // first: a missing table then answers INVALIDPARAMETER and not NOTSUPPORTED.
    if (a == nullptr || a->device == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* d = a->device;
    if (check_thread) {
        (void)zaz_device_validate_control_thread(d);
    }
    // Leaving before the callback runs keeps an absent operation out of the log, although the
    // thread check above has already been made.
    if (op == nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    // The arguments are logged before the operation runs, so the request is on record whatever the
    // operation answers, and anything the operation logs itself comes after it.
    before(action_log(d));
    zaz_device_validate_structure(d);
    const vel_error_t err = call(d);
    zaz_device_validate_structure(d);
    return err;
}

// Stands in as the before step for operations that write no log line, so they can still go through
// run_action.
auto no_line = [](_vel_log*) {};

}  // namespace

// Reads the back pointer that zaz_actions_init stored; a null table gives a null device.
zaz_device* zaz_actions_get_device(const zaz_actions* actions) {
    return actions != nullptr ? actions->device : nullptr;
}

// Runs the table's operation through run_action with the control-thread check on, then logs the
// result as a second line. The lambdas capture by reference, which holds because run_action calls
// them before it returns and keeps neither.
vel_error_t zaz_actions_configure_txflow(zaz_actions* a, uint16_t flow,
                                         const zaz_txflow_config* config) {
    // The operation is read from the table only when the table exists, because this argument is
    // evaluated before run_action can test the pointer.
    vel_error_t err = run_action(
        a, a != nullptr ? a->configure_txflow : nullptr, true,
        [&](_vel_log* log) {
            char text[kTextSize];
            zaz_txflow_config_to_string(config, text, sizeof text);
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: CONFIGURE_TXFLOW %u %s\n", flow, text);
        },
        [&](zaz_device* d) { return a->configure_txflow(d, flow, config); });
    // Repeats the conditions under which run_action reaches the operation, so a "returned" line
    // appears only after a real call. With a null table entry, err is NOTSUPPORTED and neither
    // line is written.
    if (a != nullptr && a->device != nullptr && a->configure_txflow != nullptr) {
        vel_log(action_log(a->device), VEL_LOGLEVEL_NOTICE,
                "ACTION: CONFIGURE_TXFLOW %u returned %d\n", flow, static_cast<int>(err));
    }
    return err;
}

// Works as the transmit version does, with the receive formatter and table entry: thread check,
// request line, call, then result line.
vel_error_t zaz_actions_configure_rxflow(zaz_actions* a, uint16_t flow,
                                         const zaz_rxflow_config* config) {
    vel_error_t err = run_action(
        a, a != nullptr ? a->configure_rxflow : nullptr, true,
        [&](_vel_log* log) {
            char text[kTextSize];
            zaz_rxflow_config_to_string(config, text, sizeof text);
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: CONFIGURE_RXFLOW %u %s\n", flow, text);
        },
        [&](zaz_device* d) { return a->configure_rxflow(d, flow, config); });
    // The same three tests as in run_action, so a call refused early leaves no result line without
    // its request line.
    if (a != nullptr && a->device != nullptr && a->configure_rxflow != nullptr) {
        vel_log(action_log(a->device), VEL_LOGLEVEL_NOTICE,
                "ACTION: CONFIGURE_RXFLOW %u returned %d\n", flow, static_cast<int>(err));
    }
    return err;
}

// Passes false for the thread check, unlike the configure actions, so the control-thread
// validation is not run here; the request and result lines are still written.
vel_error_t zaz_actions_set_txflow_slots(zaz_actions* a, uint16_t flow,
                                         const zaz_txflow_config* slots) {
    vel_error_t err = run_action(
        a, a != nullptr ? a->set_txflow_slots : nullptr, false,
        [&](_vel_log* log) {
            char text[kTextSize];
            // The slots arrive inside a whole configuration record, but only the slot formatter is
            // applied, so the log line does not show the record's other fields.
            zaz_txflow_slots_to_string(slots, text, sizeof text);
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: SET_TXFLOW_SLOTS %u %s\n", flow, text);
        },
        [&](zaz_device* d) { return a->set_txflow_slots(d, flow, slots); });
    if (a != nullptr && a->device != nullptr && a->set_txflow_slots != nullptr) {
        vel_log(action_log(a->device), VEL_LOGLEVEL_NOTICE,
                "ACTION: SET_TXFLOW_SLOTS %u returned %d\n", flow, static_cast<int>(err));
    }
    return err;
}

// Receive counterpart of the slot update: no control-thread check, one line before the operation
// and one after it.
vel_error_t zaz_actions_set_rxflow_slots(zaz_actions* a, uint16_t flow,
                                         const zaz_rxflow_config* slots) {
    vel_error_t err = run_action(
        a, a != nullptr ? a->set_rxflow_slots : nullptr, false,
        [&](_vel_log* log) {
            char text[kTextSize];
            zaz_rxflow_slots_to_string(slots, text, sizeof text);
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: SET_RXFLOW_SLOTS %u %s\n", flow, text);
        },
        [&](zaz_device* d) { return a->set_rxflow_slots(d, flow, slots); });
    if (a != nullptr && a->device != nullptr && a->set_rxflow_slots != nullptr) {
        vel_log(action_log(a->device), VEL_LOGLEVEL_NOTICE,
                "ACTION: SET_RXFLOW_SLOTS %u returned %d\n", flow, static_cast<int>(err));
    }
    return err;
}

// Has neither a thread check nor a log line; run_action still tests the pointers and runs the
// structural check on both sides of the call.
vel_error_t zaz_actions_set_txflow_address(zaz_actions* a, uint16_t flow, uint16_t network,
                                           const vel_sockaddr* address) {
    return run_action(
        a, a != nullptr ? a->set_txflow_address : nullptr, false, no_line,
        [&](zaz_device* d) { return a->set_txflow_address(d, flow, network, address); });
}

// Takes the same silent path as the transmit address, so a change of address shows in the log only
// if the operation itself reports it.
vel_error_t zaz_actions_set_rxflow_address(zaz_actions* a, uint16_t flow, uint16_t network,
                                           const vel_sockaddr* address) {
    return run_action(
        a, a != nullptr ? a->set_rxflow_address : nullptr, false, no_line,
        [&](zaz_device* d) { return a->set_rxflow_address(d, flow, network, address); });
}

// zaz_actions_init does not fill this table entry. In a newly created device it is null, so the
// call answers NOTSUPPORTED until something installs an operation.
vel_error_t zaz_actions_encryption_key_update(zaz_actions* a, uint32_t flow_group,
                                              const pelix_media_flow_key_t* key) {
    // The key itself is never logged.
    return run_action(
        a, a != nullptr ? a->encryption_key_update : nullptr, false,
        [&](_vel_log* log) {
            // The group is printed as a signed number, so 0xFFFFFFFF shows as -1 in the log.
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: ENCRYPTION_KEY_UPDATE for flow handle %d\n",
                    static_cast<int>(flow_group));
        },
        [&](zaz_device* d) { return a->encryption_key_update(d, flow_group, key); });
}

// Checks the control thread, then logs direction and flow index both before and after the call, so
// the two lines can be matched to each other.
vel_error_t zaz_actions_invalidate_flow(zaz_actions* a, uint32_t direction, uint16_t flow) {
    vel_error_t err = run_action(
        a, a != nullptr ? a->invalidate_flow : nullptr, true,
        [&](_vel_log* log) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: INVALIDATE_FLOW %s %u\n",
                    dir_text(direction), flow);
        },
        [&](zaz_device* d) { return a->invalidate_flow(d, direction, flow); });
    if (a != nullptr && a->device != nullptr && a->invalidate_flow != nullptr) {
        vel_log(action_log(a->device), VEL_LOGLEVEL_NOTICE,
                "ACTION: INVALIDATE_FLOW %s %u returned %u\n", dir_text(direction), flow, err);
    }
    return err;
}

// Acts on a whole direction through one table call; there is no loop over flows here, so the log
// has one pair of lines and not a pair for each flow.
vel_error_t zaz_actions_invalidate_flows(zaz_actions* a, uint32_t direction) {
    vel_error_t err = run_action(
        a, a != nullptr ? a->invalidate_flows : nullptr, true,
        [&](_vel_log* log) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: INVALIDATE_FLOWS %s\n", dir_text(direction));
        },
        [&](zaz_device* d) { return a->invalidate_flows(d, direction); });
    if (a != nullptr && a->device != nullptr && a->invalidate_flows != nullptr) {
        vel_log(action_log(a->device), VEL_LOGLEVEL_NOTICE,
                "ACTION: INVALIDATE_FLOWS %s returned %u\n", dir_text(direction), err);
    }
    return err;
}

// Logs only the request; the result goes back to the caller without a second line.
vel_error_t zaz_actions_set_interface_ipv4_address(zaz_actions* a, uint16_t network,
                                                   uint32_t address_netorder) {
    return run_action(
        a, a != nullptr ? a->set_interface_ipv4_address : nullptr, true,
        [&](_vel_log* log) {
            const auto* b = reinterpret_cast<const uint8_t*>(&address_netorder);
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: SET_INTERFACE_IPV4_ADDRESS %u %u.%u.%u.%u\n",
                    network, b[0], b[1], b[2], b[3]);
        },
        [&](zaz_device* d) { return a->set_interface_ipv4_address(d, network, address_netorder); });
}

// The rate is logged as requested, before the operation has accepted it, so this line alone does
// not show that the rate changed.
vel_error_t zaz_actions_set_samplerate(zaz_actions* a, uint32_t rate) {
    return run_action(
        a, a != nullptr ? a->set_samplerate : nullptr, true,
        [&](_vel_log* log) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: SET_SAMPLERATE %u\n", rate);
        },
        [&](zaz_device* d) { return a->set_samplerate(d, rate); });
}

// Passes the encoding on unchecked; whether it is acceptable is left to the operation, whose
// result is returned.
vel_error_t zaz_actions_set_native_encoding(zaz_actions* a, uint16_t encoding) {
    return run_action(
        a, a != nullptr ? a->set_native_encoding : nullptr, true,
        [&](_vel_log* log) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: SET_NATIVE_ENCODING %hu\n", encoding);
        },
        [&](zaz_device* d) { return a->set_native_encoding(d, encoding); });
}

// Takes no arguments beyond the table, but keeps the full sequence of thread check, log line and
// structural checks.
vel_error_t zaz_actions_reset(zaz_actions* a) {
    return run_action(
        a, a != nullptr ? a->reset : nullptr, true,
        [&](_vel_log* log) { vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: RESET\n"); },
        [&](zaz_device* d) { return a->reset(d); });
}

vel_error_t zaz_actions_set_io_loopback(zaz_actions* a, bool on) {
    return run_action(
        a, a != nullptr ? a->set_io_loopback : nullptr, true,
        [&](_vel_log* log) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: SET_IO_LOOPBACK %s\n", bool_text(on));
        },
        [&](zaz_device* d) { return a->set_io_loopback(d, on); });
}

// The receive channel comes first in both the log line and the call; both are 16-bit indices, so
// swapping them would still compile.
vel_error_t zaz_actions_set_rx_loopback(zaz_actions* a, uint16_t rxchannel, uint16_t txchannel) {
    return run_action(
        a, a != nullptr ? a->set_rx_loopback : nullptr, true,
        [&](_vel_log* log) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: SET_RX_LOOPBACK %u %u\n", rxchannel,
                    txchannel);
        },
        [&](zaz_device* d) { return a->set_rx_loopback(d, rxchannel, txchannel); });
}

// The log line gives direction, channel and the requested state, so a mute and its later release
// can be told apart.
vel_error_t zaz_actions_set_channel_mute(zaz_actions* a, uint32_t direction, uint16_t channel,
                                         bool mute) {
    return run_action(
        a, a != nullptr ? a->set_channel_mute : nullptr, true,
        [&](_vel_log* log) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: SET_CHANNEL_MUTE %s %u %s\n",
                    dir_text(direction), channel, bool_text(mute));
        },
        [&](zaz_device* d) { return a->set_channel_mute(d, direction, channel, mute); });
}

// The argument is handed on untouched and only the type's name is logged. As with the key update,
// zaz_actions_init leaves this entry unset, so a new device answers NOTSUPPORTED.
vel_error_t zaz_actions_update(zaz_actions* a, zaz_update_type type, void* argument) {
    return run_action(
        a, a != nullptr ? a->update : nullptr, true,
        [&](_vel_log* log) {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "ACTION: UPDATE %s\n",
                    zaz_update_type_to_string(type));
        },
        [&](zaz_device* d) { return a->update(d, type, argument); });
}
