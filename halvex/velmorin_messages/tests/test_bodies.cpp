// The maker's status and control bodies: layouts against hand-written
// fixtures, the version rules of the getters, and validation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_encoding.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_kvr_enrol.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_manf_versions.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_pullups.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_srate.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_versions.h"
#include "platform/vel_wire.h"
#include "test_support/ts_bytes.h"

using vek_test::Bytes;
using vek_test::hex;

namespace {

// Builds message bodies in a zeroed buffer through the library's init and set calls or from
// hand-written heads, compares the bytes with big-endian hex fixtures, then reads them back
// through the getters and the validator. The version in the first two bytes decides which fields a
// getter will read, so several tests build a body once and then rewrite only those bytes.
// Validation takes the received length as a separate argument, so a test can shorten a message
// without touching the buffer. Body owns the bytes, and several getters return pointers into it,
// so it has to outlive them.
struct Body {
    std::vector<uint8_t> b;
    // The zero fill lets a test see that a refused set wrote nothing, and keeps unset fields at
    // zero. The default size is well above the largest body built here, the 344 bytes of
    // manufacturer versions.
    explicit Body(size_t n = 1448) : b(n, 0) {}
    uint8_t* data() { return b.data(); }
    // Rewrites bytes 0 and 1 only, in network order: 1280 becomes 05 00. Call it after an init
    // function, which writes its own version, 1848. Fields of the newer layout stay in the buffer,
    // so a getter that returns a default afterwards is obeying the version and not reading an
    // empty field.
    void set_version(uint16_t v) {
        vel_store_be16(b.data(), v);
    }
};

// Compares want.size() bytes and leaves whatever follows unchecked. No length is passed for got,
// so the caller must supply at least that many. A failed ASSERT_EQ leaves this helper at the first
// wrong byte, but the calling test carries on.
void expect_prefix(const uint8_t* got, const Bytes& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "byte " << i;
    }
}

// Reads the stored field directly, past the version and valid-bit rules of the getters, so a test
// can tell what a setter wrote from what a getter is willing to report.
uint16_t be16_at(const uint8_t* p, size_t offset) {
    return vel_load_be16(p + offset);
}

uint32_t be32_at(const uint8_t* p, size_t offset) {
    return vel_load_be32(p + offset);
}

// A text in a field of `field` bytes, padded with zeros.
Bytes text(const char* s, size_t field) {
    Bytes b = vek_test::text_bytes(s);
    // resize pads a short text and would also cut a long one. "Velmorin" in 128 bytes gives 8
    // letters and 120 zeros, so the fixture also proves that the rest of the field is clear.
    b.resize(field, 0);
    return b;
}

}  // namespace

TEST(VendorHead, QueriesAreTheHeadAlone) {
    Body body;
    halvex_velmorin_init_query_message(body.data(), HALVEX_VELMORIN_TYPE_SRATE_STATUS, 250);
    // The words after // inside the string are notes for the reader, not bytes; the fixture is 8
    // bytes long. The delay fills the last four of them, 250 being 0xfa.
    expect_prefix(body.data(), hex("0738 0080 000000fa  // version 1848, sample-rate status, delay 250"));
    EXPECT_EQ(halvex_velmorin_query_message_get_size(), 8u);
    EXPECT_EQ(halvex_velmorin_message_get_head_size(), 8u);
    EXPECT_EQ(halvex_velmorin_message_get_version(body.data()), 1848);
    EXPECT_EQ(halvex_velmorin_message_get_type(body.data()), 0x0080);
    EXPECT_EQ(halvex_velmorin_message_get_congestion_delay(body.data()), 250u);
    // The same bytes stop being a query when the length goes from 8 to 9: a query is exactly one
    // head long.
    EXPECT_TRUE(halvex_velmorin_message_is_query(body.data(), 8));
    EXPECT_FALSE(halvex_velmorin_message_is_query(body.data(), 9));
}

