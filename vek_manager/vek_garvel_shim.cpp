/*
 * Joins a device to its managed domain and guards its local lock, by tying three parts into one
 * object: a proxy that holds the path to the domain manager, a lock server, and a local client
 * whose shims pass events in and lock notices out. Starting builds the parts in that order and
 * then runs them; a failure on the way takes all of them down again. Lock changes are handed to
 * the owner's event function first and only then adopted and announced, while enrolment changes
 * come from the proxy, are reported, and clear the lock. The exported functions at the end reach
 * the object through a checked cast.
 */
#include "vek_manager/vek_garvel_shim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "garvel_pdp/device/garvel_client.h"
#include "garvel_pdp/device/garvel_client_local.h"
#include "garvel_pdp/device/garvel_proxy.h"
#include "garvel_pdp/device/glc_shims.h"
#include "garvel_pdp/device/lock_server.h"
#include "lib_pdp/pdp_lock.h"
#include "lib_pdp/pdp_psap.h"
#include "platform/vel_handle.h"
#include "platform/vel_log.h"
#include "platform/vel_util.h"
#include "vek_manager/vek_garvel_config.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_manager_config.h"

namespace {

// Bytes with the terminator, so a stored name has at most 31 characters.
constexpr size_t kNameSize = 32;
constexpr size_t kInterfaceNameSize = 100;  // bytes of the multibyte name
// The components that hear of a lock change: the engine controller and the PTP program.
constexpr uint16_t kLockDestinations = 1u << PDP_COMPONENT_ULKA | 1u << PDP_COMPONENT_PTP;
// Index of the lock notice in k_messages. prepare_lock refuses other indexes, so a further message
// needs a row there and a case in that method.
constexpr uint8_t kLockMessage = 0;
constexpr uint16_t kDescriptionCapabilities = 70;

const char* status_text(uint32_t locked) {
    return locked != 0 ? "Locked" : "Unlocked";
}

// A code without a name gives "?", because a null passed for %s in a log line is undefined.
const char* error_name(vel_error_t err) {
    const char* name = vel_error_get_name(err);
    return name != nullptr ? name : "?";
}

// "<root>/<relative>", the root's own trailing slashes dropped.
std::string under_root(const char* relative) {
    // A missing root and a root of "/" both end up empty here, so "a/b" becomes "/a/b"; "/opt/x//"
    // gives "/opt/x/a/b".
    std::string root = vek_manager_get_root() != nullptr ? vek_manager_get_root() : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root + "/" + relative;
}

std::string in_folder(const char* folder, const char* name) {
    return std::string(folder != nullptr ? folder : "") + "/" + name;
}

void destroy_client(garvel_client* client) {
    (void)garvel_client_local_delete(client);  // only null refuses
}
void destroy_lock_server(lock_server* server) {
    lock_server_delete(server);
}

class garvel_shim;

// Declared ahead because the tables below need these addresses while garvel_shim is still
// incomplete; the bodies follow the class and only cast the owner back and forward the call.
void on_garvel_events(glc_packet_shim* shim, void* owner, uint32_t flags);
int prepare_generic(void* owner, const glc_tx_message_request* request,
                    pdp_packet_write_info* packet);

// The entries go by position. The event callback leads to garvel_shim::on_events, while the last
// three go straight to the transmit shim and never pass through the class.
const glc_packet_shim_callbacks k_packet_shim_callbacks = {
    nullptr,  // requests to component 4: none is served
    nullptr,  // the owner needs no connection notice
    on_garvel_events,
    glc_tx_shim_on_response_msg_cb,
    glc_tx_shim_on_connection_cb,
    glc_tx_shim_on_garvel_event_cb,
};
const glc_tx_shim_producer_config k_producers[] = {
    {nullptr, nullptr, "garvel_shim"},
    {glc_tx_message_handler_on_prepare_msg_cb, glc_tx_message_handler_on_garvel_events_cb,
     "message handler"},
};
const glc_tx_shim_response_handler_config k_response_handlers[] = {
    {nullptr, "null"},
    {glc_tx_message_handler_on_response_cb, "message_handler_response"},
};
const glc_tx_shim_client_config k_configd_tx_shim_client_config{2, 2, k_producers,
                                                                k_response_handlers};
// No response handler is set, so an answer to the lock notice has no effect in the shim.
const glc_tx_message k_messages[] = {
    {prepare_generic, nullptr, PDP_OPCODE_DEVICE_INTERNAL_LOCK},
};
const glc_wrapper_config k_garvel_configs{
    PDP_COMPONENT_CONFIGD,
    &k_packet_shim_callbacks,
    0x202,
    &k_configd_tx_shim_client_config,
    k_messages,
    1u << PDP_COMPONENT_HOST,
    1,
    1,
    0,
};

// Goes from built to started to terminated. Its own address is given to the proxy, the lock server
// and the wrapper as their context, so the object must stay where it is for as long as they exist.
// The manager is only pointed to and has to outlive it.
class garvel_shim final : public vek_domain_shim {
  public:
    garvel_shim(vek_manager* manager, vek_garvel_shim_settings settings)
        : manager_(manager), env_(vek_manager_get_env(manager)), settings_(std::move(settings)) {}

