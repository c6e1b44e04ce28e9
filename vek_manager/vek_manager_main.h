// vekd's entry point: the command line, the log, the event loop and the
// environment, the manager, and the main loop that steps it until SIGINT or
// SIGTERM; then everything goes in reverse order.
//
// Command line (each argument "--name" or "--name=value"; "-h" is --help):
//   --save=true|false  load the stored configuration and save changes (true)
//   --dir=<dir>        working directory (where vek_opts.conf is read)
//   --root=<dir>       the folder the service's folders lie under ("/")
//   --syslog           log to the system log instead of the default log file
//   --lf=<file>        log file ("<logs>/vek_manager.log")
//   --ll=<level>       log level: a number or a level name (Warning)
//   --help             usage and the log levels, on standard output
//   --version          the product's version, on standard output
//
// Exit status: 0 after --help or --version, and when SIGINT or SIGTERM ended
// the service; 1 for a command line it refuses (the message and the usage
// on standard error); 2 when the service cannot start, a --dir it cannot
// change to and a crypto library that does not start included (the reason
// on standard error, and in its log once there is one), so that a
// supervisor sees the failure and tries again.
//
// Ownership: vek_manager_main owns everything it makes and frees it before
// it returns. Threads: the process's main thread; the signal handler only
// clears the running flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t VEK_CMDLINE_TEXT_SIZE = 1024;

struct vek_manager_cmdline {
    int save = -1;  // -1: not given
    bool syslog = false;
    bool dir_given = false;
    char dir[VEK_CMDLINE_TEXT_SIZE] = {};
    bool root_given = false;
    char root[VEK_CMDLINE_TEXT_SIZE] = {};
    bool log_file_given = false;
    char log_file[VEK_CMDLINE_TEXT_SIZE] = {};
    bool log_level_given = false;
    uint32_t log_level = 0;
};

enum vek_cmdline_result : int {
    VEK_CMDLINE_RUN = 0,
    VEK_CMDLINE_HELP = 1,     // the usage (or the version) was printed: exit 0
    VEK_CMDLINE_REFUSED = 2,  // a message and the usage were printed: exit 1
};

// vekd's exit statuses.
constexpr int VEK_EXIT_OK = 0;
constexpr int VEK_EXIT_USAGE = 1;
constexpr int VEK_EXIT_START_FAILED = 2;

// Reads the arguments without acting on them. The usage (with the log
// levels) or the version goes to `out`, messages and the usage after them to
// `err`. A name or value of more than 1023 characters is refused, and so is
// a log level that vel_loglevel_from_string does not take.
vek_cmdline_result vek_manager_parse_cmdline(int argc, const char* const* argv,
                                             vek_manager_cmdline* out, FILE* out_stream,
                                             FILE* err_stream);
void vek_manager_print_usage(FILE* stream, const char* program);
void vek_manager_print_version(FILE* stream);

// The whole service; the process's exit status.
int vek_manager_main(int argc, char** argv);

// True once SIGINT or SIGTERM has asked the service to end: work that keeps
// the main loop waiting (a start-up that waits for an interface) gives up.
bool vek_manager_stop_requested();
