/*
 * Exercises SharedMemoryLinux on real POSIX shared memory, checking both the state of the object
 * and what remains under the segment's name. Typically one object creates a segment, a second
 * connects to it, and nameExists looks at the name without going through the class. Each segment
 * name is unique to the process and the call, and a NameGuard declared before the objects unlinks
 * it after they are gone, even when an assertion ends the test early. The last test needs root,
 * because it maps the segment from a child running as another user.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "lib_pelix_cpp/util/shared_memory.h"

namespace {

using Pelix::SharedMemory;
using Pelix::SharedMemoryLinux;

// A name no other test (or test process) uses, padded to `length` characters.
std::string uniqueName(size_t length = 20) {
    // The process id separates test processes and the counter separates calls. The "x" keeps the
    // two numbers apart: process 12 with count 3 and process 1 with count 23 would otherwise both
    // give "123". The length is a minimum, and a longer name is returned uncut.
    static std::atomic<unsigned> counter{0};
    std::string n = "vekT" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    if (n.size() < length) {
        n.append(length - n.size(), 'n');
    }
    return n;
}

bool nameExists(const std::string& name) {
    // Any failure to open counts as absent. Without O_CREAT the probe cannot create the name it
    // looks for.
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Removes the name at the end of a test whatever happened in it.
struct NameGuard {
    // If the object under test has already removed the name, shm_unlink just fails and the result
    // is ignored.
    std::string name;
    ~NameGuard() { shm_unlink(name.c_str()); }
};

// Tests both sides of the limit, 31 accepted and 32 refused. The final check shows that the
// refused create left no segment behind.
TEST(SharedMemoryPosix, NameLengthLimitIsThirtyOneCharacters) {
    NameGuard ok{uniqueName(31)};
    NameGuard tooLong{uniqueName(32)};
    ASSERT_EQ(ok.name.size(), 31u);
    ASSERT_EQ(tooLong.name.size(), 32u);

    SharedMemoryLinux a, b;
    EXPECT_EQ(a.createNew(ok.name, 4096), VEL_ERR_SUCCESS);
    EXPECT_EQ(b.createNew(tooLong.name, 4096), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(b.connectExisting(tooLong.name), VEL_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(nameExists(tooLong.name));
}

TEST(SharedMemoryPosix, RejectsEmptyNameAndZeroSize) {
    SharedMemoryLinux m;
    EXPECT_EQ(m.createNew("", 4096), VEL_ERR_INVALIDPARAMETER);
    // No guard is needed for this name, since the zero size is refused before shm_open is reached.
    EXPECT_EQ(m.createNew(uniqueName(), 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(m.connectExisting(""), VEL_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(m.getIsCreator());
    EXPECT_EQ(m.getData(), nullptr);
}

// 10000 is not a multiple of the usual 4096-byte page, so getSize must report the requested size
// and not a rounded one. Index 9999 is the last valid byte.
TEST(SharedMemoryPosix, CreatorAndConnectorShareTheBytes) {
    NameGuard g{uniqueName()};
    SharedMemoryLinux creator, other;
    ASSERT_EQ(creator.createNew(g.name, 10000), VEL_ERR_SUCCESS);
    EXPECT_TRUE(creator.getIsCreator());
    EXPECT_EQ(creator.getName(), g.name);
    EXPECT_EQ(creator.getSize(), 10000u);
    ASSERT_NE(creator.getData(), nullptr);

    ASSERT_EQ(other.connectExisting(g.name), VEL_ERR_SUCCESS);
    EXPECT_FALSE(other.getIsCreator());
    EXPECT_EQ(other.getSize(), 10000u);

    auto* w = static_cast<uint8_t*>(creator.getData());
    auto* r = static_cast<uint8_t*>(other.getData());
    EXPECT_EQ(r[9999], 0u) << "a new segment is zero-filled";
    w[0] = 0x5a;
    w[9999] = 0xa5;
    EXPECT_EQ(r[0], 0x5a);
    EXPECT_EQ(r[9999], 0xa5);
}

// The state check comes before shm_open, so the refused create neither makes the second name nor
// replaces the stored one.
TEST(SharedMemoryPosix, SecondCreateOrConnectWhileMappedIsInvalidState) {
    NameGuard g{uniqueName()}, h{uniqueName()};
    SharedMemoryLinux m;
    ASSERT_EQ(m.createNew(g.name, 64), VEL_ERR_SUCCESS);
    EXPECT_EQ(m.createNew(h.name, 64), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(m.connectExisting(g.name), VEL_ERR_INVALIDSTATE);
    EXPECT_FALSE(nameExists(h.name));
    EXPECT_EQ(m.getName(), g.name);
}

// O_EXCL makes the second create fail. That object must not count as creator, or its disconnect
// would unlink a name that belongs to the first.
TEST(SharedMemoryPosix, CreateOnExistingNameFailsAndLeavesItAlone) {
    NameGuard g{uniqueName()};
    SharedMemoryLinux first, second;
    ASSERT_EQ(first.createNew(g.name, 128), VEL_ERR_SUCCESS);
    static_cast<uint8_t*>(first.getData())[5] = 42;

    EXPECT_EQ(second.createNew(g.name, 256), VEL_ERR_ALREADY);
    EXPECT_FALSE(second.getIsCreator());
    EXPECT_EQ(second.getData(), nullptr);
    EXPECT_TRUE(second.getName().empty());

    SharedMemoryLinux reader;
    ASSERT_EQ(reader.connectExisting(g.name), VEL_ERR_SUCCESS);
    EXPECT_EQ(reader.getSize(), 128u);
    EXPECT_EQ(static_cast<uint8_t*>(reader.getData())[5], 42);
    reader.disconnect();

    // destroy clears the stale name; the old mapping stays usable.
    second.destroy(g.name);
    EXPECT_FALSE(nameExists(g.name));
    // After the unlink the same name leads to a new object. Byte 5 therefore reads 42 through the
    // old mapping and 0 through the new one.
    ASSERT_EQ(second.createNew(g.name, 256), VEL_ERR_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(first.getData())[5], 42);
    EXPECT_EQ(static_cast<uint8_t*>(second.getData())[5], 0);
}

TEST(SharedMemoryPosix, ConnectToUnsizedSegmentIsTryAgainAndLeavesObjectEmpty) {
    NameGuard g{uniqueName()};
    // Creating without ftruncate leaves a size of 0, the state a connector meets when it arrives
    // between the creator's shm_open and ftruncate.
    int fd = shm_open(g.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    SharedMemoryLinux m;
    EXPECT_EQ(m.connectExisting(g.name), VEL_ERR_TRYAGAIN);
    EXPECT_TRUE(m.getName().empty());
    EXPECT_EQ(m.getSize(), 0u);
    EXPECT_EQ(m.getData(), nullptr);
    EXPECT_TRUE(nameExists(g.name)) << "a connector never removes the name";
}

TEST(SharedMemoryPosix, ConnectToMissingNameReportsNotFound) {
    SharedMemoryLinux m;
    EXPECT_EQ(m.connectExisting(uniqueName()), VEL_ERR_NOTFOUND);
}

TEST(SharedMemoryPosix, OnlyTheCreatorRemovesTheNameOnDisconnect) {
    NameGuard g{uniqueName()};
    SharedMemoryLinux creator, other;
    ASSERT_EQ(creator.createNew(g.name, 4096), VEL_ERR_SUCCESS);
    ASSERT_EQ(other.connectExisting(g.name), VEL_ERR_SUCCESS);

    other.disconnect();
    EXPECT_TRUE(nameExists(g.name));
    EXPECT_EQ(other.getData(), nullptr);
    EXPECT_TRUE(other.getName().empty());

    // With the connector gone and the name still present, this call is what removes it.
    creator.disconnect();
    EXPECT_FALSE(nameExists(g.name));
    EXPECT_FALSE(creator.getIsCreator());
    EXPECT_EQ(creator.getSize(), 0u);

    // A second disconnect does nothing, and the object can be used again.
    creator.disconnect();
    // createNew refuses an object that still has a mapping or a descriptor, so success here shows
    // that disconnect cleared both.
    ASSERT_EQ(creator.createNew(g.name, 64), VEL_ERR_SUCCESS);
    EXPECT_TRUE(nameExists(g.name));
}

TEST(SharedMemoryPosix, DestructorRemovesTheCreatorsName) {
    NameGuard g{uniqueName()};
    {
        // The inner scope ends the object's life before the check, with no explicit disconnect.
        SharedMemoryLinux m;
        ASSERT_EQ(m.createNew(g.name, 64), VEL_ERR_SUCCESS);
    }
    EXPECT_FALSE(nameExists(g.name));
}

// The modes are cast from raw numbers up to 0xffffffff, so that unusual values are shown to give
// the POSIX variant and not a null pointer.
TEST(SharedMemoryPosix, FactoryGivesTheManagerVariantOnlyForIndirect) {
    for (uint32_t mode : {0u, 2u, 7u, 0xffffffffu}) {
        auto m = Pelix::createSharedMemory(static_cast<Pelix::SharedMemoryMode>(mode));
        ASSERT_NE(m, nullptr);
        EXPECT_NE(dynamic_cast<SharedMemoryLinux*>(m.get()), nullptr) << mode;
        EXPECT_FALSE(m->getIsCreator());
        EXPECT_EQ(m->getData(), nullptr);
    }
    auto m = Pelix::createSharedMemory(Pelix::SharedMemoryMode::Indirect);
    EXPECT_NE(dynamic_cast<Pelix::SharedMemoryAndroid*>(m.get()), nullptr);
}

TEST(SharedMemoryPosix, SegmentIsOpenToAllWithoutTouchingTheProcessMask) {
    NameGuard g{uniqueName()};
    // A mask of 077 would cut 0666 down to 0600, so the mode checked at the end can only come from
    // the fchmod in createNew.
    mode_t saved = umask(077);
    SharedMemoryLinux m;
    vel_error_t err = m.createNew(g.name, 4096);
    // umask returns the previous mask, so this one call both restores the saved mask and shows
    // whether createNew changed it. It runs before the assertions so that a failure cannot leave
    // 077 in force for later tests.
    mode_t after = umask(saved);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    EXPECT_EQ(after, 077u) << "the process's creation mask must stay as it was";

    struct stat st;
    int fd = shm_open(g.name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(SharedMemoryPosix, ProcessOfAnotherUserMapsTheSegmentReadWrite) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    NameGuard g{uniqueName()};
    mode_t saved = umask(077);
    SharedMemoryLinux m;
    vel_error_t err = m.createNew(g.name, 4096);
    umask(saved);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first, because after setuid the child no longer has the right to
        // change it. The exit codes 2, 3 and 4 tell the parent which step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        int fd = shm_open(g.name.c_str(), O_RDWR, 0);
        if (fd < 0) {
            _exit(3);
        }
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            _exit(4);
        }
        static_cast<uint8_t*>(p)[100] = 0x77;
        // _exit ends the child without running the exit handlers it inherited from the test
        // process.
        _exit(0);
    }
    int status = 0;
    // Waiting for the child ensures that its write has happened before byte 100 is read through
    // the parent's own mapping.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(static_cast<uint8_t*>(m.getData())[100], 0x77);
}

}  // namespace