    ~garvel_shim() override { take_down(); }

    // The order of the steps matters: the event function and the description come first because
    // the proxy's setup and callbacks read them, and the client takes the proxy as its context.
    // After a failure take_down empties the handles, so start may be tried again on the same
    // object.
    vel_error_t start(const vek_domain_start& input, vek_domain_event_fn on_event) override {
        vel_log(log(), VEL_LOGLEVEL_DEBUG, "%s: Starts\n", "vek_garvel_shim_new");
        if (proxy_ || server_) {
            return VEL_ERR_INVALIDSTATE;
        }
        on_event_ = std::move(on_event);
        take_description(input);
        vel_error_t err = make_proxy(input);
        if (err == VEL_ERR_SUCCESS) {
            err = make_lock_server(input);
        }
        if (err == VEL_ERR_SUCCESS) {
            err = make_client();
        }
        if (err == VEL_ERR_SUCCESS) {
            err = run(input);
        }
        if (err != VEL_ERR_SUCCESS) {
            take_down();
        }
        return err;
    }

    uint32_t lock_status() const override { return lock_status_; }
    uint32_t enrolled_status() const override { return enrolled_; }
    uint32_t connected_status() const override { return connected_; }
    uint32_t kvr_ip_address() const override {
        return garvel_proxy_get_domain_ip_address(proxy_.get());
    }
    const char* kvr_hostname() const override {
        // The proxy may have no name to give; callers get an empty string and need no null check.
        const char* name = garvel_proxy_get_domain_hostname(proxy_.get());
        return name != nullptr ? name : "";
    }
    const char* kvr_domain_name() const override {
        const char* name = garvel_proxy_get_domain_name(proxy_.get());
        return name != nullptr ? name : "";
    }
    void* proxy() const override { return proxy_.get(); }

    // Nobody authenticates the control message that asks for this: the
    // publisher passes it on only for a device neither locked nor enrolled,
    // and the shim holds to that itself.
    vel_error_t set_server_address(const vek_domain_manager_address& where) override {
        if (!proxy_) {
            return VEL_ERR_NOTINITIALISED;
        }
        // The proxy is asked as well as enrolled_, because that field only follows when a state
        // event reaches on_events and can lag behind the proxy for a while.
        if (lock_status_ != 0 || enrolled_ != 0 || garvel_proxy_is_enrolled(proxy_.get())) {
            vel_log(log(), VEL_LOGLEVEL_WARNING,
                    "%s: the domain manager's address is kept: the device is %s\n",
                    "vek_garvel_shim_set_server_address",
                    lock_status_ != 0 ? "locked" : "enrolled");
            return VEL_ERR_INVALIDSTATE;
        }
        return garvel_proxy_set_server_address(proxy_.get(), where.address, where.port, where.name);
    }

    // The domain manager learns a new name through a new path.
    void set_friendly_name(const char* name) override {
        // A null or unchanged name stops here, so that repeating the same name does not cost the
        // device its path to the domain manager.
        if (!store_name(friendly_name_, name)) {
            return;
        }
        vel_log(log(), VEL_LOGLEVEL_NOTICE, "%s: fr name %s\n", "vek_garvel_shim_set_friendly_name",
                friendly_name_);
        // With the proxy stopped the name is only stored; prepare_proxy_message reads the field
        // whenever the next description is written.
        if (proxy_runs()) {
            garvel_proxy_on_device_rename(proxy_.get());
        }
    }

    void on_network_changed(const vek_derived_config& network) override {
        // A stopped proxy that heard of the network would open its path again.
        if (!proxy_runs()) {
            return;
        }
        // The fields are updated before the proxy is told, since the description it then asks for
        // is built from them. The link is compared apart from the address: if the cable is pulled
        // and the address stays, changed is false but up differs from the proxy's view, and the
        // proxy still hears of it.
        const bool changed = take_network(network);
        const bool up = network.link_up != 0;
        if (changed || up != garvel_proxy_is_network_up(proxy_.get())) {
            garvel_proxy_on_network_change(proxy_.get(), up ? 1 : 0, 1);
        }
    }

