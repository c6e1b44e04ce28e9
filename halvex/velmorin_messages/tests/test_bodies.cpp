// The maker's status and control bodies: layouts against hand-written
// fixtures, the version rules of the getters, and validation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/tests/halvex_test_util.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_encoding.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_kvr_enrol.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_manf_versions.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_pullups.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_srate.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_versions.h"

using halvex_test::be16_at;
using halvex_test::be32_at;
using halvex_test::Wire;

namespace {

struct Body {
    std::vector<uint8_t> b;
    explicit Body(size_t n = 1448) : b(n, 0) {}
    uint8_t* data() { return b.data(); }
    void set_version(uint16_t v) {
        b[0] = static_cast<uint8_t>(v >> 8);
        b[1] = static_cast<uint8_t>(v);
    }
};

void expect_prefix(const uint8_t* got, const Wire& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], want.b[i]) << "byte " << i;
    }
}

Wire body_head(uint16_t version, uint16_t type, uint32_t delay = 0) {
    Wire w;
    w.at(0).be16(version).at(2).be16(type).at(4).be32(delay);
    return w;
}

}  // namespace

TEST(VendorHead, QueriesAreTheHeadAlone) {
    Body body;
    halvex_velmorin_init_query_message(body.data(), HALVEX_VELMORIN_TYPE_SRATE_STATUS, 250);
    expect_prefix(body.data(), body_head(0x0738, 0x0080, 250));
    EXPECT_EQ(halvex_velmorin_query_message_get_size(), 8u);
    EXPECT_EQ(halvex_velmorin_message_get_head_size(), 8u);
    EXPECT_EQ(halvex_velmorin_message_get_version(body.data()), 1848);
    EXPECT_EQ(halvex_velmorin_message_get_type(body.data()), 0x0080);
    EXPECT_EQ(halvex_velmorin_message_get_congestion_delay(body.data()), 250u);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 8), VEL_ERR_SUCCESS);
}

TEST(VendorHead, ModelIdsPrintAsSixteenHexDigits) {
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char text[HALVEX_VELMORIN_MODEL_ID_STRING_SIZE];
    EXPECT_STREQ(halvex_velmorin_model_id_to_string(id, text, sizeof text), "0102030405060708");
    EXPECT_STREQ(halvex_velmorin_model_id_to_string(id, text, 5), "0102");
}

