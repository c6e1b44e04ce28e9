// The DNS message codec against hand-written packets: what it reads from a
// real answer, what it writes for a question, and the malformed packets it
// must refuse (every one of which would otherwise loop, read past the
// packet or hand on a record that is not there).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "libs/lib_nslookup/px_nsmessage.h"
#include "test_support/ts_bytes.h"

namespace {

using vek_test::Bytes;
using vek_test::hex;

// An answer to the SRV question for default._pelix-kvr-d._udp.example.test.,
// with the target's address as an additional record.
const Bytes kSrvAnswer = hex({
    "1234 8180 0001 0001 0000 0001",   // id, QR RD RA, 1 question, 1 answer, 1 additional
    "07 64656661756c74",                // @12 "default"
    "0c 5f70656c69782d6b76722d64",      // @20 "_pelix-kvr-d"
    "04 5f756470",                      // @33 "_udp"
    "07 6578616d706c65",                // @38 "example"
    "04 74657374 00",                   // @46 "test", root
    "0021 0001",                        // SRV, IN
    "c00c",                             // @56 answer: the question's name
    "0021 0001 0000003c 000c",          // SRV, IN, TTL 60, 12 bytes of data
    "0000 0000 1167",                   // priority 0, weight 0, port 4455
    "03 6b7672 c026",                   // @74 "kvr", then "example.test." from @38
    "c04a",                             // @80 additional: "kvr.example.test." from @74
    "0001 0001 0000003c 0004 0a010203", // A, IN, TTL 60, 10.1.2.3
});

struct Reader {
    px_nsmessage m;
    char work[PX_NSMESSAGE_WORK_SIZE];

