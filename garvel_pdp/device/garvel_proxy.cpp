// The domain proxy: life cycle, manager path and discovery, connection and
// enrolment state, state reports, and the clear-configuration sequence.
// The router is in garvel_proxy_router.cpp.
#include "garvel_pdp/device/garvel_proxy.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "garvel_core/discovery/kvr_discovery.h"
#include "garvel_pdp/device/garvel_domain_policy.h"
#include "garvel_pdp/device/garvel_proxy_internal.h"
#include "garvel_pdp/device/garvel_proxy_local.h"
#include "garvel_pdp/device/gp_clients_handler.h"
#include "garvel_pdp/device/gp_scheduler.h"
#include "lib_pdp/pdp_psap.h"
#include "platform/vel_filesys.h"
#include "platform/vel_log.h"

namespace {

// apply_kvr_address_change tests the file and clear bits: a path read from the file is not written
// back to it, and a clear is written although it has no address.
enum : uint32_t {
    kApplyFromUser = 1,  // the user or discovery
    kApplyFromFile = 2,
    kApplyClear = 4,
};

vel_utime ms(uint32_t n) {
    // Splits into seconds and microseconds: 1500 gives 1 and 500000.
    return vel_utime{static_cast<int64_t>(n / 1000), static_cast<int32_t>((n % 1000) * 1000)};
}

void update_discovery(garvel_proxy* p);
void handle_kvr_event_internal(garvel_proxy* p, uint16_t connection_state,
                               uint32_t enrolment_state);

// --- The path's owner table ---------------------------------------------------------------

void on_path_event(void* context, uint16_t connection_state, uint32_t enrolment_state, bool error) {
    garvel_proxy_handle_psap_event(static_cast<garvel_proxy*>(context), connection_state,
                                   enrolment_state, error);
}

// Packets from the secure path enter the same router as those of local clients; the component
// given here marks where they came from.
vel_error_t on_path_packet(void* context, pdp_packet_read_info* reader) {
    return garvel_proxy_route_inbound_packet(static_cast<garvel_proxy*>(context), reader,
                                             PDP_COMPONENT_PSAP);
}

const garvel_proxy_local_id* on_path_local_id(void* context) {
    return garvel_proxy_get_local_id(static_cast<garvel_proxy*>(context));
}

// --- Restarting the path ------------------------------------------------------------------

void restart_postproc(int cause, vel_event_loop*, uint32_t, void* user) {
    auto* p = static_cast<garvel_proxy*>(user);
    // Both fields are reset before the cause check and the restart, so that a restart asked for
    // from now on can queue a new step and a cancel finds nothing to remove.
    p->restart_pending = false;
    p->restart_handle = 0;
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    vel_error_t err = garvel_proxy_psap_path_restart(p->psap);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(p->log(), VEL_LOGLEVEL_WARNING, "%s: KVR path restart failed %s \n",
                "garvel_proxy_restart_postproc", garvel_error_name(err));
    }
}

void cancel_deferred_restart(garvel_proxy* p) {
    // Does nothing when no restart is queued, so stop, delete and the network-down path can call
    // it without checking.
    if (p->restart_pending) {
        (void)vel_event_loop_postproc_remove(p->loop(), p->restart_handle, restart_postproc,
                                             p);  // ours: it matches
        p->restart_pending = false;
        p->restart_handle = 0;
    }
}

// For callers that cannot act on a failed restart: it ends in the log under the caller's name and
// their own sequence goes on.
void restart_logged(garvel_proxy* p, const char* name) {
    vel_error_t err = garvel_proxy_restart_psap_path(p);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(p->log(), VEL_LOGLEVEL_WARNING, "%s: KVR path restart failed %s \n", name,
                garvel_error_name(err));
    }
}

// --- Discovery ------------------------------------------------------------------------------

bool connected(const garvel_proxy* p) {
    // Any state but "not connected" counts, enrolled or not; garvel_proxy_is_conn_enrolled is the
    // stricter test.
    return p->kvr_connection_state != GARVEL_KVR_NOT_CONNECTED;
}

void arm_connection_timer(garvel_proxy* p, uint32_t delay_ms) {
    // A timer that is already counting is left alone. Otherwise frequent state changes could keep
    // pushing the deadline back and it might not expire.
    if (p->connection_timer != nullptr && !vel_timer_event_is_active(p->connection_timer)) {
        vel_utime delay = ms(delay_ms);
        (void)vel_timer_event_update_single(p->connection_timer, nullptr,
                                            &delay);  // a live reusable timer
    }
}

void run_path_discovery(garvel_proxy* p) {
    // When discovery cannot start, the retry is left to the timer. The armed mark makes
    // update_discovery wait for that timer instead of trying again on each event.
    if (device_kvr_discovery_run_path_discovery(p->discovery) != VEL_ERR_SUCCESS) {
        arm_connection_timer(p, GARVEL_PROXY_DISCOVERY_RETRY_MS);
        p->connection_timer_armed = 1;
    }
}

void update_discovery(garvel_proxy* p) {
    // Chooses the next search step from the current path, the connection state and the armed mark,
    // so it is called after a change in any of them. Without a secure path or a discovery object
    // there is nothing to search for.
    if (p->psap == nullptr || p->discovery == nullptr) {
        return;
    }
    const garvel_kvr_path* current = garvel_proxy_psap_path_current_kvr_path(p->psap);
    if (current == nullptr) {
        run_path_discovery(p);
        return;
    }
    switch (current->type) {
        case GARVEL_KVR_PATH_TYPE_DISCOVERED:
        case GARVEL_KVR_PATH_TYPE_DISCOVERED_MDNS:
        case GARVEL_KVR_PATH_TYPE_DISCOVERED_DNS:
            // For a path that was found by searching: connected stops the search, armed waits for
            // the timer, and otherwise a new search starts, since the address found earlier may no
            // longer hold.
            if (connected(p)) {
                (void)device_kvr_discovery_stop(
                    p->discovery);  // stopping cannot fail on our handle
            } else if (p->connection_timer_armed != 0) {
                arm_connection_timer(p, GARVEL_PROXY_CONNECTION_TIMEOUT_MS);
            } else {
                run_path_discovery(p);
            }
            return;
        case GARVEL_KVR_PATH_TYPE_STATIC:
            // A static path without a host name has nothing to look up, so its search is stopped
            // even while disconnected. With a name and no connection the name is looked up, or the
            // timer awaited if it is armed.
            if (p->kvr_host_name[0] == '\0' || connected(p)) {
                (void)device_kvr_discovery_stop(p->discovery);
            } else if (p->connection_timer_armed == 0) {
                (void)device_kvr_discovery_run_hostname_discovery(
                    p->discovery, p->kvr_host_name);  // logged inside
            } else {
                arm_connection_timer(p, GARVEL_PROXY_CONNECTION_TIMEOUT_MS);
            }
            return;
        default: {
            vel_log(p->log(), VEL_LOGLEVEL_NOTICE, "%s: Unknown KVR path type: %u\n",
                    "update_discovery", current->type);
            // The current path is read-only here, so a copy with address 0 replaces it. The search
            // below then looks for a path whose type is known.
            garvel_kvr_path cleared = *current;
            cleared.address = 0;
            (void)garvel_proxy_psap_path_set_curr_address(p->psap, &cleared,
                                                          false);  // no restart: cannot fail
            run_path_discovery(p);
            return;
        }
    }
}

// garvel_proxy_connection_timer_fn
void connection_timer_fired(int cause, vel_timer_event* timer) {
    // Other causes do not mean that the time ran out, so no search is started for them.
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* p = static_cast<garvel_proxy*>(vel_timer_event_user(timer));
    vel_log(p->log(), VEL_LOGLEVEL_NOTICE, "%s: Connection timedout re-starting discovery\n",
            "garvel_proxy_connection_timer_fn");
    // Has to be cleared before update_discovery, which would otherwise just start the timer again
    // and not search.
    p->connection_timer_armed = 0;
    update_discovery(p);
}

