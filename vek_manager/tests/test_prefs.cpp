// The preferences store: the document layout written by hand, round trips
// through the file, what a damaged or foreign store does, and loading with
// the check of the stored interface.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vel_filesys.h"
#include "test_support/ts_child.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_syscall_fault.h"
#include "test_support/ts_syscall_trace.h"
#include "test_support/ts_temp_dir.h"
#include "vek_manager/tests/fake_interfaces.h"
#include "vek_manager/vek_manager_config.h"
#include "vek_manager/vek_service_config.h"
#include "vek_manager/vek_prefs.h"

namespace {

using namespace vek_manager_test;

class VekPrefs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_EQ(vek_manager_set_root(root_.c_str()), VEL_ERR_SUCCESS);
        ASSERT_EQ(vek_garvel_config_new(&garvel_), VEL_ERR_SUCCESS);
        vek_manager_platform_init_options_from("/nonexistent", &options_, stderr);
        options_.num_interfaces = 1;
        std::wcscpy(options_.interfaces[0].name, L"eth0");
        std::memcpy(options_.interfaces[0].mac_address, kMacA, 6);
    }
    void TearDown() override {
        vek_garvel_config_delete(garvel_);
        vek_manager_set_root(nullptr);
    }
    std::string folder() const { return vek_manager_get_preferences_path(); }
    std::string document() const { return folder() + "/com.velmorin.pelix.vek.json"; }
    void write_document(const std::string& text) {
        ASSERT_EQ(vel_filesys_create_dir(folder().c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(chmod(folder().c_str(), 0700), 0);
        // A new file: a refused one may be kept aside as a second name of it.
        unlink(document().c_str());
        std::ofstream(document()) << text;
    }
    std::string read_document() const {
        std::ifstream in(document());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    vel_error_t load(vek_config* config) {
        return vek_prefs_load_config(logs_.log(), config, &options_, garvel_);
    }
    vek_config loaded(vel_error_t expected = VEL_ERR_SUCCESS) {
        vek_config config{};
        EXPECT_EQ(load(&config), expected);
        return config;
    }

    vek_test::TempDir root_;
    vek_test::LogCapture logs_;
    vek_options options_{};
    vek_garvel_config* garvel_ = nullptr;
};

// A document as the service writes it, by hand: every key with its type.
constexpr const char* kDocument = R"({
    "nchan": 16,
    "rate": 96000,
    "enc": 32,
    "latency": "Low",
    "wantToRun": 1,
    "primaryInterfaceAddr": {"data": "AgAAAAAK"},
    "primaryInterfaceName": {"data": "ZXRoMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    "garvelPinStoreLen": 4,
    "garvelPinStore": {"data": "3q2+7w=="},
    "garvelUuid": {"data": "AAECAwQFBgcICQoLDA0ODw=="}
})";
// 02:00:00:00:00:0A, "eth0" NUL-padded to 63 bytes, the record DE AD BE EF,
// the UUID 00 01 02 ... 0F.

TEST_F(VekPrefs, ReadsEachKeyOfADocument) {
    write_document(kDocument);
    const vek_config config = loaded();
    EXPECT_EQ(config.channel_count, 16);
    EXPECT_EQ(config.sample_rate, 96000u);
    EXPECT_EQ(config.sample_format, 32);
    EXPECT_STREQ(config.latency, "Low");
    EXPECT_EQ(config.want_to_run, 1u);
    EXPECT_EQ(std::memcmp(config.interface.mac_address, kMacA, 6), 0);
    EXPECT_EQ(std::wcscmp(config.interface.name, L"eth0"), 0);
    EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u);
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    vek_garvel_config_get_pin_store(garvel_, &record, &length);
    ASSERT_EQ(length, 4u);
    const uint8_t expected[] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(std::memcmp(record, expected, 4), 0);
    const uint8_t* uuid = vek_garvel_config_get_uuid(garvel_);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(uuid[i], i);
    }
}

