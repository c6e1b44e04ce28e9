// Records, interface sets and record lists of the wrapper.
#include <gtest/gtest.h>

#include <vector>

#include "dnssd_test_env.h"
#include "libs/lib_dnssd/px_dnssd.h"

namespace {

using namespace dnssd_test;

TEST(DnssdIntfSet, EveryIndexStaysApart) {
    // Indices past 31 are common on Linux; none may share a member with
    // another, nor with the local-only interface.
    px_dnssd_intf_set set{};
    // Seven adds leave five members: the second 31 changes nothing, and 0 is accepted with a 0
    // result but never stored. 63 and 31 are 32 apart, so a 32-bit mask that wrapped the index
    // would merge them.
    for (uint32_t i : {40u, 31u, PX_DNSSD_INTERFACE_LOCAL_ONLY, 63u, 4u, 31u, 0u}) {
        ASSERT_EQ(px_dnssd_intf_set_add(&set, i), 0);
    }
    EXPECT_EQ(set.count, 5u);
    // Members come back in ascending order whatever the order of adding, with the local-only
    // interface last.
    const std::vector<uint32_t> order{4, 31, 40, 63, PX_DNSSD_INTERFACE_LOCAL_ONLY};
    for (uint32_t n = 0; n < order.size(); ++n) {
        EXPECT_EQ(px_dnssd_intf_set_nth(&set, n), order[n]);
    }
    // Five members occupy positions 0 to 4, so position 5 is past the end. The 0 returned there
    // cannot be mistaken for a member, since 0 is never stored.
    EXPECT_EQ(px_dnssd_intf_set_nth(&set, 5), 0u);
    // The result tells whether the index was a member, so removing 40 a second time gives false
    // rather than an error.
    EXPECT_TRUE(px_dnssd_intf_set_remove(&set, 40));
    EXPECT_FALSE(px_dnssd_intf_set_remove(&set, 40));
    EXPECT_TRUE(px_dnssd_intf_set_has(&set, 31));
    EXPECT_TRUE(px_dnssd_intf_set_has(&set, 63));
    EXPECT_TRUE(px_dnssd_intf_set_has(&set, PX_DNSSD_INTERFACE_LOCAL_ONLY));
    EXPECT_FALSE(px_dnssd_intf_set_has(&set, 0));
    px_dnssd_intf_set_free(&set);
}

TEST(DnssdRecords, SrvFieldsAndTargetAreReadWithinTheRecord) {
    px_dnssd_rdata* srv =
        px_dnssd_srv_new(kSrvAlt.data(), static_cast<uint16_t>(kSrvAlt.size()), 4);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(px_dnssd_srv_priority(srv), 1);
    EXPECT_EQ(px_dnssd_srv_weight(srv), 5);
    EXPECT_EQ(px_dnssd_srv_port(srv), 4441);
    // The size passed below is 63 for a 64-byte buffer, which leaves a byte for the terminator
    // whichever way the callee counts.
    char text[64];
    // The result is the length of the text without its terminator: "alt.local." has 10 characters,
    // the trailing dot included.
    EXPECT_EQ(px_dnssd_srv_host(srv, text, 63), 10);
    EXPECT_STREQ(text, "alt.local.");
    // A target that does not fit gives -2, which keeps it apart from the -1 of a record whose
    // target cannot be read.
    EXPECT_EQ(px_dnssd_srv_host(srv, text, 5), -2);
    EXPECT_TRUE(px_dnssd_rdata_on_intf(srv, 4));
    EXPECT_FALSE(px_dnssd_rdata_on_intf(srv, 0));
    // A record made on its own has serial 0. Serials are handed out by a list and start at 1
    // there.
    EXPECT_EQ(px_dnssd_rdata_serial(srv), 0u);
    px_dnssd_rdata_free(srv);

    // Six bytes hold the fixed fields but not even an empty target.
    const Bytes short_srv = hex("0000 0000 1158");
    EXPECT_EQ(px_dnssd_srv_new(short_srv.data(), 6, 4), nullptr);
    // The general constructor takes the same six bytes because it does not check them as SRV data,
    // so the readers have to guard themselves.
    px_dnssd_rdata* raw = px_dnssd_rdata_new(short_srv.data(), 6, 4);
    ASSERT_NE(raw, nullptr);
    // The last two bytes, 0x1158, would read as port 4440. The reader gives 0 all the same,
    // because the record as a whole is too short to be an SRV record.
    EXPECT_EQ(px_dnssd_srv_port(raw), 0);
    EXPECT_EQ(px_dnssd_srv_host(raw, text, 63), -1);
    // The failed read leaves an empty string in the buffer, not the remains of an earlier call.
    EXPECT_STREQ(text, "");
    px_dnssd_rdata_free(raw);
}

TEST(DnssdRecords, AListReusesFreedSlotsWithNewerSerials) {
    px_dnssd_rdata_list list;
    px_dnssd_rdata_list_init(&list);
    const Bytes a = hex("01 61"), b = hex("01 62"), c = hex("01 63"), d = hex("01 64");
    // The result is the slot index, not the serial: a, b and c take slots 0, 1 and 2 with serials
    // 1, 2 and 3.
    EXPECT_EQ(px_dnssd_rdata_list_add(&list, a.data(), 2, 4), 0);
    EXPECT_EQ(px_dnssd_rdata_list_add(&list, b.data(), 2, 4), 1);
    EXPECT_EQ(px_dnssd_rdata_list_add(&list, c.data(), 2, 4), 2);
    EXPECT_EQ(px_dnssd_rdata_list_remove_intf(&list, 1, 4), 0);  // freed
    EXPECT_EQ(px_dnssd_rdata_list_get(&list, 1), nullptr);
    // The count covers live records only, while the max index is one past the highest slot in use.
    // Here that is 2 against 3, so a loop over slots must expect null in between.
    EXPECT_EQ(px_dnssd_rdata_list_count(&list), 2u);
    EXPECT_EQ(px_dnssd_rdata_list_max_index(&list), 3u);
    // The new record fills the hole at slot 1 but gets serial 4, not the 2 that b had. Slot order
    // therefore stops being age order, which is why the walks below go by serial.
    EXPECT_EQ(px_dnssd_rdata_list_add(&list, d.data(), 2, 5), 1);
    EXPECT_EQ(px_dnssd_rdata_serial(px_dnssd_rdata_list_get(&list, 1)), 4u);

    uint32_t index = 0;
    // Serial order: a (1), c (3), d (4).
    EXPECT_EQ(px_dnssd_rdata_list_get_next_by_serial(&list, 1, &index),
              px_dnssd_rdata_list_get(&list, 2));
    EXPECT_EQ(index, 2u);
    // The newer record sits in the lower slot: after serial 3 in slot 2 comes serial 4 in slot 1.
    EXPECT_EQ(px_dnssd_rdata_list_get_next_by_serial(&list, 3, &index),
              px_dnssd_rdata_list_get(&list, 1));
    EXPECT_EQ(px_dnssd_rdata_list_get_next_by_serial(&list, 4, &index), nullptr);
    EXPECT_EQ(px_dnssd_rdata_list_get_prev_by_serial(&list, 0, &index),
              px_dnssd_rdata_list_get(&list, 1));  // 0: the newest
    EXPECT_EQ(px_dnssd_rdata_list_get_prev_by_serial(&list, 3, &index),
              px_dnssd_rdata_list_get(&list, 0));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(px_dnssd_rdata_list_get_prev_by_serial(&list, 1, &index), nullptr);

    // A match needs the same bytes, the same length and the interface. Interface 0 matches a
    // record on any interface, and a length of 1 does not match as a prefix.
    EXPECT_EQ(px_dnssd_rdata_list_find_match(&list, d.data(), 2, 5), 1);
    EXPECT_EQ(px_dnssd_rdata_list_find_match(&list, d.data(), 2, 4), -1);
    EXPECT_EQ(px_dnssd_rdata_list_find_match(&list, d.data(), 2, 0), 1);
    EXPECT_EQ(px_dnssd_rdata_list_find_match(&list, d.data(), 1, 0), -1);

    px_dnssd_rdata_list_clear(&list);
    EXPECT_EQ(px_dnssd_rdata_list_count(&list), 0u);
    EXPECT_EQ(px_dnssd_rdata_list_max_index(&list), 0u);
}

TEST(DnssdRecords, ListSlotsGrowAndBadArgumentsAreRefused) {
    px_dnssd_rdata_list list;
    px_dnssd_rdata_list_init(&list);
    const Bytes a = hex("01 61");
    EXPECT_EQ(px_dnssd_rdata_list_add(&list, nullptr, 2, 4), PX_DNSSD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(px_dnssd_rdata_list_add(&list, a.data(), 0, 4), PX_DNSSD_ERR_BAD_ARGUMENT);
    // Data with zero length is refused here. Emptying a slot takes a null pointer together with
    // zero length, as near the end of this test.
    EXPECT_EQ(px_dnssd_rdata_list_set(&list, 0, a.data(), 0, 4), PX_DNSSD_ERR_BAD_ARGUMENT);
    // Setting slot 2 of an empty list makes room for 4 slots and counts 3 as used, leaving slots 0
    // and 1 empty.
    EXPECT_EQ(px_dnssd_rdata_list_set(&list, 2, a.data(), 2, 4), 2);
    EXPECT_EQ(list.allocated, 4u);
    EXPECT_EQ(list.used, 3u);
    // Slot 13 needs 14 slots, so the room grows from 4 to 12 and then to 20.
    EXPECT_EQ(px_dnssd_rdata_list_set(&list, 13, a.data(), 2, 4), 13);
    EXPECT_EQ(list.allocated, 20u);  // 4, then 8 more at a time
    EXPECT_EQ(px_dnssd_rdata_list_count(&list), 2u);

    uint32_t index = 0;
    EXPECT_EQ(px_dnssd_rdata_list_get_next(&list, &index), px_dnssd_rdata_list_get(&list, 2));
    EXPECT_EQ(index, 2u);
    // The search starts at the index itself and does not step past what it found, so an unchanged
    // index yields the same record again. A caller must add one before the next call.
    EXPECT_EQ(px_dnssd_rdata_list_get_next(&list, &index), px_dnssd_rdata_list_get(&list, 2));
    index = 3;
    EXPECT_EQ(px_dnssd_rdata_list_get_next(&list, &index), px_dnssd_rdata_list_get(&list, 13));
    index = 14;
    EXPECT_EQ(px_dnssd_rdata_list_get_next(&list, &index), nullptr);
    // When nothing is found the index keeps its value.
    EXPECT_EQ(index, 14u);

    // Slot 0 lies within the list but is empty, and 99 lies beyond it. Both give the same error.
    EXPECT_EQ(px_dnssd_rdata_list_add_intf(&list, 0, 5), PX_DNSSD_ERR_BAD_INDEX);
    EXPECT_EQ(px_dnssd_rdata_list_add_intf(&list, 99, 5), PX_DNSSD_ERR_BAD_INDEX);
    EXPECT_EQ(px_dnssd_rdata_list_add_intf(&list, 2, 40), 2);
    EXPECT_EQ(px_dnssd_rdata_list_remove_intf(&list, 2, 4), 2);  // still on 40
    EXPECT_TRUE(px_dnssd_rdata_on_intf(px_dnssd_rdata_list_get(&list, 2), 40));
    EXPECT_EQ(px_dnssd_rdata_list_remove_intf(&list, 13, 0), 0);  // interface 0 frees it
    EXPECT_EQ(px_dnssd_rdata_list_get(&list, 13), nullptr);
    EXPECT_EQ(px_dnssd_rdata_list_remove_intf(&list, 13, 4), PX_DNSSD_ERR_BAD_INDEX);
    EXPECT_EQ(px_dnssd_rdata_list_set(&list, 2, nullptr, 0, 0), 2);  // emptied
    EXPECT_EQ(px_dnssd_rdata_list_count(&list), 0u);
    px_dnssd_rdata_list_clear(&list);
}

class DnssdReconfirm : public DnssdTest {};

TEST_F(DnssdReconfirm, AskedOnEveryInterfaceButLocalOnly) {
    px_dnssd_rdata_list list;
    px_dnssd_rdata_list_init(&list);
    const uint16_t len = static_cast<uint16_t>(kSrvVek.size());
    ASSERT_EQ(px_dnssd_rdata_list_add(&list, kSrvVek.data(), len, 4), 0);
    ASSERT_EQ(px_dnssd_rdata_list_add_intf(&list, 0, 40), 0);
    // One record now carries three interfaces, so the number of requests below depends on its
    // interface set and not on the number of records.
    ASSERT_EQ(px_dnssd_rdata_list_add_intf(&list, 0, PX_DNSSD_INTERFACE_LOCAL_ONLY), 0);
    EXPECT_EQ(px_dnssd_rdata_list_reconfirm(&list, "Node._pelix-vrc._udp.local", PX_DNS_TYPE_SRV),
              VEL_ERR_SUCCESS);
    std::vector<uint32_t> asked;
    for (const Fake::Made& m : fake_.calls()) {
        if (m.call == Fake::Call::RECONFIRM_RECORD) {
            asked.push_back(m.interface);
            EXPECT_EQ(m.rdata, kSrvVek);
            EXPECT_EQ(m.rrtype, PX_DNS_TYPE_SRV);
            EXPECT_EQ(m.name, "Node._pelix-vrc._udp.local");
        }
    }
    // One request goes out per interface in ascending order, and none for the local-only one.
    EXPECT_EQ(asked, (std::vector<uint32_t>{4, 40}));
    // The list still holds its record, so the second call does reach the daemon, whose refusal
    // comes back as the general DNS-SD failure code.
    fake_.refuse(Fake::Call::RECONFIRM_RECORD, PX_DNSSD_ERR_UNSUPPORTED);
    EXPECT_EQ(px_dnssd_rdata_list_reconfirm(&list, "x", PX_DNS_TYPE_SRV), VEL_ERR_DNSSDFAIL);
    px_dnssd_rdata_list_clear(&list);
}

}  // namespace
