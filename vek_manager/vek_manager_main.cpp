#include "vek_manager/vek_manager_main.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_filesys.h"
#include "platform/vel_log.h"
#include "platform/vel_process.h"
#include "platform/vel_time.h"
#include "platform/vel_util.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_manager_log_file.h"
#include "vek_manager/vek_manager_platform_linux.h"
#include "vek_manager/vek_own_folder_linux.h"
#include "vek_manager/vek_prefs.h"
#include "vek_manager/vek_root_check_linux.h"
#include "vek_product_version.h"

namespace {

constexpr const char* kLogPrefix = "vek_manager";

// Set from the handler, which may run on any thread of the process (the
// libraries' own threads do not block the signals), and read by the loop:
// an atomic, lock-free so that the handler may store it.
std::atomic<int> g_running{1};
static_assert(std::atomic<int>::is_always_lock_free);

void signal_handler(int) {
    g_running = 0;
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the step's wait ends at the signal, so the loop sees the
    // flag at once instead of after the wait.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// "--name[=value]": the name up to the first '=', the value all the rest
// with blanks at both ends dropped (a folder may have a blank inside its
// name). False when either is too long.
bool split_argument(const char* arg, char* name, char* value, bool* has_value) {
    static constexpr const char* kBlanks = " \t\n\r\v\f";
    const char* body = arg + 2;
    const char* equals = std::strchr(body, '=');
    const size_t name_length = equals != nullptr ? static_cast<size_t>(equals - body)
                                                 : std::strlen(body);
    if (name_length == 0 || name_length >= VEK_CMDLINE_TEXT_SIZE) {
        return false;
    }
    std::memcpy(name, body, name_length);
    name[name_length] = 0;
    *has_value = false;
    value[0] = 0;
    if (equals == nullptr) {
        return true;
    }
    const char* start = equals + 1;
    start += std::strspn(start, kBlanks);
    size_t length = std::strlen(start);
    while (length > 0 && std::strchr(kBlanks, start[length - 1]) != nullptr) {
        --length;
    }
    if (length >= VEK_CMDLINE_TEXT_SIZE) {
        return false;
    }
    std::memcpy(value, start, length);
    value[length] = 0;
    *has_value = length > 0;
    return true;
}

vek_cmdline_result refuse(FILE* err, const char* program, const char* format, const char* a,
                          const char* b = nullptr) {
    std::fprintf(err, format, a, b);
    vek_manager_print_usage(err, program);
    return VEK_CMDLINE_REFUSED;
}

bool copy_text(char* field, const char* value) {
    return vel_strlcpy(field, value, VEK_CMDLINE_TEXT_SIZE) < VEK_CMDLINE_TEXT_SIZE;
}

}  // namespace

bool vek_manager_stop_requested() {
    return g_running == 0;
}

void vek_manager_print_usage(FILE* stream, const char* program) {
    std::fprintf(stream, "Usage: %s <options>\n", program != nullptr ? program : "vekd");
    std::fputs("General options:\n", stream);
    std::fputs("  --save=true|false  Specify whether or not to load/save config\n", stream);
    std::fputs("  --dir=<dir>        Specify working directory\n", stream);
    std::fputs("  --root=<dir>       Specify the folder the service's folders lie under\n",
               stream);
    std::fputs("  --syslog           Log to syslog\n", stream);
    std::fputs("  --lf=<log_file>    Specify the log file name\n", stream);
    std::fputs("  --ll=<log_level>   Specify an Velmorin compatible log level\n", stream);
    std::fputs("  --help             Display usage\n", stream);
    std::fputs("  --version          Display the version\n", stream);
    std::fputs("Log levels for --ll, by name or number (default Warning):\n", stream);
    for (vel_loglevel level = VEL_LOGLEVEL_NONE; level < VEL_LOGLEVEL_UNDEF; ++level) {
        std::fprintf(stream, "  %u %s\n", level, VEL_LOGLEVEL_STRINGS[level]);
    }
}

void vek_manager_print_version(FILE* stream) {
    std::fprintf(stream, "vekd (vek) %s\n", VEK_VERSION_TEXT);
}

vek_cmdline_result vek_manager_parse_cmdline(int argc, const char* const* argv,
                                             vek_manager_cmdline* out, FILE* out_stream,
                                             FILE* err_stream) {
    *out = vek_manager_cmdline{};
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "vekd";
    char name[VEK_CMDLINE_TEXT_SIZE];
    char value[VEK_CMDLINE_TEXT_SIZE];
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        if (std::strcmp(arg, "-h") == 0) {
            vek_manager_print_usage(out_stream, program);
            return VEK_CMDLINE_HELP;
        }
        if (std::strncmp(arg, "--", 2) != 0) {
            return refuse(err_stream, program, "Unknown arg format: %s\n", arg);
        }
        bool has_value = false;
        if (!split_argument(arg, name, value, &has_value)) {
            return refuse(err_stream, program, "Unknown arg: %s\n", arg);
        }
        if (std::strcmp(name, "help") == 0) {
            vek_manager_print_usage(out_stream, program);
            return VEK_CMDLINE_HELP;
        }
        if (std::strcmp(name, "version") == 0) {
            vek_manager_print_version(out_stream);
            return VEK_CMDLINE_HELP;
        }
        if (std::strcmp(name, "syslog") == 0) {
            if (has_value || std::strchr(arg, '=') != nullptr) {
                return refuse(err_stream, program, "Unknown arg: %s\n", arg);
            }
            out->syslog = true;
            continue;
        }
        const bool known = std::strcmp(name, "save") == 0 || std::strcmp(name, "dir") == 0 ||
                           std::strcmp(name, "root") == 0 || std::strcmp(name, "lf") == 0 ||
                           std::strcmp(name, "ll") == 0;
        if (!known || !has_value) {
            return refuse(err_stream, program, "Unknown arg: %s\n", arg);
        }
        if (std::strcmp(name, "save") == 0) {
            if (std::strcmp(value, "true") == 0) {
                out->save = 1;
            } else if (std::strcmp(value, "false") == 0) {
                out->save = 0;
            } else {
                return refuse(err_stream, program, "Illegal value '%s' for option '%s'\n", value,
                              name);
            }
        } else if (std::strcmp(name, "dir") == 0) {
            out->dir_given = copy_text(out->dir, value);
        } else if (std::strcmp(name, "root") == 0) {
            out->root_given = copy_text(out->root, value);
        } else if (std::strcmp(name, "lf") == 0) {
            out->log_file_given = copy_text(out->log_file, value);
        } else {
            out->log_level = vel_loglevel_from_string(value);
            if (out->log_level == VEL_LOGLEVEL_UNDEF) {
                return refuse(err_stream, program, "Illegal value '%s' for option '%s'\n", value,
                              name);
            }
            out->log_level_given = true;
        }
    }
    return VEK_CMDLINE_RUN;
}

