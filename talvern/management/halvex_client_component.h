// The control-and-monitoring client as a component: it owns the client's and
// the shim's configurations, creates the shim (which creates and connects
// the client) when it starts and deletes it when it stops, and keeps four
// values that other components read: whether the shim is active, whether
// the remote side is ready, the device name the server reports and the
// server's networks block. Each change of one of them fires one
// HalvexClientEvent; every control message received, and the status and
// local channels' transmit-side monitoring messages, go to the message
// listeners. An application object may fill the bodies of the shim's
// scheduled messages, and other components send monitoring messages
// through it (packet monitoring does, once a second).
//
// Configuration changes (name, server port, message types and channels)
// count from the next start: the shim copies both configurations when it
// is made. Scheduling, queueing and sending need a started component
// (INVALIDSTATE otherwise).
//
// Ownership: the component owns both configurations, and the shim with its
// client while it runs. Listeners and the preparer are held weakly. The
// head and body of a message event belong to the client and are valid only
// while the listeners are called.
//
// Threads: every operation, callback and event is on the runtime's thread;
// events are fired synchronously from inside the client's and the shim's
// processing. The listener lists lock for themselves and call listeners
// unlocked, so a listener may add or remove listeners.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "halvex/halvex_client.h"
#include "halvex/halvex_message.h"
#include "lib_pelix_cpp/base/pelix_listener.h"
#include "platform/vel_error.h"
#include "talvern/management/component.h"

namespace Talvern::Management {

class HalvexClient;

// Says which value changed; listeners read it through the getters.
struct HalvexClientEvent {
    enum Type : uint32_t {
        ConnectedChanged = 0,
        PelixDeviceNameChanged = 1,
        NetworksChanged = 2,
        RemoteReadyChanged = 3,
    };
    Type type;
    // Empty when the component is no longer reachable (being destroyed).
    std::shared_ptr<HalvexClient> client;
};

struct HalvexClientMessageEvent {
    std::shared_ptr<HalvexClient> client;
    uint16_t channelType;  // halvex_channel_type
    uint16_t direction;    // 0 tx, 1 rx, as the client reports it
    uint32_t sourceType;   // halvex_message_source_type; 0 for monitoring messages
    const halvex_message_head* head;
    const uint8_t* body;
};

class HalvexClientMessagePreparer {
  public:
    // Fills the body (1448 bytes, zeroed) of the message type about to be
    // sent and sets its size. SUCCESS sends it; the shim says what other
    // codes do.
    virtual vel_error_t prepareMessage(uint32_t messageTypeIndex, uint8_t* body,
                                       uint16_t* size) = 0;

  protected:
    ~HalvexClientMessagePreparer() = default;
};

class IHalvexClient {
  public:
    // At most 31 characters are kept.
    virtual void setClientName(const std::string& name) = 0;
    virtual vel_error_t setServerPort(uint16_t port) = 0;
    // INVALIDPARAMETER above 32.
    virtual vel_error_t setNumMessageTypes(uint32_t count) = 0;
    // INVALIDPARAMETER for an index not below the number of message types.
    virtual vel_error_t setMessageChannel(uint32_t messageTypeIndex, uint16_t channelType) = 0;
    virtual void addListener(std::shared_ptr<Pelix::Listener<HalvexClientEvent>> listener) = 0;
    virtual void removeListener(Pelix::Listener<HalvexClientEvent>* listener) = 0;
    virtual void addListener(std::shared_ptr<Pelix::Listener<HalvexClientMessageEvent>> listener) = 0;
    virtual void removeListener(Pelix::Listener<HalvexClientMessageEvent>* listener) = 0;
    // Held weakly, replacing the previous one; without a live preparer every
    // scheduled message's preparation fails with INVALIDSTATE.
    virtual void setMessagePreparer(const std::shared_ptr<HalvexClientMessagePreparer>& preparer) = 0;
    // True while the shim is active.
    virtual bool getConnected() const = 0;
    // Empty while the client is not connected.
    virtual std::string getPelixDeviceName() const = 0;
    // All zero while the client is not connected.
    virtual halvex_networks_t getNetworks() const = 0;
    virtual bool isRemoteReady() const = 0;
    [[nodiscard]] virtual vel_error_t scheduleSendMessage(uint32_t messageTypeIndex) = 0;
    [[nodiscard]] virtual vel_error_t enqueueMessage(uint32_t messageTypeIndex) = 0;
    // No response is asked for.
    [[nodiscard]] virtual vel_error_t sendMonitoringMessage(uint16_t channelType,
                                                            uint16_t messageClass,
                                                            const halvex_vendor_id_t* vendorId,
                                                            const void* body,
                                                            uint16_t bodySize) = 0;

  protected:
    // Never deleted through this interface.
    ~IHalvexClient() = default;
};

// The networks blocks the component compares: the same count and, in each
// of the first count records, the same interface index, flags, link state,
// hardware address, link speed and addresses. The record's name and its
// padding do not count: the server leaves them as they come.
bool operator==(const halvex_networks_t& a, const halvex_networks_t& b);
bool operator!=(const halvex_networks_t& a, const halvex_networks_t& b);

class HalvexClient : public IHalvexClient,
                     public AbstractPimplComponent,
                     public Pelix::Listenable<HalvexClientEvent>,
                     public Pelix::Listenable<HalvexClientMessageEvent> {
  public:
    static constexpr const char* kId = "HalvexClient";
    static constexpr const char* kDefaultClientName = "Talvern";

    class Impl;

    explicit HalvexClient(Pelix::Runtime& runtime);
    ~HalvexClient() override;

    void setClientName(const std::string& name) override;
    vel_error_t setServerPort(uint16_t port) override;
    vel_error_t setNumMessageTypes(uint32_t count) override;
    vel_error_t setMessageChannel(uint32_t messageTypeIndex, uint16_t channelType) override;
    void addListener(std::shared_ptr<Pelix::Listener<HalvexClientEvent>> listener) override;
    void removeListener(Pelix::Listener<HalvexClientEvent>* listener) override;
    void addListener(std::shared_ptr<Pelix::Listener<HalvexClientMessageEvent>> listener) override;
    void removeListener(Pelix::Listener<HalvexClientMessageEvent>* listener) override;
    void setMessagePreparer(const std::shared_ptr<HalvexClientMessagePreparer>& preparer) override;
    bool getConnected() const override;
    std::string getPelixDeviceName() const override;
    halvex_networks_t getNetworks() const override;
    bool isRemoteReady() const override;
    [[nodiscard]] vel_error_t scheduleSendMessage(uint32_t messageTypeIndex) override;
    [[nodiscard]] vel_error_t enqueueMessage(uint32_t messageTypeIndex) override;
    [[nodiscard]] vel_error_t sendMonitoringMessage(uint16_t channelType, uint16_t messageClass,
                                                    const halvex_vendor_id_t* vendorId,
                                                    const void* body, uint16_t bodySize) override;

    // 1 allows remote control, 0 forbids it; any other value is ignored, as
    // is a component that is not started. A failed send is written to
    // standard error.
    void setRemoteControl(uint16_t value);

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Talvern::Management