TEST_F(VekPrefs, WritesTheDocumentPrivatelyAndReadsItBack) {
    vek_config config{};
    config.channel_count = 64;
    config.sample_rate = 44100;
    config.sample_format = 16;
    vek_config_set_latency(&config, "40ms");
    config.want_to_run = 1;
    std::memcpy(config.interface.mac_address, kMacA, 6);
    std::wcscpy(config.interface.name, L"eth0");
    uint8_t record[44];
    for (size_t i = 0; i < sizeof record; ++i) {
        record[i] = static_cast<uint8_t>(0xA0 + i);
    }
    ASSERT_EQ(vek_garvel_config_set_pin_store(garvel_, record, sizeof record), VEL_ERR_SUCCESS);
    vek_garvel_config_set_lock_status(garvel_, 1);
    ASSERT_EQ(vek_garvel_config_init_uuid(garvel_), VEL_ERR_SUCCESS);
    uint8_t uuid[16];
    std::memcpy(uuid, vek_garvel_config_get_uuid(garvel_), 16);

    ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(document().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing but the document is left in the folder.
    DIR* dir = opendir(folder().c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (dirent* e = readdir(dir)) {
        entries += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    EXPECT_EQ(entries, 1);
    const std::string text = read_document();
    EXPECT_NE(text.find("\"garvelPinStoreLen\" : 44"), std::string::npos) << text;

    vek_garvel_config_set_lock_status(garvel_, 0);
    ASSERT_EQ(vek_garvel_config_set_pin_store(garvel_, nullptr, 0), VEL_ERR_SUCCESS);
    const vek_config back = loaded();
    EXPECT_EQ(vek_config_compare(&back, &config), 0);
    EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u);
    const uint8_t* read = nullptr;
    uint32_t length = 0;
    vek_garvel_config_get_pin_store(garvel_, &read, &length);
    ASSERT_EQ(length, 44u);
    EXPECT_EQ(std::memcmp(read, record, 44), 0);
    EXPECT_EQ(std::memcmp(vek_garvel_config_get_uuid(garvel_), uuid, 16), 0);
}

TEST_F(VekPrefs, ZeroValuesAndAnUnlockedDeviceRemoveTheirKeys) {
    write_document(kDocument);
    vek_config config{};  // no channels, rate, format or latency
    vek_garvel_config_set_lock_status(garvel_, 0);
    ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);
    std::unique_ptr<vek_prefs_domain> domain;
    ASSERT_EQ(vek_prefs_domain::from_text(read_document(), &domain), VEL_ERR_SUCCESS);
    int64_t number = -1;
    for (const char* key : {"nchan", "rate", "enc"}) {
        EXPECT_EQ(domain->get_number(key, &number), VEL_ERR_NOTFOUND) << key;
    }
    std::string text;
    EXPECT_EQ(domain->get_string("latency", &text), VEL_ERR_NOTFOUND);
    std::vector<uint8_t> data;
    EXPECT_EQ(domain->get_data("garvelPinStore", &data), VEL_ERR_NOTFOUND);
    ASSERT_EQ(domain->get_number("garvelPinStoreLen", &number), VEL_ERR_SUCCESS);
    EXPECT_EQ(number, 0);
    ASSERT_EQ(domain->get_number("wantToRun", &number), VEL_ERR_SUCCESS);
    EXPECT_EQ(number, 0);
    ASSERT_EQ(domain->get_data("primaryInterfaceAddr", &data), VEL_ERR_SUCCESS);
    EXPECT_EQ(data.size(), 6u);
    ASSERT_EQ(domain->get_data("primaryInterfaceName", &data), VEL_ERR_SUCCESS);
    EXPECT_EQ(data.size(), 63u);
    ASSERT_EQ(domain->get_data("garvelUuid", &data), VEL_ERR_SUCCESS);
    EXPECT_EQ(data.size(), 16u);
}

TEST_F(VekPrefs, ValuesOfTheWrongTypeOrSizeAreIgnored) {
    write_document(R"({
        "nchan": "16", "rate": 96000.5, "enc": 70000, "latency": 3,
        "wantToRun": 7,
        "primaryInterfaceAddr": {"data": "AgAAAAA="},
        "garvelPinStoreLen": 5, "garvelPinStore": {"data": "3q2+7w=="},
        "garvelUuid": {"data": "not base64!"}
    })");
    vek_config config{};
    config.channel_count = 8;
    config.sample_rate = 48000;
    config.sample_format = 24;
    vek_config_set_latency(&config, "High");
    ASSERT_EQ(vek_prefs_load_config(logs_.log(), &config, &options_, garvel_), VEL_ERR_SUCCESS);
    EXPECT_EQ(config.channel_count, 8);          // a string is no number
    EXPECT_EQ(config.sample_rate, 48000u);       // nor is a fraction
    EXPECT_EQ(config.sample_format, 24);         // beyond the field
    EXPECT_STREQ(config.latency, "High");        // a number is no string
    EXPECT_EQ(config.want_to_run, 1u);           // any non-zero
    EXPECT_EQ(config.interface.mac_address[0], 0);  // 5 bytes are no MAC
    // A record whose size is not the one stored is still a stored lock: the
    // lock server refuses to open it, and the device stays locked.
    EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u);
    uint32_t length = 0;
    vek_garvel_config_get_pin_store(garvel_, nullptr, &length);
    EXPECT_EQ(length, 4u);
    // No readable UUID: a new random one of version 4.
    EXPECT_FALSE(vek_garvel_config_uuid_is_unset(garvel_));
    EXPECT_EQ(vek_garvel_config_get_uuid(garvel_)[6] & 0xF0, 0x40);
    EXPECT_EQ(vek_garvel_config_get_uuid(garvel_)[8] & 0xC0, 0x80);
}

TEST_F(VekPrefs, ADamagedDocumentFailsToLoadAndIsReplacedOnSave) {
    write_document("{\"nchan\": 16,");
    loaded(VEL_ERR_NOTFOUND);
    EXPECT_TRUE(logs_.has("is not a preferences document"));
    write_document("[1, 2]");
    loaded(VEL_ERR_NOTFOUND);

    vek_config config{};
    config.channel_count = 4;
    ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);
    EXPECT_EQ(loaded().channel_count, 4);
}

// The copies the log says were made, in order: " kept aside as " (a second
// name of the entry) or " moved aside to " (a directory).
std::vector<std::string> copies_logged(vek_test::LogCapture& logs) {
    std::vector<std::string> copies;
    for (const std::string& line : logs.lines()) {
        for (const char* said : {" kept aside as ", " moved aside to "}) {
            const size_t at = line.find(said);
            if (at != std::string::npos) {
                const size_t from = at + std::strlen(said);
                copies.push_back(line.substr(from, line.find('\n', from) - from));
            }
        }
    }
    return copies;
}

// A document that cannot be used still holds the user's configuration and
// the lock: it is kept aside, where the log says, before the save that
// writes the defaults; of such copies the last three stay. One refused
// before it was read may hold a lock nobody can see: it starts locked, and
// the save keeps the lock.
TEST_F(VekPrefs, ARefusedDocumentIsKeptAsideAndStartsLockedWhenItMayHoldALock) {
    const std::string elsewhere = root_.at("elsewhere.json");
    std::ofstream(elsewhere) << kDocument;
    const std::string big = std::string("{\"pad\": \"") + std::string(300 * 1024, 'x') + "\"}";
    struct Case {
        const char* what;
        std::function<void()> make;
        mode_t type;       // of the copy
        std::string kept;  // what the copy holds, for a file
        uint32_t locked;
    } cases[] = {
        {"cut short", [&] { write_document(std::string(kDocument).substr(0, 120)); }, S_IFREG,
         std::string(kDocument).substr(0, 120), 0},
        {"garbage", [&] { write_document("\x01\x02 not json"); }, S_IFREG, "\x01\x02 not json", 0},
        {"writable by every user",
         [&] {
             write_document(kDocument);
             ASSERT_EQ(chmod(document().c_str(), 0666), 0);
         },
         S_IFREG, kDocument, 1},
        {"too large", [&] { write_document(big); }, S_IFREG, big, 1},
        {"a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), document().c_str()), 0); }, S_IFLNK,
         "", 1},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(document().c_str(), 0600), 0); }, S_IFIFO, "", 1},
        // Last: a directory that is moved aside is no file to remove.
        {"a directory", [&] { ASSERT_EQ(mkdir(document().c_str(), 0700), 0); }, S_IFDIR, "", 1},
    };
    std::vector<std::string> copies;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs_.clear();
        unlink(document().c_str());
        c.make();
        loaded(VEL_ERR_NOTFOUND);
        EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), c.locked);
        EXPECT_EQ(logs_.has(VEL_LOGLEVEL_ERROR, "the stored lock cannot be used (the document was "
                                                "refused before it was read: "),
                  c.locked == 1);
        vek_config config{};
        config.channel_count = 4;
        ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);
        EXPECT_EQ(loaded().channel_count, 4);
        EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), c.locked) << "the save kept it";

        const std::vector<std::string> logged = copies_logged(logs_);
        ASSERT_EQ(logged.size(), 1u) << "one copy, though the save met the refusal again";
        const std::string& copy = logged[0];
        EXPECT_EQ(copy.rfind(document() + ".refused-", 0), 0u) << copy;
        copies.push_back(copy);
        struct stat st {};
        ASSERT_EQ(lstat(copy.c_str(), &st), 0) << copy;
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        if (c.type == S_IFREG) {
            EXPECT_EQ(vek_test::read_file(copy), c.kept);
        }
    }
    EXPECT_EQ(std::set<std::string>(copies.begin(), copies.end()).size(), copies.size());
    for (size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(vel_filesys_file_exists(copies[i].c_str()), i + 3 >= copies.size())
            << copies[i] << ": the last three stay";
    }
    EXPECT_EQ(vek_test::read_file(elsewhere), kDocument) << "what a link led to is not touched";
}

