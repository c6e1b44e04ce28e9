// Network interfaces: the interface record and the identifier a
// configuration names an interface with; enumeration of the system's
// interfaces with their kind, link speed and first IPv4 address; look-ups by
// index, name, hardware address or loopback; change notification on an event
// loop; host and computer names and IPv4 text conversion.
//
// Ownership: records are plain values that their holder may copy freely. A
// list from vel_interface_list belongs to the caller until
// vel_interface_list_free. A notification handle belongs to whoever added it
// and is removed with vel_interface_handle_remove before its loop is deleted.
//
// Threads: enumeration, look-ups and the name queries keep no state and may be
// called on any thread; each reads the system afresh. A notification handle
// and its callback belong to the thread that runs its event loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"

struct vel_env;
struct vel_event_loop;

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

// --- Enumeration --------------------------------------------------------------------------

// At most this many interfaces are listed.
constexpr uint32_t VEL_INTERFACE_LIST_MAX = 32;

// A new array of the system's interfaces (null and 0 when there are none).
// The environment, when given, only supplies a logger for the warning about an
// interface whose link properties cannot be read; such an interface is left
// out. On failure nothing is returned and nothing stays allocated.
vel_error_t vel_interface_list_with_env(vel_env* env, vel_interface** out, uint32_t* count);
vel_error_t vel_interface_list(vel_interface** out, uint32_t* count);
void vel_interface_list_free(vel_interface* list);

struct vel_interface_address_pair {
    vel_sockaddr address;  // IPv4, port 0
    vel_sockaddr netmask;
};

// Every IPv4 address of the interface with the record's index. At most *count
// pairs are written (none when pairs is null); *count becomes the number
// found, which may be larger.
vel_error_t vel_interface_list_all_addresses(const vel_interface* iface, uint32_t* count,
                                             vel_interface_address_pair* pairs);

// Link speed in Mbit/s by Ethernet media subtype, in the numbering of the BSD
// media word; kept for the systems that report media that way.
constexpr uint32_t k_eth_link_speed_by_ifm_eth_subtype[24] = {
    0,  0,  0,    10,   10,   10, 100,   100,   100,   100,   100,  1000,
    10, 10, 1000, 1000, 1000, 1,  10000, 10000, 10000, 10000, 2500, 5000,
};

// --- Look-ups -----------------------------------------------------------------------------
//
// Each lists the interfaces afresh, so callers with several look-ups list once
// and search the array themselves. NOTFOUND when nothing matches; the
// enumeration's own error unchanged when it fails. A null out record only
// asks whether a match exists (where allowed).

// The first interface matching every valid part of the identifier.
vel_error_t vel_interface_get(vel_interface* out, const vel_interface_identifier_t* identifier);

// Exactly one of name and index: an index with a null name, or a name with
// index 0. Anything else is INVALIDPARAMETER.
struct vel_interface_ref {
    const char* name;
    uint32_t index;
};
vel_error_t vel_interface_get_by_idref(vel_interface* out, const vel_interface_ref* ref);

vel_error_t vel_interface_get_by_index(vel_interface* out, uint32_t index);
vel_error_t vel_interface_get_by_name(vel_interface* out, const char* name);
vel_error_t vel_interface_get_by_etheraddr(vel_interface* out, const uint8_t address[6]);
vel_error_t vel_interface_get_loopback(vel_interface* out);

// Completes each identifier in place: the name for one with a valid index, the
// index for one with only a valid name. Found ones end with both flags, the
// others with none. NOTFOUND only when there are no interfaces at all.
vel_error_t vel_interface_get_identifiers(void* unused, vel_interface_identifier_t* identifiers,
                                          uint32_t count);

// Equal names and equal fields, the last reserved word aside.
bool vel_interface_equals(const vel_interface* a, const vel_interface* b);
bool vel_etheraddr_is_zero(const uint8_t address[6]);

// --- Change notification ------------------------------------------------------------------

struct vel_interface_handle;

// cause VEL_EVENT_CAUSE_RUN: something in the network configuration changed;
// list again. mask has bit (index & 31) set for each interface index named by
// the change, 0 when the system did not say which (lost notifications).
// cause VEL_EVENT_CAUSE_TEARDOWN: the loop is going away and the handle has
// freed itself once the callback returns.
typedef void (*vel_interface_changed_fn)(int cause, vel_interface_handle* handle, uint32_t mask);

// Watches the system's interfaces and IPv4 addresses on the loop. The callback
// may remove the handle.
[[nodiscard]] vel_error_t vel_interface_add_notify(vel_event_loop* loop,
                                                   vel_interface_changed_fn fn, void* user,
                                                   vel_interface_handle** out);
[[nodiscard]] vel_error_t vel_interface_add_notify_with_env(vel_env* env,
                                                            vel_interface_changed_fn fn, void* user,
                                                            vel_interface_handle** out);
// Unregisters, closes and frees. When the loop refuses the removal (from
// inside its changed callback) the handle stays as it was and the loop's error
// is returned, since closing would leave the loop watching a stale descriptor.
vel_error_t vel_interface_handle_remove(vel_interface_handle* handle);
void* vel_interface_handle_user(const vel_interface_handle* handle);

// --- Names --------------------------------------------------------------------------------

constexpr size_t VEL_INTERFACE_HOST_NAME_SIZE = 256;

// The system host name, cut to fit.
vel_error_t vel_inet_get_host_name(char* buf, size_t size);
// *length on entry bounds the copy into buf; on return it is the size the
// whole name needs (its length plus one). Either pointer may be null.
vel_error_t vel_inet_get_host_name_2(char* buf, size_t* length);
// "OSX-PC", the device name used when the host name is not a valid one.
vel_error_t vel_inet_get_default_device_name(char* buf, size_t* length);
// The computer's local host name (ASCII) and its user-visible name (UTF-8):
// TRUNCATED when cut to size - 1, NOTFOUND when the system has none.
vel_error_t vel_inet_get_computer_name(char* buf, size_t size);
vel_error_t vel_inet_get_computer_name_utf8(char* buf, size_t size);

// Whether the system offers the named Ethernet interface to the user.
bool vel_osx_is_available_and_visible_ethernet_interface(const char* name);
// The name to show for an interface, in out (at least 64 bytes).
vel_error_t vel_osx_interface_display_name_from_bsd_name(char* out, const char* name);

// Adds or deletes an IPv4 alias on the named interface through the system's
// interface-configuration command (no shell). address and netmask are IPv4,
// the netmask contiguous; a name that could read as an option is refused.
// DONE when the command ran and failed, NOTFOUND when it is not installed.
vel_error_t vel_interface_add_address(const char* name, const vel_sockaddr* address,
                                      const vel_sockaddr* netmask);
vel_error_t vel_interface_remove_address(const char* name, const vel_sockaddr* address,
                                         const vel_sockaddr* netmask);