namespace {

// The service's hold on its preferences folder, for its life: released
// after everything else (the kernel releases it too when the process ends
// in any other way), and its pid with it.
struct folder_hold {
    int fd = -1;
    ~folder_hold() { vek_prefs_release_folder(&fd); }
};

// The errnos of the hold's calls that end the start, as the process or the
// machine is short of what any start needs (a second service let in this
// way went on to truncate the running one's log); a supervisor's retry may
// find room. None of them is another user's to bring about. Every other
// errno lets the service start without the lock: a failing, full or
// read-only disk, or a file system that keeps no locks, must not keep it
// from running the card.
bool hold_failure_ends_the_start(int sys_error) {
    switch (sys_error) {
        case EMFILE:  // the service's own descriptor limit
        case ENFILE:  // the system's file table is full; a privileged process never gets it
        case ENOMEM:  // the kernel is out of memory (a local flock's shortage included)
            return true;
        default:
            return false;
    }
}

// The parts made by main, each freed on the way out only if it was made.
struct service {
    _vel_log* log = nullptr;
    FILE* log_file = nullptr;
    vel_event_loop* loop = nullptr;
    vel_env* env = nullptr;
    vek_manager* manager = nullptr;
    bool initialised = false;

    ~service() {
        if (manager != nullptr) {
            if (initialised) {
                vek_manager_stop(manager);
            }
            vek_manager_terminate(manager);
            vek_manager_delete(manager);
        }
        if (env != nullptr) {
            vel_env_release(env);
        }
        if (loop != nullptr) {
            vel_event_loop_delete(loop);
        }
        if (log != nullptr) {
            vel_log_delete(log);
        }
        if (log_file != nullptr) {
            std::fclose(log_file);
        }
        vel_platform_shutdown();
    }
};

// The log's sinks: the system log with --syslog, else the log file (the
// default one in the log folder unless --lf names another); stderr when the
// file cannot be opened. The log folder is made and checked here, whatever
// --lf and --syslog say, as the engine's and the companions' logs go there
// too: a folder another user owns would let that user point a log at any
// file the service may write. True when it passed. A start that does not
// hold the preferences folder appends to its log, which another service may
// be writing.
bool open_log(service* s, const vek_manager_cmdline& cmdline, const vek_manager_config& settings,
              bool held) {
    char file_name[VEK_PATH_SIZE] = {};
    if (cmdline.syslog) {
        vel_log_set_threshold(s->log, VEL_LOG_SINK_SYSLOG, settings.log_level);
    }
    // Until the file is open, whatever keeps it from opening is told on stderr.
    vel_log_set_threshold(s->log, VEL_LOG_SINK_STDERR, settings.log_level);
    const char* folder = vek_manager_platform_get_log_path();
    const bool folder_ok = vek_make_own_folder(folder, "log", s->log, 0755) == VEL_ERR_SUCCESS;
    if (cmdline.log_file_given) {
        vel_strlcpy(file_name, cmdline.log_file, sizeof file_name);
    } else if (!cmdline.syslog) {
        if (settings.timestamp_logs != 0) {
            vel_utime now{};
            vel_utime_get_for_timing(&now);
            std::snprintf(file_name, sizeof file_name, "%s/%s_%ld.log", folder, kLogPrefix,
                          static_cast<long>(now.seconds));
        } else {
            std::snprintf(file_name, sizeof file_name, "%s/%s.log", folder, kLogPrefix);
        }
    }
    std::string why;
    vel_error_t err = VEL_ERR_SUCCESS;
    if ((folder_ok || cmdline.log_file_given) && file_name[0] != 0) {
        s->log_file = vek_manager_log_file_open(
            file_name, VEK_MANAGER_LOG_LIMIT, held ? VEK_MANAGER_LOG_ROTATE : VEK_MANAGER_LOG_APPEND,
            &err, &why);
    }
    if (s->log_file != nullptr) {
        vel_log_set_threshold(s->log, VEL_LOG_SINK_STDERR, VEL_LOGLEVEL_NONE);
        vel_log_set_stream(s->log, s->log_file);
        vel_log_set_threshold(s->log, VEL_LOG_SINK_STREAM, settings.log_level);
    } else {
        std::printf("WARNING: Unable to open log file %s\n", file_name);
        std::fflush(stdout);
        if (!why.empty()) {
            vel_log(s->log, VEL_LOGLEVEL_ERROR, "%s: log file %s refused: %s\n", "main",
                    file_name, why.c_str());
        }
    }
    vel_log_set_all_timestamping(s->log, 1);
    return folder_ok;
}

// What went wrong while the service started, for standard error as well as
// the log: a supervisor shows a failed start with its output, and the log
// file is not where a user who started vekd by hand looks first. The error
// lines are held until start-up has ended and printed only when it failed,
// so that errors the service starts in spite of stay in the log alone.
struct startup_errors {
    static constexpr size_t kLimit = 8192;
    std::string text;

