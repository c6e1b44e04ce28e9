/*
 * Answers the whole interface with constants: lookups and the constructor give null, queries give
 * fixed values, and setters discard their arguments. No state is kept, so calls may come in any
 * order and nothing passed to one function shows up in another's answer.
 */
#include "papi_core/papi_core.h"

papi_env* papi_get_env() {
    return nullptr;
}

papi_env* vel_env_get_papi(vel_env*) {
    return nullptr;
}

papi_core* vel_env_get_papi_core(vel_env*) {
    return nullptr;
}

// Null is the normal result here, and the context is not kept, so papi_component_get_context
// cannot return it later.
papi_component* papi_component_new(papi_core*, const char*, void*) {
    return nullptr;
}

void papi_component_delete(papi_component*) {}

uint32_t papi_component_get_papi_environment(const papi_component*) {
    return PAPI_ENVIRONMENT_NONE;
}

uint32_t papi_component_get_id(const papi_component*) {
    return 0;
}

void* papi_component_get_context(const papi_component*) {
    return nullptr;
}

bool papi_component_is_domain_changing(const papi_component*) {
    return false;
}

pelix_domain_uuid papi_component_get_domain_uuid(const papi_component*) {
    return pelix_domain_uuid{};
}

uint32_t papi_component_get_domain_policy(const papi_component*) {
    return PAPI_DOMAIN_POLICY_NONE;
}

uint32_t papi_component_get_domain_access_policy(const papi_component*) {
    return PAPI_DOMAIN_ACCESS_POLICY_ALL;
}

pdp_component* papi_component_get_pdp_component(const papi_component*) {
    return nullptr;
}

uint32_t papi_component_get_kvr_connection_state(const papi_component*) {
    return PAPI_KVR_CONNECTION_NONE;
}

// Reports an error instead of ignoring the request, so the caller learns that no domain was set.
vel_error_t papi_component_set_domain(papi_component*, const pelix_domain_uuid*) {
    return VEL_ERR_NOTSUPPORTED;
}

void papi_component_set_events_enable(papi_component*, bool) {}

// The callbacks are neither stored nor called, so code must not wait for an event to arrive
// through them.
void papi_component_set_callbacks(papi_component*, papi_component_event_fn,
                                  papi_component_message_fn, void*) {}

uint32_t papi_component_event_get_type(const papi_component_event*) {
    return PAPI_COMPONENT_EVENT_NONE;
}

pelix_domain_uuid papi_component_event_get_active_domain_uuid(const papi_component_event*) {
    return pelix_domain_uuid{};
}

// Matches papi_component_get_domain_policy, so event and component give the same answer.
uint32_t papi_component_event_get_active_domain_policy(const papi_component_event*) {
    return PAPI_DOMAIN_POLICY_NONE;
}

uint32_t papi_component_event_get_active_access_policy(const papi_component_event*) {
    return PAPI_DOMAIN_ACCESS_POLICY_ALL;
}

uint32_t papi_component_event_get_kvr_connection_state(const papi_component_event*) {
    return PAPI_KVR_CONNECTION_NONE;
}
