/*
 * Exercises the request server, mostly through loopback datagrams and in places by direct calls. A
 * server test first calls start(), then sends requests built from be16() words and checks the
 * answer's status and fields. With the fixture's own actions, tests look at what the device model
 * ends up holding. After install_stubs() the actions only return g_result and count themselves in
 * g_calls, which shows how results become statuses and that bad requests stop before an action.
 * Other tests cover the filtering and logging of foreign sources, handler replacement and the
 * packet buffer pool.
 */
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "veva/tests/veva_server_fixture.h"
#include "veva/tests/veva_test_util.h"
#include "test_support/ts_log_capture.h"
#include "veva/zaz_veva_server_internal.h"

using namespace veva_test;

namespace {

// A complete transmit bundle: VTP, encoding 24, 16 frames, one address, two slots.
std::vector<uint8_t> tx_bundle(uint16_t flow = 0) {
    // Word n of this list lands at byte 10 + 2n. The 23 words make a datagram of 56 bytes, with
    // the address list at byte 44 and the slot list at byte 52. A field added before the lists
    // means raising 22 and 26 as well.
    std::vector<uint8_t> body = be16({
        flow,   0,                // flow index, zero
        26,     2,      1,        // slot list at word 26, two slots, one word each
        22,     1,      4,        // address list at word 22, one address of four words
        24,     16,     0,        // encoding, frames per packet, zero
        1,      0,                // transport VTP, payload type
        0,      0,                // timestamp offset
        0,      0,                // not encrypted
        0x0A00, 0x0002, 4321, 0,  // 10.0.0.2 port 4321
        0,      1,                // channels 0 and 1
    });
    return request(ZAZ_VEVA_TX_INIT_BUNDLES, body);
}

// A complete receive bundle on the fixture's 20 channels (two words per slot).
std::vector<uint8_t> rx_bundle(uint16_t flow = 0) {
    // One slot of two words fills the same 4 bytes as two transmit slots, so this datagram is 56
    // bytes long too. The latency is a 32-bit field, written as the words 0 and 1000.
    std::vector<uint8_t> body = be16({
        flow,   0,      26,   1, 2,  // slot list at word 26, one slot of two words
        22,     1,      4,           // one address
        24,     0,      1000,        // encoding, latency 1000
        1,      0,                   // VTP
        0,      0,      0,    0,     // timestamp offset, not encrypted
        0xEF01, 0x0203, 5004, 0,     // 239.1.2.3 port 5004
        0x0001, 0x0002,              // channels 0 and 17
    });
    return request(ZAZ_VEVA_RX_INIT_BUNDLES, body);
}

// Works on its own copy of the request and overwrites one word at a byte offset. The length field
// stays as it was unless at is 2.
std::vector<uint8_t> with_u16(std::vector<uint8_t> r, size_t at, uint16_t v) {
    vel_store_be16(r.data() + at, v);
    return r;
}

// Shortens the datagram and its length field together, so the server meets a request that is short
// but consistent. n must be at least 4, because the length field is written after the resize.
std::vector<uint8_t> cut(std::vector<uint8_t> r, size_t n) {
    r.resize(n);
    vel_store_be16(r.data() + 2, static_cast<uint16_t>(n));
    return r;
}

}  // namespace

class VevaServer : public ServerFixture {};

// The counts fit one handler for the error flags and one for each counter type bit: 0x0017 has
// four bits, so 32 + 1 + 4 = 37. In the full case 0x3F has six, and 32 + 1 + 6 = 39 leaves 7 for
// the capabilities. Registering another handler in the server changes these numbers.
TEST_F(VevaServer, RegistersHandlersByCapability) {
    struct Case {
        uint32_t capabilities;
        uint16_t error_flags, counter_types;
        uint32_t handlers;
    } cases[] = {
        {0, 0, 0, 32},
        {ZAZ_CAPABILITY_IO_LOOPBACK | ZAZ_CAPABILITY_RX_LOOPBACK | ZAZ_CAPABILITY_SIGNAL_PRESENCE |
             ZAZ_CAPABILITY_TIMER_STATS | ZAZ_CAPABILITY_SET_IPV4_ADDRS,
         7, 0x3F, 46},
        {0, 7, 0x0017, 37},
    };
    for (const Case& c : cases) {
        DeviceSetup s;
        s.capabilities = c.capabilities;
        s.error_flags = c.error_flags;
        s.counter_types = c.counter_types;
        start(s);
        EXPECT_EQ(zaz_veva_server_handler_count(server), c.handlers);
        stop();
    }
}