TEST(VendorHead, AHeadAloneGivesNoGetterAFieldToRead) {
    // Eight bytes of a control type: its getters read bytes 8 to 15.
    Bytes control = hex("0738 0081 00000000  // sample-rate control, the head alone");
    // A control type of head length still counts as a query, so a true result here does not mean
    // that validation will pass. Validation goes by the type and wants the fields that type must
    // carry.
    EXPECT_TRUE(halvex_velmorin_message_is_query(control.data(), control.size()));
    EXPECT_EQ(halvex_velmorin_message_validate(control.data(), control.size()), VEL_ERR_TRUNCATED);
    Bytes status = hex("0738 1009 00000000  // lock status, the head alone");
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), status.size()), VEL_ERR_TRUNCATED);
}

TEST(VendorHead, ModelIdsPrintAsSixteenHexDigits) {
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char text[HALVEX_VELMORIN_MODEL_ID_STRING_SIZE];
    EXPECT_STREQ(halvex_velmorin_model_id_to_string(id, text, sizeof text), "0102030405060708");
    // Five bytes hold four digits and the terminator, so two whole id bytes are printed and the
    // rest is dropped. The full text needs 17 bytes: 16 digits and the terminator.
    EXPECT_STREQ(halvex_velmorin_model_id_to_string(id, text, 5), "0102");
}

TEST(VendorLockStatus, FieldsByVersionAndTheResetUuids) {
    Bytes w = hex({
        "0723 1009 00000000                  // version 1827, lock status, delay 0",
        "0001                                // 8: locked",
        "0003                                // 10: reset status",
        "0002                                // 12: two reset UUIDs",
        "0010                                // 14: of 16 bytes",
        "0018                                // 16: at offset 24",
        "0001                                // 18: enrolled (from 1826)",
        "0001                                // 20: reboot required (from 1828)",
        "0000                                // 22",
        "00112233445566778899aabbccddeeff    // 24: first UUID",
        "ffeeddccbbaa99887766554433221100    // 40: second UUID",
    });
    // Version 1827 lies between the two field versions, 1826 and 1828. The enrolled flag is
    // therefore readable and the reboot flag is not, although both hold 1 in the fixture.
    ASSERT_EQ(halvex_velmorin_message_validate(w.data(), w.size()), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_get_lock_status(w.data()), 1);
    EXPECT_EQ(halvex_velmorin_get_lock_reset_status(w.data()), 3);
    EXPECT_TRUE(halvex_velmorin_get_enrol_status(w.data()));
    EXPECT_FALSE(halvex_velmorin_is_reboot_required(w.data()));  // 1827: not yet a field
    // The UUID address comes from the offset, element size and index in the body: 24 + 1 * 16 =
    // 40, where the second UUID starts with 0xff. Index 2 equals the count and gives null, so
    // callers must check the pointer.
    ASSERT_NE(halvex_velmorin_get_lock_reset_uuid_at_index(w.data(), 1), nullptr);
    EXPECT_EQ(halvex_velmorin_get_lock_reset_uuid_at_index(w.data(), 1)[0], 0xff);
    EXPECT_EQ(halvex_velmorin_get_lock_reset_uuid_at_index(w.data(), 2), nullptr);
    // Nothing but the version changes, and the 1 already stored at byte 20 becomes visible. Going
    // down to 1825 hides the enrolled flag at byte 18 in the same way.
    vel_store_be16(w.data(), 1828);
    EXPECT_TRUE(halvex_velmorin_is_reboot_required(w.data()));
    vel_store_be16(w.data(), 1825);
    EXPECT_FALSE(halvex_velmorin_get_enrol_status(w.data()));

    // The UUID array must lie inside the received body.
    EXPECT_EQ(halvex_velmorin_message_validate(w.data(), 55), VEL_ERR_INVALIDDATA);
    // The two errors mark different faults. At 55 bytes the fixed fields are whole but the array,
    // which ends at 24 + 2 * 16 = 56, is not. At 17 bytes the array offset at 16 is itself cut in
    // half.
    EXPECT_EQ(halvex_velmorin_message_validate(w.data(), 17), VEL_ERR_TRUNCATED);
}