    // --- The device description ----------------------------------------------------------------

    void set_default_name(const char* name) { (void)store_name(default_name_, name); }

    // Returns whether anything changed and leaves it to the caller to tell the proxy;
    // on_network_changed does so, the exported setter does not.
    bool set_prim_ip_addr(uint32_t address, uint32_t netmask) {
        if (address == primary_address_ && netmask == primary_netmask_) {
            return false;
        }
        primary_address_ = address;
        primary_netmask_ = netmask;
        return true;
    }

    void set_sec_ip_addr(uint32_t address, uint32_t netmask) {
        secondary_address_ = address;
        secondary_netmask_ = netmask;
    }

    // The source must hold 8 bytes, the size of the field; null keeps the identifier already
    // there.
    void set_manufacturer_id(const uint8_t* id) {
        if (id != nullptr) {
            std::memcpy(manufacturer_id_, id, sizeof manufacturer_id_);
        }
    }

    bool set_instance_id(const pelix_instance_id& id) {
        // The members are compared one by one and not the struct as a whole, because padding
        // bytes, if it has some, may differ between equal values.
        if (std::memcmp(&id.device_id, &instance_.device_id, sizeof id.device_id) == 0 &&
            id.instance == instance_.instance) {
            return false;
        }
        instance_ = id;
        return true;
    }

    // The proxy takes the UUID for the hello of its next path.
    void set_uuid(const uint8_t* uuid) {
        if (uuid == nullptr || std::memcmp(uuid, uuid_, sizeof uuid_) == 0) {
            return;
        }
        std::memcpy(uuid_, uuid, sizeof uuid_);
        garvel_proxy_set_uuid(proxy_.get(), uuid_);
    }

    // Nothing is served any more; what was made stays until the shim goes.
    void terminate() {
        // The handles stay set, so the getters can still ask the proxy, and a later start on this
        // object is refused with INVALIDSTATE.
        garvel_proxy_stop(proxy_.get());
        if (server_) {
            (void)lock_server_terminate(server_.get());  // its close's result only
        }
    }

    // --- What the lock server, the proxy and the shims call -----------------------------------

    // A client locked or unlocked the device: the manager stores it first.
    static vel_error_t update_lock(lock_server* server,
                                   const lock_server_on_lock_callback_args* args) {
        // The context is the pointer that make_lock_server passed to lock_server_new.
        auto* self = static_cast<garvel_shim*>(lock_server_get_context(server));
        vek_domain_event event;
        event.kind = VEK_DOMAIN_EVENT_LOCK;
        event.locked = lock_server_on_lock_callback_args_get_lock_status(args);
        // The event borrows the record from the callback's arguments; nothing is copied here, so a
        // receiver that wants to keep it has to copy it during the call.
        event.pin_record = lock_server_on_lock_callback_args_get_pin(args);
        event.pin_record_length = lock_server_on_lock_callback_args_get_pin_len(args);
        // Reported before anything changes here: if the owner cannot store the lock, the error
        // goes back to the lock server, lock_status_ keeps its old value and no component is told
        // of a lock that would not survive a restart.
        const vel_error_t err = self->report(event);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // A new PIN on a device that is already locked arrives as 1 over 1: the record was stored
        // above, but the status is the same and the components need no notice.
        if (event.locked != self->lock_status_) {
            self->lock_status_ = event.locked;
            self->tell_components();
        }
        vel_log(self->log(), VEL_LOGLEVEL_NOTICE, "%s: Device status is %s\n",
                "vek_garvel_shim_update_lock", status_text(event.locked));
        return VEL_ERR_SUCCESS;
    }

