// The service's domain shim: for now its lock duties. While the card starts
// and runs it serves the device lock (garvel_pdp/device/lock_server.h) on
// UDP 8002 with the stored PIN record it is started from and the sealing key
// of the installation, and reports every lock change to the manager as a
// LOCK event, which the manager stores before the change counts. The
// domain-manager proxy, its enrolment and domain events join this shim
// later; until then it reports neither enrolment nor a domain.
//
// Ownership: the manager owns the shim (vek_manager_parts.h); the shim owns
// its lock server. Threads: the service's loop thread only.
#pragma once

#include <string>

#include "vek_manager/vek_manager_parts.h"

struct vek_garvel_shim_settings {
    // The sealing key file; empty for <root>/etc/vek/<key file> under the
    // service's root (vek_manager_get_root) when the shim starts.
    std::string key_path;
};

vek_part_factory<vek_domain_shim> vek_garvel_shim_factory(vek_garvel_shim_settings settings = {});
