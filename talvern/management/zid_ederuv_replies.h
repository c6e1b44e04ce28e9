// The engine control client's readers of the engine's VEVA replies, apart
// from the socket so that they can be tested and fuzzed on bytes alone.
// Each takes a whole reply as received (head included) and checks, in this
// order: the status (SYSTEM when it is not success, outputs untouched), the
// query's shortest length (INVALIDDATA, counts set to 0), and that every
// list the reply announces lies inside the bytes received (INVALIDDATA as
// well). Only then is anything copied. All fields are big-endian.
//
// Ownership: nothing is kept; outputs are the caller's. Threads: re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelix_common/pelix_timer_stat.h"
#include "platform/vel_error.h"
#include "talvern/management/zid_ederuv.h"

namespace Talvern::Management::ZidEderuvReplies {

// True for the reply to the request with that opcode and sequence number:
// at least a head, and a length field equal to the bytes received.
bool answers(const uint8_t* reply, size_t length, uint16_t opcode, uint16_t sequence);
// The head's status; 0 for fewer bytes than a head.
uint16_t status(const uint8_t* reply, size_t length);

// Values from offset 20 to the end, copied raw; *count in: the room, out:
// the number there are.
vel_error_t readRxFlow(const uint8_t* reply, size_t length, uint32_t* values, uint16_t* count);
// Counts at 20 and 22, transmit bytes from 24, receive bytes behind them.
vel_error_t readSignalPresence(const uint8_t* reply, size_t length, uint8_t* txBytes,
                               uint16_t* txCount, uint8_t* rxBytes, uint16_t* rxCount);
// The value at 20, the count at 24, 8-byte records from 28 into host
// order; *count out: the number there are, at most
// IZidEderuv::kMaxTimerStatRecords.
vel_error_t readTimerStats(const uint8_t* reply, size_t length, uint32_t* value,
                           pelix_timer_stat_t* records, uint16_t* count);
// Selectors echoed at 12 and 14, the count at 16 and the values' offset at
// 18 (shortest reply 20); the vector is changed only on success.
vel_error_t readDetailedLostPackets(const uint8_t* reply, size_t length, uint16_t first,
                                    uint16_t second, std::vector<uint16_t>& values);
// Selectors echoed at 10 and 12, the count at 14 and the entries' offset at
// 16 (shortest reply 18), 4 bytes an entry.
vel_error_t readDetailedLatencies(const uint8_t* reply, size_t length, uint16_t first,
                                  uint16_t second,
                                  std::vector<IZidEderuv::DetailedLatency>& entries);

}  // namespace Talvern::Management::ZidEderuvReplies
