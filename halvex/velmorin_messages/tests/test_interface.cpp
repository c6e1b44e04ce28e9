// Interface status and control bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/vel_wire.h"
#include "test_support/ts_bytes.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_interface.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_offsets.h"

using vek_test::Bytes;
using vek_test::hex;

namespace {

// Builds interface status and interface control bodies and checks their bytes, getters and
// validation. A status body holds one record per network, then one reboot record per network, and
// domain names are appended behind them; the control bodies here carry one interface record and at
// most one name. Records point to names by offset from the start of the body, while the caller's
// size info marks where free space begins and moves on with each name stored. ip() lays the four
// numbers in memory in written order, the form the library takes and returns, so the comparisons
// do not depend on the host's byte order.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint32_t v;
    const uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&v, bytes, 4);
    return v;
}

halvex_networks_t two_networks() {
    // Starts from all zeros, so the fields not set for the second network, such as its MAC and
    // addresses, have to come out as zeros in the body.
    halvex_networks_t n{};
    n.count = 2;
    n.networks[0].link_up = 1;
    n.networks[0].link_speed = 1000;
    // The MAC begins with a zero byte, so it is copied by length; a string copy would stop at
    // once.
    std::memcpy(n.networks[0].mac, "\x00\x1c\x42\x01\x02\x03", 6);
    n.networks[0].ip_address = ip(10, 0, 0, 5);
    n.networks[0].netmask = ip(255, 255, 255, 0);
    n.networks[0].gateway = ip(10, 0, 0, 1);
    n.networks[0].dns_server = ip(10, 0, 0, 2);
    n.networks[1].link_up = 0;
    n.networks[1].flags = 0x0002 | 0x0100;  // bit 1 is copied, the rest is not
    n.networks[1].link_speed = 100;
    return n;
}

uint16_t be16_at(const uint8_t* p, size_t offset) {
    return vel_load_be16(p + offset);
}

// Only the first want.size() bytes are compared, and a mismatch ends this helper but not the test
// that called it.
void expect_prefix(const std::vector<uint8_t>& got, const Bytes& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "byte " << i;
    }
}

std::vector<uint8_t> buffer() {
    // The fill is 0xEE, not zero, so a padding or reserved byte that init forgets to write fails
    // the comparison instead of passing by luck.
    return std::vector<uint8_t>(1448, 0xEE);
}

}  // namespace

TEST(VendorInterfaceStatus, TwoNetworksMakeA124ByteBody) {
    std::vector<uint8_t> body = buffer();
    halvex_networks_t n = two_networks();
    // The size is 12 + 2 * 28 for the interface records, 8 for the reboot description and flags,
    // and 2 * 24 for the reboot records: 12 + 56 + 8 + 48 = 124.
    ASSERT_EQ(halvex_velmorin_init_interface_status(body.data(), 1, 0x0007, &n), 124u);
    Bytes want = hex({
        "0738 0011 00000000  // head: interface status",
        "0002                // 8: n",
        "0001                // 10: mode",
        "000003e8            // 12: link speed 1000",
        "0001                // 16: link up",
        "001c42010203        // 18: MAC",
        "0a000005 ffffff00   // 24: address, netmask",
        "0a000002 0a000001   // 32: DNS server before the gateway",
        "00000064            // 40: link speed 100",
        "0002                // 44: link down, network flag bit 1",
        "000000000000        // 46: MAC",
        "00000000 00000000 00000000 00000000  // 52: addresses",
        "0018                // 68: reboot record size",
        "004c                // 70: reboot records offset 76",
        "0007                // 72: interface-status flags",
        "0000                // 74",
        vek_test::hex_zeros(48) + "  // 76: two cleared reboot records",
    });
    expect_prefix(body, want);
    ASSERT_EQ(halvex_velmorin_message_validate(body.data(), 124), VEL_ERR_SUCCESS);
    // One byte less cuts the last reboot record, even though both of them are still empty.
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 123), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(halvex_velmorin_interface_status_num_interfaces(body.data()), 2);
    EXPECT_EQ(halvex_velmorin_interface_status_get_mode(body.data()), 1);
    EXPECT_EQ(halvex_velmorin_interface_status_get_flags(body.data()), 7);
    const uint8_t* r1 = halvex_velmorin_interface_status_interface_at_index(body.data(), 1);
    // Records are 28 bytes apart from offset 12 on, so index 1 is at 40. Index 2 equals the count
    // and gives null.
    ASSERT_EQ(r1, body.data() + 40);
    EXPECT_EQ(halvex_velmorin_interface_get_flags(r1), 0x0002);
    const uint8_t* r0 = halvex_velmorin_interface_status_interface_at_index(body.data(), 0);
    // DNS server and gateway stand in the body in the opposite order to the struct. Different
    // values for the two would reveal a swap.
    EXPECT_EQ(halvex_velmorin_interface_get_dns_server(r0), ip(10, 0, 0, 2));
    EXPECT_EQ(halvex_velmorin_interface_get_gateway(r0), ip(10, 0, 0, 1));
    EXPECT_EQ(halvex_velmorin_interface_get_link_speed(r0), 1000u);
    EXPECT_EQ(halvex_velmorin_interface_get_mac_address(r0)[5], 0x03);
    EXPECT_EQ(halvex_velmorin_interface_status_interface_at_index(body.data(), 2), nullptr);
    // The new bit is added to the link-up bit already there: 0x0001 | 0x0100 = 0x0101. r0 points
    // into the body, so it sees the change without being fetched again.
    halvex_velmorin_interface_status_add_interface_flag(body.data(), 0, 0x0100);
    EXPECT_EQ(halvex_velmorin_interface_get_flags(r0), 0x0101);
}

