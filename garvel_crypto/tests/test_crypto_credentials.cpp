// The device's credentials: which record a hello presents, when the link is
// off, and how a received record replaces the stored one.
#include "garvel_crypto/crypto_credentials.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "garvel_crypto/crypto_client.h"
#include "garvel_crypto/tests/crypto_session_rig.h"
#include "test_support/ts_temp_dir.h"

namespace {

using crypto_test::Rig;
using crypto_test::SessionTest;
using crypto_test::to_hex;
using vek_test::DomainManager;

using CryptoCredentials = SessionTest;

using vek_test::read_file;

// The stream is a temporary, so the bytes are flushed and the file is closed before the next
// statement. The explicit chmod then gives the file exactly the mode asked for, whatever the
// process's mask or the mode of an earlier file at that path.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), mode);
}

// Names come in whatever order readdir gives them, so compare the count or sort first. A folder
// that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

// Each record the device cannot use falls back to the enrolment hello.
TEST_F(CryptoCredentials, AHelloPresentsTheDeviceRecordOnlyWhenItHoldsUp) {
    struct Case {
        const char* record;  // "" for no file
        const char* hello;
        const char* log;
    } cases[] = {
        {"good", "HELLO type=1 kind=1", "loading device cert"},
        {"", "HELLO type=2 kind=2", "cannot load device keys - try enrol key"},
        {"short", "HELLO type=2 kind=2", "cannot load device keys - try enrol key"},
        {"version", "HELLO type=2 kind=2", "invalid key store version"},
        {"crc", "HELLO type=2 kind=2", "crc fail"},
        {"offset", "HELLO type=2 kind=2", "invalid offset"},
        {"badkey", "HELLO type=2 kind=2", "sealed key does not open"},
        {"mismatch", "HELLO type=2 kind=2", "secret key does not match the certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("record '") + c.record + "'");
        // The log is shared by all the cases. Without this, the line left by the "" case would
        // satisfy the "short" case, which expects the same text.
        log_.clear();
        auto rig = make({4, c.record});
        ASSERT_EQ(rig->initialise(), VEL_ERR_SUCCESS);
        ASSERT_EQ(rig->start(), VEL_ERR_SUCCESS);
        // The wait must come before events("HELLO")[0] is read, as the list may still be empty
        // until the manager has seen the hello.
        ASSERT_TRUE(rig->waitManager("HELLO", 1));
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the rest of the hello's text may vary.
        EXPECT_EQ(rig->manager->events("HELLO")[0].rfind(c.hello, 0), 0u)
            << rig->manager->events("HELLO")[0];
        EXPECT_TRUE(log_.has(c.log));
        // Only the "good" record makes the client enrolled, gives it a domain UUID and leads to
        // the enrolled state. With the others the link still comes up, but unenrolled.
        const bool device = std::string(c.record) == "good";
        EXPECT_EQ(crypto_client_is_conn_enrolled(rig->client), device);
        EXPECT_EQ(crypto_client_get_domain_uuid(rig->client) != nullptr, device);
        ASSERT_TRUE(
            rig->reached(device ? CRYPTO_STATE_ACTIVE_ENROLLED : CRYPTO_STATE_ACTIVE_UNENROLLED));
    }
}

// A device record reached through a link, or one another user could have
// put there, would make the hello present their key: the enrolment record
// is presented instead, and the refusal says which file and why.
TEST_F(CryptoCredentials, ADeviceRecordThatIsNotTheServicesOwnIsNotPresented) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        const char* reason;
    } cases[] = {
        {"a link to a good record",
         [this](Rig& r) {
             // The record behind the link is a good one, so the refusal can come only from the
             // link itself. A target left by an earlier run is removed first, and it does not
             // matter if there is none.
             const std::string elsewhere = files_.at("elsewhere");
             std::remove(elsewhere.c_str());
             ASSERT_TRUE(r.manager->deviceRecord(elsewhere, "good"));
             ASSERT_EQ(symlink(elsewhere.c_str(), r.deviceFile().c_str()), 0);
         },
         "it is a symbolic link"},
        {"readable by others",
         [](Rig& r) {
             ASSERT_TRUE(r.manager->deviceRecord(r.deviceFile(), "good"));
             ASSERT_EQ(chmod(r.deviceFile().c_str(), 0644), 0);
         },
         "its group or every user may read it"},
        {"writable by its group",
         [](Rig& r) {
             ASSERT_TRUE(r.manager->deviceRecord(r.deviceFile(), "good"));
             // Mode 0620 lets the group write but not read, so the reason logged has to be the one
             // about writing. With 0644 above it is the other way round.
             ASSERT_EQ(chmod(r.deviceFile().c_str(), 0620), 0);
         },
         "its group or every user may write to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        // The rig starts without a device record because each arrange step creates its own;
        // symlink would fail if a file already had that name.
        auto rig = make({4, ""});
        c.arrange(*rig);
        ASSERT_EQ(rig->initialise(), VEL_ERR_SUCCESS);
        ASSERT_EQ(rig->start(), VEL_ERR_SUCCESS);
        ASSERT_TRUE(rig->waitManager("HELLO", 1));
        EXPECT_EQ(rig->manager->events("HELLO")[0].rfind("HELLO type=2 kind=2", 0), 0u);
        EXPECT_FALSE(crypto_client_is_conn_enrolled(rig->client));
        // The path and the reason are matched together, and the count of one means the refusal is
        // logged once and not repeated. The count relies on the log having been cleared for this
        // case.
        EXPECT_EQ(log_.count(rig->deviceFile() + " refused: " + c.reason), 1u);
    }
}