    // The proxy's device description for the domain manager.
    static vel_error_t prepare_proxy_message(void* user, pdp_packet_write_info* packet,
                                             uint16_t request_id, uint16_t opcode) {
        auto* self = static_cast<garvel_shim*>(user);
        // The device description is the one message built here; for another opcode the packet is
        // left untouched.
        if (opcode != PDP_OPCODE_PSAP_DEVICE_BASIC) {
            return VEL_ERR_DONE;
        }
        // The structure mostly points into the shim's own fields, which is enough because it is
        // used up by the call at the end of this method.
        pdp_psap_device_basic_info info{};
        info.device_id = self->instance_.device_id;
        info.instance = self->instance_.instance;
        info.default_name = self->default_name_;
        info.friendly_name = self->friendly_name_;
        info.primary_address = self->primary_address_;
        info.primary_netmask = self->primary_netmask_;
        // Kept, but the description goes without them.
        info.secondary_address = self->secondary_address_;
        info.secondary_netmask = self->secondary_netmask_;
        static const uint8_t kModelId[8] = {'V', 'e', 'k', 'M', 'a', 'c', 0, 0};
        info.manufacturer_id = self->manufacturer_id_;
        info.model_id = kModelId;
        info.manufacturer_name = "Velmorin";
        info.model_name = "Quillane";
        const uint8_t protocol[4] = {3, 1, 3, 1};
        std::memcpy(info.protocol, protocol, sizeof info.protocol);
        info.software_version = self->software_version_;
        info.software_build = self->software_build_;
        // An all-zero field means that no UUID was given, as make_proxy clears it, so it is
        // described as absent and not as sixteen zero bytes.
        info.device_uuid = self->has_uuid() ? self->uuid_ : nullptr;
        info.capabilities = kDescriptionCapabilities;
        garvel_proxy* proxy = self->proxy_.get();
        pdp_psap_discovery_info discovery{};
        // A static path was given and not discovered, so it has the fixed type 3 and carries the
        // host name, with an empty name sent as none. For a discovered path the proxy supplies the
        // type and no host name is filled in.
        if (garvel_proxy_is_curr_path_static(proxy)) {
            const char* host = garvel_proxy_get_domain_hostname(proxy);
            discovery.type = 3;
            discovery.host_name = host != nullptr && host[0] != '\0' ? host : nullptr;
        } else {
            discovery.type =
                static_cast<uint16_t>(garvel_proxy_get_kvr_dynamic_discovery_type(proxy));
        }
        return pdp_add_psap_device_basic_request(packet, request_id, &info, false, &discovery);
    }

    // One call may carry several flags, so each is tested on its own. The flags say only what kind
    // of thing changed; the values are read from the proxy or the packet shim.
    void on_events(glc_packet_shim* shim, uint32_t flags) {
        static const char* const kName = "vek_garvel_shim_on_garvel_events";
        if ((flags & GARVEL_CLIENT_EVENT_DESTINATIONS) != 0) {
            destination_flags_ = glc_packet_shim__get_destination_flags(shim);
        }
        if ((flags & GARVEL_CLIENT_EVENT_STATE) != 0) {
            const uint32_t enrolled = garvel_proxy_is_enrolled(proxy_.get()) ? 1 : 0;
            const uint32_t connected = garvel_proxy_is_connected(proxy_.get()) ? 1 : 0;
            vel_log(log(), VEL_LOGLEVEL_NOTICE, "%s: KVR enrolment state is %s\n", kName,
                    enrolled != 0 ? "ENROLLED" : "UNENROLLED");
            vel_log(log(), VEL_LOGLEVEL_NOTICE, "%s: KVR connected state is %s\n", kName,
                    connected != 0 ? "CONNECTED" : "NOT CONNECTED");
            // The proxy can signal its state without a change in either value: a first event with
            // 0 and 0 matches the initial fields and does nothing. Both fields are set before the
            // report, so a receiver that asks enrolled_status() or connected_status() from inside
            // the event function sees the new state.
            if (enrolled != enrolled_ || connected != connected_) {
                enrolled_ = enrolled;
                connected_ = connected;
                vek_domain_event event;
                event.kind = VEK_DOMAIN_EVENT_ENROLMENT;
                event.enrolled = enrolled;
                event.connected = connected;
                (void)report(event);  // the other kinds always answer SUCCESS
                // Also reached when an enrolled device merely loses or regains its connection, so
                // clear_lock can run on a device that is already unlocked.
                if (enrolled != 0) {
                    (void)clear_lock();  // logged inside; a lock that stays is refused below
                }
                // Runs in both directions: 1 on entering a domain turns local locking off, 0 on
                // leaving it turns local locking on again.
                lock_server_set_lock_disable(server_.get(), enrolled);
            }
        }
        if ((flags & GARVEL_CLIENT_EVENT_ACCESS_POLICY) != 0) {
            vek_domain_event event;
            event.kind = VEK_DOMAIN_EVENT_ACCESS_POLICY;
            event.local_access_policy = garvel_proxy_get_access_policy_local(proxy_.get());
            (void)report(event);
        }
        if ((flags & GARVEL_CLIENT_EVENT_DOMAIN_NAME) != 0) {
            // The event carries only its kind; the name itself is to be had from
            // kvr_domain_name().
            vek_domain_event event;
            event.kind = VEK_DOMAIN_EVENT_DOMAIN_NAME;
            (void)report(event);
        }
    }

