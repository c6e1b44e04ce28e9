/*
 * Keeps the policy flags in one record and derives ad-hoc access from them. The flag and condition
 * setters end in a recomputation, so the derived value cannot fall behind its inputs, while
 * transmit adverts and media encryption are plain stored values. On a null record the getters give
 * 0 and the setters report no change.
 */
#include "garvel_pdp/device/garvel_domain_policy.h"

#include <new>

namespace {

void recompute(garvel_domain_policy* p) {
    const bool enrolled = (p->flags & GARVEL_DOMAIN_POLICY_ENROLLED) != 0;
    // One shared bit meets the condition. With condition 0x4, flags 0x1 give 0 and 0x5 give 1;
    // flags 0x2 give 1 because the enrolled bit is clear.
    p->adhoc_enabled = (!enrolled || (p->flags & p->adhoc_enabled_condition) != 0) ? 1 : 0;
}

uint32_t set_flag(garvel_domain_policy* p, uint32_t flag, uint32_t on) {
    if (p == nullptr) {
        return 0;
    }
    // The result tells whether the flags changed, not whether ad-hoc access did; a caller who
    // needs that compares the getter before and after.
    const uint32_t before = p->flags;
    p->flags = on != 0 ? (p->flags | flag) : (p->flags & ~flag);
    recompute(p);
    return p->flags != before ? 1 : 0;
}

uint32_t set_value(garvel_domain_policy* p, uint32_t garvel_domain_policy::*field, uint32_t on) {
    if (p == nullptr) {
        return 0;
    }
    // Reduced to 0 or 1 first, so setting 5 over a stored 1 counts as no change.
    const uint32_t value = on != 0 ? 1 : 0;
    if (p->*field == value) {
        return 0;
    }
    p->*field = value;
    return 1;
}

}  // namespace

garvel_domain_policy* garvel_domain_policy_new() {
    auto* p = new (std::nothrow) garvel_domain_policy{};
    if (p != nullptr) {
        // A zeroed record is not enrolled, so ad-hoc access has to start at 1.
        recompute(p);
    }
    return p;
}

void garvel_domain_policy_free(garvel_domain_policy* policy) {
    delete policy;
}

uint32_t garvel_domain_policy__get_adhoc_enabled(const garvel_domain_policy* policy) {
    return policy != nullptr ? policy->adhoc_enabled : 0;
}

uint32_t garvel_domain_policy__get_tx_adverts_enabled(const garvel_domain_policy* policy) {
    return policy != nullptr ? policy->tx_adverts_enabled : 0;
}

uint32_t garvel_domain_policy__get_media_encryption_enabled(const garvel_domain_policy* policy) {
    return policy != nullptr ? policy->media_encryption_enabled : 0;
}

uint32_t garvel_domain_policy__set_enrolled(garvel_domain_policy* policy, uint32_t enrolled) {
    return set_flag(policy, GARVEL_DOMAIN_POLICY_ENROLLED, enrolled);
}

uint32_t garvel_domain_policy__set_connected(garvel_domain_policy* policy, uint32_t connected) {
    return set_flag(policy, GARVEL_DOMAIN_POLICY_CONNECTED, connected);
}

uint32_t garvel_domain_policy__set_lock_reset_enabled(garvel_domain_policy* policy,
                                                      uint32_t enabled) {
    return set_flag(policy, GARVEL_DOMAIN_POLICY_LOCK_RESET_ENABLED, enabled);
}

uint32_t garvel_domain_policy__set_adhoc_enabled_condition(garvel_domain_policy* policy,
                                                           uint32_t condition) {
    if (policy == nullptr || policy->adhoc_enabled_condition == condition) {
        return 0;
    }
    policy->adhoc_enabled_condition = condition;
    recompute(policy);
    return 1;
}

uint32_t garvel_domain_policy__set_tx_adverts(garvel_domain_policy* policy, uint32_t enabled) {
    return set_value(policy, &garvel_domain_policy::tx_adverts_enabled, enabled);
}

uint32_t garvel_domain_policy__set_media_encryption(garvel_domain_policy* policy,
                                                    uint32_t enabled) {
    return set_value(policy, &garvel_domain_policy::media_encryption_enabled, enabled);
}
