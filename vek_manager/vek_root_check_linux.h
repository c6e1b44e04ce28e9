// The folders on the way to the service's folders under a root that --root
// names: every folder from / down to the parents of the preferences, log
// and run folders, and down to the installation folder and the
// configuration folder (<root>/etc/vek, the lock key and the enrolment
// file) themselves. A user who owns one of them, or may write to it, can
// rename what lies in it aside and put other folders there: the service
// would keep its files, and run its engine and companions, from where that
// user chose. The service's own folders have their own checks
// (vek_own_folder_linux.h), and a program of another user's is not run
// (vel_osx_program_problem); this is for the way to them, and only says
// what it finds: the start goes on.
//
// Threads: the main thread at start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/vel_error.h"
#include "platform/vel_log.h"

// Whom a folder on the way may belong to: root or `uid`. Writable by its
// group only where that group is `gid`, no user but root and `uid` is in it
// (as with a private group under umask 002) and the folder carries no
// access ACL (whose mask the group bits then are); by others or any other
// group only with the sticky bit, which the installation and configuration
// folders themselves do not get: anyone may add the program or key that is
// missing there. A link in a sticky folder must be root's, `uid`'s or the
// folder's owner's: its owner may remove it and make another that leads
// elsewhere.
struct vek_root_identity {
    uid_t uid;
    gid_t gid;
};

struct vek_root_problem {
    std::string folder;  // or the link, as the walk reached it, each link before it resolved
    std::string why;     // "belongs to another user (owner N, group G, mode M)", ...
    bool link;           // a link in a sticky folder, not a folder
    bool programs;       // on the way to the installation folder, by any walk
};

// Every folder and link on the way to the service's folders under `root`
// (a relative one under the working folder) that fails the terms above,
// each once, in the order met. Each link met, in the root as given or
// below it, is followed from the folder that holds it, so that folder is on
// the way too. A missing folder ends its walk: its parent, already walked, decides
// who may make it. So does what cannot be looked at, or is neither a
// folder nor a link. Of a root that resolves to "/", only the way to it is
// walked (a link to "/" is followed from its holder), not the machine's
// folders below it. SUCCESS, or the system's error when the working folder
// cannot be named.
vel_error_t vek_root_problems(const char* root, const vek_root_identity& who,
                              std::vector<vek_root_problem>* problems);

// vek_root_problems for the service's user and effective group, each
// problem logged at Warning (another user "could move the service's files",
// and " and the programs it runs" on the way to the installation folder):
// ACCES when there is one, else what vek_root_problems gave (an error
// logged at Warning as well).
vel_error_t vek_check_root(const char* root, _vel_log* log);