// The refused copies present, by name.
std::set<std::string> refused_in(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(dir)) {
        if (std::strstr(e->d_name, ".refused-") != nullptr) {
            names.insert(e->d_name);
        }
    }
    closedir(dir);
    return names;
}

// Copies stamped later than now (a clock set back since they were made,
// their modification times as late): the copy a refusal makes now must
// survive, and of the others the oldest goes, whether they carry the count
// this store keeps or are named by time alone.
TEST_F(VekPrefs, ARefusalKeepsTheCopyItMakesWhenOlderCopiesCarryLaterStamps) {
    const struct {
        const char* what;
        const char* names[3];  // oldest first
    } cases[] = {
        {"with counts",
         {"com.velmorin.pelix.vek.json.refused-20991231T235957Z-1",
          "com.velmorin.pelix.vek.json.refused-20991231T235958Z-2",
          "com.velmorin.pelix.vek.json.refused-20991231T235959Z-3"}},
        {"named by time alone",
         {"com.velmorin.pelix.vek.json.refused-20991231T235957Z",
          "com.velmorin.pelix.vek.json.refused-20991231T235958Z",
          "com.velmorin.pelix.vek.json.refused-20991231T235959Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_document("{}");
        for (const std::string& name : refused_in(folder())) {
            ASSERT_EQ(unlink((folder() + "/" + name).c_str()), 0);
        }
        for (int i = 0; i < 3; ++i) {
            const std::string path = folder() + "/" + c.names[i];
            std::ofstream(path) << "copy " << i;
            const timeval later[2] = {{4102444700 + i, 0}, {4102444700 + i, 0}};  // 2099
            ASSERT_EQ(utimes(path.c_str(), later), 0);
        }
        logs_.clear();
        write_document("not json");
        loaded(VEL_ERR_NOTFOUND);

        const std::vector<std::string> made = copies_logged(logs_);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(vek_test::read_file(made[0]), "not json") << made[0] << " survives";
        const std::set<std::string> kept = refused_in(folder());
        EXPECT_EQ(kept.size(), 3u);
        EXPECT_EQ(kept.count(c.names[0]), 0u) << "the oldest goes";
        EXPECT_EQ(kept.count(c.names[1]), 1u);
        EXPECT_EQ(kept.count(c.names[2]), 1u);
    }
}

constexpr const char* kCopyPrefix = "com.velmorin.pelix.vek.json.refused-";

// A refusal that finds its entry among the copies (a start that died before
// its save, or the save right after a start) makes no new copy, and removes
// none of the others.
TEST_F(VekPrefs, ARefusalWhoseEntryIsAlreadyACopyMakesNoNewCopyAndRemovesNone) {
    write_document("not json");
    const std::set<std::string> planted = {std::string(kCopyPrefix) + "20240101T000000Z-1",
                                           std::string(kCopyPrefix) + "20240101T000001Z-2",
                                           std::string(kCopyPrefix) + "20240101T000002Z-3"};
    for (const std::string& name : planted) {
        std::ofstream(folder() + "/" + name) << "an older copy";
    }
    const std::string same = folder() + "/" + std::string(kCopyPrefix) + "20240101T000003Z-4";
    ASSERT_EQ(link(document().c_str(), same.c_str()), 0);
    std::set<std::string> all = planted;
    all.insert(same.substr(folder().size() + 1));

    loaded(VEL_ERR_NOTFOUND);
    EXPECT_TRUE(copies_logged(logs_).empty());
    EXPECT_TRUE(logs_.has("is already kept as " + same));
    EXPECT_EQ(refused_in(folder()), all);
    vek_config config{};
    ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);
    EXPECT_EQ(refused_in(folder()), all);
    EXPECT_EQ(vek_test::read_file(same), "not json");
    EXPECT_EQ(loaded().channel_count, 0) << "the save's own document";
}

// Only the names the store writes count as copies: another file is never
// removed, and a count planted past what is read back (18 digits) makes
// every new copy read as the oldest, so none is removed then.
TEST_F(VekPrefs, OnlyCopiesOfTheStoresOwnNamesAreRemoved) {
    const struct {
        const char* what;
        std::vector<std::string> planted;
        size_t refusals;
        size_t made_left;  // of the copies the refusals made
    } cases[] = {
        {"names of other forms",
         {"20240101T000000Z-1.keep-this", "20240101T000000Z-x", "notatime", "20240101T000000Z-",
          "20240101T000000Z-0000000000000000001", "20240101T000000Z-1-2", "2024-01-01-1",
          "20240101T000000Z.bak"},
         4, 3},
        {"a count of 18 digits",
         {"20240101T000000Z-1", "20240101T000001Z-2", "20240101T000002Z-999999999999999999"}, 2,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_document("{}");
        for (const std::string& name : refused_in(folder())) {
            ASSERT_EQ(unlink((folder() + "/" + name).c_str()), 0);
        }
        for (const std::string& name : c.planted) {
            std::ofstream(folder() + "/" + kCopyPrefix + name) << "planted";
        }
        std::vector<std::string> made;
        for (size_t i = 0; i < c.refusals; ++i) {
            logs_.clear();
            write_document("not json " + std::to_string(i));
            loaded(VEL_ERR_NOTFOUND);
            const std::vector<std::string> copies = copies_logged(logs_);
            ASSERT_EQ(copies.size(), 1u);
            made.push_back(copies[0]);
        }
        for (const std::string& name : c.planted) {
            EXPECT_TRUE(vel_filesys_file_exists((folder() + "/" + kCopyPrefix + name).c_str()))
                << name << " is left";
        }
        EXPECT_EQ(vek_test::read_file(made.back()), "not json " + std::to_string(c.refusals - 1));
        logs_.clear();
        loaded(VEL_ERR_NOTFOUND);
        EXPECT_TRUE(copies_logged(logs_).empty()) << "the last refused entry is kept already";
        EXPECT_EQ(refused_in(folder()).size(), c.planted.size() + c.made_left) << [&] {
            std::string names;
            for (const std::string& n : refused_in(folder())) {
                names += n + "\n";
            }
            return names;
        }();
    }
}

// Lowers the descriptor limit to the descriptors open now, so that the next
// open fails with EMFILE; the limit comes back when it goes.
class NoFreeDescriptor {
  public:
    NoFreeDescriptor() {
        if (getrlimit(RLIMIT_NOFILE, &old_) != 0) {
            return;
        }
        const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest_free < 0) {
            return;
        }
        close(lowest_free);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(lowest_free);
        ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~NoFreeDescriptor() {
        if (ok_) {
            (void)setrlimit(RLIMIT_NOFILE, &old_);
        }
    }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    bool ok_ = false;
};

// Runs body in a forked child and gives its exit status (-1 when it did not
// end in time). A shortage of descriptors is tried there: the sanitisers'
// runtime trips over it too, and the test process must stay whole.
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || !vek_test::wait_program(&pid, std::chrono::seconds(10), &status)) {
        vek_test::stop_program(&pid, SIGKILL, std::chrono::milliseconds(0));
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A document that could not be read for want of a descriptor says nothing of
// itself: a save then leaves it whole, and so does a load, after which no
// save may write the defaults it fell back to over it. The next load reads it.
TEST_F(VekPrefs, AReadThatRunsOutOfDescriptorsLeavesTheDocumentWhole) {
    write_document(kDocument);
    vek_config config{};
    config.channel_count = 4;
    EXPECT_EQ(in_child([&] {
                  vel_error_t err = VEL_ERR_SUCCESS;
                  {
                      NoFreeDescriptor cap;
                      if (!cap.ok()) {
                          return 90;
                      }
                      err = vek_prefs_save_config(logs_.log(), &config, garvel_);
                  }
                  return logs_.has(VEL_LOGLEVEL_ERROR, "left as it is: MFILE") ? int(err) : 91;
              }),
              int(VEL_ERR_MFILE))
        << "the save fails with the read's error, logged (90: no cap, 91: no log line)";
    EXPECT_EQ(read_document(), kDocument);
    EXPECT_TRUE(refused_in(folder()).empty());

    EXPECT_EQ(in_child([&] {
                  vek_config defaults{};
                  vel_error_t err = VEL_ERR_SUCCESS;
                  {
                      NoFreeDescriptor cap;
                      if (!cap.ok()) {
                          return 90;
                      }
                      err = vek_prefs_load_config(logs_.log(), &defaults, &options_, garvel_);
                  }
                  if (err != VEL_ERR_MFILE) {
                      return 92;
                  }
                  if (vek_garvel_config_get_lock_status(garvel_) != 1) {
                      return 93;
                  }
                  if (vek_prefs_save_config(logs_.log(), &defaults, garvel_) != VEL_ERR_MFILE ||
                      !logs_.has(VEL_LOGLEVEL_ERROR, "not saved")) {
                      return 94;
                  }
                  return 0;
              }),
              0)
        << "92: the load did not fail with MFILE, 93: the device was not locked, 94: the "
           "defaults were saved";
    EXPECT_EQ(read_document(), kDocument);

    const vek_config back = loaded();
    EXPECT_EQ(back.channel_count, 16);
    EXPECT_EQ(back.want_to_run, 1u);
    EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u);
    uint32_t length = 0;
    vek_garvel_config_get_pin_store(garvel_, nullptr, &length);
    EXPECT_EQ(length, 4u) << "the lock's record";
    ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);
    EXPECT_EQ(loaded().channel_count, 4) << "saved again once read";
}

