// The service's domain shim. While the card starts and runs it
//
// - runs the domain-manager proxy (garvel_pdp/device/garvel_proxy.h) with the
//   service's domain files in the preferences folder (the manager's path,
//   GARVEL_KVR_PATH_FILE_NAME, and the device credentials), the provisioned
//   enrolment file and its unix socket under the service's root, and
//   describes the device to the domain manager (names, addresses, maker and
//   model, version, domain UUID);
// - serves the device lock (garvel_pdp/device/lock_server.h) on UDP 8002
//   from the stored PIN record with the installation's sealing key;
// - binds the service's component 4 to the proxy in-process, through the
//   client shims (glc_shims.h), and tells the device's other components
//   (the engine controller and the PTP program) of every lock change with a
//   lock request that waits until they are present and is sent again until
//   they answer.
//
// It reports through the one callback it is started with: a lock change
// (which counts only once the manager stored it), enrolment and connection,
// the domain's access policy and its name. While the device is enrolled the
// lock is cleared and the lock server refuses lock changes. Without a usable
// enrolment file the proxy serves its local clients alone and the card runs
// without a domain.
//
// Ownership: the manager owns the shim (vek_manager_parts.h); the shim owns
// the proxy, the lock server, the in-process client and its shims, and takes
// them down in that order's reverse (the client after the proxy, which keeps
// its hooks). Threads: the service's loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "garvel_crypto/transport/garvel_transport.h"
#include "pelix_common/pelix_ids.h"
#include "vek_manager/vek_manager_parts.h"

// The enrolment file's name in the configuration folder beside the lock key,
// where the service looks when its settings name no other.
constexpr const char* VEK_GARVEL_ENROLMENT_FILE_NAME = "com.velmorin.pelix.vek.enrolment";
// Under the service's root.
constexpr const char* VEK_GARVEL_SOCKET_PATH = "tmp/garvel_proxy";

struct vek_garvel_shim_settings {
    // The sealing key file; empty for <root>/etc/vek/<key file> under the
    // service's root (vek_manager_get_root) when the shim starts.
    std::string key_path;
    // The proxy's socket; empty for <root>/VEK_GARVEL_SOCKET_PATH.
    std::string socket_path;
    // The secure transport; null for the crypto client.
    std::shared_ptr<Garvel::Transport::ITransport> transport;
};

vek_part_factory<vek_domain_shim> vek_garvel_shim_factory(vek_garvel_shim_settings settings = {});

// The shim's own operations beyond what the manager asks of a domain shim,
// for a shim that vek_garvel_shim_factory made; any other shim, or none, is
// left alone (0 where a result is due).
//
// The device description: each setter stores its value only when it differs
// from the stored one, and the domain manager reads it in the next device
// description (a new path, or a network change the proxy is told of).
// Texts are cut to 31 characters; IPv4 values are in network order.
void vek_garvel_shim_set_default_name(vek_domain_shim* shim, const char* name);
// 1 when the address or the netmask changed, else 0.
int vek_garvel_shim_set_prim_ip_addr(vek_domain_shim* shim, uint32_t address, uint32_t netmask);
// Kept with the device, not described: the description carries one network.
void vek_garvel_shim_set_sec_ip_addr(vek_domain_shim* shim, uint32_t address, uint32_t netmask);
void vek_garvel_shim_set_manufacturer_id(vek_domain_shim* shim, const uint8_t id[8]);
// 1 when the identifier or the instance number changed, else 0.
int vek_garvel_shim_set_instance_id(vek_domain_shim* shim, const pelix_instance_id& id);
// A changed domain UUID goes to the proxy, whose next path says hello as it.
void vek_garvel_shim_set_uuid(vek_domain_shim* shim, const uint8_t uuid[16]);
// Stops the proxy and closes the lock server's socket, as the shim's
// deletion does first; the shim may still be deleted afterwards.
void vek_garvel_shim_terminate(vek_domain_shim* shim);
