// The device-API environment of a managed domain, as the control-and-
// monitoring client sees it. This system runs outside any such environment:
// there is no device-API environment, no core and no domain component, and
// every operation answers with the fixed value a device outside a domain
// reports. The handles are opaque and never created; every operation
// accepts them, null included, and ignores them.
//
// Ownership: nothing is allocated. Threads: every function is pure.
#pragma once

#include <cstdint>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

struct papi_env;
struct papi_core;
struct papi_component;
struct papi_component_event;
struct pdp_component;

// Answers of a system outside any domain.
constexpr uint32_t PAPI_ENVIRONMENT_NONE = 3;
constexpr uint32_t PAPI_DOMAIN_POLICY_NONE = 5;
constexpr uint32_t PAPI_DOMAIN_ACCESS_POLICY_ALL = 0x1FFFFFFF;
constexpr uint32_t PAPI_COMPONENT_EVENT_NONE = 5;
constexpr uint32_t PAPI_KVR_CONNECTION_NONE = 0;

typedef void (*papi_component_event_fn)(papi_component* component,
                                        const papi_component_event* event, void* context);
typedef void (*papi_component_message_fn)(papi_component* component, const void* message,
                                          uint32_t length, void* context);

papi_env* papi_get_env();
papi_env* vel_env_get_papi(vel_env* env);
papi_core* vel_env_get_papi_core(vel_env* env);

papi_component* papi_component_new(papi_core* core, const char* name, void* context);
void papi_component_delete(papi_component* component);
uint32_t papi_component_get_papi_environment(const papi_component* component);
uint32_t papi_component_get_id(const papi_component* component);
void* papi_component_get_context(const papi_component* component);
bool papi_component_is_domain_changing(const papi_component* component);
pelix_domain_uuid papi_component_get_domain_uuid(const papi_component* component);
uint32_t papi_component_get_domain_policy(const papi_component* component);
uint32_t papi_component_get_domain_access_policy(const papi_component* component);
pdp_component* papi_component_get_pdp_component(const papi_component* component);
uint32_t papi_component_get_kvr_connection_state(const papi_component* component);
vel_error_t papi_component_set_domain(papi_component* component, const pelix_domain_uuid* uuid);
void papi_component_set_events_enable(papi_component* component, bool enable);
void papi_component_set_callbacks(papi_component* component, papi_component_event_fn on_event,
                                  papi_component_message_fn on_message, void* context);

uint32_t papi_component_event_get_type(const papi_component_event* event);
pelix_domain_uuid papi_component_event_get_active_domain_uuid(const papi_component_event* event);
uint32_t papi_component_event_get_active_domain_policy(const papi_component_event* event);
uint32_t papi_component_event_get_active_access_policy(const papi_component_event* event);
uint32_t papi_component_event_get_kvr_connection_state(const papi_component_event* event);
