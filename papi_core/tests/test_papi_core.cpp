// Outside any domain the device API answers with fixed values, for any handle.
#include <gtest/gtest.h>

#include "papi_core/papi_core.h"
#include "platform/vel_env.h"

TEST(PapiCore, ThereIsNoEnvironmentCoreOrComponent) {
    vel_env* env = nullptr;
    // ASSERT rather than EXPECT: a failed creation ends the test here, before a null env reaches
    // the calls below.
    ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env), VEL_ERR_SUCCESS);
    EXPECT_EQ(papi_get_env(), nullptr);
    EXPECT_EQ(vel_env_get_papi(env), nullptr);
    EXPECT_EQ(vel_env_get_papi_core(env), nullptr);
    // The core argument is the null expected on the line above, so a null core has to give a null
    // component instead of a crash.
    EXPECT_EQ(papi_component_new(vel_env_get_papi_core(env), "halvex", env), nullptr);
    vel_env_delete(env);
}

TEST(PapiCore, AComponentAnswersAsADeviceOutsideADomain) {
    papi_component* none = nullptr;
    papi_component_delete(none);
    EXPECT_EQ(papi_component_get_papi_environment(none), 3u);
    EXPECT_EQ(papi_component_get_id(none), 0u);
    EXPECT_EQ(papi_component_get_context(none), nullptr);
    EXPECT_FALSE(papi_component_is_domain_changing(none));
    // Zero from the comparison means that all 16 bytes match the value-initialised UUID, which is
    // all zero.
    EXPECT_EQ(pelix_domain_uuid_cmp(papi_component_get_domain_uuid(none), pelix_domain_uuid{}), 0);
    EXPECT_EQ(papi_component_get_domain_policy(none), 5u);
    EXPECT_EQ(papi_component_get_domain_access_policy(none), 0x1FFFFFFFu);
    EXPECT_EQ(papi_component_get_pdp_component(none), nullptr);
    EXPECT_EQ(papi_component_get_kvr_connection_state(none), 0u);
    pelix_domain_uuid uuid{};
    EXPECT_EQ(papi_component_set_domain(none, &uuid), VEL_ERR_NOTSUPPORTED);
    // Nothing is compared for these two calls; the test needs them to return normally with a null
    // handle.
    papi_component_set_events_enable(none, true);
    papi_component_set_callbacks(none, nullptr, nullptr, nullptr);

    // A null event has to report the same policies, UUID and connection state as the null
    // component above.
    const papi_component_event* event = nullptr;
    EXPECT_EQ(papi_component_event_get_type(event), 5u);
    EXPECT_EQ(pelix_domain_uuid_cmp(papi_component_event_get_active_domain_uuid(event), pelix_domain_uuid{}), 0);
    EXPECT_EQ(papi_component_event_get_active_domain_policy(event), 5u);
    EXPECT_EQ(papi_component_event_get_active_access_policy(event), 0x1FFFFFFFu);
    EXPECT_EQ(papi_component_event_get_kvr_connection_state(event), 0u);
}
