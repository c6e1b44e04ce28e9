// VekFactory: makes the settings application's parts, so that a platform can
// supply its own service client (the Linux factory, vek_gui/src/osx) and the
// window its panel: the models of the service's records, the service client,
// the device-lock client and the main panel.
//
// Ownership: every result belongs to the caller; null means no memory.
// Threads: the wx main thread.
#pragma once

#include "platform/vel_env.h"

class VekClient;
class VekConfig;
class VekImageManager;
class VekInfo;
class VekLockClient;
class VekOptions;
class VekPanel;
class VekState;
class wxWindow;

class VekFactory {
  public:
    VekFactory() = default;
    virtual ~VekFactory() = default;
    VekFactory(const VekFactory&) = delete;
    VekFactory& operator=(const VekFactory&) = delete;

    // The platform's service client.
    virtual VekClient* createClient() = 0;
    // The device-lock client for this factory and environment.
    virtual VekLockClient* createLockClient(vel_env* env);
    virtual VekInfo* createInfo();        // no record, empty version
    virtual VekOptions* createOptions();  // no record, empty lists, custom formats allowed
    virtual VekConfig* createConfig();    // empty texts, zero address, not running, pull-up 0
    // No record, empty name, with a configuration from createConfig.
    virtual VekState* createState();
    // The main panel on the parent, with this factory and the image manager.
    // Made by the window's own factory, which links the toolkit's core.
    virtual VekPanel* createPanel(wxWindow* parent, VekImageManager* images) = 0;
};
