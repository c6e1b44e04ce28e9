// Validation of received IPC datagrams, the status mapping, the names, and
// the field-by-field logger.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/halvex_ipc.h"
#include "test_support/ts_halvex_wire.h"
#include "test_support/ts_halvex_fixtures.h"
#include "platform/vel_wire.h"
#include "test_support/ts_log_capture.h"

using vek_test::LogCapture;
using halvex_test::Wire;
namespace fx = halvex_fixtures;

namespace {

// Overwrites two bytes in host order, through memcpy because the offset need not be aligned. The
// Wire comes in by value, so the caller's datagram stays as it was. The length doesn't change, so
// the size field still fits. The offset isn't checked: offset + 2 must lie within the bytes
// already written.
Wire set16(Wire w, size_t offset, uint16_t v) {
    std::memcpy(w.b.data() + offset, &v, 2);
    return w;
}

// Big-endian twin of set16, for the embedded message, whose type and size fields are in network
// order while the IPC fields around it are in host order. Using the wrong one would store 33 as
// 0x2100.
Wire setbe16(Wire w, size_t offset, uint16_t v) {
    vel_store_be16(w.b.data() + offset, v);
    return w;
}

// Appends n zero bytes and then refreshes the size field, so that a row built with this fails or
// passes on its body length and not on a size mismatch. With a 10-byte head, grow(head, 31) gives
// a consistent datagram of 41 bytes.
Wire grow(Wire w, size_t n) {
    w.zeros(n);
    return w.ipc_size();
}

// The field argument is the number of bytes the name takes on the wire, not the length of the
// string. "vekd" in 5 bytes keeps its terminator, in 4 bytes it loses it, and a 32-character name
// in 32 bytes has none either.
Wire connect_request(uint16_t version, const char* name, size_t field) {
    Wire w = fx::head(version, 0, 1, 0x0100, 0);
    w.text(name, field);
    // The keepalive, here 10, follows the name from 0x1400 on. A 32-byte name then gives 10 + 32 +
    // 2 = 44 bytes, while a 5-byte name gives 17, too short for the fixed layout.
    if (version >= 0x1400) {
        w.h16(10);
    }
    return w.ipc_size();
}

// Builds a request whose body is nothing but 16-bit fields, so the number of fields sets the
// length. For Register they are channel type, direction and port: three fields make 16 bytes. Two
// fields make 14, accepted at 0x10FF but too short at 0x1503.
Wire request(uint16_t version, uint16_t opcode, std::initializer_list<uint16_t> fields) {
    Wire w = fx::head(version, 0, 1, opcode, 0);
    for (uint16_t f : fields) {
        w.h16(f);
    }
    return w.ipc_size();
}

Wire subscribe_request(uint16_t version, uint16_t channel_type, const char* name, size_t field) {
    Wire w = fx::head(version, 0, 1, 0x0310, 0);
    w.h16(channel_type);
    // From 0x1100 on, another 16-bit field sits between channel type and name, which moves the
    // name from offset 12 to offset 14.
    if (version >= 0x1100) {
        w.h16(0);
    }
    w.text(name, field);
    return w.ipc_size();
}

// The embedded message starts at offset 12 with a 24-byte head: two big-endian 16-bit fields and
// 20 zeros. embedded_size is what the datagram claims, body is what it really holds. With a body
// of 4, a claim of 28 ends exactly at the end of the datagram, 29 runs one byte past it, and 10
// doesn't even cover the head.
Wire monitoring_send(uint16_t channel_type, uint16_t embedded_size, size_t body) {
    Wire w = fx::head(0x1503, 0, 1, 0x0400, 0);
    w.at(10).h16(channel_type).at(12).be16(0x0001).be16(embedded_size).zeros(20);
    w.zeros(body);
    return w.ipc_size();
}

// Control variant of Send Message, with channel type 0 and the peer name at offset 20. The
// embedded message follows at 20 + 32 = 52, so without a body a claimed size of 24 fits and 25 is
// one too many.
Wire control_send(const char* name, size_t name_field, uint16_t embedded_size, size_t body) {
    Wire w = fx::head(0x1503, 0, 1, 0x0400, 0);
    w.at(10).h16(0).h32(0).h32(0).at(20).text(name, name_field);
    // Only a full name field puts the embedded message at offset 52. Any other length ends the
    // datagram after the name: 26 bytes give 46 in total, which is how the short control row is
    // made.
    if (name_field == 32) {
        w.at(52).be16(1).be16(embedded_size).zeros(20);
        w.zeros(body);
    }
    return w.ipc_size();
}

// Opcode 0x0401 has a longer fixed part than 0x0400: channel type, a 16-bit zero and two single
// bytes put the embedded message at offset 16 instead of 12. Only its 24-byte head is written, so
// 24 is the one claimed size that is neither too small nor too large.
Wire flagged_send(uint16_t channel_type, uint16_t embedded_size) {
    Wire w = fx::head(0x1503, 0, 1, 0x0401, 0);
    w.at(10).h16(channel_type).h16(0).u8(0).u8(1).at(16).be16(1).be16(embedded_size).zeros(20);
    return w.ipc_size();
}

// Layout is 20 bytes of head and counts, then 16 bytes per entry, then 8 bytes per address.
// legacy(1, 1, 36) is 44 bytes long and its address starts at 20 + 16 = 36. An offset of 40 would
// need 48 bytes. The address count is at offset 16, where the table raises it to 2 without adding
// an address.
Wire legacy(uint16_t entries, uint16_t addresses, uint16_t first_offset) {
    Wire w = fx::head(0x1503, 0, 0, 0x0520, 2);
    w.at(10).h16(1).h16(1).h16(entries).h16(addresses).h16(0);
    for (uint16_t i = 0; i < entries; ++i) {
        // Each entry gets the same address offset, counted from the start of the datagram.
        w.hex("0101010101010101").h16(1).h16(1).h16(first_offset).h16(0);
    }
    for (uint16_t i = 0; i < addresses; ++i) {
        w.ip(10, 0, 0, 1).h16(7000).zeros(2);
    }
    return w.ipc_size();
}

// Puts the captured lines together for failure messages. No separator is added, since the logged
// lines already end in a newline.
std::string join(LogCapture& log) {
    std::string all;
    for (const std::string& line : log.lines()) {
        all += line;
    }
    return all;
}

// The status is the value halvex_ipc_validate must return, not the status field inside the
// datagram. A failed response carries 7 in its head and is still expected to validate as 0.
struct Case {
    const char* what;
    Wire datagram;
    uint16_t status;
};

}  // namespace

