// Inside garvel_pdp/device only: the proxy's record, shared by the files of
// the proxy (core, router, local messages, scheduler) and the module's tests.
#pragma once

#include <cstdint>
#include <string>

#include "garvel_pdp/device/garvel_proxy.h"
#include "platform/vel_drop_log.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_socket.h"

constexpr size_t GARVEL_PROXY_INTERFACE_NAME_SIZE = 64;

struct garvel_proxy_local_data {
    uint32_t access_policy_local;
    uint32_t access_policy_adhoc;
    uint32_t access_policy_remote;
    int16_t tx_routing_tag;
};

// The device basic message's state (garvel_proxy_local.cpp).
struct garvel_proxy_local {
    vel_timer_event* timer = nullptr;
    uint16_t last_request_id = 0;
    uint16_t pending_request_id = 0;  // 0: nothing awaits an acknowledgement
    uint8_t countdown = 0;            // timer periods until the next send
};

struct garvel_proxy {
    vel_env* env = nullptr;
    garvel_proxy_local_id local_id{};
    gp_clients_handler* clients = nullptr;
    vel_sockaddr socket_address{};
    garvel_proxy_psap_path* psap = nullptr;  // null: the secure path is disabled or off
    device_kvr_discovery* discovery = nullptr;
    char kvr_host_name[GARVEL_KVR_PATH_HOST_NAME_SIZE] = {};
    garvel_kvr_path_persist* persist = nullptr;
    char interface_name[GARVEL_PROXY_INTERFACE_NAME_SIZE] = {};
    uint32_t interface_up = 0;
    uint32_t route_id = 0;
    uint16_t component_connections = 0;
    uint32_t kvr_connection_id = 0;
    uint32_t restart_handle = 0;
    bool restart_pending = false;  // a post-processing restart of the path is queued
    void* owner_context = nullptr;
    garvel_proxy_on_kvr_event_fn on_kvr_event = nullptr;
    garvel_proxy_on_clear_config_fn on_clear_config = nullptr;
    void* prepare_user = nullptr;
    garvel_proxy_prepare_message_fn prepare_message = nullptr;
    uint32_t running = 0;
    uint16_t kvr_connection_state = GARVEL_KVR_NOT_CONNECTED;
    uint32_t enrolment_state = GARVEL_ENROL_UNKNOWN;
    garvel_domain_policy* policy = nullptr;
    garvel_proxy_local_data local_data{};
    void* client_context = nullptr;
    garvel_proxy_local_request_fn client_request = nullptr;
    garvel_proxy_local_response_fn client_response = nullptr;
    garvel_proxy_local_event_fn client_event = nullptr;
    garvel_proxy_local_inbound_component_fn client_inbound_component = nullptr;
    gp_scheduler* scheduler = nullptr;
    uint32_t monitoring_type = GARVEL_MONITORING_NONE;
    uint32_t clear_config_mode = 0;
    uint32_t read_only = 1;
    uint32_t requires_reboot = 0;
    uint8_t reset_serial = 0;
    bool tx_in_use = false;
    uint8_t tx[GARVEL_PROXY_PACKET_SIZE] = {};
    vel_timer_event* connection_timer = nullptr;
    uint32_t connection_timer_armed = 0;
    std::string enrol_file;
    std::string device_key_file;
    garvel_proxy_local* local = nullptr;
    uint8_t psap_error_count = 0;
    char domain_name[GARVEL_PROXY_DOMAIN_NAME_SIZE] = {};
    uint32_t oem_read_only_state = 0;
    // Packets the router cannot deliver: one line a source component, then a
    // count an interval, as a local client or the manager may send them as
    // fast as the loop reads.
    vel_drop_log unroutable;

    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
    vel_event_loop* loop() const { return env != nullptr ? env->event_loop : nullptr; }
};

inline const char* garvel_error_name(vel_error_t err) {
    const char* name = vel_error_get_name(err);
    return name != nullptr ? name : "?";
}