TEST_F(VevaServer, AnswersUnservedOpcodesNotSupported) {
    DeviceSetup s;
    s.error_flags = 0;
    s.counter_types = 0x0024;  // types 2 and 5
    start(s);
    for (uint16_t op : {0x0530, 0x0531, 0x0111, 0x0581, 0x8001, 0x0500, 0x0510, 0x0512, 0x1000}) {
        // The unusual protocol word, the sequence and the opcode must come back as sent, so that a
        // client can match even a refusal to its request. The three-word body keeps shortness from
        // being the reason for the refusal.
        std::vector<uint8_t> req = request(op, be16({0, 0, 0}), 0x4242);
        vel_store_be16(req.data(), 0x0777);
        Response r = ask(req);
        EXPECT_EQ(r.status(), ZAZ_VEVA_STATUS_NOT_SUPPORTED) << std::hex << op;
        EXPECT_EQ(r.bytes.size(), 10u);
        EXPECT_EQ(r.u16(0), 0x0777);
        EXPECT_EQ(r.u16(4), 0x4242);
        EXPECT_EQ(r.u16(6), op);
    }
    EXPECT_EQ(ask(request(0x0513, be16({0}))).status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(ask(request(0x0521, be16({0}))).status(), ZAZ_VEVA_STATUS_SUCCESS);
}

TEST_F(VevaServer, AnswersGetLimitsOfTheDevice) {
    DeviceSetup s;
    s.limits = zaz_limits{2, 8, 4, 4, 4, 4, 4, 0};
    start(s);
    Response r = ask(request(ZAZ_VEVA_GET_LIMITS));
    ASSERT_EQ(r.status(), ZAZ_VEVA_STATUS_SUCCESS);
    // 88 fixed bytes, two sample rates of 4 bytes and one encoding of 2 bytes. That puts the first
    // rate at byte 88 and the encoding at byte 96.
    EXPECT_EQ(r.bytes.size(), 88u + 8 + 2);
    EXPECT_EQ(r.u16(32), 1);  // receive channel words
    EXPECT_EQ(r.u16(34), 1);  // transmit channel words
    // Bit 3 is set because this device has one encoding list for all its channels. The test with
    // per-channel encodings expects the same bit clear.
    EXPECT_EQ(r.u32(12) & 0xFFFF, 0x000Bu);
    EXPECT_EQ(r.u32(88), 48000u);
    EXPECT_EQ(r.u16(96), 24);
}

TEST_F(VevaServer, KeepsNoStateBetweenRequests) {
    start();
    // Both requests carry sequence 5, and the second is answered in full with the same bytes, so a
    // client may repeat this request when an answer is lost.
    Response a = ask(request(ZAZ_VEVA_GET_SRATE, {}, 5));
    Response b = ask(request(ZAZ_VEVA_GET_SRATE, {}, 5));
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.u16(4), 5);
}

