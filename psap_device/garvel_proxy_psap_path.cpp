// The proxy's path to the domain manager over the crypto wrapper.
#include "psap_device/garvel_proxy_psap_path.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "garvel_crypto/transport/crypto_wrapper.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_interface.h"
#include "platform/vel_log.h"

namespace {

// Keeps one encrypted session with the domain manager going and translates between it and the
// owner's callback table. Session state changes and received packets come in through two functions
// registered on the wrapper, update the path struct and go on to the owner; outgoing messages pass
// a check of the last link state before they reach the wrapper. Opening reads the stored endpoint,
// interface name and owner identity, so these must be set before a restart to have an effect on
// it. What the device believes about its enrolment is kept apart from the link state and outlives
// a closed session.
constexpr size_t kPacketMax = CRYPTO_MESSAGE_MAX;  // 1424, the proxy's packet size
constexpr size_t kInterfaceNameSize = 64;

}  // namespace

struct garvel_proxy_psap_path {
    // May be null; log() then yields a null log, which is what the vel_log calls receive.
    vel_env* env = nullptr;
    garvel_proxy_psap_path_owner owner{};
    crypto_wrapper* wrapper = nullptr;
    uint32_t opened = 0;
    // Last state the session reported, or NONE after a close. It filters repeated events and
    // decides whether a send is attempted.
    uint32_t last_link_state = GARVEL_PSAP_LINK_NONE;
    // The enrolment belief. Only the two ACTIVE states and garvel_proxy_psap_path_init_enrol_state
    // change it; closing or an error leaves it as it was.
    uint32_t enrolled = 0;
    garvel_kvr_path current{};
    char interface_name[kInterfaceNameSize] = {};
    // A count and not a flag, because one callback can run inside another.
    uint32_t callback_depth = 0;
    // A received packet is copied here: the router edits its routing
    // extensions in place, and the session's buffer is not ours to edit.
    uint8_t rx[kPacketMax] = {};

    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
};