TEST(VendorSampleRate, StatusLayoutAndItsSize) {
    Body body;
    const uint32_t rates[3] = {44100, 48000, 96000};
    // The arguments run mode, current rate, new rate, count, list, while the body puts the list
    // offset and count first and the mode at byte 20. The distinct values here would expose a
    // swap.
    halvex_velmorin_init_srate_status(body.data(), 2, 48000, 96000, 3, rates);
    Bytes want = hex({
        "0738 0080 00000000          // head: sample-rate status",
        "0018                        // 8: offset of the list",
        "0003                        // 10: count",
        "0000bb80                    // 12: current 48000",
        "00017700                    // 16: new 96000",
        "0002                        // 20: mode",
        "0000                        // 22",
        "0000ac44 0000bb80 00017700  // 24: 44100, 48000, 96000",
    });
    expect_prefix(body.data(), want);
    // The size is worked out from the body: list offset 24 plus 3 rates of 4 bytes is 36. At 35
    // the last rate loses a byte, which validation reports as invalid data because the fixed part
    // is complete.
    EXPECT_EQ(halvex_velmorin_srate_status_get_size(body.data()), 36u);
    ASSERT_EQ(halvex_velmorin_message_validate(body.data(), 36), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 35), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(halvex_velmorin_srate_get_available_count(body.data()), 3);
    EXPECT_EQ(halvex_velmorin_srate_get_available(body.data(), 2), 96000u);
    EXPECT_EQ(halvex_velmorin_srate_get_mode(body.data()), 2);
    // The stored mode is still 2, but for a version 1280 body the getter ignores it and answers
    // the default, 1.
    body.set_version(1280);
    EXPECT_EQ(halvex_velmorin_srate_get_mode(body.data()), 1);

    Body empty;
    // A null list is accepted together with a count of zero. The body is then just its 24 fixed
    // bytes.
    halvex_velmorin_init_srate_status(empty.data(), 0, 48000, 48000, 0, nullptr);
    EXPECT_EQ(halvex_velmorin_srate_status_get_size(empty.data()), 24u);
    EXPECT_EQ(halvex_velmorin_srate_get_available_count(empty.data()), 0);
}

TEST(VendorSampleRate, AListOffsetThatIsZeroOrUnalignedHasNoValues) {
    Body body;
    const uint32_t rates[1] = {48000};
    halvex_velmorin_init_srate_status(body.data(), 0, 0, 0, 1, rates);
    // Byte 9 is the low half of the list offset, so 24 becomes 26. That still lies inside the
    // buffer but is no multiple of 4, so the getter reports no values although the stored count is
    // 1.
    body.b[9] = 26;
    EXPECT_EQ(halvex_velmorin_srate_get_available_count(body.data()), 0);
    // Offset zero would make the head itself the list. The getter treats it as no list at all,
    // again whatever the count says.
    body.b[9] = 0;
    EXPECT_EQ(halvex_velmorin_srate_get_available_count(body.data()), 0);
}

TEST(VendorEncoding, SixteenBitValuesTravelAsThirtyTwoBits) {
    Body body;
    const uint16_t encodings[2] = {0x0010, 0x0018};
    // The current encoding 0x0018 is passed before the new one, 0x0010, and the fixture keeps that
    // order at bytes 12 and 16. Mode comes first in the call and last among the fixed fields.
    halvex_velmorin_init_enc_status(body.data(), 1, 0x0018, 0x0010, 2, encodings);
    Bytes want = hex({
        "0738 0082 00000000  // head: encoding status",
        "0018 0002           // 8: list at 24, two values",
        "00000018 00000010   // 12: current, new",
        "0001 0000           // 20: mode",
        "00000010 00000018   // 24: the list, widened",
    });
    expect_prefix(body.data(), want);
    // Each value takes four bytes in the list, so the size is 24 + 2 * 4 = 32. Counting the
    // caller's 16-bit elements would give 28 and cut off the last one.
    EXPECT_EQ(halvex_velmorin_enc_status_get_size(body.data()), 32u);
    EXPECT_EQ(halvex_velmorin_enc_get_available(body.data(), 0), 0x0010);
    EXPECT_EQ(halvex_velmorin_enc_get_available(body.data(), 1), 0x0018);
    EXPECT_EQ(halvex_velmorin_enc_get_current(body.data()), 0x0018);
    EXPECT_EQ(halvex_velmorin_enc_get_mode(body.data()), 1);
}

