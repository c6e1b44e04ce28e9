// The domain manager's path file: what reads and what is refused, what is
// written, and that a write which fails half-way (a full folder, a
// read-only one) leaves the file that was there whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "garvel_core/discovery/persist/garvel_kvr_path_persist.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_temp_dir.h"

namespace {

using vek_test::Failures;

uint32_t addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// As the service writes it: its own, writable by it alone.
void put(const std::string& file, const std::string& text, mode_t mode = 0644) {
    {
        // The inner scope closes the stream, so the text is flushed to disk before the mode is set
        // and before the code under test opens the file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The mode is set by hand because the one a new file gets is cut by the umask (0666 would
    // become 0644 under 022), and a file that is already there keeps its old mode when truncated.
    chmod(file.c_str(), mode);
}

// Reads in binary, so line ends compare byte for byte. A file that cannot be opened gives an empty
// string, the same as an empty file, so a test that cares about the difference has to look for the
// file itself.
std::string get(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists what the folder holds, hidden names included, so a temporary file left by a write would
// show up. The order is whatever readdir gives; the tests compare with a list of one name, where
// order does not matter. A folder that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// Builds a path without checking it, so tests can also make ones that must be refused, such as
// port 0. The struct is zeroed first, the port stays in host order, and snprintf cuts a host name
// that is too long but always ends it with a NUL.
garvel_kvr_path path_of(uint32_t type, const char* dotted, uint16_t port, const char* host = "") {
    garvel_kvr_path p{};
    p.type = type;
    p.address = addr(dotted);
    p.port = port;
    std::snprintf(p.host_name, sizeof p.host_name, "%s", host);
    return p;
}

// Gives each test a fresh folder and one persist object on a file in it that does not exist yet.
// The log goes to log_ and the write callback counts into writes_, so a test can check the result,
// the message and the notification of a call together.
class KvrPathPersist : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(garvel_kvr_path_persist_fs_init(&persist_, file_.c_str()), VEL_ERR_SUCCESS);
        garvel_kvr_path_persist_set_log(persist_, log_.log());
        // The lambda captures nothing, so it can be passed as a plain C callback; the counter
        // reaches it through the context pointer. The object keeps the address of writes_, which
        // therefore has to outlive it.
        garvel_kvr_path_persist_fs_set_on_write(
            persist_, [](void* context) { ++*static_cast<int*>(context); }, &writes_);
    }
    // Runs before the members are destroyed, so the log and the counter handed over in SetUp still
    // exist while the object is freed.
    void TearDown() override { garvel_kvr_path_persist_fs_free(persist_); }

    vek_test::TempDir dir_{"vek_kvr_path_"};
    // Initialised from dir_, so it has to stay declared after it: members are built in the order
    // of declaration.
    std::string file_ = dir_.at(GARVEL_KVR_PATH_FILE_NAME);
    vek_test::LogCapture log_;
    garvel_kvr_path_persist* persist_ = nullptr;
    int writes_ = 0;
};

// Writes each text to the same file, reads it through the object and compares the result, the four
// fields and the log. A refusal has to give an empty path even when good lines came before the bad
// one.
TEST_F(KvrPathPersist, FilesReadOrAreRefusedAsAWhole) {
    // 255 characters is the longest host name accepted; the table has this one pass and one of 256
    // refused.
    const std::string long_host(255, 'h');
    // The defaults describe an empty path, so a refused case needs to give just its text and error
    // and is still checked for leaving type, address, port and host name empty.
    struct Case {
        const char* what;
        std::string text;
        vel_error_t err;
        uint32_t type = GARVEL_KVR_PATH_TYPE_UNKNOWN;
        const char* address = "0.0.0.0";
        uint16_t port = 0;
        std::string host = "";
    };
    const Case cases[] = {
        {"a lower-case type with address and port", "type static\naddr 10.1.2.3\nport 4455\n",
         VEL_ERR_SUCCESS, GARVEL_KVR_PATH_TYPE_STATIC, "10.1.2.3", 4455, ""},
        {"comments, blank lines, blanks, other keys and CRLF",
         "# made by hand\n\n   ! old\n  type\tDISCOVERED_MDNS  \r\nzone x\naddr 10.0.0.1\r\n"
         "port 65535 # highest\n",
         VEL_ERR_SUCCESS, GARVEL_KVR_PATH_TYPE_DISCOVERED_MDNS, "10.0.0.1", 65535, ""},
        {"a host name of 255 characters", "type STATIC\naddr 10.0.0.2\nport 1\nhost " + long_host,
         VEL_ERR_SUCCESS, GARVEL_KVR_PATH_TYPE_STATIC, "10.0.0.2", 1, long_host},
        {"UNKNOWN ends the read", "addr 10.0.0.3\ntype unknown\naddr not-an-address\n",
         VEL_ERR_SUCCESS, GARVEL_KVR_PATH_TYPE_UNKNOWN, "0.0.0.0", 0, ""},
        {"an empty file", "", VEL_ERR_SUCCESS, GARVEL_KVR_PATH_TYPE_UNKNOWN, "0.0.0.0", 0, ""},
        {"a host name for an address", "type DISCOVERED_DNS\naddr kvr.example.test\nport 53\n",
         VEL_ERR_INVALIDDATA},
        {"a type line with nothing after the key", "type\n", VEL_ERR_INVALIDDATA},
        {"a value starting as a comment", "type STATIC\naddr #10.0.0.1\n", VEL_ERR_INVALIDDATA},
        {"a type that is none", "type DISCOVERED_SOMEHOW\n", VEL_ERR_INVALIDDATA},
        {"port 0", "type STATIC\naddr 10.0.0.1\nport 0\n", VEL_ERR_INVALIDDATA},
        {"port 65536", "type STATIC\naddr 10.0.0.1\nport 65536\n", VEL_ERR_INVALIDDATA},
        {"port 70000, which wraps to 4464 as a u16", "type STATIC\naddr 10.0.0.1\nport 70000\n",
         VEL_ERR_INVALIDDATA},
        {"a port that is no number", "type STATIC\naddr 10.0.0.1\nport 44x5\n",
         VEL_ERR_INVALIDDATA},
        {"a negative port", "type STATIC\naddr 10.0.0.1\nport -1\n", VEL_ERR_INVALIDDATA},
        {"a host name of 256 characters", "type STATIC\nhost " + std::string(256, 'h') + "\n",
         VEL_ERR_INVALIDDATA},
        // Read in pieces, its tail would be a line of its own ("port 1").
        {"a line of 270 characters",
         "type STATIC\naddr 10.0.0.1\n# " + std::string(262, 'x') + "port 1\n",
         VEL_ERR_INVALIDDATA},
        {"a zero byte", std::string("type STATIC\naddr 10.0.0.1\0\n", 27), VEL_ERR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(file_, c.text);
        // The log is shared by all cases; without clearing it, a refusal from an earlier case
        // would satisfy or spoil the checks of this one.
        log_.clear();
        garvel_kvr_path p;
        // Filled with a pattern so that a field the read leaves untouched shows up: the port would
        // be 0x5a5a, not the 0 expected for an empty path.
        std::memset(&p, 0x5a, sizeof p);
        EXPECT_EQ(garvel_kvr_path_persist_read(persist_, &p), c.err);
        // A refused file leaves no part of itself behind: no path at all.
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.address, addr(c.address));
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(std::string(p.host_name), c.host);
        // Compares two truth values, so it checks both ways: a refused file must be warned about
        // with a line number, and an accepted one must not be.
        EXPECT_EQ(log_.has(VEL_LOGLEVEL_WARNING, file_ + " refused: line "),
                  c.err != VEL_ERR_SUCCESS);
        // One closing message for each refused file and none for an accepted one, even an accepted
        // one that holds no path.
        EXPECT_EQ(log_.count("going on without a KVR path"), c.err != VEL_ERR_SUCCESS ? 1u : 0u);
    }
    // Ties the 270 written out in the table to the constant: if the line limit changes, this fails
    // and tells that the long-line case no longer sits one character above it.
    EXPECT_EQ(std::string(270, 'x').size(), GARVEL_KVR_PATH_LINE_MAX + 1);
}

// Each malformed line is named with what it holds, so that whoever edited
// the file learns what to mend.
TEST(KvrPathParse, NamesTheLineAndWhatItHolds) {
    const struct {
        std::string text;
        uint32_t line;
        const char* why;
    } cases[] = {
        {"type\n", 1, "a key without a value"},
        {"type STATIC\naddr #10.0.0.1\n", 2, "a value that begins a comment"},
        {"# a comment\ntype SOMEHOW\n", 2, "a type that is no path type"},
        {"type STATIC\naddr kvr.example.test\n", 2, "an address that is not dotted IPv4"},
        {"type STATIC\naddr 10.0.0.1\nport 0\n", 3, "a port that is no number from 1 to 65535"},
        {"host " + std::string(256, 'h') + "\n", 1, "a host name longer than 255 characters"},
        {"# " + std::string(268, 'x') + "\n", 1, "a line longer than 269 characters"},
        {std::string("type STATIC\0\n", 13), 1, "a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        garvel_kvr_path p{};
        uint32_t line = 0;
        const char* why = nullptr;
        // The text is passed with its size, not as a C string, so the parser sees the NUL byte in
        // the last case and what follows it.
        EXPECT_EQ(garvel_kvr_path_parse(c.text.data(), c.text.size(), &p, &line, &why),
                  VEL_ERR_INVALIDDATA);
        EXPECT_EQ(line, c.line);
        EXPECT_STREQ(why, c.why);
    }
}

// Separates two outcomes that both give an empty path: a missing file succeeds silently, while
// something at the path that must not be read gives VEL_ERR_ACCES and a warning. That error also
// differs from VEL_ERR_INVALIDDATA, which is for content that is malformed.
TEST_F(KvrPathPersist, NoFileIsNoPathAndWhatCannotBeReadIsNotTakenForOne) {
    garvel_kvr_path p;
    EXPECT_EQ(garvel_kvr_path_persist_read(persist_, &p), VEL_ERR_SUCCESS);
    EXPECT_EQ(p.type, GARVEL_KVR_PATH_TYPE_UNKNOWN);
    EXPECT_TRUE(log_.lines().empty()) << "a missing file is no fault";

    // Each would point the device at a domain manager of another user's
    // choice (a link to their file, a file they may write), or hold the loop
    // (a pipe); none is taken, and the reason is said once.
    const std::string good = "type STATIC\naddr 10.0.0.9\nport 9009\n";
    // The link's target has good content and is writable by its owner alone, so the link itself is
    // the one reason left to refuse it.
    const std::string elsewhere = dir_.at("elsewhere");
    put(elsewhere, good, 0600);
    // Each case makes its object at file_ and names the reason expected in the log. Apart from the
    // oversized one, the files hold a valid path, so a read that skipped the check would succeed
    // and be noticed. The oversized one is good text plus 70000 bytes, above the limit of 65536.
    const struct {
        const char* what;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"a link to a good file",
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), file_.c_str()), 0); },
         "it is a symbolic link"},
        {"writable by every user", [&] { put(file_, good, 0666); },
         "its group or every user may write to it"},
        {"writable by its group", [&] { put(file_, good, 0620); },
         "its group or every user may write to it"},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"a folder", [&] { ASSERT_EQ(mkdir(file_.c_str(), 0700), 0); },
         "it is not a regular file"},
        {"larger than any path file", [&] { put(file_, good + std::string(70000, '#')); },
         "it is larger than the limit of 65536 bytes"},
        {"another user's", [&] {
             put(file_, good);
             // The same number appears in the expected reason below, so the two have to be changed
             // together.
             ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
         },
         "it belongs to user 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && geteuid() != 0) {
            continue;  // only root hands a file to another user
        }
        // Clears what the last case left, as symlink, mkfifo and mkdir fail on a name that exists,
        // and put would write through a link into its target. rmdir removes a folder and fails on
        // anything else; unlink then takes the file, pipe or link, not what the link points to. On
        // the first pass both fail, which does no harm.
        if (rmdir(file_.c_str()) != 0) {
            unlink(file_.c_str());
        }
        log_.clear();
        // An ASSERT that fails inside the lambda leaves the lambda, not this test, so the checks
        // below still run for that case.
        c.make();
        std::memset(&p, 0x5a, sizeof p);
        EXPECT_EQ(garvel_kvr_path_persist_read(persist_, &p), VEL_ERR_ACCES);
        EXPECT_EQ(p.type, GARVEL_KVR_PATH_TYPE_UNKNOWN);
        EXPECT_EQ(p.address, 0u);
        // One log line naming the file, no more: a refusal is not reported a second time by an
        // outer layer.
        EXPECT_EQ(log_.count(file_), 1u);
        EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, file_ + " refused: " + c.reason))
            << (log_.lines().empty() ? "" : log_.lines()[0]);
    }
}