    int prepare_lock(const glc_tx_message_request* request, pdp_packet_write_info* packet) {
        if (request->message_index != kLockMessage) {
            vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: Unsupported msg type %d\n",
                    "vek_garvel_shim_on_prepare_generic", static_cast<int>(request->message_index));
            return GLC_TX_SEND_NOTHING;
        }
        vel_log(log(), VEL_LOGLEVEL_DEBUG, "%s: Preparing LOCK local msg\n",
                "vek_garvel_shim_on_prepare_generic");
        // The host takes the notice without answering it.
        const bool host = request->destination == PDP_COMPONENT_HOST;
        // The status is read when the packet is written, not when the notice was scheduled, so a
        // notice delayed past a second change carries the newer value.
        if (pdp_add_device_internal_lock_request(packet, host ? 0 : request->request_id,
                                                 lock_status_) != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Message type %d preparation failed\n",
                    "vek_garvel_shim_on_prepare_generic", static_cast<int>(request->message_index));
            return GLC_TX_SEND_NOTHING;
        }
        return host ? GLC_TX_SEND_UNTRACKED : GLC_TX_SEND_TRACKED;
    }

  private:
    _vel_log* log() const { return env_ != nullptr ? env_->log : nullptr; }
    bool proxy_runs() const { return garvel_proxy_is_running(proxy_.get()); }
    bool has_uuid() const {
        static const uint8_t kNone[VEK_DOMAIN_UUID_SIZE] = {};
        return std::memcmp(uuid_, kNone, sizeof uuid_) != 0;
    }

    // True when the name (cut to the field) differs from the stored one and is stored.
    static bool store_name(char (&field)[kNameSize], const char* name) {
        // The comparison ends at 31 characters, as much as the field can hold. A name of 40
        // characters is cut when first stored and matches when it is sent again, so it does not
        // count as new each time. Two long names that differ only after the 31st character count
        // as the same.
        if (name == nullptr || std::strncmp(name, field, kNameSize - 1) == 0) {
            return false;
        }
        vel_strlcpy(field, name, kNameSize);
        return true;
    }

    vel_error_t report(const vek_domain_event& event) {
        // Before start there is no event function. The error then makes update_lock refuse the
        // change instead of accepting a lock that nobody stored.
        return on_event_ ? on_event_(event) : VEL_ERR_NOTINITIALISED;
    }

    // --- Building -----------------------------------------------------------------------------

    void take_description(const vek_domain_start& input) {
        set_default_name(input.device_name != nullptr ? input.device_name : "");
        // default_name_ has to be set by now, since it stands in for a network name that is null
        // or empty.
        const char* friendly = input.network_name != nullptr && input.network_name[0] != '\0'
                                   ? input.network_name
                                   : default_name_;
        vel_strlcpy(friendly_name_, friendly, sizeof friendly_name_);
        static const uint8_t kManufacturerId[8] = {'V', 'e', 'l', 'm', 'o', 'r', 'i', 'n'};
        set_manufacturer_id(kManufacturerId);
        const vek_version& v = input.version;
        // Major takes the top byte, minor the next and patch the low 16 bits: 2.5.7 becomes
        // 0x02050007. The parts stay apart as long as minor is below 256 and patch below 65536.
        // The casts come before the shifts so that these are done on unsigned 32-bit values.
        software_version_ =
            static_cast<uint32_t>(v.major) << 24 | static_cast<uint32_t>(v.minor) << 16 | v.patch;
        software_build_ = v.build;
        interface_name_.clear();
        if (input.interface_name != nullptr) {
            // One element longer than the source and zeroed, so the copy is terminated even when
            // the name fills its whole array. The source must have all VEK_INTERFACE_NAME_SIZE
            // elements, as the copy does not stop at a terminator.
            wchar_t name[VEK_INTERFACE_NAME_SIZE + 1] = {};
            std::wmemcpy(name, input.interface_name, VEK_INTERFACE_NAME_SIZE);
            char text[kInterfaceNameSize] = {};
            // The first call only measures. It gives -1 for a character that the current locale
            // cannot express, and otherwise the length without the terminator, so 99 bytes fit and
            // 100 do not. In either failing case interface_name_ stays empty, and make_proxy then
            // turns the domain link off.
            const size_t n = std::wcstombs(nullptr, name, 0);
            if (n != static_cast<size_t>(-1) && n < sizeof text) {
                std::wcstombs(text, name, sizeof text);
                interface_name_ = text;
            }
        }
        (void)take_network(input.network);  // nothing to tell yet
    }

    // True when the address or the identity changed.
    bool take_network(const vek_derived_config& network) {
        // Both setters are called before the results are joined. Written as one expression with
        // ||, a changed address would skip the second call and leave the old identity in place.
        const bool address = set_prim_ip_addr(network.ip_address, network.netmask);
        const uint8_t* m = network.mac_address;
        // The 6-byte hardware address is widened to 8 bytes by putting FF FE in its middle, the
        // other bytes unchanged: 02:11:22:33:44:55 becomes 02 11 22 FF FE 33 44 55. The identity
        // therefore changes only with the hardware address.
        const pelix_instance_id id{{{m[0], m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]}}, 0};
        const bool identity = set_instance_id(id);
        return address || identity;
    }

    vel_error_t make_proxy(const vek_domain_start& input) {
        static const char* const kName = "vek_garvel_shim_new";
        // The paths are built in members and not in locals because the proxy's configuration only
        // points at their characters; this way the text lasts as long as the shim.
        kvr_path_file_ = in_folder(input.preferences_folder, GARVEL_KVR_PATH_FILE_NAME);
        credential_file_ =
            in_folder(input.preferences_folder, VEK_GARVEL_DEVICE_CREDENTIAL_FILE_NAME);
        const vek_manager_config* service = vek_manager_get_config(manager_);
        // A path in the service's configuration wins; without a configuration, or with an empty
        // entry, the file is looked for in the lock key's folder under the root.
        enrolment_file_ =
            service != nullptr && service->enrolment_file[0] != '\0'
                ? service->enrolment_file
                : under_root((std::string(LOCK_KEY_FOLDER) + "/" + VEK_GARVEL_ENROLMENT_FILE_NAME)
                                 .c_str());
        socket_path_ = !settings_.socket_path.empty() ? settings_.socket_path
                                                      : under_root(VEK_GARVEL_SOCKET_PATH);
        garvel_proxy_config config{};
        // Without an interface there is no path to take: the local side still serves.
        config.psap_enabled = interface_name_.empty() ? 0 : 1;
        if (interface_name_.empty()) {
            vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: no interface: the domain link is off\n",
                    kName);
        }
        config.interface_name = interface_name_.c_str();
        config.kvr_path_file = kvr_path_file_.c_str();
        config.device_credential_file = credential_file_.c_str();
        config.enrolment_file = enrolment_file_.c_str();
        config.socket_path = socket_path_.c_str();
        config.transport = settings_.transport;
        vel_error_t err = garvel_proxy_new(env_, &config, proxy_.out());
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error initialising proxy\n", kName);
            return err;
        }
        garvel_proxy_set_context(proxy_.get(), this);
        // The pointer goes through void* as a garvel_shim*, the type that prepare_proxy_message
        // casts it back to. Passing a vek_domain_shim* instead would make that cast invalid.
        garvel_proxy_set_prepare_message(proxy_.get(), prepare_proxy_message, this);
        // A new proxy knows no UUID: the configuration's goes to it unless it is none.
        std::memset(uuid_, 0, sizeof uuid_);
        // set_uuid passes on only a value that differs from the field. On a second try after a
        // failed start the field could still hold this very UUID, and without the clearing above
        // the new proxy would never be given it.
        set_uuid(input.domain_uuid);
        return VEL_ERR_SUCCESS;
    }

    vel_error_t make_lock_server(const vek_domain_start& input) {
        lock_key key{};
        // The key comes first: without a readable key no lock server is made and the whole start
        // fails.
        vel_error_t err = load_key(&key);
        if (err == VEL_ERR_SUCCESS) {
            // The server does not serve until run calls lock_server_init, which leaves room to set
            // the lock callback, the sealing key and the guess counter first.
            err = lock_server_new(this, server_.out(), env_);
        }
        if (err == VEL_ERR_SUCCESS) {
            (void)lock_server_set_lock_fn(server_.get(), update_lock);  // cannot fail on a server
            (void)lock_server_set_sealing_key(server_.get(), &key);
            // Else the server counts in its own, for this start only. Cannot
            // fail: the server is not serving yet.
            if (input.lock_guessing != nullptr) {
                (void)lock_server_set_guessing(server_.get(), input.lock_guessing);
            }
        }
        // Reached after success and failure alike. An early return added above this line would
        // leave key bytes behind on the stack.
        lock_key_wipe(&key);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error init lock_server\n",
                    "vek_garvel_shim_new");
        }
        return err;
    }

    vel_error_t make_client() {
        static const char* const kName = "vek_garvel_shim_new";
        garvel_client_config* config = garvel_client_config_new(PDP_COMPONENT_CONFIGD);
        if (config == nullptr) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error initialising client config\n", kName);
            return VEL_ERR_NOMEMORY;
        }
        (void)garvel_client_config_set_local_context(config, proxy_.get());  // the config is there
        (void)garvel_client_config_set_auto_response(config, 0);
        garvel_client* client = nullptr;
        vel_error_t err = garvel_client_local_new(env_, config, &client);
        garvel_client_config_delete(config);  // the client keeps its own copy
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "Error initialising garvel client: %s (%u)",
                    error_name(err), static_cast<unsigned>(err));
            return err;
        }
        // client_ owns the client and wrapper_ only points to it, which is why take_down clears
        // the wrapper before it frees the client.
        client_.reset(client);
        wrapper_.client = client;
        // If this fails, the wrapper may be set up in part; it is not undone here but by the
        // take_down in start.
        err = glc_wrapper_init_config(&wrapper_, this, env_, &k_garvel_configs);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error initialising shim: \n", kName);
        }
        return err;
    }

    vel_error_t run(const vek_domain_start& input) {
        static const char* const kName = "vek_garvel_shim_init";
        if (input.locked == 0 || input.pin_record == nullptr) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error loading stored pin.\n", kName);
        }
        // A lock stored without its record is still a lock: one that no PIN
        // opens (the lock server says why), never an unlocked device.
        static const uint8_t kNoRecord = 0;
        // The pointer, not the length, tells the lock server whether there is a lock. Locked with
        // a record passes that record; locked without one passes a non-null pointer with length 0;
        // unlocked passes null and 0, even if the input still carries a record.
        const uint8_t* record = nullptr;
        uint32_t length = 0;
        if (input.locked != 0) {
            record = input.pin_record != nullptr ? input.pin_record : &kNoRecord;
            length = input.pin_record != nullptr ? input.pin_record_length : 0;
        }
        vel_error_t err = lock_server_init(server_.get(), record, length);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error init lock_server\n", kName);
            return err;
        }
        // Read back from the server and not taken from input.locked, so that the shim and the
        // server begin with the same status. No event is reported for it.
        lock_status_ = lock_server_get_lock_status(server_.get());
        std::printf("Device status is %s\n", status_text(lock_status_));
        std::fflush(stdout);
        destination_flags_ = 0;
        // The proxy runs last because its events can then arrive, and on_events uses the lock
        // server, which has to be initialised by that time.
        err = garvel_proxy_run(proxy_.get());
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error initialising shim: \n", kName);
        }
        return err;
    }

    // The proxy keeps the client's hooks: the client goes last.
    void take_down() {
        // Also runs on a shim that was built only in part, and again from the destructor after a
        // failed start, so the steps have to cope with empty handles. Resetting the wrapper once
        // its parts are freed keeps the second pass from meeting pointers to them.
        terminate();
        glc_wrapper_free_components(&wrapper_);
        wrapper_ = glc_wrapper{};
        proxy_.reset();
        server_.reset();
        client_.reset();
    }

    vel_error_t load_key(lock_key* key) const {
        char path[VEK_PATH_SIZE];
        vel_error_t err = VEL_ERR_SUCCESS;
        if (settings_.key_path.empty()) {
            err = lock_key_path(vek_manager_get_root(), path, sizeof path);
        } else if (settings_.key_path.size() >= sizeof path) {
            err = VEL_ERR_TRUNCATED;
        } else {
            std::snprintf(path, sizeof path, "%s", settings_.key_path.c_str());
        }
        if (err == VEL_ERR_SUCCESS) {
            err = lock_key_load(path, key);
        }
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: no lock key in %s: %s\n", "vek_garvel_shim_new",
                    path, error_name(err));
        }
        return err;
    }

    // The device entered a domain: it is unlocked, stored so, through the
    // lock server, which then holds no PIN either.
    vel_error_t clear_lock() {
        // lock_status_ is not written here: once the shim has started, update_lock is the one
        // place that changes it.
        const vel_error_t err = lock_server_save_pin(server_.get(), 0, nullptr);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: the lock could not be cleared: %s\n",
                    "vek_garvel_shim_clear_lock", error_name(err));
            return err;
        }
        vel_log(log(), VEL_LOGLEVEL_NOTICE, "%s, Device locked status is cleared\n",
                "vek_garvel_shim_clear_lock");
        return VEL_ERR_SUCCESS;
    }

    // The other components hear of the lock as it now stands.
    void tell_components() {
        vel_log(log(), VEL_LOGLEVEL_DEBUG, "%s: Scheduling local LOCK msg to apps\n",
                "vek_garvel_shim_update_lock");
        // This only queues the notice; prepare_lock writes the packet when the message handler
        // asks for it. A failure is logged and not returned, because the owner has already stored
        // the lock and update_lock must still report success.
        const vel_error_t err = glc_tx_message_handler__schedule_message(
            wrapper_.message_handler, kLockMessage, kLockDestinations);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error: unable to schedule message %s\n",
                    "vek_garvel_shim_schedule_message", error_name(err));
        }
    }

    vek_manager* manager_;
    vel_env* env_;
    vek_garvel_shim_settings settings_;
    vek_domain_event_fn on_event_;

    // The device as the domain manager is told of it.
    char default_name_[kNameSize] = {};
    char friendly_name_[kNameSize] = {};
    pelix_instance_id instance_{};
    uint8_t uuid_[VEK_DOMAIN_UUID_SIZE] = {};
    uint32_t primary_address_ = 0;  // network order, as the interface gives them
    uint32_t primary_netmask_ = 0;
    uint32_t secondary_address_ = 0;
    uint32_t secondary_netmask_ = 0;
    uint8_t manufacturer_id_[8] = {};
    uint32_t software_version_ = 0;
    uint32_t software_build_ = 0;
    std::string interface_name_;
    std::string kvr_path_file_;
    std::string credential_file_;
    std::string enrolment_file_;
    std::string socket_path_;

    uint32_t lock_status_ = 0;
    // This and connected_ hold the state last reported to the owner; on_events compares against
    // them to find a change.
    uint32_t enrolled_ = 0;
    uint32_t connected_ = 0;
    uint16_t destination_flags_ = 0;

    // Taken down by hand, in the order the destructor gives.
    vel_handle<garvel_client, destroy_client> client_;
    vel_handle<garvel_proxy, garvel_proxy_delete> proxy_;
    vel_handle<lock_server, destroy_lock_server> server_;
    glc_wrapper wrapper_{};
};