TEST(VendorInterfaceStatus, WithoutNetworksTheBodyIs20Bytes) {
    std::vector<uint8_t> body = buffer();
    // With no networks the mode passed in, 5, is not stored; the fixture has 0. The reboot offset
    // is 20, the end of the body, with no records behind it.
    ASSERT_EQ(halvex_velmorin_init_interface_status(body.data(), 5, 0, nullptr), 20u);
    expect_prefix(body, hex({
                            "0738 0011 00000000  // head",
                            "0000 0000           // 8: count 0, mode 0",
                            "0018 0014           // 12: reboot size 24, offset 20",
                            "0000 0000           // 16: flags",
                        }));
}

TEST(VendorInterfaceStatus, RebootConfigurationAndItsDomainNames) {
    std::vector<uint8_t> body = buffer();
    halvex_networks_t n = two_networks();
    halvex_velmorin_init_interface_status(body.data(), 0, 0, &n);
    const uint8_t* r1 = halvex_velmorin_interface_status_interface_at_index(body.data(), 1);
    EXPECT_FALSE(halvex_velmorin_interface_is_reboot_configured(r1, body.data()));

    halvex_velmorin_message_size_info size{};
    // The used mark must equal the body's length, 124, or the first name would overwrite a reboot
    // record or leave a gap.
    init_message_size_info(&size, 124);
    EXPECT_EQ(halvex_velmorin_interface_status_set_reboot_domain_name(body.data(), &size, 1, "lab.example"),
              VEL_ERR_INVALIDPARAMETER);  // not configured yet
    // A refused name takes no space, so the same size info can be used for the next attempt.
    EXPECT_EQ(size.used, 124u);

    // Fills the reboot record of index 1, which init had left cleared. This has to come before the
    // reboot name, which the call above was refused for want of it.
    halvex_velmorin_interface_status_set_reboot_config(body.data(), 1, 0x0001, ip(192, 168, 9, 9),
                                                       ip(255, 255, 0, 0), ip(192, 168, 0, 53),
                                                       ip(192, 168, 0, 1));
    EXPECT_TRUE(halvex_velmorin_interface_is_reboot_configured(r1, body.data()));
    EXPECT_EQ(halvex_velmorin_interface_get_reboot_flags(r1, body.data()), 0x0001);  // never 0x0004
    EXPECT_EQ(halvex_velmorin_interface_get_reboot_ip_address(r1, body.data()), ip(192, 168, 9, 9));
    EXPECT_EQ(halvex_velmorin_interface_get_reboot_dns_server(r1, body.data()), ip(192, 168, 0, 53));
    EXPECT_EQ(halvex_velmorin_interface_get_reboot_gateway(r1, body.data()), ip(192, 168, 0, 1));

    ASSERT_EQ(halvex_velmorin_interface_status_set_reboot_domain_name(body.data(), &size, 1, "lab.example"),
              VEL_ERR_SUCCESS);
    // Names are packed in call order. Each has 11 letters and a terminator, so the reboot name
    // takes 124 to 135, the current name 136 to 147, and the used mark ends at 148.
    ASSERT_EQ(halvex_velmorin_interface_status_set_domain_name(body.data(), &size, 1, "now.example"),
              VEL_ERR_SUCCESS);
    // The second reboot record starts at 76 + 24 = 100. It keeps the offset of the current name at
    // +20 and that of the reboot name at +22, so the two must not be confused.
    EXPECT_EQ(be16_at(body.data(), 100 + 22), 124);  // the second reboot record, not the first
    EXPECT_EQ(be16_at(body.data(), 100 + 20), 136);
    EXPECT_EQ(be16_at(body.data(), 76 + 22), 0);
    EXPECT_EQ(size.used, 148u);
    EXPECT_STREQ(halvex_velmorin_interface_status_get_reboot_domain_name(r1, body.data(), size.used),
                 "lab.example");
    EXPECT_STREQ(halvex_velmorin_interface_status_get_domain_name(r1, body.data(), size.used),
                 "now.example");
    // With 147 bytes the terminator is outside the message, and the getter returns null instead of
    // an unfinished string.
    EXPECT_EQ(halvex_velmorin_interface_status_get_domain_name(r1, body.data(), size.used - 1), nullptr);
    const uint8_t* r0 = halvex_velmorin_interface_status_interface_at_index(body.data(), 0);
    // Interface 0 was given no name; its offset is still zero, which reads as none.
    EXPECT_EQ(halvex_velmorin_interface_status_get_domain_name(r0, body.data(), size.used), nullptr);

    std::string too_long(255, 'n');
    EXPECT_EQ(halvex_velmorin_interface_status_set_reboot_domain_name(body.data(), &size, 1,
                                                                      too_long.c_str()),
              VEL_ERR_INVALIDPARAMETER);
    body[0] = 0x07;
    body[1] = 0x0A;  // 1802: before domain names
    EXPECT_EQ(halvex_velmorin_interface_status_set_domain_name(body.data(), &size, 0, "x"),
              VEL_ERR_INVALIDPARAMETER);
    // The name and its offset are still in the body, but under version 1802 the getter does not
    // look at them.
    EXPECT_EQ(halvex_velmorin_interface_status_get_domain_name(r1, body.data(), size.used), nullptr);
    body[0] = 0x05;
    body[1] = 0xFF;  // below 0x0600: no reboot configuration
    // 0x05FF is one below the first version with reboot settings, so the record configured above
    // no longer counts.
    EXPECT_FALSE(halvex_velmorin_interface_is_reboot_configured(r1, body.data()));
}

