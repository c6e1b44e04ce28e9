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
        std::ofstream(document()) << text;
    }
    std::string read_document() const {
        std::ifstream in(document());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    vek_config loaded(vel_error_t expected = VEL_ERR_SUCCESS) {
        vek_config config{};
        EXPECT_EQ(vek_prefs_load_config(logs_.log(), &config, &options_, garvel_), expected);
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

// A document that cannot be used still holds the user's configuration and
// the lock: it is kept aside, where the log says, before the save that
// writes the defaults; of such copies the last three stay.
TEST_F(VekPrefs, ARefusedDocumentIsMovedAsideBeforeASaveReplacesIt) {
    const std::string elsewhere = root_.at("elsewhere.json");
    std::ofstream(elsewhere) << kDocument;
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string kept;  // what the copy holds ("" for a link: the link itself)
    } cases[] = {
        {"cut short", [&] { write_document(std::string(kDocument).substr(0, 120)); },
         std::string(kDocument).substr(0, 120)},
        {"garbage", [&] { write_document("\x01\x02 not json"); }, "\x01\x02 not json"},
        {"writable by every user",
         [&] {
             write_document(kDocument);
             ASSERT_EQ(chmod(document().c_str(), 0666), 0);
         },
         kDocument},
        {"a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), document().c_str()), 0); }, ""},
    };
    std::vector<std::string> copies;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs_.clear();
        unlink(document().c_str());
        c.make();
        loaded(VEL_ERR_NOTFOUND);
        vek_config config{};
        config.channel_count = 4;
        ASSERT_EQ(vek_prefs_save_config(logs_.log(), &config, garvel_), VEL_ERR_SUCCESS);
        EXPECT_EQ(loaded().channel_count, 4);

        const std::vector<std::string> moved = logs_.lines_with(" moved aside to ");
        ASSERT_EQ(moved.size(), 1u);
        const size_t at = moved[0].find(" moved aside to ") + std::strlen(" moved aside to ");
        const std::string copy = moved[0].substr(at, moved[0].find(';', at) - at);
        EXPECT_EQ(copy.rfind(document() + ".refused-", 0), 0u) << copy;
        copies.push_back(copy);
        struct stat st {};
        ASSERT_EQ(lstat(copy.c_str(), &st), 0) << copy;
        if (c.kept.empty()) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            std::ifstream in(copy);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), c.kept);
        }
    }
    EXPECT_EQ(std::set<std::string>(copies.begin(), copies.end()).size(), copies.size());
    EXPECT_FALSE(vel_filesys_file_exists(copies[0].c_str())) << "the oldest is gone";
    for (size_t i = 1; i < copies.size(); ++i) {
        EXPECT_TRUE(vel_filesys_file_exists(copies[i].c_str())) << copies[i];
    }
    std::ifstream in(elsewhere);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), kDocument) << "what a link led to is not touched";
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

        const std::vector<std::string> moved = logs_.lines_with(" moved aside to ");
        ASSERT_EQ(moved.size(), 1u);
        const size_t at = moved[0].find(" moved aside to ") + std::strlen(" moved aside to ");
        const std::string copy = moved[0].substr(at, moved[0].find(';', at) - at);
        std::ifstream in(copy);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "not json") << copy << " survives";
        const std::set<std::string> kept = refused_in(folder());
        EXPECT_EQ(kept.size(), 3u);
        EXPECT_EQ(kept.count(c.names[0]), 0u) << "the oldest goes";
        EXPECT_EQ(kept.count(c.names[1]), 1u);
        EXPECT_EQ(kept.count(c.names[2]), 1u);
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