TEST(VendorLockStatus, FieldsByVersionAndTheResetUuids) {
    Wire w = body_head(1827, 0x1009);
    w.at(8).be16(1)           // locked
        .at(10).be16(3)       // reset status
        .at(12).be16(2)       // two reset UUIDs
        .at(14).be16(16)      // of 16 bytes
        .at(16).be16(24)      // at offset 24
        .at(18).be16(1)       // enrolled (from 1826)
        .at(20).be16(0x0001)  // reboot required (from 1828)
        .at(22).be16(0)
        .at(24).hex("00112233445566778899aabbccddeeff")
        .at(40).hex("ffeeddccbbaa99887766554433221100");
    ASSERT_EQ(halvex_velmorin_message_validate(w.data(), w.size()), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_get_lock_status(w.data()), 1);
    EXPECT_EQ(halvex_velmorin_get_lock_reset_status(w.data()), 3);
    EXPECT_TRUE(halvex_velmorin_get_enrol_status(w.data()));
    EXPECT_FALSE(halvex_velmorin_is_reboot_required(w.data()));  // 1827: not yet a field
    ASSERT_NE(halvex_velmorin_get_lock_reset_uuid_at_index(w.data(), 1), nullptr);
    EXPECT_EQ(halvex_velmorin_get_lock_reset_uuid_at_index(w.data(), 1)[0], 0xff);
    EXPECT_EQ(halvex_velmorin_get_lock_reset_uuid_at_index(w.data(), 2), nullptr);
    w.b[1] = static_cast<uint8_t>(1828 & 0xff);
    w.b[0] = static_cast<uint8_t>(1828 >> 8);
    EXPECT_TRUE(halvex_velmorin_is_reboot_required(w.data()));
    w.b[1] = static_cast<uint8_t>(1825 & 0xff);
    EXPECT_FALSE(halvex_velmorin_get_enrol_status(w.data()));

    // The UUID array must lie inside the received body.
    EXPECT_EQ(halvex_velmorin_message_validate(w.data(), 55), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(halvex_velmorin_message_validate(w.data(), 17), VEL_ERR_TRUNCATED);
}

TEST(VendorSampleRate, StatusLayoutAndItsSize) {
    Body body;
    const uint32_t rates[3] = {44100, 48000, 96000};
    halvex_velmorin_init_srate_status(body.data(), 2, 48000, 96000, 3, rates);
    Wire want = body_head(0x0738, 0x0080);
    want.at(8).be16(24)           // offset of the list
        .at(10).be16(3)           // count
        .at(12).be32(48000)       // current
        .at(16).be32(96000)       // new
        .at(20).be16(2)           // mode
        .at(22).be16(0)
        .at(24).be32(44100).be32(48000).be32(96000);
    expect_prefix(body.data(), want);
    EXPECT_EQ(halvex_velmorin_srate_status_get_size(body.data()), 36u);
    ASSERT_EQ(halvex_velmorin_message_validate(body.data(), 36), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 35), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(halvex_velmorin_srate_get_available_count(body.data()), 3);
    EXPECT_EQ(halvex_velmorin_srate_get_available(body.data(), 2), 96000u);
    EXPECT_EQ(halvex_velmorin_srate_get_mode(body.data()), 2);
    body.set_version(1280);
    EXPECT_EQ(halvex_velmorin_srate_get_mode(body.data()), 1);

    Body empty;
    halvex_velmorin_init_srate_status(empty.data(), 0, 48000, 48000, 0, nullptr);
    EXPECT_EQ(halvex_velmorin_srate_status_get_size(empty.data()), 24u);
    EXPECT_EQ(halvex_velmorin_srate_get_available_count(empty.data()), 0);
}

TEST(VendorSampleRate, AListOffsetThatIsZeroOrUnalignedHasNoValues) {
    Body body;
    const uint32_t rates[1] = {48000};
    halvex_velmorin_init_srate_status(body.data(), 0, 0, 0, 1, rates);
    body.b[9] = 26;
    EXPECT_EQ(halvex_velmorin_srate_get_available_count(body.data()), 0);
    body.b[9] = 0;
    EXPECT_EQ(halvex_velmorin_srate_get_available_count(body.data()), 0);
}

TEST(VendorEncoding, SixteenBitValuesTravelAsThirtyTwoBits) {
    Body body;
    const uint16_t encodings[2] = {0x0010, 0x0018};
    halvex_velmorin_init_enc_status(body.data(), 1, 0x0018, 0x0010, 2, encodings);
    Wire want = body_head(0x0738, 0x0082);
    want.at(8).be16(24).be16(2).be32(0x18).be32(0x10).be16(1).be16(0).at(24).be32(0x10).be32(0x18);
    expect_prefix(body.data(), want);
    EXPECT_EQ(halvex_velmorin_enc_status_get_size(body.data()), 32u);
    EXPECT_EQ(halvex_velmorin_enc_get_available(body.data(), 0), 0x0010);
    EXPECT_EQ(halvex_velmorin_enc_get_available(body.data(), 1), 0x0018);
    EXPECT_EQ(halvex_velmorin_enc_get_current(body.data()), 0x0018);
    EXPECT_EQ(halvex_velmorin_enc_get_mode(body.data()), 1);
}

TEST(VendorRateControls, ZeroSetsNothingExceptForAPullup) {
    Body s;
    halvex_velmorin_init_srate_control(s.data(), 7);
    halvex_velmorin_srate_control_set_rate(s.data(), 0);
    EXPECT_EQ(be32_at(s.data(), 8), 0u);
    EXPECT_EQ(halvex_velmorin_srate_control_get_rate(s.data()), 0u);
    halvex_velmorin_srate_control_set_rate(s.data(), 96000);
    Wire want = body_head(0x0738, 0x0081, 7);
    want.at(8).be32(1).at(12).be32(96000);
    expect_prefix(s.data(), want);
    EXPECT_EQ(halvex_velmorin_srate_control_get_rate(s.data()), 96000u);
    EXPECT_EQ(halvex_velmorin_srate_control_get_size(), 16u);

    Body e;
    halvex_velmorin_init_enc_control(e.data(), 0);
    halvex_velmorin_enc_control_set_encoding(e.data(), 0);
    EXPECT_EQ(halvex_velmorin_enc_control_get_encoding(e.data()), 0);
    halvex_velmorin_enc_control_set_encoding(e.data(), 0x18);
    EXPECT_EQ(halvex_velmorin_enc_control_get_encoding(e.data()), 0x18);

    Body p;
    halvex_velmorin_init_srate_pullup_control(p.data(), 0);
    halvex_velmorin_srate_pullup_control_set_rate(p.data(), 0);
    EXPECT_EQ(be32_at(p.data(), 8), HALVEX_VELMORIN_PULLUP_VALID_RATE);
    EXPECT_EQ(halvex_velmorin_srate_pullup_control_get_rate(p.data()), 0u);
}

TEST(VendorPullup, StatusLayoutWithFlagsAndSubdomain) {
    Body body;
    const uint32_t pullups[2] = {0, 1};
    halvex_velmorin_init_srate_pullup_status(body.data(), 3, 1, 0, 2, pullups);
    halvex_velmorin_srate_pullup_status_set_flags(body.data(), 0x5);
    halvex_velmorin_srate_pullup_status_set_subdomain(body.data(), "_DFLT");
    Wire want = body_head(0x0738, 0x0084);
    want.at(8).be16(48).be16(2).be32(1).be32(0).be16(3).be16(0)
        .at(24).be32(1)           // flags known
        .at(28).be32(5)           // flags
        .at(32).text("_DFLT", 16) // subdomain
        .at(48).be32(0).be32(1);
    expect_prefix(body.data(), want);
    EXPECT_EQ(halvex_velmorin_srate_pullup_status_get_size(body.data()), 56u);
    ASSERT_EQ(halvex_velmorin_message_validate(body.data(), 56), VEL_ERR_SUCCESS);
    char sub[HALVEX_VELMORIN_SUBDOMAIN_SIZE];
    EXPECT_STREQ(halvex_velmorin_srate_pullup_get_subdomain(body.data(), sub), "_DFLT");
    EXPECT_EQ(halvex_velmorin_srate_pullup_get_flags(body.data()), 5u);
    body.set_version(1806);
    EXPECT_EQ(halvex_velmorin_srate_pullup_get_flags_known(body.data()), 0u);
    EXPECT_EQ(halvex_velmorin_srate_pullup_get_subdomain(body.data(), sub), nullptr);
}

TEST(VendorPullup, ASixteenCharacterSubdomainFillsItsFieldAndOlderBodiesHaveNone) {
    Body body;
    halvex_velmorin_init_srate_pullup_control(body.data(), 0);
    halvex_velmorin_srate_pullup_control_set_subdomain(body.data(), "0123456789abcdef");
    EXPECT_EQ(std::memcmp(body.data() + 16, "0123456789abcdef", 16), 0);  // no terminator in the field
    EXPECT_EQ(be32_at(body.data(), 8), HALVEX_VELMORIN_PULLUP_VALID_SUBDOMAIN);
    char sub[HALVEX_VELMORIN_SUBDOMAIN_SIZE];
    EXPECT_STREQ(halvex_velmorin_srate_pullup_control_get_subdomain(body.data(), sub), "0123456789abcdef");
    EXPECT_TRUE(halvex_velmorin_srate_pullup_has_subdomain(body.data()));

    Body old;
    halvex_velmorin_init_srate_pullup_control(old.data(), 0);
    old.set_version(1808);
    halvex_velmorin_srate_pullup_control_set_subdomain(old.data(), "abc");
    EXPECT_EQ(be32_at(old.data(), 8), 0u);
    EXPECT_EQ(old.b[16], 0);
    EXPECT_EQ(halvex_velmorin_srate_pullup_control_get_subdomain(old.data(), sub), nullptr);
    EXPECT_FALSE(halvex_velmorin_srate_pullup_has_subdomain(old.data()));
    EXPECT_EQ(halvex_velmorin_message_validate(old.data(), 16), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 31), VEL_ERR_TRUNCATED);
}

