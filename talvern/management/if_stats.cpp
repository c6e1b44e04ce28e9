/*
 * Turns running byte counters into per-interface byte rates, kept in records that callers read
 * through pointers. A networks event leads to addInterfaces, which builds the records, the index
 * map and the pointer list once and afterwards only switches sampling on or off. updateIfStats
 * then zeroes the rates, asks the source for a listing, takes it in, and hands the entries whose
 * index is mapped to sample. The last counters and sample time stay beside each record as the base
 * for the next rate. Components on the process's listing also share the memory of failed steps.
 */
#include "talvern/management/if_stats.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "platform/vel_log.h"

namespace Talvern::Management {

namespace {

// A listing and what each of its two steps returned last (0 at first), so
// that a failure is logged when it starts or changes, not every second.
struct SharedCounters {
    explicit SharedCounters(std::unique_ptr<IfCounterSource> s) : source(std::move(s)) {}
    std::unique_ptr<IfCounterSource> source;
    int remembered[2] = {0, 0};
};

// The function-local static is built on the first call, so components that bring their own source
// do not cause the system's listing to be created.
std::shared_ptr<SharedCounters> processCounters() {
    static const std::shared_ptr<SharedCounters> shared =
        std::make_shared<SharedCounters>(makeSystemIfCounterSource());
    return shared;
}

// Two samples this close count as one burst.
constexpr uint64_t kRecentMs = 49;

}  // namespace

class IfStats::Impl : public AbstractPimplComponent::BaseImpl,
                      public Pelix::Listener<HalvexClientEvent>,
                      public std::enable_shared_from_this<IfStats::Impl> {
  public:
    // Keeps the reported figures together with the base they are computed from. statistics_ and
    // byIndex_ point into these entries, so interfaces_ must not be resized once filled.
    struct InterfaceInfo_t {
        uint32_t recent;
        uint64_t previousRxBytes;
        uint64_t previousTxBytes;
        pdp_interface_statistics statistics;
        uint64_t previousSampleTime;  // ms since the epoch; 0 before the first sample
    };

    Impl(Pelix::Runtime& runtime, std::shared_ptr<SharedCounters> counters)
        : BaseImpl(runtime), log_(runtime.getEnv() != nullptr ? runtime.getEnv()->log : nullptr),
          counters_(std::move(counters)) {
        byIndex_.max_load_factor(1.0f);
    }

    vel_error_t _initialise(const Components& components) override {
        client_ = components.find<HalvexClient>(HalvexClient::kId);
        if (client_ == nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
        // shared_from_this needs a shared_ptr that already owns this object, so registering could
        // not happen in the constructor.
        client_->addListener(std::static_pointer_cast<Pelix::Listener<HalvexClientEvent>>(shared_from_this()));
        return VEL_ERR_SUCCESS;
    }
    void _terminate() override {
        if (client_ != nullptr) {
            // The cast selects the same listener base that was registered; with several bases its
            // address can differ from the object's. Clearing client_ makes a second call do
            // nothing.
            client_->removeListener(static_cast<Pelix::Listener<HalvexClientEvent>*>(this));
            client_.reset();
        }
    }
    vel_error_t _start() override { return VEL_ERR_SUCCESS; }
    void _stop() override {}

    void handleEvent(const HalvexClientEvent& event) override {
        if (event.type == HalvexClientEvent::NetworksChanged && client_ != nullptr) {
            addInterfaces(client_->getNetworks());
        }
    }

    void addInterfaces(const halvex_networks_t& networks) {
        const uint32_t count = networks.count;
        if (count == 0) {
            enabled_ = false;
            return;
        }
        if (interfaces_.empty()) {
            // Sized once: the records stay where the statistics list points.
            interfaces_.resize(std::min<uint32_t>(count, HALVEX_NETWORKS_MAX), InterfaceInfo_t{});
            for (size_t i = 0; i < interfaces_.size(); ++i) {
                const uint32_t index = networks.networks[i].interface_index;
                vel_log(log_, VEL_LOGLEVEL_NOTICE, "%s: Preparing IfStats at index[%u]\n",
                        "addInterfaces", index);
                // Two records cannot share an index: with indexes 2 and 2 the second emplace
                // inserts nothing, sampling goes off, and the return skips the count check below.
                if (!byIndex_.emplace(index, &interfaces_[i]).second) {
                    enabled_ = false;
                    vel_log(log_, VEL_LOGLEVEL_ERROR,
                            "%s: Failed to insert for interface at index[%u]\n", "addInterfaces",
                            index);
                    return;
                }
                statistics_.push_back(&interfaces_[i].statistics);
            }
        }
        // The records are capped at HALVEX_NETWORKS_MAX, so a first block with a larger count also
        // ends here, with sampling off.
        if (count != interfaces_.size()) {
            enabled_ = false;
            vel_log(log_, VEL_LOGLEVEL_NOTICE,
                    "%s: Number of interfaces is changed from [%lu] to [%u], IfStats doesn't "
                    "support this",
                    "addInterfaces", static_cast<unsigned long>(interfaces_.size()), count);
        } else {
            enabled_ = true;
        }
    }

    vel_error_t updateIfStats() {
        if (!enabled_ || counters_->source == nullptr) {
            return VEL_ERR_SYSTEM;
        }
        // Cleared before the steps that can fail, so after a failed listing, or for an interface
        // missing from it, the rate reads 0 and not the last figure. Error counts keep their last
        // values.
        for (auto& [index, info] : byIndex_) {
            info->statistics.tx_rate = 0;
            info->statistics.rx_rate = 0;
        }
        IfCounterSource& source = *counters_->source;
        const uint64_t now = source.nowMs();
        // A failed request skips receive, leaving the remembered result of step 1 as it was.
        // Failure also leaves each base untouched, so the next good sample averages over the gap:
        // 3,000 bytes grown between samples at 10 s and 13 s give 1,000 per second.
        if (!stepSucceeded(0, source.request()) || !stepSucceeded(1, source.receive())) {
            return VEL_ERR_SYSTEM;
        }
        bool updated = false;
        for (const IfCounters& counters : source.interfaces()) {
            auto it = byIndex_.find(counters.index);
            if (it == byIndex_.end()) {
                continue;
            }
            sample(*it->second, counters, now);
            updated = true;
        }
        if (!updated) {
            vel_log(log_, VEL_LOGLEVEL_ERROR, "%s: Fail to find interface\n", "updateIfStats");
            return VEL_ERR_SYSTEM;
        }
        return VEL_ERR_SUCCESS;
    }

    std::vector<pdp_interface_statistics*> statistics_;
    std::vector<pdp_interface_statistics*> extended_;

  private:
    // Bytes per second since the previous sample. A counter below its
    // previous value was reset (a driver reset, a link re-created under the
    // same index): that second gives 0, and the new value is the base for
    // the next. A rate beyond 32 bits reads as the largest one.
    static uint32_t rate(uint64_t bytes, uint64_t previous, uint64_t elapsed) {
        // Two samples in the same millisecond would otherwise divide by zero.
        if (elapsed == 0 || bytes < previous) {
            return 0;
        }
        const uint64_t grown = bytes - previous;
        // Multiplying first keeps precision: 1,500 bytes over 500 ms give 1,500 * 1000 / 500 =
        // 3,000. Growth above UINT64_MAX / 1000 would overflow that product, so it is divided
        // first and loses the remainder.
        const uint64_t perSecond = grown <= UINT64_MAX / 1000 ? grown * 1000 / elapsed
                                                              : grown / elapsed * 1000;
        return perSecond > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(perSecond);
    }

    static void sample(InterfaceInfo_t& info, const IfCounters& counters, uint64_t now) {
        // When the clock reads earlier than the previous sample, this unsigned difference wraps to
        // a huge value and the rates come out as practically 0.
        const uint64_t elapsed = now - info.previousSampleTime;
        // With a previous sample at 1000 ms, one at 1049 is recent and one at 1050 is not.
        info.recent = info.previousSampleTime != 0 && now >= info.previousSampleTime &&
                              elapsed <= kRecentMs
                          ? 1
                          : 0;
        info.statistics.tx_rate = rate(counters.txBytes, info.previousTxBytes, elapsed);
        info.statistics.rx_rate = rate(counters.rxBytes, info.previousRxBytes, elapsed);
        // Errors are reported as running totals, not as growth, and keep only the low 32 bits.
        info.statistics.tx_errors = static_cast<uint32_t>(counters.txErrors);
        info.statistics.rx_errors = static_cast<uint32_t>(counters.rxErrors);
        // The base moves only after both rates are computed, since they need the old values.
        info.previousRxBytes = counters.rxBytes;
        info.previousTxBytes = counters.txBytes;
        info.previousSampleTime = now;
    }

    // Step 0 asks for the listing, step 1 takes it in (on Linux the netlink
    // request sent and the dump received). The texts are the ones the
    // service has always logged for these two steps.
    bool stepSucceeded(int step, int result) {
        // A reference into the shared state, so the result stored here is seen by every component
        // on the same counters. Results -1, -1, -5, 0 log an error for the first -1 and for -5,
        // then one notice at 0, which also resets the memory.
        int& remembered = counters_->remembered[step];
        if (result < 0) {
            if (result != remembered) {
                vel_log(log_, VEL_LOGLEVEL_ERROR,
                        "%s: Fail to call sysctl for interface statistics [%d], return val [%u]\n",
                        "updateIfStats", step + 1, static_cast<unsigned>(result));
                remembered = result;
            }
            return false;
        }
        if (remembered < 0) {
            vel_log(log_, VEL_LOGLEVEL_NOTICE, "%s: sysctl [%d] is now back to normal\n",
                    "updateIfStats", step + 1);
            remembered = result;
        }
        return true;
    }

    bool enabled_ = false;
    std::shared_ptr<HalvexClient> client_;
    std::vector<InterfaceInfo_t> interfaces_;
    std::unordered_map<uint32_t, InterfaceInfo_t*> byIndex_;
    _vel_log* log_;
    std::shared_ptr<SharedCounters> counters_;
};

// The base class is constructed before impl_, so the Impl already exists when impl_ is taken from
// it.
IfStats::IfStats(Pelix::Runtime& runtime)
    : AbstractPimplComponent(kId, std::make_shared<Impl>(runtime, processCounters())),
      impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

// A null source is accepted here; updateIfStats then returns VEL_ERR_SYSTEM.
IfStats::IfStats(Pelix::Runtime& runtime, std::unique_ptr<IfCounterSource> source)
    : AbstractPimplComponent(
          kId, std::make_shared<Impl>(runtime, std::make_shared<SharedCounters>(std::move(source)))),
      impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

IfStats::~IfStats() = default;

vel_error_t IfStats::updateIfStats() {
    return impl_->updateIfStats();
}

// The pointers lead to live records that each update rewrites in place, so a caller that needs a
// fixed snapshot has to copy them.
const std::vector<pdp_interface_statistics*>& IfStats::getIfStats() {
    return impl_->statistics_;
}

const std::vector<pdp_interface_statistics*>& IfStats::getExtendedIfStats() {
    return impl_->extended_;
}

}  // namespace Talvern::Management
