// Message head, names, renderings and the duplicate window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halvex/halvex_ipc.h"
#include "halvex/halvex_message.h"
#include "test_support/ts_halvex_wire.h"
#include "test_support/ts_log_capture.h"

using vek_test::LogCapture;
using halvex_test::Wire;

namespace {

// Builds a 24-byte head with big-endian fields in which only the size field varies. The number
// passed in is simply written at offset 2: the buffer stays 24 bytes long, so a test can claim a
// body that isn't there or a size smaller than the head itself.
Wire head_fixture(uint16_t size) {
    Wire w;
    w.at(0).be16(0x1009)                    // class
        .at(2).be16(size)                   // size of the whole message
        .at(4).be16(0xBEEF)                 // sequence number
        .at(6).be16(0x0A0B)                 // process id of the sender
        .at(8).hex("0102030405060708")      // source device id
        .at(16).hex("56656c6d6f72696e");    // vendor id "Velmorin"
    return w;
}

}  // namespace

TEST(MessageHead, AccessorsReadTheBigEndianFields) {
    Wire w = head_fixture(100);
    const halvex_message_head* head = halvex_message_head_view(w.data(), w.size());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(halvex_message_head_get_message_class(head), 0x1009);
    EXPECT_EQ(halvex_message_head_get_size(head), 100);
    // The head takes 24 bytes, so a message of 100 leaves a body of 76.
    EXPECT_EQ(halvex_message_head_get_body_size(head), 76);
    EXPECT_EQ(halvex_message_head_get_seqnum(head), 0xBEEF);
    EXPECT_EQ(halvex_message_head_get_process_id(head), 0x0A0B);
    EXPECT_EQ(halvex_message_head_get_source_id(head)[0], 0x01);
    EXPECT_EQ(std::memcmp(halvex_message_head_get_vendor_id(head), "Velmorin", 8), 0);
    pelix_instance_id id;
    // The instance id is put together from two fields of the head: the source device id, whose
    // last byte is 0x08, and the process id, which becomes the instance.
    halvex_message_head_get_instance_id(head, &id);
    EXPECT_EQ(id.device_id.data[7], 0x08);
    EXPECT_EQ(id.instance, 0x0A0B);
    // One byte short of a whole head, so the view gives null instead of a head whose vendor id
    // would end outside the buffer.
    EXPECT_EQ(halvex_message_head_view(w.data(), 23), nullptr);
}

TEST(MessageHead, ASizeBelowTheHeadHasNoBody) {
    // Below 24 a plain unsigned 16-bit subtraction would wrap: 10 - 24 would give 65522. The body
    // size has to come out as 0 instead. 24 is the boundary itself, a head with an empty body.
    for (uint16_t size : {0, 10, 23, 24}) {
        Wire w = head_fixture(size);
        EXPECT_EQ(halvex_message_head_get_body_size(halvex_message_head_view(w.data(), w.size())), 0)
            << size;
    }
}

TEST(MessageHead, InitWritesClassSizeAndVendorAndZeroesTheSender) {
    halvex_message_head head;
    // The fill makes a byte that init leaves untouched show up in the comparison below.
    std::memset(&head, 0xEE, sizeof head);
    // The third argument is the size of the body, not of the message: 36 is written to the head as
    // 36 + 24 = 60.
    halvex_message_head_init(&head, 0x0080, 36, HALVEX_VENDOR_ID_VELMORIN);
    Wire expect;
    // The twelve zeros cover the sequence number (2), the process id (2) and the source device id
    // (8), which init leaves at zero for the sender to fill in.
    expect.be16(0x0080).be16(60).zeros(12).hex("56656c6d6f72696e");
    EXPECT_EQ(std::memcmp(head.bytes, expect.data(), sizeof head.bytes), 0);
}

// Leading blanks, a 0x prefix, a trailing newline and either letter case are allowed around or in
// the digits, but there must be exactly sixteen of them. The prefix doesn't count:
// "0x0123456789abcde" has fifteen and is refused.
TEST(DeviceId, TextsOfSixteenDigitsAreAcceptedAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"0123456789abcdef", true},      {"0x0123456789abcdef", true},
        {"  \t0123456789ABCDEF", true},  {"0123456789abcdef\n", true},
        {"0123456789abcde", false},      {"0x0123456789abcde", false},
        {"0123456789abcdef0", false},    {"0123456789abcdeg", false},
        {"", false},                     {"0x", false},
    };
    for (const Case& c : cases) {
        pelix_id64 id{};
        pelix_id64* got = halvex_device_id_from_str(&id, c.text);
        EXPECT_EQ(got != nullptr, c.ok) << "'" << c.text << "'";
        if (c.ok) {
            // The first two digits go into byte 0 and the last two into byte 7, so these two
            // checks also fix the byte order.
            EXPECT_EQ(id.data[0], 0x01) << c.text;
            EXPECT_EQ(id.data[7], 0xEF) << c.text;
        }
    }
    pelix_id64 id{};
    EXPECT_EQ(halvex_device_id_from_str(&id, nullptr), nullptr);
    EXPECT_EQ(halvex_device_id_from_str(nullptr, "0123456789abcdef"), nullptr);
}