// A locked document refused whole, as the issue measured it: '[' before its text.
std::string refused_locked() {
    return std::string("[") + kDocument;
}

// Where renameat2 cannot keep an entry aside without replacing (NFS and
// others answer EINVAL to RENAME_NOREPLACE), the link still keeps it, and
// the save then replaces only the document's own name.
TEST_F(VekPrefs, ARefusedDocumentIsKeptByALinkWhereRenamesCannotKeepIt) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    write_document(refused_locked());
    const vek_test::FaultRun run = vek_test::run_with_faults(
        [&] {
            vek_config config{};
            if (load(&config) != VEL_ERR_NOTFOUND) {
                return 10;
            }
            return vek_prefs_save_config(logs_.log(), &config, garvel_) == VEL_ERR_SUCCESS ? 0
                                                                                           : 11;
        },
        {{"rename", ".refused-", EINVAL}});
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.status, 0) << "10: not refused, 11: not saved";
    const std::set<std::string> copies = refused_in(folder());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(vek_test::read_file(folder() + "/" + *copies.begin()), refused_locked());
    loaded();
    EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u) << "the save kept the lock";
}

// On a file system without hard links (or with too many) a refused entry
// cannot be kept: the start goes on, locked where it may hold a lock, and
// every save fails at Error with nothing written over it.
TEST_F(VekPrefs, ARefusedDocumentThatCannotBeKeptIsNeverWrittenOver) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    for (const int error : {EPERM, EXDEV, EMLINK, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(std::strerror(error));
        write_document(kDocument);
        ASSERT_EQ(chmod(document().c_str(), 0666), 0);
        const vek_test::FaultRun run = vek_test::run_with_faults(
            [&] {
                vek_config config{};
                if (load(&config) != VEL_ERR_NOTFOUND) {
                    return 10;
                }
                if (vek_garvel_config_get_lock_status(garvel_) != 1) {
                    return 11;
                }
                const vel_error_t err = vek_prefs_save_config(logs_.log(), &config, garvel_);
                if (err == VEL_ERR_SUCCESS || err == VEL_ERR_NOTFOUND) {
                    return 12;
                }
                return logs_.has(VEL_LOGLEVEL_ERROR,
                                 "not saved: the refused document could not be kept aside")
                           ? 0
                           : 13;
            },
            {{"link", ".refused-", error}});
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.status, 0) << "10: not refused, 11: not locked, 12: saved or not told, "
                                    "13: not logged";
        EXPECT_EQ(read_document(), kDocument);
        EXPECT_TRUE(refused_in(folder()).empty());
    }
}