TEST(IpcValidate, RulesAsOneTable) {
    // Shared by several rows. set16 works on a copy, so each of them changes one field of the same
    // valid datagram: the status at offset 8, the record count at 10, the record size at 12 or the
    // record offset at 14.
    Wire networks = fx::networks_changed(0x1503, 2);
    const std::vector<Case> cases = {
        // The head.
        {"nine bytes", [] { Wire w = fx::head(0x1503, 9, 0, 0, 0); w.b.resize(9); return w; }(), 4},
        {"exactly a NULL request", fx::head(0x1503, 10, 0, 0x0000, 0), 0},
        {"version 0x0FFF", fx::head(0x0FFF, 10, 0, 0, 0), 3},
        {"version 0x2000", fx::head(0x2000, 10, 0, 0, 0), 3},
        {"version 0x1000", fx::head(0x1000, 10, 0, 0, 0), 0},
        {"version 0x1FFF", fx::head(0x1FFF, 10, 0, 0, 0), 0},
        {"size one more", fx::head(0x1503, 11, 0, 0, 0), 4},
        {"size one less", [] { Wire w = fx::head(0x1503, 10, 0, 0, 0); w.u8(0); return w; }(), 4},
        {"failed response with any body", grow(fx::head(0x1503, 0, 1, 0x0100, 7), 3), 0},
        {"opcode without a rule", fx::head(0x1503, 10, 0, 0x0503, 2), 9},
        {"0x0330 with any body", grow(fx::head(0x1503, 0, 0, 0x0330, 0), 5), 0},
        {"Disconnect", fx::head(0x1503, 10, 0, 0x0101, 0), 0},
        // Connect.
        {"Connect request", connect_request(0x1503, "vekd", 32), 0},
        {"Connect request, old", connect_request(0x1200, "vekd", 5), 0},
        {"Connect request, name without terminator",
         connect_request(0x1503, "0123456789012345678901234567890x", 32), 7},
        {"Connect request, name running past the datagram", connect_request(0x1200, "vekd", 4), 7},
        {"Connect request, fixed layout cut short", connect_request(0x1503, "vekd", 5), 4},
        {"Connect as an event", set16(fx::connect_response(0x1503, 1, 0, 0), 8, 2), 6},
        {"Connect response", fx::connect_response(0x1503, 1, 2, 2), 0},
        {"Connect response, short of 324", fx::head(0x1503, 10, 1, 0x0100, 1), 4},
        {"Connect response, records not matching the length", fx::connect_response(0x1503, 1, 2, 1), 7},
        {"Connect response, old", fx::connect_response_old(0x1100, 1, 2), 0},
        {"Connect response, old, count too high", set16(fx::connect_response_old(0x1100, 1, 1), 54, 2), 7},
        {"Connect response, old, short", grow(fx::head(0x1100, 0, 1, 0x0100, 1), 40), 4},
        // Names.
        {"device name short", grow(fx::head(0x1503, 0, 0, 0x0501, 2), 31), 4},
        {"device name", grow(fx::head(0x1503, 0, 0, 0x0501, 2), 32), 0},
        {"device name response", grow(fx::head(0x1503, 0, 0, 0x0200, 1), 32), 0},
        {"remote control short", grow(fx::head(0x1503, 0, 0, 0x0210, 1), 1), 4},
        {"remote control", grow(fx::head(0x1503, 0, 0, 0x0210, 1), 2), 0},
        {"DNS domain name short", grow(fx::head(0x1503, 0, 0, 0x0502, 2), 255), 4},
        {"DNS domain name", grow(fx::head(0x1503, 0, 0, 0x0502, 2), 256), 0},
        // Register.
        {"Register", request(0x1503, 0x0300, {1, 1, 5000}), 0},
        {"Register, old", request(0x10FF, 0x0300, {0, 1}), 0},
        {"Register, new but short", request(0x1503, 0x0300, {0, 1}), 4},
        {"Register, direction 2", request(0x1503, 0x0300, {1, 2, 0}), 7},
        {"Register, channel type 9", request(0x1503, 0x0301, {9, 1, 0}), 7},
        {"Register response, head only", fx::response(0x1503, 1, 0x0300), 0},
        {"Register event", fx::head(0x1503, 10, 0, 0x0300, 2), 6},
        // Subscribe.
        {"Subscribe", subscribe_request(0x1503, 2, "dev-a", 32), 0},
        {"Subscribe, old", subscribe_request(0x10FF, 2, "dev-a", 6), 0},
        {"Subscribe, channel type 0", subscribe_request(0x1503, 0, "dev-a", 32), 7},
        {"Subscribe, channel type 9", subscribe_request(0x1503, 9, "dev-a", 32), 7},
        {"Subscribe, name without terminator", subscribe_request(0x1503, 2, "dev-a", 5), 7},
        {"Subscribe, short", request(0x1503, 0x0310, {2, 0}), 4},
        {"Subscribe response, head only", fx::response(0x1503, 1, 0x0310), 0},
        {"Subscribe response, count 1 but no record", set16(grow(fx::head(0x1503, 0, 1, 0x0310, 1), 6), 10, 1), 4},
        {"Subscribe response, 11 bytes", grow(fx::head(0x1503, 0, 1, 0x0310, 1), 1), 4},
        {"Unsubscribe response with a body", grow(fx::head(0x1503, 0, 1, 0x0311, 1), 4), 0},
        {"Subscriptions Changed", fx::subscriptions_changed(0x1503, 1, {"a", "b"}), 0},
        {"Subscriptions Changed, count too high", set16(fx::subscriptions_changed(0x1503, 1, {"a"}), 10, 2), 4},
        {"Subscriptions Changed, as a response", set16(fx::subscriptions_changed(0x1503, 1, {"a"}), 8, 1), 6},
        // Send Message.
        {"Send Message, monitoring", monitoring_send(2, 28, 4), 0},
        {"Send Message, monitoring, embedded runs past", monitoring_send(2, 29, 4), 7},
        {"Send Message, monitoring, embedded below its head", monitoring_send(2, 10, 0), 7},
        {"Send Message, short", grow(fx::head(0x1503, 0, 1, 0x0400, 0), 25), 4},
        {"Send Message, channel type 9", monitoring_send(9, 24, 0), 7},
        {"Send Message, control", control_send("peer", 32, 24, 0), 0},
        {"Send Message, control, short", control_send("peer", 26, 24, 0), 7},
        {"Send Message, control, name without terminator",
         control_send("0123456789012345678901234567890x", 32, 24, 0), 7},
        {"Send Message, control, embedded runs past", control_send("peer", 32, 25, 0), 7},
        {"Send Message response", fx::response(0x1503, 1, 0x0400), 0},
        {"flagged monitoring", flagged_send(2, 24), 0},
        {"flagged monitoring, control", flagged_send(0, 24), 7},
        {"flagged monitoring, embedded below its head", flagged_send(2, 23), 7},
        // Networks Changed.
        {"Networks Changed", networks, 0},
        {"Networks Changed, as a request", set16(networks, 8, 0), 6},
        {"Networks Changed, short", grow(fx::head(0x1503, 0, 0, 0x0500, 2), 5), 4},
        {"Networks Changed, count too high", set16(networks, 10, 3), 7},
        {"Networks Changed, record size below 36", set16(networks, 12, 20), 7},
        // 16 + 2 x 0x8000 is 16 again in 16 bits: the sum must not wrap.
        {"Networks Changed, records wrap 16 bits", set16(networks, 12, 0x8000), 7},
        {"Networks Changed, record offset below 16", set16(networks, 14, 4), 7},
        {"Networks Changed, records run past", set16(networks, 14, 20), 7},
        {"Networks Changed, old", [] {
             // Below 0x1200-style layouts are not assumed here: at 0x1100 the records follow the
             // 16-bit count directly, with no record size or offset in between.
             Wire w = fx::head(0x1100, 0, 0, 0x0500, 2);
             w.h16(1);
             fx::network_record_old(w, 1, true, 1);
             return w.ipc_size();
         }(), 0},
        {"Networks Changed, old, count too high", [] {
             // Claims two records but writes one. ipc_size still makes the size field right, so
             // the count alone is at fault.
             Wire w = fx::head(0x1100, 0, 0, 0x0500, 2);
             w.h16(2);
             fx::network_record_old(w, 1, true, 1);
             return w.ipc_size();
         }(), 7},
        // Channel messages.
        {"Channel Message", fx::channel_message(0x1503, 2, 1, 0, 1, 8), 0},
        {"Channel Message, embedded runs past", setbe16(fx::channel_message(0x1503, 2, 1, 0, 1, 8), 18, 33), 7},
        {"Channel Message, embedded below its head", setbe16(fx::channel_message(0x1503, 2, 1, 0, 1, 0), 18, 23), 7},
        {"Channel Message, short", grow(fx::head(0x1503, 0, 0, 0x0510, 2), 29), 4},
        {"Channel Message, as a response", set16(fx::channel_message(0x1503, 2, 1, 0, 1, 0), 8, 1), 6},
        {"Named Channel Message", fx::named_channel_message(0x1503, 2, 1, "dev-a", 3), 0},
        {"Named Channel Message, embedded runs past",
         setbe16(fx::named_channel_message(0x1503, 2, 1, "dev-a", 3), 50, 28), 7},
        {"Named Channel Message, short", grow(fx::head(0x1503, 0, 0, 0x0511, 2), 61), 4},
        // Legacy Metering Addresses.
        {"Legacy Metering Addresses", legacy(1, 1, 36), 0},
        {"Legacy Metering Addresses, lengths disagree", set16(legacy(1, 1, 36), 16, 2), 7},
        {"Legacy Metering Addresses, address offset past the end", legacy(1, 1, 40), 7},
        {"Legacy Metering Addresses, short", grow(fx::head(0x1503, 0, 0, 0x0520, 2), 9), 4},
    };
    for (const Case& c : cases) {
        // The row's text is printed on failure, and EXPECT lets the remaining rows run, so one
        // broken rule doesn't hide another.
        EXPECT_EQ(halvex_ipc_validate(c.datagram.data(), c.datagram.size()), c.status) << c.what;
    }
    // A null pointer is reported as a bad length even though the length given, 10, would be enough
    // for a head.
    EXPECT_EQ(halvex_ipc_validate(nullptr, 10), 4);
}