// Whatever initialise returns, start must answer VEL_ERR_NOTSUPPORTED. A missing file is no error
// for initialise, a file refused for its mode, owner or link is VEL_ERR_POLICY, and one that does
// not parse is VEL_ERR_INVALIDDATA.
TEST_F(CryptoCredentials, WithoutAUsableEnrolmentFileTheLinkStaysOff) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        vel_error_t initialised;
    } cases[] = {
        {"no enrolment file", [](Rig&) {}, VEL_ERR_SUCCESS},
        {"open to others", [](Rig& r) { chmod(r.enrolFile().c_str(), 0644); }, VEL_ERR_POLICY},
        {"another user's", [](Rig& r) { ASSERT_EQ(chown(r.enrolFile().c_str(), 65534, 65534), 0); },
         VEL_ERR_POLICY},
        {"not the file's format", [](Rig& r) { write_file(r.enrolFile(), "enrol_record = 00\n"); },
         VEL_ERR_INVALIDDATA},
        {"a link to a good one",
         [this](Rig& r) {
             const std::string elsewhere = files_.at("elsewhere");
             // The rig's own enrolment file is moved and linked back, so its content, owner and
             // mode stay as they were and only the link differs.
             ASSERT_EQ(rename(r.enrolFile().c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), r.enrolFile().c_str()), 0);
         },
         VEL_ERR_POLICY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases are picked out by their text here and twice below, so a reworded label must be
        // changed in those comparisons too.
        if (std::string(c.what) == "another user's" && geteuid() != 0) {
            continue;  // only root hands a file to another user
        }
        // A good device record is present in each case, which shows that it does not bring the
        // link up without the enrolment file. The third argument leaves that file out for the
        // first case; the others need it there to alter it.
        auto rig = make({4, "good", std::string(c.what) != "no enrolment file"});
        c.arrange(*rig);
        EXPECT_EQ(rig->initialise(), c.initialised);
        EXPECT_EQ(rig->start(), VEL_ERR_NOTSUPPORTED);
        EXPECT_FALSE(crypto_client_is_conn_enrolled(rig->client));
        if (std::string(c.what) == "a link to a good one") {
            EXPECT_TRUE(log_.has(rig->enrolFile() + " refused: it is a symbolic link"));
        }
    }
    // The log is not cleared between these cases, so this asks only that the line was written at
    // least once over the whole loop.
    EXPECT_TRUE(log_.has("the domain link is off"));
}