void on_garvel_events(glc_packet_shim* shim, void* owner, uint32_t flags) {
    static_cast<garvel_shim*>(owner)->on_events(shim, flags);
}

int prepare_generic(void* owner, const glc_tx_message_request* request,
                    pdp_packet_write_info* packet) {
    return static_cast<garvel_shim*>(owner)->prepare_lock(request, packet);
}

garvel_shim* as_garvel(vek_domain_shim* shim) {
    // Gives null for a null shim and for one of another class, so the functions below then do
    // nothing or return 0.
    return dynamic_cast<garvel_shim*>(shim);
}

}  // namespace

void vek_garvel_shim_set_default_name(vek_domain_shim* shim, const char* name) {
    if (garvel_shim* s = as_garvel(shim)) {
        s->set_default_name(name);
    }
}

int vek_garvel_shim_set_prim_ip_addr(vek_domain_shim* shim, uint32_t address, uint32_t netmask) {
    garvel_shim* s = as_garvel(shim);
    // 0 can mean that the values were the same or that the shim is not of this kind. The proxy is
    // not told, so a change shows only in the next description it asks for.
    return s != nullptr && s->set_prim_ip_addr(address, netmask) ? 1 : 0;
}

void vek_garvel_shim_set_sec_ip_addr(vek_domain_shim* shim, uint32_t address, uint32_t netmask) {
    if (garvel_shim* s = as_garvel(shim)) {
        s->set_sec_ip_addr(address, netmask);
    }
}

