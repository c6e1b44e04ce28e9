/*
 * Checks the file-system layer on real files: making directories, joining and normalising paths,
 * reading input files under ownership and mode rules, and replacing a file through a temporary and
 * a rename. Tests that touch the disk work inside a temporary directory owned by their fixture,
 * while the path tests use plain buffers. The later tests watch the folder with inotify or make
 * chosen system calls fail, to check what a replacement or a folder walk leaves behind and which
 * error it reports. Bodies run under such faults report through a status number, which the test
 * compares afterwards.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/vel_filesys.h"
#include "test_support/ts_syscall_fault.h"
#include "test_support/ts_temp_dir.h"

namespace {

class FilesysDir : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }
    // stat follows links, so a link to a directory counts as one; a path that cannot be examined
    // is simply not a directory.
    static bool is_dir(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // The mask 07777 keeps the sticky and set-id bits along with the permissions. A failed stat
    // gives 0, which matches none of the modes expected here, so a missing path shows up as a
    // mismatch.
    static mode_t mode_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Creates the file empty, or empties it if it exists. A failed assertion leaves only this
    // helper, not the calling test.
    void touch(const std::string& p) const {
        FILE* f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    vek_test::TempDir dir_{"vel_filesys_"};
    // Initialised from dir_, so it has to stay declared after it: members are initialised in
    // declaration order.
    const std::string root_ = dir_.path();
};

TEST_F(FilesysDir, ExistingDirectoryIsFineUnlessAskedToFail) {
    EXPECT_EQ(vel_filesys_create_dir(root_.c_str(), 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_filesys_create_dir(root_.c_str(), VEL_FILESYS_DIR_FAIL_IF_EXISTS),
              VEL_ERR_ALREADY);
    // The trailing separator must not make an existing directory look like a new name.
    EXPECT_EQ(vel_filesys_create_dir((root_ + "/").c_str(), VEL_FILESYS_DIR_FAIL_IF_EXISTS),
              VEL_ERR_ALREADY);
}

TEST_F(FilesysDir, MissingParentNeedsTheParentsFlag) {
    std::string deep = at("a/b/c");
    // Without the flag only the last component may be made, so the missing "a" is an error. The
    // next check shows that no part of the path was made before the call gave up.
    EXPECT_EQ(vel_filesys_create_dir(deep.c_str(), 0), VEL_ERR_NOTFOUND);
    EXPECT_FALSE(vel_filesys_file_exists(at("a").c_str()));
    EXPECT_EQ(vel_filesys_create_dir(deep.c_str(), VEL_FILESYS_DIR_MAKE_PARENTS), VEL_ERR_SUCCESS);
    EXPECT_TRUE(is_dir(deep));
    // A trailing separator names the same directory.
    std::string other = at("x/y/");
    EXPECT_EQ(vel_filesys_create_dir(other.c_str(), VEL_FILESYS_DIR_MAKE_PARENTS), VEL_ERR_SUCCESS);
    EXPECT_TRUE(is_dir(at("x/y")));
}

TEST_F(FilesysDir, NewDirectoryFollowsTheCreationMask) {
    // The mask belongs to the whole process, so it is put back right after the call. Full
    // permissions of 0777 with 022 taken out give the expected 0755.
    mode_t old = umask(022);
    EXPECT_EQ(vel_filesys_create_dir(at("m").c_str(), 0), VEL_ERR_SUCCESS);
    umask(old);
    EXPECT_EQ(mode_of(at("m")), 0755u);
}

TEST_F(FilesysDir, PathIsFileMakesOnlyTheLeadingDirectories) {
    std::string sock = at("x/y/sock");
    // The first field holds the flags, the second asks for directories to be opened up to other
    // users.
    vel_filesys_dir_options opts{VEL_FILESYS_DIR_PATH_IS_FILE, 0};
    EXPECT_EQ(vel_filesys_create_dir_with_options(sock.c_str(), &opts), VEL_ERR_SUCCESS);
    EXPECT_TRUE(is_dir(at("x")));
    EXPECT_TRUE(is_dir(at("x/y")));
    EXPECT_FALSE(vel_filesys_file_exists(sock.c_str()));
    // Again, with everything there already.
    EXPECT_EQ(vel_filesys_create_dir_with_options(sock.c_str(), &opts), VEL_ERR_SUCCESS);
}

TEST_F(FilesysDir, OpenUpGivesMadeDirectories0711AndTheFinalOne0755) {
    // Under this mask a plain mkdir would leave at most 0700, so the modes below can only come
    // from being set explicitly.
    mode_t old = umask(077);
    std::string sock = at("p/q/sock");
    vel_filesys_dir_options file_opts{VEL_FILESYS_DIR_PATH_IS_FILE, 1};
    EXPECT_EQ(vel_filesys_create_dir_with_options(sock.c_str(), &file_opts), VEL_ERR_SUCCESS);
    // 0711 lets other users pass through a directory without listing it; the directory that holds
    // the socket gets 0755, so they can list it too.
    EXPECT_EQ(mode_of(at("p")), 0711u);
    EXPECT_EQ(mode_of(at("p/q")), 0755u);

    vel_filesys_dir_options dir_opts{0, 1};
    EXPECT_EQ(vel_filesys_create_dir_with_options(at("d").c_str(), &dir_opts), VEL_ERR_SUCCESS);
    EXPECT_EQ(mode_of(at("d")), 0755u);
    // An existing directory that others may write is closed to them.
    ASSERT_EQ(chmod(at("d").c_str(), 0777), 0);
    EXPECT_EQ(vel_filesys_create_dir_with_options(at("d").c_str(), &dir_opts), VEL_ERR_SUCCESS);
    EXPECT_EQ(mode_of(at("d")), 0755u);
    umask(old);
}

TEST_F(FilesysDir, OpenUpKeepsTheStickyBitOfAnExistingDirectory) {
    std::string shared = at("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // Set with chmod, which the creation mask does not affect, so the starting mode is exactly
    // 01700.
    ASSERT_EQ(chmod(shared.c_str(), 01700), 0);
    vel_filesys_dir_options opts{VEL_FILESYS_DIR_PATH_IS_FILE, 1};
    EXPECT_EQ(vel_filesys_create_dir_with_options((shared + "/f").c_str(), &opts), VEL_ERR_SUCCESS);
    // Read and search permission for others are added to 0700 while the leading 1 survives;
    // writing a flat 0755 would lose it.
    EXPECT_EQ(mode_of(shared), 01755u);
}

TEST_F(FilesysDir, RefusesBadRequests) {
    touch(at("file"));
    // The two flags contradict each other about the last component, so the call must refuse before
    // it makes anything, as the check on "n" shows.
    vel_filesys_dir_options both{VEL_FILESYS_DIR_MAKE_PARENTS | VEL_FILESYS_DIR_PATH_IS_FILE, 0};
    vel_filesys_dir_options open_up{VEL_FILESYS_DIR_PATH_IS_FILE, 1};
    EXPECT_EQ(vel_filesys_create_dir_with_options(at("n").c_str(), &both),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(vel_filesys_file_exists(at("n").c_str()));
    EXPECT_EQ(vel_filesys_create_dir(nullptr, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_filesys_create_dir("", 0), VEL_ERR_INVALIDPARAMETER);
    // A file in the way is not a directory.
    EXPECT_EQ(vel_filesys_create_dir(at("file").c_str(), 0), VEL_ERR_SYSTEM);
    // Here the file stands where a parent directory is needed, and making parents must not get
    // past it.
    EXPECT_EQ(vel_filesys_create_dir(at("file/sub").c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
              VEL_ERR_SYSTEM);
    // Open-up with PATH_IS_FILE needs a directory part.
    EXPECT_EQ(vel_filesys_create_dir_with_options("justafile", &open_up), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(FilesysDir, OpenUpRefusesPathsLongerThan1022) {
    // Nested short components so that the system accepts the path.
    std::string path = root_;
    // Each round adds 11 characters, so the loop ends with a length between 1023 and 1033: just
    // over the limit under test, but far below the system's own limit for a path.
    while (path.size() <= 1022) {
        path += "/abcdefghij";
    }
    vel_filesys_dir_options opts{0, 1};
    // The plain call has no such limit and makes the directory. It therefore exists when the
    // second call refuses it, which leaves the length as the reason.
    ASSERT_EQ(vel_filesys_create_dir(path.c_str(), VEL_FILESYS_DIR_MAKE_PARENTS), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_filesys_create_dir_with_options(path.c_str(), &opts), VEL_ERR_INVALIDPARAMETER);
}

TEST_F(FilesysDir, ExistsAndDelete) {
    std::string f = at("f");
    EXPECT_FALSE(vel_filesys_file_exists(f.c_str()));
    EXPECT_EQ(vel_filesys_delete_file(f.c_str()), VEL_ERR_NOTFOUND);
    touch(f);
    EXPECT_TRUE(vel_filesys_file_exists(f.c_str()));
    // Any kind of entry counts as existing, directories included.
    EXPECT_TRUE(vel_filesys_file_exists(root_.c_str()));
    EXPECT_EQ(vel_filesys_delete_file(f.c_str()), VEL_ERR_SUCCESS);
    EXPECT_FALSE(vel_filesys_file_exists(f.c_str()));
    // A null path is answered with false.
    EXPECT_FALSE(vel_filesys_file_exists(nullptr));
}

TEST(FilesysAppend, JoinsComponentsWithOneSeparator) {
    // Start is what the buffer already holds; a and b are appended in turn. Separators at a joint
    // collapse into one, trailing ones are dropped, and an empty component adds nothing: "a" with
    // "" and "//b//" gives "a/b". A leading separator survives only where the result begins with
    // it, so "" with "c" and "/d" gives "c/d".
    struct Case {
        const char* start;
        const char* a;
        const char* b;
        const char* expected;
    } cases[] = {
        {"/usr/", "local/", "/bin", "/usr/local/bin"},
        {"", "/a", "b", "/a/b"},
        {"", "a", "b", "a/b"},
        {"/", "usr", nullptr, "/usr"},
        {"//", "//", "x", "/x"},
        {"a", "", "//b//", "a/b"},
        {"", "", "/c", "/c"},
        {"", "c", "/d", "c/d"},
        {"base///", nullptr, nullptr, "base"},
    };
    for (const Case& c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.start);
        // The list of components ends at the first null, so a case with a null b has one component
        // and a case with a null a has none. Even then the separators at the end of the start are
        // trimmed: "base///" becomes "base".
        size_t n = vel_filesys_append_path(buf, sizeof buf, c.a, c.b, nullptr);
        EXPECT_STREQ(buf, c.expected) << c.start << " + " << (c.a ? c.a : "null");
        EXPECT_EQ(n, strlen(c.expected));
    }
}

TEST(FilesysAppend, CountsWhatDoesNotFitAndStaysTerminated) {
    char buf[8] = "/usr";
    // The return value is the length the whole path would need, here 14, in the manner of
    // snprintf. A result not smaller than the buffer size tells the caller that the path was cut,
    // here to the 7 characters that fit beside the terminator.
    EXPECT_EQ(vel_filesys_append_path(buf, sizeof buf, "local", "bin", nullptr),
              strlen("/usr/local/bin"));
    EXPECT_STREQ(buf, "/usr/lo");

    char one[5] = "ab";
    // "ab/cd" needs 5 characters plus the terminator; a buffer of 5 keeps four of them.
    EXPECT_EQ(vel_filesys_append_to_path(one, sizeof one, "cd"), 5u);
    EXPECT_STREQ(one, "ab/c");
}

TEST(FilesysAppend, UnterminatedBufferIsLeftAlone) {
    // No terminator within the given size means there is no known end to append to, so the call
    // returns 0 and writes nothing.
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(vel_filesys_append_to_path(buf, sizeof buf, "x"), 0u);
    // Built with an explicit length, since the buffer has no terminator for a string comparison to
    // stop at.
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(vel_filesys_append_to_path(nullptr, 10, "x"), 0u);
}

// Turns a plain argument list into the va_list that the tested function takes. The function gets
// no count, so callers must end the list with a null pointer.
size_t append_with(char* buf, size_t size, char sep, ...) {
    va_list args;
    va_start(args, sep);
    size_t n = vel_filesys_append_path_with_separator(buf, size, sep, args);
    va_end(args);
    return n;
}

TEST(FilesysAppend, UsesTheGivenSeparator) {
    char buf[32] = "C:\\";
    // "C:\" has 3 characters; "dir\" adds 3 once its trailing separator is dropped, and "\file"
    // adds one separator and 4 letters, which makes 11.
    EXPECT_EQ(append_with(buf, sizeof buf, '\\', "dir\\", "\\file", nullptr), 11u);
    EXPECT_STREQ(buf, "C:\\dir\\file");
    // This check knows only '/', whatever separator is handed to the append function.
    EXPECT_TRUE(vel_filesys_is_path_separator('/'));
    EXPECT_FALSE(vel_filesys_is_path_separator('\\'));
}

TEST(FilesysNormalize, FollowsTheRules) {
    // A ".." removes the component before it; at the start of a relative path it has nothing to
    // remove and stays, while at the root it is dropped. A path that cancels out entirely becomes
    // ".", or "/." if absolute. A trailing separator is kept, so "//a//b//" gives "/a/b/". Names
    // that merely contain dots, such as "..a", are ordinary components.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a/b/../c", "a/c"},
        {"./a", "a"},
        {"a//b", "a/b"},
        {"../a", "../a"},
        {"a/../..", ".."},
        {"/a/b/../c", "/a/c"},
        {"//a//b//", "/a/b/"},
        {"a/b/c/../../..", "."},
        {"/a/..", "/."},
        {"a/../", "./"},
        {"./", "./"},
        {".", "."},
        {"..", ".."},
        {"../../a/../b", "../../b"},
        {"/", "/"},
        {"///", "/"},
        {"/..", "/."},
        {"/../a/../../b", "/b"},
        {"a/./b/.", "a/b"},
        {"..a/b..", "..a/b.."},
    };
    for (const Case& c : cases) {
        // Exactly the input's size, so that any growth shows up under the sanitiser.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        // The path is rewritten in place and no result here is longer than its input, so the
        // buffer needs no spare room.
        EXPECT_EQ(vel_filesys_normalize_path(buf.data()), VEL_ERR_SUCCESS) << c.in;
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
}

TEST(FilesysNormalize, RefusesNullAndEmpty) {
    char empty[1] = "";
    EXPECT_EQ(vel_filesys_normalize_path(nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_filesys_normalize_path(empty), VEL_ERR_INVALIDPARAMETER);
    EXPECT_STREQ(empty, "");
}

// --- Input files ---------------------------------------------------------------------------

class FilesysInput : public FilesysDir {
  protected:
    // Writes the file and then sets its mode with chmod, so the result does not depend on the
    // creation mask.
    void put(const std::string& p, const std::string& text, mode_t mode = 0600) const {
        {
            // The inner block closes the stream and so writes out its buffer before the mode is
            // changed and the file is read by the test.
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }
};

TEST_F(FilesysInput, ReadsAPlainFileOfItsOwnAndRefusesAnythingElseWithTheReason) {
    const std::string file = at("input");
    // The target of the link case is itself a good file, so the refusal there can only be about
    // the link.
    const std::string other = at("other");
    put(other, "abc");
    // Each case builds one file at the same path and states the flags, the expected code and the
    // exact refusal text. The text is empty on success and also for a missing file, where the code
    // already says everything.
    struct Case {
        const char* what;
        std::function<void()> make;
        uint32_t flags;
        vel_error_t err;
        const char* refusal;
    } cases[] = {
        {"its own, read by others", [&] { put(file, "abc", 0644); }, 0, VEL_ERR_SUCCESS, ""},
        {"missing", [] {}, 0, VEL_ERR_NOTFOUND, ""},
        {"a link to a good file", [&] { ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0); }, 0,
         VEL_ERR_ACCES, "it is a symbolic link"},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, 0, VEL_ERR_ACCES,
         "it is not a regular file"},
        {"writable by its group", [&] { put(file, "abc", 0620); }, 0, VEL_ERR_ACCES,
         "its group or every user may write to it"},
        {"writable by every user", [&] { put(file, "abc", 0602); }, 0, VEL_ERR_ACCES,
         "its group or every user may write to it"},
        {"a secret others may read", [&] { put(file, "abc", 0604); }, VEL_FILESYS_INPUT_PRIVATE,
         VEL_ERR_ACCES, "its group or every user may read it"},
        {"a secret of its own", [&] { put(file, "abc", 0600); }, VEL_FILESYS_INPUT_PRIVATE,
         VEL_ERR_SUCCESS, ""},
        {"larger than the buffer", [&] { put(file, "abcdefgh"); }, 0, VEL_ERR_ACCES,
         "it is larger than the limit of 4 bytes"},
        {"larger, its start read", [&] { put(file, "abcdefgh"); }, VEL_FILESYS_INPUT_READ_START,
         VEL_ERR_SUCCESS, ""},
        {"another user's", [&] {
             put(file, "abc");
             // The file is otherwise acceptable, so only its owner can be the reason for the
             // refusal.
             ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
         },
         0, VEL_ERR_ACCES, "it belongs to user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && geteuid() != 0) {
            continue;  // only root hands a file to another user
        }
        // Removes what the previous case left, the link itself rather than its target. The result
        // is ignored because there is nothing to remove before the first case.
        unlink(file.c_str());
        c.make();
        // Four bytes are the limit named in the refusal text: "abc" fits and the eight letters do
        // not.
        char buf[4] = {'x', 'x', 'x', 'x'};
        vel_filesys_input input{};
        // A stale value, so that the zero expected after a refusal proves that the call reset it.
        input.length = 99;
        // Opening a pipe for reading normally waits for a writer, and there is none here, so the
        // pipe case also requires that the call returns rather than hangs.
        EXPECT_EQ(vel_filesys_read_input(file.c_str(), buf, sizeof buf, c.flags, &input), c.err);
        EXPECT_STREQ(input.refusal, c.refusal);
        if (c.err == VEL_ERR_SUCCESS) {
            // When only the start is asked for, the buffer is filled with "abcd" while file_size
            // still reports all 8 bytes, so a caller can tell that there was more.
            const bool whole = (c.flags & VEL_FILESYS_INPUT_READ_START) == 0;
            EXPECT_EQ(std::string(buf, input.length), whole ? "abc" : "abcd");
            EXPECT_EQ(input.file_size, whole ? 3u : 8u);
        } else {
            EXPECT_EQ(input.length, 0u);
        }
    }
}

TEST_F(FilesysInput, ReplacingAFileLeavesTheNewOneWholeAndPrivate) {
    const std::string file = at("doc");
    put(file, "old", 0644);
    ASSERT_EQ(vel_filesys_replace_file(file.c_str(), "new text", 8), VEL_ERR_SUCCESS);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new text");
    // The old file was 0644: its mode is not carried over to the replacement.
    EXPECT_EQ(mode_of(file), 0600u);
    // A folder that does not exist: nothing is made, the error is returned.
    EXPECT_EQ(vel_filesys_replace_file(at("none/doc").c_str(), "x", 1), VEL_ERR_NOTFOUND);
    EXPECT_FALSE(vel_filesys_file_exists(at("none").c_str()));
    EXPECT_EQ(vel_filesys_replace_file(nullptr, "x", 1), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_filesys_sync_folder_of(file.c_str()), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_filesys_sync_folder_of(at("none/doc").c_str()), VEL_ERR_NOTFOUND);
}

// The names made in a folder while body runs, as inotify saw them.
std::vector<std::string> names_made(const std::string& folder, const std::function<void()>& body) {
    std::vector<std::string> names;
    // Non-blocking, so that the read loop below ends once the queued events are used up instead of
    // waiting for more.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_CREATE) < 0) {
        ADD_FAILURE() << "inotify: " << std::strerror(errno);
        return names;
    }
    body();
    // The events are read in place through a cast pointer, which needs the alignment of the event
    // structure.
    alignas(inotify_event) char buf[4096];
    // One read may return several events, and the outer loop reads again until nothing is left.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // The name is padded with null bytes up to len, so it is taken as a C string. A len of
            // zero means that the event carries no name.
            names.emplace_back(e->len != 0 ? e->name : "");
            // Events vary in size: the next one starts after the fixed part and the padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(fd);
    return names;
}

// A replacement's temporary has a form of its own, "<name>.saving-" and six
// letters or digits, so that what a start removes is only ever one; a name
// that leaves no room for it cannot be replaced.
TEST_F(FilesysInput, AReplacementWritesItsTemporaryUnderItsOwnForm) {
    const std::string file = at("doc.json");
    put(file, "old");
    const std::vector<std::string> made = names_made(root_, [&] {
        ASSERT_EQ(vel_filesys_replace_file(file.c_str(), "new", 3), VEL_ERR_SUCCESS);
    });
    // Exactly one creation: the temporary. A second would mean that the target had been made
    // directly as well.
    ASSERT_EQ(made.size(), 1u);
    // Finding the prefix with a search limited to position 0 is a starts-with test.
    EXPECT_EQ(made[0].rfind("doc.json.saving-", 0), 0u) << made[0];
    // The extra part is ".saving-" with 8 characters plus 6 more, so this name has 8 + 14 = 22.
    EXPECT_EQ(made[0].size(), std::strlen("doc.json") + VEL_FILESYS_REPLACE_NAME_EXTRA);
    EXPECT_TRUE(vel_filesys_is_replace_temporary("doc.json", made[0].c_str())) << made[0];

    // The longest name that can be replaced: its temporary is exactly NAME_MAX characters long.
    const std::string longest = at(std::string(NAME_MAX - VEL_FILESYS_REPLACE_NAME_EXTRA, 'n'));
    EXPECT_EQ(vel_filesys_replace_file(longest.c_str(), "x", 1), VEL_ERR_SUCCESS);
    // One letter more is still a valid file name, but its temporary would exceed the limit. The
    // call must fail with the system's error for that and create nothing, under a shorter name
    // either.
    const std::string too_long = longest + "n";
    EXPECT_TRUE(names_made(root_, [&] {
                    EXPECT_EQ(vel_filesys_replace_file(too_long.c_str(), "x", 1),
                              vel_error_from_system_error(ENAMETOOLONG));
                }).empty());
}

// The new file is in place when its folder cannot be flushed, so the
// replacement succeeds; the caller is told the flush's error, and its errno
// (the code SYSTEM hides EIO). A replacement that fails before its flush
// leaves that word as it was.
TEST_F(FilesysInput, AFolderThatCannotBeFlushedIsToldAndFailsNothing) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    const std::string file = at("doc");
    put(file, "old");
    // The body makes three replacements. The first folder flush fails, the second replacement
    // meets no fault, and the third fails at its rename because that fault lets two renames pass
    // first. The body returns a different number for each broken expectation, and run.status holds
    // it.
    const vek_test::FaultRun run = vek_test::run_with_faults(
        [&] {
            vel_error_t flushed = VEL_ERR_SUCCESS;
            // Separate from the failure argument before it, which is null here: this one receives
            // only what went wrong in flushing the folder after the rename.
            vel_filesys_failure flush;
            if (vel_filesys_replace_file(file.c_str(), "new", 3, &flushed, nullptr, &flush) !=
                VEL_ERR_SUCCESS) {
                return 10;
            }
            if (flushed != vel_error_from_system_error(EIO) || flush.error_number != EIO ||
                std::strcmp(flush.step, "flushing the folder") != 0) {
                return 11;
            }
            // The word still holds the first call's error, so the call has to write success into
            // it and not merely leave it alone.
            if (vel_filesys_replace_file(file.c_str(), "newer", 5, &flushed) != VEL_ERR_SUCCESS ||
                flushed != VEL_ERR_SUCCESS) {
                return 12;
            }
            // A marker that neither a good nor a failed flush would produce here, so any write to
            // the word shows.
            flushed = VEL_ERR_CANCELLED;
            if (vel_filesys_replace_file(file.c_str(), "lost", 4, &flushed) == VEL_ERR_SUCCESS ||
                flushed != VEL_ERR_CANCELLED) {
                return 13;
            }
            return 0;
        },
        {{"fsync", root_ + "$", EIO, 0, 1}, {"rename", "/doc", EIO, 2, 1}});
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.status, 0) << "10: failed, 11: not told, 12: the next flush not told as done, "
                                "13: a failed rename touched the word";
    // Both faults must have struck; otherwise the body would have passed without testing anything.
    EXPECT_EQ(run.injected, 2);
    std::ifstream in(file);
    // The second text, not the third: the failed rename left the file as the last good replacement
    // made it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
}

// Codes merge causes (ENOSPC, EIO and EDQUOT are all SYSTEM), so a failed
// replacement names its step and the system's error; the old file stays
// and no temporary is left.
TEST_F(FilesysInput, AFailedReplacementNamesItsStepAndTheSystemsError) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    const std::string file = at("doc");
    // Pairs a system call to break with the step that must be named. The last two break the same
    // call with different errors, which the returned code alone cannot tell apart.
    const struct {
        vek_test::SyscallFault fault;
        const char* step;
    } cases[] = {
        {{"open", "/doc.saving-", EACCES}, "creating the new file"},
        {{"fsync", "/doc.saving-", EIO}, "flushing the new file"},
        {{"rename", "/doc", ENOSPC}, "renaming the new file over it"},
        {{"rename", "/doc", EDQUOT}, "renaming the new file over it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // Written afresh for each case, so that finding "old" afterwards speaks for this case
        // alone.
        put(file, "old");
        const vek_test::FaultRun run = vek_test::run_with_faults(
            [&] {
                vel_filesys_failure failure;
                const vel_error_t err =
                    vel_filesys_replace_file(file.c_str(), "new", 3, nullptr, &failure);
                if (err != vel_error_from_system_error(c.fault.error)) {
                    return 10;
                }
                // The exact error number is compared, since the code checked above may be the same
                // for several of them.
                if (failure.error_number != c.fault.error) {
                    return 11;
                }
                return std::string(failure.step) == c.step ? 0 : 12;
            },
            {c.fault});
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.status, 0) << "10: another code, 11: another error, 12: another step";
        EXPECT_EQ(run.injected, 1);
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
        // The temporary's name is not known in advance, so the test counts everything in the
        // folder instead of looking for one file.
        DIR* dir = opendir(root_.c_str());
        ASSERT_NE(dir, nullptr);
        int entries = 0;
        while (readdir(dir) != nullptr) {
            ++entries;
        }
        closedir(dir);
        EXPECT_EQ(entries, 3) << "., .. and the file: no temporary left";
    }
}

// readdir tells an error from the end only by errno: a walk whose folder
// read fails, at its first read or after names were handed out, fails with
// that error rather than pass for whole. Both ways in: by path and through
// a descriptor.
TEST_F(FilesysInput, AWalkCutShortByAFailedReadFailsWithItsError) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    // The name has the form of a temporary for "doc", so the walk has an entry that matches its
    // filter.
    put(at("doc.saving-Ab12Cd"), "key");
    const std::string doc = at("doc");
    for (const bool through_descriptor : {false, true}) {
        // With 0 the very first read of the folder fails. With 1 the first read succeeds and hands
        // over the names, and the next one fails, the read that would otherwise report the end.
        // The second case is the one that could be taken for a complete walk.
        for (const int reads_before : {0, 1}) {
            SCOPED_TRACE(std::string(through_descriptor ? "descriptor" : "path") + ", reads " +
                         std::to_string(reads_before));
            const vek_test::FaultRun run = vek_test::run_with_faults(
                [&] {
                    vel_filesys_failure failure;
                    vel_error_t err = VEL_ERR_SUCCESS;
                    if (through_descriptor) {
                        // The descriptor is opened inside the body, so the walk reads the folder
                        // from its beginning in every run.
                        const int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                        err = vel_filesys_each_own_file_at(dir, root_.c_str(), "doc",
                                                           vel_filesys_is_replace_temporary, false,
                                                           nullptr, nullptr, &failure);
                        close(dir);
                    } else {
                        err = vel_filesys_each_own_file_beside(
                            doc.c_str(), vel_filesys_is_replace_temporary, false, nullptr, nullptr,
                            &failure);
                    }
                    if (err == VEL_ERR_SUCCESS) {
                        return 10;
                    }
                    // The error number has to survive from the failed read to the report, through
                    // whatever cleaning up the walk does in between.
                    if (failure.error_number != EIO) {
                        return 11;
                    }
                    return std::string(failure.step) == "reading the folder" ? 0 : 12;
                },
                {{"getdents64", root_ + "$", EIO, reads_before, 1}});
            ASSERT_TRUE(run.ok);
            EXPECT_EQ(run.status, 0) << "10: passed for whole, 11: another error, 12: another step";
            EXPECT_EQ(run.injected, 1);
        }
    }
    // After four failed walks the matching file must still be there: walking the folder does not
    // remove what it finds.
    EXPECT_TRUE(vel_filesys_file_exists(at("doc.saving-Ab12Cd").c_str()));
}

}  // namespace