// apply_kvr_address_change
vel_error_t apply_kvr_address_change(garvel_proxy* p, const garvel_kvr_path* path,
                                     const char* host_name, uint32_t flags) {
    static const char* const kName = "apply_kvr_address_change";
    if (p->psap == nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    // A null name and an empty one are treated alike from here on.
    const bool named = host_name != nullptr && host_name[0] != '\0';
    const garvel_kvr_path* current = garvel_proxy_psap_path_current_kvr_path(p->psap);
    // An unchanged path returns before anything is closed, so repeating the current setting does
    // not break a working session. The same address with a different host name still goes through;
    // with no name given, the path alone decides.
    if (path != nullptr && garvel_kvr_path_matches(path, current) &&
        (!named || std::strncmp(host_name, p->kvr_host_name, sizeof p->kvr_host_name) == 0)) {
        return VEL_ERR_SUCCESS;
    }
    // A clear is stored, and so is a path with an address that did not come from the file. A host
    // name still waiting for its lookup has address 0 and is not stored yet: the lookup result
    // comes through here again with an address and is written then.
    if ((flags & kApplyClear) != 0 ||
        ((flags & kApplyFromFile) == 0 && path != nullptr && path->address != 0)) {
        // Refused before anything is written or closed. The limit leaves room for the terminator,
        // so the copy into the record below cannot cut the name short.
        if (named && std::strlen(host_name) >= GARVEL_KVR_PATH_HOST_NAME_SIZE) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        vel_error_t err = VEL_ERR_SUCCESS;
        // A null record stands for "no path" in the store; it is what a clear leaves behind.
        if ((flags & kApplyClear) != 0 || path == nullptr) {
            err = garvel_kvr_path_persist_write(p->persist, nullptr);
        } else {
            garvel_kvr_path record = *path;
            std::snprintf(record.host_name, sizeof record.host_name, "%s", named ? host_name : "");
            err = garvel_kvr_path_persist_write(p->persist, &record);
        }
        // Only logged: the new path still takes effect for this run even if it could not be
        // stored.
        if (err != VEL_ERR_SUCCESS) {
            vel_log(p->log(), VEL_LOGLEVEL_WARNING, "%s: failed to store the KVR path: %s (%d)",
                    kName, garvel_error_name(err), static_cast<int>(err));
        }
    }
    // The old session is closed in both branches before the address is replaced, so it does not go
    // on under the new path.
    if (path != nullptr && path->address == 0 && named) {
        (void)garvel_proxy_psap_path_close_with_events(p->psap);  // a path we hold
    } else {
        garvel_proxy_psap_path_close(p->psap);
    }
    (void)garvel_proxy_psap_path_set_curr_address(p->psap, path, false);  // no restart: cannot fail
    // Restarts only when a session can be opened. If the interface is still down,
    // garvel_proxy_on_network_change does it when the interface comes up.
    if (p->running != 0 && p->interface_up != 0 && path != nullptr && path->address != 0) {
        restart_logged(p, kName);
    }
    // Stored after the comparison at the top has used the old name and before update_discovery
    // needs the new one. The source must not be this same array, because formatting a buffer into
    // itself is undefined.
    std::snprintf(p->kvr_host_name, sizeof p->kvr_host_name, "%s", named ? host_name : "");
    current = garvel_proxy_psap_path_current_kvr_path(p->psap);
    // With no usable address the search takes over. After a clear this is what makes a running
    // proxy look for a new path.
    if (p->running != 0 && (current == nullptr || current->address == 0)) {
        update_discovery(p);
    }
    return VEL_ERR_SUCCESS;
}

// device_kvr_discovery_address_fn
void discovery_address_fn(const device_kvr_discovery_result* result, uint32_t kind, void* owner) {
    auto* p = static_cast<garvel_proxy*>(owner);
    // The secure path is checked here as well, because the lookup branch below reads the current
    // path from it.
    if (p == nullptr || result == nullptr || p->psap == nullptr) {
        return;
    }
    garvel_kvr_path path{};
    path.address = result->address;
    path.port = result->port;
    switch (kind) {
        case KVR_DISCOVERY_KIND_HOSTNAME: {
            const garvel_kvr_path* current = garvel_proxy_psap_path_current_kvr_path(p->psap);
            // A name lookup supplies the address only; the port stays the one that was configured
            // with the name, or 0 when there is no current path.
            path.port = current != nullptr ? current->port : 0;
            path.type = GARVEL_KVR_PATH_TYPE_STATIC;
            // A copy is needed because apply_kvr_address_change writes the name into
            // p->kvr_host_name, and source and target must not overlap.
            char host[GARVEL_KVR_PATH_HOST_NAME_SIZE];
            std::snprintf(host, sizeof host, "%s", p->kvr_host_name);
            (void)apply_kvr_address_change(p, &path, host, kApplyFromUser);  // logged inside
            return;
        }
        case KVR_DISCOVERY_KIND_MDNS:
            // Paths found this way carry no host name, so applying one also empties the stored
            // name.
            path.type = GARVEL_KVR_PATH_TYPE_DISCOVERED_MDNS;
            break;
        case KVR_DISCOVERY_KIND_DNS:
            path.type = GARVEL_KVR_PATH_TYPE_DISCOVERED_DNS;
            break;
        default:
            return;
    }
    (void)apply_kvr_address_change(p, &path, nullptr, kApplyFromUser);  // logged inside
}

// --- Connection and enrolment ------------------------------------------------------------

void clear_read_only_unless_reboot(garvel_proxy* p) {
    // Once a clear has asked for a reboot, enrolment and connection events no longer lift the
    // lock.
    if (p->requires_reboot == 0) {
        p->read_only = 0;
    }
}

void handle_kvr_event_internal(garvel_proxy* p, uint16_t connection_state,
                               uint32_t enrolment_state) {
    static const char* const kName = "garvel_proxy_handle_kvr_event_internal";
    _vel_log* log = p->log();
    // Taken before the state is overwritten; the branches below act on the difference between old
    // and new.
    const bool was_connected = connected(p);
    const bool now_connected = connection_state != GARVEL_KVR_NOT_CONNECTED;
    // The policy setters below may change ad-hoc access, and this earlier value is what shows it.
    const uint32_t adhoc_before = garvel_domain_policy__get_adhoc_enabled(p->policy);
    uint32_t flags = 0;

    p->kvr_connection_state = connection_state;
    if (now_connected) {
        // Mirrors the connection as one bit among the component connections, which
        // garvel_proxy_get_component_connections combines with the bits of the local clients.
        p->component_connections |= GARVEL_PROXY_KVR_PRESENT;
    } else {
        p->component_connections &= static_cast<uint16_t>(~GARVEL_PROXY_KVR_PRESENT);
    }
    // Enrolment is handled before the connection, and one event may change both. The flags are
    // gathered along the way so that the clients get a single update at the end.
    if (enrolment_state != p->enrolment_state) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: enrol state change %u -> %u", kName,
                p->enrolment_state, enrolment_state);
        p->enrolment_state = enrolment_state;
        const bool enrolled = enrolment_state == GARVEL_ENROL_ENROLLED;
        (void)garvel_domain_policy__set_enrolled(p->policy,
                                                 enrolled ? 1 : 0);  // the change is seen below
        if (enrolled) {
            p->local_data.tx_routing_tag = 0;
        } else {
            // The same bits as the 0xFFFF that garvel_proxy_get_tx_routing_tag reports while not
            // enrolled.
            p->local_data.tx_routing_tag = static_cast<int16_t>(0xFFFF);
            // Only a definite "unenrolled" lifts the lock; any other state that is not enrolled
            // leaves it as it is.
            if (enrolment_state == GARVEL_ENROL_UNENROLLED) {
                clear_read_only_unless_reboot(p);
            }
        }
        flags = GARVEL_UPDATE_ALL;
    }
    if (was_connected != now_connected) {
        (void)garvel_domain_policy__set_connected(p->policy, now_connected ? 1 : 0);
        if (now_connected) {
            // Steps over 0, which garvel_proxy_get_kvr_connection_id_active uses for "not
            // connected": after 0xFFFFFFFF comes 1. Clients recognise a new connection by the
            // changed number.
            p->kvr_connection_id =
                p->kvr_connection_id == 0xFFFFFFFF ? 1 : p->kvr_connection_id + 1;
            vel_log(log, VEL_LOGLEVEL_NOTICE, "KVR connection ID = %u", p->kvr_connection_id);
            vel_log(log, VEL_LOGLEVEL_DEBUG, "%s: Stopping connection timer\n", kName);
            // Ends any wait for a retry. With the mark cleared, a later disconnect can start a
            // search at once and need not wait for the timer.
            p->connection_timer_armed = 0;
            if (p->connection_timer != nullptr) {
                (void)vel_timer_event_stop(p->connection_timer);  // a reusable timer
            }
            (void)garvel_proxy_local_schedule_device_basic(
                p, 1);  // logged on the way; resent by its timer
            update_discovery(p);
            // Needed besides the enrolment branch above: a device that reconnects while already
            // enrolled has no enrolment change, and that branch does not unlock an enrolled
            // device.
            if (enrolment_state == GARVEL_ENROL_ENROLLED) {
                clear_read_only_unless_reboot(p);
            }
        } else {
            // Back to the values garvel_proxy_run starts with, so the access policies of the ended
            // session are not kept.
            p->local_data.access_policy_local = 2;
            p->local_data.access_policy_remote = 1;
            update_discovery(p);
        }
        flags = GARVEL_UPDATE_ALL;
    }
    // Catches a change of ad-hoc access whatever caused it, by comparing with the value taken at
    // the top.
    if (garvel_domain_policy__get_adhoc_enabled(p->policy) != adhoc_before) {
        flags = GARVEL_UPDATE_ALL;
    }
    // The owner is called for each event that reaches this function, changed or not, and before
    // the clients are updated.
    if (p->on_kvr_event != nullptr) {
        p->on_kvr_event(p->owner_context);
    }
    if (flags != 0) {
        garvel_proxy_update_clients(p, flags);
    }
}