namespace {

const char* error_name(vel_error_t err) {
    const char* name = vel_error_get_name(err);
    return name != nullptr ? name : "?";
}

// A lost link says nothing about enrolment, so not-connected events carry the stored belief.
// Example: ACTIVE_ENROLLED sets enrolled to 1, and a following ERROR is reported as not connected,
// GARVEL_ENROL_ENROLLED, error true.
uint32_t believed_enrolment(const garvel_proxy_psap_path* p) {
    return p->enrolled != 0 ? GARVEL_ENROL_ENROLLED : GARVEL_ENROL_UNENROLLED;
}

void tell_owner(garvel_proxy_psap_path* p, uint16_t connection, uint32_t enrolment, bool error) {
    // The owner table may be empty or partly filled, so each entry is tested before its call.
    if (p->owner.on_event != nullptr) {
        p->owner.on_event(p->owner.context, connection, enrolment, error);
    }
}

// Marks the path as being inside one of its callbacks while it hands on.
struct InCallback {
    // If a packet handler triggers a session event, the depth goes 0, 1, 2, 1, 0, and the path
    // counts as in a callback until the outer one returns. The destructor writes to the path, so
    // the owner must not delete the path from within a callback.
    explicit InCallback(garvel_proxy_psap_path* p) : path(p) { ++path->callback_depth; }
    ~InCallback() { --path->callback_depth; }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
    garvel_proxy_psap_path* path;
};

// Sends no event itself; callers that want the owner told do so afterwards. The endpoint,
// interface name and enrolment belief stay, so the link can be opened again with the same
// settings.
void close_link(garvel_proxy_psap_path* p) {
    vel_log(p->log(), VEL_LOGLEVEL_NOTICE, "%s: %p\n", "garvel_proxy_psap_path_close",
            static_cast<void*>(p));
    if (p->wrapper != nullptr) {
        (void)crypto_wrapper_stop(
            p->wrapper);  // a stop cannot fail on a wrapper that has its transport
    }
    // Reset after the stop, so that a state reported during the stop cannot outlast the close.
    // With NONE stored, sends are refused and the next session's first CONNECTING counts as a
    // change.
    p->opened = 0;
    p->last_link_state = GARVEL_PSAP_LINK_NONE;
}

// Makes one attempt and returns its result. It does not stop a running session;
// garvel_proxy_psap_path_restart closes first. On each failure opened is left untouched, which
// after that close means 0.
vel_error_t open_link(garvel_proxy_psap_path* p) {
    _vel_log* log = p->log();
    vel_log(log, VEL_LOGLEVEL_DEBUG, "%s: Starting PSAP (crypto client) path\n",
            "garvel_proxy_psap_path_open");
    vel_log(log, VEL_LOGLEVEL_DEBUG, "%s\n", "garvel_proxy_psap_path_open");
    vel_error_t err = VEL_ERR_SUCCESS;
    if (p->wrapper == nullptr) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s crypto client is NULL", "garvel_proxy_psap_path_open");
        err = VEL_ERR_INVALIDSTATE;
    } else if (p->current.address == 0 || p->current.port == 0) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s invalid server address 0x%08x:%u\n",
                "garvel_proxy_psap_path_open", p->current.address, p->current.port);
        err = VEL_ERR_INVALIDDATA;
    } else {
        // config only borrows pointers to this buffer and to instance, both of which end with this
        // block, so they are good for the start call and no longer.
        char dotted[32];
        vel_inet_ntoa(p->current.address, dotted, sizeof dotted);
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: server address is %s:%d",
                "garvel_proxy_psap_path_open", dotted, static_cast<int>(p->current.port));
        const garvel_proxy_local_id* id =
            p->owner.local_id != nullptr ? p->owner.local_id(p->owner.context) : nullptr;
        pelix_instance_id instance{};
        crypto_client_start_config config{};
        // An empty name means that no interface was chosen, which is passed on as null.
        config.interface_name = p->interface_name[0] != '\0' ? p->interface_name : nullptr;
        if (id != nullptr && id->kind == GARVEL_PROXY_IDENTITY_INSTANCE_ID) {
            // The identifier is copied out of the byte array into a properly typed and aligned
            // object, where the UUID below is passed as a pointer to the owner's bytes. With no
            // identity, or another kind, neither field is set.
            std::memcpy(&instance, id->id, sizeof instance);
            config.instance_id = &instance;
        } else if (id != nullptr && id->kind == GARVEL_PROXY_IDENTITY_UUID) {
            config.subject_id = id->id;
        }
        config.server_address = dotted;
        config.port = p->current.port;
        // p is passed as the context that both callbacks cast back to a path, so it must stay at
        // the same address for as long as the wrapper lives.
        err = crypto_wrapper_start(p->wrapper, p, &config);
        if (err == VEL_ERR_SUCCESS) {
            p->opened = 1;
        } else {
            vel_log(log, VEL_LOGLEVEL_ERROR, "Error: Failed to initialise crypto client %s\n",
                    error_name(err));
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_WARNING,
                "%s: failed to open PSAP connection: %s (%u). Retrying\n",
                "garvel_proxy_psap_path_open", error_name(err), static_cast<unsigned>(err));
    }
    return err;
}

// The wrapper's event function: the session's state changes.
void garvel_proxy_handle_server_event(void* context, uint32_t state) {
    auto* p = static_cast<garvel_proxy_psap_path*>(context);
    // A repeated state is dropped, so the owner hears of changes only. NONE arriving on a new or
    // just closed path is therefore silent too.
    if (p == nullptr || state == p->last_link_state) {
        return;
    }
    // Stored before the owner is called, so that an owner that sends or asks for the state from
    // its event handler meets the new state. Storing it afterwards would also overwrite the NONE
    // left by an owner that closes the path in the handler.
    p->last_link_state = state;
    InCallback in(p);
    static const char* const kName = "garvel_proxy_handle_server_event";
    _vel_log* log = p->log();
    switch (state) {
        // CONNECTING and ENROLLING are logged only; the owner hears nothing until the session
        // becomes active or fails.
        case GARVEL_PSAP_LINK_CONNECTING:
            vel_log(log, VEL_LOGLEVEL_INFO, "%s: Crypto client state changes to CONNECTING\n",
                    kName);
            break;
        case GARVEL_PSAP_LINK_ACTIVE_ENROLLED:
            vel_log(log, VEL_LOGLEVEL_INFO, "%s: Crypto client state changes to ACTIVE_ENROLLED\n",
                    kName);
            // Set before the event goes out, so garvel_proxy_psap_path_is_enrolled already agrees
            // with it inside the owner's handler.
            p->enrolled = 1;
            tell_owner(p, GARVEL_KVR_CONNECTED_ENROLLED, GARVEL_ENROL_ENROLLED, false);
            break;
        case GARVEL_PSAP_LINK_ENROLLING:
            vel_log(log, VEL_LOGLEVEL_INFO, "%s: Crypto client state changes to ENROLLING\n",
                    kName);
            break;
        case GARVEL_PSAP_LINK_ACTIVE_UNENROLLED:
            vel_log(log, VEL_LOGLEVEL_INFO,
                    "%s: Crypto client state changes to ACTIVE_UNENROLLED\n", kName);
            p->enrolled = 0;
            tell_owner(p, GARVEL_KVR_CONNECTED_UNENROLLED, GARVEL_ENROL_UNENROLLED, false);
            break;
        // The one case that raises the error flag.
        case GARVEL_PSAP_LINK_ERROR:
            vel_log(log, VEL_LOGLEVEL_INFO, "%s: Crypto client state changes to ERROR\n", kName);
            tell_owner(p, GARVEL_KVR_NOT_CONNECTED, believed_enrolment(p), true);
            break;
        case GARVEL_PSAP_LINK_NONE:
            tell_owner(p, GARVEL_KVR_NOT_CONNECTED, believed_enrolment(p), false);
            break;
        // GARVEL_PSAP_LINK_ABORT (7) has no case of its own and lands here: the owner is told not
        // connected, with the error flag clear.
        default:
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Crypto client state is UNSUPPORTED %u\n", kName,
                    state);
            tell_owner(p, GARVEL_KVR_NOT_CONNECTED, believed_enrolment(p), false);
            break;
    }
}