TEST(VendorRateControls, ZeroSetsNothingExceptForAPullup) {
    Body s;
    halvex_velmorin_init_srate_control(s.data(), 7);
    // Zero means that no rate is requested: the valid word at byte 8 stays 0. The 96000 that
    // follows sets that word to 1 and stores 0x17700 at byte 12, which ends the 16-byte body.
    halvex_velmorin_srate_control_set_rate(s.data(), 0);
    EXPECT_EQ(be32_at(s.data(), 8), 0u);
    EXPECT_EQ(halvex_velmorin_srate_control_get_rate(s.data()), 0u);
    halvex_velmorin_srate_control_set_rate(s.data(), 96000);
    Bytes want = hex("0738 0081 00000007  // head: sample-rate control, delay 7\n"
                     "00000001            // 8: rate valid\n"
                     "00017700            // 12: 96000");
    expect_prefix(s.data(), want);
    EXPECT_EQ(halvex_velmorin_srate_control_get_rate(s.data()), 96000u);
    EXPECT_EQ(halvex_velmorin_srate_control_get_size(), 16u);

    Body e;
    halvex_velmorin_init_enc_control(e.data(), 0);
    // An encoding of zero reads back as zero, the same convention as for the rate, and a later
    // non-zero value still takes effect on the same body.
    halvex_velmorin_enc_control_set_encoding(e.data(), 0);
    EXPECT_EQ(halvex_velmorin_enc_control_get_encoding(e.data()), 0);
    halvex_velmorin_enc_control_set_encoding(e.data(), 0x18);
    EXPECT_EQ(halvex_velmorin_enc_control_get_encoding(e.data()), 0x18);

    Body p;
    halvex_velmorin_init_srate_pullup_control(p.data(), 0);
    // For a pull-up zero is a real choice, so the valid bit is set even here. The getter returns 0
    // as well, so only the mask at byte 8 shows that a rate was asked for.
    halvex_velmorin_srate_pullup_control_set_rate(p.data(), 0);
    EXPECT_EQ(be32_at(p.data(), 8), HALVEX_VELMORIN_PULLUP_VALID_RATE);
    EXPECT_EQ(halvex_velmorin_srate_pullup_control_get_rate(p.data()), 0u);
}

TEST(VendorPullup, StatusLayoutWithFlagsAndSubdomain) {
    Body body;
    const uint32_t pullups[2] = {0, 1};
    halvex_velmorin_init_srate_pullup_status(body.data(), 3, 1, 0, 2, pullups);
    // One call fills two words: a known marker at byte 24 and the flags at 28. The marker lets a
    // reader tell flags that are all clear from flags that were never set.
    halvex_velmorin_srate_pullup_status_set_flags(body.data(), 0x5);
    halvex_velmorin_srate_pullup_status_set_subdomain(body.data(), "_DFLT");
    Bytes want = hex({
        "0738 0084 00000000  // head: pull-up status",
        "0030 0002           // 8: list at 48, two pull-ups",
        "00000001 00000000   // 12: current, new",
        "0003 0000           // 20: mode",
        "00000001            // 24: flags known",
        "00000005            // 28: flags",
        "5f44464c54 " + vek_test::hex_zeros(11) + "  // 32: subdomain _DFLT",
        "00000000 00000001   // 48: the list",
    });
    expect_prefix(body.data(), want);
    // The flag words and the 16-byte subdomain push the list from 24, where the other rate bodies
    // have it, to 48. Two pull-ups of four bytes then end at 56.
    EXPECT_EQ(halvex_velmorin_srate_pullup_status_get_size(body.data()), 56u);
    ASSERT_EQ(halvex_velmorin_message_validate(body.data(), 56), VEL_ERR_SUCCESS);
    char sub[HALVEX_VELMORIN_SUBDOMAIN_SIZE];
    EXPECT_STREQ(halvex_velmorin_srate_pullup_get_subdomain(body.data(), sub), "_DFLT");
    EXPECT_EQ(halvex_velmorin_srate_pullup_get_flags(body.data()), 5u);
    // Under version 1806 the known marker reads as 0 and the subdomain as null, though both are
    // still in the buffer. A caller must be ready for the null pointer.
    body.set_version(1806);
    EXPECT_EQ(halvex_velmorin_srate_pullup_get_flags_known(body.data()), 0u);
    EXPECT_EQ(halvex_velmorin_srate_pullup_get_subdomain(body.data(), sub), nullptr);
}

