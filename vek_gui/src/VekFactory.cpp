#include "vek_gui/src/VekFactory.h"

#include <new>

#include "vek_gui/src/VekModel.h"

// The device-lock client joins this module with its own sources; until then
// a factory makes none.
VekLockClient* VekFactory::createLockClient(vel_env*) { return nullptr; }

VekInfo* VekFactory::createInfo() { return new (std::nothrow) VekInfo(); }

VekOptions* VekFactory::createOptions() { return new (std::nothrow) VekOptions(); }

VekConfig* VekFactory::createConfig() { return new (std::nothrow) VekConfig(); }

VekState* VekFactory::createState() {
    VekConfig* config = createConfig();
    if (config == nullptr) {
        return nullptr;
    }
    auto* state = new (std::nothrow) VekState(config);
    if (state == nullptr) {
        delete config;
    }
    return state;
}