TEST(DeviceId, BuffersNeedSixteenDigitsButNoTerminator) {
    // There is no terminator after the sixteenth digit, so a parser that looked for one would read
    // past the array.
    const char digits[16] = {'f', 'e', 'd', 'c', 'b', 'a', '9', '8',
                             '7', '6', '5', '4', '3', '2', '1', '0'};
    pelix_id64 id{};
    ASSERT_NE(halvex_device_id_from_buf(&id, digits, sizeof digits), nullptr);
    EXPECT_EQ(id.data[0], 0xFE);
    EXPECT_EQ(id.data[7], 0x10);
    EXPECT_EQ(halvex_device_id_from_buf(&id, digits, 15), nullptr);
    // The bad digit is the last one, so the check has to reach the end of the buffer.
    EXPECT_EQ(halvex_device_id_from_buf(&id, "0123456789abcdez", 16), nullptr);
    char text[HALVEX_DEVICE_ID_HEX_SIZE];
    // The id still holds the first value after the two refused calls above: a failed parse leaves
    // its output as it was.
    EXPECT_STREQ(halvex_device_id_to_str(&id, text), "fedcba9876543210");
    EXPECT_EQ(halvex_device_id_to_str(nullptr, text), nullptr);
}

TEST(Names, ChannelTypesAreLookedUpExactly) {
    const char* names[] = {"control", "metering", "status",           "broadcast", "local",
                           "serial",  "keepalive", "vendor_broadcast", "monitoring"};
    // The position in names is the channel type number. If the count grows, the array must grow
    // with it, or this loop reads past its end.
    for (uint16_t i = 0; i < HALVEX_CHANNEL_TYPE_COUNT; ++i) {
        EXPECT_STREQ(halvex_channel_type_to_string(i), names[i]);
        EXPECT_EQ(halvex_channel_type_from_string(names[i]), i);
    }
    EXPECT_EQ(halvex_channel_type_to_string(9), nullptr);
    // The lookup is case-sensitive, and 0xFFFF is the answer for a name that isn't found.
    EXPECT_EQ(halvex_channel_type_from_string("Metering"), 0xFFFF);
    EXPECT_EQ(halvex_channel_type_from_string(nullptr), 0xFFFF);
}

TEST(Names, ReceiveStatusesAndClientEvents) {
    EXPECT_STREQ(halvex_rxstatus_to_string(0x0000), "none");
    EXPECT_STREQ(halvex_rxstatus_to_string(0x0012), "multicast");
    EXPECT_STREQ(halvex_rxstatus_to_string(0x0103), "invalid reply");
    EXPECT_STREQ(halvex_rxstatus_to_string(0x0110), "tx no channel");
    // The status codes have gaps; a number in a gap gives null, not a placeholder text.
    EXPECT_EQ(halvex_rxstatus_to_string(0x0003), nullptr);
    EXPECT_STREQ(halvex_client_event_type_to_string(0), "domain changing");
    EXPECT_STREQ(halvex_client_event_type_to_string(3), "local connection changed");
    EXPECT_STREQ(halvex_client_event_type_to_string(6), "max body size changed");
    EXPECT_EQ(halvex_client_event_type_to_string(7), nullptr);
    EXPECT_STREQ(halvex_str_or_null(nullptr), "(null)");
}