// A refused locked document stays at its name until a save replaces it: a
// save whose rename fails, like a start killed before its save, leaves the
// next start to find it again and start locked.
TEST_F(VekPrefs, ARefusedLockedDocumentWhoseSaveFailsStartsLockedAgain) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    write_document(refused_locked());
    vek_config config = loaded(VEL_ERR_NOTFOUND);
    ASSERT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u);
    const vek_test::FaultRun run = vek_test::run_with_faults(
        [&] { return vek_prefs_save_config(logs_.log(), &config, garvel_) != VEL_ERR_SUCCESS; },
        {{"rename", "com.velmorin.pelix.vek.json", EIO, 0, 1}});
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.status, 1) << "the save failed";
    EXPECT_EQ(run.injected, 1);
    EXPECT_EQ(read_document(), refused_locked());
    vek_garvel_config_set_lock_status(garvel_, 0);
    loaded(VEL_ERR_NOTFOUND);
    EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u);
    EXPECT_EQ(refused_in(folder()).size(), 1u) << "the copy the first start made, and no other";
}

// Lock fields that are there but cannot be used, and refused texts that
// still show a lock, load as a lock without a record; a save keeps it one.
TEST_F(VekPrefs, UnusableLockFieldsLoadAsALockThatTheSaveKeeps) {
    const struct {
        const char* text;
        uint32_t locked;
        const char* reason;  // in the Error line; null when none
    } cases[] = {
        {R"({"garvelPinStoreLen": 0})", 0, nullptr},
        {R"({"nchan": 4})", 0, nullptr},
        {R"({"garvelPinStoreLen": 0, "garvelPinStore": {"data": "3q2+7w=="}})", 1,
         "key 'garvelPinStore' is there beside a 'garvelPinStoreLen' of 0"},
        {R"({"garvelPinStoreLen": -4, "garvelPinStore": {"data": "3q2+7w=="}})", 1,
         "key 'garvelPinStoreLen' holds a negative number"},
        {R"({"garvelPinStoreLen": 4.5, "garvelPinStore": {"data": "3q2+7w=="}})", 1,
         "key 'garvelPinStoreLen' does not hold a number"},
        {R"({"garvelPinStoreLen": 4, "garvelPinStore": "3q2+7w=="})", 1,
         "key 'garvelPinStore' does not hold base64 data"},
        {R"({"garvelPinStoreLen": 4, "garvelPinStore": {"data": ""}})", 1,
         "key 'garvelPinStore' holds no bytes"},
        // Refused whole: the rule over the text.
        {R"({"garvelPinStoreLen" : 0, "nch)", 0, nullptr},
        {R"({"garvelPinStoreLen" :)", 1, "the refused document still shows a stored lock"},
        {R"({"garvelPinStoreLen" : 44, "garvelU)", 1,
         "the refused document still shows a stored lock"},
        {R"({"garvelPinStore" : {"da)", 1, "the refused document still shows a stored lock"},
        {R"(["garvelPinStoreLen", 0.5])", 1, "the refused document still shows a stored lock"},
        {R"({"garvelPinSt)", 0, nullptr},
        // A 0 that the number goes on past, and a text that ends at the 0.
        {R"({"garvelPinStoreLen":0x4})", 1, "the refused document still shows a stored lock"},
        {R"({"garvelPinStoreLen":04,)", 1, "the refused document still shows a stored lock"},
        {R"({"garvelPinStoreLen" : 0)", 1, "the refused document still shows a stored lock"},
        // Keys spelt with escapes, one refused for its duplicate key.
        {R"({"garvelPin\u0053tore" : {"da)", 1, "the refused document still shows a stored lock"},
        {R"({"garvelPinStoreLen":0,"garvelPin\u0053toreLen":4})", 1,
         "the refused document still shows a stored lock"},
        // A stray quote before the key.
        {R"({"latency": "Lo"w", "garvelPin\u0053toreLen": 44})", 1,
         "the refused document still shows a stored lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        logs_.clear();
        write_document(c.text);
        vek_config config{};
        vek_prefs_load_config(logs_.log(), &config, &options_, garvel_);
        EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), c.locked);
        uint32_t length = 1;
        vek_garvel_config_get_pin_store(garvel_, nullptr, &length);
        EXPECT_EQ(length, 0u) << "no record that could open";
        if (c.reason != nullptr) {
            EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_ERROR, c.reason));
        } else {
            EXPECT_FALSE(logs_.has("the stored lock cannot be used"));
        }
        ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);
        vek_garvel_config_set_lock_status(garvel_, 1 - c.locked);
        loaded();
        EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), c.locked) << read_document();
    }
}

