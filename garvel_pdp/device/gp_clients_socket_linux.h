// What the proxy's local socket needs of the system beyond the platform's
// sockets: the sender's credentials with each datagram (SO_PASSCRED and
// SCM_CREDENTIALS here; a port replaces this file with its own way of
// naming the sending user) and the socket file's mode.
//
// Threads: none of its own; the caller's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"

// Asks the system to attach the sender's credentials to every datagram.
[[nodiscard]] vel_error_t gp_socket_enable_sender_credentials(vel_socket_t socket);
// One datagram with its source address and its sender's user; *has_uid is
// false when the system gave none. TIMEDOUT when nothing is waiting;
// TRUNCATED, with the sender filled in, for a datagram longer than the
// buffer (which then holds its first bytes).
[[nodiscard]] vel_error_t gp_socket_recv_with_sender(vel_socket_t socket, void* buffer,
                                                     size_t* length, vel_sockaddr* from,
                                                     uint32_t* uid, bool* has_uid);
[[nodiscard]] vel_error_t gp_socket_set_file_mode(const char* path, uint16_t mode);
// The user the service runs as.
uint32_t gp_socket_own_uid();