// Goes round in full: write a path, compare the file's exact text, read it back. All cases use one
// file, so each write also has to replace the longer or shorter text of the one before.
TEST_F(KvrPathPersist, WritesTheLinesOfItsTypeAndReadsThemBack) {
    struct Case {
        garvel_kvr_path path;
        std::string text;
    };
    const Case cases[] = {
        // The host name goes with STATIC only.
        {path_of(GARVEL_KVR_PATH_TYPE_DISCOVERED_MDNS, "10.1.2.3", 4455, "kvr.local"),
         "type DISCOVERED_MDNS\naddr 10.1.2.3\nport 4455\n"},
        {path_of(GARVEL_KVR_PATH_TYPE_STATIC, "192.168.7.9", 65535, "kvr.example.test"),
         "type STATIC\naddr 192.168.7.9\nport 65535\nhost kvr.example.test\n"},
        {path_of(GARVEL_KVR_PATH_TYPE_STATIC, "192.168.7.9", 1), "type STATIC\naddr 192.168.7.9\nport 1\n"},
        {path_of(GARVEL_KVR_PATH_TYPE_UNKNOWN, "10.1.2.3", 0), "type UNKNOWN\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The counter runs on over the cases, so the check is for a step of one, not for a fixed
        // value.
        const int before = writes_;
        ASSERT_EQ(garvel_kvr_path_persist_write(persist_, &c.path), VEL_ERR_SUCCESS);
        EXPECT_EQ(get(file_), c.text);
        EXPECT_EQ(writes_, before + 1);
        garvel_kvr_path back;
        ASSERT_EQ(garvel_kvr_path_persist_read(persist_, &back), VEL_ERR_SUCCESS);
        if (c.path.type != GARVEL_KVR_PATH_TYPE_UNKNOWN) {
            EXPECT_TRUE(garvel_kvr_path_matches(&back, &c.path));
        }
        // Nothing but the file itself is left in the folder.
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{GARVEL_KVR_PATH_FILE_NAME});
    }
}

