// The Linux layer under the socket calls: conversion between vel_sockaddr and
// the system's address structures (Linux has no length byte in them), socket
// creation flags, and the options whose names differ from the BSD ones. A port
// to another system replaces vel_socket_linux.cpp and this header only.
//
// Private to the platform library.
#pragma once

#include <sys/socket.h>

#include "platform/vel_socket.h"

// Sends never raise SIGPIPE: a library does not end the process because a
// stream peer went away.
constexpr int VEL_LINUX_SEND_FLAGS = MSG_NOSIGNAL;

// The system form of an IPv4 or local record. AFNOSUPPORT for any other
// family; INVALIDPARAMETER for a local path without its terminator.
vel_error_t vel_linux_sockaddr_to_system(const vel_sockaddr* sa, sockaddr_storage* out,
                                         socklen_t* out_len);

// A new socket of the family and type, closed on exec.
vel_error_t vel_linux_socket_open(vel_af_t family, int type, vel_socket_t* out);

// Restricts a socket to the interface for sending and receiving
// (SO_BINDTODEVICE), or for sending only where that is refused to this
// process (IP_UNICAST_IF).
vel_error_t vel_linux_socket_tie_to_interface(vel_socket_t s, const vel_interface* iface);
