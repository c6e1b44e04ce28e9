/*
 * Converts IPv4 addresses between text and network-order integers, compares interface records, and
 * reports the machine's names. Nothing here keeps state: results go to the caller's buffers, and
 * most calls report through a vel_error_t. Both host-name getters read through one local helper
 * and differ in how they report size. Computer names and address changes are handed straight to
 * the Linux helpers.
 */
#include "platform/vel_interface.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/vel_interface_linux.h"
#include "platform/vel_util.h"

vel_error_t vel_inet_aton(const char* text, uint32_t* out) {
    if (text == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // inet_pton, not inet_aton: the latter accepts "127.1", hex parts and
    // trailing words, none of which a configuration means.
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = a.s_addr;
    return VEL_ERR_SUCCESS;
}

char* vel_inet_ntoa(uint32_t addr_netorder, char* buf, size_t size) {
    if (buf == nullptr || size < 16) {
        return nullptr;
    }
    // In network order the first octet lies first in memory, so reading byte by byte needs no
    // swap, whatever the host's endianness.
    const auto* b = reinterpret_cast<const uint8_t*>(&addr_netorder);
    std::snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// --- Records ------------------------------------------------------------------------------

namespace {

// vel_sockaddr_equal holds no empty record equal to anything, yet two
// interfaces without an IPv4 address have equal (empty) addresses.
bool same_address(const vel_sockaddr* a, const vel_sockaddr* b) {
    // With at least one side empty, the families match only if both are.
    if (a->family == VEL_AF_UNSPEC || b->family == VEL_AF_UNSPEC) {
        return a->family == b->family;
    }
    return vel_sockaddr_equal(a, b);
}

}  // namespace

// Two null records are equal, a null and a real one are not. State counts as well as identity: the
// same interface with a changed link speed or up flag compares unequal.
bool vel_interface_equals(const vel_interface* a, const vel_interface* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strncmp(a->name, b->name, sizeof a->name) == 0 && a->index == b->index &&
           a->reserved1 == b->reserved1 && a->kind == b->kind &&
           std::memcmp(a->hardware_address, b->hardware_address, sizeof a->hardware_address) == 0 &&
           a->reserved2 == b->reserved2 && same_address(&a->address, &b->address) &&
           same_address(&a->netmask, &b->netmask) && a->link_speed == b->link_speed &&
           a->up == b->up && a->loopback == b->loopback && a->multicast == b->multicast;
}

// A null address gives false, so false does not prove that there is an address to read.
bool vel_etheraddr_is_zero(const uint8_t address[6]) {
    if (address == nullptr) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (address[i] != 0) {
            return false;
        }
    }
    return true;
}

// --- Names --------------------------------------------------------------------------------

namespace {

vel_error_t read_host_name(char (&name)[VEL_INTERFACE_HOST_NAME_SIZE]) {
    if (gethostname(name, sizeof name) != 0) {
        name[0] = '\0';
        return vel_error_from_last_system_error();
    }
    // gethostname need not terminate a name that fills the buffer.
    name[sizeof name - 1] = '\0';
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t vel_inet_get_host_name(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char name[VEL_INTERFACE_HOST_NAME_SIZE];
    if (vel_error_t err = read_host_name(name); err != VEL_ERR_SUCCESS) {
        buf[0] = '\0';
        return err;
    }
    vel_strlcpy(buf, name, size);
    return VEL_ERR_SUCCESS;
}

// *length is the capacity going in and the whole name's size with its terminator coming out, even
// when the copy was cut: for "alpha" and a capacity of 4 it becomes 6. A result above the capacity
// passed therefore means a cut name. A null buf or a zero capacity only asks for the size. On
// failure neither is touched.
vel_error_t vel_inet_get_host_name_2(char* buf, size_t* length) {
    char name[VEL_INTERFACE_HOST_NAME_SIZE];
    if (vel_error_t err = read_host_name(name); err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (length != nullptr) {
        if (buf != nullptr && *length > 0) {
            vel_strlcpy(buf, name, *length);
        }
        *length = std::strlen(name) + 1;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_inet_get_default_device_name(char* buf, size_t* length) {
    if (buf == nullptr || length == nullptr || *length == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The length is then measured on the copy, not the source: 7 when the name fits.
    vel_strlcpy(buf, "OSX-PC", *length);
    *length = std::strlen(buf) + 1;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_inet_get_computer_name(char* buf, size_t size) {
    return vel_linux_computer_name(buf, size);
}

// Makes the same call as vel_inet_get_computer_name, so the two must stay interchangeable for
// callers.
vel_error_t vel_inet_get_computer_name_utf8(char* buf, size_t size) {
    return vel_linux_computer_name(buf, size);
}

vel_error_t vel_interface_add_address(const char* name, const vel_sockaddr* address,
                                      const vel_sockaddr* netmask) {
    return vel_linux_interface_change_address("add", name, address, netmask);
}

vel_error_t vel_interface_remove_address(const char* name, const vel_sockaddr* address,
                                         const vel_sockaddr* netmask) {
    return vel_linux_interface_change_address("del", name, address, netmask);
}
