// DNS names and record data: wire-form fixtures are written by hand, one
// label per line.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libs/lib_dnssd/px_dns_rdata.h"
#include "libs/lib_dnssd/px_dnssd_fake.h"
#include "test_support/ts_bytes.h"

namespace {

using vek_test::Bytes;
using vek_test::hex;

// Checks the DNS name and record helpers on small hand-made inputs: wire names turned into text
// and back, names and suffixes compared, reverse IPv4 names, the TXT dump and full names. Most
// tests are plain calls on local buffers. Where labels are appended to one buffer several times,
// each call builds on what the last one left, so the order matters. The tests at the end build
// full names through the DNS-SD interface, first with a fake daemon in scope, then with the system
// library.
const Bytes kAbcHost = hex({
    "03 616263",    // "abc"
    "04 686f7374",  // "host"
    "00",           // root
});

// The text is compared on failure too: result is then an error code, while text holds the labels
// finished before the error. On success result is the text's length without its terminator.
struct ToNameCase {
    const char* what;
    Bytes wire;
    int max;
    int result;
    const char* text;
};

TEST(DnsRdata, WireNamesBecomeDottedTextWithinTheBound) {
    const ToNameCase cases[] = {
        {"two labels", kAbcHost, 64, 9, "abc.host."},
        {"room for the first label only", kAbcHost, 8, PX_DNS_RDATA_ERR_TOO_LONG, "abc."},
        {"exactly the room needed", kAbcHost, 9, 9, "abc.host."},
        {"a compression pointer", hex("c0 0c"), 64, PX_DNS_RDATA_ERR_POINTER, ""},
        {"a label of 64", hex("40") + Bytes(64, 'a'), 100, PX_DNS_RDATA_ERR_POINTER, ""},
        {"a label past the data", hex("03 6162 ") /* "ab", one short */, 64,
         PX_DNS_RDATA_ERR_FORMAT, ""},
        {"a second label past the data", hex("01 61  05 626364"), 64, PX_DNS_RDATA_ERR_FORMAT,
         "a."},
        {"the end of the data ends the name", hex("01 61"), 64, 2, "a."},
        {"the root alone", hex("00"), 64, 0, ""},
        {"nothing", Bytes{}, 64, 0, ""},
    };
    for (const ToNameCase& c : cases) {
        char text[128];
        std::memset(text, 'x', sizeof text);
        // The bound leaves the terminator out: with max 9 the nine characters of abc.host. fit and
        // the zero goes to text[9]. With 8, abc. takes four and host. needs five more, so only the
        // first label stays.
        EXPECT_EQ(px_dns_rdata_to_name(c.wire.data(), static_cast<int>(c.wire.size()), text, c.max),
                  c.result)
            << c.what;
        EXPECT_STREQ(text, c.text) << c.what;
    }
}

TEST(DnsRdata, LabelsAreAppendedToAWireName) {
    uint8_t buffer[16] = {0};
    // The result is the offset of the closing zero, not the size written: 1 + 1 + 1 + 1 = 4, so
    // five bytes are compared below.
    EXPECT_EQ(px_dnsutil_rdata_add_labels(buffer, sizeof buffer, "a.b"), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 5), hex("01 61  01 62  00"));
    // Appended after what is there, escapes resolved, a trailing dot ending it.
    EXPECT_EQ(px_dnsutil_rdata_add_labels(buffer, sizeof buffer, "x\\.y."), 8);
    EXPECT_EQ(Bytes(buffer, buffer + 9), hex("01 61  01 62  03 782e79  00"));
    // An empty label ends the name without error.
    EXPECT_EQ(px_dnsutil_rdata_add_labels(buffer, sizeof buffer, "c..d"), 10);
    EXPECT_EQ(Bytes(buffer, buffer + 11), hex("01 61  01 62  03 782e79  01 63  00"));
}