TEST(Renderings, EndpointAddressesAndInstanceIds) {
    char buf[HALVEX_ENDPOINT_ADDRESSES_STRING_SIZE];
    halvex_endpoint_addresses a{};
    EXPECT_STREQ(halvex_endpoint_addresses_to_string(&a, buf, sizeof buf), "[]");
    a.count = 2;
    a.valid_mask = 0x1;  // every counted entry is written, valid or not
    // Address bytes are stored in the order they are written, 10 first, while the port is an
    // ordinary integer.
    std::memcpy(&a.addresses[0].ipv4, "\x0a\x00\x00\x01", 4);
    a.addresses[0].port = 5000;
    std::memcpy(&a.addresses[1].ipv4, "\xc0\xa8\x01\xfe", 4);
    a.addresses[1].port = 65535;
    EXPECT_STREQ(halvex_endpoint_addresses_to_string(&a, buf, sizeof buf),
                 "[10.0.0.1:5000,192.168.1.254:65535]");
    char small[8];
    // Eight bytes hold seven characters and the terminator, so the text is cut in the middle of an
    // address but still ends properly.
    EXPECT_STREQ(halvex_endpoint_addresses_to_string(&a, small, sizeof small), "[10.0.0");

    pelix_instance_id id{{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}}, 0x0abc};
    char text[HALVEX_INSTANCE_ID_STRING_SIZE];
    // The instance is padded to four hex digits: 0x0abc gives 0abc.
    EXPECT_STREQ(halvex_instance_id_to_string(&id, text, sizeof text), "0102030405060708/0abc");
    EXPECT_STREQ(halvex_instance_id_to_string(nullptr, text, sizeof text), "[null]");
    halvex_vendor_id_t v = HALVEX_VENDOR_ID_VELMORIN_TOKEN;
    EXPECT_STREQ(halvex_vendor_id_to_string(&v, text, sizeof text), "56656c6d6f72696e");
}

TEST(Renderings, NetworksOneLineEach) {
    halvex_networks_t n{};
    char buf[512];
    // An empty list gives an empty text here, without the brackets that the endpoint addresses
    // get.
    EXPECT_STREQ(halvex_networks_to_string(&n, buf, sizeof buf), "");
    n.count = 1;
    // The line starts with the position in the list, then this interface index, hence "0: 4".
    n.networks[0].interface_index = 4;
    n.networks[0].link_up = 1;
    n.networks[0].link_speed = 1000;
    std::memcpy(n.networks[0].mac, "\x00\x1c\x42\xaa\xbb\xcc", 6);
    std::memcpy(&n.networks[0].ip_address, "\xc0\xa8\x00\x02", 4);
    std::memcpy(&n.networks[0].netmask, "\xff\xff\xff\x00", 4);
    std::memcpy(&n.networks[0].gateway, "\xc0\xa8\x00\x01", 4);
    std::memcpy(&n.networks[0].dns_server, "\x08\x08\x08\x08", 4);
    EXPECT_STREQ(halvex_networks_to_string(&n, buf, sizeof buf),
                 "  0: 4 up/1000 00:1c:42:aa:bb:cc addr:192.168.0.2 mask:255.255.255.0 "
                 "gw:192.168.0.1 dns:8.8.8.8\n");
}

TEST(Renderings, LogMessageWritesSixLines) {
    Wire w = head_fixture(30);
    LogCapture log;
    // The size line shows the 30 from the head, not the length of the buffer. Numbers are logged
    // in decimal, so 0xBEEF appears as 48879, 0x1009 as 4105 and 0x0A0B as 2571, while the two ids
    // stay in hex.
    halvex_log_message(log.log(), VEL_LOGLEVEL_INFO, halvex_message_head_view(w.data(), w.size()), "> ");
    ASSERT_EQ(log.lines().size(), 6u);
    EXPECT_EQ(log.lines()[0], "> size  =30\n");
    EXPECT_EQ(log.lines()[1], "> seqnum=48879\n");
    EXPECT_EQ(log.lines()[2], "> class =4105\n");
    EXPECT_EQ(log.lines()[3], "> source=0102030405060708\n");
    EXPECT_EQ(log.lines()[4], "> process=2571\n");
    EXPECT_EQ(log.lines()[5], "> vendor=56656c6d6f72696e\n");
}

