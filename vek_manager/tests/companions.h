// Stand-ins for the companion programs, which are not part of the service:
// small shell scripts installed under the programs' own names in a test's
// installation folder. Each launch appends its pid and its command line to
// "<name>.calls" beside it and does what "<name>.mode" said when it began:
// "exit" ends at once with status 3, "ignore-term" runs on with SIGTERM
// ignored, anything else (or no file) runs until SIGTERM. A running
// stand-in is one process (the shell execs sleep), so a signal sent to the
// pid the service recorded reaches it, and SIGKILL leaves nothing behind.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/ts_child.h"
#include "test_support/ts_wait.h"

namespace vek_manager_test {

class Companions {
  public:
    struct Call {
        pid_t pid = 0;
        std::vector<std::string> argv;
    };

    static constexpr const char* kNames[] = {"ptp", "ulka", "halvex_server"};

    // Installs all three in the folder (which must exist).
    explicit Companions(std::string folder) : folder_(std::move(folder)) {
        for (const char* name : kNames) {
            install(name);
        }
    }

    void install(const std::string& name) const {
        const std::string path = folder_ + "/" + name;
        std::ofstream script(path, std::ios::trunc);
        script << "#!/bin/sh\n"
                  "here=${0%/*}\n"
                  "name=${0##*/}\n"
                  "mode=$(cat \"$here/$name.mode\" 2>/dev/null)\n"
                  "[ \"$mode\" = ignore-term ] && trap '' TERM\n"
                  // Recorded once the mode holds, so that a test that saw the
                  // record may rely on it.
                  "{ printf '%s' \"$$\"; for a in \"$0\" \"$@\"; do printf '\\037%s' \"$a\"; done; "
                  "printf '\\n'; } >> \"$here/$name.calls\"\n"
                  "[ \"$mode\" = exit ] && exit 3\n"
                  "exec sleep 300\n";
        script.close();
        chmod(path.c_str(), 0755);
    }
    void remove(const std::string& name) const { unlink((folder_ + "/" + name).c_str()); }
    void set_mode(const std::string& name, const std::string& mode) const {
        std::ofstream(folder_ + "/" + name + ".mode", std::ios::trunc) << mode;
    }

    // The launches recorded whole: the script writes a record in several
    // writes, so a line without its newline yet is still being written.
    std::vector<Call> calls(const std::string& name) const {
        std::vector<Call> out;
        std::ifstream file(folder_ + "/" + name + ".calls");
        std::stringstream whole;
        whole << file.rdbuf();
        std::string text = whole.str();
        const size_t last = text.rfind('\n');
        text.resize(last == std::string::npos ? 0 : last + 1);
        std::stringstream records(text);
        std::string line;
        while (std::getline(records, line)) {
            Call call;
            std::stringstream fields(line);
            std::string field;
            bool first = true;
            while (std::getline(fields, field, '\037')) {
                if (first) {
                    call.pid = static_cast<pid_t>(std::stol(field));
                    first = false;
                } else {
                    call.argv.push_back(field);
                }
            }
            out.push_back(call);
        }
        return out;
    }
    // Until the program has recorded `count` launches.
    bool wait_for_calls(const std::string& name, size_t count,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        return vek_test::wait_until([&] { return calls(name).size() >= count; }, limit,
                                    std::chrono::milliseconds(5));
    }

    // A process that has not ended (a zombie has ended).
    static bool alive(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (pid <= 0 || !std::getline(stat, text)) {
            return false;
        }
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }

    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
};

// The children of `parent` (this process by default) running the program
// `comm` (any program for an empty one), by pid; zombies are not counted,
// as they have ended.
inline std::vector<pid_t> children_named(const std::string& comm, pid_t parent = getpid()) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return out;
    }
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (pid <= 0 || !std::getline(stat, text)) {
            continue;
        }
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) {
            continue;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const char state = text[close + 2];
        const pid_t of = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
        if ((comm.empty() || name == comm) && of == parent && state != 'Z') {
            out.push_back(pid);
        }
    }
    closedir(proc);
    return out;
}

// The children of `parent` running `comm`, once there is one, waited for at
// most `limit`; empty when none came.
inline std::vector<pid_t> wait_for_children_named(
    const std::string& comm, pid_t parent,
    std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::vector<pid_t> found;
    vek_test::wait_until(
        [&] {
            found = children_named(comm, parent);
            return !found.empty();
        },
        limit, std::chrono::milliseconds(20));
    return found;
}

// Another program holding a lock file: util-linux's flock, locking the file
// for a shell that sleeps. Only flock holds it (--close keeps the lock's
// descriptor from the shell), so the lock is free once flock is reaped,
// not only once a shell that was asked to end has got round to it; ending
// the shell ends flock. Skip when flock() is null: util-linux lacks it.
class LockHolder {
  public:
    static const char* flock() { return vek_test::find_program({"/usr/bin/flock", "/bin/flock"}); }

    LockHolder(const std::string& path, const std::string& pid_file) : pid_file_(pid_file) {
        flock_ = vek_test::start_program({flock(), "--exclusive", "--close", path, "/bin/sh",
                                          "-c", "echo $$ > " + pid_file + "; exec sleep 60"});
        vek_test::wait_until([&] { return sleeper() > 0; }, std::chrono::seconds(5));
    }
    ~LockHolder() {
        if (sleeper() > 0) {
            ::kill(sleeper(), SIGTERM);
        }
        vek_test::stop_program(&flock_, SIGTERM, std::chrono::seconds(2));
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Holding the lock.
    bool ok() { return flock_ > 0 && sleeper() > 0; }

  private:
    pid_t sleeper() {
        std::ifstream in(pid_file_);
        long pid = 0;
        return (in >> pid) ? static_cast<pid_t>(pid) : 0;
    }

    std::string pid_file_;
    pid_t flock_ = -1;
};

}  // namespace vek_manager_test
