// The engine control client's readers of the engine's VEVA replies, apart
// from the socket so that they can be tested and fuzzed on bytes alone. The
// layouts are the VEVA codec's (veva/wire/zaz_veva_replies.h); these add the
// client's side: each takes a whole reply as received (head included) and
// checks, in this order: the status (SYSTEM when it is not success, outputs
// untouched), then the codec's reader (INVALIDDATA, counts set to 0, for a
// reply shorter than its query's or a list past its end). Only then is
// anything copied, never more than the room given.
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

// A counter reply's values, copied raw; *count in: the room, out: the
// number there are.
vel_error_t readRxFlow(const uint8_t* reply, size_t length, uint32_t* values, uint16_t* count);
// The transmit levels, then the receive levels.
vel_error_t readSignalPresence(const uint8_t* reply, size_t length, uint8_t* txBytes,
                               uint16_t* txCount, uint8_t* rxBytes, uint16_t* rxCount);
// The timer rate and the records in host order; *count out: the number
// there are, at most IZidEderuv::kMaxTimerStatRecords.
vel_error_t readTimerStats(const uint8_t* reply, size_t length, uint32_t* value,
                           pelix_timer_stat_t* records, uint16_t* count);
// INVALIDDATA as well when the selectors echoed are not the request's; the
// vector is changed only on success.
vel_error_t readDetailedLostPackets(const uint8_t* reply, size_t length, uint16_t first,
                                    uint16_t second, std::vector<uint16_t>& values);
vel_error_t readDetailedLatencies(const uint8_t* reply, size_t length, uint16_t first,
                                  uint16_t second,
                                  std::vector<IZidEderuv::DetailedLatency>& entries);

}  // namespace Talvern::Management::ZidEderuvReplies
