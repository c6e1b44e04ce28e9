// Interface statistics: per-interface traffic figures (transmit and receive
// byte rates, transmit and receive error counts) for the network interfaces
// that the control-and-monitoring server reports. The interfaces come from
// the networks block of the control-and-monitoring component; the counters
// from the system's interface listing (if_counters.h). Packet monitoring
// samples once a second and sends the records.
//
// The first networks block with interfaces fixes the interfaces and their
// order for the component's life. Sampling stays off until then, goes off
// when a block has another count (no interfaces, or a different number) and
// on again with a block of the first count, keeping the first mapping.
// A rate is the counter's growth since the previous sample over the
// milliseconds between them; the first sample measures from zero counters
// at the epoch, so it gives practically 0. A counter that went back (it was
// reset) gives 0 for that sample, and a rate beyond 32 bits the largest.
//
// Ownership: the component holds the control-and-monitoring component from
// initialise to terminate and is its listener for that time. The records
// getIfStats lists live in the component and stay where they are for its
// whole life. The system's listing, and what its two steps last returned,
// are shared by every component made without a source of its own, so a
// failure that lasts is logged once in the process.
//
// Threads: only the runtime's thread (events come from the client
// component's refresh, samples from packet monitoring's timer).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib_pdp/pdp_monitoring.h"
#include "platform/vel_error.h"
#include "talvern/management/component.h"
#include "talvern/management/halvex_client_component.h"
#include "talvern/management/if_counters.h"

namespace Talvern::Management {

class IIfStats {
  public:
    // SUCCESS when at least one interface was sampled; SYSTEM while
    // sampling is off, when the listing fails or holds none of them.
    virtual vel_error_t updateIfStats() = 0;
    // One record per interface, in the order of the first networks block.
    virtual const std::vector<pdp_interface_statistics*>& getIfStats() = 0;
    // Always empty: no extended figures are kept.
    virtual const std::vector<pdp_interface_statistics*>& getExtendedIfStats() = 0;

  protected:
    // Never deleted through this interface.
    ~IIfStats() = default;
};

class IfStats : public IIfStats, public AbstractPimplComponent {
  public:
    static constexpr const char* kId = "IfStats";

    class Impl;

    // On the process's shared listing of the system.
    explicit IfStats(Pelix::Runtime& runtime);
    // On a listing of its own (another system's, a test's), with its own
    // memory of failures.
    IfStats(Pelix::Runtime& runtime, std::unique_ptr<IfCounterSource> source);
    ~IfStats() override;

    vel_error_t updateIfStats() override;
    const std::vector<pdp_interface_statistics*>& getIfStats() override;
    const std::vector<pdp_interface_statistics*>& getExtendedIfStats() override;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Talvern::Management
