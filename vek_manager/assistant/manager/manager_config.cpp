/*
 * Gives the configuration structures their behaviour: the role names, the map of enabled roles and
 * the audio setters that check or translate what the owner hands over. The setters work on the
 * same fields, so their order matters: both channel counts go in before the core count, whose
 * check reads them and is not repeated when a count changes later.
 */
#include "vek_manager/assistant/manager/manager_config.h"

#include "platform/vel_print.h"

namespace Vek::Assistant {

const char* toString(ChildProcessRole role) {
    switch (role) {
        case ChildProcessRole::Zaz:
            return "Zaz";
    }
    return "???";
}

ChildProcessesConfig::ChildProcessesConfig() {
    for (ChildProcessRole role : kChildProcessRoles) {
        enabled[role] = true;
    }
}

bool ChildProcessesConfig::isEnabled(ChildProcessRole role) const {
    auto it = enabled.find(role);
    return it != enabled.end() && it->second;
}

vel_error_t AudioConfig::setNumTxChannels(uint16_t n) {
    numTxChannels = n;
    return VEL_ERR_SUCCESS;
}

vel_error_t AudioConfig::setNumRxChannels(uint16_t n) {
    numRxChannels = n;
    return VEL_ERR_SUCCESS;
}

vel_error_t AudioConfig::setNumXepCores(uint32_t n) {
    numXepCores = n;
    if (n == 0) {
        return VEL_ERR_SUCCESS;
    }
    if (numTxChannels > kMaxXepChannels) {
        vel_print(VEL_PRINT_STDERR, "txChannel count too high\n");
        return VEL_ERR_INVALIDSTATE;
    }
    if (numRxChannels > kMaxXepChannels) {
        vel_print(VEL_PRINT_STDERR, "rxChannel count too high\n");
        return VEL_ERR_INVALIDSTATE;
    }
    if (n < 2) {
        numProcessingThreads = 1;
    }
    return VEL_ERR_SUCCESS;
}

void AudioConfig::setAvailableEncodings(const std::vector<std::string>& names) {
    if (names.empty()) {
        return;
    }
    // 24 goes in unasked, so "PCM24" needs no branch below: an empty list given PCM16, PCM24 and
    // PCM32 becomes 24, 16, 32.
    availableEncodings.push_back(24);
    for (const std::string& name : names) {
        if (name == "PCM16") {
            availableEncodings.push_back(16);
        } else if (name == "PCM32") {
            availableEncodings.push_back(32);
        }
    }
}

}  // namespace Vek::Assistant