TEST(VendorKvrEnrol, ControlCutsALongNameTheStatusRefusesIt) {
    std::string long_name(300, 'k');
    uint32_t address = 0x0100000a;  // as given, network order
    Body control;
    halvex_velmorin_init_kvr_enrol_config_control(control.data(), 9);
    halvex_velmorin_kvr_enrol_config_control_set_kvr_info(control.data(), 443, address,
                                                          long_name.c_str(), false);
    Wire want = body_head(0x0738, 0xFF06, 9);
    want.at(8).be16(0x0003)        // address and host name valid
        .at(10).be16(0)
        .at(12).hex("0a000001")    // address as given
        .at(16).be16(443)          // port
        .at(18).be16(0);
    expect_prefix(control.data(), want);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(control.data() + 20)), 255u);
    uint16_t port = 0;
    uint32_t got_address = 0;
    const char* name = nullptr;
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
    halvex_velmorin_kvr_enrol_config_status_set_kvr_info(status.data(), 443, 0, long_name.c_str(), true);
    EXPECT_EQ(be16_at(status.data(), 8), 0);
    halvex_velmorin_kvr_enrol_config_status_get_kvr_info(status.data(), &port, &got_address, &name,
                                                         &domain);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(got_address, 0u);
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
    halvex_velmorin_kvr_enrol_config_status_set_uuid(status.data(), 20, bytes);
    EXPECT_EQ(be16_at(status.data(), 276), 16);
    EXPECT_EQ(status.b[280 + 15], 0xAF);
    EXPECT_EQ(be16_at(status.data(), 8), HALVEX_VELMORIN_KVR_VALID_UUID);
    halvex_velmorin_kvr_enrol_config_status_set_kvr_info(status.data(), 1, 0, "host", false);
    EXPECT_EQ(be16_at(status.data(), 8), HALVEX_VELMORIN_KVR_VALID_UUID | HALVEX_VELMORIN_KVR_VALID_HOST_NAME);
    uint16_t length = 0;
    const uint8_t* uuid = nullptr;
    halvex_velmorin_kvr_enrol_config_status_get_uuid(status.data(), &length, &uuid);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(uuid, status.data() + 280);
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), 296), VEL_ERR_SUCCESS);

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
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), 295), VEL_ERR_TRUNCATED);
    status.b[277] = 17;  // UUID length
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), 296), VEL_ERR_INVALIDDATA);
    status.b[277] = 0;
    std::memset(status.data() + 20, 'x', 256);
    EXPECT_EQ(halvex_velmorin_message_validate(status.data(), 296), VEL_ERR_INVALIDDATA);
}

