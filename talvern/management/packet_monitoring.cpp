#include "talvern/management/packet_monitoring.h"

#include <algorithm>
#include <vector>

#include "halvex/halvex_message.h"
#include "lib_pdp/pdp_monitoring.h"
#include "platform/vel_event_loop.h"
#include "talvern/management/halvex_client_component.h"
#include "talvern/management/if_stats.h"
#include "talvern/management/zid_ederuv.h"

namespace Talvern::Management {

namespace {

// The receive-flow kinds in the order they are asked for, with the query
// that answers each.
using RxFlowQuery = vel_error_t (IZidEderuv::*)(uint32_t*, uint16_t*);

struct RxFlowKind {
    uint32_t flag;
    uint16_t opcode;
    RxFlowQuery query;
};

constexpr uint32_t kSignalPresenceFlag = 1u << 2;
constexpr uint32_t kTimerStatsFlag = 1u << 6;
constexpr uint32_t kInterfaceStatsFlag = 1u << 0;

const RxFlowKind kRxFlowKinds[] = {
    {1u << 3, PDP_MONITORING_RXFLOW_MAX_LATENCY, &IZidEderuv::getRxFlowMaxLatenciesRaw},
    {1u << 7, PDP_MONITORING_RXFLOW_MAX_INTERVAL, &IZidEderuv::getRxFlowMaxIntervalsRaw},
    {1u << 9, PDP_MONITORING_RXFLOW_EARLY_PACKETS, &IZidEderuv::getRxFlowEarlyPacketsRaw},
    {1u << 4, PDP_MONITORING_RXFLOW_LATE_PACKETS, &IZidEderuv::getRxFlowLatePacketsRaw},
    {1u << 10, PDP_MONITORING_RXFLOW_OUT_OF_ORDER_PACKETS, &IZidEderuv::getRxFlowOutOfOrderPacketsRaw},
};

// As many interface records as one packet could hold; the server reports
// far fewer interfaces.
constexpr uint16_t kMaxInterfaceRecords =
    (MonitoringBuffer::kSize - PDP_PACKET_HEAD_SIZE - 20) / sizeof(pdp_interface_statistics);

}  // namespace

class PacketMonitoring::Impl : public AbstractPimplComponent::BaseImpl {
  public:
    explicit Impl(Pelix::Runtime& runtime) : BaseImpl(runtime) {}
    ~Impl() override { removeTimer(); }

