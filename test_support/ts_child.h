// Programs a test starts itself: without a shell, standard input from
// /dev/null, and stopped and reaped before the test goes on, with bounded
// waits throughout.
//
// Ownership: a started child is the caller's until wait_program or
// stop_program has reaped it (they set its pid to -1). A child is killed
// when the thread that started it ends (its parent-death signal follows
// that thread, not the process), so a helper thread that starts one keeps
// running until the child is stopped. Threads: the test's; a namespace
// child may use these too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

namespace vek_test {

// The first of the paths that is an executable program, or null.
const char* find_program(std::initializer_list<const char*> paths);

// Where a child's standard output goes: a file (created or truncated), or
// /dev/null when the path is empty. Its standard error goes there too with
// errors_too, and otherwise stays the test's, where failures show.
struct ChildOutput {
    std::string path;
    bool errors_too = false;
};

// Starts argv[0] with argv; its pid, or -1 with the reason in *why.
pid_t start_program(const std::vector<std::string>& argv, const ChildOutput& output = {},
                    std::string* why = nullptr);

// True when the child ended within `limit`: it is reaped, its wait status
// goes to *status and *pid becomes -1.
bool wait_program(pid_t* pid, std::chrono::milliseconds limit, int* status = nullptr);

// Sends `sig`, waits up to `grace` for the end, then kills it; reaps it
// (its wait status to *status) and sets *pid to -1. Nothing when *pid is not
// a child's.
void stop_program(pid_t* pid, int sig, std::chrono::milliseconds grace, int* status = nullptr);

// Runs argv to its end, for at most `limit` (then it is killed), standard
// output discarded; true when it ran and exited with 0.
bool run_program(const std::vector<std::string>& argv,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace vek_test