TEST(DnsRdata, AppendingLabelsRefusesBadNamesAndFullBuffers) {
    uint8_t buffer[8] = {0};
    EXPECT_EQ(px_dnsutil_rdata_add_labels(buffer, sizeof buffer, nullptr),
              PX_DNS_RDATA_ERR_INVALID);
    EXPECT_EQ(px_dnsutil_rdata_add_labels(buffer, sizeof buffer, "ab\\"), PX_DNS_RDATA_ERR_INVALID);
    const std::string long_label(64, 'a');
    uint8_t big[128] = {0};
    EXPECT_EQ(px_dnsutil_rdata_add_labels(big, sizeof big, long_label.c_str()),
              PX_DNS_RDATA_ERR_INVALID);
    // 63 letters are the longest label, since the length byte's top two bits mark a pointer. The
    // result 1 + 63 = 64 also shows that the refused label left nothing behind.
    EXPECT_EQ(px_dnsutil_rdata_add_labels(big, sizeof big, long_label.substr(1).c_str()), 64);
    // 1 + 6 + the terminator is one byte more than the buffer.
    EXPECT_EQ(px_dnsutil_rdata_add_labels(buffer, sizeof buffer, "abcdefg"),
              PX_DNS_RDATA_ERR_TOO_LONG);
    EXPECT_EQ(buffer[0], 0) << "the name stays terminated";
    // The longest label that fits 8 bytes: length byte, six letters and terminator. The seven
    // letters refused above would need 9.
    EXPECT_EQ(px_dnsutil_rdata_add_labels(buffer, sizeof buffer, "abcdef"), 7);
    // No terminator within the buffer.
    uint8_t unterminated[4] = {3, 'a', 'b', 'c'};
    // An append first walks the labels already there to find their end. Here one step of 1 + 3
    // reaches the end of the four bytes without meeting a zero.
    EXPECT_EQ(px_dnsutil_rdata_add_labels(unterminated, sizeof unterminated, "x"),
              PX_DNS_RDATA_ERR_FORMAT);
}

TEST(DnsRdata, ErrorTexts) {
    EXPECT_STREQ(px_dns_rdata_error_string(-4), "name or name length is invalid");
    EXPECT_STREQ(px_dns_rdata_error_string(-3), "name contains pointer");
    EXPECT_STREQ(px_dns_rdata_error_string(-2), "name too long");
    EXPECT_STREQ(px_dns_rdata_error_string(-1), "bad format");
    EXPECT_STREQ(px_dns_rdata_error_string(-5), "unknown error code");
}