// The rule over a text refused whole reads the lock's keys as the parser
// would (escapes decoded, from every quote on) and their length as a number
// only where the parser's number ends; what it cannot tell counts as a lock.
TEST(VekPrefsTextRule, ReadsTheLockKeysAsTheParserDoesFromEveryQuote) {
    const struct {
        std::string text;
        bool locked;
    } cases[] = {
        {R"({"garvelPinStore")", true},
        {R"({"garvel\u0050inStor\u0065": {)", true},
        {R"({"garvelPinStoreLen")", true},
        {R"({"garvelPinStoreLen" : )", true},
        {R"({"garvelPinStoreLen":0)", true},
        {R"({"garvelPinStoreLen":00,)", true},
        {R"({"garvelPinStoreLen":0.0,)", true},
        {R"({"garvelPinStoreLen":0e1,)", true},
        {R"({"garvelPinStoreLen":-0,)", true},
        {R"({"garvelPinStoreLen":0])", true},
        {R"({"garvelPinStoreLen" x 0,)", true},
        {R"({"a":"b"", "garvel\u0050inStoreLen": 44)", true},  // a stray quote
        {R"({"a":"\"garvelPinStore")", true},                // any quote may open a key
        {R"({"garvelPinStoreLen":0, "garvelPinStoreL\u0065n" : 7})", true},
        {"", false},
        {R"({"garvelPinStoreLen":0,)", false},
        {R"({"garvelPinStoreLen" : 0 })", false},
        {R"({"garvelPinStoreLen":0})", false},
        {R"({"garvelPinStoreLen":0/* unlocked */)", false},
        {"{\"garvelPinStoreLen\":\t0\n", false},
        {R"({"garvelPinStoreLength": 4})", false},
        {R"({"garvelPinStor": 4})", false},
        {R"({"garvelPin\qStore": 4})", false},   // an escape the parser refuses
        {R"({"garvelPin\u005": 4})", false},      // not four hex digits
        {R"({"garvelPin\u0053\u0074ore\/": 4})", false},
        {R"({"\uD834\uDD1EgarvelPinStore": 4})", false},
        {std::string("{\"garvelPin\0Store\": 4}", 22), false},
        {std::string("{\"garvelPinStoreLen\":0\0}", 24), true},  // no number ends at a NUL
        {R"({"garvelPinStoreLen":0/4})", true},                    // nor at a lone '/'
        {R"({"garvelPinStoreLen":0// unlocked)", false},
        // Cut inside an escape: nothing is read past the end.
        {R"({"garvelPinStore\)", false},
        {R"({"garvelPin\u00)", false},
        {R"({"\uD834)", false},
        {R"({"\uD834\u00)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vek_prefs_text_shows_lock(c.text), c.locked) << c.text;
    }
}

// The rename that puts a saved document in place is an entry of the folder:
// only once the folder is flushed does a crash keep the new document.
TEST_F(VekPrefs, ASaveFlushesTheFolderAfterItsRename) {
    if (!vek_test::syscall_trace_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not read here";
    }
    write_document(kDocument);
    vek_config config{};
    config.channel_count = 4;
    bool ok = false;
    const std::vector<vek_test::TracedCall> calls = vek_test::trace_file_calls(
        [&] {
            if (vek_prefs_save_config(nullptr, &config, garvel_) != VEL_ERR_SUCCESS) {
                _exit(3);
            }
        },
        &ok);
    ASSERT_TRUE(ok);
    std::string seen;
    size_t renamed = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        seen += calls[i].name + " " + calls[i].path + "\n";
        if (calls[i].name == "rename" && calls[i].path == document()) {
            renamed = i;
        }
    }
    ASSERT_LT(renamed, calls.size()) << seen;
    bool flushed = false;
    for (size_t i = renamed + 1; i < calls.size(); ++i) {
        flushed = flushed || (calls[i].name == "fsync" && calls[i].path == folder());
    }
    EXPECT_TRUE(flushed) << seen;
    EXPECT_EQ(loaded().channel_count, 4);
}

// A folder that cannot be flushed after the rename leaves the new document
// in place: the save is done, and a Warning names it with the system's
// message (not the code's name, SYSTEM for an I/O error), once until a flush
// succeeds again (saves are any local user's to cause). Each fault fails
// one flush alone, so a second flush by the store would hide it.
TEST_F(VekPrefs, AFolderThatCannotBeFlushedIsToldOnceUntilAFlushSucceeds) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    write_document(kDocument);
    const std::string told = document() + " is saved, but its folder could not be flushed to disk";
    const vek_test::FaultRun run = vek_test::run_with_faults(
        [&] {
            vek_prefs_forget_folder_flush_failure_for_tests();
            // The flushes fail, fail, succeed, fail: told after the first and the last.
            const size_t expected[] = {1, 1, 1, 2};
            for (int i = 0; i < 4; ++i) {
                vek_config config{};
                config.channel_count = static_cast<uint16_t>(2 + i);
                if (vek_prefs_save_config(logs_.log(), &config, garvel_) != VEL_ERR_SUCCESS) {
                    return 10 + i;
                }
                if (logs_.count(told) != expected[i]) {
                    return 20 + i;
                }
            }
            return logs_.has(VEL_LOGLEVEL_WARNING, told + " (" + std::strerror(EIO) + ")") ? 0 : 30;
        },
        {{"fsync", folder() + "$", EIO, 0, 1},
         {"fsync", folder() + "$", EIO, 1, 1},
         {"fsync", folder() + "$", EIO, 3, 1}});
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.status, 0) << "1x: save i failed, 2x: told wrongly after save i, 30: no Warning";
    EXPECT_EQ(run.injected, 3);
    EXPECT_EQ(loaded().channel_count, 5);
}

// A full disk, a quota and an I/O error share one code: the line names
// the step and the system's message, and the document stays as it was.
TEST_F(VekPrefs, AFailedWriteNamesItsCause) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    const struct {
        int error;
        const char* message;
    } cases[] = {
        {ENOSPC, "No space left on device"},
        {EIO, "Input/output error"},
        {EDQUOT, "Disk quota exceeded"},
    };
    write_document(kDocument);
    vek_config config = loaded();
    config.channel_count = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        logs_.clear();
        const vek_test::FaultRun run = vek_test::run_with_faults(
            [&] {
                if (vek_prefs_save_config(logs_.log(), &config, garvel_) != VEL_ERR_NOTFOUND) {
                    return 10;
                }
                return logs_.has(VEL_LOGLEVEL_ERROR, "vek_prefs: cannot write " + document() +
                                                         ": renaming the new file over it "
                                                         "failed: " +
                                                         c.message + "\n")
                           ? 0
                           : 11;
            },
            {{"rename", "/com.velmorin.pelix.vek.json$", c.error}});
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.status, 0) << "10: not the write's code, 11: the cause not said";
        EXPECT_EQ(run.injected, 1);
        EXPECT_EQ(read_document(), kDocument);
    }
}

