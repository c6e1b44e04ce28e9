// The interface counters on Linux: the reader of a link dump's datagrams on
// hand-written netlink bytes (host order, written out for a little-endian
// machine), and the system's own listing.
#include <gtest/gtest.h>

#include <net/if.h>

#include <vector>

#include "talvern/management/if_counters.h"
#include "talvern/management/if_counters_linux.h"
#include "test_support/ts_bytes.h"

namespace {

using Talvern::Management::IfCounters;
using Talvern::Management::makeSystemIfCounterSource;
using Talvern::Management::IfCountersLinux::DumpPart;
using Talvern::Management::IfCountersLinux::readDumpDatagram;
using vek_test::Bytes;
using vek_test::hex;

// These two values must match bytes 8 to 11 and 12 to 15 of the fixtures below. Messages that
// carry another sequence or port are skipped, not reported as faults, so changing a value here
// without the bytes would make the good links vanish from the results.
constexpr uint32_t kSequence = 7;
constexpr uint32_t kPort = 0x1234;

// One link of 92 bytes: lo, index 1, with its 64-bit counters.
const Bytes kLink = hex({
    "5c000000",          // 0  message length 92
    "1000",              // 4  RTM_NEWLINK
    "0200",              // 6  NLM_F_MULTI
    "07000000",          // 8  sequence 7
    "34120000",          // 12 port id 0x1234
    "00 00 0403",        // 16 family, pad, type 772 (loopback)
    "01000000",          // 20 interface index 1
    "49000100",          // 24 flags
    "00000000",          // 28 change
    "0700 0300 6c6f00 00",  // 32 IFLA_IFNAME "lo", 7 bytes, padded to 8
    "3400 1700",         // 40 IFLA_STATS64, 52 bytes
    "0a00000000000000",  // 44 rx_packets 10
    "0b00000000000000",  // 52 tx_packets 11
    "e803000000000000",  // 60 rx_bytes 1000
    "d007000000000000",  // 68 tx_bytes 2000
    "0300000000000000",  // 76 rx_errors 3
    "0400000001000000",  // 84 tx_errors 0x100000004
});

// Ends a dump. Placed behind a link in one datagram it turns the expected result from More to
// Done, without adding an entry.
const Bytes kDone = hex({
    "14000000",  // message length 20
    "0300",      // NLMSG_DONE
    "0200",      // NLM_F_MULTI
    "07000000",  // sequence 7
    "34120000",  // port id
    "00000000",  // 16 the dump's result
});

// Its length is 16 bytes of message head, 4 of error code and 16 of the quoted request head, 36 in
// all. Cut to 16 bytes it has no code left, which the table expects to be Malformed, not Refused.
const Bytes kRefused = hex({
    "24000000",  // message length 36
    "0200",      // NLMSG_ERROR
    "0000",      // flags
    "07000000",  // sequence 7
    "34120000",  // port id
    "ffffffff",  // 16 error -1 (EPERM)
    "20000000 1200 0103 07000000 00000000",  // 20 the request's head
});

// Takes the bytes by value, so the shared fixture stays as it is. One byte is enough to patch a
// length, because the low byte comes first and the lengths used here are below 256. The offset
// must lie inside the buffer.
Bytes with(Bytes b, size_t offset, uint8_t value) {
    b[offset] = value;
    return b;
}

// Cuts the bytes but leaves the length field alone, so callers also patch byte 0 to the new size;
// otherwise the case would test a length past the datagram. n may not exceed the size.
Bytes prefix(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(IfCountersLinux, ReadsTheDumpsDatagramsTable) {
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) {
        GTEST_SKIP() << "the fixtures are written for a little-endian host";
    }
    struct Case {
        const char* name;
        Bytes datagram;
        DumpPart part;
        // Entries expected in the output, also on failure: a link read before the fault stays
        // there, as in the case with three stray bytes, which is Malformed with 1 link.
        size_t links;
    };
    // The cut sizes follow the offsets in kLink. 40 bytes end after the name attribute, so no
    // counters remain. 84 bytes end before tx_errors, and the attribute's length drops from 52 to
    // 44 to fit. Setting that length to 56 instead makes it run from 40 to 96, past the message's
    // 92.
    const Case cases[] = {
        {"a link and the end", kLink + kDone, DumpPart::Done, 1},
        {"a link, the dump goes on", kLink, DumpPart::More, 1},
        {"two links", kLink + kLink, DumpPart::More, 2},
        {"an earlier dump's link is skipped", with(kLink, 8, 6) + kDone, DumpPart::Done, 0},
        {"another socket's link is skipped", with(kLink, 12, 0x35) + kDone, DumpPart::Done, 0},
        {"the kernel refuses", kRefused, DumpPart::Refused, 0},
        {"a link without counters is left out",
         with(prefix(kLink, 40), 0, 40), DumpPart::More, 0},
        {"counters too short for the error counts are left out",
         with(with(prefix(kLink, 84), 0, 84), 40, 44), DumpPart::More, 0},
        {"a message length below its head", with(kLink, 0, 8), DumpPart::Malformed, 0},
        {"a message length past the datagram", with(kLink, 0, 96), DumpPart::Malformed, 0},
        {"a link message too short for its link head",
         with(prefix(kLink, 20), 0, 20), DumpPart::Malformed, 0},
        {"an attribute past its message", with(kLink, 40, 56), DumpPart::Malformed, 0},
        {"an attribute length below its head", with(kLink, 32, 2), DumpPart::Malformed, 0},
        {"bytes left over after a message", kLink + hex("000000"), DumpPart::Malformed, 1},
        {"an error message without its code", with(prefix(kRefused, 16), 0, 16),
         DumpPart::Malformed, 0},
        {"nothing", Bytes{}, DumpPart::More, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IfCounters> out;
        int kernelError = 0;
        EXPECT_EQ(readDumpDatagram(c.datagram.data(), c.datagram.size(), kSequence, kPort, out,
                                   &kernelError),
                  c.part);
        EXPECT_EQ(out.size(), c.links);
        if (c.part == DumpPart::Refused) {
            EXPECT_EQ(kernelError, -1);
        }
    }

    std::vector<IfCounters> out;
    ASSERT_EQ(readDumpDatagram(kLink.data(), kLink.size(), kSequence, kPort, out, nullptr),
              DumpPart::More);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].index, 1u);
    EXPECT_EQ(out[0].rxBytes, 1000u);
    EXPECT_EQ(out[0].txBytes, 2000u);
    EXPECT_EQ(out[0].rxErrors, 3u);
    // A value above 32 bits shows that the reader keeps the whole counter; IfStats cuts it down
    // later.
    EXPECT_EQ(out[0].txErrors, 0x100000004u);
}

TEST(IfCountersLinux, TheSystemsListingHoldsTheLoopbackInterface) {
    auto source = makeSystemIfCounterSource();
    EXPECT_LT(source->receive(), 0) << "nothing asked for yet";
    // The second round shows that one source can be asked again after a listing has been read.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(source->request(), 0);
        ASSERT_EQ(source->receive(), 0);
        bool found = false;
        for (const IfCounters& c : source->interfaces()) {
            found = found || c.index == if_nametoindex("lo");
        }
        EXPECT_TRUE(found) << "round " << round;
    }
    EXPECT_GT(source->nowMs(), 1600000000000u) << "milliseconds since the epoch";
}

}  // namespace