TEST(VendorPullup, ASixteenCharacterSubdomainFillsItsFieldAndOlderBodiesHaveNone) {
    Body body;
    halvex_velmorin_init_srate_pullup_control(body.data(), 0);
    // Sixteen characters use up the whole field, so its text may not be read as a C string in
    // place. The getter copies it to the caller's buffer and ends it there, which takes 17 bytes.
    halvex_velmorin_srate_pullup_control_set_subdomain(body.data(), "0123456789abcdef");
    EXPECT_EQ(std::memcmp(body.data() + 16, "0123456789abcdef", 16), 0);  // no terminator in the field
    EXPECT_EQ(be32_at(body.data(), 8), HALVEX_VELMORIN_PULLUP_VALID_SUBDOMAIN);
    char sub[HALVEX_VELMORIN_SUBDOMAIN_SIZE];
    EXPECT_STREQ(halvex_velmorin_srate_pullup_control_get_subdomain(body.data(), sub), "0123456789abcdef");
    EXPECT_TRUE(halvex_velmorin_srate_pullup_has_subdomain(body.data()));

    Body old;
    halvex_velmorin_init_srate_pullup_control(old.data(), 0);
    // The version has to be lowered between init and set, because the setter consults it: for 1808
    // it writes neither the text nor the valid bit.
    old.set_version(1808);
    halvex_velmorin_srate_pullup_control_set_subdomain(old.data(), "abc");
    EXPECT_EQ(be32_at(old.data(), 8), 0u);
    EXPECT_EQ(old.b[16], 0);
    EXPECT_EQ(halvex_velmorin_srate_pullup_control_get_subdomain(old.data(), sub), nullptr);
    EXPECT_FALSE(halvex_velmorin_srate_pullup_has_subdomain(old.data()));
    // The smallest valid size follows the version. The 1808 body is complete at 16 bytes, while
    // the current one also needs the 16-byte subdomain, 32 in all, so 31 is truncated.
    EXPECT_EQ(halvex_velmorin_message_validate(old.data(), 16), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 31), VEL_ERR_TRUNCATED);
}

TEST(VendorKvrEnrol, ControlCutsALongNameTheStatusRefusesIt) {
    std::string long_name(300, 'k');
    uint32_t address = 0x0100000a;  // as given, network order
    Body control;
    // The address is copied byte for byte and the port is converted. On a little-endian host
    // 0x0100000a lies in memory as 0a 00 00 01, just as the fixture has it at 12, while 443
    // becomes 01 bb.
    halvex_velmorin_init_kvr_enrol_config_control(control.data(), 9);
    halvex_velmorin_kvr_enrol_config_control_set_kvr_info(control.data(), 443, address,
                                                          long_name.c_str(), false);
    Bytes want = hex({
        "0738 ff06 00000009  // head: enrol config control, delay 9",
        "0003                // 8: address and host name valid",
        "0000                // 10",
        "0a000001            // 12: address as given",
        "01bb                // 16: port 443",
        "0000                // 18",
    });
    expect_prefix(control.data(), want);
    // The name field starts at 20 and holds 256 bytes, so 300 letters are cut to 255 and a
    // terminator. The field ends the body at 20 + 256 = 276.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(control.data() + 20)), 255u);
    uint16_t port = 0;
    uint32_t got_address = 0;
    const char* name = nullptr;
    // Starts as true so that the false expected below must have been written by the getter.
    bool domain = true;
    halvex_velmorin_kvr_enrol_config_control_get_kvr_info(control.data(), &port, &got_address, &name,
                                                          &domain);
    EXPECT_EQ(port, 443);
    EXPECT_EQ(got_address, address);
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(domain);
    EXPECT_EQ(halvex_velmorin_kvr_enrol_config_control_get_size(), 276u);
    EXPECT_EQ(halvex_velmorin_message_validate(control.data(), 276), VEL_ERR_SUCCESS);

    Body status;
    halvex_velmorin_init_kvr_enrol_config_status(status.data(), 0);
    // The same 300 letters leave the status body with no valid bit at all: the name is refused,
    // address 0 counts as none, and the domain argument sets nothing by itself.
    halvex_velmorin_kvr_enrol_config_status_set_kvr_info(status.data(), 443, 0, long_name.c_str(), true);
    EXPECT_EQ(be16_at(status.data(), 8), 0);
    halvex_velmorin_kvr_enrol_config_status_get_kvr_info(status.data(), &port, &got_address, &name,
                                                         &domain);
    // Both variables still held the results from the control body, so null and 0 show that the
    // getter resets its outputs when nothing is valid.
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(got_address, 0u);
    // A refused name does not spoil the body; a later name that fits is stored, and the domain
    // flag comes back with it.
    halvex_velmorin_kvr_enrol_config_status_set_kvr_info(status.data(), 443, 0, "kavro.example", true);
    halvex_velmorin_kvr_enrol_config_status_get_kvr_info(status.data(), &port, &got_address, &name,
                                                         &domain);
    EXPECT_STREQ(name, "kavro.example");
    EXPECT_TRUE(domain);
}

