// What the tests of every module share, so that no module's tests include
// another module's tests:
//
//   test_support/ts_wait.h         bounded waits on a condition, with or without an event loop
//   test_support/ts_temp_dir.h     a temporary folder removed with everything in it
//   test_support/ts_log_capture.h  a logger whose lines the test reads
//   test_support/ts_bytes.h        hand-written hex fixtures and big-endian fields
//   test_support/ts_loop_env.h     an event loop with an environment over it
//   test_support/ts_udp_peer.h     a datagram socket on loopback standing in for a peer
//   test_support/ts_child.h        programs a test starts, always stopped and reaped
//   test_support/ts_netns.h        a child process in network namespaces of its own
//   test_support/ts_syscall_trace.h  the file calls a body makes, seen from a tracer
//   test_support/ts_syscall_fault.h  system calls made to fail, in a body or a program
//   test_support/ts_avahi.h        a private mDNS responder (bus, avahi daemon, publishers)
//                                  inside such a namespace
//   test_support/ts_driver_side.h  the driver side's websocket server (python3-websockets)
//   test_support/ts_display.h      a desktop of the test's own for window tests: Xvfb with
//                                  XTest, a session bus, own runtime folders, screenshots
//   test_support/ts_domain_manager.h  a domain manager at the far end of the device's
//                                  encrypted session (python3-nacl), scriptable
//   test_support/crypto/           a real cipher and key derivation behind the
//                                  encryption hooks (its own library: it links OpenSSL)
//   test_support/pgcp2/            PGCP2 message buffers for tests and fuzz targets
//   test_support/veva/             VEVA datagram buffers
//
// Only test programs link this library (a module names it in TEST_DEPS); it
// needs the platform library, lib_pelix and GoogleTest and nothing above them.
//
// Ownership: every helper is a value or an RAII holder that frees what it made
// when it goes out of scope. Threads: a helper belongs to the test's thread,
// except where its header says otherwise (the log capture takes lines from
// any thread).
#pragma once

#include "test_support/ts_avahi.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_child.h"
#include "test_support/ts_display.h"
#include "test_support/ts_domain_manager.h"
#include "test_support/ts_driver_side.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_syscall_fault.h"
#include "test_support/ts_syscall_trace.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_udp_peer.h"
#include "test_support/ts_wait.h"