// The two directions are not inverses. Statuses 4 to 7 all become VEL_ERR_INVALIDDATA, which goes
// back as 7, and VEL_ERR_VERSION comes from 3 but goes back as 8. The second argument of
// halvex_ipc_status_from_error is returned on success, so the caller picks response (1) or event
// (2); for the errors listed here it has no effect on the result.
TEST(IpcStatus, MapsToAndFromPlatformErrors) {
    struct Row {
        uint16_t status;
        vel_error_t error;
    } rows[] = {
        {0, VEL_ERR_SUCCESS},      {1, VEL_ERR_SUCCESS},      {2, VEL_ERR_SUCCESS},
        {3, VEL_ERR_VERSION},      {4, VEL_ERR_INVALIDDATA},  {5, VEL_ERR_INVALIDDATA},
        {6, VEL_ERR_INVALIDDATA},  {7, VEL_ERR_INVALIDDATA},  {8, VEL_ERR_SYSTEM},
        {9, VEL_ERR_NOTSUPPORTED}, {10, VEL_ERR_TIMEDOUT},    {11, VEL_ERR_INVALIDSTATE},
        {12, VEL_ERR_NOBUFS},      {13, VEL_ERR_NOTFOUND},    {14, VEL_ERR_SYSTEM},
        {0xF001, VEL_ERR_SUCCESS},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(halvex_ipc_status_to_error(r.status), r.error) << r.status;
    }
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_SUCCESS, 1), 1);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_SUCCESS, 2), 2);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_INVALIDPARAMETER, 1), 7);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_INVALIDDATA, 1), 7);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_NOTSUPPORTED, 1), 9);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_TIMEDOUT, 1), 10);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_INVALIDSTATE, 1), 11);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_NOBUFS, 1), 12);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_NOTFOUND, 1), 13);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_VERSION, 1), 8);
    EXPECT_EQ(halvex_ipc_status_from_error(VEL_ERR_NOMEMORY, 1), 8);
}