TEST(VendorKvrEnrol, UuidIsCutToSixteenBytesAndClearedByLengthZero) {
    Body status;
    halvex_velmorin_init_kvr_enrol_config_status(status.data(), 0);
    uint8_t bytes[20];
    for (uint8_t i = 0; i < 20; ++i) {
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // The length field follows the name at 20 + 256 = 276 and the bytes start at 280. Of the
    // values 0xA0 to 0xB3 the sixteenth, 0xAF, is the last one kept, and the stored length is 16,
    // not the 20 passed in.
    halvex_velmorin_kvr_enrol_config_status_set_uuid(status.data(), 20, bytes);
    EXPECT_EQ(be16_at(status.data(), 276), 16);
    EXPECT_EQ(status.b[280 + 15], 0xAF);
    EXPECT_EQ(be16_at(status.data(), 8), HALVEX_VELMORIN_KVR_VALID_UUID);
    // Setting the host name must leave the UUID bit alone, since both share the mask at byte 8.
    // The address is 0, so no address bit joins them.
    halvex_velmorin_kvr_enrol_config_status_set_kvr_info(status.data(), 1, 0, "host", false);
    EXPECT_EQ(be16_at(status.data(), 8), HALVEX_VELMORIN_KVR_VALID_UUID | HALVEX_VELMORIN_KVR_VALID_HOST_NAME);
    uint16_t length = 0;
    const uint8_t* uuid = nullptr;
    halvex_velmorin_kvr_enrol_config_status_get_uuid(status.data(), &length, &uuid);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(uuid, status.data() + 280);
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), 296), VEL_ERR_SUCCESS);

    // Length zero withdraws the UUID even though a pointer is passed: valid bit, length and old
    // bytes are cleared, and the getter then gives null. The length alone decides.
    halvex_velmorin_kvr_enrol_config_status_set_uuid(status.data(), 0, bytes);
    halvex_velmorin_kvr_enrol_config_status_get_uuid(status.data(), &length, &uuid);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(uuid, nullptr);
    EXPECT_EQ(status.b[280], 0);
    EXPECT_EQ(be16_at(status.data(), 8) & HALVEX_VELMORIN_KVR_VALID_UUID, 0);
}

TEST(VendorKvrEnrol, ValidationWantsTheNameTerminatedAndTheUuidInItsField) {
    Body status;
    halvex_velmorin_init_kvr_enrol_config_status(status.data(), 0);
    // The status body is fixed at 280 + 16 = 296 bytes, UUID field included, even when no UUID is
    // set.
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), 295), VEL_ERR_TRUNCATED);
    // Byte 277 is the low half of the length, and 17 is one more than the field holds. No valid
    // bit has been set in this body, so validation checks the length regardless of the mask.
    status.b[277] = 17;  // UUID length
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), 296), VEL_ERR_INVALIDDATA);
    // Puts the length right again, so the next failure can only come from the name.
    status.b[277] = 0;
    // Fills the name field, bytes 20 to 275, without leaving a zero. Reading it as a string would
    // run on into the UUID length.
    std::memset(status.data() + 20, 'x', 256);
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), 296), VEL_ERR_INVALIDDATA);
}