TEST(VendorManfVersions, NamesAndBuildsAppearFromVersion1793) {
    Body body;
    halvex_velmorin_manf_versions_status_init(body.data());
    const uint8_t manufacturer[8] = {'V', 'e', 'l', 'm', 'o', 'r', 'i', 'n'};
    halvex_velmorin_manf_versions_status_set_manufacturer(body.data(), manufacturer);
    halvex_velmorin_manf_versions_status_set_model_id(body.data(), nullptr);
    halvex_velmorin_version_t sw{4, 2, 17};
    uint32_t build = 1234;
    halvex_velmorin_manf_versions_status_set_software_version_build(body.data(), &sw, &build);
    halvex_velmorin_manf_versions_status_set_firmware_version(body.data(), 0x01020003);
    halvex_velmorin_manf_versions_status_set_capabilities(body.data(), 0x11);
    halvex_velmorin_manf_versions_status_set_manufacturer_name(body.data(), "Velmorin");
    halvex_velmorin_manf_versions_status_set_model_name(body.data(), "Quillane");
    halvex_velmorin_manf_versions_status_set_model_version(body.data(), 7);
    halvex_velmorin_manf_versions_status_set_model_version_string(body.data(), "7.0");
    Wire want = body_head(0x0738, 0x00C0);
    want.at(8).hex("56656c6d6f72696e")  // manufacturer id
        .at(16).zeros(8)                // model id
        .at(24).zeros(8)                // serial id
        .at(32).be32(0x04020011)        // software version 4.2.17
        .at(36).be32(0x01020003)        // firmware version
        .at(40).be32(0x11)              // capabilities
        .at(44).be32(1234)              // software build
        .at(48).be32(0)                 // firmware build
        .at(52).text("Velmorin", 128)
        .at(180).text("Quillane", 128)
        .at(308).be32(7)
        .at(312).text("7.0", 32);
    expect_prefix(body.data(), want);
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
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 308), VEL_ERR_SUCCESS);

    body.set_version(1792);
    EXPECT_EQ(halvex_velmorin_manf_versions_status_get_manufacturer_name(body.data()), nullptr);
    EXPECT_EQ(halvex_velmorin_manf_versions_status_get_model_name(body.data()), nullptr);
    halvex_velmorin_manf_versions_status_get_software_version_build(body.data(), &v, &b);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(halvex_velmorin_manf_versions_status_get_capabilities(body.data()), 0x11u);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 44), VEL_ERR_SUCCESS);
}

