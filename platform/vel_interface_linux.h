// The Linux layer under the network interfaces: link-layer entries of the
// address list (AF_PACKET), link properties from sysfs (/sys/class/net/NAME:
// type, wireless or phy80211, bridge/, bonding/, the device link, speed,
// carrier), the rtnetlink socket that reports changes, the computer names,
// the visibility and display names of interfaces (which this system has no
// configuration store for) and the interface-configuration command. A port to another system replaces
// vel_interface_linux.cpp and this header only.
//
// The sysfs root is a process-wide setting so that tests can point the
// enumeration at a tree of their own; set it before other threads list.
//
// Private to the platform library.
#pragma once

#include <ifaddrs.h>

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_interface.h"
#include "platform/vel_log.h"

constexpr const char* VEL_LINUX_SYSFS_NET_ROOT = "/sys/class/net";

// Null or empty restores the system's own root.
void vel_linux_interface_set_sysfs_root(const char* root);
// Copies the current root into buf; TRUNCATED when it does not fit.
vel_error_t vel_linux_interface_sysfs_root(char* buf, size_t size);

// How the enumeration treats a link-layer entry.
enum vel_interface_link_class : uint32_t {
    VEL_INTERFACE_LINK_SKIP = 0,      // a type that is not listed
    VEL_INTERFACE_LINK_ETHERNET = 1,  // Ethernet framing: media decide the kind
    VEL_INTERFACE_LINK_LOOPBACK = 2,
    VEL_INTERFACE_LINK_AGGREGATE = 3,  // bridge, bond, VLAN: always virtual
};

struct vel_interface_link_entry {
    uint32_t index;  // 0 when the entry does not carry one
    uint8_t hardware_address[6];
    uint32_t hardware_type;  // ARPHRD_*
};

// True when the entry is a link-layer one, with its fields in out.
bool vel_linux_interface_link_entry(const ifaddrs* entry, vel_interface_link_entry* out);

// The class of a link-layer entry: the sysfs type when readable, else the
// entry's own hardware type; Ethernet framing under a bridge, bond or VLAN is
// an aggregate.
vel_interface_link_class vel_linux_interface_link_class(const char* sysfs_root, const char* name,
                                                        uint32_t hardware_type);

struct vel_interface_media {
    uint32_t kind;
    uint32_t link_speed;  // Mbit/s
    uint32_t link;        // 1 when the link is up
};

// Kind, speed and link of an Ethernet-framed interface. The error (mapped from
// the system's) when its sysfs directory cannot be read; INVALIDDATA for a
// name that cannot be a directory of its own.
vel_error_t vel_linux_interface_media(const char* sysfs_root, const char* name,
                                      vel_interface_media* out);

// The enumeration over a given address list and sysfs tree: what
// vel_interface_list_with_env runs on the system's own.
vel_error_t vel_interface_list_from_ifaddrs(const ifaddrs* addrs, const char* sysfs_root,
                                            _vel_log* log, vel_interface** out, uint32_t* count);

// The interface named by an address entry: Linux names an IPv4 alias
// "NAME:LABEL", and the alias belongs to NAME.
bool vel_linux_interface_entry_is(const ifaddrs* entry, const char* name);

// --- Change socket ------------------------------------------------------------------------

// A non-blocking rtnetlink socket joined to the link and IPv4-address groups.
vel_error_t vel_linux_interface_change_socket_open(vel_socket_t* out);

// Reads one datagram. *changed is true when it reports a change of a link or
// an IPv4 address (or the kernel dropped notifications for want of room, in
// which case *mask is 0); *mask has bit (index & 31) of each index named.
// TRYAGAIN when nothing is waiting.
vel_error_t vel_linux_interface_change_read(vel_socket_t s, bool* changed, uint32_t* mask);

// The rtnetlink messages in the len bytes received of one datagram;
// truncated when the datagram was longer than the buffer. A truncated
// datagram counts as a change even where its messages cannot be read.
bool vel_linux_interface_change_parse(const uint8_t* data, size_t len, bool truncated,
                                      uint32_t* mask);

// --- Names and the configuration command --------------------------------------------------

vel_error_t vel_linux_computer_name(char* buf, size_t size);

// Runs the system's address command with "add" or "del".
vel_error_t vel_linux_interface_change_address(const char* verb, const char* name,
                                               const vel_sockaddr* address,
                                               const vel_sockaddr* netmask);