    static void collect(_vel_log* log, const char*, vel_loglevel level, const char* line,
                        size_t length) {
        auto* self = static_cast<startup_errors*>(vel_log_get_custom_context(log));
        if (self == nullptr || level != VEL_LOGLEVEL_ERROR || line == nullptr ||
            self->text.size() + length + 8 > kLimit) {
            return;
        }
        self->text.append("vekd: ").append(line, length);
        if (self->text.back() != '\n') {
            self->text.push_back('\n');
        }
    }
};

// Points the log's custom sink at `errors` until stop_collecting, unless the
// log's own errors reach standard error anyway (no log file could be opened).
void collect_errors(_vel_log* log, startup_errors* errors) {
    if (vel_log_threshold(log, VEL_LOG_SINK_STDERR) >= VEL_LOGLEVEL_ERROR) {
        return;
    }
    vel_log_set_custom_context(log, errors);
    vel_log_set_custom_fn(log, startup_errors::collect);
    vel_log_set_timestamping(log, VEL_LOG_SINK_CUSTOM, 0);
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_ERROR);
}

void stop_collecting(_vel_log* log) {
    vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_NONE);
    vel_log_set_custom_fn(log, nullptr);
    vel_log_set_custom_context(log, nullptr);
}

// Start-up, then the main loop until a signal; false when the service could
// not start (what stopped it is logged).
bool start(service* s, const vek_manager_config& settings, bool held) {
    char text[513];
    vel_error_t err = vel_event_loop_new(&s->loop);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log, VEL_LOGLEVEL_ERROR, "Error creating vek manager loop: %s\n",
                vel_error_message(err, text));
        return false;
    }
    err = vel_env_setup_internal(&s->env, s->log, s->loop);
    if (err != VEL_ERR_SUCCESS) {
        s->env = nullptr;
        vel_log(s->log, VEL_LOGLEVEL_ERROR, "Error creating env: %s\n",
                vel_error_message(err, text));
        return false;
    }
    err = vek_manager_new(s->env, &s->manager);
    if (err != VEL_ERR_SUCCESS) {
        s->manager = nullptr;
        vel_log(s->log, VEL_LOGLEVEL_ERROR, "Error creating VEK manager: %s\n",
                err == VEL_ERR_NOMEMORY ? "NO MEMORY" : vel_error_message(err, text));
        return false;
    }
    err = vek_manager_initialise(s->manager, &settings);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log, VEL_LOGLEVEL_ERROR, "Error initialising VEK manager: %s\n",
                vel_error_message(err, text));
        return false;
    }
    s->initialised = true;
    // Saves that a kill cut short left their temporaries. Removed only with
    // the folder held, so that a second service never takes a running one's
    // temporary before its rename; and before anything is read or saved.
    (void)vek_prefs_remove_unfinished_saves(s->log, held);
    err = vek_manager_start(s->manager);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log, VEL_LOGLEVEL_ERROR, "Error starting VEK manager: %s\n",
                vel_error_message(err, text));
        return false;
    }
    return true;
}

