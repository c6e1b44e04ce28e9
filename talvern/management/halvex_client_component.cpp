/*
 * Runs a Halvex shim and its client behind the component life-cycle and turns their C callbacks
 * into listener events. The static callbacks reach their Impl through the shim's context; a client
 * gets there by way of the shim, which is its own context. State notifications act only as
 * triggers: the refresh methods read the value again from the shim or client, compare it with the
 * cached one, store it and then fire, and the getters return the cache. Both configurations last
 * as long as the Impl, while the shim and client_ are set up in _start and dropped in _stop.
 */
#include "talvern/management/halvex_client_component.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "halvex/halvex_shim.h"
#include "platform/vel_print.h"

namespace Talvern::Management {

// Records are compared position by position, so the same networks listed in another order count as
// different. Two blocks with count 0 are equal whatever their records hold.
bool operator==(const halvex_networks_t& a, const halvex_networks_t& b) {
    if (a.count != b.count) {
        return false;
    }
    // The count comes from outside and is capped at the array's size before it is used as a bound.
    // With a count of 2, records 0 and 1 are compared and leftovers in later records are ignored.
    const uint16_t records = std::min<uint16_t>(a.count, HALVEX_NETWORKS_MAX);
    for (uint16_t i = 0; i < records; ++i) {
        const halvex_network& x = a.networks[i];
        const halvex_network& y = b.networks[i];
        if (x.interface_index != y.interface_index || x.flags != y.flags ||
            x.link_up != y.link_up || std::memcmp(x.mac, y.mac, sizeof x.mac) != 0 ||
            x.link_speed != y.link_speed || x.ip_address != y.ip_address ||
            x.netmask != y.netmask || x.gateway != y.gateway || x.dns_server != y.dns_server) {
            return false;
        }
    }
    return true;
}

bool operator!=(const halvex_networks_t& a, const halvex_networks_t& b) {
    return !(a == b);
}

namespace {

// unique_ptr skips its deleter when it holds null, so the C delete functions behind these three
// deleters are reached only with a real object.
struct ClientConfigDelete {
    void operator()(halvex_client_config* c) const { halvex_client_config_delete(c); }
};
struct ShimConfigDelete {
    void operator()(halvex_shim_config* c) const { halvex_shim_config_delete(c); }
};
struct ShimDelete {
    void operator()(halvex_shim* s) const { halvex_shim_delete(s); }
};

}  // namespace

// The shim keeps a raw pointer to this object as its context, so the object has to outlive any
// shim it started. The two Listenable bases differ only in event type, and overloading on the
// listener's type picks the right list.
class HalvexClient::Impl : public AbstractPimplComponent::BaseImpl,
                           public Pelix::Listenable<HalvexClientEvent>,
                           public Pelix::Listenable<HalvexClientMessageEvent> {
  public:
    // A constructor has no error code to return, so a configuration that could not be made stays
    // null here and is reported by _start.
    explicit Impl(Pelix::Runtime& runtime)
        : BaseImpl(runtime),
          clientConfig_(halvex_client_config_new(kDefaultClientName)),
          shimConfig_(halvex_shim_config_new()) {}

    // A component destroyed while running has been stopped by then; the
    // shim's deleter covers whatever is left.
    ~Impl() override = default;

    // --- Hooks ---------------------------------------------------------------------------------

    vel_error_t _initialise(const Components&) override { return VEL_ERR_SUCCESS; }
    // Nothing is left to release here: _stop drops the shim, and the configurations are kept so
    // that settings survive into a later start.
    void _terminate() override {}

    // Registers the channels, makes the shim, takes a first reading of the values, installs the
    // callbacks and only then starts the shim. Any error is returned as it is, and the state
    // machine then calls _stop, which undoes whatever part was done.
    vel_error_t _start() override {
        if (clientConfig_ == nullptr || shimConfig_ == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        shimConfig_->vendor_id = *HALVEX_VENDOR_ID_VELMORIN;
        vel_error_t err =
            halvex_shim_config_register_control_channel(shimConfig_.get(), onControlMessage);
        // Direction 0 is the transmit side. Once one registration fails the rest are skipped, so
        // err keeps the first failure.
        for (const uint16_t channel : {HALVEX_CHANNEL_TYPE_STATUS, HALVEX_CHANNEL_TYPE_LOCAL}) {
            if (err == VEL_ERR_SUCCESS) {
                err = halvex_shim_config_register_monitoring_channel(shimConfig_.get(), channel, 0,
                                                                     onMonitoringMessage);
            }
        }
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        halvex_shim* shim = nullptr;
        err = halvex_shim_new(getRuntime().getEnv(), clientConfig_.get(), shimConfig_.get(), &shim);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // Ownership is taken before anything else can fail: if halvex_shim_start returns an error
        // below, _stop finds shim_ set and deletes it.
        shim_.reset(shim);
        client_ = halvex_shim_get_client(shim);
        // Brings the cache in line with the new client before any callback is installed; from then
        // on the callbacks keep it current. Listeners can already be called from here, before the
        // shim is started.
        refreshAll();
        halvex_shim_set_event_fn(shim, onShimEvent);
        halvex_shim_set_prepare_message_fn(shim, onPrepareMessage);
        // The callbacks find this object through the context, so it has to be set before the shim
        // starts.
        halvex_shim_set_context(shim, this);
        halvex_client_set_event_callback(client_, onClientEvent);
        halvex_client_set_pelix_device_name_changed_callback(client_, onDeviceNameChanged);
        halvex_client_set_networks_changed_callback(client_, onNetworksChanged);
        return halvex_shim_start(shim);
    }

    void _stop() override {
        // Also reached after a _start that failed before the shim was made; there is nothing to
        // undo then.
        if (shim_ == nullptr) {
            return;
        }
        halvex_shim_stop(shim_.get());
        // Must come after the stop and before the deletion: the values are read from the stopped
        // shim and client, so listeners hear of a lost connection while both objects still exist.
        refreshAll();
        // The client belongs to the shim, so this pointer is cleared before the shim is deleted
        // and cannot be left dangling.
        client_ = nullptr;
        shim_.reset();
    }

    // --- Configuration ---------------------------------------------------------------------

    void setClientName(const std::string& name) {
        // snprintf cuts the name to fit and always terminates it: a name of 40 characters keeps
        // its first 31. The cut counts bytes, so it can split a multibyte character.
        char copy[HALVEX_DEVICE_NAME_SIZE];
        std::snprintf(copy, sizeof copy, "%s", name.c_str());
        halvex_client_config_set_name(clientConfig_.get(), copy);
    }
    vel_error_t setServerPort(uint16_t port) {
        return halvex_client_config_set_server_port(clientConfig_.get(), port);
    }
    vel_error_t setNumMessageTypes(uint32_t count) {
        return halvex_shim_config_set_num_message_types(shimConfig_.get(), count);
    }
    // The number of message types has to be set first, as the index is checked against it: with 2
    // types, 0 and 1 are accepted and 2 is refused.
    vel_error_t setMessageChannel(uint32_t index, uint16_t channelType) {
        return halvex_shim_config_set_channel_type(shimConfig_.get(), index, channelType);
    }
    // Unlike the configuration this takes effect at once, because the preparer is looked up anew
    // for each message. An empty pointer detaches the current one.
    void setMessagePreparer(const std::shared_ptr<HalvexClientMessagePreparer>& preparer) {
        preparer_ = preparer;
    }

    // --- Listeners -------------------------------------------------------------------------

    void addListener(std::shared_ptr<Pelix::Listener<HalvexClientEvent>> listener) override {
        eventListeners_.addListener(std::move(listener));
    }
    void removeListener(Pelix::Listener<HalvexClientEvent>* listener) override {
        eventListeners_.removeListener(listener);
    }
    void addListener(std::shared_ptr<Pelix::Listener<HalvexClientMessageEvent>> listener) override {
        messageListeners_.addListener(std::move(listener));
    }
    void removeListener(Pelix::Listener<HalvexClientMessageEvent>* listener) override {
        messageListeners_.removeListener(listener);
    }

    // --- Values ----------------------------------------------------------------------------

    bool connected() const { return connected_; }
    bool remoteReady() const { return remoteReady_; }
    std::string deviceName() const { return deviceName_; }
    halvex_networks_t networks() const { return networks_; }

    // --- Sending ---------------------------------------------------------------------------

    vel_error_t scheduleSendMessage(uint32_t index) {
        // The test is on the shim, not on the component's state, so a listener called from the
        // first refresh in _start already gets past it.
        return shim_ != nullptr ? halvex_shim_schedule_message(shim_.get(), index)
                                : VEL_ERR_INVALIDSTATE;
    }
    vel_error_t enqueueMessage(uint32_t index) {
        return shim_ != nullptr ? halvex_shim_enqueue_message(shim_.get(), index)
                                : VEL_ERR_INVALIDSTATE;
    }
    vel_error_t sendMonitoringMessage(uint16_t channelType, uint16_t messageClass,
                                      const halvex_vendor_id_t* vendorId, const void* body,
                                      uint16_t bodySize) {
        if (client_ == nullptr) {
            return VEL_ERR_INVALIDSTATE;
        }
        return halvex_client_send_monitoring_message(client_, nullptr, nullptr, channelType,
                                                     messageClass, vendorId, body, bodySize);
    }

    void setRemoteControl(uint16_t value) {
        // Returns without a message for a bad value or a missing client; only an error from the
        // client itself is printed.
        if ((value != 0 && value != 1) || client_ == nullptr) {
            return;
        }
        vel_error_t err = halvex_client_set_remote_control_allowed(client_, nullptr, nullptr, value);
        if (err != VEL_ERR_SUCCESS) {
            char text[VEL_ERROR_MESSAGE_SIZE];
            vel_print(VEL_PRINT_STDERR, "%s: error setting Halvex remote control: %s\n",
                      "setRemoteControl", vel_error_message(err, text));
        }
    }

  private:
    // --- Refresh: each value stored first, then one event when it changed -----------------

    void refreshAll() {
        // Each refresh fires before the next value is read. When a connection ends, a listener
        // handling ConnectedChanged can still get the old device name and networks from the
        // getters, and should wait for their own events.
        refreshConnected();
        refreshRemoteReady();
        refreshDeviceName();
        refreshNetworks();
    }

    void refreshConnected() {
        const bool now = shim_ != nullptr && halvex_shim_get_state(shim_.get()) == HALVEX_SHIM_STATE_ACTIVE;
        // Storing before firing lets a listener read the new value through the getter, and a
        // refresh nested inside the event finds no difference and does not fire again.
        if (now != connected_) {
            connected_ = now;
            fire(HalvexClientEvent::ConnectedChanged);
        }
    }

    void refreshRemoteReady() {
        const bool now = halvex_client_is_remote_ready(client_);
        if (now != remoteReady_) {
            remoteReady_ = now;
            fire(HalvexClientEvent::RemoteReadyChanged);
        }
    }

    void refreshDeviceName() {
        const char* reported = client_ != nullptr ? halvex_client_get_pelix_device_name(client_) : nullptr;
        // The length is bounded by the buffer size in case the reported name fills it without a
        // terminator. A missing client or name becomes the empty string.
        std::string now = reported != nullptr ? std::string(reported, strnlen(reported, HALVEX_DEVICE_NAME_SIZE))
                                              : std::string();
        if (now != deviceName_) {
            deviceName_ = std::move(now);
            fire(HalvexClientEvent::PelixDeviceNameChanged);
        }
    }

    void refreshNetworks() {
        // Starts as an all-zero block, which stands when there is no client or it reports no
        // networks.
        halvex_networks_t now{};
        const halvex_networks_t* reported =
            client_ != nullptr ? halvex_client_get_networks(client_) : nullptr;
        if (reported != nullptr) {
            now = *reported;
        }
        // The block is stored only when the comparison sees a difference, so a change in the
        // ignored record name alone leaves the older name in the cache.
        if (now != networks_) {
            networks_ = now;
            fire(HalvexClientEvent::NetworksChanged);
        }
    }

    std::shared_ptr<HalvexClient> self() const {
        // A dynamic cast is required because Component is a virtual base, from which a static
        // downcast is not allowed.
        return std::dynamic_pointer_cast<HalvexClient>(selfComponent());
    }

    // Sent even when self() is empty, as during destruction, so listeners have to check the
    // event's client before using it.
    void fire(HalvexClientEvent::Type type) {
        eventListeners_.fireEvent(HalvexClientEvent{type, self()});
    }

    void fireMessage(uint16_t channelType, uint16_t direction, uint32_t sourceType,
                     const halvex_message_head* head, const uint8_t* body) {
        std::shared_ptr<HalvexClient> client = self();
        // Unlike a change event, a message is dropped when the component can no longer be reached.
        if (client == nullptr) {
            return;
        }
        messageListeners_.fireEvent(
            HalvexClientMessageEvent{std::move(client), channelType, direction, sourceType, head, body});
    }

    // --- Callbacks of the shim and the client ----------------------------------------------

    static Impl* of(halvex_shim* shim) {
        return shim != nullptr ? static_cast<Impl*>(halvex_shim_get_context(shim)) : nullptr;
    }
    // The shim owns the client's context: it is the shim.
    static Impl* of(halvex_client* client) {
        return of(static_cast<halvex_shim*>(halvex_client_context(client)));
    }

    static void onShimEvent(halvex_shim* shim, const halvex_shim_event* event) {
        Impl* impl = of(shim);
        if (impl != nullptr && (event->flags & HALVEX_SHIM_EVENT_STATE_CHANGED) != 0) {
            impl->refreshConnected();
        }
    }

    static void onClientEvent(const halvex_client_event* event) {
        Impl* impl = of(event->client);
        // The name and networks are read again along with readiness; a value that has not changed
        // fires nothing, so the extra reads cause no false events.
        if (impl != nullptr && (event->flags & HALVEX_CLIENT_EVENT_REMOTE_READY_CHANGED) != 0) {
            impl->refreshRemoteReady();
            impl->refreshDeviceName();
            impl->refreshNetworks();
        }
    }

    static void onDeviceNameChanged(halvex_client* client) {
        if (Impl* impl = of(client)) {
            impl->refreshDeviceName();
        }
    }

    static void onNetworksChanged(halvex_client* client) {
        if (Impl* impl = of(client)) {
            impl->refreshNetworks();
        }
    }

    static void onControlMessage(halvex_client* client, const halvex_message_head* head,
                                 const uint8_t* body) {
        Impl* impl = of(client);
        if (impl == nullptr) {
            return;
        }
        // The control callback is not given the message's source, so it is taken from the client's
        // callback information while the callback runs. The 1 below marks the message as received.
        const halvex_client_callback_info* info = halvex_client_get_callback_info(client);
        impl->fireMessage(HALVEX_CHANNEL_TYPE_CONTROL, 1,
                          halvex_client_callback_info__get_message_source(info), head, body);
    }

    static void onMonitoringMessage(halvex_client* client, uint16_t channelType,
                                    uint16_t direction, const halvex_message_head* head,
                                    const uint8_t* body) {
        if (Impl* impl = of(client)) {
            impl->fireMessage(channelType, direction, 0, head, body);
        }
    }

    // The preparer's result goes back to the shim unchanged. A missing Impl or preparer gives
    // INVALIDSTATE, so the shim is never told that an unfilled body is ready.
    static vel_error_t onPrepareMessage(halvex_shim* shim, uint32_t index, uint8_t* body,
                                        uint16_t* size) {
        Impl* impl = of(shim);
        if (impl == nullptr) {
            return VEL_ERR_INVALIDSTATE;
        }
        // Held for the call: the preparer may drop its last other owner meanwhile.
        std::shared_ptr<HalvexClientMessagePreparer> preparer = impl->preparer_.lock();
        return preparer != nullptr ? preparer->prepareMessage(index, body, size)
                                   : VEL_ERR_INVALIDSTATE;
    }

    Pelix::DefaultListenable<HalvexClientEvent> eventListeners_;
    Pelix::DefaultListenable<HalvexClientMessageEvent> messageListeners_;
    std::weak_ptr<HalvexClientMessagePreparer> preparer_;
    std::unique_ptr<halvex_client_config, ClientConfigDelete> clientConfig_;
    std::unique_ptr<halvex_shim_config, ShimConfigDelete> shimConfig_;
    halvex_client* client_ = nullptr;  // the shim's; null while not started
    // Members are destroyed in reverse order, so a shim still held here goes before the
    // configurations and the listener lists declared above it.
    std::unique_ptr<halvex_shim, ShimDelete> shim_;
    bool connected_ = false;
    bool remoteReady_ = false;
    std::string deviceName_;
    halvex_networks_t networks_{};
};

// --- HalvexClient ---------------------------------------------------------------------------

HalvexClient::HalvexClient(Pelix::Runtime& runtime)
    : AbstractPimplComponent(kId, std::make_shared<Impl>(runtime)),
      impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

// The base class shares ownership of the Impl, so it lives on after impl_ is released, at least
// until the base destructor has run.
HalvexClient::~HalvexClient() = default;

// This and the methods below pass straight through to the Impl, which holds the checks and the
// state.
void HalvexClient::setClientName(const std::string& name) {
    impl_->setClientName(name);
}
vel_error_t HalvexClient::setServerPort(uint16_t port) {
    return impl_->setServerPort(port);
}
vel_error_t HalvexClient::setNumMessageTypes(uint32_t count) {
    return impl_->setNumMessageTypes(count);
}
vel_error_t HalvexClient::setMessageChannel(uint32_t index, uint16_t channelType) {
    return impl_->setMessageChannel(index, channelType);
}
void HalvexClient::addListener(std::shared_ptr<Pelix::Listener<HalvexClientEvent>> listener) {
    impl_->addListener(std::move(listener));
}
void HalvexClient::removeListener(Pelix::Listener<HalvexClientEvent>* listener) {
    impl_->removeListener(listener);
}
void HalvexClient::addListener(std::shared_ptr<Pelix::Listener<HalvexClientMessageEvent>> listener) {
    impl_->addListener(std::move(listener));
}
void HalvexClient::removeListener(Pelix::Listener<HalvexClientMessageEvent>* listener) {
    impl_->removeListener(listener);
}
void HalvexClient::setMessagePreparer(const std::shared_ptr<HalvexClientMessagePreparer>& preparer) {
    impl_->setMessagePreparer(preparer);
}
// Answers from the cache without asking the shim, so it also works on a component that was never
// started.
bool HalvexClient::getConnected() const {
    return impl_->connected();
}
std::string HalvexClient::getPelixDeviceName() const {
    return impl_->deviceName();
}
halvex_networks_t HalvexClient::getNetworks() const {
    return impl_->networks();
}
bool HalvexClient::isRemoteReady() const {
    return impl_->remoteReady();
}
vel_error_t HalvexClient::scheduleSendMessage(uint32_t index) {
    return impl_->scheduleSendMessage(index);
}
vel_error_t HalvexClient::enqueueMessage(uint32_t index) {
    return impl_->enqueueMessage(index);
}
vel_error_t HalvexClient::sendMonitoringMessage(uint16_t channelType, uint16_t messageClass,
                                                const halvex_vendor_id_t* vendorId,
                                                const void* body, uint16_t bodySize) {
    return impl_->sendMonitoringMessage(channelType, messageClass, vendorId, body, bodySize);
}
void HalvexClient::setRemoteControl(uint16_t value) {
    impl_->setRemoteControl(value);
}

}  // namespace Talvern::Management