    vel_error_t _initialise(const Components& components) override {
        engine_ = components.find<IZidEderuv>(ZidEderuv::kId);
        if (engine_ == nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
        halvex_ = components.find<IHalvexClient>(HalvexClient::kId);
        if (halvex_ == nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
        ifStats_ = components.find<IIfStats>(IfStats::kId);
        if (ifStats_ == nullptr) {
            return VEL_ERR_INVALIDDATA;
        }
        vel_env* env = getRuntime().getEnv();
        if (env == nullptr || env->event_loop == nullptr) {
            return VEL_ERR_INVALIDSTATE;
        }
        return vel_event_loop_timer_add_recurring(env->event_loop, onTimer, nullptr,
                                                  &PACKET_MONITORING_INTERVAL, this, &timer_);
    }

    void _terminate() override {
        removeTimer();
        engine_.reset();
        halvex_.reset();
        ifStats_.reset();
    }

    vel_error_t _start() override { return VEL_ERR_SUCCESS; }
    void _stop() override {}

    uint32_t sampleRate_ = 0;
    uint32_t hostRate_ = 0;
    uint32_t flags_ = kInitialFlags;

    void processMonitoring() {
        if (ifStats_ != nullptr) {
            ifStats_->updateIfStats();
        }
        if (engine_ == nullptr || halvex_ == nullptr || !halvex_->getConnected() || flags_ == 0) {
            return;
        }
        if ((flags_ & kSignalPresenceFlag) != 0) {
            addSignalPresence();
        }
        for (const RxFlowKind& kind : kRxFlowKinds) {
            if ((flags_ & kind.flag) != 0) {
                addRxFlow(kind);
            }
        }
        if ((flags_ & kTimerStatsFlag) != 0) {
            addTimerStats();
        }
        if ((flags_ & kInterfaceStatsFlag) != 0) {
            addInterfaceStats();
        }
        for (uint32_t i = 0; i < buffersInUse_; ++i) {
            MonitoringBuffer& b = *buffers_[i];
            // Each second's figures replace the last: a second that did not
            // go out (the link down, the server not ready) is not sent again.
            (void)halvex_->sendMonitoringMessage(HALVEX_CHANNEL_TYPE_MONITORING, kMessageClass,
                                                 HALVEX_VENDOR_ID_VELMORIN, b.data, b.writer.used);
        }
        buffersInUse_ = 0;
        ++sequence_;
    }

  private:
    static void onTimer(int cause, vel_timer_event* timer) {
        auto* self = static_cast<Impl*>(vel_timer_event_user(timer));
        if (cause == VEL_EVENT_CAUSE_RUN && self != nullptr && self->timer_ == timer) {
            self->processMonitoring();
        }
    }

    void removeTimer() {
        if (timer_ != nullptr) {
            vel_timer_event_remove(timer_);
            timer_ = nullptr;
        }
    }

    // --- Placement -----------------------------------------------------------------------

    // The next buffer not yet used this second, started afresh.
    pdp_packet_write_info* freshBuffer() {
        if (buffersInUse_ == buffers_.size()) {
            buffers_.push_back(std::make_unique<MonitoringBuffer>());
        }
        MonitoringBuffer& b = *buffers_[buffersInUse_++];
        // A buffer of a whole packet's size: nothing to refuse.
        (void)pdp_packet_init_write(&b.writer, b.data, MonitoringBuffer::kSize);
        return &b.writer;
    }

    // The first buffer of this second that the message leaves below the
    // packet size, or a fresh one.
    pdp_packet_write_info* placeMessage(uint16_t size) {
        for (uint32_t i = 0; i < buffersInUse_; ++i) {
            pdp_packet_write_info& w = buffers_[i]->writer;
            if (uint32_t{w.used} + size < MonitoringBuffer::kSize) {
                return &w;
            }
        }
        return freshBuffer();
    }

    // --- The kinds -----------------------------------------------------------------------
    //
    // Each message is placed by its size in a buffer that holds it, with its
    // counts cut to what a packet takes, so its writer has no room to refuse.

    void addSignalPresence() {
        uint8_t tx[kMaxSignalPresenceBytes];
        uint8_t rx[kMaxSignalPresenceBytes];
        uint16_t txCount = kMaxSignalPresenceBytes;
        uint16_t rxCount = kMaxSignalPresenceBytes;
        if (engine_->getSignalPresence(tx, &txCount, rx, &rxCount) != VEL_ERR_SUCCESS) {
            return;
        }
        txCount = std::min(txCount, kMaxSignalPresenceBytes);
        rxCount = std::min(rxCount, kMaxSignalPresenceBytes);
        pdp_packet_write_info* w =
            placeMessage(pdp_get_signal_presence_monitoring_bytes(txCount, rxCount));
        // Placed by its size (see above): nothing to refuse.
        (void)pdp_add_signal_presence_monitoring(w, sequence_, txCount, 0, rxCount, 0, tx, rx);
    }

    void addRxFlow(const RxFlowKind& kind) {
        uint32_t values[kMaxRxFlowValues];
        uint16_t count = kMaxRxFlowValues;
        if (((*engine_).*kind.query)(values, &count) != VEL_ERR_SUCCESS) {
            return;
        }
        count = std::min(count, kMaxRxFlowValues);
        const uint32_t rate =
            kind.opcode == PDP_MONITORING_RXFLOW_MAX_LATENCY ? sampleRate_ : 0;
        uint16_t start = 0;
        // A full chunk followed by more values fills most of a packet: it
        // gets one to itself.
        while (count - start > kValuesPerMessage) {
            // Placed by its size (see above): nothing to refuse.
            (void)pdp_add_rxflow_monitoring_raw(freshBuffer(), kind.opcode, sequence_, rate,
                                                kValuesPerMessage, start, values + start);
            start += kValuesPerMessage;
        }
        const uint16_t last = static_cast<uint16_t>(count - start);
        pdp_packet_write_info* w = placeMessage(pdp_get_rxflow_monitoring_bytes(kind.opcode, last));
        // Placed by its size (see above): nothing to refuse.
        (void)pdp_add_rxflow_monitoring_raw(w, kind.opcode, sequence_, rate, last, start,
                                            values + start);
    }

    void addTimerStats() {
        uint32_t value = 0;
        pelix_timer_stat_t records[IZidEderuv::kMaxTimerStatRecords];
        uint16_t count = IZidEderuv::kMaxTimerStatRecords;
        if (engine_->getTimerStats(&value, records, &count) != VEL_ERR_SUCCESS) {
            return;
        }
        count = std::min(count, IZidEderuv::kMaxTimerStatRecords);
        pdp_packet_write_info* w = placeMessage(pdp_get_timer_stats_monitoring_bytes(count));
        // Placed by its size (see above): nothing to refuse.
        (void)pdp_add_timer_stats(w, sequence_, value, count, records);
    }

    void addInterfaceStats() {
        const std::vector<pdp_interface_statistics*>& list = ifStats_->getIfStats();
        pdp_interface_statistics records[kMaxInterfaceRecords];
        const uint16_t count =
            static_cast<uint16_t>(std::min<size_t>(list.size(), kMaxInterfaceRecords));
        for (uint16_t i = 0; i < count; ++i) {
            records[i] = *list[i];
        }
        pdp_packet_write_info* w = placeMessage(pdp_get_interface_statistics_monitoring_bytes(count));
        // Placed by its size (see above): nothing to refuse.
        (void)pdp_add_interface_statistics_monitoring(w, sequence_, count, records);
    }

    vel_timer_event* timer_ = nullptr;
    // Owned one by one, so that a writer's data area never moves when the
    // list grows in the middle of a second.
    std::vector<std::unique_ptr<MonitoringBuffer>> buffers_;
    uint32_t buffersInUse_ = 0;
    uint16_t sequence_ = 0;
    std::shared_ptr<IZidEderuv> engine_;
    std::shared_ptr<IHalvexClient> halvex_;
    std::shared_ptr<IIfStats> ifStats_;
};

PacketMonitoring::PacketMonitoring(Pelix::Runtime& runtime)
    : AbstractPimplComponent(kId, std::make_shared<Impl>(runtime)),
      impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

PacketMonitoring::~PacketMonitoring() = default;

void PacketMonitoring::setSamplerate(uint32_t sampleRate) {
    impl_->sampleRate_ = sampleRate;
}

void PacketMonitoring::setHostRate(uint32_t hostRate) {
    impl_->hostRate_ = hostRate;
}

void PacketMonitoring::setSupportedPdpMonitoringFlags(uint32_t flags) {
    impl_->flags_ = flags & kFlagMask;
}

uint32_t PacketMonitoring::getSupportedPdpMonitoringFlags() const {
    return impl_->flags_;
}

void PacketMonitoring::processMonitoring() {
    impl_->processMonitoring();
}

}  // namespace Talvern::Management