TEST_F(VekPrefs, ADomainNeverWrittenReadsAsEmpty) {
    vek_config config{};
    config.channel_count = 8;
    ASSERT_EQ(vek_prefs_load_config(logs_.log(), &config, &options_, garvel_), VEL_ERR_SUCCESS);
    EXPECT_EQ(config.channel_count, 8);
    EXPECT_FALSE(vel_filesys_file_exists(folder().c_str()));  // reading makes nothing
}

TEST_F(VekPrefs, AFolderOthersMayWriteOrALinkedDocumentIsRefused) {
    write_document(kDocument);
    ASSERT_EQ(chmod(folder().c_str(), 0777), 0);
    loaded(VEL_ERR_ACCES);
    EXPECT_TRUE(logs_.has("is not the service's own"));
    vek_config config{};
    EXPECT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_ACCES);

    ASSERT_EQ(chmod(folder().c_str(), 0700), 0);
    const std::string elsewhere = root_.at("elsewhere.json");
    std::ofstream(elsewhere) << kDocument;
    ASSERT_EQ(unlink(document().c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), document().c_str()), 0);
    loaded(VEL_ERR_NOTFOUND);
}

// kDocument (locked, with its record) with more members before its own.
std::string locked_with(const std::string& members) {
    return "{" + members + "," + std::string(kDocument).substr(1);
}

std::string repeated(const char* text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A document read within the limit can be written past it: the writer
// indents each level of nesting afresh and escapes each non-ASCII
// character (6 bytes, 12 for one beyond 16 bits). The save writes none that
// the next start refuses: compact, without the comments (the document kept
// aside first), or, where even that would not do, only the service's own
// keys (the whole document kept aside); the lock is saved either way.
TEST_F(VekPrefs, ASaveNeverWritesADocumentTheNextStartRefuses) {
    const std::string euro = "\xE2\x82\xAC";       // 3 bytes, written as \u20ac
    const std::string clef = "\xF0\x9D\x84\x9E";   // 4 bytes, written as \ud834\udd1e
    const struct {
        const char* what;
        std::string text;
        const char* user_key;  // null: none
        bool user_key_kept;
        bool copy;             // the document kept aside
        int64_t stored_length; // garvelPinStoreLen written
        const char* error;     // in an Error line; null when none
        const char* not_said;  // in no line: the check that did not fail
    } cases[] = {
        {"arrays nested 520 deep",
         locked_with("\"deep\": " + std::string(520, '[') + "1" + std::string(520, ']')), "deep",
         true, false, 4, nullptr, nullptr},
        {"a comment and non-ASCII text",
         locked_with("\n// the studio's note\n\"note\": \"" + repeated(euro.c_str(), 41000) +
                     "\", \"nest\": " + std::string(150, '[') + std::string(150, ']')),
         "note", true, true, 4, "cannot keep its indentation and its comments: as indented it would be ",
         "read back"},
        {"non-ASCII text past the limit even compact",
         locked_with("\"note\": \"" + repeated(clef.c_str(), 60000) + "\""), "note", false, true, 4,
         "with the keys the service does not write, it would be ", "read back"},
        {"a lock that cannot be used, its record's key holding the bulk",
         "{\"garvelPinStoreLen\": 44, \"garvelPinStore\": {\"data\": \"" +
             repeated(clef.c_str(), 60000) + "\"}}",
         nullptr, false, true, -1,
         "past the 262144 bytes a start takes: they are left out",
         "read back"},
        // Both keys are written as \ufffd: one key twice, which no start reads.
        {"two keys that the writer makes one", locked_with("\"\xff\": 1, \"\xfe\": 2"), "\xff",
         false, true, 4,
         "would not be read back: Line 1, Column 3",  // and where the reader stopped
         // the reader's message, its key's bytes escaped
         "past the"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : refused_in(folder())) {
            ASSERT_EQ(unlink((folder() + "/" + name).c_str()), 0);
        }
        ASSERT_LE(c.text.size(), VEK_PREFS_DOCUMENT_LIMIT);
        write_document(c.text);
        vek_config config = loaded();
        ASSERT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u);
        logs_.clear();
        ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);

        const std::string saved = read_document();
        EXPECT_LE(saved.size(), VEK_PREFS_DOCUMENT_LIMIT);
        std::unique_ptr<vek_prefs_domain> domain;
        ASSERT_EQ(vek_prefs_domain::from_text(saved, &domain), VEL_ERR_SUCCESS);
        if (c.user_key != nullptr) {
            EXPECT_EQ(domain->has(c.user_key), c.user_key_kept);
        }
        int64_t length = 0;
        EXPECT_EQ(domain->get_number("garvelPinStoreLen", &length), VEL_ERR_SUCCESS);
        EXPECT_EQ(length, c.stored_length);
        EXPECT_EQ(saved.find("the studio's note"), std::string::npos);
        if (c.error != nullptr) {
            EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_ERROR, c.error));
        }
        if (c.not_said != nullptr) {
            EXPECT_FALSE(logs_.has(c.not_said));
        }
        const std::set<std::string> copies = refused_in(folder());
        ASSERT_EQ(copies.size(), c.copy ? 1u : 0u);
        if (c.copy) {
            EXPECT_EQ(vek_test::read_file(folder() + "/" + *copies.begin()), c.text)
                << "kept whole";
        }

        vek_garvel_config_set_lock_status(garvel_, 0);
        EXPECT_EQ(loaded().channel_count, config.channel_count) << "the next start reads it";
        EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u);
        uint32_t record = 0;
        vek_garvel_config_get_pin_store(garvel_, nullptr, &record);
        EXPECT_EQ(record, c.stored_length > 0 ? 4u : 0u);
    }
}