// The service's exit status. `unheld` says why the preferences folder is
// not held, `unnamed` why its lock file does not name this service (each
// empty when all is well).
int run(service* s, const vek_manager_cmdline& cmdline, vek_manager_config settings,
        const std::string& override_refused, const std::string& unheld,
        const std::string& unnamed) {
    // From the start, so that a SIGTERM while the service starts up still
    // ends it through the orderly shut-down.
    install_signal_handlers();
    // The main thread starts every child and lives as long as the service:
    // a service killed outright takes its companion programs and its
    // engine with it, instead of leaving them holding their ports.
    vel_osx_set_child_parent_death_signal(SIGTERM);
    vel_platform_startup();
    s->log = vel_log_new();
    if (s->log == nullptr) {
        std::fprintf(stderr, "Error creating vek manager log: NO MEMORY\n");
        return VEK_EXIT_START_FAILED;
    }
    vel_log_set_all_thresholds(s->log, VEL_LOGLEVEL_NONE);
    settings.log_folder_ok = open_log(s, cmdline, settings, unheld.empty()) ? 1 : 0;
    // Under a root of its own, a folder above the service's could let
    // another user swap them, and the programs it runs, for others.
    if (cmdline.root_given) {
        (void)vek_check_root(cmdline.root, s->log);
    }
    startup_errors errors;
    collect_errors(s->log, &errors);
    if (!unheld.empty()) {
        vel_log(s->log, VEL_LOGLEVEL_WARNING,
                "%s: the preferences folder is not held, so a second vekd on these folders is "
                "not kept out: %s\n",
                "main", unheld.c_str());
    }
    if (!unnamed.empty()) {
        vel_log(s->log, VEL_LOGLEVEL_WARNING,
                "%s: the preferences folder is held, but its lock file does not name this "
                "service, so a stop by that file does not find it: %s\n",
                "main", unnamed.c_str());
    }
    if (!override_refused.empty()) {
        vel_log(s->log, VEL_LOGLEVEL_ERROR, "%s: %s\n", "main", override_refused.c_str());
    }
    const bool started = start(s, settings, unheld.empty());
    stop_collecting(s->log);
    if (!started) {
        std::fputs(errors.text.c_str(), stderr);
        std::fprintf(stderr, "vekd: the service could not start%s\n",
                     s->log_file != nullptr ? " (its log says more)" : "");
        std::fflush(stderr);
        return VEK_EXIT_START_FAILED;
    }
    const vel_utime wait{1, 0};
    while (g_running != 0) {
        vek_manager_step(s->manager, &wait);
    }
    vel_log(s->log, VEL_LOGLEVEL_NOTICE, "%s: stopping\n", "main");
    return VEK_EXIT_OK;
}

}  // namespace