// The wrapper's receive function: one opened message from the manager.
void garvel_proxy_handle_server_msg(void* context, const uint8_t* bytes, size_t length) {
    auto* p = static_cast<garvel_proxy_psap_path*>(context);
    if (p == nullptr || bytes == nullptr || length == 0) {
        return;
    }
    static const char* const kName = "garvel_proxy_handle_server_msg";
    _vel_log* log = p->log();
    vel_log(log, VEL_LOGLEVEL_INFO,
            "===============================\n\t\t%s: PACKET received from PSAP len=%u\n", kName,
            static_cast<unsigned>(length));
    // Must come before the copy. 1424 bytes still fit and 1425 are refused, which also keeps the
    // length within the 16 bits that the reader takes.
    if (length > sizeof p->rx) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error reading rx PSAP packet\n", kName);
        return;
    }
    std::memcpy(p->rx, bytes, length);
    // The reader works on rx, which the next packet overwrites, so the owner must take what it
    // needs before on_packet returns.
    pdp_packet_read_info reader{};
    if (pdp_packet_init_read(&reader, p->rx, static_cast<uint16_t>(length)) != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error reading rx PSAP packet\n", kName);
        return;
    }
    // Entered only after the packet has parsed; a refused one never counts as a callback.
    InCallback in(p);
    if (p->owner.on_packet != nullptr) {
        (void)p->owner.on_packet(p->owner.context, &reader);  // the router logs what it drops
    }
    vel_log(log, VEL_LOGLEVEL_DEBUG, "====================ENDS================\n");
}

}  // namespace

// Once out itself has been checked, *out is null on every failure. A failed registration of either
// callback is logged and the path is still handed out, so success means that the path and its
// wrapper exist.
vel_error_t garvel_proxy_psap_path_new(vel_env* env, const garvel_proxy_psap_path_owner* owner,
                                       garvel_proxy_psap_path** out,
                                       std::shared_ptr<Garvel::Transport::ITransport> transport) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* p = new (std::nothrow) garvel_proxy_psap_path;
    if (p == nullptr) {
        vel_log(env != nullptr ? env->log : nullptr, VEL_LOGLEVEL_ERROR,
                "%s: Error creating path struct\n", "garvel_proxy_psap_path_new");
        return VEL_ERR_NOMEMORY;
    }
    p->env = env;
    // A null owner leaves the table empty, and the path then runs without reporting events or
    // packets.
    if (owner != nullptr) {
        p->owner = *owner;
    }
    vel_error_t err = crypto_wrapper_new(&p->wrapper, env, std::move(transport));
    if (err != VEL_ERR_SUCCESS) {
        delete p;
        return err;
    }
    if ((err = crypto_wrapper_set_event_fn(p->wrapper, garvel_proxy_handle_server_event)) !=
        VEL_ERR_SUCCESS) {
        vel_log(p->log(), VEL_LOGLEVEL_ERROR,
                "%s: Error adding event function to crypto client %s\n",
                "garvel_proxy_psap_path_new", error_name(err));
    }
    if ((err = crypto_wrapper_set_recv_fn(p->wrapper, garvel_proxy_handle_server_msg)) !=
        VEL_ERR_SUCCESS) {
        vel_log(p->log(), VEL_LOGLEVEL_ERROR,
                "%s: Error adding recv function to crypto client %s\n",
                "garvel_proxy_psap_path_new", error_name(err));
    }
    *out = p;
    return VEL_ERR_SUCCESS;
}

