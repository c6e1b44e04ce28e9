// The check of the folders on the way to a root that --root names: which
// folders another user could move the service's folders out of, over real
// folders given to other users and groups (root only).
#include <gtest/gtest.h>

#include <endian.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support/ts_temp_dir.h"
#include "vek_manager/vek_root_check_linux.h"

namespace {

// nobody and nogroup on Debian; nogroup is the primary group of nobody,
// sync and _apt, so it is never private.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

constexpr uint32_t kNoId = static_cast<uint32_t>(ACL_UNDEFINED_ID);

// An access ACL of owner rwx, group r-x, others r-x and user `named` rwx
// under `mask`, in the kernel's xattr form (tags as in acl(5), sorted, each
// entry's id -1 but the named user's): the errno of setxattr, 0 on success.
int give_acl(const std::string& path, uid_t named, uint16_t mask) {
    enum : uint16_t {
        kUserObj = 0x01,
        kUser = 0x02,
        kGroupObj = 0x04,
        kMask = 0x10,
        kOther = 0x20
    };
    const struct {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{kUserObj, 07, kNoId},
                   {kUser, 07, named},
                   {kGroupObj, 05, kNoId},
                   {kMask, mask, kNoId},
                   {kOther, 05, kNoId}};
    std::string blob;
    const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
    blob.append(reinterpret_cast<const char*>(&header), sizeof header);
    for (const auto& e : entries) {
        const posix_acl_xattr_entry entry{htole16(e.tag), htole16(e.perm), htole32(e.id)};
        blob.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    return setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0
               ? 0
               : errno;
}

class RootCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "only root can give a folder to another user";
        }
        // <t>/a/b/root with every folder the walks go down to, all root's
        // 0755, and a folder as /tmp is beside it.
        for (const char* folder :
             {"a", "a/b", "a/b/root", "a/b/root/var", "a/b/root/var/lib", "a/b/root/var/lib/vek",
              "a/b/root/var/log", "a/b/root/run", "a/b/root/usr", "a/b/root/usr/lib",
              "a/b/root/usr/lib/vek", "a/b/root/etc", "a/b/root/etc/vek", "tmp"}) {
            make(folder);
        }
        give("tmp", 0, 0, 01777);
    }

    void make(const std::string& folder, mode_t mode = 0755) {
        ASSERT_EQ(mkdir(at(folder).c_str(), 0700), 0) << folder;
        ASSERT_EQ(chmod(at(folder).c_str(), mode), 0) << folder;
    }
    void give(const std::string& folder, uid_t owner, gid_t group, mode_t mode) {
        ASSERT_EQ(chown(at(folder).c_str(), owner, group), 0) << folder;
        ASSERT_EQ(chmod(at(folder).c_str(), mode), 0) << folder;
    }
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0) << name;
    }
    std::string at(const std::string& rel) const { return dir_.at(rel); }

    // Folder (under the test's folder) -> the reason's start.
    std::map<std::string, std::string> problems(const std::string& root,
                                                vek_root_identity who = {0, 0}) {
        std::vector<vek_root_problem> found;
        EXPECT_EQ(vek_root_problems(root.c_str(), who, &found), VEL_ERR_SUCCESS);
        std::map<std::string, std::string> named;
        for (const vek_root_problem& p : found) {
            // Only what the test made: the folders above its own are the
            // machine's, whatever they are.
            if (p.folder.rfind(dir_.path() + "/", 0) != 0) {
                continue;
            }
            const std::string rel = p.folder.substr(dir_.path().size() + 1);
            EXPECT_EQ(named.count(rel), 0u) << rel << " named twice";
            named[rel] = p.why.substr(0, p.why.find(" ("));
        }
        return named;
    }

    vek_test::TempDir dir_;
};

using Named = std::map<std::string, std::string>;