// A missing name is a null pointer, not an empty string, so callers must be ready for it. It
// doesn't mean that the opcode is rejected: 0x0330 and 0x0401 have no name here, yet the
// validation table accepts datagrams with both.
TEST(IpcNames, StatusesAndOpcodes) {
    EXPECT_STREQ(halvex_ipc_status_to_string(0), "Request");
    EXPECT_STREQ(halvex_ipc_status_to_string(0xF000), "Request");
    EXPECT_STREQ(halvex_ipc_status_to_string(9), "Not Supported");
    EXPECT_STREQ(halvex_ipc_status_to_string(13), "Not Found");
    EXPECT_EQ(halvex_ipc_status_to_string(14), nullptr);
    EXPECT_STREQ(halvex_ipc_opcode_to_string(0x0000), "NULL");
    EXPECT_STREQ(halvex_ipc_opcode_to_string(0x0210), "SET_REMOTE_CONTROL_ALLOWED");
    EXPECT_STREQ(halvex_ipc_opcode_to_string(0x0521), "Subscriptions Changed");
    EXPECT_EQ(halvex_ipc_opcode_to_string(0x0330), nullptr);
    EXPECT_EQ(halvex_ipc_opcode_to_string(0x0401), nullptr);
}

// Five head lines come first, then one line for the body, each starting with the indent passed in.
// The size is 0x0010 because the 10-byte head is followed by three 16-bit fields; channel type 2
// and direction 1 print as "rx-status", followed by the port.
TEST(IpcLog, HeadLinesThenTheOpcodesFields) {
    LogCapture log;
    Wire w = request(0x1503, 0x0300, {2, 1, 5000});
    halvex_ipc_log_message(log.log(), VEL_LOGLEVEL_DEBUG, w.data(), w.size(), "  ");
    ASSERT_EQ(log.lines().size(), 6u);
    EXPECT_EQ(log.lines()[0], "  vers  =0x1503\n");
    EXPECT_EQ(log.lines()[1], "  size  =0x0010\n");
    EXPECT_EQ(log.lines()[2], "  seqnum=0x0001\n");
    EXPECT_EQ(log.lines()[3], "  opcode=0x0300 (Register)\n");
    EXPECT_EQ(log.lines()[4], "  status=0x0000 (Request)\n");
    EXPECT_EQ(log.lines()[5], "  rx-status/5000\n");
}