TEST_F(VevaServer, ConfiguresAndReadsBackFlows) {
    start();
    Response r = ask(tx_bundle(1));
    ASSERT_EQ(r.status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes.size(), 14u + 2);
    EXPECT_EQ(r.u16(10), 1);
    EXPECT_EQ(r.u16(12), 0);  // one network

    Response back = ask(request(ZAZ_VEVA_TX_GET_BUNDLES, be16({1})));
    ASSERT_EQ(back.status(), ZAZ_VEVA_STATUS_SUCCESS);
    std::vector<uint8_t> sent = tx_bundle(1);
    ASSERT_EQ(back.bytes.size(), sent.size());
    // The heads differ in opcode and status, so the comparison starts at byte 10. From there on
    // the server must return the bundle exactly as it was sent.
    EXPECT_TRUE(std::equal(sent.begin() + 10, sent.end(), back.bytes.begin() + 10));

    ASSERT_EQ(ask(rx_bundle(2)).status(), ZAZ_VEVA_STATUS_SUCCESS);
    Response rx = ask(request(ZAZ_VEVA_RX_GET_BUNDLES, be16({2})));
    ASSERT_EQ(rx.status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(rx.u16(18), 2);           // words per slot
    EXPECT_EQ(rx.u16(52 + 2), 0x0002);  // channel 17

    // Replacing the map with more slots than a flow may have leaves it unchanged.
    Response map =
        ask(request(ZAZ_VEVA_RX_REPLACE_MAP, be16({2, 5, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0})));
    EXPECT_EQ(map.status(), ZAZ_VEVA_STATUS_BAD_SLOT_MAP);
    EXPECT_EQ(zaz_rxflow_num_slots(zaz_device_rxflow_at_index(device, 2)), 1);

    // The body is the flow, the address in two words, the port and the network. Three refusals are
    // told apart: flow 3 exists but is not configured, flow 2 was set up with one address and so
    // has no network 1, and flow 9 is outside the device.
    Response addr = ask(request(ZAZ_VEVA_RX_SET_ADDR_BUNDLE, be16({3, 0xEF01, 0x0203, 5004, 0})));
    EXPECT_EQ(addr.status(), ZAZ_VEVA_STATUS_FLOW_NOT_CONFIGURED);
    addr = ask(request(ZAZ_VEVA_RX_SET_ADDR_BUNDLE, be16({2, 0xEF01, 0x0203, 5004, 1})));
    EXPECT_EQ(addr.status(), ZAZ_VEVA_STATUS_BAD_NETWORK);
    addr = ask(request(ZAZ_VEVA_RX_SET_ADDR_BUNDLE, be16({9, 0xEF01, 0x0203, 5004, 0})));
    EXPECT_EQ(addr.status(), ZAZ_VEVA_STATUS_INVALID_PARAMETER);
    addr = ask(request(ZAZ_VEVA_RX_SET_ADDR_BUNDLE, be16({2, 0xEF01, 0x0209, 5006, 0})));
    EXPECT_EQ(addr.status(), ZAZ_VEVA_STATUS_SUCCESS);
    // The port is read from the device model and not from the answer, which shows that the change
    // took effect.
    const vel_sockaddr* now =
        zaz_rxflow_address_on_network(zaz_device_rxflow_at_index(device, 2), 0);
    EXPECT_EQ(vel_sockaddr_port(now), 5006);

    Response sum = ask(request(ZAZ_VEVA_GET_RX_STATUS_SUM));
    ASSERT_EQ(sum.status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(sum.bytes.size(), 10u + 2 * 2 * 4);
}

TEST_F(VevaServer, SampleRateModeMustMatch) {
    DeviceSetup s;
    s.samplerate_mode = ZAZ_SAMPLERATE_MODE_REBOOT;
    start(s);
    uint32_t before = zaz_device_get_samplerate(device);
    // Mode 2 in the request differs from the device's reboot mode. The mismatch is what gets
    // reported, although the rate of 0 would be no use either, and the device keeps its rate.
    Response r = ask(request(ZAZ_VEVA_SET_SRATE, be16({2, 0, 0, 0})));
    EXPECT_EQ(r.status(), ZAZ_VEVA_STATUS_SRATE_MODE_MISMATCH);
    EXPECT_EQ(zaz_device_get_samplerate(device), before);
}

TEST_F(VevaServer, EncodingListsFollowTheDeviceWideList) {
    start();
    // Without the per-channel capability only the device-wide list is served. Its answer is the
    // ten-byte head plus one encoding, 12 bytes.
    EXPECT_EQ(ask(request(ZAZ_VEVA_AVAIL_TX_ENCS, be16({0}))).status(),
              ZAZ_VEVA_STATUS_NOT_SUPPORTED);
    Response all = ask(request(ZAZ_VEVA_ALL_AVAIL_RX_ENCS));
    ASSERT_EQ(all.status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(all.bytes.size(), 12u);
    EXPECT_EQ(all.u16(10), 24);
    EXPECT_EQ(ask(request(ZAZ_VEVA_GET_OPTION_ENCS)).status(), ZAZ_VEVA_STATUS_NOT_SUPPORTED);
}

TEST_F(VevaServer, ErrorFlagsAreReturnedThenCleared) {
    start();
    ASSERT_EQ(ask(rx_bundle(0)).status(), ZAZ_VEVA_STATUS_SUCCESS);
    ASSERT_EQ(zaz_device_set_rxflow_error_flags__control(device, 0, 0, 0x5, false),
              VEL_ERR_SUCCESS);
    // The 1 asks for the flags to be cleared after reading, so this answer still shows 0x5 and the
    // next one shows 0. An entry takes 2 bytes for a flow on a network: 2 networks x 4 flows x 2
    // bytes follow the 20 fixed bytes.
    Response r = ask(request(ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS, be16({1})));
    ASSERT_EQ(r.status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes.size(), 20u + 2 * 2 * 4);
    EXPECT_EQ(r.u16(20), 0x5);
    Response again = ask(request(ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS, be16({0})));
    EXPECT_EQ(again.u16(20), 0);
}

// --- The status for each action result -------------------------------------------------------

namespace {

// The result the stubs return and the number of their calls. They are globals because a lambda
// that becomes a plain function pointer cannot capture. They keep their values from one test to
// the next, so a test sets them before it relies on them.
vel_error_t g_result = VEL_ERR_SUCCESS;
int g_calls = 0;

vel_error_t stub_result() {
    ++g_calls;
    return g_result;
}

// Overwrites the table the running server works from, so the stubs may go in after start() and
// take effect with the next request. They leave the device model untouched, so flows that a test
// needs must be configured beforehand.
void install_stubs(zaz_actions* a) {
    a->configure_txflow = [](zaz_device*, uint16_t, const zaz_txflow_config*) {
        return stub_result();
    };
    a->configure_rxflow = [](zaz_device*, uint16_t, const zaz_rxflow_config*) {
        return stub_result();
    };
    a->set_txflow_slots = [](zaz_device*, uint16_t, const zaz_txflow_config*) {
        return stub_result();
    };
    a->set_rxflow_slots = [](zaz_device*, uint16_t, const zaz_rxflow_config*) {
        return stub_result();
    };
    a->set_txflow_address = [](zaz_device*, uint16_t, uint16_t, const vel_sockaddr*) {
        return stub_result();
    };
    a->set_rxflow_address = [](zaz_device*, uint16_t, uint16_t, const vel_sockaddr*) {
        return stub_result();
    };
    a->encryption_key_update = [](zaz_device*, uint32_t, const pelix_media_flow_key_t*) {
        return stub_result();
    };
    a->invalidate_flow = [](zaz_device*, uint32_t, uint16_t) { return stub_result(); };
    a->invalidate_flows = [](zaz_device*, uint32_t) { return stub_result(); };
    a->set_interface_ipv4_address = [](zaz_device*, uint16_t, uint32_t) { return stub_result(); };
    a->set_samplerate = [](zaz_device*, uint32_t) { return stub_result(); };
    a->set_native_encoding = [](zaz_device*, uint16_t) { return stub_result(); };
    a->reset = [](zaz_device*) { return stub_result(); };
    a->set_io_loopback = [](zaz_device*, bool) { return stub_result(); };
    a->set_rx_loopback = [](zaz_device*, uint16_t, uint16_t) { return stub_result(); };
}

// The 86 bytes put the key length at byte 10, the group 7 as 32 bits at byte 12 and the id at byte
// 16, with the key itself left zero. key_length changes only the field: the datagram is 96 bytes
// long whatever it says.
std::vector<uint8_t> key_request(uint16_t key_length = 32) {
    std::vector<uint8_t> body(86, 0);
    vel_store_be16(body.data(), key_length);
    vel_store_be32(body.data() + 2, 7);
    std::memcpy(body.data() + 6, "flow-key", 8);
    return request(ZAZ_VEVA_FLOW_GROUP_ENCRYPTION_KEY_UPDATE, body);
}

// A local flood from outside 127.0.0.0/8 cannot fill the log: 50,000
// datagrams in ten seconds from one source, then from a hundred, give a
// handful of lines.
TEST(VevaServerDrops, AFloodIsLoggedOnceASourceAndThenAsACountPerInterval) {
    vek_test::LogCapture log;
    zaz_veva_drop_log drops;
    vel_sockaddr one{};
    vel_sockaddr_init(&one, VEL_AF_INET, "192.0.2.7", 4000);
    // Time is passed in, so the ten seconds cost no waiting. At five datagrams a millisecond the
    // stamps run from 1000 to 10999, within the 10000 ms interval that the first one opens.
    for (uint64_t i = 0; i < 50000; ++i) {
        zaz_veva_drop_log_note(&drops, log.log(), "srv", &one, 1000 + i / 5);  // 5 a ms
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_WARNING, "srv: dropping datagram from non-loopback source"));
    // The next interval opens with the count of the last one.
    zaz_veva_drop_log_note(&drops, log.log(), "srv", &one, 1000 + 10000);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.has("dropped 49999 more datagrams from non-loopback sources in 10000 ms"));

    // A hundred sources in one interval: the first few are named, the rest counted.
    log.clear();
    for (uint32_t i = 0; i < 100; ++i) {
        vel_sockaddr other{};
        vel_sockaddr_init(&other, VEL_AF_INET, "192.0.2.8", static_cast<uint16_t>(5000 + i));
        zaz_veva_drop_log_note(&drops, log.log(), "srv", &other, 30000 + i);
    }
    // The extra 1 allows for the summary of the previous interval, which was over well before
    // stamp 30000.
    EXPECT_LE(log.lines().size(), 1u + ZAZ_VEVA_DROP_FIRST_LINES);
    zaz_veva_drop_log_note(&drops, log.log(), "srv", &one, 45000);
    EXPECT_TRUE(log.has("dropped"));
    EXPECT_LE(log.lines().size(), 3u + ZAZ_VEVA_DROP_FIRST_LINES);
}

}  // namespace

TEST_F(VevaServer, MapsEachActionResultToItsStatus) {
    DeviceSetup s;
    // These capabilities bring in the handlers for the loopback and interface address requests.
    // Without them those cases would end at not supported before reaching an action.
    s.capabilities =
        ZAZ_CAPABILITY_IO_LOOPBACK | ZAZ_CAPABILITY_RX_LOOPBACK | ZAZ_CAPABILITY_SET_IPV4_ADDRS;
    start(s);
    // A configured flow of each direction, so that the address handlers reach their action.
    ASSERT_EQ(ask(tx_bundle(0)).status(), ZAZ_VEVA_STATUS_SUCCESS);
    ASSERT_EQ(ask(rx_bundle(0)).status(), ZAZ_VEVA_STATUS_SUCCESS);
    install_stubs(&actions);

    const vel_error_t OK = VEL_ERR_SUCCESS, NS = VEL_ERR_NOTSUPPORTED,
                      IP = VEL_ERR_INVALIDPARAMETER, SYS = VEL_ERR_SYSTEM,
                      NA = VEL_ERR_ADDRNOTAVAIL, BW = VEL_ERR_BANDWIDTH_EXCEEDED;
    // The same result becomes a different status depending on the request, so the translation
    // cannot be shared between handlers. INVALIDPARAMETER gives 0x030D for the sample rate, 0x0305
    // for the native encoding, 0x0300 for bundles and maps, and 0x0005 for the I/O loopback.
    // ADDRNOTAVAIL gives 0x0005 for a transmit bundle but 0x0100 for a receive bundle.
    struct Case {
        const char* name;
        std::vector<uint8_t> req;
        vel_error_t result;
        uint16_t status;
    } cases[] = {
        {"set srate ok", request(ZAZ_VEVA_SET_SRATE, be16({2, 0, 0xBB80})), OK, 0x0001},
        {"set srate not supported", request(ZAZ_VEVA_SET_SRATE, be16({2, 0, 0xBB80})), NS, 0x0003},
        {"set srate refused", request(ZAZ_VEVA_SET_SRATE, be16({2, 0, 0xBB80})), IP, 0x030D},
        {"set srate failed", request(ZAZ_VEVA_SET_SRATE, be16({2, 0, 0xBB80})), SYS, 0x0005},
        {"native encoding refused", request(ZAZ_VEVA_SET_NATIVE_ENCODING, be16({16})), IP, 0x0305},
        {"native encoding unsupported", request(ZAZ_VEVA_SET_NATIVE_ENCODING, be16({16})), NS,
         0x0003},
        {"native encoding failed", request(ZAZ_VEVA_SET_NATIVE_ENCODING, be16({16})), SYS, 0x0005},
        {"reset ok", request(ZAZ_VEVA_RESET), OK, 0x0001},
        {"reset failed", request(ZAZ_VEVA_RESET), SYS, 0x0005},
        {"reset unsupported", request(ZAZ_VEVA_RESET), NS, 0x0003},
        {"io loopback unsupported", request(ZAZ_VEVA_SET_IO_LOOPBACK, be16({1})), NS, 0x0003},
        {"io loopback failed", request(ZAZ_VEVA_SET_IO_LOOPBACK, be16({1})), IP, 0x0005},
        {"rx loopback failed", request(ZAZ_VEVA_SET_RX_LOOPBACK, be16({0, 1})), SYS, 0x0005},
        {"tx init address", tx_bundle(), NA, 0x0005},
        {"rx init address", rx_bundle(), NA, 0x0100},
        {"tx init bandwidth", tx_bundle(), BW, 0x030C},
        {"rx init invalid", rx_bundle(), IP, 0x0300},
        {"rx init failed", rx_bundle(), SYS, 0x0005},
        // The bundle operations name no status of their own for NOTSUPPORTED.
        {"tx init unsupported", tx_bundle(), NS, 0x0005},
        {"rx init unsupported", rx_bundle(), NS, 0x0005},
        {"tx address unsupported",
         request(ZAZ_VEVA_TX_SET_ADDR_BUNDLE, be16({0, 0x0A00, 0x0003, 4321, 0})), NS, 0x0003},
        {"rx address invalid",
         request(ZAZ_VEVA_RX_SET_ADDR_BUNDLE, be16({0, 0xEF01, 0x0203, 5004, 0})), IP, 0x0300},
        {"tx map invalid", request(ZAZ_VEVA_TX_REPLACE_MAP, be16({0, 1, 3})), IP, 0x0300},
        {"rx map failed", request(ZAZ_VEVA_RX_REPLACE_MAP, be16({0, 1, 1, 0})), SYS, 0x0005},
        {"invalidate unsupported", request(ZAZ_VEVA_RX_INVL_BUNDLE, be16({0})), NS, 0x0003},
        {"invalidate invalid", request(ZAZ_VEVA_TX_INVL_BUNDLE, be16({0})), IP, 0x0300},
        {"invalidate failed", request(ZAZ_VEVA_TX_INVL_BUNDLE, be16({0})), SYS, 0x0005},
        {"invalidate all failed", request(ZAZ_VEVA_INVL_ALL_BUNDLES), IP, 0x0005},
        {"invalidate all unsupported", request(ZAZ_VEVA_TX_INVL_ALL_BUNDLES), NS, 0x0003},
        {"key ok", key_request(), OK, 0x0001},
        {"key failed", key_request(), SYS, 0x0005},
        {"key unsupported", key_request(), NS, 0x0003},
        {"interface address refused", request(ZAZ_VEVA_SET_IPV4_ADDR, be16({0, 0xC0A8, 0x0114})),
         IP, 0x030D},
        {"interface address failed", request(ZAZ_VEVA_SET_IPV4_ADDR, be16({0, 0xC0A8, 0x0114})),
         SYS, 0x0005},
    };
    for (const Case& c : cases) {
        g_result = c.result;
        g_calls = 0;
        Response r = ask(c.req);
        EXPECT_EQ(r.status(), c.status) << c.name;
        // One call shows that the status came from the action's result. A handler that refused the
        // request on its own could answer with the same number.
        EXPECT_EQ(g_calls, 1) << c.name;
        if (c.status != ZAZ_VEVA_STATUS_SUCCESS) {
            // A failed request is answered with the bare head, without a body.
            EXPECT_EQ(r.bytes.size(), 10u) << c.name;
        }
    }
}

TEST_F(VevaServer, HandsTheFlowKeyToItsActionWhole) {
    start();
    // Static, because the lambda has to convert to a plain function pointer and so cannot capture
    // locals. The key is copied whole since the test looks at it after the request is over.
    static uint32_t group;
    static pelix_media_flow_key_t seen;
    actions.encryption_key_update = [](zaz_device*, uint32_t g, const pelix_media_flow_key_t* k) {
        group = g;
        seen = *k;
        return vel_error_t{VEL_ERR_SUCCESS};
    };
    std::vector<uint8_t> req = key_request(4);
    const uint8_t wrapped[] = {0xAA, 0xBB, 0xCC, 0xDD};
    std::memcpy(&req[ZAZ_VEVA_FLOW_KEY_KEY_OFFSET], wrapped, sizeof wrapped);
    ASSERT_EQ(ask(req).status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(group, 7u);
    EXPECT_STREQ(seen.id, "flow-key");
    ASSERT_EQ(seen.key.length, 4);
    EXPECT_EQ(std::memcmp(seen.key.bytes, wrapped, sizeof wrapped), 0);
    EXPECT_EQ(seen.key.bytes[4], 0);
}

TEST_F(VevaServer, AbsentOperationAnswersNotSupported) {
    start();
    // A null entry stands for an operation the device does not offer. It is cleared after the
    // start here, so the server has to check the entry when a request arrives and not only when it
    // registers handlers.
    actions.reset = nullptr;
    EXPECT_EQ(ask(request(ZAZ_VEVA_RESET)).status(), ZAZ_VEVA_STATUS_NOT_SUPPORTED);
}

// --- Short and malicious requests ---------------------------------------------------------

TEST_F(VevaServer, RefusesShortAndMaliciousRequests) {
    start();
    install_stubs(&actions);
    // With success as the result, a request that slipped past the checks would show twice: by its
    // status and by a counted call.
    g_result = VEL_ERR_SUCCESS;
    // Where a list does not fit the datagram the status is 0x0004: at word 27 the slots run from
    // byte 54 to 58 of 56, at word 26 the address runs from byte 52 to 60. Where a count is over
    // the limit, 0xFFFF transmit slots give 0x0300 in a bundle but 0x0306 in a map. A receive
    // width of 0xFFFF covers the 20 channels but runs off the end, hence 0x0004, while a width of
    // 1 is too narrow, hence 0x0300.
    struct Case {
        const char* name;
        std::vector<uint8_t> req;
        uint16_t status;
    } cases[] = {
        {"set srate of 15 bytes", cut(request(ZAZ_VEVA_SET_SRATE, be16({2, 0, 0xBB80})), 15),
         0x0004},
        {"length field beyond the datagram",
         with_u16(request(ZAZ_VEVA_SET_SRATE, be16({2})), 2, 16), 0x0004},
        {"native encoding without its value", request(ZAZ_VEVA_SET_NATIVE_ENCODING), 0x0004},
        {"avail rx encs without index", request(ZAZ_VEVA_AVAIL_RX_ENCS), 0x0004},
        {"invalidate without a flow index", request(ZAZ_VEVA_RX_INVL_BUNDLE), 0x0004},
        {"tx init of 43 bytes", cut(tx_bundle(), 43), 0x0004},
        {"tx bundle without its slots", cut(tx_bundle(), 54), 0x0004},
        {"tx slot offset far away", with_u16(tx_bundle(), 14, 0xFFFF), 0x0004},
        {"tx slot offset past the end", with_u16(tx_bundle(), 14, 27), 0x0004},
        {"tx address offset past the end", with_u16(tx_bundle(), 20, 26), 0x0004},
        {"tx slot count 0xFFFF", with_u16(tx_bundle(), 16, 0xFFFF), 0x0300},
        {"tx words per slot 2", with_u16(tx_bundle(), 18, 2), 0x0300},
        {"rx words per slot 0xFFFF", with_u16(rx_bundle(), 18, 0xFFFF), 0x0004},
        {"rx words per slot 1", with_u16(rx_bundle(), 18, 1), 0x0300},
        {"rx address count 3", with_u16(rx_bundle(), 22, 3), 0x0300},
        {"tx map without its slots", request(ZAZ_VEVA_TX_REPLACE_MAP, be16({0, 4, 1})), 0x0004},
        {"tx map count 0xFFFF", request(ZAZ_VEVA_TX_REPLACE_MAP, be16({0, 0xFFFF, 1})), 0x0306},
        {"rx map of half a slot", request(ZAZ_VEVA_RX_REPLACE_MAP, be16({0, 1, 1})), 0x0004},
        {"map without a count", request(ZAZ_VEVA_RX_REPLACE_MAP, be16({0})), 0x0004},
        {"set address short", request(ZAZ_VEVA_TX_SET_ADDR_BUNDLE, be16({0, 1, 2, 3})), 0x0004},
        {"key of 95 bytes", cut(key_request(), 95), 0x0004},
        {"key length 41", key_request(41), 0x0004},
        {"key length 0xFFFF", key_request(0xFFFF), 0x0004},
        {"error flags without clear word", request(ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS), 0x0004},
        {"counters without clear word", request(ZAZ_VEVA_GET_RXFLOW_LATE_PACKETS), 0x0004},
        {"rtp options short", request(ZAZ_VEVA_SET_RX_AES67_OPTS, be16({0, 0, 3, 0, 0, 0, 0})),
         0x0004},
        {"tx get bundles beyond the flows", request(ZAZ_VEVA_TX_GET_BUNDLES, be16({4})), 0x0300},
        {"rx get bundles beyond the flows", request(ZAZ_VEVA_RX_GET_BUNDLES, be16({0xFFFF})),
         0x0300},
        {"tx get bundles without index", request(ZAZ_VEVA_TX_GET_BUNDLES), 0x0004},
        {"avail tx encs beyond channels", request(ZAZ_VEVA_AVAIL_TX_ENCS, be16({0xFFFF})), 0x0003},
    };
    for (const Case& c : cases) {
        g_calls = 0;
        Response r = ask(c.req);
        EXPECT_EQ(r.status(), c.status) << c.name;
        EXPECT_EQ(r.bytes.size(), 10u) << c.name;
        EXPECT_EQ(g_calls, 0) << c.name << ": the action ran";
    }
}

TEST_F(VevaServer, DropsDatagramsShorterThanAHead) {
    start();
    std::vector<uint8_t> req = request(ZAZ_VEVA_GET_LIMITS);
    // One byte less than a head. Unlike a request whose body is short, it gets no answer at all,
    // not even an error status.
    req.resize(9);
    EXPECT_FALSE(exchange(req, VEL_SOCKET_INVALID, 5).has_value());
    // The server still answers afterwards.
    EXPECT_EQ(ask(request(ZAZ_VEVA_GET_LIMITS)).status(), ZAZ_VEVA_STATUS_SUCCESS);
}

TEST_F(VevaServer, AnswersAFullDatagramWithALyingLength) {
    start();
    std::vector<uint8_t> req = request(ZAZ_VEVA_GET_LIMITS);
    // This request needs no body, so neither the surplus bytes nor a length of 65535 gets in its
    // way. A false length is not refused for itself; it leads to 0x0004 when a handler needs bytes
    // that were not received, as in the sample rate case above.
    req.resize(ZAZ_VEVA_MAX_PACKET, 0xEE);
    vel_store_be16(req.data() + 2, 0xFFFF);
    EXPECT_EQ(ask(req).status(), ZAZ_VEVA_STATUS_SUCCESS);
}

TEST_F(VevaServer, AnswersNoRoomWhenAResponseWouldNotFit) {
    DeviceSetup s;
    s.limits = zaz_limits{2, 8, 8, 4, 200, 4, 4, 0};  // 2 x 200 counters: 1620 bytes
    start(s);
    // A counter takes 4 bytes and an error flag entry 2, which is why the same 400 entries are too
    // many here and fit in the request below.
    Response r = ask(request(ZAZ_VEVA_GET_RXFLOW_EARLY_PACKETS, be16({0})));
    EXPECT_EQ(r.status(), ZAZ_VEVA_STATUS_FAILED);
    EXPECT_EQ(r.bytes.size(), 10u);
    Response flags = ask(request(ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS, be16({0})));
    EXPECT_EQ(flags.status(), ZAZ_VEVA_STATUS_SUCCESS);  // 20 + 800 bytes fit
}

TEST_F(VevaServer, AcceptsOtherLoopbackSourcesOnly) {
    start();
    // 127.0.0.2 is a loopback address too.
    vel_socket_t other = VEL_SOCKET_INVALID;
    vel_sockaddr from{};
    vel_sockaddr_init(&from, VEL_AF_INET, "127.0.0.2", 0);
    if (vel_socket_bind_datagram(&other, &from) == VEL_ERR_SUCCESS) {
        EXPECT_TRUE(exchange(request(ZAZ_VEVA_GET_SRATE), other).has_value());
        vel_socket_close(&other);
    }

    // A source on a real interface is dropped.
    uint32_t addr = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // Takes the first IPv4 address of an interface that is up and not loopback. ifa_addr
            // can be null for an interface without an address, so it is tested before the family
            // is read.
            if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
                (i->ifa_flags & IFF_LOOPBACK) == 0 && (i->ifa_flags & IFF_UP) != 0) {
                addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
                break;
            }
        }
        freeifaddrs(list);
    }
    if (addr == 0) {
        GTEST_SKIP() << "no IPv4 address outside the loopback interface to send from";
    }
    vel_sockaddr outside{};
    // s_addr is already in network byte order and is passed on as it is. Binding to this address
    // makes it the source of the datagrams, although they go to the server's loopback address.
    vel_sockaddr_init_inet(&outside, addr, 0);
    ASSERT_EQ(vel_socket_bind_datagram(&other, &outside), VEL_ERR_SUCCESS);
    EXPECT_FALSE(exchange(request(ZAZ_VEVA_GET_SRATE), other, 5).has_value());

    // A burst from there reaches the log as one line, not one a datagram.
    vek_test::LogCapture capture(VEL_LOGLEVEL_WARNING);
    // Relies on the server logging through env.log at the time of a drop, so changing the pointer
    // redirects a running server. It is put back below while capture still exists.
    env.log = capture.log();
    const std::vector<uint8_t> req = request(ZAZ_VEVA_GET_SRATE);
    for (int i = 0; i < 200; ++i) {
        size_t len = req.size();
        ASSERT_EQ(vel_socket_sendto(other, req.data(), &len, &server_address), VEL_ERR_SUCCESS);
    }
    // The socket keeps its order: once the local request is answered, the
    // server has read the whole burst before it.
    EXPECT_TRUE(exchange(request(ZAZ_VEVA_GET_SRATE), VEL_SOCKET_INVALID, 1000).has_value());
    env.log = log;
    EXPECT_EQ(capture.count("non-loopback source"), 0u) << "the first drop was named before";
    EXPECT_LE(capture.lines().size(), 1u);
    vel_socket_close(&other);
}

