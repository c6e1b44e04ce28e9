// The domain policy the proxy applies to the device: whether ad-hoc
// (unmanaged) access, transmit adverts and media encryption are enabled,
// from the domain manager's policy updates and the device's enrolment.
//
// Ad-hoc access is enabled when the device is not enrolled, or when the
// flags (enrolled, connected, lock reset enabled) meet the adhoc-enabled
// condition; the proxy's condition is lock reset enabled alone. Every setter
// returns 1 when it changed the stored value and 0 otherwise; the flag and
// condition setters recompute ad-hoc access.
//
// Ownership: garvel_domain_policy_new's caller frees the record with
// garvel_domain_policy_free. Threads: the proxy's event loop thread.
#pragma once

#include <cstdint>

enum : uint32_t {
    GARVEL_DOMAIN_POLICY_ENROLLED = 0x1,
    GARVEL_DOMAIN_POLICY_CONNECTED = 0x2,
    GARVEL_DOMAIN_POLICY_LOCK_RESET_ENABLED = 0x4,
};

struct garvel_domain_policy {
    uint32_t adhoc_enabled_condition;
    uint32_t adhoc_enabled;
    uint32_t tx_adverts_enabled;
    uint32_t media_encryption_enabled;
    uint32_t flags;  // GARVEL_DOMAIN_POLICY_*
};

garvel_domain_policy* garvel_domain_policy_new();  // null when out of memory
void garvel_domain_policy_free(garvel_domain_policy* policy);

uint32_t garvel_domain_policy__get_adhoc_enabled(const garvel_domain_policy* policy);
uint32_t garvel_domain_policy__get_tx_adverts_enabled(const garvel_domain_policy* policy);
uint32_t garvel_domain_policy__get_media_encryption_enabled(const garvel_domain_policy* policy);

uint32_t garvel_domain_policy__set_enrolled(garvel_domain_policy* policy, uint32_t enrolled);
uint32_t garvel_domain_policy__set_connected(garvel_domain_policy* policy, uint32_t connected);
uint32_t garvel_domain_policy__set_lock_reset_enabled(garvel_domain_policy* policy,
                                                      uint32_t enabled);
uint32_t garvel_domain_policy__set_adhoc_enabled_condition(garvel_domain_policy* policy,
                                                           uint32_t condition);
uint32_t garvel_domain_policy__set_tx_adverts(garvel_domain_policy* policy, uint32_t enabled);
uint32_t garvel_domain_policy__set_media_encryption(garvel_domain_policy* policy, uint32_t enabled);
