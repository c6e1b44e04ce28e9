// The machine's network interfaces as the service sees them: one source
// that lists them, so that the option set, the link facts of the configured
// interface and the check of a stored interface all read the same list.
//
// The system's source lists the platform's interfaces afresh on every call;
// tests give the manager a source whose list they change.
//
// Ownership: a source is shared by whoever holds it (the manager's parts).
// Threads: the manager calls it on its loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_interface.h"

class vek_interface_source {
  public:
    virtual ~vek_interface_source() = default;
    // Replaces *out with the interfaces in enumeration order. The platform's
    // error when they cannot be listed (*out is then empty).
    virtual vel_error_t list(vel_env* env, std::vector<vel_interface>* out) = 0;
};

// vel_interface_list_with_env.
std::shared_ptr<vek_interface_source> vek_interface_source_system();

// The first interface with that hardware address: NOTFOUND when there is
// none, INVALIDPARAMETER for a null address or out, the listing's error.
vel_error_t vek_interface_find_by_mac(vek_interface_source* source, vel_env* env,
                                      const uint8_t* mac_address, vel_interface* out);