TEST(VendorManfVersions, NamesAndBuildsAppearFromVersion1793) {
    Body body;
    halvex_velmorin_manf_versions_status_init(body.data());
    const uint8_t manufacturer[8] = {'V', 'e', 'l', 'm', 'o', 'r', 'i', 'n'};
    halvex_velmorin_manf_versions_status_set_manufacturer(body.data(), manufacturer);
    // A null id is accepted and leaves eight zero bytes at 16.
    halvex_velmorin_manf_versions_status_set_model_id(body.data(), nullptr);
    halvex_velmorin_version_t sw{4, 2, 17};
    uint32_t build = 1234;
    // The version is packed into one word as 8, 8 and 16 bits: 4, 2, 17 becomes 04 02 0011. The
    // build number goes to a separate word at 44, well away from it.
    halvex_velmorin_manf_versions_status_set_software_version_build(body.data(), &sw, &build);
    halvex_velmorin_manf_versions_status_set_firmware_version(body.data(), 0x01020003);
    halvex_velmorin_manf_versions_status_set_capabilities(body.data(), 0x11);
    halvex_velmorin_manf_versions_status_set_manufacturer_name(body.data(), "Velmorin");
    halvex_velmorin_manf_versions_status_set_model_name(body.data(), "Quillane");
    halvex_velmorin_manf_versions_status_set_model_version(body.data(), 7);
    halvex_velmorin_manf_versions_status_set_model_version_string(body.data(), "7.0");
    Bytes want = hex({
        "0738 00c0 00000000  // head: manufacturer versions",
        "56656c6d6f72696e    // 8: manufacturer id",
        "0000000000000000    // 16: model id",
        "0000000000000000    // 24: serial id",
        "04020011            // 32: software version 4.2.17",
        "01020003            // 36: firmware version",
        "00000011            // 40: capabilities",
        "000004d2            // 44: software build 1234",
        "00000000            // 48: firmware build",
    }) + text("Velmorin", 128)     // 52: manufacturer name
       + text("Quillane", 128)     // 180: model name
       + hex("00000007")           // 308: model version
       + text("7.0", 32);          // 312: model version string
    expect_prefix(body.data(), want);
    // The offsets add up to the size: 52 + 128 = 180, + 128 = 308, + 4 = 312, + 32 = 344. Changing
    // a text field's size would move everything behind it.
    ASSERT_EQ(halvex_velmorin_message_validate(body.data(), 344), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 343), VEL_ERR_TRUNCATED);

    halvex_velmorin_version_t v{};
    uint32_t b = 0;
    body.set_version(1793);
    EXPECT_STREQ(halvex_velmorin_manf_versions_status_get_manufacturer_name(body.data()), "Velmorin");
    EXPECT_STREQ(halvex_velmorin_manf_versions_status_get_model_name(body.data()), "Quillane");
    halvex_velmorin_manf_versions_status_get_software_version_build(body.data(), &v, &b);
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(v.patch, 17);
    EXPECT_EQ(b, 1234u);
    EXPECT_EQ(halvex_velmorin_manf_versions_status_get_model_version(body.data()), 0u);  // 1796
    EXPECT_EQ(halvex_velmorin_manf_versions_status_get_model_version_string(body.data()), nullptr);
    // A 1793 body ends where the model version would begin, at 308, so the shorter length is
    // complete for that version.
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 308), VEL_ERR_SUCCESS);

    body.set_version(1792);
    EXPECT_EQ(halvex_velmorin_manf_versions_status_get_manufacturer_name(body.data()), nullptr);
    EXPECT_EQ(halvex_velmorin_manf_versions_status_get_model_name(body.data()), nullptr);
    // b still holds 1234 from the earlier read, so the 0 shows that the getter writes its default.
    // The capabilities at byte 40 remain readable, and they end the 1792 body at 44.
    halvex_velmorin_manf_versions_status_get_software_version_build(body.data(), &v, &b);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(halvex_velmorin_manf_versions_status_get_capabilities(body.data()), 0x11u);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 44), VEL_ERR_SUCCESS);
}

