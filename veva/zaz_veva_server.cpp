/*
 * Answers a datagram request/response protocol for an audio-networking device: each request's
 * opcode picks a handler, which fills in a reply that goes back to the sender. A server is built
 * around device and actions interfaces, then zaz_veva_server_initialise binds the socket,
 * registers it with the event loop and fills the handler table. From then on a read event leads to
 * zaz_veva_server_process, which receives one datagram, and on to zaz_veva_server_process_message,
 * which does the dispatch without touching the socket. Packet memory comes from an optional fixed
 * pool, or from the stack without one. The staging buffer is allocated once, sized from the
 * device's limits, and lives as long as the server.
 */
#include "veva/zaz_veva_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_print.h"
#include "platform/vel_time.h"
#include "veva/zaz_veva_server_internal.h"
#include "zaz_model/zaz_actions.h"

// --- Faces --------------------------------------------------------------------------------

namespace Pelix {
namespace ZAZ {

// Null here means there is no device; zaz_veva_server_new_cpp turns that into VEL_ERR_INVALIDDATA
// before it sizes the staging buffer. The other getters hand device_ on without this check.
const zaz_limits* WrapperDevice::getPermanentLimits() {
    return device_ != nullptr ? zaz_device_get_permanent_limits(device_) : nullptr;
}
const zaz_capabilities* WrapperDevice::getCapabilities() {
    return zaz_device_get_capabilities(device_);
}
const zaz_samplerates* WrapperDevice::getAvailableSamplerates() {
    return zaz_device_get_available_samplerates(device_);
}
const zaz_encodings* WrapperDevice::getAvailableEncodings() {
    return zaz_device_get_available_encodings(device_);
}
uint32_t WrapperDevice::getEncryptionScheme() {
    return zaz_device_get_encryption_scheme(device_);
}
uint32_t WrapperDevice::getSamplerateMode() {
    return zaz_device_get_samplerate_mode(device_);
}
zaz_txchannel* WrapperDevice::txChannelAtIndex(uint16_t index) {
    // Valid indexes run from 0 to the count minus one: with 4 channels, index 3 is looked up and
    // index 4 gives null. The limits are dereferenced directly, so device_ must be set.
    if (index >= zaz_device_get_permanent_limits(device_)->num_txchannels) {
        return nullptr;
    }
    return zaz_device_txchannel_at_index(device_, index);
}
zaz_rxchannel* WrapperDevice::rxChannelAtIndex(uint16_t index) {
    if (index >= zaz_device_get_permanent_limits(device_)->num_rxchannels) {
        return nullptr;
    }
    return zaz_device_rxchannel_at_index(device_, index);
}

std::shared_ptr<IDevice> createWrapperDevice(zaz_device* device) {
    // With nothrow, a failed allocation of the wrapper yields an empty pointer instead of an
    // exception, and zaz_veva_server_new tests for that.
    return std::shared_ptr<IDevice>(new (std::nothrow) WrapperDevice(device));
}

std::shared_ptr<IActions> createWrapperActions(zaz_actions* actions) {
    return std::shared_ptr<IActions>(new (std::nothrow) WrapperActions(actions));
}

}  // namespace ZAZ
}  // namespace Pelix

// --- Packet buffer pool -------------------------------------------------------------------

struct zaz_packet_buffer {
    // The node's list field shows which of the pool's two lists holds the buffer; release depends
    // on it.
    vel_list_node node;
    // The data area follows; aligned for any access through the head struct.
    alignas(16) uint8_t data[];
};

// Each buffer sits on exactly one of the two lists: free_list while idle, used_list between
// acquire and release. All buffers are slices of the single allocation in block, so none is freed
// on its own.
struct zaz_packet_buffer_pool {
    vel_env* env;
    size_t length;
    vel_list free_list;
    vel_list used_list;
    uint8_t* block;
};

