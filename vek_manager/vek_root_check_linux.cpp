#include "vek_manager/vek_root_check_linux.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "vek_manager/vek_manager_config.h"

namespace {

// As the kernel's own bound on links in one lookup: past it the service's
// own opens fail anyway.
constexpr int kLinkLimit = 40;

std::deque<std::string> split(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::string parent_of(const std::string& folder) {
    const size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// The folders each walk goes down to, under the root: the parents of the
// service's own folders, which have checks of their own, and the
// installation folder itself, which has none.
std::vector<std::string> walks() {
    std::vector<std::string> out;
    for (const char* folder :
         {VEK_PREFERENCES_UNDER_ROOT, VEK_LOGS_UNDER_ROOT, VEK_RUN_UNDER_ROOT}) {
        out.push_back(parent_of(folder));
    }
    out.emplace_back(VEK_INSTALL_UNDER_ROOT);
    return out;
}

bool read_link(const std::string& link, std::string* target) {
    char text[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), text, sizeof text);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text) {
        return false;
    }
    target->assign(text, static_cast<size_t>(length));
    return true;
}

// A user that counts as none other: root, who may write anywhere, or the
// service's own.
bool is_ours(uid_t uid, uid_t service) {
    return uid == 0 || uid == service;
}

// No user but root and `uid` is in the group: none in its member list, and
// none with it as primary group. False when the group cannot be looked up.
bool group_is_private(gid_t gid, uid_t uid) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 24)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return false;
    }
    std::vector<std::string> members;
    for (char** name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
        members.emplace_back(*name);
    }
    std::vector<char> user_buffer(16384);
    struct passwd user {};
    struct passwd* user_found = nullptr;
    for (const std::string& name : members) {
        if (getpwnam_r(name.c_str(), &user, user_buffer.data(), user_buffer.size(), &user_found) !=
                0 ||
            user_found == nullptr || !is_ours(user.pw_uid, uid)) {
            return false;
        }
    }
    // A list that cannot be read to its end may hold another user.
    bool alone = false;
    setpwent();
    for (;;) {
        const int err = getpwent_r(&user, user_buffer.data(), user_buffer.size(), &user_found);
        if (err != 0 || user_found == nullptr) {
            alone = err == ENOENT;
            break;
        }
        if (user.pw_gid == gid && !is_ours(user.pw_uid, uid)) {
            break;
        }
    }
    endpwent();
    return alone;
}

class root_walk {
  public:
    root_walk(const vek_root_identity& who, std::vector<vek_root_problem>* problems)
        : who_(who), problems_(problems) {}

    // Down the absolute path from "/", as the kernel looks it up.
    void walk(const std::string& path) {
        struct stat st {};
        if (lstat("/", &st) != 0) {
            return;
        }
        check("/", st);
        std::deque<std::string> rest = split(path);
        std::string at = "/";
        int links = 0;
        while (!rest.empty()) {
            const std::string name = rest.front();
            rest.pop_front();
            if (name == ".") {
                continue;
            }
            if (name == "..") {
                // `at` holds no link, so its parent is the one already walked.
                at = parent_of(at);
                continue;
            }
            const std::string next = at == "/" ? "/" + name : at + "/" + name;
            if (lstat(next.c_str(), &st) != 0) {
                return;
            }
            if (S_ISLNK(st.st_mode)) {
                std::string target;
                if (++links > kLinkLimit || !read_link(next, &target)) {
                    return;
                }
                const std::deque<std::string> parts = split(target);
                rest.insert(rest.begin(), parts.begin(), parts.end());
                if (target[0] == '/') {
                    at = "/";
                }
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                return;
            }
            check(next, st);
            at = next;
        }
    }

  private:
    void check(const std::string& folder, const struct stat& st) {
        if (!checked_.insert(folder).second) {
            return;
        }
        const char* problem = nullptr;
        if (!is_ours(st.st_uid, who_.uid)) {
            problem = "belongs to another user";
        } else if ((st.st_mode & S_ISVTX) != 0) {
            // Others may add names, but only rename or remove their own.
        } else if ((st.st_mode & S_IWOTH) != 0) {
            problem = "may be written by any user";
        } else if ((st.st_mode & S_IWGRP) != 0 && !(st.st_gid == who_.gid && private_group())) {
            problem = st.st_gid == who_.gid ? "may be written by its group, which has other users"
                                            : "may be written by its group";
        }
        if (problem == nullptr) {
            return;
        }
        char text[200];
        std::snprintf(text, sizeof text, "%s (owner %u, group %u, mode %04o)", problem,
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                      static_cast<unsigned>(st.st_mode & 07777));
        problems_->push_back(vek_root_problem{folder, text});
    }

    bool private_group() {
        if (!private_group_.has_value()) {
            private_group_ = group_is_private(who_.gid, who_.uid);
        }
        return *private_group_;
    }

    const vek_root_identity who_;
    std::vector<vek_root_problem>* problems_;
    std::set<std::string> checked_;
    std::optional<bool> private_group_;
};

}  // namespace

vel_error_t vek_root_problems(const char* root, const vek_root_identity& who,
                              std::vector<vek_root_problem>* problems) {
    if (root == nullptr || root[0] == '\0' || problems == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    problems->clear();
    // Distributions give /var/log and others to a group: the machine's own
    // folders are the administrator's to keep. The way to a root that leads
    // there is still walked: a link to "/" in a folder of another user's
    // would let that user point the service at the machine's folders.
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(root, nullptr), &std::free);
    const bool machine = resolved != nullptr && std::string(resolved.get()) == "/";
    std::string base = root;
    if (root[0] != '/') {
        const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
        if (cwd == nullptr) {
            return vel_error_from_last_system_error();
        }
        base = std::string(cwd.get()) + "/" + root;
    }
    root_walk walk(who, problems);
    if (machine) {
        walk.walk(base);
        return VEL_ERR_SUCCESS;
    }
    for (const std::string& below : walks()) {
        walk.walk(base + "/" + below);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_check_root(const char* root, _vel_log* log) {
    std::vector<vek_root_problem> problems;
    const vel_error_t err =
        vek_root_problems(root, vek_root_identity{geteuid(), getegid()}, &problems);
    if (err != VEL_ERR_SUCCESS) {
        char text[VEL_ERROR_MESSAGE_SIZE];
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: the folders above %s cannot be checked: %s\n",
                "vek_check_root", root != nullptr ? root : "(null)", vel_error_message(err, text));
        return err;
    }
    for (const vek_root_problem& problem : problems) {
        vel_log(log, VEL_LOGLEVEL_WARNING,
                "%s: folder %s, on the way to the service's folders under %s, %s: another user "
                "could move the service's files and the programs it runs\n",
                "vek_check_root", problem.folder.c_str(), root, problem.why.c_str());
    }
    return problems.empty() ? VEL_ERR_SUCCESS : VEL_ERR_ACCES;
}