TEST_F(CryptoCredentials, TheEnrolmentFileHoldsItsFourFieldsAndNothingElse) {
    auto rig = make();
    const std::string good = read_file(rig->enrolFile());
    // Returns the whole line with its newline. The search includes the newline before the name, so
    // the field must exist and must not be on the file's first line; the + 1 steps over that
    // newline.
    auto line_of = [&](const std::string& name) {
        size_t at = good.find("\n" + name + " = ") + 1;
        return good.substr(at, good.find('\n', at) - at + 1);
    };
    auto without = [&](const std::string& name) {
        std::string t = good;
        t.erase(t.find(line_of(name)), line_of(name).size());
        return t;
    };
    // The old line is taken out and the new one goes to the end, so the name still occurs once and
    // the fault reported is that of the new value, not of a missing or repeated field.
    auto replaced = [&](const std::string& name, const std::string& line) {
        std::string t = without(name);
        return t + line;
    };
    std::string bad_crc = line_of("enrol_record");
    // sizeof counts the closing NUL, so the index is 24 - 1 = 23: the first character after the
    // name, the " = " and the eight digits 01000000.
    char& digit = bad_crc[sizeof "enrol_record = 01000000" - 1];  // a digit of the CRC
    // The digit always changes and is still valid hex, so the parser gets as far as the CRC
    // instead of stopping at the text.
    digit = digit == '0' ? '1' : '0';
    // Each text differs from the good one in one respect, so one fault is expected. The value one
    // digit short loses its last digit and newline and gets the newline back; the one made of 32
    // letters g fails on its characters. A repeated field counts as a bad name, like an unknown
    // one.
    struct Case {
        const char* what;
        std::string text;
        crypto_record_fault fault;
    } cases[] = {
        {"as written", good, CRYPTO_RECORD_OK},
        {"comments, blanks and CRLF", "# provisioned\r\n\r\n  " + good, CRYPTO_RECORD_OK},
        {"a field missing", without("issuer_id"), CRYPTO_RECORD_MISSING},
        {"a field twice", good + line_of("issuer_id"), CRYPTO_RECORD_BAD_NAME},
        {"an unknown name", good + "issuer_name = 00\n", CRYPTO_RECORD_BAD_NAME},
        {"a value one digit short",
         replaced("issuer_id",
                  line_of("issuer_id").substr(0, line_of("issuer_id").size() - 2) + "\n"),
         CRYPTO_RECORD_BAD_HEX},
        {"a value that is no hex",
         replaced("issuer_id", "issuer_id = " + std::string(32, 'g') + "\n"),
         CRYPTO_RECORD_BAD_HEX},
        {"a line without '='", good + "issuer_id\n", CRYPTO_RECORD_BAD_TEXT},
        {"a secret key of another certificate",
         replaced("enrol_secret_key", "enrol_secret_key = " + std::string(64, '1') + "\n"),
         CRYPTO_RECORD_KEY_MISMATCH},
        {"an enrolment record with a wrong CRC", replaced("enrol_record", bad_crc),
         CRYPTO_RECORD_BAD_CRC},
    };
    for (const Case& c : cases) {
        crypto_enrolment e{};
        crypto_record_fault fault = CRYPTO_RECORD_OK;
        EXPECT_EQ(crypto_enrol_file_parse(c.text.data(), c.text.size(), &e, &fault),
                  c.fault == CRYPTO_RECORD_OK ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA)
            << c.what;
        EXPECT_EQ(fault, c.fault) << c.what;
    }
    crypto_enrolment e{};
    // The fault pointer is optional: a caller that needs only the result may pass null.
    ASSERT_EQ(crypto_enrol_file_parse(good.data(), good.size(), &e, nullptr), VEL_ERR_SUCCESS);
    // The manager's own answer is the reference, so values parsed into the wrong field would show
    // up here.
    const std::string info = rig->manager->command("info");
    EXPECT_EQ(to_hex(e.issuer_id, sizeof e.issuer_id), DomainManager::field(info, "issuer_id"));
    EXPECT_EQ(to_hex(e.issuer_public_key, sizeof e.issuer_public_key),
              DomainManager::field(info, "issuer_public_key"));
}