TEST_F(VevaServer, ProcessMessageRefusesShortRequestsAndSmallRooms) {
    start();
    uint8_t req[10] = {1, 2, 0, 10, 0, 1, 1, 0x10, 0, 0};
    uint8_t resp[ZAZ_VEVA_MAX_PACKET];
    // room works both ways: the space offered on the way in, the size of the answer on the way
    // out, so it is set again before a further call. The request fails at 9 bytes, one short of a
    // head. A room of 1499 is refused although the answer takes just 98 bytes, because a full
    // packet's space is required up front.
    size_t room = sizeof resp;
    EXPECT_EQ(zaz_veva_server_process_message(server, req, 9, resp, &room), VEL_ERR_INVALIDDATA);
    room = 1499;
    EXPECT_EQ(zaz_veva_server_process_message(server, req, 10, resp, &room), VEL_ERR_INVALIDDATA);
    room = sizeof resp;
    EXPECT_EQ(zaz_veva_server_process_message(server, req, 10, resp, &room), VEL_ERR_SUCCESS);
    EXPECT_EQ(room, 98u + 0);
}

TEST_F(VevaServer, ReplacesHandlersAndTakesVendorOpcodes) {
    start();
    zaz_veva_handler_fn old = nullptr;
    // The previous handler comes back through the last argument, which may be null, as in the
    // second call. Replacing needs an opcode that already has a handler, so 0x0530 gives not
    // found.
    EXPECT_EQ(zaz_veva_server_replace_handler(
                  server, ZAZ_VEVA_SET_NATIVE_ENCODING,
                  [](zaz_veva_server*, const zaz_veva_packet*, zaz_veva_packet* resp) {
                      zaz_veva_packet_set_status(resp, 0x0777);
                  },
                  &old),
              VEL_ERR_SUCCESS);
    EXPECT_NE(old, nullptr);
    EXPECT_EQ(ask(request(ZAZ_VEVA_SET_NATIVE_ENCODING, be16({24}))).status(), 0x0777);
    EXPECT_EQ(zaz_veva_server_replace_handler(server, 0x0530, old, nullptr), VEL_ERR_NOTFOUND);

    auto vendor = [](zaz_veva_server*, const zaz_veva_packet*, zaz_veva_packet* resp) {
        zaz_veva_packet_set_status(resp, 0x0888);
    };
    // 0x0100 is outside the range accepted for vendor opcodes. Two vendor handlers then fit, and
    // the third is refused for lack of room although its number follows on from theirs.
    EXPECT_EQ(zaz_veva_server_add_vendor_handler(server, 0x0100, vendor), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_veva_server_add_vendor_handler(server, 0x8001, vendor), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_veva_server_add_vendor_handler(server, 0x8002, vendor), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_veva_server_add_vendor_handler(server, 0x8003, vendor), VEL_ERR_NOBUFS);
    EXPECT_EQ(ask(request(0x8002)).status(), 0x0888);
}

