// The companion programs the audio path runs beside the engine: the
// control-and-monitoring server "halvex_server", the PTP clock program "ptp"
// and the engine controller "ulka", installed in the service's installation
// folder but not part of the service. What is fixed about them lives here:
// their command lines, their log files, the keepalive client tags they are
// given, and the small steps of launching, signalling and reaping one.
// When they are launched and restarted is the platform layer's
// (vek_manager_platform.h).
//
// A launched program appends its output and errors to "<logs>/<name>.log"
// (with timestamp logs "<logs>/<name>_<monotonic seconds>.log"); the file
// of the previous launch is first moved to the name made the same way from
// "<name>.1". Every program reports to the service's keepalive server under
// a client tag of its own, never 0 and never one another program holds.
//
// Ownership: the records are the caller's; a launched process is the
// record's until it is reaped. Threads: the service's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_error.h"
#include "platform/vel_process.h"
#include "platform/vel_time.h"
#include "vek_manager/vek_manager_parts.h"
#include "vek_manager/vek_service_config.h"

// In the order the records are kept and restarted.
typedef uint32_t vek_child_kind;
enum : vek_child_kind {
    VEK_CHILD_PTP = 0,
    VEK_CHILD_ULKA = 1,
    VEK_CHILD_HALVEX = 2,
};
constexpr size_t VEK_CHILD_COUNT = 3;

constexpr uint16_t VEK_HALVEX_BASE_PORT = 38700;     // the server's own (-b)
constexpr uint16_t VEK_HALVEX_CONTROL_PORT = 38800;  // -c
constexpr uint16_t VEK_HALVEX_PTP_PORT = 38900;      // where ptp and ulka reach it (-p)
constexpr uint16_t VEK_ENGINE_CLOCK_PORT = 4445;
constexpr uint16_t VEK_ENGINE_EVENTS_PORT = 4449;
// The PTP program's settings, its domain ones among them, in the preferences folder (-c).
constexpr const char* VEK_PTP_CONFIG_FILE_NAME = "com.velmorin.pelix.ptp.conf";

struct vek_child {
    vel_osx_child_info process;  // pid 0: no process
    vel_utime exit_time;         // monotonic, when it was reaped; zero at launch
    uint16_t tag;                // keepalive client tag, 0 for none
};

// The program's file name, also the name its log is made from.
const char* vek_child_name(vek_child_kind kind);
// The system error of a failed launch: 0x301, 0x401 or 0x601 when the
// program is missing (NOTFOUND), else 0x300, 0x400 or 0x600.
uint16_t vek_child_launch_error(vek_child_kind kind, vel_error_t err);

// What the command lines are made of.
struct vek_launch_facts {
    std::string install_folder;
    std::string preferences_folder;
    int32_t service_pid;
    uint32_t log_level;  // vel_loglevel
    uint16_t keepalive_port;
    uint16_t keepalive_version;
    uint16_t keepalive_opcode;
    uint64_t server_tag;
    uint16_t client_tag;
    pelix_instance_id instance_id;
    // The interface's name, the latency, the sample format and the lock.
    vek_audio_path_config path;
    vek_feature_profile profile;
};

// The program's whole argument list, its path first. INVALIDDATA for the
// engine controller without a known latency, and for a text that cannot be
// written in the current locale.
vel_error_t vek_child_arguments(vek_child_kind kind, const vek_launch_facts& facts,
                                std::vector<std::string>* out);

// The next client tag from *next on: 0 and every tag a record holds are
// skipped; *next becomes the tag after the one chosen (16 bits, wrapping).
uint16_t vek_child_take_tag(uint16_t* next, const vek_child* children, size_t count);

// The log file of a launch and the name the previous one is moved to.
// TRUNCATED when a path does not fit VEK_PATH_SIZE.
vel_error_t vek_child_log_paths(const char* folder, const char* name, bool timestamp,
                                int64_t monotonic_seconds, std::string* log, std::string* moved);

// Moves the previous log aside and spawns the program (argument 0) with its
// output and errors appended to the log (a link or anything but a regular
// file there fails with ACCES); with an empty log, nothing is moved and
// they go where the service's go. The record gets the process, a zero
// wait status and exit time. The program must be a regular file the
// service may read and execute (NOTFOUND when it is missing, ACCES
// otherwise) that no other user could have chosen (vel_osx_program_problem:
// ACCES, logged at Warning on `logger`, and the old log is not moved); the
// log's or the spawn's error otherwise.
vel_error_t vek_child_spawn(const std::vector<std::string>& arguments, const std::string& log,
                            const std::string& moved, vek_child* child,
                            _vel_log* logger = nullptr);

// SIGTERM (or another signal) to the record's process. NOTFOUND when it has
// none, after clearing its exit time.
[[nodiscard]] vel_error_t vek_child_kill(vek_child* child, int signal = 15);

// One non-blocking wait for each record with a process: an ended one loses
// its process and gets its wait status and the exit time now. Only these
// records' processes are waited for: the process supervision reaps its own
// children (the engine) and reads their statuses itself. The number of
// records reaped.
size_t vek_children_reap(vek_child* children, size_t count);

// Waits up to `limit` for the record's process to end, reaping it; true
// once it has no process.
bool vek_child_wait(vek_child* child, vel_utime limit);
