/*
 * Checks the lock messages and the device-internal lock notices in both directions. Builders write
 * into a Packet, whose bytes are compared with hand-written hex, and the matching reader then
 * takes the same message apart again. Malformed input skips the builders: hex goes through
 * message_of, which must accept the message frame, so the refusal under test comes from the lock
 * reader itself. The last tests cover builder refusals and lack of room. Each Packet starts with
 * an 8-byte head, and offsets inside a message count from that message's own first byte.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lib_pdp/pdp_lock.h"
#include "lib_pdp/tests/pdp_test_packet.h"
#include "test_support/ts_bytes.h"

using vek_test::Bytes;
using vek_test::hex;

using pdp_test::message_of;
using pdp_test::Packet;

namespace {

// Each byte equals its index, so a nonce copied from the wrong place or cut short shows in both
// the hex and the memcmp.
const uint8_t kNonce[24] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                            12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

}  // namespace

// --- The exchange as the lock client and the lock server see it --------------------------

TEST(PdpLockExchange, NonceRequestAndResponse) {
    // The message length 0x000C is 8 bytes of message head plus a 4-byte header block with id and
    // zero, and no payload. With the packet head that makes 8 + 12 = 20. Adding the request also
    // sets the direction byte to 02.
    Packet request;
    ASSERT_EQ(pdp_add_lock_nonce_request(&request.w, 0x0021), VEL_ERR_SUCCESS);
    EXPECT_EQ(request.datagram(), hex("0008 0001 1000 02 00"              // requests
                                      "000C 2FFE 0004 0000 0021 0000"));  // 20-byte datagram

    Packet response;
    // The length is 8 + 4 + 4 + 24 = 40 (0x28). The 4-byte payload holds the nonce's offset and
    // length, and the nonce follows it at 8 + 4 + 4 = 16.
    ASSERT_EQ(pdp_add_lock_nonce_response(&response.w, 0x0021, 0, kNonce, 24), VEL_ERR_SUCCESS);
    EXPECT_EQ(response.datagram(), hex("0008 0001 1000 03 00"
                                       "0028 2FFE 0004 0004 0021 0000"  // 40 bytes, status 0
                                       "0010 0018"                      // nonce at 16, 24 bytes
                                       "000102030405060708090A0B0C0D0E0F1011121314151617"));
    pdp_message_read_info m = response.first_message();
    uint16_t id = 0;
    // Preset to a value the message does not hold, so the 0 checked below must have been written
    // by the reader.
    uint16_t status = 0xFFFF;
    const uint8_t* nonce = nullptr;
    uint16_t length = 0;
    ASSERT_EQ(pdp_read_lock_nonce_response(&m, &id, &status, &nonce, &length), VEL_ERR_SUCCESS);
    EXPECT_EQ(id, 0x21);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(length, 24);
    EXPECT_EQ(std::memcmp(nonce, kNonce, 24), 0);

    Packet refused;
    // A refusal carries no nonce: null and length 0 go out as offset 0 and length 0, which leaves
    // a message of 16 bytes. The status takes the second half of the header block, after the id.
    ASSERT_EQ(pdp_add_lock_nonce_response(&refused.w, 0x0021, PDP_LOCK_ERROR_BUSY, nullptr, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(refused.datagram(), hex("0008 0001 1000 03 00  0010 2FFE 0004 0004 0021 1103  0000 0000"));
    m = refused.first_message();
    // The id output may be null. The nonce pointer and length still hold the values of the first
    // response here, so the checks below also show that the reader clears them when the offset is
    // 0.
    ASSERT_EQ(pdp_read_lock_nonce_response(&m, nullptr, &status, &nonce, &length), VEL_ERR_SUCCESS);
    EXPECT_EQ(status, PDP_LOCK_ERROR_BUSY);
    EXPECT_EQ(nonce, nullptr);
    EXPECT_EQ(length, 0);
}

TEST(PdpLockExchange, SetlockRequestAndResponse) {
    uint8_t sealed[20];
    // Fills the bytes with 0xC0 to 0xD3, all different, so a shifted copy cannot compare equal.
    for (int i = 0; i < 20; ++i) {
        sealed[i] = static_cast<uint8_t>(0xC0 + i);
    }
    Packet request;
    // The 8-byte payload holds the operation, the offset and length of the sealed bytes, and a
    // zero. The sealed bytes start at 8 + 4 + 8 = 20, and the message is 20 + 20 = 40 bytes long.
    ASSERT_EQ(pdp_add_lock_setlock_request(&request.w, 0x0021, PDP_LOCK_REQUEST_LOCK, sealed, 20), VEL_ERR_SUCCESS);
    EXPECT_EQ(request.datagram(), hex("0008 0001 1000 02 00"
                                      "0028 2FFF 0004 0008 0021 0000"  // 40 bytes
                                      "0001 0014 0014 0000"            // lock; sealed PIN at 20, 20 bytes
                                      "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3"));
    pdp_message_read_info m = request.first_message();
    uint16_t id = 0;
    uint16_t op = 0;
    uint8_t copy[20] = {};
    // Unlike the nonce reader, which hands back a pointer into the message, this one copies into
    // the caller's buffer. The size passed is also the length the message must state, as the
    // malformed cases below show.
    ASSERT_EQ(pdp_read_lock_setlock_request(&m, &id, &op, copy, PDP_LOCK_SEALED_PIN_SIZE), VEL_ERR_SUCCESS);
    EXPECT_EQ(id, 0x21);
    EXPECT_EQ(op, PDP_LOCK_REQUEST_LOCK);
    EXPECT_EQ(std::memcmp(copy, sealed, 20), 0);

    Packet response;
    // A response with an error status still carries its state and value: the status 0x1102 sits in
    // the header block, while 1 and 3 form the payload.
    ASSERT_EQ(pdp_add_lock_setlock_response(&response.w, 0x0021, PDP_LOCK_ERROR_ALREADY, 1, 3), VEL_ERR_SUCCESS);
    EXPECT_EQ(response.datagram(), hex("0008 0001 1000 03 00  0010 2FFF 0004 0004 0021 1102  0001 0003"));
    m = response.first_message();
    uint16_t status = 0;
    uint16_t state = 0;
    uint16_t value = 0;
    ASSERT_EQ(pdp_read_lock_setlock_response(&m, &id, &status, &state, &value), VEL_ERR_SUCCESS);
    EXPECT_EQ(status, PDP_LOCK_ERROR_ALREADY);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(value, 3);
}

// Tells the two kinds of refusal apart. INVALIDDATA means the message contradicts itself or is of
// another kind; INVALIDPARAMETER means that what the caller passed does not go with a message that
// is sound in itself.
TEST(PdpLockExchange, MalformedSetlockRequests) {
    struct Case {
        const char* name;
        const char* message;
        vel_error_t want;
    };
    // The first case is consistent, 20 + 16 = 36 = 0x24, but its length differs from the 20 asked
    // for. The next three move the offset in a 40-byte message: 0x28 is the very end, 0x18 gives
    // 24 + 20 = 44, and 8 falls in the header block.
    const Case cases[] = {
        {"sealed length 16 where 20 is expected",
         "0024 2FFF 0004 0008 0021 0000 0001 0014 0010 0000 00000000000000000000000000000000",
         VEL_ERR_INVALIDPARAMETER},
        {"sealed PIN beyond the message",
         "0028 2FFF 0004 0008 0021 0000 0001 0028 0014 0000 0000000000000000000000000000000000000000",
         VEL_ERR_INVALIDDATA},
        {"sealed PIN running past the end",
         "0028 2FFF 0004 0008 0021 0000 0001 0018 0014 0000 0000000000000000000000000000000000000000",
         VEL_ERR_INVALIDDATA},
        {"sealed PIN over the header block",
         "0028 2FFF 0004 0008 0021 0000 0001 0008 0014 0000 0000000000000000000000000000000000000000",
         VEL_ERR_INVALIDDATA},
        {"16 bytes", "0010 2FFF 0004 0004 0021 0000 0001 0000", VEL_ERR_INVALIDDATA},
        {"a nonce request", "000C 2FFE 0004 0000 0021 0000", VEL_ERR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a named variable because the message record points into these bytes; a temporary
        // would be gone before the reader below runs.
        Bytes in = hex(c.message);
        pdp_message_read_info m = message_of(in);
        uint16_t op = 0;
        uint8_t sealed[20];
        EXPECT_EQ(pdp_read_lock_setlock_request(&m, nullptr, &op, sealed, 20), c.want);
    }
    Bytes good = hex("0028 2FFF 0004 0008 0021 0000 0001 0014 0014 0000 0000000000000000000000000000000000000000");
    pdp_message_read_info m = message_of(good);
    uint8_t sealed[20];
    // This message is well formed, so the refusal comes from the null operation output. The id may
    // be null, but the operation may not.
    EXPECT_EQ(pdp_read_lock_setlock_request(&m, nullptr, nullptr, sealed, 20), VEL_ERR_INVALIDPARAMETER);
}

TEST(PdpLockExchange, MalformedResponses) {
    struct Case {
        const char* name;
        const char* message;
    };
    // In order: no payload to hold offset and length; 16 + 24 = 40 in a message of 16 bytes;
    // offset 4, which lies in the 8-byte message head; and opcode 2FFF in place of 2FFE.
    const Case nonce_cases[] = {
        {"12 bytes", "000C 2FFE 0004 0000 0021 0000"},
        {"nonce beyond the message", "0010 2FFE 0004 0004 0021 0000 0010 0018"},
        {"nonce over the head", "0028 2FFE 0004 0004 0021 0000 0004 0018 000000000000000000000000000000000000000000000000"},
        {"a setlock response", "0010 2FFF 0004 0004 0021 0000 0001 0003"},
    };
    for (const Case& c : nonce_cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.message);
        pdp_message_read_info m = message_of(in);
        // With every output null the content is still checked, so the error does not depend on
        // what the caller wants to receive.
        EXPECT_EQ(pdp_read_lock_nonce_response(&m, nullptr, nullptr, nullptr, nullptr), VEL_ERR_INVALIDDATA);
    }
    // The 12 bytes end after the header block, so the 4-byte payload with state and value is
    // absent.
    Bytes short_setlock = hex("000C 2FFF 0004 0000 0021 0000");
    pdp_message_read_info m = message_of(short_setlock);
    EXPECT_EQ(pdp_read_lock_setlock_response(&m, nullptr, nullptr, nullptr, nullptr), VEL_ERR_INVALIDDATA);
}

// --- Device-internal notices -------------------------------------------------------------

TEST(PdpInternalLock, RequestAndResponse) {
    Packet request;
    // The 7 goes out as 00000001: the builder writes a flag, not the number it was given. The
    // reader's output starts at 5, so the 1 read back must come from the message.
    ASSERT_EQ(pdp_add_device_internal_lock_request(&request.w, 0x0102, 7), VEL_ERR_SUCCESS);
    EXPECT_EQ(request.datagram(), hex("0008 0001 1000 02 00  0010 2EFD 0004 0004 0102 0000  00000001"));
    pdp_message_read_info m = request.first_message();
    uint32_t locked = 5;
    ASSERT_EQ(pdp_read_device_internal_lock_request(&m, nullptr, &locked), VEL_ERR_SUCCESS);
    EXPECT_EQ(locked, 1u);

    Packet response;
    // The response has no payload. Its status 9 goes into the header block unchanged, unlike the
    // request's flag.
    ASSERT_EQ(pdp_add_device_internal_lock_response(&response.w, 0x0102, 9), VEL_ERR_SUCCESS);
    EXPECT_EQ(response.datagram(), hex("0008 0001 1000 03 00  000C 2EFD 0004 0000 0102 0009"));
    m = response.first_message();
    uint16_t id = 0;
    uint16_t status = 0;
    ASSERT_EQ(pdp_read_device_internal_lock_response(&m, &id, &status), VEL_ERR_SUCCESS);
    EXPECT_EQ(id, 0x0102);
    EXPECT_EQ(status, 9);

    // A request without its 4-byte flag is refused rather than read as unlocked.
    Bytes short_request = hex("000C 2EFD 0004 0000 0102 0000");
    m = message_of(short_request);
    EXPECT_EQ(pdp_read_device_internal_lock_request(&m, nullptr, &locked), VEL_ERR_INVALIDDATA);
    // Has the exact shape of a valid response and differs in the opcode alone, 2EFE for 2EFD, so
    // this shows that the reader checks the opcode.
    Bytes other = hex("000C 2EFE 0004 0000 0102 0000");
    m = message_of(other);
    EXPECT_EQ(pdp_read_device_internal_lock_response(&m, nullptr, nullptr), VEL_ERR_INVALIDDATA);
}

TEST(PdpInternalLock, ResetStateEntriesOnTheHeap) {
    const uint8_t entries[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Packet request;
    // The array is two entries of 8 bytes. It starts at 8 + 4 + 8 = 20 (0x14), and the message
    // ends at 20 + 16 = 36 (0x24).
    ASSERT_EQ(pdp_add_device_internal_lock_reset_state(&request.w, 4, 0x0033, 2, entries), VEL_ERR_SUCCESS);
    EXPECT_EQ(request.datagram(), hex("0008 0001 1000 02 00"
                                      "0024 2EFE 0004 0008 0004 0000"  // 36 bytes
                                      "0033 0002 0014 0000"            // state, count, entries at 20
                                      "0102030405060708 090A0B0C0D0E0F10"));
    pdp_message_read_info m = request.first_message();
    uint16_t state = 0;
    uint16_t count = 0;
    const uint8_t* read = nullptr;
    ASSERT_EQ(pdp_read_device_internal_lock_reset_state(&m, nullptr, &state, &count, &read), VEL_ERR_SUCCESS);
    EXPECT_EQ(state, 0x33);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::memcmp(read, entries, 16), 0);

    Packet none;
    // Count 0 needs no array and stores offset 0. The call after it asks for one entry with a null
    // array and is refused.
    ASSERT_EQ(pdp_add_device_internal_lock_reset_state(&none.w, 4, 0x0033, 0, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(none.datagram(), hex("0008 0001 1000 02 00  0014 2EFE 0004 0008 0004 0000  0033 0000 0000 0000"));
    EXPECT_EQ(pdp_add_device_internal_lock_reset_state(&none.w, 4, 0, 1, nullptr), VEL_ERR_INVALIDPARAMETER);

    // An array that does not lie on the heap reads as none, and the read still succeeds.
    struct Case {
        const char* name;
        const char* message;
    };
    // With entries of 8 bytes, count 3 would end at 20 + 24 = 44 in a message of 36. Offset 0
    // stands for no array, and offset 8 is the start of the header block.
    const Case cases[] = {
        {"count 3 past the message", "0024 2EFE 0004 0008 0004 0000 0033 0003 0014 0000 0000000000000000 0000000000000000"},
        {"offset 0", "0024 2EFE 0004 0008 0004 0000 0033 0002 0000 0000 0000000000000000 0000000000000000"},
        {"offset in the header block", "0024 2EFE 0004 0008 0004 0000 0033 0001 0008 0000 0000000000000000 0000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.message);
        m = message_of(in);
        // Count and pointer start out as something other than none, so the checks below show that
        // the reader resets both.
        count = 9;
        read = in.data();
        ASSERT_EQ(pdp_read_device_internal_lock_reset_state(&m, nullptr, &state, &count, &read), VEL_ERR_SUCCESS);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(read, nullptr);
    }
    // Here the payload itself is too short, 4 bytes where 8 are needed. That is an error, unlike
    // an array that does not fit.
    Bytes short_reset = hex("0010 2EFE 0004 0004 0004 0000 0033 0000");
    m = message_of(short_reset);
    EXPECT_EQ(pdp_read_device_internal_lock_reset_state(&m, nullptr, &state, &count, &read), VEL_ERR_INVALIDDATA);

    Packet response;
    ASSERT_EQ(pdp_add_device_internal_lock_reset_state_response(&response.w, 4, 2), VEL_ERR_SUCCESS);
    m = response.first_message();
    uint16_t status = 0;
    ASSERT_EQ(pdp_read_device_internal_lock_reset_state_response(&m, nullptr, &status), VEL_ERR_SUCCESS);
    EXPECT_EQ(status, 2);
}

// Each builder gets id 0 with otherwise usable arguments, and the last entry reverses this: a
// valid id without a writer. They share one packet, so the final check on used, still 8, shows
// that no refused call left bytes behind.
TEST(PdpLockBuilders, RefuseRequestIdZero) {
    Packet p;
    const uint8_t sealed[20] = {};
    const vel_error_t got[] = {
        pdp_add_lock_nonce_request(&p.w, 0),
        pdp_add_lock_nonce_response(&p.w, 0, 0, kNonce, 24),
        pdp_add_lock_setlock_request(&p.w, 0, 1, sealed, 20),
        pdp_add_lock_setlock_response(&p.w, 0, 0, 0, 3),
        pdp_add_device_internal_lock_request(&p.w, 0, 1),
        pdp_add_device_internal_lock_response(&p.w, 0, 0),
        pdp_add_device_internal_lock_reset_state(&p.w, 0, 0, 0, nullptr),
        pdp_add_device_internal_lock_reset_state_response(&p.w, 0, 0),
        pdp_add_lock_nonce_request(nullptr, 1),
    };
    for (vel_error_t err : got) {
        EXPECT_EQ(err, VEL_ERR_INVALIDPARAMETER);
    }
    EXPECT_EQ(p.w.used, 8);
}

TEST(PdpLockBuilders, NoRoomForTheNonce) {
    // Of the 40 bytes the packet head takes 8, which leaves 32. The fixed part of 16 would fit,
    // but with the 24-byte nonce the message needs 40.
    Packet small(40);
    EXPECT_EQ(pdp_add_lock_nonce_response(&small.w, 1, 0, kNonce, 24), VEL_ERR_NOMEMORY);
}
