// The settings window's factory on this platform: this platform's service
// client (vek_gui/src/osx/vek_client_linux.h), the device-lock client and
// the models of the shared factory, and the window's main panel.
//
// Ownership: results belong to the caller. Threads: the wx main thread.
#pragma once

#include "vek_gui/src/VekFactory.h"

class VekLinuxFactory : public VekFactory {
  public:
    VekClient* createClient() override;
    VekPanel* createPanel(wxWindow* parent, VekImageManager* images) override;
};
