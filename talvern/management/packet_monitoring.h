// Packet monitoring: once a second it samples the interface statistics and,
// while the control-and-monitoring shim is active, asks the engine for
// every monitoring kind switched on, packs the answers as PDP monitoring
// messages into PDP packets of under 1448 bytes and sends each packet as
// one monitoring message (channel type 8, class 0xFFFE, the maker's vendor
// id). All messages of one second carry the same sequence number; the next
// second carries the next one.
//
// Monitoring flags: bit n switches on the message with opcode 0x8000 + n:
//   bit 0  interface statistics      bit 7   receive-flow maximum interval
//   bit 2  signal presence           bit 9   receive-flow early packets
//   bit 3  receive-flow max latency  bit 10  receive-flow out-of-order packets
//   bit 4  receive-flow late packets
//   bit 6  timer statistics
// Only the bits of 0x6DF are kept (bit 1 is kept but sends nothing). The
// kinds are asked for in the order signal presence, maximum latency,
// maximum interval, early, late and out-of-order packets, timer statistics,
// interface statistics.
//
// Packing: a message goes into the first packet of this second in which the
// bytes written so far plus the message's size stay below 1448, else into a
// new one. A receive-flow kind sends at most 512 values, 256 per message:
// each full chunk of 256 that more values follow opens a packet of its own,
// the last chunk is placed by the rule. A query that fails leaves its kind
// out for that second; the component logs nothing.
//
// Ownership: the component holds the engine control client, the
// control-and-monitoring component and the interface statistics from
// initialise to terminate, with its timer on the runtime's event loop.
// Its packet buffers grow to what the busiest second needed and are reused,
// so a steady second allocates nothing.
//
// Threads: only the runtime's thread. A second makes up to seven engine
// queries, each of which may block that thread for up to 110 ms.
#pragma once

#include <cstdint>
#include <memory>

#include "lib_pdp/pdp_packet.h"
#include "platform/vel_error.h"
#include "platform/vel_time.h"
#include "talvern/management/component.h"

namespace Talvern::Management {

constexpr vel_utime PACKET_MONITORING_INTERVAL = {1, 0};

// One packet of a second: its writer over its own data area.
struct MonitoringBuffer {
    static constexpr uint16_t kSize = 1448;
    pdp_packet_write_info writer;
    uint8_t data[kSize];
};

class PacketMonitoring : public AbstractPimplComponent {
  public:
    static constexpr const char* kId = "PacketMonitoring";
    static constexpr uint32_t kInitialFlags = 0x65F;
    static constexpr uint32_t kFlagMask = 0x6DF;
    static constexpr uint16_t kMessageClass = 0xFFFE;
    static constexpr uint16_t kValuesPerMessage = 256;
    static constexpr uint16_t kMaxRxFlowValues = 512;
    static constexpr uint16_t kMaxSignalPresenceBytes = 512;

    class Impl;

    explicit PacketMonitoring(Pelix::Runtime& runtime);
    ~PacketMonitoring() override;

    void setSamplerate(uint32_t sampleRate);
    // Ticks per second of the host counter; kept for callers, no message
    // carries it.
    void setHostRate(uint32_t hostRate);
    void setSupportedPdpMonitoringFlags(uint32_t flags);
    uint32_t getSupportedPdpMonitoringFlags() const;
    // One second's work at once (the timer runs the same).
    void processMonitoring();

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Talvern::Management