void vek_garvel_shim_set_manufacturer_id(vek_domain_shim* shim, const uint8_t id[8]) {
    if (garvel_shim* s = as_garvel(shim)) {
        s->set_manufacturer_id(id);
    }
}

int vek_garvel_shim_set_instance_id(vek_domain_shim* shim, const pelix_instance_id& id) {
    garvel_shim* s = as_garvel(shim);
    return s != nullptr && s->set_instance_id(id) ? 1 : 0;
}

void vek_garvel_shim_set_uuid(vek_domain_shim* shim, const uint8_t uuid[16]) {
    if (garvel_shim* s = as_garvel(shim)) {
        s->set_uuid(uuid);
    }
}

void vek_garvel_shim_terminate(vek_domain_shim* shim) {
    if (garvel_shim* s = as_garvel(shim)) {
        s->terminate();
    }
}

vek_part_factory<vek_domain_shim> vek_garvel_shim_factory(vek_garvel_shim_settings settings) {
    // The settings are captured by value, so the factory can be kept and called after the argument
    // is gone, and each shim gets its own copy. The shim it makes is not started yet; if it cannot
    // be allocated, the output is left empty.
    return [settings](vek_manager* manager, std::unique_ptr<vek_domain_shim>* out) {
        out->reset(new (std::nothrow) garvel_shim(manager, settings));
        return *out ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
    };
}