TEST(Addresses, CompareByAddressNumberThenPortThenValidity) {
    halvex_address lo{}, hi{};
    std::memcpy(&lo.ipv4, "\x0a\x00\x00\xff", 4);  // 10.0.0.255
    std::memcpy(&hi.ipv4, "\x0a\x00\x01\x00", 4);  // 10.0.1.0: larger as a number
    // Loaded as a little-endian integer without conversion, the first address would be the larger
    // one: 0xFF00000A against 0x0001000A. The comparison has to use 0x0A0000FF and 0x0A000100.
    EXPECT_EQ(halvex_address_compare(&lo, &hi), -1);
    EXPECT_EQ(halvex_address_compare(&hi, &lo), 1);
    halvex_address lo2 = lo;
    lo2.port = 1;
    EXPECT_EQ(halvex_address_compare(&lo, &lo2), -1);
    EXPECT_EQ(halvex_address_compare(&lo, &lo), 0);

    halvex_endpoint_addresses a{}, b{};
    a.count = 1;
    b.count = 2;
    // The list with fewer entries sorts first, even though the entries and masks are equal here.
    EXPECT_EQ(halvex_endpoint_addresses_compare(&a, &b), -1);
    b.count = 1;
    b.valid_mask = 1;
    EXPECT_EQ(halvex_endpoint_addresses_compare(&a, &b), -1);  // clear valid bit sorts first
    a.valid_mask = 1;
    EXPECT_EQ(halvex_endpoint_addresses_compare(&a, &b), 0);
}

// Runs a duplicate window of 32 slots with a timeout of two seconds. Adding gives 1 for a message
// that is new and 0 for a duplicate. The senders a and b share instance 7, so only their device
// ids tell them apart.
class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        window = halvex_message_window_new(32, 2);
        ASSERT_NE(window, nullptr);
        vel_sockaddr_init_loopback(&from, VEL_AF_INET, 8705);
    }
    void TearDown() override { halvex_message_window_delete(window); }

    int add(uint16_t seq, uint32_t network, vel_utime now, const pelix_instance_id* who) {
        return halvex_message_window_add(window, who, seq, network, &from, &now);
    }

    halvex_message_window* window = nullptr;
    vel_sockaddr from{};
    pelix_instance_id a{{{1, 1, 1, 1, 1, 1, 1, 1}}, 7};
    pelix_instance_id b{{{2, 2, 2, 2, 2, 2, 2, 2}}, 7};
};

TEST_F(Window, ACopyOnTheOtherNetworkWithinTheTimeoutIsADuplicate) {
    // Taken at 1000.5 s, this entry runs out at 1002.5 s. The duplicate at 1001.9 s doesn't extend
    // it; otherwise the last call would still give 0.
    EXPECT_EQ(add(5, 0, {1000, 500000}, &a), 1);
    EXPECT_EQ(add(5, 1, {1001, 900000}, &a), 0);
    EXPECT_EQ(add(5, 1, {1002, 499999}, &a), 0);  // the same second as the expiry, earlier microsecond
    EXPECT_EQ(add(5, 0, {1002, 500000}, &a), 1);  // two seconds after the first copy
}

TEST_F(Window, SendersAreToldApartUnlessNoneIsGiven) {
    EXPECT_EQ(add(9, 0, {10, 0}, &a), 1);
    EXPECT_EQ(add(9, 0, {10, 1}, &b), 1);
    // Without a sender, the sequence number alone decides, and 9 is already in the window.
    EXPECT_EQ(add(9, 0, {10, 2}, nullptr), 0);
    pelix_instance_id other_process = a;
    other_process.instance = 8;
    // Same device but another process, so it counts as another sender.
    EXPECT_EQ(add(9, 0, {10, 3}, &other_process), 1);
}

TEST_F(Window, AFullWindowOverwritesItsOldestEntry) {
    // 33 entries go into 32 slots at the same time of day, so only overwriting, not expiry, can
    // remove one.
    for (uint16_t seq = 1; seq <= 33; ++seq) {
        ASSERT_EQ(add(seq, 0, {50, 0}, &a), 1) << seq;
    }
    EXPECT_EQ(add(1, 0, {50, 1}, &a), 1);   // slot 0 was taken by sequence number 33
    EXPECT_EQ(add(33, 1, {50, 2}, &a), 0);
    // Adding 1 again took the slot of 2, so 3 is the oldest entry left. The duplicate of 33 used
    // no slot, or 3 would be gone too.
    EXPECT_EQ(add(3, 1, {50, 3}, &a), 0);   // still in the window
}

TEST_F(Window, ExpiryToleratesTheClockWrapping) {
    vel_utime before_wrap{0x7FFFFFFF, 0};
    EXPECT_EQ(add(1, 0, before_wrap, &a), 1);
    // As a signed 32-bit count the second after 0x7FFFFFFF is -2147483648, so the clock seems to
    // jump far back although one second has passed. That is still within the two-second timeout.
    vel_utime after_wrap{static_cast<int64_t>(static_cast<int32_t>(0x80000000u)), 0};
    EXPECT_EQ(add(1, 1, after_wrap, &a), 0);  // one second later across the wrap
}