TEST(VendorInterfaceControl, LinkLocalForInterfaceOne) {
    std::vector<uint8_t> body = buffer();
    halvex_velmorin_init_interface_control(body.data(), 3);
    EXPECT_EQ(halvex_velmorin_interface_control_get_size(body.data()), 16u);
    // After init the body is just 16 bytes with no record, so this getter gives null until a
    // setter has created one.
    EXPECT_EQ(halvex_velmorin_interface_control_get_first_interface(body.data()), nullptr);
    // The first setter creates the record, with its count, size and offset in the header.
    // Disabling is written as a set bit, 0x0008, in both the flags and the mask; the mask says
    // which settings the message means to change.
    halvex_velmorin_interface_control_set_link_local_enabled(body.data(), 1, false);
    expect_prefix(body, hex({
                            "0738 0013 00000003  // head: interface control, delay 3",
                            "01                  // 8: one record",
                            "1c                  // 9: of 28 bytes",
                            "00                  // 10: no address fields",
                            "10                  // 11: at offset 16",
                            "0000 0000           // 12: mask, flags",
                            "0001                // 16: interface index",
                            "0008                // 18: flags: link-local disabled",
                            "00000000 00000000 00000000 00000000  // 20: addresses",
                            "0008                // 36: mask",
                            "0000 0000 0000      // 38",
                        }));
    // Record offset 16 plus one record of 28 bytes is 44; at 43 the record no longer fits.
    EXPECT_EQ(halvex_velmorin_interface_control_get_size(body.data()), 44u);
    ASSERT_EQ(halvex_velmorin_message_validate(body.data(), 44), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 43), VEL_ERR_INVALIDDATA);

    halvex_velmorin_interface_control_set_link_local_delayed(body.data(), 1, true);
    // Calls for the same interface gather in one record. The mask grows from 0x0008 to 0x0038 but
    // the flags only to 0x0018: one setting is marked as changed with its flag clear, which
    // differs from a setting not mentioned.
    halvex_velmorin_interface_control_set_dhcp_enabled(body.data(), 1, true);
    const uint8_t* r = halvex_velmorin_interface_control_get_first_interface(body.data());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(halvex_velmorin_interface_control_record_get_mask(r), 0x0038);
    EXPECT_EQ(halvex_velmorin_interface_control_record_get_flags(r), 0x0018);
    // Switch redundancy belongs to the whole message. It uses the mask and flags of the header, at
    // 12 and 14, not those of the interface record.
    halvex_velmorin_interface_control_set_switch_redundancy(body.data(), true);
    EXPECT_EQ(halvex_velmorin_interface_control_get_mask(body.data()), 1);
    EXPECT_EQ(halvex_velmorin_interface_control_get_flags(body.data()), 1);
    halvex_velmorin_interface_control_set_switch_redundancy(body.data(), false);
    EXPECT_EQ(halvex_velmorin_interface_control_get_flags(body.data()), 0);
}

