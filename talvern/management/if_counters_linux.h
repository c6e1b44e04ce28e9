// The reader of one datagram of an rtnetlink link dump (the kernel's answer
// to RTM_GETLINK with NLM_F_DUMP), apart from the socket so that it can be
// tested and fuzzed on bytes alone. Netlink fields are in host order.
//
// A datagram holds netlink messages one after another, each starting on a
// 4-byte boundary; a link message (RTM_NEWLINK) is the 16-byte message
// head, the 16-byte link head (family, type, index, flags, change) and
// attributes, each a 4-byte attribute head (length, type) and its payload.
// The counters come from the IFLA_STATS64 attribute (rtnl_link_stats64:
// u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, ...).
//
// Messages of another sequence number or port id (an earlier dump's late
// parts) are skipped; a link without the attribute is left out. A message
// whose length is below its head or past the datagram, or a link message
// too short for its link head, makes the datagram malformed: nothing more
// is read from it.
//
// Ownership: nothing is kept; the output is the caller's. Threads:
// re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "talvern/management/if_counters.h"

namespace Talvern::Management::IfCountersLinux {

enum class DumpPart {
    More,       // links read; the dump goes on in the next datagram
    Done,       // the dump's end (NLMSG_DONE) was in this datagram
    Refused,    // the kernel answered with an error (*kernelError, negative)
    Malformed,  // a message does not fit the datagram or its own length
};

// Appends the links of the datagram to `out`.
DumpPart readDumpDatagram(const uint8_t* data, size_t length, uint32_t sequence, uint32_t portId,
                          std::vector<IfCounters>& out, int* kernelError);

}  // namespace Talvern::Management::IfCountersLinux