TEST_F(CryptoCredentials, ARecordReplacesTheDeviceFileOnlyWhenItHoldsUp) {
    auto rig = make();
    ASSERT_EQ(rig->initialise(), VEL_ERR_SUCCESS);
    // With a mask of 0 nothing is taken away from the mode the code asks for, so the 0600 checked
    // below must be its own choice.
    const mode_t mask = umask(0);  // the file's mode must not come from the process's mask

    // Has the manager write the named variant and returns its bytes. The path is the same on each
    // call, so the bytes are read back at once, before the next variant replaces them.
    auto record = [&](const std::string& variant, std::string* domain = nullptr) {
        const std::string path = rig->manager->at("record");
        const std::string answer =
            rig->manager->command("device_record " + path + " variant " + variant);
        if (domain != nullptr) {
            *domain = DomainManager::field(answer, "domain");
        }
        return read_file(path);
    };
    const std::string folder = files_.path();
    const char* bad[] = {"short", "version", "crc", "offset", "badkey", "mismatch"};
    for (const char* variant : bad) {
        const std::string bytes = record(variant);
        EXPECT_EQ(crypto_client_save_key(rig->client, bytes.data(), bytes.size()),
                  VEL_ERR_INVALIDDATA)
            << variant;
    }
    // No record has been stored yet, so after six refusals there must be no device file at all,
    // not even a partial one.
    EXPECT_EQ(access(rig->deviceFile().c_str(), F_OK), -1);

    std::string domain;
    const std::string good = record("good", &domain);
    ASSERT_EQ(crypto_client_save_key(rig->client, good.data(), good.size()), VEL_ERR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(rig->deviceFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(rig->deviceFile()), good);
    // The link has not been started, so the enrolled state and the domain come from saving the
    // record, not from an exchange with the manager.
    EXPECT_TRUE(crypto_client_is_conn_enrolled(rig->client));
    ASSERT_NE(crypto_client_get_domain_uuid(rig->client), nullptr);
    EXPECT_EQ(to_hex(crypto_client_get_domain_uuid(rig->client), 16), domain);

    // This time a good record is in place. A refused one must leave both the stored file and the
    // enrolled state as they were.
    const std::string corrupt = record("crc");
    EXPECT_EQ(crypto_client_save_key(rig->client, corrupt.data(), corrupt.size()),
              VEL_ERR_INVALIDDATA);
    EXPECT_EQ(read_file(rig->deviceFile()), good);
    EXPECT_TRUE(crypto_client_is_conn_enrolled(rig->client));
    // Nothing but the two files: no temporary file stays behind.
    EXPECT_EQ(folder_entries(folder).size(), 2u);

    ASSERT_EQ(crypto_client_delete_key(rig->client), VEL_ERR_SUCCESS);
    EXPECT_EQ(access(rig->deviceFile().c_str(), F_OK), -1);
    EXPECT_FALSE(crypto_client_is_conn_enrolled(rig->client));
    EXPECT_EQ(crypto_client_get_domain_uuid(rig->client), nullptr);
    umask(mask);

    // Starting only after the deletion shows that the client is back to the enrolment hello, type
    // 2, and keeps nothing of the deleted record.
    ASSERT_EQ(rig->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(rig->waitManager("HELLO type=2", 1));
}

}  // namespace
