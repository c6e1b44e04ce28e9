// The VEVA server: the engine's control endpoint. One UDP socket on the
// loopback interface (port 4444 by default) on which a controller queries and
// configures the engine; every accepted request gets exactly one response to
// its source. Reading goes through Pelix::ZAZ::IDevice, changes through the
// logged control actions on Pelix::ZAZ::IActions.
//
// The same module holds the packet buffer pool that the server and the event
// client may draw datagram buffers from.
//
// Requests come from any local process, so nothing in a request is trusted:
// it is read only within its received length (cut to its length field),
// every offset and count is bounded by that length, datagrams from a source
// other than a loopback address are dropped, and every response writer
// checks its room in the 1500-byte buffer.
//
// Ownership: the server owns its socket, handler tables and staging buffer;
// it holds shared references to the two faces. The pool, when given, belongs
// to the caller and must outlive the server.
//
// Threads: everything here runs on the engine's control thread (the thread of
// the environment's event loop). Handlers are replaced and the context set
// between initialisation and the first request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_list.h"
#include "platform/vel_socket.h"
#include "veva/wire/zaz_veva.h"
#include "zaz_model/zaz_device.h"

namespace Pelix {
namespace ZAZ {

// The read face of the device model.
class IDevice {
  public:
    virtual ~IDevice() = default;
    virtual zaz_device* getDevice() = 0;
    virtual const zaz_limits* getPermanentLimits() = 0;
    virtual const zaz_capabilities* getCapabilities() = 0;
    virtual const zaz_samplerates* getAvailableSamplerates() = 0;
    virtual const zaz_encodings* getAvailableEncodings() = 0;
    virtual uint32_t getEncryptionScheme() = 0;
    virtual uint32_t getSamplerateMode() = 0;
    virtual zaz_txchannel* txChannelAtIndex(uint16_t index) = 0;
    virtual zaz_rxchannel* rxChannelAtIndex(uint16_t index) = 0;
};

// The action face: the device's table of operations.
class IActions {
  public:
    virtual ~IActions() = default;
    virtual zaz_actions* getActions() = 0;
};

class WrapperDevice : public IDevice {
  public:
    explicit WrapperDevice(zaz_device* device) : device_(device) {}
    zaz_device* getDevice() override { return device_; }
    const zaz_limits* getPermanentLimits() override;
    const zaz_capabilities* getCapabilities() override;
    const zaz_samplerates* getAvailableSamplerates() override;
    const zaz_encodings* getAvailableEncodings() override;
    uint32_t getEncryptionScheme() override;
    uint32_t getSamplerateMode() override;
    // Null beyond the permanent channel count.
    zaz_txchannel* txChannelAtIndex(uint16_t index) override;
    zaz_rxchannel* rxChannelAtIndex(uint16_t index) override;

  private:
    zaz_device* device_;
};

class WrapperActions : public IActions {
  public:
    explicit WrapperActions(zaz_actions* actions) : actions_(actions) {}
    zaz_actions* getActions() override { return actions_; }

  private:
    zaz_actions* actions_;
};

std::shared_ptr<IDevice> createWrapperDevice(zaz_device* device);
std::shared_ptr<IActions> createWrapperActions(zaz_actions* actions);

}  // namespace ZAZ
}  // namespace Pelix

// --- Packet buffer pool -------------------------------------------------------------------

struct zaz_packet_buffer;
struct zaz_packet_buffer_pool;

vel_error_t zaz_packet_buffer_pool_new(void* unused, vel_env* env, uint32_t count,
                                       size_t buffer_length, zaz_packet_buffer_pool** out);
void zaz_packet_buffer_pool_delete(zaz_packet_buffer_pool* pool);
// Takes the head of the free list; NOBUFS when none is free.
vel_error_t zaz_packet_buffer_pool_acquire(zaz_packet_buffer_pool* pool, const char* user,
                                           zaz_packet_buffer** out);
// Appends to the tail of the free list, so buffers are reused round-robin.
vel_error_t zaz_packet_buffer_pool_release(zaz_packet_buffer_pool* pool, const char* user,
                                           zaz_packet_buffer* buffer);
size_t zaz_packet_buffer_pool_get_length(const zaz_packet_buffer_pool* pool);
uint8_t* zaz_packet_buffer_get_buffer(zaz_packet_buffer* buffer);

// --- Server -------------------------------------------------------------------------------

struct zaz_veva_server;

struct zaz_veva_server_config {
    vel_sockaddr address;  // to bind: 127.0.0.1 and the --veva port
};

// request: its size is the received length cut to the length field (never
// below the head). response: 1500 bytes of room, head already written with
// status SUCCESS and length 10, the body zeroed. A handler writes the body,
// the length and the status.
typedef void (*zaz_veva_handler_fn)(zaz_veva_server* server, const zaz_veva_packet* request,
                                    zaz_veva_packet* response);

constexpr uint32_t ZAZ_VEVA_SERVER_MAX_HANDLERS = 64;
constexpr uint32_t ZAZ_VEVA_SERVER_MAX_VENDOR_HANDLERS = 2;

vel_error_t zaz_veva_server_new(vel_env* env, zaz_actions* actions, zaz_packet_buffer_pool* pool,
                                const zaz_veva_server_config* config, zaz_veva_server** out);
vel_error_t zaz_veva_server_new_cpp(vel_env* env, std::shared_ptr<Pelix::ZAZ::IDevice> device,
                                    std::shared_ptr<Pelix::ZAZ::IActions> actions,
                                    zaz_packet_buffer_pool* pool,
                                    const zaz_veva_server_config* config, zaz_veva_server** out);
vel_error_t zaz_veva_server_initialise(zaz_veva_server* server);
vel_error_t zaz_veva_server_terminate(zaz_veva_server* server);
void zaz_veva_server_delete(zaz_veva_server* server);

// Receives and answers one datagram; TIMEDOUT (nothing to read) is success.
vel_error_t zaz_veva_server_process(zaz_veva_server* server);
// Dispatches one request held in request[0, request_length); response_length
// is the room on entry (at least 1500) and the response's length on return.
vel_error_t zaz_veva_server_process_message(zaz_veva_server* server, const uint8_t* request,
                                            size_t request_length, uint8_t* response,
                                            size_t* response_length);
void zaz_veva_server_handle_socket_event(int cause, int descriptor, vel_socket_event_type type,
                                         void* server);

vel_error_t zaz_veva_server_add_vendor_handler(zaz_veva_server* server, uint16_t opcode,
                                               zaz_veva_handler_fn handler);
vel_error_t zaz_veva_server_replace_handler(zaz_veva_server* server, uint16_t opcode,
                                            zaz_veva_handler_fn handler,
                                            zaz_veva_handler_fn* old_handler);
// The number of handlers in the table (vendor handlers not counted).
uint32_t zaz_veva_server_handler_count(const zaz_veva_server* server);

zaz_device* zaz_veva_server_get_device(zaz_veva_server* server);
vel_env* zaz_veva_server_get_env(zaz_veva_server* server);
vel_error_t zaz_veva_server_get_address(zaz_veva_server* server, vel_sockaddr* out);
void zaz_veva_server_set_context(zaz_veva_server* server, void* context);
void* zaz_veva_server_get_context(zaz_veva_server* server);
vel_socket_t zaz_veva_server_get_socket(zaz_veva_server* server);

// The status a handler answers for an action's result, for handlers that the
// facade puts in front of the server's own.
uint16_t zaz_veva_status_for_action_result(vel_error_t result);