int vek_manager_main(int argc, char** argv) {
    // Before anything opens a file or a socket: one started with 0, 1 or 2
    // closed would get them there, and write its output into them.
    const vel_error_t standard = vel_osx_hold_standard_descriptors();
    if (standard != VEL_ERR_SUCCESS) {
        char why[VEL_ERROR_MESSAGE_SIZE];
        std::fprintf(stderr,
                     "vekd: the service could not start: a closed standard descriptor cannot be "
                     "held by /dev/null: %s\n",
                     vel_error_message(standard, why));
        return VEK_EXIT_START_FAILED;
    }
    vek_manager_cmdline cmdline;
    switch (vek_manager_parse_cmdline(argc, argv, &cmdline, stdout, stderr)) {
        case VEK_CMDLINE_HELP:
            return VEK_EXIT_OK;
        case VEK_CMDLINE_REFUSED:
            return VEK_EXIT_USAGE;
        default:
            break;
    }
    if (cmdline.dir_given && chdir(cmdline.dir) != 0) {
        const int error = errno;
        std::fprintf(stderr, "Could not change working directory to '%s': %s (%d)\n",
                     cmdline.dir, std::strerror(error), error);
        // The command line was good: a folder that is missing now may be
        // there when a supervisor tries again.
        return VEK_EXIT_START_FAILED;
    }
    if (cmdline.root_given && vek_manager_set_root(cmdline.root) != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "Illegal value '%s' for option '%s'\n", cmdline.root, "root");
        vek_manager_print_usage(stderr, argv[0]);
        return VEK_EXIT_USAGE;
    }

    // Held before anything of the service's is truncated, removed, written
    // or bound: a second vekd on these folders would otherwise wipe the
    // running one's log, take its unfinished saves and save over its
    // document. The settings link's port keeps one out only within one
    // network namespace.
    folder_hold hold;
    std::string unheld;
    int hold_error = 0;
    const vel_error_t held = vek_prefs_hold_folder(&hold.fd, &unheld, &hold_error);
    // No log is open yet, and this one must not open a running one's.
    if (held == VEL_ERR_TRYAGAIN) {
        std::fprintf(stderr, "vekd: another vekd uses the folder %s: %s\n",
                     vek_manager_get_preferences_path(), unheld.c_str());
        std::fprintf(stderr, "vekd: the service could not start\n");
        return VEK_EXIT_START_FAILED;
    }
    if (held != VEL_ERR_SUCCESS && hold_failure_ends_the_start(hold_error)) {
        std::fprintf(stderr,
                     "vekd: the folder %s cannot be held for want of descriptors or "
                     "memory: %s\n",
                     vek_manager_get_preferences_path(), unheld.c_str());
        std::fprintf(stderr, "vekd: the service could not start\n");
        return VEK_EXIT_START_FAILED;
    }
    if (held != VEL_ERR_SUCCESS && unheld.empty()) {
        char text[VEL_ERROR_MESSAGE_SIZE];
        unheld = vel_error_message(held, text);
    }
    // Its pid file too: start-stop-daemon stops the service of this folder
    // by it. A write that fails costs only that.
    std::string unnamed;
    if (held == VEL_ERR_SUCCESS) {
        (void)vek_prefs_name_holder(hold.fd, &unnamed);
    }

    vek_manager_config settings;
    vek_manager_config_init_defaults(&settings);
    std::string override_refused;
    vek_manager_config_init_overrides(&settings, &override_refused);
    settings.save_settings = 1;
    if (cmdline.save >= 0) {
        settings.save_settings = static_cast<uint32_t>(cmdline.save);
    }
    if (cmdline.log_level_given) {
        settings.log_level = cmdline.log_level;
    }
    char address[128];
    std::printf("Settings:\n");
    std::printf("  save_settings: %s\n", settings.save_settings != 0 ? "true" : "false");
    std::printf("  server_address: %s\n",
                vel_sockaddr_to_string(&settings.server_address, address, sizeof address));
    std::fflush(stdout);

    service s;
    return run(&s, cmdline, settings, override_refused, unheld, unnamed);
}