TEST(DnsRdata, NamesCompareLabelByLabel) {
    struct Case {
        const char* a;
        const char* b;
        // 2 means equal, 1 equal but for letter case, 0 different. It is no count of labels, as
        // two empty names give 2.
        int names;
    };
    const Case cases[] = {
        {"a.local", "a.local", 2},
        {"A.local", "a.local", 1},
        {"a.local", "a.local.", 0},  // one ends where the other has a separator
        {"a.local", "b.local", 0},
        {"a\\.b.local", "a\\.b.local", 2},
        {"a\\.b.local", "a.b.local", 0},  // an escaped dot is no separator
        {"\\a.local", "a.local", 2},      // an escaped letter is the letter
        {"", "", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(px_dns_names_cmp(c.a, c.b), c.names) << c.a << " / " << c.b;
    }
    EXPECT_EQ(px_dns_names_cmp(nullptr, "a"), -1);
    EXPECT_EQ(px_dns_labels_cmp("x.y.z", "X.y.q", 2), 1);
    EXPECT_EQ(px_dns_labels_cmp("x.y", "x.y.z", 2), 2);
    EXPECT_EQ(px_dns_labels_cmp("x.y", "x.y.z", 3), 0);
    EXPECT_EQ(px_dns_labels_cmp("p", "q", 0), 2);
    // Past 254 matched separators the names count as equal.
    std::string a;
    for (int i = 0; i < 254; ++i) {
        a += "a.";
    }
    EXPECT_EQ(px_dns_names_cmp((a + "x").c_str(), (a + "y").c_str()), 2);
}

TEST(DnsRdata, FirstLabelLengthCountsEscapePairs) {
    EXPECT_EQ(px_dns_name_first_label_len("host.local"), 4);
    // An escape counts as its two characters: a, b, backslash, dot and c make 5.
    EXPECT_EQ(px_dns_name_first_label_len("ab\\.c.d"), 5);
    EXPECT_EQ(px_dns_name_first_label_len("ab\\"), 0);
    EXPECT_EQ(px_dns_name_first_label_len("nodots"), 6);
    EXPECT_EQ(px_dns_name_first_label_len(""), 0);
}

TEST(DnsRdata, SuffixesMatchOnLabelBoundaries) {
    struct Case {
        const char* name;
        const char* suffix;
        // 1 is a match, 0 none, -2 a suffix with a doubled dot. An empty name, .x and x.. also
        // give 1 against local, so 1 alone does not show that the name ends in the suffix.
        int result;
    };
    const Case cases[] = {
        {"host.local", "local", 1},
        {"HOST.LOCAL.", "local", 1},
        {"host.local", ".local.", 1},
        {"hostlocal", "local", 0},
        {"x", ".local", 0},
        {"local", "local", 1},
        {"a\\.local", "local", 0},  // the dot before the suffix is escaped
        {"host.local", "..local", -2},
        {"host.local", "local..", -2},
        {"", "local", 1},
        {".x", "local", 1},
        {"x..", "local", 1},
        {"host", "", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(px_cmp_dns_suffix(c.name, c.suffix), c.result) << c.name << " / " << c.suffix;
    }
    EXPECT_TRUE(px_islocal("vek.local."));
    EXPECT_FALSE(px_islocal("vek.example"));
    EXPECT_EQ(px_count_dots("a.b.c."), 3u);
}

TEST(DnsRdata, ReverseNamesOfIPv4Prefixes) {
    in_addr a{};
    inet_pton(AF_INET, "192.168.1.0", &a);
    char text[PX_DNS_REVERSE_NAME_SIZE];
    EXPECT_STREQ(px_format_reverse_addr_in(&a, 24, text), "1.168.192.in-addr.arpa");
    // A prefix that ends inside an octet takes in the whole octet: 17 bits need three octets, like
    // 24.
    EXPECT_STREQ(px_format_reverse_addr_in(&a, 17, text), "1.168.192.in-addr.arpa");
    EXPECT_STREQ(px_format_reverse_addr_in(&a, 16, text), "168.192.in-addr.arpa");
    EXPECT_STREQ(px_format_reverse_addr_in(&a, -1, text), "0.1.168.192.in-addr.arpa");
    EXPECT_STREQ(px_format_reverse_addr_in(&a, 0, text), "in-addr.arpa");
    inet_pton(AF_INET, "255.255.255.255", &a);
    EXPECT_STREQ(px_format_reverse_addr(2, &a, 32, text), "255.255.255.255.in-addr.arpa");
    EXPECT_EQ(px_format_reverse_addr_in(&a, 33, text), nullptr);
    EXPECT_EQ(px_format_reverse_addr(10, &a, 24, text), nullptr);
}

std::string dump(const Bytes& data) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    px_dnsutil_rdata_dump_txt_to(f, data.data(), static_cast<int>(data.size()));
    // Closing the stream is what makes text and size final; the buffer is then ours to free.
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

TEST(DnsRdata, TxtDumpsEachStringAndStopsAtTheFirstShortOne) {
    const Bytes txt = hex({
        "03 6b3d76",  // "k=v"
        "02 6f6e",    // "on"
        "00",         // an empty string ends the dump
        "01 7a",      // not reached
    });
    // Each line starts with the string's offset: 0, then 1 + 3 = 4, then 4 + 1 + 2 = 7.
    EXPECT_EQ(dump(txt), "  0:   3: 'k=v'\n  4:   2: 'on'\n  7:  0:\n");
    const Bytes cut = hex({
        "01 61",    // "a"
        "05 6263",  // says 5, holds 2
    });
    EXPECT_EQ(dump(cut), "  0:   1: 'a'\n  2:   5: 'bc' *insufficient data*\n");
    FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    // The result is the number of bytes gone through: all 5 of the cut data, but 8 of the other's
    // 10, as the empty string ends it.
    EXPECT_EQ(px_dnsutil_rdata_dump_txt_to(sink, cut.data(), 5), 5);
    EXPECT_EQ(px_dnsutil_rdata_dump_txt_to(sink, txt.data(), static_cast<int>(txt.size())), 8);
    std::fclose(sink);
    EXPECT_EQ(dump(Bytes{}), "");
}

TEST(DnsRdata, FullNamesComeFromTheDaemonInterfaceAndMustFit) {
    Pelix::FakeDnssdDaemon fake;
    char text[64];
    EXPECT_EQ(px_construct_full_name(text, sizeof text, "Node A", "_pelix-vrc._udp", "local"), 0);
    EXPECT_STREQ(text, "Node A._pelix-vrc._udp.local.");
    // Escapes make the name longer than the three parts: what does not fit
    // is refused instead of written past the buffer.
    char small[22];
    // With its three dots escaped the service takes 10 characters, and the full name 10 + 8 + 7 =
    // 25 plus a terminator, against 22 bytes.
    EXPECT_EQ(px_construct_full_name(small, sizeof small, "a.b.c.d", "_x._udp", "local"), 3);
    EXPECT_EQ(px_construct_full_name(small, 5, "a", "_x._udp", "local"), 3);
    fake.refuse(Pelix::FakeDnssdDaemon::Call::CONSTRUCT_FULL_NAME, PX_DNSSD_ERR_BAD_PARAM);
    // A refusal by the daemon interface gives the same 3 as a lack of room, so callers cannot tell
    // them apart.
    EXPECT_EQ(px_construct_full_name(text, sizeof text, "a", "_x._udp", "local"), 3);
}

TEST(DnsRdata, TheSystemLibraryBuildsFullNamesWithoutADaemon) {
    // Has to come before the library's first call in the process, which is when it would print its
    // warning.
    px_dnssd_prepare_process();
    char text[64];
    ASSERT_EQ(px_construct_full_name(text, sizeof text, "a.b", "_pelix-vrc._udp", "local"), 0);
    // The compatibility library leaves the root's dot off.
    EXPECT_EQ(px_dns_names_cmp(text, "a\\.b._pelix-vrc._udp.local"), 2) << text;
}

}  // namespace