// The 0x1200 datagram ends after the name's terminator and carries no keepalive, so the logger has
// to report 0 for it instead of reading on.
TEST(IpcLog, ConnectRequestsLogTheirNameInEitherLayout) {
    struct Row {
        Wire datagram;
        const char* keepalive_line;
    } rows[] = {
        {connect_request(0x1503, "vekd", 32), "=keepalive=10\n"},
        // Below 0x1400 the name field is only as long as the name and its terminator.
        {connect_request(0x1200, "vekd", 5), "keepalive=0\n"},
    };
    for (Row& r : rows) {
        // A fresh capture for each row, so that lines from the first datagram can't satisfy the
        // checks on the second.
        LogCapture log;
        halvex_ipc_log_message(log.log(), VEL_LOGLEVEL_DEBUG, r.datagram.data(), r.datagram.size(), "");
        EXPECT_TRUE(log.has("name=vekd\n")) << join(log);
        EXPECT_TRUE(log.has(r.keepalive_line)) << join(log);
    }
}

// Both lookups give a null pointer here: 0x0330 has no name, and neither does the status 0xF00E.
// The numbers are still logged in full, including the upper bits of the status, so the message can
// be identified without its names.
TEST(IpcLog, MissingNamesPrintAsNull) {
    LogCapture log;
    Wire w = fx::head(0x1503, 10, 1, 0x0330, 0xF00E);
    halvex_ipc_log_message(log.log(), VEL_LOGLEVEL_DEBUG, w.data(), w.size(), "");
    EXPECT_EQ(log.lines()[3], "opcode=0x0330 ((null))\n");
    EXPECT_EQ(log.lines()[4], "status=0xf00e ((null))\n");
}