void garvel_proxy_psap_path_delete(garvel_proxy_psap_path* path) {
    if (path == nullptr) {
        return;
    }
    // The order matters: the session is stopped while the wrapper exists, and the path is freed
    // last because it is the context of the wrapper's callbacks.
    close_link(path);
    crypto_wrapper_delete(path->wrapper);
    delete path;
}

vel_error_t garvel_proxy_psap_path_init_crypto(garvel_proxy_psap_path* path,
                                               const crypto_client_persist_context* context) {
    if (path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The wrapper is not checked here, since garvel_proxy_psap_path_new hands out no path when
    // making the wrapper fails.
    return crypto_wrapper_initialise_credentials(path->wrapper, context);
}

vel_error_t garvel_proxy_psap_path_set_iface(garvel_proxy_psap_path* path, const char* name) {
    if (path == nullptr || name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Longer names are cut and still terminated. An empty name clears the choice, and a running
    // session keeps its interface until the next open.
    std::snprintf(path->interface_name, sizeof path->interface_name, "%s", name);
    return VEL_ERR_SUCCESS;
}

// The pointer leads into the path itself, so its contents change with the next set or clear of the
// address; copy them to keep them.
const garvel_kvr_path* garvel_proxy_psap_path_current_kvr_path(const garvel_proxy_psap_path* path) {
    if (path == nullptr || path->current.type == GARVEL_KVR_PATH_TYPE_UNKNOWN) {
        return nullptr;
    }
    return &path->current;
}

vel_error_t garvel_proxy_psap_path_set_curr_address(garvel_proxy_psap_path* path,
                                                    const garvel_kvr_path* kvr_path, bool restart) {
    if (path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The old endpoint is wiped before the new one is read, so kvr_path must not be the pointer
    // returned by garvel_proxy_psap_path_current_kvr_path.
    path->current = garvel_kvr_path{};
    if (kvr_path != nullptr) {
        path->current.address = kvr_path->address;
        path->current.port = kvr_path->port;
        path->current.type = kvr_path->type;
    }
    // Without restart only the stored endpoint changes, and an open session goes on with the one
    // it was started with.
    return restart ? garvel_proxy_psap_path_restart(path) : VEL_ERR_SUCCESS;
}

// Leaves the session and its link state alone; only a later open notices the missing endpoint.
void garvel_proxy_psap_path_clear_addr(garvel_proxy_psap_path* path) {
    if (path != nullptr) {
        path->current = garvel_kvr_path{};
    }
}

// Does not test for being inside a callback; the caller has to ask
// garvel_proxy_psap_path_in_callback first.
vel_error_t garvel_proxy_psap_path_restart(garvel_proxy_psap_path* path) {
    if (path == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    if (path->wrapper != nullptr) {
        vel_log(path->log(), VEL_LOGLEVEL_DEBUG, "%s: Restarting PSAP (crypto client) path\n",
                "garvel_proxy_psap_path_restart");
        close_link(path);
        // Sent between close and open, so the owner learns of the drop before anything the new
        // session reports. Without a wrapper both steps are skipped and open_link returns
        // VEL_ERR_INVALIDSTATE.
        tell_owner(path, GARVEL_KVR_NOT_CONNECTED, believed_enrolment(path), false);
    }
    return open_link(path);
}

void garvel_proxy_psap_path_close(garvel_proxy_psap_path* path) {
    if (path != nullptr) {
        close_link(path);
    }
}

vel_error_t garvel_proxy_psap_path_close_with_events(garvel_proxy_psap_path* path) {
    if (path == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    close_link(path);
    tell_owner(path, GARVEL_KVR_NOT_CONNECTED, believed_enrolment(path), false);
    return VEL_ERR_SUCCESS;
}

// Covers what the session hands on. Events the path sends from a restart, a close with events or
// the initial enrolment state do not raise the depth.
bool garvel_proxy_psap_path_in_callback(const garvel_proxy_psap_path* path) {
    return path != nullptr && path->callback_depth > 0;
}

vel_error_t garvel_proxy_psap_path_send_msg(garvel_proxy_psap_path* path, const void* bytes,
                                            size_t length) {
    if (path == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    static const char* const kName = "garvel_proxy_psap_path_send_msg";
    // The test uses the reported state and not opened, so a started session that has reported
    // nothing yet also refuses. CONNECTING and ENROLLING pass, and the wrapper's result decides.
    if (path->last_link_state == GARVEL_PSAP_LINK_NONE) {
        vel_log(path->log(), VEL_LOGLEVEL_DEBUG,
                "%s: Send msg (len=%d) to KVR failed: Crypto client not initialized\n", kName,
                static_cast<int>(length));
        return VEL_ERR_NOTCONN;
    }
    if (path->last_link_state == GARVEL_PSAP_LINK_ERROR) {
        vel_log(path->log(), VEL_LOGLEVEL_NOTICE,
                "%s: Send msg (len=%d) to KVR failed: Crypto client in Error state \n", kName,
                static_cast<int>(length));
        return VEL_ERR_NOTCONN;
    }
    vel_log(path->log(), VEL_LOGLEVEL_DEBUG, "%s: starts (len=%d)\n", kName,
            static_cast<int>(length));
    return crypto_wrapper_sendmsg(path->wrapper, bytes, length);
}

void garvel_proxy_psap_path_init_enrol_state(garvel_proxy_psap_path* path, bool enrolled) {
    if (path == nullptr) {
        return;
    }
    path->enrolled = enrolled ? 1 : 0;
    // Reports not connected whatever the link state is, so this belongs before the session is
    // opened.
    tell_owner(path, GARVEL_KVR_NOT_CONNECTED, believed_enrolment(path), false);
}

// Answers from the stored belief, so it can be true with the link closed;
// garvel_proxy_psap_path_is_conn_enrolled asks the wrapper instead.
bool garvel_proxy_psap_path_is_enrolled(const garvel_proxy_psap_path* path) {
    return path != nullptr && path->enrolled != 0;
}

// The wrapper's pointer is returned without a copy, so it must not be used after the path is
// deleted.
const uint8_t* garvel_proxy_psap_path_get_domain_uuid(const garvel_proxy_psap_path* path) {
    return path != nullptr && path->wrapper != nullptr
               ? crypto_wrapper_get_domain_uuid(path->wrapper)
               : nullptr;
}

const uint8_t* garvel_proxy_psap_path_get_subject_uuid(const garvel_proxy_psap_path* path) {
    return path != nullptr && path->wrapper != nullptr
               ? crypto_wrapper_get_subject_uuid(path->wrapper)
               : nullptr;
}

bool garvel_proxy_psap_path_is_conn_enrolled(const garvel_proxy_psap_path* path) {
    return path != nullptr && path->wrapper != nullptr &&
           crypto_wrapper_is_conn_enrolled(path->wrapper);
}

bool garvel_proxy_psap_path_get_state_is_active_unenrolled(const garvel_proxy_psap_path* path) {
    return path != nullptr && path->last_link_state == GARVEL_PSAP_LINK_ACTIVE_UNENROLLED;
}

uint32_t garvel_proxy_psap_path_get_link_state(const garvel_proxy_psap_path* path) {
    return path != nullptr ? path->last_link_state : GARVEL_PSAP_LINK_NONE;
}

// True from a successful start until the next close. It does not mean connected: a session that
// reports ERROR still counts as opened.
bool garvel_proxy_psap_path_is_opened(const garvel_proxy_psap_path* path) {
    return path != nullptr && path->opened != 0;
}

// With a null path nothing is stored although the result is success. Saving or deleting the key
// leaves the enrolment belief unchanged; that follows the session's events.
vel_error_t garvel_proxy_psap_path_save_crypto_key(garvel_proxy_psap_path* path, const void* bytes,
                                                   size_t length) {
    if (path == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    return crypto_wrapper_save_key(path->wrapper, bytes, length);
}

vel_error_t garvel_proxy_psap_path_delete_crypto_key(garvel_proxy_psap_path* path) {
    if (path == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    return crypto_wrapper_delete_key(path->wrapper);
}