// --- Creation -------------------------------------------------------------------------------

// The secure path, when its credentials are there; false (logged once) when
// the proxy goes on without it.
bool make_psap_path(garvel_proxy* p, const garvel_proxy_config* config, vel_error_t* failure) {
    static const char* const kName = "garvel_proxy_new";
    _vel_log* log = p->log();
    *failure = VEL_ERR_SUCCESS;
    // Kept as strings in the proxy because the credentials context further down borrows their
    // characters. A null name becomes an empty one, which switches the path off below.
    p->enrol_file = config->enrolment_file != nullptr ? config->enrolment_file : "";
    p->device_key_file =
        config->device_credential_file != nullptr ? config->device_credential_file : "";
    // A missing enrolment file is a normal way to run: false with SUCCESS in failure lets creation
    // go on without the secure path.
    if (p->enrol_file.empty() || !vel_filesys_file_exists(p->enrol_file.c_str())) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: secure path off: no enrolment file%s%s\n", kName,
                p->enrol_file.empty() ? "" : " ", p->enrol_file.c_str());
        return false;
    }
    // The callbacks get the proxy back as their context. The path is deleted in
    // garvel_proxy_delete before the proxy is, so the pointer stays valid for it.
    const garvel_proxy_psap_path_owner owner{p, on_path_event, on_path_packet, on_path_local_id};
    vel_error_t err = garvel_proxy_psap_path_new(p->env, &owner, &p->psap, config->transport);
    // Unlike missing credentials, a path that cannot be created fails the whole creation, which is
    // why failure is set here.
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Error: Msg struct failed %x\n", kName,
                static_cast<unsigned>(err));
        *failure = err;
        return false;
    }
    const crypto_client_persist_context context{p->enrol_file.c_str(), p->device_key_file.c_str()};
    err = garvel_proxy_psap_path_init_crypto(p->psap, &context);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Error: failed to load credentials %x\n", kName,
                static_cast<unsigned>(err));
        vel_log(log, VEL_LOGLEVEL_WARNING,
                "%s: secure path off: the enrolment file %s is not usable: %s\n", kName,
                p->enrol_file.c_str(), garvel_error_name(err));
        garvel_proxy_psap_path_delete(p->psap);
        // The rest of the proxy takes a null pointer to mean "no secure path", so it must not keep
        // pointing to the deleted one.
        p->psap = nullptr;
        return false;
    }
    return true;
}

vel_error_t make_path_parts(garvel_proxy* p, const garvel_proxy_config* config) {
    static const char* const kName = "garvel_proxy_new";
    _vel_log* log = p->log();
    // The parts go straight into the proxy record. A failure at any step just returns, and
    // garvel_proxy_new then deletes the proxy together with what has been made so far.
    vel_error_t err = device_kvr_discovery_new(p->env, &p->discovery, discovery_address_fn, p);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Error: init path discovery failed %x\n", kName,
                static_cast<unsigned>(err));
        return err;
    }
    (void)garvel_proxy_psap_path_set_iface(p->psap, p->interface_name);  // both are there
    err = garvel_kvr_path_persist_fs_init(&p->persist, config->kvr_path_file);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Error: init garvel kvr path persist failed %x\n",
                kName, static_cast<unsigned>(err));
        return err;
    }
    garvel_kvr_path_persist_set_log(p->persist, log);
    err = gp_scheduler_new(p->env, p, &p->scheduler);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: failed to allocate proxy tx scheduler: %s\n", kName,
                garvel_error_name(err));
        return err;
    }
    err = vel_event_loop_timer_alloc(p->loop(), connection_timer_fired, p, &p->connection_timer);
    if (err != VEL_ERR_SUCCESS) {
        // Set to null so that garvel_proxy_delete does not try to remove a timer that does not
        // exist.
        p->connection_timer = nullptr;
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: failed to allocate lookup timer: %s\n", kName,
                garvel_error_name(err));
    }
    return err;
}

vel_error_t make_socket_dir(const char* path) {
    // Cuts the path at its last slash: "/run/a/b.sock" gives "/run/a", "/b.sock" gives an empty
    // name for the root, and "b.sock" is refused because it names no directory.
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::string dir(path, static_cast<size_t>(slash - path));
    if (dir.empty()) {
        return VEL_ERR_SUCCESS;  // the root
    }
    return vel_filesys_create_dir(dir.c_str(), VEL_FILESYS_DIR_MAKE_PARENTS);
}

vel_error_t create(garvel_proxy* p, const garvel_proxy_config* config) {
    static const char* const kName = "garvel_proxy_new";
    _vel_log* log = p->log();
    char text[VEL_ERROR_MESSAGE_SIZE];
    // The policy comes first: the event handling reads it, and its condition is set before any
    // event can arrive.
    p->policy = garvel_domain_policy_new();
    if (p->policy == nullptr) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Error: no memory for domain policy", kName);
        return VEL_ERR_NOMEMORY;
    }
    (void)garvel_domain_policy__set_adhoc_enabled_condition(
        p->policy, GARVEL_DOMAIN_POLICY_LOCK_RESET_ENABLED);
    // The configuration starts out locked. Later events unlock it: an unenrolled state, or a
    // connection while enrolled.
    p->read_only = 1;
    vel_error_t err = garvel_proxy_local_messages_init(p, &p->local);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error: local messages new failed: %s (%d)", kName,
                garvel_error_name(err), static_cast<int>(err));
        return err;
    }
    err = gp_clients_handler_new(p->env, p, &p->clients);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Error: Client server new failed %x\n", kName,
                static_cast<unsigned>(err));
        return err;
    }
    // The permitted users are set before the handler is given its socket address below, so the
    // list is in place by the time clients can arrive.
    if (config->allowed_uid_count > 0 &&
        (err = gp_clients_handler_set_allowed_uids(p->clients, config->allowed_uids,
                                                   config->allowed_uid_count)) != VEL_ERR_SUCCESS) {
        return err;
    }
    const char* path = config->socket_path != nullptr && config->socket_path[0] != '\0'
                           ? config->socket_path
                           : GARVEL_PROXY_SOCKET_PATH;
    // Only logged. Whether the socket can be used is decided by the handler's initialisation
    // further down, whose error does end the creation.
    if ((err = make_socket_dir(path)) != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Error creating garvel socket dir %s: %s\n", kName,
                path, vel_error_message(err, text));
    }
    if ((err = vel_sockaddr_init_unix(&p->socket_address, path)) != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: Error creating unix socket on proxy with path '%s': %s\n", kName, path,
                vel_error_message(err, text));
        return err;
    }
    if ((err = gp_clients_handler_init(p->clients, &p->socket_address)) != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error init gp_clients_handler\n", kName);
        return err;
    }
    // Without the secure path the proxy is complete here and serves its local clients only, with
    // no discovery, stored path, scheduler or connection timer.
    if (config->psap_enabled == 0) {
        return VEL_ERR_SUCCESS;
    }
    // The interface name is required only from here on, because it is the secure path that is
    // bound to it.
    if (config->interface_name == nullptr || config->interface_name[0] == '\0') {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: Error: Interface config failed %x\n", kName,
                static_cast<unsigned>(VEL_ERR_INVALIDPARAMETER));
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::snprintf(p->interface_name, sizeof p->interface_name, "%s", config->interface_name);
    if (!make_psap_path(p, config, &err)) {
        return err;  // SUCCESS when the path is merely off
    }
    return make_path_parts(p, config);
}

}  // namespace