TEST(IpcLog, ConnectResponseAndSubscriptions) {
    LogCapture log;
    Wire w = fx::connect_response(0x1503, 1, 1, 1);
    halvex_ipc_log_message(log.log(), VEL_LOGLEVEL_DEBUG, w.data(), w.size(), "");
    EXPECT_TRUE(log.has("server_flags=0x0001\n"));
    EXPECT_TRUE(log.has("server_version=2.7.19.4242\n"));
    EXPECT_TRUE(log.has("pelix_device_name=vek-device\n"));
    EXPECT_TRUE(log.has("dns_domain_name=example.org\n"));
    EXPECT_TRUE(log.has("id=00a0b0c0d0e0f001/4321\n"));
    EXPECT_TRUE(log.has("networks=1:\n  0: 10 up/1000 00:1c:42:00:00:00 addr:10.0.0.1"));

    // A second capture keeps the two messages apart; the checks on subs see only what the
    // Subscriptions Changed datagram logged.
    LogCapture subs;
    Wire changed = fx::subscriptions_changed(0x1503, 1, {"dev-a"});
    halvex_ipc_log_message(subs.log(), VEL_LOGLEVEL_DEBUG, changed.data(), changed.size(), "");
    EXPECT_TRUE(subs.has("direction=rx num_subscriptions=1:\n"));
    EXPECT_TRUE(subs.has("  'status@dev-a/0': status=multicast instance_id=0102030405060708/0077 "
                              "addresses=[192.168.1.10:9000,192.168.2.10:9001] connections=1/3\n"))
        << join(subs);
}

// The two datagrams reach the same result by different ways. The first passes validation, but only
// because a failed response may have any body, so its 3 bytes mean nothing. The second is a
// Networks Changed event of 13 bytes, shorter than the 15 that the table already rejects.
TEST(IpcLog, NoBodyFieldIsReadUnlessValidationPassed) {
    // A failed response and an invalid datagram log their head alone.
    for (Wire w : {grow(fx::head(0x1503, 0, 1, 0x0100, 7), 3),
                   grow(fx::head(0x1503, 0, 1, 0x0500, 2), 3)}) {
        LogCapture log;
        halvex_ipc_log_message(log.log(), VEL_LOGLEVEL_DEBUG, w.data(), w.size(), "");
        // Five is the number of head lines: version, size, sequence number, opcode and status. A
        // sixth line would mean that something from the body was logged.
        EXPECT_EQ(log.lines().size(), 5u) << join(log);
    }
}