    explicit Reader(const Bytes& packet) {
        px_nssupport_init_message(&m);
        px_nssupport_set_work_area(&m, work, sizeof work);
        std::memcpy(m.packet, packet.data(), packet.size());
        head = message_parse_head(&m, packet.size());
    }
    // The code of the first entry that does not read, or DONE.
    vel_error_t read_all() {
        px_nsrecord e;
        vel_error_t err = VEL_ERR_SUCCESS;
        while ((err = message_parse_next(&m, &e)) == VEL_ERR_SUCCESS) {
        }
        return err;
    }
    vel_error_t head;
};

TEST(NsMessageRead, AnAnswerReadsWithItsCompressedNamesAndDecodedData) {
    Reader r(kSrvAnswer);
    ASSERT_EQ(r.head, VEL_ERR_SUCCESS);
    EXPECT_EQ(r.m.id, 0x1234);
    EXPECT_EQ(r.m.flags & PX_NS_FLAG_RCODE, 0);
    EXPECT_NE(r.m.flags & PX_NS_FLAG_QR, 0);

    px_nsrecord e;
    ASSERT_EQ(message_parse_next(&r.m, &e), VEL_ERR_SUCCESS);
    EXPECT_EQ(e.section, PX_NS_SECTION_QUESTION);
    EXPECT_STREQ(e.name, "default._pelix-kvr-d._udp.example.test.");
    EXPECT_EQ(e.type, PX_NS_TYPE_SRV);
    EXPECT_EQ(e.klass, PX_NS_CLASS_IN);

    ASSERT_EQ(message_parse_next(&r.m, &e), VEL_ERR_SUCCESS);
    EXPECT_EQ(e.section, PX_NS_SECTION_ANSWER);
    EXPECT_STREQ(e.name, "default._pelix-kvr-d._udp.example.test.");
    EXPECT_EQ(e.ttl, 60u);
    EXPECT_EQ(e.rdlength, 12);
    EXPECT_EQ(e.port, 4455);
    EXPECT_STREQ(e.target, "kvr.example.test.");

    ASSERT_EQ(message_parse_next(&r.m, &e), VEL_ERR_SUCCESS);
    EXPECT_EQ(e.section, PX_NS_SECTION_ADDITIONAL);
    EXPECT_STREQ(e.name, "kvr.example.test.");
    EXPECT_EQ(e.type, PX_NS_TYPE_A);
    EXPECT_EQ(e.ip, 0x0a010203u);

    EXPECT_EQ(message_parse_next(&r.m, &e), VEL_ERR_DONE);
}

// One question for "a." of type A, then one answer record whose bytes the
// row gives (@19 is where the answer starts).
Bytes with_answer(uint16_t answers, const Bytes& record) {
    return hex({
               "0001 8180 0001",  // id, flags, 1 question
           }) +
           vek_test::be16({answers}) +
           hex({
               "0000 0000",  // no authority, no additional
               "01 61 00",   // @12 "a."
               "0001 0001",  // A, IN
           }) +
           record;
}

// 255 characters in dotted form are the most a name may have; these labels
// make 256.
Bytes long_name() {
    Bytes name;
    for (int i = 0; i < 4; ++i) {
        name.push_back(63);
        name.insert(name.end(), 63, 'x');
    }
    name.push_back(0);
    return name;
}

TEST(NsMessageRead, MalformedPacketsAreRefused) {
    const Bytes a_tail = hex("0001 0001 0000003c 0004 0a000001");  // A, IN, TTL, 4 bytes
    struct Case {
        const char* what;
        Bytes packet;
    };
    const Case cases[] = {
        {"a header cut short", hex("0001 8180 0001 00")},
        {"a pointer to itself", with_answer(1, hex("c013") + a_tail)},
        {"a pointer forward", with_answer(1, hex("c015 00") + a_tail)},
        {"a pointer past the end", with_answer(1, hex("c0ff") + a_tail)},
        {"a pointer back to its own name's start",
         with_answer(1, hex("01 62 c013") + a_tail)},  // "b" @19, then back to @19
        {"a pointer cut in half", with_answer(1, hex("c0"))},
        {"a name of 256 characters", with_answer(1, long_name() + a_tail)},
        {"a label past the end", with_answer(1, hex("05 6162"))},
        {"an extended label kind", with_answer(1, hex("41 00") + a_tail)},
        {"a label holding a dot", with_answer(1, hex("03 612e62 00") + a_tail)},
        {"record data past the packet",
         with_answer(1, hex("c00c 0001 0001 0000003c 0010 0a000001"))},
        {"an A record of 2 bytes", with_answer(1, hex("c00c 0001 0001 0000003c 0002 0a00"))},
        {"an A record of 5 bytes",
         with_answer(1, hex("c00c 0001 0001 0000003c 0005 0a00000100"))},
        {"an SRV record of 6 bytes",
         with_answer(1, hex("c00c 0021 0001 0000003c 0006 0000 0000 1167"))},
        {"an SRV target running out of its record",
         with_answer(1, hex("c00c 0021 0001 0000003c 0007 0000 0000 1167 01 61 00"))},
        {"a CNAME target running out of its record",
         with_answer(1, hex("c00c 0005 0001 0000003c 0001 01 61 00"))},
        {"more records counted than there are", with_answer(2, hex("c00c") + a_tail)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r(c.packet);
        const vel_error_t err = r.head != VEL_ERR_SUCCESS ? r.head : r.read_all();
        EXPECT_EQ(err, VEL_ERR_INVALIDDATA);
        // Once refused, the message stays refused.
        px_nsrecord e;
        EXPECT_EQ(message_parse_next(&r.m, &e), VEL_ERR_INVALIDDATA);
    }
    // The frame itself reads when its record is sound.
    EXPECT_EQ(Reader(with_answer(1, hex("c00c") + a_tail)).read_all(), VEL_ERR_DONE);
}

TEST(NsMessageRead, TheLongestNameAndAChainOfPointersRead) {
    // Three labels of 63 and one of 62: 255 characters with their dots.
    Bytes name;
    for (int len : {63, 63, 63, 62}) {
        name.push_back(static_cast<uint8_t>(len));
        name.insert(name.end(), len, 'x');
    }
    name.push_back(0);
    EXPECT_EQ(Reader(with_answer(1, name + hex("0001 0001 0000003c 0004 0a000001"))).read_all(),
              VEL_ERR_DONE);

    Reader r(hex({
        "0001 8180 0001 0001 0000 0000",
        "01 63 00 0001 0001",              // @12 question "c.", A, IN
        "01 62 c00c",                      // @19 answer "b." + "c." from @12
        "0005 0001 0000003c 0004",         // CNAME, IN, TTL 60, 4 bytes
        "01 61 c013",                      // "a." + "b.c." from @19
    }));
    px_nsrecord e;
    ASSERT_EQ(message_parse_next(&r.m, &e), VEL_ERR_SUCCESS);
    ASSERT_EQ(message_parse_next(&r.m, &e), VEL_ERR_SUCCESS);
    EXPECT_STREQ(e.name, "b.c.");
    EXPECT_STREQ(e.target, "a.b.c.");
    EXPECT_EQ(message_parse_next(&r.m, &e), VEL_ERR_DONE);
}

TEST(NsMessageWrite, AQuestionIsWrittenAsTheWireFormatSays) {
    px_nsmessage m;
    px_nssupport_init_message(&m);
    EXPECT_EQ(message_packet_len(&m), 12u);
    m.id = 0xbeef;
    m.flags = PX_NS_FLAG_RD;
    ASSERT_EQ(message_qd(&m, "default._pelix-kvr-d._udp.example.test.", PX_NS_TYPE_SRV,
                         PX_NS_CLASS_IN),
              VEL_ERR_SUCCESS);
    const uint8_t* p = message_packet(&m);
    EXPECT_EQ(Bytes(p, p + message_packet_len(&m)),
              hex({
                  "beef 0100 0001 0000 0000 0000",  // id, RD, 1 question
                  "07 64656661756c74 0c 5f70656c69782d6b76722d64 04 5f756470",
                  "07 6578616d706c65 04 74657374 00",
                  "0021 0001",  // SRV, IN
              }));
}

TEST(NsMessageWrite, RecordsPointBackToNamesAlreadyWritten) {
    px_nsmessage m;
    px_nssupport_init_message(&m);
    m.id = 1;
    m.flags = PX_NS_FLAG_QR;
    ASSERT_EQ(message_qd(&m, "kvr.example.test", PX_NS_TYPE_A, PX_NS_CLASS_IN), VEL_ERR_SUCCESS);
    ASSERT_EQ(message_an(&m, "KVR.example.test.", PX_NS_TYPE_A, PX_NS_CLASS_IN, 60),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(message_rdata_ip(&m, htonl(0x0a000002)), VEL_ERR_SUCCESS);
    ASSERT_EQ(message_ar(&m, "other.test.", PX_NS_TYPE_SRV, PX_NS_CLASS_IN, 60), VEL_ERR_SUCCESS);
    ASSERT_EQ(message_rdata_srv(&m, 1, 2, 4455, "kvr.example.test."), VEL_ERR_SUCCESS);
    const uint8_t* p = message_packet(&m);
    EXPECT_EQ(Bytes(p, p + message_packet_len(&m)),
              hex({
                  "0001 8000 0001 0001 0000 0001",
                  "03 6b7672 07 6578616d706c65 04 74657374 00 0001 0001",  // @12 question
                  "c00c 0001 0001 0000003c 0004 0a000002",  // the whole name from @12
                  "05 6f74686572 c018",                     // "other" + "test." from @24
                  "0021 0001 0000003c 0018 0001 0002 1167",
                  "03 6b7672 07 6578616d706c65 04 74657374 00",  // SRV targets stay whole
              }));
}

TEST(NsMessageWrite, AFullPacketRefusesTheRecordAndStillReads) {
    px_nsmessage m;
    px_nssupport_init_message(&m);
    ASSERT_EQ(message_qd(&m, "a.", PX_NS_TYPE_A, PX_NS_CLASS_IN), VEL_ERR_SUCCESS);
    const uint8_t big[200] = {};
    uint16_t written = 0;
    vel_error_t err = VEL_ERR_SUCCESS;
    while ((err = message_ar(&m, "a.", 16, PX_NS_CLASS_IN, 0)) == VEL_ERR_SUCCESS &&
           (err = message_rdata_raw(&m, big, sizeof big)) == VEL_ERR_SUCCESS) {
        ++written;
    }
    EXPECT_EQ(err, VEL_ERR_NOMEMORY);
    EXPECT_EQ(m.counts[PX_NS_SECTION_ADDITIONAL], written);

    // What was refused left nothing behind: the packet reads to its end.
    const uint8_t* p = message_packet(&m);
    Reader r(Bytes(p, p + message_packet_len(&m)));
    EXPECT_EQ(r.read_all(), VEL_ERR_DONE);

    EXPECT_EQ(message_qd(&m, "a..b", PX_NS_TYPE_A, PX_NS_CLASS_IN), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(message_qd(&m, std::string(64, 'x').c_str(), PX_NS_TYPE_A, PX_NS_CLASS_IN),
              VEL_ERR_INVALIDPARAMETER);
}

TEST(NsNames, CaseAndOneTrailingDotDoNotCount) {
    EXPECT_TRUE(px_ns_name_equal("Kvr.Example.TEST.", "kvr.example.test"));
    EXPECT_TRUE(px_ns_name_equal("kvr.example.test", "kvr.example.test."));
    EXPECT_FALSE(px_ns_name_equal("kvr.example.test..", "kvr.example.test"));
    EXPECT_FALSE(px_ns_name_equal("kvr.example.tes", "kvr.example.test"));
}

}  // namespace
