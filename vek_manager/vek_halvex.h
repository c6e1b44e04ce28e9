// The control-and-monitoring publisher: makes the sound card visible to the
// network's control-and-monitoring system through a shim over a client of
// the outside server (halvex/halvex_shim.h). It answers the maker's status
// queries (versions, manufacturer versions, interface, interface
// statistics, sample rate, encoding, pull-up, lock, domain-manager path),
// sends them unasked when the card starts running and when what they report
// changes, follows remote changes of the sample rate, encoding and pull-up,
// sends the interface's figures once a second and reports the device's
// network name.
//
// It works only from what it is given: the context at init and the records
// of each call (vek_manager_parts.h). What it asks of the service (a
// configuration, a new name, new networks, a domain-manager address) goes
// out as an event through the context's one callback; the manager checks
// and applies it there.
//
// While the manager is not RUNNING it answers no control message and sends
// no figures, and of the statuses only those that announce a configuration
// change or new networks. Sample-rate and encoding changes are refused while the device
// is locked (the status is still answered), and a domain-manager address is
// taken only while the device is neither locked nor enrolled: nothing on the
// control-and-monitoring link authenticates the sender.
//
// Ownership: the manager owns the publisher; the publisher owns its shim,
// which owns the client, from init to terminate. Threads: the service's loop
// thread only; the shim and the client run on the context's event loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "vek_manager/vek_manager_children.h"
#include "vek_manager/vek_manager_parts.h"

struct vek_halvex_settings {
    uint16_t server_port = VEK_HALVEX_PTP_PORT;  // where the server takes its local clients
};

vek_part_factory<vek_publisher> vek_halvex_factory(vek_halvex_settings settings = {});

// What a vendor body from outside carries that the publisher acts on, read
// through the bounded cursor and the vendor bodies' own validation.
struct vek_halvex_request {
    uint16_t type = 0;  // the vendor message type
    // Sample-rate or encoding control with its valid bit, or a pull-up status
    // long enough for its index: value holds the rate (Hz), the encoding (bits
    // per sample) or the pull-up index.
    bool has_value = false;
    uint32_t value = 0;
    // Domain-manager enrol configuration control that passed validation; the
    // address's name points into the body.
    bool has_address = false;
    vek_domain_manager_address address;
};

// INVALIDDATA for a missing body or one shorter than the 8-byte vendor head.
[[nodiscard]] vel_error_t vek_halvex_read_body(const uint8_t* body, size_t length,
                                               vek_halvex_request* out);