// --- Life cycle ------------------------------------------------------------------------------

vel_error_t garvel_proxy_new(vel_env* env, const garvel_proxy_config* config, garvel_proxy** out) {
    static const char* const kName = "garvel_proxy_new";
    // The event loop is required as well, since the timers and deferred steps are registered on
    // it.
    if (out == nullptr || config == nullptr || env == nullptr || env->event_loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    vel_log(env->log, VEL_LOGLEVEL_DEBUG, "%s: Starts\n", kName);
    auto* p = new (std::nothrow) garvel_proxy;
    if (p == nullptr) {
        vel_log(env->log, VEL_LOGLEVEL_ERROR, "%s: Error creating device\n", kName);
        return VEL_ERR_NOMEMORY;
    }
    p->env = env;
    // The value for "not enrolled", set by hand because no enrolment event has been handled yet.
    p->local_data.tx_routing_tag = static_cast<int16_t>(0xFFFF);
    vel_error_t err = create(p, config);
    if (err != VEL_ERR_SUCCESS) {
        // create() leaves its parts in the record as it goes, so the normal delete also clears up
        // a half-built proxy.
        garvel_proxy_delete(p);
        return err;
    }
    *out = p;
    return VEL_ERR_SUCCESS;
}

vel_error_t garvel_proxy_run(garvel_proxy* proxy) {
    static const char* const kName = "garvel_proxy_run";
    if (proxy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    garvel_proxy* p = proxy;
    // A second run is refused until garvel_proxy_stop has cleared the mark.
    if (p->running != 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    p->local_data.access_policy_local = 2;
    p->local_data.access_policy_remote = 1;
    if (p->psap != nullptr) {
        bool enrolled = false;
        // A path set before the run wins over the stored one, so the file is read only when there
        // is none. The device counts as enrolled when there is both a path and a domain identity.
        if (garvel_proxy_psap_path_current_kvr_path(p->psap) != nullptr) {
            enrolled = garvel_proxy_psap_path_get_domain_uuid(p->psap) != nullptr;
        } else {
            garvel_kvr_path stored{};
            // A file that cannot be used, malformed, refused or unreadable
            // (the persistence logs which and why), comes back as no path:
            // discovery finds one and the next write replaces the file.
            (void)garvel_kvr_path_persist_read(p->persist, &stored);
            // The zeroed record keeps the unknown type when nothing usable was read, and then no
            // path is applied.
            if (stored.type != GARVEL_KVR_PATH_TYPE_UNKNOWN) {
                (void)apply_kvr_address_change(p, &stored, stored.host_name,
                                               kApplyFromFile);  // not running: no restart
            }
            enrolled = garvel_proxy_psap_path_current_kvr_path(p->psap) != nullptr &&
                       garvel_proxy_psap_path_get_domain_uuid(p->psap) != nullptr;
        }
        // Set only now, so that the stored path above is applied without a restart or a search.
        p->running = 1;
        vel_log(p->log(), VEL_LOGLEVEL_NOTICE, "%s: initialising %senrolled", kName,
                enrolled ? "" : "un");
        garvel_proxy_psap_path_init_enrol_state(p->psap, enrolled);
        return VEL_ERR_SUCCESS;
    }
    // Without a secure path no event will report the initial state, so it is produced here: not
    // connected and unenrolled, logged in the same form as a real event.
    p->running = 1;
    vel_log(p->log(), VEL_LOGLEVEL_NOTICE, "%s: state %u enrol %u (%s)",
            "garvel_proxy_handle_psap_event", 0u, 1u, "ok");
    p->psap_error_count = 0;
    // Skipped when the record already holds this state; otherwise the usual handling brings
    // policy, owner and clients into line with it.
    if (p->kvr_connection_state != GARVEL_KVR_NOT_CONNECTED ||
        p->enrolment_state != GARVEL_ENROL_UNENROLLED) {
        handle_kvr_event_internal(p, GARVEL_KVR_NOT_CONNECTED, GARVEL_ENROL_UNENROLLED);
    }
    return VEL_ERR_SUCCESS;
}

void garvel_proxy_stop(garvel_proxy* proxy) {
    if (proxy == nullptr || proxy->running == 0) {
        return;
    }
    // Comes before the close, because a restart still in the queue would open the path again after
    // the stop.
    cancel_deferred_restart(proxy);
    garvel_proxy_psap_path_close(proxy->psap);
    // Nothing is to be found for a stopped proxy.
    if (proxy->discovery != nullptr) {
        (void)device_kvr_discovery_stop(proxy->discovery);
    }
    if (proxy->connection_timer != nullptr) {
        (void)vel_timer_event_stop(proxy->connection_timer);
    }
    // Cleared together with the timer, so that a later run does not wait for a timer that is no
    // longer counting.
    proxy->connection_timer_armed = 0;
    proxy->running = 0;
}

void garvel_proxy_delete(garvel_proxy* proxy) {
    if (proxy == nullptr) {
        return;
    }
    garvel_proxy* p = proxy;
    // The queued step carries this proxy as its user pointer and must be gone before the memory
    // is.
    cancel_deferred_restart(p);
    garvel_proxy_local_messages_release(p);
    if (p->connection_timer != nullptr) {
        (void)vel_timer_event_remove(p->connection_timer);  // ours, on a live loop
    }
    // A failure here is logged and the remaining parts are still released.
    if (p->discovery != nullptr && device_kvr_discovery_delete(p->discovery) != VEL_ERR_SUCCESS) {
        vel_log(p->log(), VEL_LOGLEVEL_ERROR, "%s: discovery not deleted\n", "garvel_proxy_delete");
    }
    garvel_proxy_psap_path_delete(p->psap);
    gp_clients_handler_delete(p->clients);
    garvel_domain_policy_free(p->policy);
    gp_scheduler_delete(p->scheduler);
    garvel_kvr_path_persist_fs_free(p->persist);
    delete p;
}

void garvel_proxy_set_uuid(garvel_proxy* proxy, const uint8_t uuid[16]) {
    // The first kind of identity wins: a UUID is ignored once an instance id is set, and the
    // reverse holds in the next function. A value of the same kind may be replaced.
    if (proxy == nullptr || uuid == nullptr ||
        proxy->local_id.kind == GARVEL_PROXY_IDENTITY_INSTANCE_ID) {
        return;
    }
    std::memcpy(proxy->local_id.id, uuid, 16);
    proxy->local_id.kind = GARVEL_PROXY_IDENTITY_UUID;
}

void garvel_proxy_set_instance_id(garvel_proxy* proxy, const pelix_instance_id* id) {
    if (proxy == nullptr || id == nullptr || proxy->local_id.kind == GARVEL_PROXY_IDENTITY_UUID) {
        return;
    }
    static_assert(sizeof(pelix_instance_id) <= sizeof(garvel_proxy_local_id::id));
    // The instance id may be shorter than the field, so the rest is zeroed and no bytes of an
    // earlier value remain behind it.
    std::memset(proxy->local_id.id, 0, sizeof proxy->local_id.id);
    std::memcpy(proxy->local_id.id, id, sizeof *id);
    proxy->local_id.kind = GARVEL_PROXY_IDENTITY_INSTANCE_ID;
}

vel_error_t garvel_proxy_set_server_address(garvel_proxy* proxy, uint32_t address, uint16_t port,
                                            const char* host_name) {
    if (proxy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (proxy->psap == nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    // Address 0 with a host name is a valid request: nothing is stored or opened yet, and a
    // running proxy goes to discovery for the address.
    garvel_kvr_path path{};
    path.address = address;
    path.port = port;
    path.type = GARVEL_KVR_PATH_TYPE_STATIC;
    return apply_kvr_address_change(proxy, &path, host_name, kApplyFromUser);
}

vel_error_t garvel_proxy_clear_server_address(garvel_proxy* proxy) {
    if (proxy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (proxy->psap == nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    // No path at all, with the clear bit: the stored record is replaced by "no path", the session
    // is closed and the host name emptied, and a running proxy starts to search.
    return apply_kvr_address_change(proxy, nullptr, nullptr, kApplyClear);
}

void garvel_proxy_set_context(garvel_proxy* proxy, void* context) {
    if (proxy != nullptr) {
        proxy->owner_context = context;
    }
}

void garvel_proxy_set_on_kvr_event(garvel_proxy* proxy, garvel_proxy_on_kvr_event_fn fn) {
    if (proxy != nullptr) {
        proxy->on_kvr_event = fn;
    }
}

void garvel_proxy_set_on_clear_config_cb(garvel_proxy* proxy, garvel_proxy_on_clear_config_fn fn) {
    if (proxy != nullptr) {
        proxy->on_clear_config = fn;
    }
}

void garvel_proxy_set_prepare_message(garvel_proxy* proxy, garvel_proxy_prepare_message_fn fn,
                                      void* user) {
    if (proxy != nullptr) {
        // The callback and its user pointer belong together and are replaced as a pair. Until a
        // callback is set, the device-basic message is answered with NOTSUPPORTED.
        proxy->prepare_message = fn;
        proxy->prepare_user = user;
    }
}

void garvel_proxy_local_client_set_context(garvel_proxy* proxy, void* client) {
    if (proxy != nullptr) {
        // Handed to each in-process hook as its first argument and not owned. While it is null,
        // requests for the in-process client are answered with NOTFOUND.
        proxy->client_context = client;
    }
}

void garvel_proxy_local_client_set_receive_cbs(garvel_proxy* proxy,
                                               garvel_proxy_local_request_fn request,
                                               garvel_proxy_local_response_fn response) {
    if (proxy != nullptr) {
        proxy->client_request = request;
        proxy->client_response = response;
    }
}

void garvel_proxy_local_client_set_event_cb(garvel_proxy* proxy, garvel_proxy_local_event_fn fn) {
    if (proxy != nullptr) {
        proxy->client_event = fn;
    }
}

void garvel_proxy_local_client_set_inbound_component_cb(
    garvel_proxy* proxy, garvel_proxy_local_inbound_component_fn fn) {
    if (proxy != nullptr) {
        proxy->client_inbound_component = fn;
    }
}

// --- Events from the owner ----------------------------------------------------------------

void garvel_proxy_on_network_change(garvel_proxy* proxy, uint32_t connected_mask,
                                    uint32_t changed_mask) {
    static const char* const kName = "garvel_proxy_on_network_change";
    if (proxy == nullptr) {
        return;
    }
    garvel_proxy* p = proxy;
    // Kept because going down is handled only when the interface was up before; a repeated "down"
    // must not close the path again.
    const uint32_t was_up = p->interface_up;
    // Only bit 0 is looked at. It is recorded even without a secure path, since
    // garvel_proxy_is_network_up reports it.
    p->interface_up = connected_mask & 1u;
    if (p->psap == nullptr) {
        return;
    }
    _vel_log* log = p->log();
    vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: processing network connected/changed masks=0x%x/0x%x",
            kName, connected_mask & 1u, changed_mask & 1u);
    // Some other interface changed. With connected 0x1 and changed 0x2, for example, the path
    // stays as it is and just the device report is refreshed.
    if ((changed_mask & 1u) == 0) {
        if (p->interface_up != 0 && changed_mask != 0) {
            (void)garvel_proxy_local_schedule_device_basic(p, 0);  // DONE while not connected
        }
        return;
    }
    if (p->interface_up != 0) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: Network interface %u is up\n", kName, 0u);
        // A known path is opened again over the new link; without one the search has to run first.
        if (garvel_proxy_psap_path_current_kvr_path(p->psap) != nullptr) {
            restart_logged(p, kName);
        } else {
            update_discovery(p);
        }
        (void)garvel_proxy_local_schedule_device_basic(p, 0);  // DONE while not connected
        return;
    }
    if (was_up != 0) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: Network interface %u is down\n", kName, 0u);
        // Before the close, so that a queued restart does not reopen the path over an interface
        // that is down.
        cancel_deferred_restart(p);
        garvel_proxy_psap_path_close(p->psap);
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: KVR conn state %d\n", kName,
                static_cast<int>(p->kvr_connection_state));
        // If the close has not already led to the disconnected state, it is entered here. The
        // enrolment state is passed on unchanged, because losing the link does not end the
        // enrolment.
        if (connected(p)) {
            handle_kvr_event_internal(p, GARVEL_KVR_NOT_CONNECTED, p->enrolment_state);
        }
    }
}

void garvel_proxy_on_device_rename(garvel_proxy* proxy) {
    garvel_proxy_reconnect_kvr(proxy);
}

void garvel_proxy_reconnect_kvr(garvel_proxy* proxy) {
    // Meant to renew a live session, so that the other side sees the device's new data; with no
    // connection there is nothing to renew.
    if (proxy == nullptr || proxy->psap == nullptr || !connected(proxy)) {
        return;
    }
    restart_logged(proxy, "garvel_proxy_reconnect_kvr");
}

void garvel_proxy_set_device_basic_dirty(garvel_proxy* proxy) {
    if (proxy != nullptr) {
        (void)garvel_proxy_local_schedule_device_basic(proxy, 0);  // DONE while not connected
    }
}

vel_error_t garvel_proxy_unenrol_now(garvel_proxy* proxy) {
    if (proxy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The key goes first, so that the restarted session is set up without it. If it cannot be
    // deleted, the current session is left running and the error is returned.
    vel_error_t err = garvel_proxy_psap_path_delete_crypto_key(proxy->psap);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return garvel_proxy_restart_psap_path(proxy);
}

// --- State ---------------------------------------------------------------------------------

bool garvel_proxy_is_running(const garvel_proxy* proxy) {
    return proxy != nullptr && proxy->running != 0;
}

bool garvel_proxy_is_enrolled(const garvel_proxy* proxy) {
    return proxy != nullptr && proxy->enrolment_state == GARVEL_ENROL_ENROLLED;
}

bool garvel_proxy_is_connected(const garvel_proxy* proxy) {
    return proxy != nullptr && connected(proxy);
}

bool garvel_proxy_is_conn_enrolled(const garvel_proxy* proxy) {
    return proxy != nullptr && proxy->kvr_connection_state == GARVEL_KVR_CONNECTED_ENROLLED;
}

bool garvel_proxy_is_network_up(const garvel_proxy* proxy) {
    return proxy != nullptr && proxy->interface_up != 0;
}

bool garvel_proxy_has_psap_path(const garvel_proxy* proxy) {
    return proxy != nullptr && proxy->psap != nullptr;
}

uint32_t garvel_proxy_get_kvr_enrollment_state(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->enrolment_state : GARVEL_ENROL_UNKNOWN;
}

uint16_t garvel_proxy_get_kvr_connection_state(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->kvr_connection_state : GARVEL_KVR_NOT_CONNECTED;
}

uint32_t garvel_proxy_get_kvr_connection_id(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->kvr_connection_id : 0;
}

uint32_t garvel_proxy_get_kvr_connection_id_active(const garvel_proxy* proxy) {
    // Gives 0 while disconnected, whereas garvel_proxy_get_kvr_connection_id goes on giving the
    // last number.
    return proxy != nullptr && connected(proxy) ? proxy->kvr_connection_id : 0;
}

uint16_t garvel_proxy_get_component_connections(const garvel_proxy* proxy) {
    if (proxy == nullptr) {
        return 0;
    }
    // Combines three sources: the proxy's own bits such as the KVR connection, the clients
    // attached through the handler, and the bits that are present at all times.
    return static_cast<uint16_t>(proxy->component_connections |
                                 gp_clients_handler_get_local_connection_flags(proxy->clients) |
                                 GARVEL_PROXY_ALWAYS_PRESENT);
}

const uint8_t* garvel_proxy_get_domain_uuid(const garvel_proxy* proxy) {
    return proxy != nullptr ? garvel_proxy_psap_path_get_domain_uuid(proxy->psap) : nullptr;
}

const uint8_t* garvel_proxy_get_subject_uuid(const garvel_proxy* proxy) {
    return proxy != nullptr ? garvel_proxy_psap_path_get_subject_uuid(proxy->psap) : nullptr;
}

uint32_t garvel_proxy_get_domain_ip_address(const garvel_proxy* proxy) {
    const garvel_kvr_path* path =
        proxy != nullptr ? garvel_proxy_psap_path_current_kvr_path(proxy->psap) : nullptr;
    return path != nullptr ? path->address : 0;
}

const char* garvel_proxy_get_domain_hostname(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->kvr_host_name : nullptr;
}

const char* garvel_proxy_get_domain_name(const garvel_proxy* proxy) {
    // The stored name is hidden while the device is not enrolled, so null can mean "no name" or
    // "not enrolled". The pointer leads into the proxy and its text changes with the next name.
    if (!garvel_proxy_is_enrolled(proxy) || proxy->domain_name[0] == '\0') {
        return nullptr;
    }
    return proxy->domain_name;
}

uint32_t garvel_proxy_get_kvr_dynamic_discovery_type(const garvel_proxy* proxy) {
    const garvel_kvr_path* path =
        proxy != nullptr ? garvel_proxy_psap_path_current_kvr_path(proxy->psap) : nullptr;
    if (path == nullptr) {
        return 0;
    }
    // Translates into a numbering of its own, where 0 means no path or an unknown type. It has to
    // stay stable for its callers whatever the path type constants are.
    switch (path->type) {
        case GARVEL_KVR_PATH_TYPE_STATIC:
            return 3;
        case GARVEL_KVR_PATH_TYPE_DISCOVERED:
            return 4;
        case GARVEL_KVR_PATH_TYPE_DISCOVERED_MDNS:
            return 1;
        case GARVEL_KVR_PATH_TYPE_DISCOVERED_DNS:
            return 2;
        default:
            return 0;
    }
}

bool garvel_proxy_is_curr_path_static(const garvel_proxy* proxy) {
    const garvel_kvr_path* path =
        proxy != nullptr ? garvel_proxy_psap_path_current_kvr_path(proxy->psap) : nullptr;
    return path != nullptr && path->type == GARVEL_KVR_PATH_TYPE_STATIC;
}

uint32_t garvel_proxy_get_access_policy_local(const garvel_proxy* proxy) {
    // While not enrolled the stored value is masked by 3. After garvel_proxy_run the record holds
    // 2 for local and 1 for remote, yet both getters give 3 until enrolment.
    return garvel_proxy_is_enrolled(proxy) ? proxy->local_data.access_policy_local : 3u;
}

uint32_t garvel_proxy_get_access_policy_remote(const garvel_proxy* proxy) {
    return garvel_proxy_is_enrolled(proxy) ? proxy->local_data.access_policy_remote : 3u;
}

uint32_t garvel_proxy_get_access_policy_adhoc(const garvel_proxy* proxy) {
    // The counterpart of the two getters above: 3 while not enrolled and 0 once the device is.
    return garvel_proxy_is_enrolled(proxy) ? 0 : 3;
}

uint16_t garvel_proxy_get_tx_routing_tag(const garvel_proxy* proxy) {
    // The tag is stored signed and reported unsigned, so a stored -1 would also read as 0xFFFF.
    return garvel_proxy_is_enrolled(proxy) ? static_cast<uint16_t>(proxy->local_data.tx_routing_tag)
                                           : 0xFFFF;
}

uint32_t garvel_proxy_persist_is_read_only(const garvel_proxy* proxy) {
    // Without a proxy the answer is "locked", so a caller does not take a missing proxy as leave
    // to write.
    return proxy != nullptr ? proxy->read_only : 1;
}

uint8_t garvel_proxy_persist_get_reset_serial(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->reset_serial : 0;
}

uint32_t garvel_proxy_persist_requires_reboot(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->requires_reboot : 0;
}

uint32_t garvel_proxy_get_oem_read_only_state(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->oem_read_only_state : 0;
}

uint32_t garvel_proxy_get_monitoring_type(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->monitoring_type : GARVEL_MONITORING_NONE;
}

garvel_kvr_path_persist* garvel_proxy_get_kvr_path_persist(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->persist : nullptr;
}

garvel_domain_policy* garvel_proxy_get_policy(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->policy : nullptr;
}

garvel_proxy_psap_path* garvel_proxy_get_psap_path(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->psap : nullptr;
}

gp_clients_handler* garvel_proxy_get_clients_handler(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->clients : nullptr;
}

gp_scheduler* garvel_proxy_get_scheduler(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->scheduler : nullptr;
}

garvel_proxy_local* garvel_proxy_get_local_messages(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->local : nullptr;
}

uint32_t garvel_proxy_get_route_id(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->route_id : 0;
}

vel_env* garvel_proxy_get_env(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->env : nullptr;
}

_vel_log* garvel_proxy_get_log(const garvel_proxy* proxy) {
    return proxy != nullptr ? proxy->log() : nullptr;
}

const garvel_proxy_local_id* garvel_proxy_get_local_id(const garvel_proxy* proxy) {
    return proxy != nullptr ? &proxy->local_id : nullptr;
}

// --- Services -------------------------------------------------------------------------------

vel_error_t garvel_proxy_get_tx_packet_buf(garvel_proxy* proxy, uint8_t** buffer, uint16_t* size) {
    if (proxy == nullptr || buffer == nullptr || size == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Handing it out twice would let the second builder overwrite the first's packet.
    if (proxy->tx_in_use) {
        return VEL_ERR_NOBUFS;
    }
    // Wiped on each loan, so bytes of the previous packet cannot show up in the gaps of the next
    // one.
    std::memset(proxy->tx, 0, sizeof proxy->tx);
    proxy->tx_in_use = true;
    *buffer = proxy->tx;
    *size = static_cast<uint16_t>(sizeof proxy->tx);
    return VEL_ERR_SUCCESS;
}

void garvel_proxy_release_tx_packet_buf(garvel_proxy* proxy) {
    if (proxy != nullptr) {
        // Does not check who holds the buffer. Only the one who took it may call this, and only
        // once the packet is no longer needed, because the next loan wipes it.
        proxy->tx_in_use = false;
    }
}

vel_error_t garvel_proxy_send_msg_to_psap(garvel_proxy* proxy, const void* bytes, size_t length) {
    if (proxy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (proxy->psap == nullptr) {
        // Tells the caller that there is no secure path at all, as opposed to an error from a path
        // that exists.
        return VEL_ERR_NOTFOUND;
    }
    return garvel_proxy_psap_path_send_msg(proxy->psap, bytes, length);
}

vel_error_t garvel_proxy_send_msg_to_client(garvel_proxy* proxy, const pdp_packet_read_info* packet,
                                            uint16_t component) {
    if (proxy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return gp_clients_handler_send_msg_to_client_with_id(proxy->clients, packet, component);
}

vel_error_t garvel_proxy_prepare_device_basic_message(garvel_proxy* proxy,
                                                      pdp_packet_write_info* packet,
                                                      uint16_t request_id) {
    if (proxy == nullptr || proxy->prepare_message == nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    vel_error_t err = proxy->prepare_message(proxy->prepare_user, packet, request_id,
                                             PDP_OPCODE_PSAP_DEVICE_BASIC);
    // The callback answers DONE when it has nothing to write; the caller then sees the same result
    // as with no callback set.
    return err == VEL_ERR_DONE ? VEL_ERR_NOTSUPPORTED : err;
}

void garvel_proxy_update_clients(garvel_proxy* proxy, uint32_t flags) {
    if (proxy == nullptr) {
        return;
    }
    // The in-process client comes first and gets no flags, since it finds the changes by comparing
    // values itself. The clients behind the handler get the flags. Values must be stored before
    // this call, because both read them from the proxy.
    if ((flags & GARVEL_UPDATE_IN_PROCESS) != 0 && proxy->client_event != nullptr) {
        proxy->client_event(proxy->client_context);
    }
    gp_clients_update(proxy->clients, flags);
}

void garvel_proxy_notify_client_connections_changed(garvel_proxy* proxy) {
    garvel_proxy_update_clients(proxy, GARVEL_UPDATE_ALL);
}

void garvel_proxy_policy_changed(garvel_proxy* proxy) {
    garvel_proxy_update_clients(proxy, GARVEL_UPDATE_ALL);
}

void garvel_proxy_internal_set_domain_name(garvel_proxy* proxy, const char* name) {
    if (proxy == nullptr) {
        return;
    }
    bool changed = false;
    // A null name and an empty one both clear the stored name, and the clients hear of it only if
    // there was one.
    if (name != nullptr && name[0] != '\0') {
        if (std::strncmp(name, proxy->domain_name, sizeof proxy->domain_name) != 0) {
            std::snprintf(proxy->domain_name, sizeof proxy->domain_name, "%s", name);
            changed = true;
        }
    } else if (proxy->domain_name[0] != '\0') {
        proxy->domain_name[0] = '\0';
        changed = true;
    }
    if (changed) {
        garvel_proxy_update_clients(proxy, GARVEL_UPDATE_ALL);
    }
}

void garvel_proxy_populate_pdp_update_request(garvel_proxy* proxy,
                                              pdp_device_internal_update_info* info,
                                              uint16_t component) {
    if (proxy == nullptr || info == nullptr) {
        return;
    }
    const garvel_proxy* p = proxy;
    const bool enrolled = garvel_proxy_is_enrolled(p);
    // Filled in a zeroed local record and copied over as a whole, so nothing the caller had in its
    // record survives.
    pdp_device_internal_update_info u{};
    u.component_id = component;
    u.component_connections = garvel_proxy_get_component_connections(p);
    u.own_connection_flags = p->component_connections;
    u.connection_id = garvel_proxy_get_kvr_connection_id_active(p);
    // The identity and name pointers lead into the proxy's own memory, so the message must be
    // written before the proxy changes them.
    u.device_id = p->local_id.kind != GARVEL_PROXY_IDENTITY_NONE ? p->local_id.id : nullptr;
    u.enrolled = enrolled ? 1 : 0;
    u.connected = connected(p) ? 1 : 0;
    u.domain_id = garvel_proxy_get_domain_uuid(p);
    u.domain_name_valid = 1;
    // The valid mark together with a null pointer says that there is no name. Unlike
    // garvel_proxy_get_domain_name, this does not hide the name while the device is not enrolled.
    u.domain_name = p->domain_name[0] != '\0' ? p->domain_name : nullptr;
    uint32_t policy = 0;
    if (garvel_domain_policy__get_adhoc_enabled(p->policy) != 0) {
        policy |= PDP_INTERFACE_POLICY_ADHOC;
    }
    if (garvel_domain_policy__get_tx_adverts_enabled(p->policy) != 0) {
        policy |= PDP_INTERFACE_POLICY_TX_ADVERTS;
    }
    if (garvel_domain_policy__get_media_encryption_enabled(p->policy) != 0) {
        policy |= PDP_INTERFACE_POLICY_MEDIA_ENCRYPTION;
    }
    u.interface_policy_value = policy;
    // The mask names the bits that the value speaks for, so a 0 bit under it reads as "disabled"
    // and not as "not given".
    u.interface_policy_mask = PDP_DEVICE_INTERNAL_POLICY_MASK;
    u.access_policies_valid = 1;
    u.access_policy_local = enrolled ? p->local_data.access_policy_local : 3;
    u.access_policy_adhoc = enrolled ? 0 : 3;
    u.access_policy_remote = enrolled ? p->local_data.access_policy_remote : 3;
    u.persistence_valid = 1;
    u.read_only = p->read_only;
    u.reset_serial = p->reset_serial;
    u.tx_routing_tag_valid = 1;
    u.tx_routing_tag = static_cast<int16_t>(garvel_proxy_get_tx_routing_tag(p));
    // State 0 has not been set and is marked invalid; 1 gives valid with 0, and 2 gives valid with
    // 1.
    u.oem_read_only_valid = p->oem_read_only_state != 0 ? 1 : 0;
    u.oem_read_only = p->oem_read_only_state == 2 ? 1 : 0;
    *info = u;
}

vel_error_t garvel_proxy_handle_local_client_request(garvel_proxy* proxy,
                                                     pdp_packet_read_info* packet,
                                                     pdp_routing_headers* routing,
                                                     uint16_t component) {
    // Component 4 is the only one served in-process. NOTFOUND tells the router's side that no such
    // client is attached here.
    if (proxy == nullptr || component != PDP_COMPONENT_CONFIGD ||
        proxy->client_request == nullptr || proxy->client_context == nullptr) {
        return VEL_ERR_NOTFOUND;
    }
    return proxy->client_request(proxy->client_context, packet, routing, PDP_COMPONENT_CONFIGD);
}

vel_error_t garvel_proxy_handle_local_client_response(garvel_proxy* proxy,
                                                      pdp_packet_read_info* packet) {
    if (proxy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_log(proxy->log(), VEL_LOGLEVEL_DEBUG, "%s: Processing device msg from local clients\n",
            "garvel_proxy_handle_local_client_response");
    if (proxy->client_response != nullptr) {
        return proxy->client_response(proxy->client_context, packet);
    }
    // A response without a listener is not an error for the sender.
    return VEL_ERR_SUCCESS;
}

int garvel_proxy_local_get_inbound_component(garvel_proxy* proxy, uint16_t opcode,
                                             uint16_t* component) {
    if (proxy == nullptr || component == nullptr || proxy->client_inbound_component == nullptr) {
        // 0 means that the client names no component, and then the output is left untouched.
        return 0;
    }
    return proxy->client_inbound_component(proxy->client_context, opcode, component);
}

void garvel_proxy_handle_psap_event(garvel_proxy* proxy, uint16_t connection_state,
                                    uint32_t enrolment_state, bool error) {
    static const char* const kName = "garvel_proxy_handle_psap_event";
    if (proxy == nullptr) {
        return;
    }
    garvel_proxy* p = proxy;
    if (error) {
        // Repeated errors are logged one time in eight: the 1st, 9th, 17th and so on since the
        // last event without an error, which resets the count.
        if (p->psap_error_count % 8 == 0) {
            vel_log(p->log(), VEL_LOGLEVEL_NOTICE, "%s: state %u enrol %u (%s)", kName,
                    static_cast<unsigned>(connection_state), enrolment_state, "error");
        }
        ++p->psap_error_count;
    } else {
        vel_log(p->log(), VEL_LOGLEVEL_NOTICE, "%s: state %u enrol %u (%s)", kName,
                static_cast<unsigned>(connection_state), enrolment_state, "ok");
        p->psap_error_count = 0;
    }
    // Only a changed state goes through the full handling; a repeated one would call the owner
    // again for nothing.
    if (connection_state != p->kvr_connection_state || enrolment_state != p->enrolment_state) {
        handle_kvr_event_internal(p, connection_state, enrolment_state);
        return;
    }
    // A failed attempt that leaves the state as it was ends here. If no search is running, one is
    // considered, since the address in use may be out of date.
    if (error && p->discovery != nullptr && !device_kvr_discovery_is_running(p->discovery)) {
        vel_log(p->log(), VEL_LOGLEVEL_DEBUG, "%s: updating discovery on connection error", kName);
        update_discovery(p);
    }
}

vel_error_t garvel_proxy_restart_psap_path(garvel_proxy* proxy) {
    if (proxy == nullptr || proxy->psap == nullptr) {
        // Success, so that callers need not first ask whether the proxy has a secure path.
        return VEL_ERR_SUCCESS;
    }
    garvel_proxy* p = proxy;
    // Reopening the session from inside its own receive or event callback
    // would close the socket being dispatched; the loop's post-processing
    // runs after the dispatch is over.
    if (garvel_proxy_psap_path_in_callback(p->psap)) {
        // Several requests during one callback lead to a single restart.
        if (!p->restart_pending) {
            vel_error_t err =
                vel_event_loop_postproc_add(p->loop(), &p->restart_handle, restart_postproc, p);
            if (err != VEL_ERR_SUCCESS) {
                return err;
            }
            // Marked only after the step was queued, so a failure leaves nothing to cancel and the
            // next request tries again.
            p->restart_pending = true;
        }
        return VEL_ERR_SUCCESS;
    }
    // The restart done here makes a queued one superfluous; left in place, it would break the new
    // session a second time.
    cancel_deferred_restart(p);
    return garvel_proxy_psap_path_restart(p->psap);
}

// --- Clear-configuration sequence -----------------------------------------------------------

void garvel_proxy_process_clear_config(garvel_proxy* proxy, uint32_t mode) {
    if (proxy == nullptr) {
        return;
    }
    // Stored because the sequence goes on later, in garvel_proxy_notify_monitoring_update_done,
    // which reads it there.
    proxy->clear_config_mode = mode;
    // The clients have already been told of the lock, so there is no answer to wait for and the
    // first stage completes at once.
    if (proxy->read_only == 1) {
        proxy->monitoring_type = GARVEL_MONITORING_FIRST;
        garvel_proxy_notify_monitoring_update_done(proxy, false);
        return;
    }
    // The lock is announced before the configuration is touched, and the first stage then waits
    // for the clients to take note of it.
    proxy->read_only = 1;
    garvel_proxy_update_clients(proxy, GARVEL_UPDATE_ALL);
    // Set before monitoring starts, because its completion looks at this stage to choose the next
    // step.
    proxy->monitoring_type = GARVEL_MONITORING_FIRST;
    (void)gp_clients_handler_start_monitoring(
        proxy->clients);  // ends in notify_monitoring_update_done
}

void garvel_proxy_notify_monitoring_update_done(garvel_proxy* proxy, bool timed_out) {
    static const char* const kName = "garvel_proxy_notify_monitoring_update_done";
    if (proxy == nullptr) {
        return;
    }
    garvel_proxy* p = proxy;
    const uint32_t mode = p->clear_config_mode;
    // A client that never answers must not leave the sequence half done (the
    // path closed, the configuration locked) while the card runs on: the
    // sequence goes on without it.
    if (timed_out) {
        vel_log(p->log(), VEL_LOGLEVEL_WARNING,
                "%s: monitoring type %d timed out clear config mode %d\n", kName,
                static_cast<int>(p->monitoring_type), static_cast<int>(mode));
    } else {
        vel_log(p->log(), VEL_LOGLEVEL_NOTICE, "%s: monitoring type %d done clear config mode %d\n",
                kName, static_cast<int>(p->monitoring_type), static_cast<int>(mode));
    }
    // The stage tells what has just been completed. Mode 0, for example, runs FIRST (owner
    // callback, new serial, clients told), then SECOND (path restarted), and ends with NONE.
    switch (p->monitoring_type) {
        case GARVEL_MONITORING_FIRST:
            // The owner clears its part here, after the clients have seen the lock or the wait for
            // them has run out.
            if (p->on_clear_config != nullptr) {
                p->on_clear_config(p->owner_context, mode);
            }
            // These modes finish without a reboot. The higher serial is how clients learn that the
            // configuration was reset, and the second stage waits for them to take that in.
            if (mode == 0 || mode == 2 || mode == 3 || mode == 4) {
                ++p->reset_serial;
                garvel_proxy_update_clients(p, GARVEL_UPDATE_ALL);
                p->monitoring_type = GARVEL_MONITORING_SECOND;
                (void)gp_clients_handler_start_monitoring(
                    p->clients);  // ends in this function again
                return;
            }
            // Mode 1 and modes from 5 up end here. The reboot mark keeps later events from lifting
            // the lock; from 5 up the path's enrolment state is set to unenrolled as well.
            p->requires_reboot = 1;
            p->monitoring_type = GARVEL_MONITORING_NONE;
            if (mode >= 5) {
                garvel_proxy_psap_path_init_enrol_state(p->psap, false);
            }
            return;
        case GARVEL_MONITORING_SECOND:
            // Reset before the work below, so that a late or repeated completion falls into the
            // default case.
            p->monitoring_type = GARVEL_MONITORING_NONE;
            // Modes 0, 2 and 3 restart the path. Mode 2 also unlocks at once, while 0 and 3 leave
            // the lock to the enrolment and connection events.
            if (mode != 4) {
                restart_logged(p, kName);
                if (mode == 2 && p->read_only != 0) {
                    p->read_only = 0;
                    garvel_proxy_update_clients(p, GARVEL_UPDATE_ALL);
                }
                return;
            }
            // Mode 4 unlocks, forgets the address and sets the path to unenrolled in place of a
            // restart.
            if (p->read_only != 0) {
                p->read_only = 0;
                garvel_proxy_update_clients(p, GARVEL_UPDATE_ALL);
            }
            garvel_proxy_psap_path_clear_addr(p->psap);
            garvel_proxy_psap_path_init_enrol_state(p->psap, false);
            return;
        // No stage is in progress, so the completion has nothing to continue.
        default:
            return;
    }
}

void garvel_proxy_set_persist_read_only(garvel_proxy* proxy, uint32_t flag) {
    if (proxy == nullptr) {
        return;
    }
    // Reduced to 0 or 1, because it is compared with the stored value here and with 1 further
    // down.
    const uint32_t value = flag != 0 ? 1 : 0;
    if (value == proxy->read_only) {
        // Asking again for a lock that already holds counts as an acknowledged first stage, and
        // the sequence goes on from there without a new round of monitoring.
        if (value == 1) {
            proxy->monitoring_type = GARVEL_MONITORING_FIRST;
            garvel_proxy_notify_monitoring_update_done(proxy, false);
        }
        return;
    }
    proxy->read_only = value;
    garvel_proxy_update_clients(proxy, GARVEL_UPDATE_ALL);
    // Only setting the lock waits for the clients; lifting it needs no answer.
    if (value == 1) {
        proxy->monitoring_type = GARVEL_MONITORING_FIRST;
        (void)gp_clients_handler_start_monitoring(
            proxy->clients);  // ends in notify_monitoring_update_done
    }
}

void garvel_proxy_set_oem_read_only(garvel_proxy* proxy, uint32_t flag) {
    if (proxy == nullptr) {
        return;
    }
    // Stored as 2 for on and 1 for off, which keeps 0 for "not set yet". The first call with flag
    // 0 therefore changes the state from 0 to 1 and is reported to the clients.
    const uint32_t state = flag != 0 ? 2 : 1;
    if (state != proxy->oem_read_only_state) {
        proxy->oem_read_only_state = state;
        garvel_proxy_update_clients(proxy, GARVEL_UPDATE_ALL);
    }
}
