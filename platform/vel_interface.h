// Network interfaces: the interface record, the identifier a configuration
// names an interface with, and IPv4 text conversion.
//
// Records are plain values: whoever holds one owns it and may copy it freely.
// Nothing here keeps state; every function may be called on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"

constexpr size_t VEL_INTERFACE_NAME_SIZE = 64;

enum : uint32_t {
    VEL_INTERFACE_KIND_OTHER = 0,
    VEL_INTERFACE_KIND_WIRED = 1,
    VEL_INTERFACE_KIND_LOOPBACK = 2,
    VEL_INTERFACE_KIND_WIRELESS = 3,
    VEL_INTERFACE_KIND_VIRTUAL = 4,
};

struct vel_interface {
    char name[VEL_INTERFACE_NAME_SIZE];
    uint32_t index;  // the system's interface index
    uint32_t reserved1;
    uint32_t kind;  // VEL_INTERFACE_KIND_*
    uint8_t hardware_address[6];
    uint32_t reserved2;
    vel_sockaddr address;  // first IPv4 address, port 0; family 0 when none
    vel_sockaddr netmask;
    uint32_t link_speed;  // Mbit/s, 0 when unknown
    uint32_t up;          // link up, interface up and running
    uint32_t reserved3;
    uint32_t loopback;
    uint32_t multicast;
};

enum : uint32_t {
    VEL_INTERFACE_IDENTIFIER_NAME_VALID = 1,
    VEL_INTERFACE_IDENTIFIER_INDEX_VALID = 2,
};

struct vel_interface_identifier_t {
    uint32_t flags;  // VEL_INTERFACE_IDENTIFIER_*
    char name[VEL_INTERFACE_NAME_SIZE];
    uint32_t index;
};

// The interface's own socket address: what a socket tied to it binds to.
inline const vel_sockaddr* vel_interface_sockaddr(const vel_interface* iface) {
    return iface != nullptr ? &iface->address : nullptr;
}

// Dotted-quad text to an address in network byte order; INVALIDPARAMETER for
// anything but four decimal numbers of 0 to 255.
vel_error_t vel_inet_aton(const char* text, uint32_t* out);

// Dotted-quad text of an address in network byte order; null when the buffer
// holds fewer than 16 bytes.
char* vel_inet_ntoa(uint32_t addr_netorder, char* buf, size_t size);