TEST(VendorVersions, OlderBodiesReadTheirDefaults) {
    Body body(256);
    Bytes head = hex("0706 0060 00000000  // version 1798, versions status");
    // The head is copied in by hand here, with version 1798, and the fields are then poked as the
    // low bytes of big-endian values.
    std::memcpy(body.data(), head.data(), head.size());
    body.b[55] = 4;   // clock protocols (from 1799)
    body.b[59] = 9;   // upgrade version (from 1801)
    body.b[31] = 0x21;  // capability flags
    // The buffer holds 4 and 9, but 1798 comes before both fields, so the getters answer their
    // defaults, 1 and 0. Raising the version to 1801 below makes the same bytes count.
    EXPECT_EQ(halvex_velmorin_versions_status_get_clock_protocols(body.data()), 1u);
    EXPECT_EQ(halvex_velmorin_versions_status_get_upgrade_version(body.data()), 0);
    EXPECT_EQ(halvex_velmorin_versions_status_get_capability_flags(body.data()), 0x21u);
    EXPECT_EQ(halvex_velmorin_versions_status_infer_all_capability_flags(body.data()), 0x21u);
    const char* id = nullptr;
    // An old body gives a version error, so a caller can tell "cannot have ids" from "no such
    // index". A null body is reported differently again, as a bad parameter.
    EXPECT_EQ(halvex_velmorin_versions_status_get_web_plugin_id(body.data(), 0, &id), VEL_ERR_VERSION);
    EXPECT_EQ(halvex_velmorin_versions_status_get_web_plugin_id(nullptr, 0, &id), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(halvex_velmorin_versions_status_get_rendering_hint_flags(nullptr), 0u);
    EXPECT_EQ(halvex_velmorin_versions_status_get_pelix_model_name(body.data()), nullptr);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 52), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 51), VEL_ERR_TRUNCATED);
    body.set_version(1801);
    EXPECT_EQ(halvex_velmorin_versions_status_get_clock_protocols(body.data()), 4u);
    EXPECT_EQ(halvex_velmorin_versions_status_get_upgrade_version(body.data()), 9);
}

TEST(VendorVersions, WebPluginIdsAreAppendedOneAfterTheOther) {
    Body body(320);
    Bytes head = hex("0738 0060 00000000  // versions status");
    std::memcpy(body.data(), head.data(), head.size());
    halvex_velmorin_versions_status_set_pelix_model_name(body.data(), "vek");
    // The text has 38 characters and 36 are kept, the length of a UUID in its usual dashed form.
    halvex_velmorin_versions_status_set_uuid(body.data(), "0123456789abcdef0123456789abcdef012345");
    EXPECT_EQ(std::strlen(halvex_velmorin_versions_status_get_uuid(body.data())), 36u);
    // The first number is the limit and the second the bytes already used. Ids are placed from the
    // used mark on, so it must start behind the fixed fields; the first id lands at 256, the
    // offset stored at 210.
    halvex_velmorin_message_size_info size{304, 256};
    ASSERT_EQ(halvex_velmorin_versions_status_add_web_plugin_id(body.data(), &size, "plug-in-one"),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(be16_at(body.data(), 208), 1);
    EXPECT_EQ(be16_at(body.data(), 210), 256);
    EXPECT_EQ(size.used, 280u);
    // Each id takes a 24-byte slot whatever its length: 256, 280, 304. A longer id is cut to 23
    // characters and a terminator instead of being refused.
    ASSERT_EQ(halvex_velmorin_versions_status_add_web_plugin_id(body.data(), &size,
                                                                "a-plug-in-id-longer-than-23"),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(size.used, 304u);
    // A third slot would end at 328, beyond the limit of 304. The call fails before it changes the
    // count, which stays at 2, so the body is still usable.
    EXPECT_EQ(halvex_velmorin_versions_status_add_web_plugin_id(body.data(), &size, "three"),
              VEL_ERR_TRUNCATED);
    EXPECT_EQ(be16_at(body.data(), 208), 2);
    const char* id = nullptr;
    ASSERT_EQ(halvex_velmorin_versions_status_get_web_plugin_id(body.data(), 1, &id), VEL_ERR_SUCCESS);
    EXPECT_STREQ(id, "a-plug-in-id-longer-tha");
    EXPECT_EQ(halvex_velmorin_versions_status_get_web_plugin_id(body.data(), 2, &id), VEL_ERR_RANGE);
    EXPECT_STREQ(halvex_velmorin_versions_status_get_pelix_model_name(body.data()), "vek");
}