TEST(VendorInterfaceControl, DomainNameOnlyForAStaticAddress) {
    std::vector<uint8_t> body = buffer();
    halvex_velmorin_init_interface_control(body.data(), 0);
    halvex_velmorin_message_size_info size{};
    // The mark starts at 44 although init has produced only 16 bytes: it reserves 16 to 43 for the
    // record, so the name lands behind it.
    init_message_size_info(&size, 44);
    halvex_velmorin_interface_control_set_interface_address_dynamic(body.data(), 2);
    EXPECT_EQ(halvex_velmorin_interface_control_set_interface_domain_name(body.data(), &size, 2, "a.example"),
              VEL_ERR_INVALIDPARAMETER);
    // Turns the dynamic address of interface 2 into a static one in place, and the name that was
    // just refused becomes acceptable.
    halvex_velmorin_interface_control_set_interface_address_static(
        body.data(), 2, ip(10, 1, 1, 1), ip(255, 0, 0, 0), ip(10, 0, 0, 53), ip(10, 0, 0, 1));
    EXPECT_EQ(halvex_velmorin_interface_control_set_interface_domain_name(body.data(), &size, 3, "a.example"),
              VEL_ERR_INVALIDPARAMETER);  // another interface
    ASSERT_EQ(halvex_velmorin_interface_control_set_interface_domain_name(body.data(), &size, 2, "a.example"),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(be16_at(body.data(), 16 + 24), 44);
    // "a.example" needs 9 letters and a terminator, so the body grows from 44 to 54 bytes.
    EXPECT_EQ(halvex_velmorin_interface_control_get_size(body.data()), 44u + 10u);
    // The four low bits mark address, netmask, DNS server and gateway as present; the link-local
    // test above has 0 here.
    EXPECT_EQ(body[10], 0x0F);
    const uint8_t* r = halvex_velmorin_interface_control_get_first_interface(body.data());
    EXPECT_EQ(halvex_velmorin_interface_control_get_interface_ip_address(body.data(), r), ip(10, 1, 1, 1));
    EXPECT_EQ(halvex_velmorin_interface_control_get_interface_gateway(body.data(), r), ip(10, 0, 0, 1));
    EXPECT_STREQ(halvex_velmorin_interface_control_get_interface_domain_name(body.data(), 2, 54), "a.example");
    // At 53 bytes the terminator is missing, so there is no name. Asking for interface 1 gives
    // null too, as the record belongs to interface 2.
    EXPECT_EQ(halvex_velmorin_interface_control_get_interface_domain_name(body.data(), 2, 53), nullptr);
    EXPECT_EQ(halvex_velmorin_interface_control_get_interface_domain_name(body.data(), 1, 54), nullptr);
    ASSERT_EQ(halvex_velmorin_message_validate(body.data(), 54), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_velmorin_message_validate(body.data(), 53), VEL_ERR_INVALIDDATA);

    body[10] = 0x01;  // only the address is present
    EXPECT_EQ(halvex_velmorin_interface_control_get_interface_netmask(body.data(), r), 0u);

    std::string too_long(255, 'n');
    EXPECT_EQ(halvex_velmorin_interface_control_set_interface_domain_name(body.data(), &size, 2,
                                                                          too_long.c_str()),
              VEL_ERR_INVALIDPARAMETER);
}