TEST_F(RootCheck, NamesEachFolderOnTheWayThatAnotherUserCouldWriteToOnce) {
    const std::string root = at("a/b/root");
    const struct Case {
        const char* what;
        std::function<void()> make;
        vek_root_identity who;
        Named named;
    } cases[] = {
        {"all root's", [] {}, {0, 0}, {}},
        {"a folder above owned by nobody",
         [&] { give("a", kNobody, 0, 0755); },
         {0, 0},
         {{"a", "belongs to another user"}}},
        {"the service's own user owns it",
         [&] { give("a", kNobody, 0, 0755); },
         {kNobody, kNogroup},
         {}},
        {"writable by others",
         [&] { give("a/b", 0, 0, 0777); },
         {0, 0},
         {{"a/b", "may be written by any user"}}},
        {"writable by others, sticky", [&] { give("a/b", 0, 0, 01777); }, {0, 0}, {}},
        {"writable by another group",
         [&] { give("a/b", 0, kNogroup, 0775); },
         {0, 0},
         {{"a/b", "may be written by its group"}}},
        {"writable by the service's private group", [&] { give("a/b", 0, 0, 0775); }, {0, 0}, {}},
        {"writable by the service's group, which others have as their primary group",
         [&] { give("a/b", 0, kNogroup, 0775); },
         {0, kNogroup},
         {{"a/b", "may be written by its group, which has other users"}}},
        // The walk goes to the installation folder itself, and to the
        // parents only of the others, which have their own checks.
        {"the installation folder and the preferences folder writable by others",
         [&] {
             give("a/b/root/usr/lib/vek", 0, 0, 0777);
             give("a/b/root/var/lib/vek", 0, 0, 0777);
         },
         {0, 0},
         {{"a/b/root/usr/lib/vek", "may be written by any user"}}},
        {"the parents of the preferences, log and run folders",
         [&] {
             give("a/b/root/var/lib", kNobody, 0, 0755);
             give("a/b/root/var/log", kNobody, 0, 0755);
             give("a/b/root/run", kNobody, 0, 0755);
         },
         {0, 0},
         {{"a/b/root/var/lib", "belongs to another user"},
          {"a/b/root/var/log", "belongs to another user"},
          {"a/b/root/run", "belongs to another user"}}},
        // Anyone may add a program or key that is missing there.
        {"a sticky installation folder",
         [&] { give("a/b/root/usr/lib/vek", 0, 0, 01777); },
         {0, 0},
         {{"a/b/root/usr/lib/vek", "may be written by any user"}}},
        {"the installation folder of the service's private group",
         [&] { give("a/b/root/usr/lib/vek", 0, 0, 0775); },
         {0, 0},
         {}},
        {"the configuration folder of another user",
         [&] { give("a/b/root/etc/vek", kNobody, 0, 0755); },
         {0, 0},
         {{"a/b/root/etc/vek", "belongs to another user"}}},
        {"a sticky configuration folder",
         [&] { give("a/b/root/etc/vek", 0, 0, 01777); },
         {0, 0},
         {{"a/b/root/etc/vek", "may be written by any user"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder :
             {"a", "a/b", "a/b/root/usr/lib/vek", "a/b/root/var/lib/vek", "a/b/root/var/lib",
              "a/b/root/var/log", "a/b/root/run", "a/b/root/etc/vek"}) {
            give(folder, 0, 0, 0755);
        }
        c.make();
        EXPECT_EQ(problems(root, c.who), c.named);
    }
}

// With an access ACL the group bits are its mask: `ls` shows rwx for the
// group where it lets a user the ACL names write, whatever the group is.
TEST_F(RootCheck, AFolderWhoseAclLetsAnotherUserWriteIsNamed) {
    const struct Case {
        const char* what;
        uint16_t mask;
        mode_t shows;
        Named named;
    } cases[] = {
        {"nobody may write",
         07,
         0775,
         {{"a/b", "may be written by users or groups its ACL names"}}},
        {"the mask takes write away", 05, 0755, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        give("a/b", 0, 0, 0755);
        const int err = give_acl(at("a/b"), kNobody, c.mask);
        if (err == EOPNOTSUPP) {
            GTEST_SKIP() << "the file system under /tmp has no ACLs";
        }
        ASSERT_EQ(err, 0);
        struct stat st {};
        ASSERT_EQ(stat(at("a/b").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.shows);
        EXPECT_EQ(problems(at("a/b/root")), c.named);
    }
}

// In a sticky folder the owner of a link may remove it and make another
// that leads elsewhere, so it must be root's, the service's user's or the
// folder's owner's.
TEST_F(RootCheck, ALinkOfAnotherUserInAStickyFolderIsNamed) {
    link(at("a/b/root"), "tmp/root");
    const struct Case {
        const char* what;
        uid_t owner;
        Named named;
    } cases[] = {
        {"nobody's",
         kNobody,
         {{"tmp/root",
           "belongs to another user in a sticky folder, who may make another there "
           "that leads elsewhere"}}},
        {"root's", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(lchown(at("tmp/root").c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(problems(at("tmp/root")), c.named);
    }
    // The folder's owner may replace it anyway: naming it tells nothing.
    give("tmp", kNobody, 0, 01777);
    ASSERT_EQ(lchown(at("tmp/root").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(problems(at("tmp/root")), (Named{{"tmp", "belongs to another user"}}));
}

// What another user could move: the service's files everywhere, and the
// programs it runs where the folder is on the way to the installation
// folder, whichever walk met it first.
TEST_F(RootCheck, OnlyTheWayToTheInstallationFolderLeadsToTheProgramsItRuns) {
    give("a", kNobody, 0, 0755);
    give("a/b/root/etc", kNobody, 0, 0755);
    give("a/b/root/var/lib", kNobody, 0, 0755);
    std::vector<vek_root_problem> found;
    ASSERT_EQ(vek_root_problems(at("a/b/root").c_str(), {0, 0}, &found), VEL_ERR_SUCCESS);
    std::map<std::string, bool> programs;
    for (const vek_root_problem& p : found) {
        if (p.folder.rfind(dir_.path() + "/", 0) == 0) {
            programs[p.folder] = p.programs;
        }
    }
    EXPECT_EQ(programs,
              (std::map<std::string, bool>{
                  {at("a"), true}, {at("a/b/root/etc"), false}, {at("a/b/root/var/lib"), false}}));
}

// The service goes on using the root as given, so whoever may replace a
// link on the way may choose its folders too.
TEST_F(RootCheck, FollowsEachLinkFromTheFolderThatHoldsIt) {
    make("links");
    make("links/bad");
    give("links/bad", kNobody, 0, 0755);
    link(at("a/b/root"), "links/bad/to_root");
    link("../a/b", "links/relative");
    link(at("links/bad/to_root"), "links/chain");
    give("a", kNobody, 0, 0755);
    const struct Case {
        const char* root;
        Named named;
    } cases[] = {
        {"links/bad/to_root",
         {{"links/bad", "belongs to another user"}, {"a", "belongs to another user"}}},
        // Relative to the folder that holds it.
        {"links/relative/root", {{"a", "belongs to another user"}}},
        // A link to a link: the second's holder counts too.
        {"links/chain",
         {{"links/bad", "belongs to another user"}, {"a", "belongs to another user"}}},
        // ".." past a link climbs from where the link led, not back up the
        // name as given (which would be links/b/root, missing).
        {"links/relative/../b/root", {{"a", "belongs to another user"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(problems(at(c.root)), c.named);
    }
}

TEST_F(RootCheck, AMissingFolderEndsItsWalkWithoutAProblem) {
    give("a", kNobody, 0, 0755);
    // A folder yet to be made: the one above it that another user owns counts.
    EXPECT_EQ(problems(at("a/new/root")), (Named{{"a", "belongs to another user"}}));
    // A file where a folder should be ends the walk, as a missing one does.
    give("a", 0, 0, 0755);
    ASSERT_EQ(rmdir(at("a/b/root/run").c_str()), 0);
    FILE* file = std::fopen(at("a/b/root/run").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(problems(at("a/b/root")), Named{});
}

TEST_F(RootCheck, ARelativeRootIsWalkedFromTheWorkingFolder) {
    give("a", kNobody, 0, 0755);
    char* was = getcwd(nullptr, 0);
    ASSERT_NE(was, nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const Named named = problems("a/b/root");
    EXPECT_EQ(chdir(was), 0);
    std::free(was);
    EXPECT_EQ(named, (Named{{"a", "belongs to another user"}}));
}

// The machine's own folders are the administrator's: below a root that is
// "/" under any name nothing is walked. The way to it is, as a link to "/"
// in another user's folder would let that user point the service there.
TEST_F(RootCheck, OfARootThatResolvesToTheMachinesRootOnlyTheWayToItIsChecked) {
    give("a", kNobody, 0, 0755);
    link("/", "a/slash");
    link(dir_.path(), "a/b/to_top");
    EXPECT_EQ(problems(at("a/slash")), (Named{{"a", "belongs to another user"}}));
    EXPECT_EQ(problems(at("a/b/to_top/a/b/to_top/a/slash")),
              (Named{{"a", "belongs to another user"}}));
    EXPECT_EQ(problems("/"), Named{});
    std::vector<vek_root_problem> found;
    ASSERT_EQ(vek_root_problems("/", {0, 0}, &found), VEL_ERR_SUCCESS);
    EXPECT_TRUE(found.empty()) << found.front().folder;
}

// Links that lead to each other end the walk after a bounded count.
TEST_F(RootCheck, ALoopOfLinksEndsTheWalk) {
    link(at("a/loop_b"), "a/loop_a");
    link(at("a/loop_a"), "a/loop_b");
    give("a", kNobody, 0, 0755);
    EXPECT_EQ(problems(at("a/loop_a/root")), (Named{{"a", "belongs to another user"}}));
}

}  // namespace