TEST(VevaPacketPool, ReusesBuffersRoundRobin) {
    zaz_packet_buffer_pool* pool = nullptr;
    ASSERT_EQ(zaz_packet_buffer_pool_new(nullptr, nullptr, 2, 1500, &pool), VEL_ERR_SUCCESS);
    zaz_packet_buffer *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(zaz_packet_buffer_pool_acquire(pool, "t", &a), VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_packet_buffer_pool_acquire(pool, "t", &b), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_packet_buffer_pool_acquire(pool, "t", &c), VEL_ERR_NOBUFS);
    std::memset(zaz_packet_buffer_get_buffer(a), 0xAB, 1500);
    EXPECT_EQ(zaz_packet_buffer_pool_release(pool, "t", a), VEL_ERR_SUCCESS);
    // Releasing a buffer that is already free is refused; otherwise it could be handed out to two
    // holders at once.
    EXPECT_EQ(zaz_packet_buffer_pool_release(pool, "t", a), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(zaz_packet_buffer_pool_release(pool, "t", b), VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_packet_buffer_pool_acquire(pool, "t", &c), VEL_ERR_SUCCESS);
    // a was given back before b, so it comes out first. A pool that reused the latest buffer would
    // return b, so the order of the releases above matters.
    EXPECT_EQ(c, a);  // the longest free
    zaz_packet_buffer_pool_delete(pool);
}

TEST_F(VevaServer, PerChannelEncodingsAreGatheredAndServedPerChannel) {
    DeviceSetup s;
    s.capabilities = ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS;
    start(s);
    // Emptying the device-wide list leaves the channels as the only source of encodings. The
    // getters below return the device's own lists, so adding to them changes what the running
    // server reports.
    zaz_encodings none{};
    zaz_device_set_permanent_encodings(device, &none);
    zaz_encodings_add(
        zaz_txchannel_get_available_encodings(zaz_device_txchannel_at_index(device, 0)), 16);
    zaz_encodings_add(
        zaz_txchannel_get_available_encodings(zaz_device_txchannel_at_index(device, 0)), 24);
    zaz_encodings* rx3 =
        zaz_rxchannel_get_available_encodings(zaz_device_rxchannel_at_index(device, 3));
    zaz_encodings_add(rx3, 32);
    zaz_encodings_add(rx3, 20);
    zaz_encodings_add(rx3, 8);

    Response limits = ask(request(ZAZ_VEVA_GET_LIMITS));
    ASSERT_EQ(limits.status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(limits.u32(12) & 0x8u, 0u);  // per-channel encodings
    ASSERT_EQ(limits.u16(38), 4);          // the fifth is dropped
    // Gathered as the model's list keeps them when it overflows.
    zaz_encodings want{};
    // Channel 3 was given 32, 20, 8 but its list is expected to yield 8, 20, 32. The loop adds in
    // that gathering order and leaves it to zaz_encodings_add to decide which of the five is
    // dropped.
    for (uint16_t e : {16, 24, 8, 20, 32}) {  // transmit channel 0, then receive channel 3
        zaz_encodings_add(&want, e);
    }
    // The encodings follow the sample rates, whose number is at byte 36 and which take 4 bytes
    // each. With two rates, for example, they start at 88 + 8 = 96.
    size_t at = 88 + 4 * limits.u16(36);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(limits.u16(at + 2 * i), want.encodings[i]) << i;
    }

    Response tx0 = ask(request(ZAZ_VEVA_AVAIL_TX_ENCS, be16({0})));
    ASSERT_EQ(tx0.status(), ZAZ_VEVA_STATUS_SUCCESS);
    EXPECT_EQ(tx0.bytes.size(), 14u);
    EXPECT_EQ(ask(request(ZAZ_VEVA_AVAIL_TX_ENCS, be16({1}))).status(),
              ZAZ_VEVA_STATUS_NOT_SUPPORTED);  // an empty list
    // The channels are 0 to 19, so 20 is the first one outside and is a bad channel, while an
    // existing channel with an empty list answers not supported.
    EXPECT_EQ(ask(request(ZAZ_VEVA_AVAIL_RX_ENCS, be16({20}))).status(),
              ZAZ_VEVA_STATUS_BAD_CHANNEL);
    EXPECT_EQ(ask(request(ZAZ_VEVA_ALL_AVAIL_RX_ENCS)).status(), ZAZ_VEVA_STATUS_NOT_SUPPORTED);
}

TEST_F(VevaServer, DrawsItsBuffersFromAPool) {
    start();
    struct Case {
        size_t buffer_length;
        bool answered;
    } cases[] = {{1500, true}, {1000, false}};
    // The server wants room for a full packet before it handles a request, as the refused 1499
    // above shows. With buffers of 1000 bytes it therefore stays silent, however small the answer
    // would be.
    for (const Case& c : cases) {
        zaz_packet_buffer_pool* pool = nullptr;
        ASSERT_EQ(zaz_packet_buffer_pool_new(nullptr, &env, 2, c.buffer_length, &pool),
                  VEL_ERR_SUCCESS);
        zaz_veva_server_config config{};
        vel_sockaddr_init_loopback(&config.address, VEL_AF_INET, 0);
        zaz_veva_server* pooled = nullptr;
        ASSERT_EQ(zaz_veva_server_new(&env, &actions, pool, &config, &pooled), VEL_ERR_SUCCESS);
        ASSERT_EQ(zaz_veva_server_initialise(pooled), VEL_ERR_SUCCESS);
        EXPECT_EQ(zaz_veva_server_initialise(pooled), VEL_ERR_INVALIDSTATE);
        // exchange() sends to server_address, so that is pointed at the pooled server for the loop
        // and set back afterwards.
        vel_sockaddr main_address = server_address;
        ASSERT_EQ(zaz_veva_server_get_address(pooled, &server_address), VEL_ERR_SUCCESS);
        // With two buffers, keeping even one per request would leave none for the third.
        for (int i = 0; i < 3; ++i) {  // more requests than buffers: they come back
            EXPECT_EQ(exchange(request(ZAZ_VEVA_GET_SRATE), VEL_SOCKET_INVALID, 5).has_value(),
                      c.answered)
                << c.buffer_length;
        }
        server_address = main_address;
        // The server draws on the pool, so it is deleted before the pool is.
        zaz_veva_server_delete(pooled);
        zaz_packet_buffer_pool_delete(pool);
    }
}
