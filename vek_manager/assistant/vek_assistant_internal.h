// What the bridge's own tests reach behind the public interface: a link to
// a driver side of their choosing, a report source fed with fixture text,
// and the manager whose configuration the bridge fills.
#pragma once

#include <memory>

#include "vek_manager/assistant/comm/websocket_client.h"
#include "vek_manager/ethernet_report/ethernet_report.h"
#include "vek_manager/assistant/manager/assistant_manager.h"
#include "vek_manager/assistant/vek_assistant.h"

// vek_assistant_new with the link aimed at target instead of the driver
// side's own address.
vel_error_t vek_assistant_new_for_target(vel_env* env, Pelix::Runtime* runtime, void* user,
                                         const Vek::Assistant::WebSocketTarget& target,
                                         vek_assistant** out);
void vek_assistant_set_ethernet_report_source(
    vek_assistant* assistant, std::unique_ptr<Vek::Ethernet::EthernetReportSource> source);
Vek::Assistant::Manager* vek_assistant_get_manager(vek_assistant* assistant);