namespace {

// Distance between neighbouring buffers: head plus data, rounded up to a multiple of 16 so that
// each head in the block keeps its 16-byte alignment. If the head takes 32 bytes, a length of 1500
// gives 1532, which rounds up to 1536.
size_t pool_stride(size_t length) {
    size_t s = sizeof(zaz_packet_buffer) + length;
    return (s + 15) & ~static_cast<size_t>(15);
}

// A pool may be created with a null env, so the log is fetched through this check.
_vel_log* env_log(vel_env* env) {
    return env != nullptr ? env->log : nullptr;
}

}  // namespace

vel_error_t zaz_packet_buffer_pool_new(void*, vel_env* env, uint32_t count, size_t buffer_length,
                                       zaz_packet_buffer_pool** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // The zeroed memory doubles as the initial state of both lists and leaves block null, which is
    // how a pool with a count of 0 stays. Such a pool is valid, but each acquire from it returns
    // VEL_ERR_NOBUFS.
    auto* pool =
        static_cast<zaz_packet_buffer_pool*>(std::calloc(1, sizeof(zaz_packet_buffer_pool)));
    if (pool == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    pool->env = env;
    pool->length = buffer_length;
    size_t stride = pool_stride(buffer_length);
    if (count != 0) {
        // aligned_alloc wants a size that is a multiple of the alignment; the rounded stride
        // ensures that for whatever count is passed.
        pool->block = static_cast<uint8_t*>(std::aligned_alloc(16, stride * count));
        if (pool->block == nullptr) {
            std::free(pool);
            return VEL_ERR_NOMEMORY;
        }
        for (uint32_t i = 0; i < count; ++i) {
            auto* b = reinterpret_cast<zaz_packet_buffer*>(pool->block + stride * i);
            // The node stores its buffer's address as owner, which is how acquire gets from a list
            // node back to the buffer.
            b->node = vel_list_node{b, nullptr, nullptr, nullptr};
            vel_list_insert_tail(&pool->free_list, &b->node);
        }
    }
    *out = pool;
    return VEL_ERR_SUCCESS;
}

void zaz_packet_buffer_pool_delete(zaz_packet_buffer_pool* pool) {
    if (pool == nullptr) {
        return;
    }
    // This frees the memory of every buffer, including those still acquired, so callers must be
    // done with all of them. A server keeps only a plain pointer to its pool and does not delete
    // it, so the pool has to outlive the server's last call to zaz_veva_server_process.
    std::free(pool->block);
    std::free(pool);
}

// Takes the head of the free list, while release appends at the tail, so buffers are reused in
// rotation. The user string appears only in log lines but must not be null. The data is handed
// over as the last user left it, not cleared.
vel_error_t zaz_packet_buffer_pool_acquire(zaz_packet_buffer_pool* pool, const char* user,
                                           zaz_packet_buffer** out) {
    if (pool == nullptr || user == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_list_node* node = pool->free_list.head;
    if (node == nullptr) {
        vel_log(env_log(pool->env), VEL_LOGLEVEL_DEBUG,
                "%s(%s): error acquiring buffer: no more buffers\n", __func__, user);
        *out = nullptr;
        return VEL_ERR_NOBUFS;
    }
    // There is no separate unlink: the code relies on the insert to move a node that is already on
    // another list. Release moves it back the same way.
    vel_list_insert_tail(&pool->used_list, node);
    *out = static_cast<zaz_packet_buffer*>(node->owner);
    vel_log(env_log(pool->env), VEL_LOGLEVEL_DEBUG, "%s(%s): acquired buffer %p\n", __func__, user,
            static_cast<void*>(*out));
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_packet_buffer_pool_release(zaz_packet_buffer_pool* pool, const char* user,
                                           zaz_packet_buffer* buffer) {
    if (pool == nullptr || user == nullptr || buffer == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Comparing the list pointer catches both a second release, when the buffer is already on
    // free_list, and a buffer that belongs to a different pool. The lists are left unchanged in
    // either case.
    if (buffer->node.list != &pool->used_list) {
        vel_log(env_log(pool->env), VEL_LOGLEVEL_DEBUG,
                "%s(%s): error releasing buffer %p (not in used)\n", __func__, user,
                static_cast<void*>(buffer));
        return VEL_ERR_INVALIDSTATE;
    }
    vel_list_insert_tail(&pool->free_list, &buffer->node);
    vel_log(env_log(pool->env), VEL_LOGLEVEL_DEBUG, "%s(%s): released buffer %p\n", __func__, user,
            static_cast<void*>(buffer));
    return VEL_ERR_SUCCESS;
}

size_t zaz_packet_buffer_pool_get_length(const zaz_packet_buffer_pool* pool) {
    return pool != nullptr ? pool->length : 0;
}

uint8_t* zaz_packet_buffer_get_buffer(zaz_packet_buffer* buffer) {
    return buffer != nullptr ? buffer->data : nullptr;
}

// --- Staging buffer -----------------------------------------------------------------------

zaz_config_buffer* zaz_config_buffer_new(const zaz_limits* limits) {
    // calloc leaves all pointers null, so zaz_config_buffer_delete can clean up after a failure at
    // any step below. The limits pointer is read without a check and must not be null.
    auto* b = static_cast<zaz_config_buffer*>(std::calloc(1, sizeof(zaz_config_buffer)));
    if (b == nullptr) {
        return nullptr;
    }
    // Capped because the tx and rx configurations hold their network pointers in arrays that reset
    // fills by this count.
    uint32_t networks =
        limits->num_networks < ZAZ_MAX_NETWORKS ? limits->num_networks : ZAZ_MAX_NETWORKS;
    b->num_networks = networks;
    b->tx_capacity = limits->max_txflow_slots;
    // A device without receive channels gets no receive slots, whatever its slot limit says, and
    // then rx_sets and rx_words stay null.
    b->rx_capacity = limits->num_rxchannels != 0 ? limits->max_rxflow_slots : 0;
    b->rx_words_per_set = zaz_veva_rx_channel_words(limits);
    bool ok = true;
    if (networks != 0) {
        b->tx_networks =
            static_cast<zaz_txflow_network*>(std::calloc(networks, sizeof(zaz_txflow_network)));
        b->rx_networks =
            static_cast<zaz_rxflow_network*>(std::calloc(networks, sizeof(zaz_rxflow_network)));
        ok = b->tx_networks != nullptr && b->rx_networks != nullptr;
    }
    if (ok && b->tx_capacity != 0) {
        b->tx_slots = static_cast<uint16_t*>(std::calloc(b->tx_capacity, sizeof(uint16_t)));
        ok = b->tx_slots != nullptr;
    }
    if (ok && b->rx_capacity != 0) {
        b->rx_sets = static_cast<zaz_indexset*>(std::calloc(b->rx_capacity, sizeof(zaz_indexset)));
        // One block holds the words of all receive sets; reset cuts it up. With 4 slots and 2
        // words per set that is 8 words, and the set at index 3 starts at word 6.
        b->rx_words = static_cast<uint16_t*>(std::calloc(
            static_cast<size_t>(b->rx_capacity) * b->rx_words_per_set, sizeof(uint16_t)));
        ok = b->rx_sets != nullptr && b->rx_words != nullptr;
    }
    if (!ok) {
        zaz_config_buffer_delete(b);
        return nullptr;
    }
    zaz_config_buffer_reset(b);
    return b;
}

// Returns the buffer to an empty configuration without allocating: the arrays from
// zaz_config_buffer_new are kept and linked in again. It must run before first use too, since only
// here do tx and rx get their pointers and slot limits.
void zaz_config_buffer_reset(zaz_config_buffer* b) {
    // Zeroing also wipes any encryption block a staged configuration held.
    pelix_media_wipe(&b->tx, sizeof b->tx);
    pelix_media_wipe(&b->rx, sizeof b->rx);
    for (uint32_t i = 0; i < b->num_networks; ++i) {
        vel_sockaddr_init_null(&b->tx_networks[i].address);
        vel_sockaddr_init_null(&b->rx_networks[i].address);
        // The wipe above has just cleared these pointers, so they have to be set again on each
        // reset, after the wipe and not before it.
        b->tx.networks[i] = &b->tx_networks[i];
        b->rx.networks[i] = &b->rx_networks[i];
    }
    b->tx.slots = b->tx_slots;
    b->tx.max_slots = static_cast<uint16_t>(b->tx_capacity);
    b->rx.slots = b->rx_sets;
    b->rx.max_slots = static_cast<uint16_t>(b->rx_capacity);
    for (uint32_t i = 0; i < b->rx_capacity; ++i) {
        b->rx_sets[i].count = 0;
        b->rx_sets[i].num_words = static_cast<uint16_t>(b->rx_words_per_set);
        // Points set i at its own slice of the shared block, so the sets must not be freed one by
        // one.
        b->rx_sets[i].words = b->rx_words + static_cast<size_t>(i) * b->rx_words_per_set;
    }
    if (b->rx_words != nullptr) {
        std::memset(b->rx_words, 0,
                    static_cast<size_t>(b->rx_capacity) * b->rx_words_per_set * sizeof(uint16_t));
    }
}

void zaz_config_buffer_delete(zaz_config_buffer* b) {
    if (b == nullptr) {
        return;
    }
    // The wipe has to come before the frees, as freed memory would keep whatever keys a staged
    // configuration held. It also clears the array pointers inside tx and rx, which does no harm
    // because the frees below use the separate owning pointers.
    pelix_media_wipe(&b->tx, sizeof b->tx);
    pelix_media_wipe(&b->rx, sizeof b->rx);
    std::free(b->tx_networks);
    std::free(b->rx_networks);
    std::free(b->tx_slots);
    std::free(b->rx_sets);
    std::free(b->rx_words);
    std::free(b);
}

// --- Server -------------------------------------------------------------------------------

vel_error_t zaz_veva_server_new(vel_env* env, zaz_actions* actions, zaz_packet_buffer_pool* pool,
                                const zaz_veva_server_config* config, zaz_veva_server** out) {
    if (env == nullptr || actions == nullptr || config == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* device = zaz_actions_get_device(actions);
    if (device == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    // Wraps the plain C objects in the C++ interfaces, so that this entry point and
    // zaz_veva_server_new_cpp share one construction path.
    auto d = Pelix::ZAZ::createWrapperDevice(device);
    auto a = Pelix::ZAZ::createWrapperActions(actions);
    if (!d || !a) {
        return VEL_ERR_NOMEMORY;
    }
    return zaz_veva_server_new_cpp(env, d, a, pool, config, out);
}

vel_error_t zaz_veva_server_new_cpp(vel_env* env, std::shared_ptr<Pelix::ZAZ::IDevice> device,
                                    std::shared_ptr<Pelix::ZAZ::IActions> actions,
                                    zaz_packet_buffer_pool* pool,
                                    const zaz_veva_server_config* config, zaz_veva_server** out) {
    if (env == nullptr || !device || !actions || config == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // Read before device is moved into the server further down; after that move the local pointer
    // is empty.
    const zaz_limits* limits = device->getPermanentLimits();
    if (limits == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    auto* server = new (std::nothrow) zaz_veva_server();
    if (server == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    server->staging = zaz_config_buffer_new(limits);
    if (server->staging == nullptr) {
        delete server;
        return VEL_ERR_NOMEMORY;
    }
    // The env pointer is stored as it is and must outlive the server. The config is copied, so the
    // caller may drop its own. A null pool is allowed and makes zaz_veva_server_process use stack
    // buffers. No socket is opened yet; that is left to zaz_veva_server_initialise.
    server->env = env;
    server->device = std::move(device);
    server->actions = std::move(actions);
    server->config = *config;
    server->pool = pool;
    *out = server;
    return VEL_ERR_SUCCESS;
}

namespace {

// Does nothing unless a valid socket is open, so terminate and delete can both call it. The socket
// is taken off the event loop first: once closed, its descriptor number may be given to an
// unrelated socket, and a leftover registration would then point at the wrong one.
void close_socket(zaz_veva_server* server) {
    if (!vel_socket_is_valid(server->socket)) {
        return;
    }
    if (server->env->event_loop != nullptr) {
        // Closing: a socket that was not registered has nothing to undo.
        (void)vel_event_loop_socket_update(server->env->event_loop, server->socket,
                                           VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                           VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    }
    vel_socket_close(&server->socket);
}

}  // namespace

vel_error_t zaz_veva_server_initialise(zaz_veva_server* server) {
    if (server == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A valid socket means the server is already running; binding again would overwrite the
    // descriptor and lose the open one.
    if (vel_socket_is_valid(server->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_error_t err = vel_socket_bind_datagram(&server->socket, &server->config.address);
    if (err != VEL_ERR_SUCCESS) {
        char text[128];
        vel_log(server->env->log, VEL_LOGLEVEL_ERROR, "%s: Error binding to address %s: 0x%08x\n",
                __func__, vel_sockaddr_to_string(&server->config.address, text, sizeof text), err);
        vel_socket_close(&server->socket);
        return err;
    }
    // The socket must be non-blocking before the loop may call back, or a read event with nothing
    // left to receive would stall the whole loop in recvfrom.
    err = vel_socket_set_blocking(server->socket, 0);
    if (err == VEL_ERR_SUCCESS) {
        err = vel_event_loop_socket_update(
            server->env->event_loop, server->socket, VEL_SOCKET_EVENT_READ,
            zaz_veva_server_handle_socket_event, server, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    }
    // A plain close is enough here, without close_socket, because on this path the registration
    // either was not tried or did not succeed.
    if (err != VEL_ERR_SUCCESS) {
        vel_socket_close(&server->socket);
        return err;
    }
    uint32_t wanted = 0;
    zaz_veva_server_fill_handlers(server, &wanted);
    // wanted counts attempts, not stored entries. With room for N handlers and N + 2 requested,
    // the table holds the first N and wanted is N + 2, which is what reveals the overflow.
    if (wanted > ZAZ_VEVA_SERVER_MAX_HANDLERS) {
        vel_print(VEL_PRINT_STDERR,
                  "%s: Error: wanted to add %u handlers but only had space for %d\n", __func__,
                  wanted, static_cast<int>(ZAZ_VEVA_SERVER_MAX_HANDLERS));
        return VEL_ERR_NOBUFS;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_veva_server_terminate(zaz_veva_server* server) {
    if (server == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    close_socket(server);
    return VEL_ERR_SUCCESS;
}

// Works with or without an earlier terminate. The staging buffer belongs to the server and is
// wiped and freed here; device and actions are shared pointers, so deleting the server drops only
// its own references.
void zaz_veva_server_delete(zaz_veva_server* server) {
    if (server == nullptr) {
        return;
    }
    close_socket(server);
    zaz_config_buffer_delete(server->staging);
    delete server;
}

void zaz_veva_server_add_handler(zaz_veva_server* server, uint32_t* wanted, uint16_t opcode,
                                 zaz_veva_handler_fn fn) {
    // Counted even when the table is full, so that zaz_veva_server_initialise can report how many
    // entries were really needed.
    ++*wanted;
    if (server->num_handlers < ZAZ_VEVA_SERVER_MAX_HANDLERS) {
        server->handlers[server->num_handlers++] = zaz_veva_handler_entry{opcode, fn};
    }
}

// Vendor opcodes carry the ZAZ_VEVA_OPCODE_VENDOR bit and live in a table of their own, so they
// cannot shadow a built-in handler. Duplicates are accepted, but the lookup stops at the first
// match, so a later entry for the same opcode is not reached.
vel_error_t zaz_veva_server_add_vendor_handler(zaz_veva_server* server, uint16_t opcode,
                                               zaz_veva_handler_fn handler) {
    if (server == nullptr || handler == nullptr || (opcode & ZAZ_VEVA_OPCODE_VENDOR) == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (server->num_vendor_handlers >= ZAZ_VEVA_SERVER_MAX_VENDOR_HANDLERS) {
        return VEL_ERR_NOBUFS;
    }
    server->vendor_handlers[server->num_vendor_handlers++] =
        zaz_veva_handler_entry{opcode, handler};
    return VEL_ERR_SUCCESS;
}

// Swaps a built-in handler in place; vendor entries are not searched. The table is filled during
// zaz_veva_server_initialise, so call this afterwards. Saving old_handler lets the new function
// pass requests on to the one it replaced. On VEL_ERR_NOTFOUND, old_handler is left untouched.
vel_error_t zaz_veva_server_replace_handler(zaz_veva_server* server, uint16_t opcode,
                                            zaz_veva_handler_fn handler,
                                            zaz_veva_handler_fn* old_handler) {
    if (server == nullptr || handler == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    for (uint32_t i = 0; i < server->num_handlers; ++i) {
        if (server->handlers[i].opcode == opcode) {
            if (old_handler != nullptr) {
                *old_handler = server->handlers[i].fn;
            }
            server->handlers[i].fn = handler;
            return VEL_ERR_SUCCESS;
        }
    }
    return VEL_ERR_NOTFOUND;
}

uint32_t zaz_veva_server_handler_count(const zaz_veva_server* server) {
    return server != nullptr ? server->num_handlers : 0;
}

zaz_device* zaz_veva_server_get_device(zaz_veva_server* server) {
    return server != nullptr ? server->device->getDevice() : nullptr;
}

vel_env* zaz_veva_server_get_env(zaz_veva_server* server) {
    return server != nullptr ? server->env : nullptr;
}

vel_error_t zaz_veva_server_get_address(zaz_veva_server* server, vel_sockaddr* out) {
    if (server == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!vel_socket_is_valid(server->socket)) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Asks the socket for its address instead of returning the configured one, hence the need for
    // an open socket.
    return vel_socket_get_name(server->socket, out);
}

void zaz_veva_server_set_context(zaz_veva_server* server, void* context) {
    if (server != nullptr) {
        server->context = context;
    }
}

void* zaz_veva_server_get_context(zaz_veva_server* server) {
    return server != nullptr ? server->context : nullptr;
}

vel_socket_t zaz_veva_server_get_socket(zaz_veva_server* server) {
    return server != nullptr ? server->socket : VEL_SOCKET_INVALID;
}

// --- Request cycle ------------------------------------------------------------------------

void zaz_veva_drop_log_note(zaz_veva_drop_log* drops, _vel_log* log, const char* who,
                            const vel_sockaddr* from, uint64_t now_ms) {
    // The per-source warning is written only when vel_drop_log_note returns true, so that call
    // decides how often a flood of foreign datagrams reaches the log.
    if (vel_drop_log_note(drops, log, who, "datagrams from non-loopback sources", from, now_ms)) {
        char text[128];
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: dropping datagram from non-loopback source %s\n",
                who, vel_sockaddr_to_string(from, text, sizeof text));
    }
}

// Turns one request into one reply, purely in memory. response_length carries the room on entry,
// at least ZAZ_VEVA_MAX_PACKET, and the reply's size on exit. Protocol problems such as an unknown
// opcode are reported in the reply's status while the function still returns VEL_ERR_SUCCESS; an
// error return means there is no reply to send.
vel_error_t zaz_veva_server_process_message(zaz_veva_server* server, const uint8_t* request,
                                            size_t request_length, uint8_t* response,
                                            size_t* response_length) {
    if (server == nullptr || request == nullptr || response == nullptr ||
        response_length == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (request_length < ZAZ_VEVA_HEAD_SIZE || *response_length < ZAZ_VEVA_MAX_PACKET) {
        return VEL_ERR_INVALIDDATA;
    }
    // The handlers see the request cut to its length field, so neither a
    // short datagram nor a lying length field lets them read past what came.
    const zaz_veva_packet received{const_cast<uint8_t*>(request), request_length};
    uint16_t opcode = zaz_veva_packet_opcode(&received);
    size_t length = zaz_veva_packet_length(&received);
    // The smaller of the two lengths wins: a 200-byte datagram claiming 1400 is handled as 200,
    // and one claiming 120 as 120. A claim below the head size is raised to it, which stays inside
    // the datagram because of the check at the top.
    if (length > request_length) {
        length = request_length;
    }
    if (length < ZAZ_VEVA_HEAD_SIZE) {
        length = ZAZ_VEVA_HEAD_SIZE;
    }
    vel_log(server->env->log, VEL_LOGLEVEL_INFO, "%s: starting (req_len=%u opcode=0x%04x(%s))\n",
            __func__, static_cast<unsigned>(request_length), opcode,
            zaz_veva_opcode_to_string(opcode));

    zaz_veva_handler_fn fn = nullptr;
    // The vendor bit alone selects the table, so an unregistered vendor opcode is not looked up
    // among the built-in handlers; it ends as NOT_SUPPORTED.
    if (opcode & ZAZ_VEVA_OPCODE_VENDOR) {
        for (uint32_t i = 0; i < server->num_vendor_handlers && fn == nullptr; ++i) {
            if (server->vendor_handlers[i].opcode == opcode) {
                fn = server->vendor_handlers[i].fn;
            }
        }
    } else {
        for (uint32_t i = 0; i < server->num_handlers && fn == nullptr; ++i) {
            if (server->handlers[i].opcode == opcode) {
                fn = server->handlers[i].fn;
            }
        }
    }

    // Only the response's first 1500 bytes are ever used, whatever the room.
    zaz_veva_packet resp{response, ZAZ_VEVA_MAX_PACKET};
    // Cleared before the head is written, so bytes a handler skips go out as zeros and not as
    // leftovers from an earlier packet in a reused buffer.
    std::memset(response, 0, ZAZ_VEVA_MAX_PACKET);
    // The reply starts as a complete, empty success that echoes the request's protocol, sequence
    // and opcode. A handler therefore only has to change what differs: the status, or the length
    // once it adds a body.
    zaz_veva_packet_write_head(
        &resp, zaz_veva_packet_protocol(&received), ZAZ_VEVA_HEAD_SIZE,
        zaz_veva_packet_sequence(&received), opcode, ZAZ_VEVA_STATUS_SUCCESS);
    if (fn == nullptr) {
        zaz_veva_packet_set_status(&resp, ZAZ_VEVA_STATUS_NOT_SUPPORTED);
    } else if ((opcode & ZAZ_VEVA_OPCODE_VENDOR) == 0 &&
               length < zaz_veva_request_min_length(opcode)) {
        // The minimum length is checked for built-in opcodes only, so their handlers can count on
        // their fixed fields being present. A vendor handler is promised no more than a head and
        // must check the length itself.
        vel_log(server->env->log, VEL_LOGLEVEL_NOTICE,
                "%s: BAD_REQUEST (opcode=0x%04x length=%u needs %u)\n", __func__, opcode,
                static_cast<unsigned>(length),
                static_cast<unsigned>(zaz_veva_request_min_length(opcode)));
        zaz_veva_packet_set_status(&resp, ZAZ_VEVA_STATUS_BAD_REQUEST);
    } else {
        // The handler may only read inside the request's own bytes.
        zaz_veva_packet req{const_cast<uint8_t*>(request), length};
        fn(server, &req, &resp);
    }
    *response_length = zaz_veva_packet_length(&resp);
    // Handlers return nothing; the length they write into the reply's head is the only sign of its
    // size, so it is checked before anyone sends by it.
    if (*response_length < ZAZ_VEVA_HEAD_SIZE || *response_length > ZAZ_VEVA_MAX_PACKET) {
        // A handler that set a length it did not write is our own fault: answer
        // an empty failure rather than send bytes nobody wrote.
        zaz_veva_packet_set_length(&resp, ZAZ_VEVA_HEAD_SIZE);
        zaz_veva_packet_set_status(&resp, ZAZ_VEVA_STATUS_FAILED);
        *response_length = ZAZ_VEVA_HEAD_SIZE;
    }
    vel_log(server->env->log, VEL_LOGLEVEL_INFO, "%s: finished (resp_len=%lu resp_status=0x%04x)\n",
            __func__, static_cast<unsigned long>(*response_length), zaz_veva_packet_status(&resp));
    return VEL_ERR_SUCCESS;
}

namespace {

// Returns its buffer to the pool when it goes out of scope, so each early return in
// zaz_veva_server_process gives back what it had taken. After a failed acquire, buffer is null and
// nothing is released.
struct PoolBuffer {
    zaz_packet_buffer_pool* pool = nullptr;
    const char* user = nullptr;
    zaz_packet_buffer* buffer = nullptr;
    ~PoolBuffer() {
        if (buffer != nullptr) {
            zaz_packet_buffer_pool_release(pool, user, buffer);
        }
    }
};

}  // namespace

// Handles at most one datagram per call. With a pool, two free buffers are needed; if only one is
// left, the second acquire fails, the first buffer goes back, and the datagram stays unread in the
// socket because recvfrom has not run yet.
vel_error_t zaz_veva_server_process(zaz_veva_server* server) {
    if (server == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    alignas(8) uint8_t stack_request[ZAZ_VEVA_MAX_PACKET];
    alignas(8) uint8_t stack_response[ZAZ_VEVA_MAX_PACKET];
    uint8_t* request = stack_request;
    uint8_t* response = stack_response;
    size_t room = ZAZ_VEVA_MAX_PACKET;
    PoolBuffer req_buf, resp_buf;
    if (server->pool != nullptr) {
        req_buf.pool = resp_buf.pool = server->pool;
        req_buf.user = "veva_server_request";
        resp_buf.user = "veva_server_response";
        vel_error_t err =
            zaz_packet_buffer_pool_acquire(server->pool, req_buf.user, &req_buf.buffer);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        err = zaz_packet_buffer_pool_acquire(server->pool, resp_buf.user, &resp_buf.buffer);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        if (zaz_packet_buffer_pool_get_length(server->pool) < ZAZ_VEVA_MAX_PACKET) {
            return VEL_ERR_INVALIDDATA;
        }
        request = zaz_packet_buffer_get_buffer(req_buf.buffer);
        response = zaz_packet_buffer_get_buffer(resp_buf.buffer);
        room = zaz_packet_buffer_pool_get_length(server->pool);
    }
    // The receive size is capped at ZAZ_VEVA_MAX_PACKET even if the pool's buffers are longer; the
    // pool's length is used only as the room for the reply.
    size_t length = ZAZ_VEVA_MAX_PACKET;
    vel_sockaddr from{};
    vel_error_t err = vel_socket_recvfrom(server->socket, request, &length, &from);
    // On a non-blocking socket this just means nothing was waiting, so it does not count as a
    // failure.
    if (err == VEL_ERR_TIMEDOUT || err == VEL_ERR_TRYAGAIN) {
        return VEL_ERR_SUCCESS;
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Only local controllers may talk to the engine.
    if (!zaz_veva_is_loopback_source(&from)) {
        // Seconds are widened to 64 bits before the multiplication, so it cannot overflow a
        // narrower type. For example, 12 s and 345678 us become 12000 + 345 = 12345 ms.
        vel_utime now{};
        vel_utime_get_for_timing(&now);
        zaz_veva_drop_log_note(&server->drops, server->env->log, __func__, &from,
                               uint64_t(now.seconds) * 1000 + now.microseconds / 1000);
        return VEL_ERR_ACCES;
    }
    size_t response_length = room;
    err = zaz_veva_server_process_message(server, request, length, response, &response_length);
    // A datagram shorter than the head ends here without an answer, since there is no full head to
    // echo.
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return vel_socket_sendto(server->socket, response, &response_length, &from);
}

void zaz_veva_server_handle_socket_event(int cause, int descriptor, vel_socket_event_type type,
                                         void* user) {
    auto* server = static_cast<zaz_veva_server*>(user);
    // The null test comes before the descriptor is compared, as that comparison reads the server.
    // A descriptor other than the current socket is ignored.
    if (cause != VEL_EVENT_CAUSE_RUN || type != VEL_SOCKET_EVENT_READ || server == nullptr ||
        descriptor != server->socket) {
        return;
    }
    // An event callback has nobody to return an error to, so the result is dropped; code that
    // needs it can call zaz_veva_server_process directly.
    zaz_veva_server_process(server);
}
