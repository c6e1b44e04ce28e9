/*
 * Tries to bind a UDP socket to the loopback port and, only if the address is in use, walks /proc
 * for a process that could be behind it. The match rests on program name, parent and network
 * namespace, not on the socket itself, so the pid is a likely holder rather than a proven one. The
 * probe socket is closed before the walk, so the port is not reserved for the caller.
 */
#include "vek_manager/assistant/engine_port_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vel_process.h"

namespace Vek::Assistant {

namespace {

// The network namespace of a process, as the link /proc shows for it.
std::string netNamespace(const char* pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/ns/net", pid);
    char target[128];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

pid_t findLeftover(const char* program, pid_t self) {
    const std::string own = netNamespace("self");
    DIR* proc = opendir("/proc");
    // An unreadable namespace gives an empty string, so with an empty own value such processes
    // would compare equal below.
    if (proc == nullptr || own.empty()) {
        if (proc != nullptr) {
            closedir(proc);
        }
        return 0;
    }
    pid_t found = 0;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || end == entry->d_name || *end != '\0' || pid == self) {
            continue;
        }
        char name[128];
        size_t length = sizeof name;
        pid_t parent = 0;
        if (vel_osx_get_process_name_from_pid(name, &length, static_cast<pid_t>(pid)) !=
                VEL_ERR_SUCCESS ||
            std::strcmp(name, program) != 0 ||
            vel_osx_get_parent_pid_from_child_pid(static_cast<pid_t>(pid), &parent) !=
                VEL_ERR_SUCCESS ||
            parent == self || netNamespace(entry->d_name) != own) {
            continue;
        }
        found = static_cast<pid_t>(pid);
        break;
    }
    closedir(proc);
    return found;
}

}  // namespace

bool enginePortTaken(uint16_t port, const char* program, pid_t self, pid_t* holder) {
    *holder = 0;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only EADDRINUSE counts as taken; errno is read here because close could overwrite it.
    const bool taken =
        bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
    close(fd);
    if (taken) {
        *holder = findLeftover(program, self);
    }
    return taken;
}

}  // namespace Vek::Assistant
