// The control actions: the one way every change reaches the engine's device.
//
// Each zaz_actions_* function calls the operation of that name in the
// device's action table (zaz_actions, zaz_device.h), answering NOTSUPPORTED
// without a log line when the device has none, and otherwise logs
// "ACTION: " lines at Notice, the engine's audit trail of control changes,
// around the device's structural self-check and the operation. The
// operation's result is returned unchanged.
//
// The interface tracker keeps the device's per-network interface state
// (present, interface index, IPv4 address) in step with the host: on demand
// and on every interface-change notification of the control environment's
// event loop.
//
// Ownership: the actions keep no state. A tracker is owned by whoever creates
// it (the engine facade) and freed with zaz_interface_tracker_delete, before
// the event loop it watches.
//
// Threads: control thread only, actions and tracker alike.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_interface.h"
#include "zaz_model/zaz_device.h"

// ---------------------------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------------------------

zaz_device* zaz_actions_get_device(const zaz_actions* actions);

vel_error_t zaz_actions_configure_txflow(zaz_actions* actions, uint16_t flow,
                                         const zaz_txflow_config* config);
vel_error_t zaz_actions_configure_rxflow(zaz_actions* actions, uint16_t flow,
                                         const zaz_rxflow_config* config);
vel_error_t zaz_actions_set_txflow_slots(zaz_actions* actions, uint16_t flow,
                                         const zaz_txflow_config* slots);
vel_error_t zaz_actions_set_rxflow_slots(zaz_actions* actions, uint16_t flow,
                                         const zaz_rxflow_config* slots);
vel_error_t zaz_actions_set_txflow_address(zaz_actions* actions, uint16_t flow, uint16_t network,
                                           const vel_sockaddr* address);
vel_error_t zaz_actions_set_rxflow_address(zaz_actions* actions, uint16_t flow, uint16_t network,
                                           const vel_sockaddr* address);
vel_error_t zaz_actions_encryption_key_update(zaz_actions* actions, uint32_t flow_group,
                                              const pelix_media_flow_key_t* key);
vel_error_t zaz_actions_invalidate_flow(zaz_actions* actions, uint32_t direction, uint16_t flow);
vel_error_t zaz_actions_invalidate_flows(zaz_actions* actions, uint32_t direction);
vel_error_t zaz_actions_set_interface_ipv4_address(zaz_actions* actions, uint16_t network,
                                                   uint32_t address_netorder);
vel_error_t zaz_actions_set_samplerate(zaz_actions* actions, uint32_t rate);
vel_error_t zaz_actions_set_native_encoding(zaz_actions* actions, uint16_t encoding);
vel_error_t zaz_actions_reset(zaz_actions* actions);
vel_error_t zaz_actions_set_io_loopback(zaz_actions* actions, bool on);
vel_error_t zaz_actions_set_rx_loopback(zaz_actions* actions, uint16_t rxchannel,
                                        uint16_t txchannel);
vel_error_t zaz_actions_set_channel_mute(zaz_actions* actions, uint32_t direction, uint16_t channel,
                                         bool mute);
vel_error_t zaz_actions_update(zaz_actions* actions, zaz_update_type type, void* argument);

// ---------------------------------------------------------------------------------------------
// Interface tracker
// ---------------------------------------------------------------------------------------------

// Called by a source when something in the host's network configuration
// changed (cause VEL_EVENT_CAUSE_RUN) or the watch is going away (any other
// cause: the watch has released itself).
typedef void (*zaz_interface_changed_fn)(int cause, void* user);

// What the tracker needs of the host: look-ups by identifier and change
// notification on an event loop. zaz_interface_platform_source() is the
// host's own; tests give their own.
struct zaz_interface_source {
    void* context;
    // NOTFOUND (or any error) when no interface matches.
    vel_error_t (*get)(void* context, const vel_interface_identifier_t* id, vel_interface* out);
    vel_error_t (*add_notify)(void* context, vel_event_loop* loop, zaz_interface_changed_fn fn,
                              void* user, void** out_watch);
    void (*remove_notify)(void* context, void* watch);
};

const zaz_interface_source* zaz_interface_platform_source();

struct zaz_interface_tracker {
    zaz_device* device;
    uint32_t num_networks;  // 1 or 2
    vel_interface_identifier_t identifiers[ZAZ_MAX_NETWORKS];
    void* watch;  // null when changes are not watched
    zaz_interface_source source;
};

// INVALIDPARAMETER for a missing device, identifiers or out, or a count of 0
// or above 2; NOMEMORY; the notification's error when watching fails.
vel_error_t zaz_interface_tracker_new(zaz_device* device, uint32_t num_networks,
                                      const vel_interface_identifier_t* identifiers, bool watch,
                                      zaz_interface_tracker** out);
// The same with another source of interfaces (null: the platform's).
vel_error_t zaz_interface_tracker_new_with_source(const zaz_interface_source* source,
                                                  zaz_device* device, uint32_t num_networks,
                                                  const vel_interface_identifier_t* identifiers,
                                                  bool watch, zaz_interface_tracker** out);
vel_error_t zaz_interface_tracker_update(zaz_interface_tracker* tracker);
void zaz_interface_tracker_delete(zaz_interface_tracker* tracker);
