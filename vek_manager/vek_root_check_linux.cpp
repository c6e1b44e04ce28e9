#include "vek_manager/vek_root_check_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "garvel_pdp/device/lock_server_key.h"
#include "platform/vel_process.h"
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

// Where each walk goes under the root: the parents of the service's own
// folders, which have checks of their own, and the installation folder and
// the configuration folder themselves, which have none. In those two anyone
// may add a name that is missing (a companion that is not installed, a key
// not provisioned), so a sticky bit does not make them safe.
struct walk_plan {
    std::string below;
    bool strict;    // the end of the walk gets no sticky exception
    bool programs;  // on the way to the programs the service runs
};

std::vector<walk_plan> walks() {
    std::vector<walk_plan> out;
    for (const char* folder :
         {VEK_PREFERENCES_UNDER_ROOT, VEK_LOGS_UNDER_ROOT, VEK_RUN_UNDER_ROOT}) {
        out.push_back({parent_of(folder), false, false});
    }
    out.push_back({VEK_INSTALL_UNDER_ROOT, true, true});
    out.push_back({LOCK_KEY_FOLDER, true, false});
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

std::string with_facts(const char* problem, const struct stat& st) {
    return problem + vel_osx_ownership_text(st);
}

class root_walk {
  public:
    root_walk(const vek_root_identity& who, std::vector<vek_root_problem>* problems)
        : who_(who), problems_(problems) {}

    // Down the absolute path from "/", as the kernel looks it up.
    void walk(const std::string& path, bool strict, bool programs) {
        struct stat top {};
        if (lstat("/", &top) != 0) {
            return;
        }
        check("/", top, false, programs);
        std::deque<std::string> rest = split(path);
        std::string at = "/";
        struct stat here = top;  // of `at`, which holds the next name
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
                if (lstat(at.c_str(), &here) != 0) {
                    return;
                }
                continue;
            }
            const std::string next = at == "/" ? "/" + name : at + "/" + name;
            struct stat st {};
            if (lstat(next.c_str(), &st) != 0) {
                return;
            }
            if (S_ISLNK(st.st_mode)) {
                check_link(next, st, here, programs);
                std::string target;
                if (++links > kLinkLimit || !read_link(next, &target)) {
                    return;
                }
                const std::deque<std::string> parts = split(target);
                rest.insert(rest.begin(), parts.begin(), parts.end());
                if (target[0] == '/') {
                    at = "/";
                    here = top;
                }
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                return;
            }
            check(next, st, false, programs);
            at = next;
            here = st;
        }
        // Where the walk ended, however it got there.
        if (strict) {
            check(at, here, true, programs);
        }
    }

  private:
    // What a path was found to be, once for each path: a folder walked
    // first where a sticky bit passes is looked at again where none does.
    struct seen {
        size_t problem = SIZE_MAX;  // index in *problems_
        bool visited = false;
        bool strict = false;
        bool programs = false;  // by any walk so far
    };

    void check(const std::string& folder, const struct stat& st, bool strict, bool programs) {
        seen& now = visit(folder, programs);
        if (now.problem != SIZE_MAX || now.strict || (now.visited && !strict)) {
            return;
        }
        now.visited = true;
        now.strict = strict;
        const char* problem = vel_osx_change_problem(folder.c_str(), st, who_.uid, who_.gid,
                                                     !strict, [this] { return private_group(); });
        if (problem != nullptr) {
            now.problem = add(folder, with_facts(problem, st), false, now.programs);
        }
    }

    // In a sticky folder a link's owner may remove it and make another,
    // as may the folder's owner; elsewhere who may write to the folder
    // decides, and the folder is looked at for that.
    void check_link(const std::string& link, const struct stat& st, const struct stat& holder,
                    bool programs) {
        seen& now = visit(link, programs);
        if (now.visited) {
            return;
        }
        now.visited = true;
        if ((holder.st_mode & S_ISVTX) != 0 && !vel_osx_is_ours(st.st_uid, who_.uid) &&
            st.st_uid != holder.st_uid) {
            now.problem = add(link,
                              with_facts("belongs to another user in a sticky folder, who may "
                                         "make another there that leads elsewhere",
                                         st),
                              true, now.programs);
        }
    }

    // The record of a path, its problem now counted on the way to the
    // programs where this walk is.
    seen& visit(const std::string& path, bool programs) {
        seen& record = seen_[path];
        record.programs = record.programs || programs;
        if (record.problem != SIZE_MAX) {
            (*problems_)[record.problem].programs = record.programs;
        }
        return record;
    }

    size_t add(const std::string& path, std::string why, bool link, bool programs) {
        problems_->push_back(vek_root_problem{path, std::move(why), link, programs});
        return problems_->size() - 1;
    }

    bool private_group() {
        if (!private_group_.has_value()) {
            private_group_ = vel_osx_group_is_private(who_.gid, who_.uid);
        }
        return *private_group_;
    }

    const vek_root_identity who_;
    std::vector<vek_root_problem>* problems_;
    std::map<std::string, seen> seen_;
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
        // The machine's installation folder lies below it.
        walk.walk(base, false, true);
        return VEL_ERR_SUCCESS;
    }
    for (const walk_plan& plan : walks()) {
        walk.walk(base + "/" + plan.below, plan.strict, plan.programs);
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
                "%s: %s %s, on the way to the service's folders under %s, %s: another user "
                "could move the service's files%s\n",
                "vek_check_root", problem.link ? "link" : "folder", problem.folder.c_str(), root,
                problem.why.c_str(), problem.programs ? " and the programs it runs" : "");
    }
    return problems.empty() ? VEL_ERR_SUCCESS : VEL_ERR_ACCES;
}
