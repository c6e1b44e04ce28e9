/*
 * Exercises helpers for names, identifiers, domain UUIDs, versions, enumerations and descriptor
 * sets, mostly by walking tables of inputs with the expected return code and output. Many tests
 * fill the output with a pattern or an old value first, so they also pin what a failed or bounded
 * call leaves behind. Two small helpers build identifiers from byte lists and turn bytes into hex
 * text for comparison. The host name test does its work in a forked child and gets the answer back
 * as text through a pipe.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pelix_common/pelix_ids.h"

namespace {

// Bytes not listed stay zero because the identifier is value-initialised, so a short list gives a
// zero-padded identifier. Pass at most eight bytes: the loop writes one slot for each listed byte.
pelix_id64 id_of(std::initializer_list<uint8_t> bytes) {
    pelix_id64 id{};
    size_t i = 0;
    for (uint8_t b : bytes) {
        id.data[i++] = b;
    }
    return id;
}

std::string hex(const uint8_t* b, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        // Two digits and the terminator fill the three-byte buffer exactly. The zero padding
        // matters: 0x07 must print as 07 for the text to keep two characters per byte.
        std::snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    return s;
}

// --- Names ----------------------------------------------------------------------------------

TEST(Names, DeviceAndChannelRules) {
    // These two lengths sit on either side of the limit: 31 characters is the longest name
    // accepted and 32 is refused, for both kinds of name.
    const std::string n31(31, 'a'), n32(32, 'a');
    // Device names follow the stricter rule. A hyphen at either end, a space or an underscore
    // passes only as a channel name, while '.', '=' and '@' fail for both.
    struct Case {
        std::string text;
        bool device, channel;
    } cases[] = {
        {"studio-1", true, true},   {"-studio", false, true}, {"studio-", false, true},
        {"", false, false},         {n31, true, true},        {n32, false, false},
        {"studio.1", false, false}, {"Left 1", false, true},  {"gain=3", false, false},
        {"ch@dev", false, false},   {"a", true, true},        {"stu_dio", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pelix_name_is_valid_device_name(c.text.c_str()), c.device);
        EXPECT_EQ(pelix_name_is_valid_channel_or_label_name(c.text.c_str()), c.channel);
    }
    EXPECT_FALSE(pelix_name_is_valid_device_name(nullptr));
    EXPECT_FALSE(pelix_name_is_valid_channel_or_label_name(nullptr));
}

TEST(Names, EqualityIgnoresCase) {
    // Two nulls count as equal, but a null and a real name do not, so callers may compare unset
    // names without a check of their own.
    EXPECT_TRUE(pelix_name_equals(nullptr, nullptr));
    EXPECT_TRUE(pelix_name_equals("Studio", "sTUDIO"));
    EXPECT_FALSE(pelix_name_equals("Studio", nullptr));
    EXPECT_FALSE(pelix_name_equals("Studio", "Studio2"));
}

TEST(Names, CopyChecksCharactersAndBoundsTheField) {
    const std::string n40(40, 'x');
    // The two failures leave different results: a name that is too long still fills the field with
    // its first 31 characters, while a forbidden character leaves it empty. A null source succeeds
    // as an empty name.
    struct Case {
        const char* source;
        vel_error_t result;
        std::string field;
    } cases[] = {
        {"Left", VEL_ERR_SUCCESS, "Left"},   {n40.c_str(), VEL_ERR_TRUNCATED, std::string(31, 'x')},
        {"ch@dev", VEL_ERR_INVALIDDATA, ""}, {"a.b", VEL_ERR_INVALIDDATA, ""},
        {nullptr, VEL_ERR_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source != nullptr ? c.source : "(null)");
        // The one extra byte lies just past the field and keeps its 'Z' only if the copy,
        // terminator included, stays within PELIX_NAME_SIZE.
        char field[PELIX_NAME_SIZE + 1];
        std::memset(field, 'Z', sizeof field);
        EXPECT_EQ(pelix_name_copy(field, c.source), c.result);
        EXPECT_EQ(std::string(field), c.field);
        EXPECT_EQ(field[PELIX_NAME_SIZE], 'Z');
    }
    // A bad character beyond the 32nd is not looked at: the name is cut first.
    std::string late = std::string(33, 'y') + "@";
    char field[PELIX_NAME_SIZE];
    EXPECT_EQ(pelix_name_copy(field, late.c_str()), VEL_ERR_TRUNCATED);
    EXPECT_EQ(pelix_name_copy(nullptr, "x"), VEL_ERR_INVALIDPARAMETER);

    // The advertised form has a longer field, keeping 39 of the 40 characters, and accepts '.' and
    // '@', which the plain copy refuses.
    char advertised[PELIX_ADVERTISED_NAME_SIZE + 1];
    std::memset(advertised, 'Z', sizeof advertised);
    EXPECT_EQ(pelix_advertised_name_copy(advertised, n40.c_str()), VEL_ERR_TRUNCATED);
    EXPECT_EQ(std::string(advertised), std::string(39, 'x'));
    EXPECT_EQ(advertised[PELIX_ADVERTISED_NAME_SIZE], 'Z');
    EXPECT_EQ(pelix_advertised_name_copy(advertised, "name.with@all="), VEL_ERR_SUCCESS);
    EXPECT_STREQ(advertised, "name.with@all=");
}

TEST(Names, CopyWithOptions) {
    const std::string n40(40, 'n');
    // Without options a failed copy leaves the old text in place, unlike pelix_name_copy. The
    // clear option empties the field instead, and the truncate option keeps the cut text but still
    // returns VEL_ERR_TRUNCATED, so that code does not tell whether the field was written. Both
    // the no-check and the advertised option let '@' through.
    struct Case {
        const char* source;
        uint32_t options;
        vel_error_t result;
        const char* field;  // "old" when untouched
    } cases[] = {
        {"a@b", 0, VEL_ERR_INVALIDDATA, "old"},
        {"a@b", PELIX_NAME_COPY_CLEAR_ON_FAILURE, VEL_ERR_INVALIDDATA, ""},
        {"a@b", PELIX_NAME_COPY_NO_CHECK, VEL_ERR_SUCCESS, "a@b"},
        {"a@b", PELIX_NAME_COPY_ADVERTISED, VEL_ERR_SUCCESS, "a@b"},
        {n40.c_str(), 0, VEL_ERR_TRUNCATED, "old"},
        {n40.c_str(), PELIX_NAME_COPY_CLEAR_ON_FAILURE, VEL_ERR_TRUNCATED, ""},
        {n40.c_str(), PELIX_NAME_COPY_ADVERTISED | PELIX_NAME_COPY_TRUNCATE, VEL_ERR_TRUNCATED,
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"", 0, VEL_ERR_SUCCESS, ""},
        {nullptr, 0, VEL_ERR_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // The field has the advertised size because some rows select that longer form, and a
        // shorter array could be overrun by them. The starting text tells an untouched field from
        // a cleared one.
        char field[PELIX_ADVERTISED_NAME_SIZE] = "old";
        EXPECT_EQ(pelix_name_copy_with_options(field, c.source, c.options), c.result);
        EXPECT_STREQ(field, c.field);
    }
    // Without the advertised option the same 40-character source is cut to 31 characters, so a
    // field of the plain size is enough.
    char field[PELIX_NAME_SIZE];
    EXPECT_EQ(pelix_name_copy_with_options(field, n40.c_str(), PELIX_NAME_COPY_TRUNCATE),
              VEL_ERR_TRUNCATED);
    EXPECT_EQ(std::string(field), std::string(31, 'n'));
}

TEST(Names, UpdateReportsOnlyRealChanges) {
    char field[PELIX_NAME_SIZE] = "studio";
    // A change of case alone is no change: the call returns 0 and the stored spelling stays as it
    // was.
    EXPECT_EQ(pelix_name_update(field, "Studio"), 0);
    EXPECT_STREQ(field, "studio");
    EXPECT_EQ(pelix_name_update(field, "stage"), 1);
    EXPECT_STREQ(field, "stage");
    // A null name clears the field and counts as a change here because the field held "stage". The
    // empty name that follows finds the field already empty and reports 0.
    EXPECT_EQ(pelix_name_update(field, nullptr), 1);
    EXPECT_STREQ(field, "");
    EXPECT_EQ(pelix_name_update(field, ""), 0);
    std::string long_name(40, 'q');
    EXPECT_EQ(pelix_name_update(field, long_name.c_str()), 1);
    EXPECT_EQ(std::string(field), std::string(31, 'q'));
    // The field holds 31 characters and the source has 40, yet the second call reports no change.
    // The comparison must therefore use the name as cut to the field, or a long name would be
    // reported as new on each update.
    EXPECT_EQ(pelix_name_update(field, long_name.c_str()), 0);
}

TEST(Names, SplitsSubscriptions) {
    // With a device buffer, the result points past the first dot after the device name, or at an
    // empty string if there is no dot. Without one, the text after '@' is returned unsplit, so
    // "studio-1.a.b" comes back whole. A missing or repeated '@', an empty part or a dot in the
    // channel is rejected.
    struct Case {
        const char* text;
        bool with_device;
        const char* rest;  // null: rejected
        const char* channel;
        const char* device;
    } cases[] = {
        {"Left@studio-1.rest", true, "rest", "Left", "studio-1"},
        {"Left@studio-1", true, "", "Left", "studio-1"},
        {"Left@studio-1.a.b", false, "studio-1.a.b", "Left", ""},
        {"@studio", true, nullptr, "", ""},
        {"Left", true, nullptr, "", ""},
        {"Le.ft@studio", true, nullptr, "", ""},
        {"Left@", true, nullptr, "", ""},
        {"Left@.x", true, nullptr, "", ""},
        {"Left@stu@dio", true, nullptr, "", ""},
        {"", true, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char channel[PELIX_NAME_SIZE] = "";
        char device[PELIX_NAME_SIZE] = "";
        const char* rest =
            prm_split_subscription(c.text, channel, c.with_device ? device : nullptr);
        // A rejected row stops here without comparing the buffers, so what they hold after a null
        // result is not pinned.
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr);
            continue;
        }
        ASSERT_NE(rest, nullptr);
        EXPECT_STREQ(rest, c.rest);
        EXPECT_STREQ(channel, c.channel);
        EXPECT_STREQ(device, c.device);
    }
    // A channel or device part of 32 characters is one too long for a name and is rejected as a
    // whole rather than cut, since a cut name could match a different channel or device.
    std::string long_channel = std::string(32, 'c') + "@dev";
    char channel[PELIX_NAME_SIZE];
    char device[PELIX_NAME_SIZE];
    EXPECT_EQ(prm_split_subscription(long_channel.c_str(), channel, device), nullptr);
    std::string long_device = "c@" + std::string(32, 'd');
    EXPECT_EQ(prm_split_subscription(long_device.c_str(), channel, device), nullptr);
    EXPECT_EQ(prm_split_subscription("a@b", nullptr, device), nullptr);
    EXPECT_EQ(prm_split_subscription(nullptr, channel, device), nullptr);
}

// The host name query in a UTS namespace of its own, so the machine's name
// stays as it is.
std::string name_from_host(const char* host, size_t length) {
    // The child writes either a code and a name, such as "0:studio-1", or a text starting with
    // "SKIP: ". The parent collects it up to the end of the pipe and returns it unread.
    int p[2];
    if (pipe(p) != 0) {
        return "SKIP: no pipe";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out;
        // The order matters: unshare must succeed before sethostname runs, and the short-circuit
        // makes sure of it. Otherwise the name would be set for the whole machine. Both calls need
        // privileges that a test run may lack, so a refusal becomes a skip text and not a failure.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(host, std::strlen(host)) != 0) {
            out = std::string("SKIP: cannot set a host name: ") + std::strerror(errno);
        } else {
            char buf[64];
            size_t len = length;
            vel_error_t e = pelix_name_from_host_name(buf, &len);
            out = std::to_string(e) + ":" + buf;
        }
        ssize_t ignored = write(p[1], out.data(), out.size());
        (void)ignored;
        // _exit ends the child without running exit handlers or flushing the stdio buffers copied
        // by fork, so the test framework's pending output is not printed twice.
        _exit(0);
    }
    // The parent must close its own write end first. While it stays open the pipe still has a
    // writer, and the read loop below would wait forever instead of seeing the end.
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so a child blocked on a full pipe cannot deadlock
    // with the parent. The call also reaps the child, which would otherwise remain as a zombie.
    waitpid(pid, &status, 0);
    return out;
}

TEST(Names, DeviceNameFromTheHostName) {
    std::string out = name_from_host("studio-1.example.net", 64);
    // Only the first answer is checked for a skip; the later calls rely on the same privileges.
    // The prefix is six characters long, which is why substr(6) leaves just the reason.
    if (out.rfind("SKIP: ", 0) == 0) {
        GTEST_SKIP() << out.substr(6);
    }
    // The name ends at the first dot, so the domain part is dropped.
    EXPECT_EQ(out, "0:studio-1");
    // An underscore or a leading hyphen breaks the device name rule, and the call then succeeds
    // with the fixed fallback name instead of returning an error.
    EXPECT_EQ(name_from_host("bad_name.local", 64), "0:OSX-PC");
    EXPECT_EQ(name_from_host("-lead", 64), "0:OSX-PC");
    // Four bytes hold three characters and the terminator. The result is the fallback cut to
    // "OSX", not the first three letters of the host name.
    EXPECT_EQ(name_from_host("studio-1", 4), "0:OSX");  // bounded by the caller's length
    char buf[8];
    size_t zero = 0;
    EXPECT_EQ(pelix_name_from_host_name(buf, &zero), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pelix_name_from_host_name(nullptr, &zero), VEL_ERR_INVALIDPARAMETER);
}

// --- Identifiers ----------------------------------------------------------------------------

TEST(Id64, HexTextBothWays) {
    pelix_id64 id = id_of({0x02, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x11, 0x22});
    char buf[PELIX_ID64_HEX_SIZE];
    EXPECT_STREQ(pelix_id64_to_hex_string(&id, buf), "020000fffe001122");
    EXPECT_STREQ(pelix_device_id_to_string(&id, buf), "020000fffe001122");

    // Leading spaces, a 0x prefix in either case and upper-case digits are accepted, and text
    // after the sixteenth digit is ignored. Fewer than sixteen digits, or a bad one among them, is
    // an error.
    struct Case {
        const char* text;
        vel_error_t result;
        const char* value;
    } cases[] = {
        {"020000fffe001122", VEL_ERR_SUCCESS, "020000fffe001122"},
        {"  0x020000FFFE001122", VEL_ERR_SUCCESS, "020000fffe001122"},
        {"0X0102030405060708 tail", VEL_ERR_SUCCESS, "0102030405060708"},
        {"020000fffe0011", VEL_ERR_INVALIDDATA, "ffffffffffffffff"},
        {"020000fffe00112g", VEL_ERR_INVALIDDATA, "ffffffffffffffff"},
        {"", VEL_ERR_INVALIDDATA, "ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        pelix_id64 out;
        // The 0xff fill shows that a failed parse leaves the output untouched: those rows expect
        // sixteen f digits, even where fifteen good digits came before the bad one.
        std::memset(&out, 0xff, sizeof out);
        EXPECT_EQ(pelix_id64_from_hex_string(&out, c.text), c.result);
        EXPECT_EQ(hex(out.data, 8), c.value);
    }
    EXPECT_EQ(pelix_id64_from_hex_string(nullptr, "00"), VEL_ERR_INVALIDPARAMETER);
    pelix_id64 out;
    EXPECT_EQ(pelix_id64_from_hex_string(&out, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(Id64, AsciiForms) {
    // The bytes 0, 0x07 and 0x80 are not printable ASCII and come out as dots, so this text cannot
    // be turned back into the same identifier.
    pelix_id64 id = id_of({'V', 'E', 'K', 'D', 0, 0x07, 'x', 0x80});
    char buf[16];
    EXPECT_STREQ(pelix_id64_to_ascii_string(&id, buf, sizeof buf), "VEKD..x.");
    // The size counts the terminator, so 4 leaves room for three characters.
    EXPECT_STREQ(pelix_id64_to_ascii_string(&id, buf, 4), "VEK");
    pelix_id64 out;
    std::memset(&out, 0xff, sizeof out);
    // Short text is padded with zero bytes and text beyond eight characters is dropped. Both count
    // as success, so the caller is not told of a cut.
    EXPECT_EQ(pelix_id64_from_ascii_string(&out, "ab"), VEL_ERR_SUCCESS);
    EXPECT_EQ(hex(out.data, 8), "6162000000000000");
    EXPECT_EQ(pelix_id64_from_ascii_string(&out, "0123456789"), VEL_ERR_SUCCESS);
    EXPECT_EQ(hex(out.data, 8), "3031323334353637");
    EXPECT_EQ(pelix_id64_from_ascii_string(&out, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(InstanceId, TextBothWays) {
    pelix_instance_id id{id_of({0x02, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x11, 0x22}), 3};
    char buf[PELIX_INSTANCE_ID_STRING_SIZE];
    EXPECT_STREQ(pelix_instance_id_to_string(&id, buf), "020000fffe001122:3");
    // 65535 is the largest 16-bit instance number and gives the longest text the string buffer has
    // to hold.
    id.instance = 65535;
    EXPECT_STREQ(pelix_instance_id_to_string(&id, buf), "020000fffe001122:65535");

    pelix_instance_id back{};
    EXPECT_TRUE(pelix_instance_id_from_string(&back, "020000fffe001122:65535"));
    EXPECT_EQ(back.instance, 65535);
    EXPECT_EQ(std::memcmp(back.device_id.data, id.device_id.data, 8), 0);
    // In turn: no instance part, only fifteen hex digits, no number after the colon, a number one
    // above the 16-bit range, which must not wrap to 0, and a wrong separator.
    for (const char* bad : {"020000fffe001122", "020000fffe00112:3",
                            "020000fffe001122:", "020000fffe001122:65536", "020000fffe001122-3"}) {
        EXPECT_FALSE(pelix_instance_id_from_string(&back, bad)) << bad;
    }
    EXPECT_FALSE(pelix_instance_id_from_string(nullptr, "x"));
    EXPECT_FALSE(pelix_instance_id_from_string(&back, nullptr));
}

TEST(Id64, DnssdTextForms) {
    // An identifier made of readable characters is written as plain text without its trailing
    // zeros; others become '_' and hex pairs. A leading 0x5f is itself '_', which would read back
    // as the hex marker, so {0x5f, 0x41} is written as "_5f41". A zero between characters, as in
    // 'a', 0, 'b', also forces hex.
    struct Case {
        pelix_id64 id;
        const char* text;
        const char* hex_form;
    } cases[] = {
        {id_of({}), "_00", "_00"},
        {id_of({'V', 'E', 'K', 'D'}), "VEKD", "_56454b44"},
        {id_of({0x02, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x11, 0x22}), "_020000fffe001122",
         "_020000fffe001122"},
        {id_of({0x5f, 0x41}), "_5f41", "_5f41"},
        {id_of({'a', '_', 'b', '-', '9'}), "a_b-9", "_615f622d39"},
        {id_of({'a', 0, 'b'}), "_610062", "_610062"},
        {id_of({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), "abcdefgh", "_6162636465666768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[PELIX_ID64_DNSSD_SIZE];
        EXPECT_STREQ(pelix_id64_to_dnssd_text(&c.id, buf), c.text);
        pelix_id64 back;
        EXPECT_TRUE(pelix_id64_from_dnssd_text(&back, buf));
        EXPECT_EQ(hex(back.data, 8), hex(c.id.data, 8));
        // The hex writer uses '_' and pairs even for readable identifiers. One reader takes both
        // forms and must give back the same eight bytes.
        EXPECT_STREQ(pelix_id64_to_dnssd_hex(&c.id, buf), c.hex_form);
        EXPECT_TRUE(pelix_id64_from_dnssd_text(&back, buf));
        EXPECT_EQ(hex(back.data, 8), hex(c.id.data, 8));
    }
    pelix_id64 out;
    // A lone marker, an odd number of digits, a non-hex digit, nine plain characters and ten hex
    // pairs are all refused; an identifier holds eight bytes.
    for (const char* bad : {"", "_", "_0", "_abc", "_0g", "abcdefghi", "_00112233445566778899"}) {
        EXPECT_FALSE(pelix_id64_from_dnssd_text(&out, bad)) << bad;
    }
    EXPECT_FALSE(pelix_id64_from_dnssd_text(&out, nullptr));
}

TEST(Id64, DnssdPrefixOfALongerText) {
    // A limit of 0 means no limit. Any other value counts characters, the '_' included, so "_0a0b"
    // needs 5. The limit is also the length expected: "ab" with limit 4 fails unless the short
    // flag is given. Text left over after eight bytes fails unless the trailing flag is given.
    struct Case {
        const char* text;
        size_t limit;
        uint32_t flags;
        bool result;
        const char* value;
    } cases[] = {
        {"VEKD", 0, 0, true, "56454b4400000000"},
        {"abcdefgh.more", 0, 0, false, "6162636465666768"},
        {"abcdefgh.more", 0, PELIX_DNSSD_PREFIX_ALLOW_TRAILING, true, "6162636465666768"},
        {"abcd", 4, 0, true, "6162636400000000"},
        {"abcdxyz", 4, 0, true, "6162636400000000"},  // the limit bounds what is looked at
        {"ab", 4, 0, false, "6162000000000000"},
        {"ab", 4, PELIX_DNSSD_PREFIX_ALLOW_SHORT, true, "6162000000000000"},
        {"_0a0b", 5, 0, true, "0a0b000000000000"},
        {"_0a0b", 4, 0, false, "0a00000000000000"},  // the second pair would cross the limit
        {"_0a0b", 0, 0, true, "0a0b000000000000"},
        {"_0a0g", 0, 0, false, "0a00000000000000"},
        {"_0a", 1, 0, false, "0000000000000000"},
        {"_0102030405060708ff", 0, 0, false, "0102030405060708"},
        {"_0102030405060708ff", 0, PELIX_DNSSD_PREFIX_ALLOW_TRAILING, true, "0102030405060708"},
        {"", 0, 0, false, "0000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit));
        pelix_id64 out;
        // The output is deliberately not filled beforehand. The value is compared on failure too,
        // so the call must set all eight bytes each time: those read before the stop, then zeros,
        // as "_0a0g" gives 0a and seven zeros.
        EXPECT_EQ(pelix_id64_from_dnssd_text_prefix(&out, c.text, c.limit, c.flags), c.result);
        EXPECT_EQ(hex(out.data, 8), c.value);
    }
}

// --- Domain UUIDs ---------------------------------------------------------------------------

constexpr const char* kCanonical = "00112233-4455-6677-8899-aabbccddeeff";
// The same sixteen bytes as kCanonical without the hyphens, so either text can serve as the
// expected value for the other.
constexpr const char* kHex = "00112233445566778899aabbccddeeff";

TEST(DomainUuid, PrintsAndReadsHex) {
    pelix_domain_uuid u{};
    ASSERT_EQ(pelix_domain_uuid_from_hex(kHex, &u), 0u);
    char buf[PELIX_DOMAIN_UUID_STRING_SIZE];
    ASSERT_EQ(pelix_domain_uuid_to_hex(&u, buf), 0u);
    EXPECT_STREQ(buf, kHex);
    ASSERT_EQ(pelix_domain_uuid_to_string(&u, buf), 0u);
    EXPECT_STREQ(buf, kCanonical);
    EXPECT_EQ(pelix_domain_uuid_from_hex("00112233445566778899AABBCCDDEEFF", &u), 0u);

    // 31 digits, 33 digits, a non-hex last digit and the hyphenated form are refused: this reader
    // wants exactly 32 digits and no separators.
    for (const char* bad : {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                            "00112233445566778899aabbccddeefg", "", kCanonical}) {
        pelix_domain_uuid out;
        std::memset(&out, 0xff, sizeof out);
        EXPECT_EQ(pelix_domain_uuid_from_hex(bad, &out), VEL_ERR_INVALIDDATA) << bad;
        EXPECT_TRUE(pelix_domain_handler_is_pgid_none(out)) << "zeroed on failure";
    }
    pelix_domain_uuid out;
    // A null text is reported as bad data, whereas a null output, or any null handed to the
    // printers, is a bad parameter.
    EXPECT_EQ(pelix_domain_uuid_from_hex(nullptr, &out), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pelix_domain_uuid_from_hex(kHex, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pelix_domain_uuid_to_hex(nullptr, buf), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(pelix_domain_uuid_to_string(&u, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(DomainUuid, StrictAndLenientParsing) {
    const std::string canonical = kCanonical;
    // The strict reader takes only the exact hyphenated layout. The lenient one also takes
    // surrounding spaces, separators in other places or none, and fills missing digits with zeros:
    // "00:11:2" gives 00 11 20, the odd digit becoming the high half of its byte. A comma may
    // follow the value, but a letter such as 'x' may not.
    struct Case {
        std::string text;
        vel_error_t strict;   // pelix_domain_uuid_from_string
        vel_error_t lenient;  // pelix_domain_uuid_parse
        const char* value;    // after the lenient parse
    } cases[] = {
        {canonical, 0, 0, kHex},
        {canonical + " ", VEL_ERR_INVALIDDATA, 0, kHex},
        {" " + canonical, VEL_ERR_INVALIDDATA, 0, kHex},
        {kHex, VEL_ERR_INVALIDDATA, 0, kHex},
        {"0011223-34455-6677-8899-aabbccddeeff", VEL_ERR_INVALIDDATA, 0, kHex},
        {"00:11:22", VEL_ERR_INVALIDDATA, 0, "00112200000000000000000000000000"},
        {"00:11:2", VEL_ERR_INVALIDDATA, 0, "00112000000000000000000000000000"},
        {canonical + ",next", VEL_ERR_INVALIDDATA, 0, kHex},
        {canonical + "x", VEL_ERR_INVALIDDATA, VEL_ERR_INVALIDDATA, nullptr},
        {"00112233-4455-6677-8899-aabbccddeef", VEL_ERR_INVALIDDATA, 0,
         "00112233445566778899aabbccddeef0"},
        {"0g", VEL_ERR_INVALIDDATA, VEL_ERR_INVALIDDATA, nullptr},
        {"", VEL_ERR_INVALIDDATA, 0, "00000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        pelix_domain_uuid u;
        EXPECT_EQ(pelix_domain_uuid_from_string(c.text.c_str(), &u), c.strict);
        const char* end = nullptr;
        EXPECT_EQ(pelix_domain_uuid_parse(c.text.c_str(), &u, &end), c.lenient);
        // Rows that fail the lenient parse have no expected value, so the output's content after
        // such a failure is not pinned.
        if (c.value != nullptr) {
            EXPECT_EQ(hex(u.data, 16), c.value);
        }
    }
    pelix_domain_uuid u;
    const char* text = "00112233445566778899aabbccddeeff, rest";
    const char* end = nullptr;
    ASSERT_EQ(pelix_domain_uuid_parse(text, &u, &end), 0u);
    // The end pointer stops at the first character not consumed, here the comma, so a caller can
    // go on through a comma-separated list.
    EXPECT_STREQ(end, ", rest");
    EXPECT_EQ(pelix_domain_uuid_parse(nullptr, &u, nullptr), 0u);
    EXPECT_EQ(pelix_domain_uuid_from_string(nullptr, &u), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pelix_domain_uuid_parse(kHex, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);

    // These options turn separators off: the hyphenated text then fails while the bare digits
    // still pass. Passing null options to the separator check selects the defaults, under which
    // '-' and ':' count.
    pelix_domain_uuid_parse_options no_separators{0, 2, 0};
    EXPECT_EQ(pelix_domain_uuid_parse_with_options(kCanonical, &u, nullptr, &no_separators),
              VEL_ERR_INVALIDDATA);
    EXPECT_EQ(pelix_domain_uuid_parse_with_options(kHex, &u, nullptr, &no_separators), 0u);
    EXPECT_TRUE(pelix_domain_uuid_parse__is_separator('-', nullptr));
    EXPECT_TRUE(pelix_domain_uuid_parse__is_separator(':', nullptr));
    EXPECT_FALSE(pelix_domain_uuid_parse__is_separator('.', nullptr));
    EXPECT_FALSE(pelix_domain_uuid_parse__is_separator('-', &no_separators));
}

TEST(DomainUuid, OrderAndSpecialValues) {
    pelix_domain_uuid a{}, b{};
    // The values differ only in their last byte, so the comparison has to run through all sixteen
    // to order them.
    b.data[15] = 1;
    EXPECT_EQ(pelix_domain_uuid_cmp(a, b), -1);
    EXPECT_EQ(pelix_domain_uuid_cmp(b, a), 1);
    EXPECT_EQ(pelix_domain_uuid_cmp(a, a), 0);
    EXPECT_TRUE(pelix_domain_handler_is_pgid_none(a));
    EXPECT_FALSE(pelix_domain_handler_is_pgid_none(b));
    pelix_domain_uuid ones;
    std::memset(&ones, 0xff, sizeof ones);
    EXPECT_TRUE(pelix_domain_handler_is_pgid_unknown(ones));
    // One byte off 0xff is enough to lose the special meaning, so the check must look at the whole
    // value and not just at its start.
    ones.data[3] = 0xfe;
    EXPECT_FALSE(pelix_domain_handler_is_pgid_unknown(ones));
}

// --- Others ---------------------------------------------------------------------------------

TEST(Version, ParsesCheckedTriples) {
    pelix_version v{};
    EXPECT_TRUE(pelix_version_parse_checked("4.5.300", &v));
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(v.minor, 5);
    EXPECT_EQ(v.build, 300);
    struct Case {
        const char* text;
        const char* diagnostic;
    } cases[] = {
        {"256.0.0", "not 8-8-16 bits."},
        {"1.2.65536", "not 8-8-16 bits."},
        {"1.2", "sscanf(1.2) failed."},
        {nullptr, "No buffer."},
    };
    for (const Case& c : cases) {
        // The parser prints its reason for a refusal to standard output, so the capture has to
        // start before the call.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(pelix_version_parse_checked(c.text, &v));
        std::string out = testing::internal::GetCapturedStdout();
        // Only the start of the line and its ending are compared. What stands between them is left
        // open, so the message may move within its source file without breaking the test.
        EXPECT_NE(out.find(std::string(" - ") + c.diagnostic + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.rfind("pelix_ids.cpp:", 0), 0u) << out;
    }
}

TEST(Enumerations, NamesAndCompatibility) {
    EXPECT_TRUE(pelix_encodings_are_compatible(24, 24));
    EXPECT_TRUE(pelix_encodings_are_compatible(16, 32));
    // 0x18 is 24, so the two codes differ only in a bit above the low sixteen, and that bit does
    // not count for compatibility.
    EXPECT_TRUE(pelix_encodings_are_compatible(0x10018, 0x18));
    EXPECT_FALSE(pelix_encodings_are_compatible(24, 65));
    EXPECT_FALSE(pelix_encodings_are_compatible(0, 24));

    EXPECT_STREQ(pelix_flow_class_to_string(1), "vt2");
    EXPECT_STREQ(pelix_flow_class_to_string(2), "rtp");
    EXPECT_STREQ(pelix_flow_class_to_string(3), "?");
    EXPECT_STREQ(pelix_flow_class_to_string(4), "vt3");
    EXPECT_STREQ(pelix_flow_class_to_string(9), "?");
    struct Case {
        // Reading ignores case and takes both "vtp" and "vt2" for class 1, which prints as "vt2",
        // so reading and printing do not always give back the same text. Unknown text and null
        // give 0.
        const char* text;
        int flow_class;
    } classes[] = {{"vtp", 1}, {"VT2", 1}, {"vt3", 4}, {"Rtp", 2}, {"v", 0}, {"", 0}, {"udp", 0}};
    for (const Case& c : classes) {
        EXPECT_EQ(pelix_flow_class_from_string(c.text), c.flow_class) << c.text;
    }
    EXPECT_EQ(pelix_flow_class_from_string(nullptr), 0);

    EXPECT_STREQ(pelix_routing_resource_type_to_string(1), "Channel");
    EXPECT_STREQ(pelix_routing_resource_type_to_string(2), "Flow");
    EXPECT_STREQ(pelix_routing_resource_type_to_string(0), "???");
    const char* states[] = {"NONE",      "DISCONNECTED",  "RESOLVING", "CONNECTING",
                            "CONNECTED", "DISCONNECTING", "ERROR",     "?"};
    // State 6 is the last with a name; 7 is the first number past it. Together with the -1 check
    // below, this pins that numbers outside the range give "?" instead of indexing past the names.
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(pelix_client_state_to_string(i), states[i]);
    }
    EXPECT_STREQ(pelix_client_state_to_string(8), "?");
    EXPECT_STREQ(pelix_client_state_to_string(-1), "?");
    EXPECT_STREQ(PELIX_DEFAULT_CLOCK_SUBDOMAIN_NAME, "_DFLT");
}

TEST(SocketSets, ListsAndPrintsDescriptors) {
    pelix_sockets sets{};
    FD_SET(3, &sets.read);
    FD_SET(7, &sets.read);
    FD_SET(900, &sets.read);
    FD_SET(5, &sets.write);
    // The count is one more than the highest descriptor, 900, in the way select takes its first
    // argument.
    sets.count = 901;
    int out[2] = {-1, -1};
    // The count goes in as the room in the array and comes back as the number found. With room for
    // 2 and three descriptors set, two are stored and 3 is returned, which tells the caller how
    // much room to provide.
    uint32_t count = 2;
    ASSERT_EQ(pelix_sockets_list_sockets(&sets, 0, &count, out), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 7);
    // With no room and a null array the call only counts. The second argument picks the set: 0
    // reads, 1 writes.
    count = 0;
    ASSERT_EQ(pelix_sockets_list_sockets(&sets, 1, &count, nullptr), 0u);
    EXPECT_EQ(count, 1u);
    count = 5;
    ASSERT_EQ(pelix_sockets_list_sockets(&sets, 3, &count, out), 0u);
    EXPECT_EQ(count, 0u);
    sets.count = 8;  // descriptors at or above the count are not listed
    count = 5;
    pelix_sockets_list_sockets(&sets, 0, &count, nullptr);
    EXPECT_EQ(count, 2u);

    vel_fdset one{};
    FD_SET(3, &one.set);
    FD_SET(12, &one.set);
    one.count = 13;
    char buf[32];
    EXPECT_STREQ(pelix_sockets_to_string(&one, buf, sizeof buf), "[ 3 12]");
    // The size includes the terminator, so 5 leaves four characters of "[ 3 12]". The cut text
    // stays terminated but loses its closing bracket.
    EXPECT_STREQ(pelix_sockets_to_string(&one, buf, 5), "[ 3 ");
    EXPECT_STREQ(pelix_sockets_to_string(&one, buf, 2), "[");
    vel_fdset none{};
    EXPECT_STREQ(pelix_sockets_to_string(&none, buf, sizeof buf), "[]");
}

}  // namespace
