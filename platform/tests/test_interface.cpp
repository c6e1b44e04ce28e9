// Look-ups against the machine's own interfaces (only the loopback interface
// is sure to exist), records, names, and the decoding of change messages.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vel_interface.h"
#include "platform/vel_interface_linux.h"

namespace {

// A gtest ASSERT cannot stand in a function that returns a value, so a failed look-up is only
// recorded as a failure here and the caller still gets a record.
vel_interface loopback() {
    vel_interface lo{};
    EXPECT_EQ(vel_interface_get_loopback(&lo), VEL_ERR_SUCCESS);
    return lo;
}

// --- Look-ups -----------------------------------------------------------------------------

TEST(InterfaceLookup, FindsTheLoopbackInterfaceByEveryKey) {
    vel_interface lo = loopback();
    EXPECT_EQ(lo.kind, VEL_INTERFACE_KIND_LOOPBACK);
    EXPECT_EQ(lo.loopback, 1u);
    // Zero is no interface's index, and a vel_interface_ref uses it for "not given". Stopping here
    // keeps the look-ups below from running on a meaningless key.
    ASSERT_NE(lo.index, 0u);

    vel_interface by_name{};
    ASSERT_EQ(vel_interface_get_by_name(&by_name, lo.name), VEL_ERR_SUCCESS);
    vel_interface by_index{};
    ASSERT_EQ(vel_interface_get_by_index(&by_index, lo.index), VEL_ERR_SUCCESS);
    EXPECT_TRUE(vel_interface_equals(&by_name, &lo));
    EXPECT_TRUE(vel_interface_equals(&by_index, &lo));

    // Each reference sets one key and leaves the other at its unset value: a null name or a zero
    // index. The test reads back the field that was not the key, which shows that a whole record
    // was found.
    vel_interface_ref by_index_ref{nullptr, lo.index};
    vel_interface_ref by_name_ref{lo.name, 0};
    vel_interface out{};
    ASSERT_EQ(vel_interface_get_by_idref(&out, &by_index_ref), VEL_ERR_SUCCESS);
    EXPECT_STREQ(out.name, lo.name);
    ASSERT_EQ(vel_interface_get_by_idref(&out, &by_name_ref), VEL_ERR_SUCCESS);
    EXPECT_EQ(out.index, lo.index);

    // A null record only asks whether one exists.
    EXPECT_EQ(vel_interface_get_by_name(nullptr, lo.name), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_interface_get_by_index(nullptr, lo.index), VEL_ERR_SUCCESS);
}

TEST(InterfaceLookup, MatchesEveryValidPartOfAnIdentifier) {
    vel_interface lo = loopback();
    struct Row {
        uint32_t flags;
        const char* name;
        uint32_t index;
        vel_error_t want;
    };
    // The flags decide which parts are compared. The name "ignored" does no harm because only the
    // index is marked valid, while with flags 3 both parts have to match, so a right name with a
    // wrong index is not found. With no flag set there is nothing to look for, which counts as a
    // bad argument and not as a failed search.
    const Row rows[] = {
        {VEL_INTERFACE_IDENTIFIER_NAME_VALID, lo.name, 0, VEL_ERR_SUCCESS},
        {VEL_INTERFACE_IDENTIFIER_INDEX_VALID, "ignored", lo.index, VEL_ERR_SUCCESS},
        {3, lo.name, lo.index, VEL_ERR_SUCCESS},
        {3, lo.name, lo.index + 1000, VEL_ERR_NOTFOUND},  // the name exists with another index
        {VEL_INTERFACE_IDENTIFIER_NAME_VALID, "no-such-if0", 0, VEL_ERR_NOTFOUND},
        {VEL_INTERFACE_IDENTIFIER_INDEX_VALID, "", 0x7ffffff0, VEL_ERR_NOTFOUND},
        {0, lo.name, lo.index, VEL_ERR_INVALIDPARAMETER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.flags) + " " + r.name + " " + std::to_string(r.index));
        vel_interface_identifier_t id{};
        id.flags = r.flags;
        // The copy stops one byte short of the array, and the record was zeroed before, so the
        // name stays terminated whatever its length.
        std::strncpy(id.name, r.name, sizeof id.name - 1);
        id.index = r.index;
        vel_interface out{};
        EXPECT_EQ(vel_interface_get(&out, &id), r.want);
        if (r.want == VEL_ERR_SUCCESS) {
            EXPECT_TRUE(vel_interface_equals(&out, &lo));
        }
    }
    EXPECT_EQ(vel_interface_get(nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(InterfaceLookup, AnswersNotFoundAndRefusesBadArguments) {
    vel_interface lo = loopback();
    vel_interface out{};
    // An empty name and index 0 are well-formed questions without a match, so they answer not
    // found; only a null key is a bad argument. A null output record does not change the answer
    // for an index nobody has.
    EXPECT_EQ(vel_interface_get_by_name(&out, "no-such-if0"), VEL_ERR_NOTFOUND);
    EXPECT_EQ(vel_interface_get_by_name(&out, ""), VEL_ERR_NOTFOUND);
    EXPECT_EQ(vel_interface_get_by_index(&out, 0), VEL_ERR_NOTFOUND);
    EXPECT_EQ(vel_interface_get_by_index(nullptr, 0x7ffffff0), VEL_ERR_NOTFOUND);
    const uint8_t nobody[6] = {0x02, 0xde, 0xad, 0xbe, 0xef, 0x99};
    EXPECT_EQ(vel_interface_get_by_etheraddr(&out, nobody), VEL_ERR_NOTFOUND);

    EXPECT_EQ(vel_interface_get_by_name(&out, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_interface_get_by_etheraddr(&out, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_interface_get_loopback(nullptr), VEL_ERR_INVALIDPARAMETER);

    // Exactly one of name and index.
    vel_interface_ref both{lo.name, lo.index};
    vel_interface_ref neither{nullptr, 0};
    EXPECT_EQ(vel_interface_get_by_idref(&out, &both), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_interface_get_by_idref(&out, &neither), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_interface_get_by_idref(&out, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(InterfaceLookup, CompletesIdentifiersInPlace) {
    vel_interface lo = loopback();
    vel_interface_identifier_t ids[4]{};
    ids[0].flags = VEL_INTERFACE_IDENTIFIER_INDEX_VALID;
    ids[0].index = lo.index;
    ids[1].flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID;
    std::strcpy(ids[1].name, lo.name);
    ids[2].flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID;
    std::strcpy(ids[2].name, "no-such-if0");
    ids[3].flags = 0;
    // The call succeeds even though two of the entries cannot be completed. The outcome of each
    // entry is in its own flags: 3 when name and index are both filled in, 0 when nothing was
    // found or no part was valid to begin with. A caller therefore has to check the flags as well
    // as the return value.
    ASSERT_EQ(vel_interface_get_identifiers(nullptr, ids, 4), VEL_ERR_SUCCESS);
    EXPECT_EQ(ids[0].flags, 3u);
    EXPECT_STREQ(ids[0].name, lo.name);
    EXPECT_EQ(ids[1].flags, 3u);
    EXPECT_EQ(ids[1].index, lo.index);
    EXPECT_EQ(ids[2].flags, 0u);
    EXPECT_EQ(ids[3].flags, 0u);
    EXPECT_EQ(vel_interface_get_identifiers(nullptr, nullptr, 1), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_interface_get_identifiers(nullptr, ids, 0), VEL_ERR_INVALIDPARAMETER);
}

TEST(InterfaceLookup, CountsAddressesBeyondTheRoomGiven) {
    vel_interface lo = loopback();
    uint32_t count = 0;
    // With no array and a count of 0, the call only reports how many addresses there are. The
    // second call passes one slot more than that and expects the count to come back lowered to the
    // number written: with 2 addresses, room goes in as 3 and comes out as 2.
    ASSERT_EQ(vel_interface_list_all_addresses(&lo, &count, nullptr), VEL_ERR_SUCCESS);
    ASSERT_GE(count, 1u);
    std::vector<vel_interface_address_pair> pairs(count + 1);
    uint32_t room = count + 1;
    ASSERT_EQ(vel_interface_list_all_addresses(&lo, &room, pairs.data()), VEL_ERR_SUCCESS);
    EXPECT_EQ(room, count);
    // The record itself has space for one address, and it has to be the first of the full list.
    EXPECT_TRUE(vel_sockaddr_addr_equal(&pairs[0].address, &lo.address));
    EXPECT_EQ(vel_interface_list_all_addresses(nullptr, &room, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// --- Records ------------------------------------------------------------------------------

TEST(InterfaceRecord, EqualityIgnoresOnlyTheLastReservedWord) {
    vel_interface a{};
    std::strcpy(a.name, "eth0");
    a.index = 2;
    a.kind = VEL_INTERFACE_KIND_WIRED;
    vel_sockaddr_init(&a.address, VEL_AF_INET, "10.0.0.1", 0);
    // b is copied afresh from a before nearly every change, so that each inequality below comes
    // from a single field. The exception is the second comparison, which follows directly on the
    // first.
    vel_interface b = a;
    EXPECT_TRUE(vel_interface_equals(&a, &b));  // both without a netmask
    b.reserved3 = 7;
    EXPECT_TRUE(vel_interface_equals(&a, &b));
    b = a;
    b.reserved1 = 1;
    EXPECT_FALSE(vel_interface_equals(&a, &b));
    b = a;
    b.hardware_address[5] = 1;
    EXPECT_FALSE(vel_interface_equals(&a, &b));
    b = a;
    vel_sockaddr_init(&b.address, VEL_AF_INET, "10.0.0.2", 0);
    EXPECT_FALSE(vel_interface_equals(&a, &b));
    b = a;
    vel_sockaddr_init(&b.netmask, VEL_AF_INET, "255.0.0.0", 0);
    EXPECT_FALSE(vel_interface_equals(&a, &b));
    b = a;
    b.up = 1;
    EXPECT_FALSE(vel_interface_equals(&a, &b));

    const uint8_t zero[6] = {};
    // Only the last byte is set, so a check that stopped before the sixth byte would wrongly
    // report zero.
    const uint8_t one[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(vel_etheraddr_is_zero(zero));
    EXPECT_FALSE(vel_etheraddr_is_zero(one));
}

// --- Names --------------------------------------------------------------------------------

TEST(InterfaceNames, HostNameReportsTheSizeItNeeds) {
    char full[VEL_INTERFACE_HOST_NAME_SIZE];
    ASSERT_EQ(vel_inet_get_host_name(full, sizeof full), VEL_ERR_SUCCESS);
    size_t need = 0;
    ASSERT_EQ(vel_inet_get_host_name_2(nullptr, &need), VEL_ERR_SUCCESS);
    // The reported size includes the terminating zero.
    EXPECT_EQ(need, std::strlen(full) + 1);

    // Three bytes hold two characters and the terminator. The length still comes back as the full
    // size needed, not the size written: for a host name "alpha", small becomes "al" and len
    // becomes 6. A caller detects the cut by comparing the returned length with the buffer's size.
    char small[3] = {'x', 'x', 'x'};
    size_t len = sizeof small;
    ASSERT_EQ(vel_inet_get_host_name_2(small, &len), VEL_ERR_SUCCESS);
    EXPECT_EQ(len, need);
    EXPECT_EQ(std::string(small), std::string(full).substr(0, 2));
    EXPECT_EQ(vel_inet_get_host_name_2(nullptr, nullptr), VEL_ERR_SUCCESS);
}

TEST(InterfaceNames, DefaultDeviceNameIsBoundedByTheLength) {
    char buf[16];
    size_t len = sizeof buf;
    ASSERT_EQ(vel_inet_get_default_device_name(buf, &len), VEL_ERR_SUCCESS);
    EXPECT_STREQ(buf, "OSX-PC");
    EXPECT_EQ(len, 7u);
    // Here the length comes back as the bytes written, terminator included: 7 for the six
    // characters of the whole name, 3 for "OS". Unlike vel_inet_get_host_name_2, it does not tell
    // how much room the whole name needs.
    len = 3;
    ASSERT_EQ(vel_inet_get_default_device_name(buf, &len), VEL_ERR_SUCCESS);
    EXPECT_STREQ(buf, "OS");
    EXPECT_EQ(len, 3u);
    // With a length of 0 not even the terminator fits, so this is refused and not treated as a
    // cut.
    len = 0;
    EXPECT_EQ(vel_inet_get_default_device_name(buf, &len), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_inet_get_default_device_name(nullptr, &len), VEL_ERR_INVALIDPARAMETER);
}

TEST(InterfaceNames, ComputerNameIsCutToTheBuffer) {
    char full[VEL_INTERFACE_HOST_NAME_SIZE];
    ASSERT_EQ(vel_inet_get_computer_name(full, sizeof full), VEL_ERR_SUCCESS);
    ASSERT_GT(std::strlen(full), 0u);
    char one[2];
    // The size passed is 1, so only the terminator fits. The check above that the name is not
    // empty matters here, because an empty name would fit and nothing would be truncated.
    EXPECT_EQ(vel_inet_get_computer_name_utf8(one, 1), VEL_ERR_TRUNCATED);
    EXPECT_STREQ(one, "");
    EXPECT_EQ(vel_inet_get_computer_name(nullptr, 8), VEL_ERR_INVALIDPARAMETER);
}

TEST(InterfaceNames, DisplayNameIsTheInterfaceNameBounded) {
    char out[64];
    ASSERT_EQ(vel_osx_interface_display_name_from_bsd_name(out, "eth0"), VEL_ERR_SUCCESS);
    EXPECT_STREQ(out, "eth0");
    std::string longname(80, 'n');
    ASSERT_EQ(vel_osx_interface_display_name_from_bsd_name(out, longname.c_str()), VEL_ERR_SUCCESS);
    // The function is given no buffer size, so the caller must provide enough room for the longest
    // result. That is 62 characters and a terminator, 63 of the 64 bytes here.
    EXPECT_EQ(std::strlen(out), 62u);
    // The temporary record lives until the end of the full expression, so its name stays valid
    // during the call.
    EXPECT_TRUE(vel_osx_is_available_and_visible_ethernet_interface(loopback().name));
    EXPECT_FALSE(vel_osx_is_available_and_visible_ethernet_interface("no-such-if0"));
    EXPECT_FALSE(vel_osx_is_available_and_visible_ethernet_interface(nullptr));
}

TEST(InterfaceAddressCommand, RefusesWhatCouldNotBeOneSafeArgument) {
    vel_sockaddr addr{};
    vel_sockaddr mask{};
    vel_sockaddr holes{};
    vel_sockaddr path{};
    vel_sockaddr_init(&addr, VEL_AF_INET, "10.1.2.3", 0);
    vel_sockaddr_init(&mask, VEL_AF_INET, "255.255.255.0", 0);
    vel_sockaddr_init(&holes, VEL_AF_INET, "255.0.255.0", 0);
    vel_sockaddr_init_unix(&path, "/tmp/x.sock");
    struct Row {
        const char* name;
        const vel_sockaddr* address;
        const vel_sockaddr* netmask;
    };
    const Row rows[] = {
        {"-fforce", &addr, &mask}, {"", &addr, &mask},       {"eth0 up", &addr, &mask},
        {"a/b", &addr, &mask},     {"eth0:1", &addr, &mask}, {"abcdefghijklmnop", &addr, &mask},
        {nullptr, &addr, &mask},   {"eth0", &addr, &holes},  {"eth0", &path, &mask},
        {"eth0", &addr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name != nullptr ? r.name : "(null)");
        EXPECT_EQ(vel_interface_add_address(r.name, r.address, r.netmask),
                  VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(vel_interface_remove_address(r.name, r.address, r.netmask),
                  VEL_ERR_INVALIDPARAMETER);
    }
}

// --- Change messages ----------------------------------------------------------------------
//
// rtnetlink messages are in host byte order; these fixtures are written for a
// little-endian host.

struct ParseCase {
    const char* what;
    std::vector<uint8_t> bytes;
    // Passed to the parser: the datagram did not fit the buffer it was received into.
    bool truncated;
    // The expected return value. It can be true with an empty mask, which means that something
    // changed but not on which interface.
    bool changed;
    // One bit for each interface index modulo 32, so index 37 sets bit 5 (37 - 32). Indexes 32
    // apart share a bit, so a set bit is a hint to look again and not proof of which interface
    // changed.
    uint32_t mask;
};

// nlmsghdr: u32 length, u16 type, u16 flags, u32 sequence, u32 port id.
#define NLHDR(len, type) len, 0, 0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
// ifaddrmsg: u8 family, u8 prefix length, u8 flags, u8 scope, u32 index.
#define IFADDR(family, index) family, 24, 0, 0, index, 0, 0, 0
// ifinfomsg: u8 family, u8 pad, u16 type, i32 index, u32 flags, u32 change.
#define IFINFO(index) 0, 0, 1, 0, index, 0, 0, 0, 0x43, 0x10, 0, 0, 0, 0, 0, 0

// The lengths count the 16-byte header: an address message is 16 + 8 = 24 bytes, a link message 16
// + 16 = 32, and the one with an attribute 16 + 8 + 8 = 32. NLHDR writes the length as a single
// byte followed by three zeros, so it has to stay below 256. A malformed message ends the reading
// but keeps what was already found: the six stray bytes after a valid message are too few for a
// header, and bit 7 stays set.
const ParseCase kParseCases[] = {
    {"new IPv4 address on index 3", {NLHDR(24, 20), IFADDR(2, 3)}, false, true, 1u << 3},
    {"deleted IPv4 address on index 4", {NLHDR(24, 21), IFADDR(2, 4)}, false, true, 1u << 4},
    {"link on index 37 sets bit 5", {NLHDR(32, 16), IFINFO(37)}, false, true, 1u << 5},
    {"removed link on index 2", {NLHDR(32, 17), IFINFO(2)}, false, true, 1u << 2},
    {"two messages in one datagram",
     {NLHDR(24, 20), IFADDR(2, 1), NLHDR(32, 16), IFINFO(9)},
     false,
     true,
     (1u << 1) | (1u << 9)},
    {"an attribute after the fixed part",
     // IFA_LOCAL: u16 length 8, u16 type 2, 10.0.0.1.
     {NLHDR(32, 20), IFADDR(2, 6), 8, 0, 2, 0, 10, 0, 0, 1},
     false,
     true,
     1u << 6},
    {"IPv6 address is not ours", {NLHDR(24, 20), IFADDR(10, 3)}, false, false, 0},
    {"address message too short for its body", {NLHDR(16, 20)}, false, false, 0},
    {"length beyond the datagram", {NLHDR(64, 20), IFADDR(2, 3)}, false, false, 0},
    {"length below a header", {NLHDR(8, 20), IFADDR(2, 3)}, false, false, 0},
    {"fewer bytes than a header", {24, 0, 0, 0, 20, 0}, false, false, 0},
    {"a valid message before garbage",
     {NLHDR(24, 20), IFADDR(2, 7), 0xff, 0xff, 0xff, 0xff, 20, 0},
     false,
     true,
     1u << 7},
    {"done message", {NLHDR(20, 3), 0, 0, 0, 0}, false, false, 0},
    {"a datagram cut short still says something changed",
     {NLHDR(200, 16), IFINFO(2)},
     true,
     true,
     0},
    {"empty", {}, false, false, 0},
};

TEST(InterfaceChangeMessages, DecodesLinkAndAddressMessagesWithinTheirLengths) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "fixtures are written in little-endian order";
    }
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly its size, so that a read past the end is caught.
        std::vector<uint8_t> bytes(c.bytes);
        // Starts as a value no case expects, so the comparison below fails if the parser leaves
        // the mask unwritten, even when it reports no change.
        uint32_t mask = 0xdead;
        // For the empty case data() may be null, so the parser has to accept a null pointer with
        // size 0.
        EXPECT_EQ(vel_linux_interface_change_parse(bytes.data(), bytes.size(), c.truncated, &mask),
                  c.changed);
        EXPECT_EQ(mask, c.mask);
    }
}

}  // namespace