// The owner's callback runs for a deletion as for a write: one write and one deletion give 2.
// Deleting again with no file there is still a success and still counted, giving 3.
TEST_F(KvrPathPersist, WritingNullDeletesTheFileAndStillTellsTheOwner) {
    const garvel_kvr_path p = path_of(GARVEL_KVR_PATH_TYPE_DISCOVERED, "10.1.2.3", 4455);
    ASSERT_EQ(garvel_kvr_path_persist_write(persist_, &p), VEL_ERR_SUCCESS);
    ASSERT_EQ(garvel_kvr_path_persist_write(persist_, nullptr), VEL_ERR_SUCCESS);
    EXPECT_NE(access(file_.c_str(), F_OK), 0);
    EXPECT_EQ(writes_, 2);
    EXPECT_EQ(garvel_kvr_path_persist_write(persist_, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(writes_, 3);
}

// The checks come before anything on disk is touched: after five refused writes the file has its
// old bytes and the counter still stands at 1.
TEST_F(KvrPathPersist, APathTheFileCouldNotHoldIsRefusedAndTheOldFileKept) {
    const garvel_kvr_path old = path_of(GARVEL_KVR_PATH_TYPE_DISCOVERED_DNS, "10.1.2.3", 4455);
    ASSERT_EQ(garvel_kvr_path_persist_write(persist_, &old), VEL_ERR_SUCCESS);
    const std::string before = get(file_);
    garvel_kvr_path bad_type = old;
    // DISCOVERED_DNS is 4 and the highest type, so 5 is the first value with no name to write.
    bad_type.type = 5;
    // Port 0 is refused for a real path; with UNKNOWN it is accepted, as no port line is written
    // then.
    const garvel_kvr_path no_port = path_of(GARVEL_KVR_PATH_TYPE_DISCOVERED, "10.1.2.3", 0);
    // A line end in the name would write a line of its own into the file.
    const garvel_kvr_path injected =
        path_of(GARVEL_KVR_PATH_TYPE_STATIC, "10.1.2.3", 4455, "kvr\ntype UNKNOWN");
    const garvel_kvr_path blank = path_of(GARVEL_KVR_PATH_TYPE_STATIC, "10.1.2.3", 4455, "kvr x");
    garvel_kvr_path unterminated = old;
    // Fills the array to its last byte, so no NUL ends the name. The type is DISCOVERED_DNS, whose
    // host name is not written, and the path is refused all the same.
    std::memset(unterminated.host_name, 'h', sizeof unterminated.host_name);
    for (const garvel_kvr_path* p :
         std::vector<const garvel_kvr_path*>{&bad_type, &no_port, &injected, &blank, &unterminated}) {
        EXPECT_EQ(garvel_kvr_path_persist_write(persist_, p), VEL_ERR_INVALIDPARAMETER);
    }
    EXPECT_EQ(get(file_), before);
    EXPECT_EQ(writes_, 1);
}

// Two objects live side by side, each with its own file and callback. The two paths differ in
// address and port, so state shared between the objects would show when the first file is read
// after the second was written.
TEST_F(KvrPathPersist, EachOwnerKeepsItsOwnFile) {
    garvel_kvr_path_persist* other = nullptr;
    const std::string other_file = dir_.at("other.conf");
    ASSERT_EQ(garvel_kvr_path_persist_fs_init(&other, other_file.c_str()), VEL_ERR_SUCCESS);
    const garvel_kvr_path a = path_of(GARVEL_KVR_PATH_TYPE_DISCOVERED, "10.0.0.1", 1001);
    const garvel_kvr_path b = path_of(GARVEL_KVR_PATH_TYPE_DISCOVERED, "10.0.0.2", 1002);
    ASSERT_EQ(garvel_kvr_path_persist_write(persist_, &a), VEL_ERR_SUCCESS);
    ASSERT_EQ(garvel_kvr_path_persist_write(other, &b), VEL_ERR_SUCCESS);
    garvel_kvr_path back;
    ASSERT_EQ(garvel_kvr_path_persist_read(persist_, &back), VEL_ERR_SUCCESS);
    EXPECT_TRUE(garvel_kvr_path_matches(&back, &a));
    ASSERT_EQ(garvel_kvr_path_persist_read(other, &back), VEL_ERR_SUCCESS);
    EXPECT_TRUE(garvel_kvr_path_matches(&back, &b));
    EXPECT_EQ(writes_, 1);  // the other owner's write is not this one's
    garvel_kvr_path_persist_fs_free(other);

    // From here on the calls pass arguments that cannot be used; they have to come back with the
    // parameter error, not with one that speaks of the file.
    garvel_kvr_path_persist* none = nullptr;
    EXPECT_EQ(garvel_kvr_path_persist_fs_init(&none, ""), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(garvel_kvr_path_persist_fs_init(nullptr, "x"), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(garvel_kvr_path_persist_read(nullptr, &back), VEL_ERR_INVALIDPARAMETER);
}

TEST(KvrPath, MatchesAndTypeNames) {
    garvel_kvr_path a = path_of(GARVEL_KVR_PATH_TYPE_STATIC, "10.0.0.1", 1, "one");
    garvel_kvr_path b = path_of(GARVEL_KVR_PATH_TYPE_STATIC, "10.0.0.1", 1, "two");
    EXPECT_TRUE(garvel_kvr_path_matches(&a, &b));  // the host name does not count
    EXPECT_TRUE(garvel_kvr_path_matches(nullptr, nullptr));
    EXPECT_FALSE(garvel_kvr_path_matches(&a, nullptr));
    b.port = 2;
    EXPECT_FALSE(garvel_kvr_path_matches(&a, &b));
    // Copying a back resets the port to 1, so the type is the one difference left for the next
    // check.
    b = a;
    b.type = GARVEL_KVR_PATH_TYPE_DISCOVERED;
    EXPECT_FALSE(garvel_kvr_path_matches(&a, &b));

    // 99 is no path type, so the check after the call shows that the value was really stored.
    uint32_t type = 99;
    EXPECT_EQ(garvel_kvr_path_string_to_type_ci("discovered_Mdns", &type), VEL_ERR_SUCCESS);
    EXPECT_EQ(type, GARVEL_KVR_PATH_TYPE_DISCOVERED_MDNS);
    // The start of a valid name is not enough: "DISCOVERED_" must not be taken for DISCOVERED or
    // for one of the longer names.
    EXPECT_EQ(garvel_kvr_path_string_to_type_ci("DISCOVERED_", &type), VEL_ERR_INVALIDSTATE);
    EXPECT_STREQ(garvel_kvr_path_type_to_string(4), "DISCOVERED_DNS");
    // 5 lies one past the last type and gives a null pointer, so callers have to check before
    // printing the name.
    EXPECT_EQ(garvel_kvr_path_type_to_string(5), nullptr);
}

// A folder that runs out of room, or turns read-only, while a new path is
// written: each needs a mount of its own, so the body runs in a child with a
// private mount namespace.
class KvrPathPersistMounts : public vek_test::ChildNamespace {
  protected:
    // Without root the mounts cannot be made, so the test is reported as skipped, not as failed.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a small or read-only folder needs root";
        }
    }
    // Prepares the namespace before the test body. Unsharing alone is not enough: where "/" is a
    // shared mount, new mounts would still spread to the system outside, so the whole tree is made
    // private as well. On failure the reason goes into f and false is returned.
    bool enter(Failures* f) override {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            f->text = std::string("cannot make a mount namespace: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
};

// Writes one good path, then makes writing fail in two ways and checks after each that the old
// text is still there. The order matters: the filler has to be removed before the folder turns
// read-only.
TEST_F(KvrPathPersistMounts, AnInterruptedWriteLeavesTheOldFileWhole) {
    vek_test::TempDir dir("vek_kvr_path_mount_");
    run_in_namespace([&](Failures& f) {
        // The small size lets the folder be filled quickly: 64 KiB is at most 16 blocks of the
        // 4096 bytes written at a time below.
        NS_CHECK(f, mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0);
        const std::string file = dir.at(GARVEL_KVR_PATH_FILE_NAME);
        garvel_kvr_path_persist* persist = nullptr;
        NS_CHECK_EQ(f, garvel_kvr_path_persist_fs_init(&persist, file.c_str()), VEL_ERR_SUCCESS);
        int writes = 0;
        garvel_kvr_path_persist_fs_set_on_write(
            persist, [](void* context) { ++*static_cast<int*>(context); }, &writes);
        const garvel_kvr_path old = path_of(GARVEL_KVR_PATH_TYPE_STATIC, "10.0.0.1", 1001, "kvr");
        NS_CHECK_EQ(f, garvel_kvr_path_persist_write(persist, &old), VEL_ERR_SUCCESS);
        const std::string before = get(file);
        const garvel_kvr_path next = path_of(GARVEL_KVR_PATH_TYPE_DISCOVERED, "10.0.0.2", 1002);

        // Full: the temporary file is made, its bytes find no room.
        {
            const std::string filler = dir.at("filler");
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'x');
            // Ends when write returns -1 because no room is left, or another value that is not
            // positive.
            while (write(fd, block.data(), block.size()) > 0) {
            }
            // Down to the last bytes, so the new file cannot get one block.
            while (write(fd, block.data(), 1) > 0) {
            }
            close(fd);
            NS_CHECK(f, garvel_kvr_path_persist_write(persist, &next) != VEL_ERR_SUCCESS);
            NS_CHECK(f, get(file) == before);
            // Gives the room back and removes the name, as the listing at the end expects the path
            // file alone.
            unlink(filler.c_str());
        }

        // Read-only: nothing can be made beside the file.
        NS_CHECK(f, mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        NS_CHECK(f, garvel_kvr_path_persist_write(persist, &next) != VEL_ERR_SUCCESS);
        // Deleting needs a writable folder too, so it has to report failure and leave the file,
        // not pass for done.
        NS_CHECK(f, garvel_kvr_path_persist_write(persist, nullptr) != VEL_ERR_SUCCESS);
        NS_CHECK(f, get(file) == before);

        // Just the first write succeeded; the three calls that failed must not have told the
        // owner.
        NS_CHECK_EQ(f, writes, 1);
        // The failed write on the full folder must have removed its temporary file, otherwise a
        // second name would be listed here.
        NS_CHECK(f, names_in(dir.path()) == std::vector<std::string>{GARVEL_KVR_PATH_FILE_NAME});
        garvel_kvr_path back;
        NS_CHECK_EQ(f, garvel_kvr_path_persist_read(persist, &back), VEL_ERR_SUCCESS);
        NS_CHECK(f, garvel_kvr_path_matches(&back, &old));
        garvel_kvr_path_persist_fs_free(persist);
        // The mount is taken away inside the namespace that made it, after the object using the
        // folder has been freed.
        umount(dir.c_str());
    });
}

}  // namespace
