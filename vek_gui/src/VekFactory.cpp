/*
 * Default makers for the parts that need no window, allocated without exceptions so that lack of
 * memory comes back as null.
 */
#include "vek_gui/src/VekFactory.h"

#include <new>

#include "vek_gui/src/VekLockClient.h"
#include "vek_gui/src/VekModel.h"

VekLockClient* VekFactory::createLockClient(vel_env* env) {
    return new (std::nothrow) VekLockClient(this, env);
}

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
        // Without a state nothing else holds the configuration, so it is freed before null goes
        // back.
        delete config;
    }
    return state;
}
