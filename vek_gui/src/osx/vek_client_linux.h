// The settings window's service client on this platform: the service client
// module for the service on this computer (127.0.0.1:8899), speaking the
// client API code the service accepts (2).
//
// Threads: as VekClient (vek_gui/src/VekGuiClient.h).
#pragma once

#include "vek_gui/src/VekGuiClient.h"

class VekLinuxClient : public VekClient {
  public:
    explicit VekLinuxClient(VekFactory* factory) : VekClient(factory) {}

    vel_error_t createClient(vel_env* env, vek_client** out) override;
};