// Where the document cannot be linked aside before such a save, the log
// claims no copy: it says what is lost with none, and the save still writes
// the lock.
TEST_F(VekPrefs, ASaveThatCannotKeepTheDocumentAsideSaysWhatIsLostWithNoCopy) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    const std::string euro = "\xE2\x82\xAC";
    const std::string clef = "\xF0\x9D\x84\x9E";
    const struct {
        const char* what;
        std::string text;
        const char* lost;
        const char* written;  // said once the write is done
    } cases[] = {
        {"written compact, without its comments",
         locked_with("\n// the studio's note\n\"note\": \"" + repeated(euro.c_str(), 41000) +
                     "\", \"nest\": " + std::string(150, '[') + std::string(150, ']')),
         "are lost, with no copy (its keys are all written)",
         "is written without indentation and without its comments"},
        {"only the service's own keys written",
         locked_with("\"note\": \"" + repeated(clef.c_str(), 60000) + "\""),
         "the keys that are not the service's and the comments are lost, with no copy",
         "only the service's own keys are written"},
    };
    // A line that says something is written ("not written" says the opposite).
    const auto claims_written = [&] {
        for (const std::string& line : logs_.lines()) {
            if (line.find("written") != std::string::npos &&
                line.find("not written") == std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_document(c.text);
        vek_config config = loaded();
        // A write that fails too leaves the document, so nothing is lost.
        logs_.clear();
        const vek_test::FaultRun failed = vek_test::run_with_faults(
            [&] {
                if (vek_prefs_save_config(logs_.log(), &config, garvel_) == VEL_ERR_SUCCESS) {
                    return 10;
                }
                if (logs_.has("lost, with no copy")) {
                    return 11;
                }
                if (claims_written()) {
                    return 12;
                }
                return logs_.has(VEL_LOGLEVEL_ERROR, "cannot write " + document() +
                                                         ": renaming the new file over it "
                                                         "failed: Input/output error")
                           ? 0
                           : 13;
            },
            {{"link", ".refused-", EPERM}, {"rename", "com.velmorin.pelix.vek.json", EIO}});
        ASSERT_TRUE(failed.ok);
        EXPECT_EQ(failed.status, 0)
            << "10: saved, 11: a loss claimed, 12: a write claimed, 13: the failed write not said";
        EXPECT_EQ(read_document(), c.text);
        logs_.clear();
        const vek_test::FaultRun run = vek_test::run_with_faults(
            [&] {
                if (vek_prefs_save_config(logs_.log(), &config, garvel_) != VEL_ERR_SUCCESS) {
                    return 10;
                }
                if (!logs_.has(VEL_LOGLEVEL_ERROR, c.lost) ||
                    !logs_.has(VEL_LOGLEVEL_ERROR, "could not be kept aside") ||
                    !logs_.has(VEL_LOGLEVEL_ERROR, c.written)) {
                    return 11;
                }
                return logs_.has("kept aside as") || logs_.has("already kept as") ? 12 : 0;
            },
            {{"link", ".refused-", EPERM}});
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.status, 0)
            << "10: not saved, 11: the loss or what is written not said, 12: a copy claimed";
        EXPECT_TRUE(refused_in(folder()).empty());
        vek_garvel_config_set_lock_status(garvel_, 0);
        loaded();
        EXPECT_EQ(vek_garvel_config_get_lock_status(garvel_), 1u) << "the lock is saved";
    }
}

TEST(VekBase64, RoundTripsAndRefusesWhatIsNotBase64) {
    const struct {
        const char* bytes;
        const char* text;
    } vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                   {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(v.bytes);
        EXPECT_EQ(vek_base64_encode(bytes, std::strlen(v.bytes)), v.text);
        std::vector<uint8_t> out;
        ASSERT_TRUE(vek_base64_decode(v.text, &out)) << v.text;
        EXPECT_EQ(std::string(out.begin(), out.end()), v.bytes);
    }
    std::vector<uint8_t> out{1};
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v=Zm9", "Zg==Zg==", "Zm9*", "Zm=v"}) {
        EXPECT_FALSE(vek_base64_decode(bad, &out)) << bad;
    }
    EXPECT_EQ(out.size(), 1u);  // untouched on failure
}

// --- Loading with the machine's interfaces ------------------------------------------------

class VekLoadConfig : public VekPrefs {
  protected:
    vek_config_load_context context() {
        return vek_config_load_context{logs_.log(), nullptr, &interfaces_, 3, vel_utime{0, 1000}};
    }
    FakeInterfaces interfaces_;
};

TEST_F(VekLoadConfig, AStoredInterfaceThatIsNotThereIsKeptAsStored) {
    write_document(kDocument);
    vek_config config{};
    ASSERT_EQ(vek_manager_platform_load_config(context(), &config, &options_, garvel_),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(logs_.count("Invalid MAC address configured. Error: 11"), 3u);
    EXPECT_TRUE(logs_.has("keeping the stored configuration"));
    EXPECT_EQ(config.want_to_run, 1u);
    EXPECT_EQ(config.channel_count, 16);
    EXPECT_EQ(std::memcmp(config.interface.mac_address, kMacA, 6), 0);
    EXPECT_EQ(std::wcscmp(config.interface.name, L"eth0"), 0);
}

TEST_F(VekLoadConfig, AStoredNameThatDiffersFromTheMachinesIsRepaired) {
    write_document(kDocument);
    interfaces_.interfaces.push_back(make_interface("enp3s0", 4, kMacA));
    vek_config config{};
    ASSERT_EQ(vek_manager_platform_load_config(context(), &config, &options_, garvel_),
              VEL_ERR_SUCCESS);
    EXPECT_TRUE(logs_.has("Interface name mismatch: config=eth0, expect=enp3s0"));
    EXPECT_TRUE(logs_.has("Revised interface name is enp3s0"));
    EXPECT_EQ(std::wcscmp(config.interface.name, L"enp3s0"), 0);
    EXPECT_FALSE(logs_.has("Invalid MAC address"));
}

TEST_F(VekLoadConfig, AnUnknownLatencyBecomesHighAndNoInterfaceIsNotLookedFor) {
    write_document(R"({"latency": "Fast", "nchan": 4})");
    vek_config config{};
    ASSERT_EQ(vek_manager_platform_load_config(context(), &config, &options_, garvel_),
              VEL_ERR_SUCCESS);
    EXPECT_STREQ(config.latency, "High");
    EXPECT_TRUE(logs_.has("Invalid latency: Fast"));
    EXPECT_FALSE(logs_.has("Invalid MAC address"));
    EXPECT_EQ(config.channel_count, 4);
}

}  // namespace
