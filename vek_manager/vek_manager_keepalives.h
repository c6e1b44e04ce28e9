// The keepalive server of the companion programs: the service's
// Pelix::KeepaliveServer on its runtime, with the tag, version and opcode the
// programs are given on their command lines. The programs are registered by
// the tag each is launched with; a silent one is not acted on here (the
// child-exit signal restarts a program that ended).
//
// Ownership: the manager owns the record; the record shares the server.
// Threads: the service's loop thread.
#pragma once

#include <cstdint>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_error.h"

constexpr uint16_t VEK_KEEPALIVE_PGCP_VERSION = 0x0102;
constexpr uint16_t VEK_KEEPALIVE_PGCP_OPCODE = 0x8000;
constexpr int64_t VEK_KEEPALIVE_TIMEOUT_MS = 10000;

struct vek_manager_keepalives;

// Server tag: the monotonic counter now. Null when memory runs out.
vek_manager_keepalives* vek_manager_keepalives_new(Pelix::Runtime* runtime);
void vek_manager_keepalives_delete(vek_manager_keepalives* keepalives);  // null accepted

vel_error_t vek_manager_keepalives_initialise(vek_manager_keepalives* keepalives);
void vek_manager_keepalives_terminate(vek_manager_keepalives* keepalives);

uint16_t vek_manager_keepalives_get_server_port(const vek_manager_keepalives* keepalives);
uint64_t vek_manager_keepalives_get_server_id(const vek_manager_keepalives* keepalives);
uint16_t vek_manager_keepalives_get_pgcp_version(const vek_manager_keepalives* keepalives);
uint16_t vek_manager_keepalives_get_pgcp_opcode(const vek_manager_keepalives* keepalives);

// The server's addClient with the 10 s timeout.
vel_error_t vek_manager_keepalives_add_child_process(vek_manager_keepalives* keepalives,
                                                     uint16_t tag);
void vek_manager_keepalives_remove_child_process(vek_manager_keepalives* keepalives,
                                                 uint16_t tag);