TEST(VendorVersions, OlderBodiesReadTheirDefaults) {
    Body body(256);
    Wire head = body_head(1798, 0x0060);
    std::memcpy(body.data(), head.data(), head.size());
    body.b[55] = 4;   // clock protocols (from 1799)
    body.b[59] = 9;   // upgrade version (from 1801)
    body.b[31] = 0x21;  // capability flags
    EXPECT_EQ(halvex_velmorin_versions_status_get_clock_protocols(body.data()), 1u);
    EXPECT_EQ(halvex_velmorin_versions_status_get_upgrade_version(body.data()), 0);
    EXPECT_EQ(halvex_velmorin_versions_status_get_capability_flags(body.data()), 0x21u);
    EXPECT_EQ(halvex_velmorin_versions_status_infer_all_capability_flags(body.data()), 0x21u);
    const char* id = nullptr;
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
    Wire head = body_head(0x0738, 0x0060);
    std::memcpy(body.data(), head.data(), head.size());
    halvex_velmorin_versions_status_set_pelix_model_name(body.data(), "vek");
    halvex_velmorin_versions_status_set_uuid(body.data(), "0123456789abcdef0123456789abcdef012345");
    EXPECT_EQ(std::strlen(halvex_velmorin_versions_status_get_uuid(body.data())), 36u);
    halvex_velmorin_message_size_info size{304, 256};
    ASSERT_EQ(halvex_velmorin_versions_status_add_web_plugin_id(body.data(), &size, "plug-in-one"),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(be16_at(body.data(), 208), 1);
    EXPECT_EQ(be16_at(body.data(), 210), 256);
    EXPECT_EQ(size.used, 280u);
    ASSERT_EQ(halvex_velmorin_versions_status_add_web_plugin_id(body.data(), &size,
                                                                "a-plug-in-id-longer-than-23"),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(size.used, 304u);
    EXPECT_EQ(halvex_velmorin_versions_status_add_web_plugin_id(body.data(), &size, "three"),
              VEL_ERR_TRUNCATED);
    EXPECT_EQ(be16_at(body.data(), 208), 2);
    const char* id = nullptr;
    ASSERT_EQ(halvex_velmorin_versions_status_get_web_plugin_id(body.data(), 1, &id), VEL_ERR_SUCCESS);
    EXPECT_STREQ(id, "a-plug-in-id-longer-tha");
    EXPECT_EQ(halvex_velmorin_versions_status_get_web_plugin_id(body.data(), 2, &id), VEL_ERR_RANGE);
    EXPECT_STREQ(halvex_velmorin_versions_status_get_pelix_model_name(body.data()), "vek");
}
