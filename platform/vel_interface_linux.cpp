/*
 * Reads what Linux knows about network interfaces from several places: sysfs attribute files give
 * type, kind, speed and carrier, AF_PACKET address entries give index and hardware address, and a
 * netlink socket reports changes. The sysfs look-ups take the root as an argument, so the stored
 * root is touched only by its setter and its copying getter. Interface names pass a directory
 * check before they become part of a sysfs path. For changes, the socket is opened once, and each
 * read takes one datagram and passes it to the parser, which folds interface indexes into a 32-bit
 * mask. Addresses are altered by running the ip command with checked arguments, not over netlink.
 */
#include "platform/vel_interface_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/vel_process.h"
#include "platform/vel_util.h"

namespace {

// --- sysfs root -----------------------------------------------------------------------------

constexpr size_t kRootSize = 512;
// Guards g_root. The getter copies the text out under this lock, so no caller keeps a pointer into
// a buffer that the setter may rewrite.
std::mutex g_root_mutex;
char g_root[kRootSize] = "/sys/class/net";

// --- sysfs attributes -------------------------------------------------------------------------

// The kernel refuses these in interface names; a name that has one could walk
// out of its own directory.
bool name_is_directory_safe(const char* name) {
    // "." and ".." hold no slash, so the search below would let them through; they need a test of
    // their own.
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        return false;
    }
    return std::strchr(name, '/') == nullptr && std::strlen(name) < VEL_INTERFACE_NAME_SIZE;
}

// Joins root, name and attribute; a null attr gives the interface's own directory. False when the
// result does not fit, because a cut path could name a different file.
bool attr_path(char* path, size_t size, const char* root, const char* name, const char* attr) {
    int n = attr != nullptr ? std::snprintf(path, size, "%s/%s/%s", root, name, attr)
                            : std::snprintf(path, size, "%s/%s", root, name);
    // snprintf returns the length it wanted to write, so a value equal to size already means the
    // last character was lost to the terminator.
    return n > 0 && static_cast<size_t>(n) < size;
}

bool attr_exists(const char* root, const char* name, const char* attr) {
    // 640 bytes: a root of 511 characters, a name of 63, an attribute of 63, two slashes and the
    // terminator fit exactly.
    char path[kRootSize + 2 * VEL_INTERFACE_NAME_SIZE];
    struct stat st {};
    // lstat: the device entry is a link, and a dangling one still says a
    // physical device stood behind the interface.
    return attr_path(path, sizeof path, root, name, attr) && lstat(path, &st) == 0;
}

// The attribute's text without its trailing white space. Attributes that the
// kernel cannot answer for the interface's state (speed and carrier of a
// link that is down) fail to read: false.
bool attr_read(const char* root, const char* name, const char* attr, char* buf, size_t size) {
    char path[kRootSize + 2 * VEL_INTERFACE_NAME_SIZE];
    if (size == 0 || !attr_path(path, sizeof path, root, name, attr)) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t got = 0;
    // One byte stays free for the terminator. Text longer than size - 1 is cut and still counts as
    // read.
    while (got < size - 1) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                close(fd);
                return false;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    // sysfs ends its values with a newline, which parse_u32 would refuse: "1000\n" has to become
    // "1000" first.
    while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == ' ' || buf[got - 1] == '\t')) {
        --got;
    }
    buf[got] = '\0';
    return true;
}

// Plain decimal digits only: the kernel writes "-1" for an unknown speed.
bool parse_u32(const char* text, uint32_t* out) {
    // Without this an empty attribute would parse as 0 and pass for a real value.
    if (text[0] == '\0') {
        return false;
    }
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow. "4294967295" passes; "4294967296" is refused at its last
        // digit.
        if (v > UINT32_MAX) {
            return false;
        }
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Writes *out only on success, so callers set their fallback value beforehand and may ignore the
// result.
bool attr_u32(const char* root, const char* name, const char* attr, uint32_t* out) {
    char text[32];
    return attr_read(root, name, attr, text, sizeof text) && parse_u32(text, out);
}

// DEVTYPE from the interface's uevent file, or the empty text.
void devtype(const char* root, const char* name, char* out, size_t size) {
    out[0] = '\0';
    char text[1024];
    if (!attr_read(root, name, "uevent", text, sizeof text)) {
        return;
    }
    // Cuts the text into lines in place by turning each newline into a terminator.
    // "INTERFACE=wlan0\nDEVTYPE=wlan" skips the first line and yields "wlan".
    for (char* line = text; line != nullptr && *line != '\0';) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) {
            *end = '\0';
        }
        if (std::strncmp(line, "DEVTYPE=", 8) == 0) {
            vel_strlcpy(out, line + 8, size);
            return;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// --- The address command ----------------------------------------------------------------------

const char* find_ip_command() {
    // Absolute paths tried in order, so the PATH of the process has no say in which program runs.
    static const char* const kPaths[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
    for (const char* p : kPaths) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return nullptr;
}

// The prefix length of a contiguous netmask in network order; -1 otherwise.
int prefix_length(uint32_t netmask_netorder) {
    uint32_t m = ntohl(netmask_netorder);
    uint32_t inverted = ~m;
    if ((inverted & (inverted + 1)) != 0) {
        return -1;
    }
    return __builtin_popcount(m);
}

}  // namespace

void vel_linux_interface_set_sysfs_root(const char* root) {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    vel_strlcpy(g_root, root != nullptr && root[0] != '\0' ? root : VEL_LINUX_SYSFS_NET_ROOT,
                sizeof g_root);
}

vel_error_t vel_linux_interface_sysfs_root(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::lock_guard<std::mutex> lock(g_root_mutex);
    return vel_strlcpy(buf, g_root, size) < size ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

bool vel_linux_interface_link_entry(const ifaddrs* entry, vel_interface_link_entry* out) {
    // getifaddrs lists interfaces without an address with a null ifa_addr, so that is tested
    // before the family is read.
    if (entry == nullptr || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) {
        return false;
    }
    sockaddr_ll ll{};
    std::memcpy(&ll, entry->ifa_addr, sizeof ll);
    *out = vel_interface_link_entry{};
    out->index = ll.sll_ifindex > 0 ? static_cast<uint32_t>(ll.sll_ifindex) : 0;
    // Link addresses longer than 6 bytes are cut to the field; shorter ones keep zeros in the
    // remaining bytes from the reset above.
    size_t hw_len =
        ll.sll_halen < sizeof out->hardware_address ? ll.sll_halen : sizeof out->hardware_address;
    std::memcpy(out->hardware_address, ll.sll_addr, hw_len);
    out->hardware_type = ll.sll_hatype;
    return true;
}

vel_interface_link_class vel_linux_interface_link_class(const char* sysfs_root, const char* name,
                                                        uint32_t hardware_type) {
    bool in_sysfs = sysfs_root != nullptr && name_is_directory_safe(name);
    uint32_t type = hardware_type;
    // When the attribute is missing or unreadable, type keeps the hardware type the caller passed
    // in.
    if (in_sysfs) {
        attr_u32(sysfs_root, name, "type", &type);
    }
    if (type == ARPHRD_LOOPBACK) {
        return VEL_INTERFACE_LINK_LOOPBACK;
    }
    if (type != ARPHRD_ETHER) {
        return VEL_INTERFACE_LINK_SKIP;
    }
    if (in_sysfs) {
        char dt[32];
        devtype(sysfs_root, name, dt, sizeof dt);
        // Bridges and bonds show either a directory of their own or a DEVTYPE; a VLAN is
        // recognised by DEVTYPE alone. Without sysfs none of this can be seen, and such an
        // interface is classed as plain Ethernet.
        if (attr_exists(sysfs_root, name, "bridge") || attr_exists(sysfs_root, name, "bonding") ||
            std::strcmp(dt, "bridge") == 0 || std::strcmp(dt, "bond") == 0 ||
            std::strcmp(dt, "vlan") == 0) {
            return VEL_INTERFACE_LINK_AGGREGATE;
        }
    }
    return VEL_INTERFACE_LINK_ETHERNET;
}

vel_error_t vel_linux_interface_media(const char* sysfs_root, const char* name,
                                      vel_interface_media* out) {
    if (sysfs_root == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vel_interface_media{};
    if (!name_is_directory_safe(name)) {
        return VEL_ERR_INVALIDDATA;
    }
    char path[kRootSize + 2 * VEL_INTERFACE_NAME_SIZE];
    if (!attr_path(path, sizeof path, sysfs_root, name, nullptr)) {
        return VEL_ERR_TRUNCATED;
    }
    struct stat st {};
    // stat follows the link, unlike attr_exists: the interface's directory itself must be there.
    // An interface that vanished since it was listed ends here with the mapped system error.
    if (stat(path, &st) != 0) {
        return vel_error_from_last_system_error();
    }
    // /sys/class/net can also hold plain files, such as bonding_masters, which are not interfaces.
    if (!S_ISDIR(st.st_mode)) {
        return VEL_ERR_NOTFOUND;
    }

    char dt[32];
    devtype(sysfs_root, name, dt, sizeof dt);
    // Tested before the device link, since a wireless card has one too and would otherwise be
    // reported as wired.
    if (attr_exists(sysfs_root, name, "wireless") || attr_exists(sysfs_root, name, "phy80211") ||
        std::strcmp(dt, "wlan") == 0) {
        // Peer-to-peer and wireless-direct links are never offered to the user.
        if (starts_with(name, "awd") || starts_with(name, "p2p")) {
            // The zeroed record stands: kind VEL_INTERFACE_KIND_OTHER and link 0, with success, so
            // the caller has to look at the kind.
            return VEL_ERR_SUCCESS;
        }
        *out = {VEL_INTERFACE_KIND_WIRELESS, 0, 1};
        // Speed stays 0, meaning unknown, and the link is given as up without reading carrier.
        return VEL_ERR_SUCCESS;
    }

    // A device link means hardware stands behind the interface; veth, macvlan,
    // tap and the like have none.
    out->kind = attr_exists(sysfs_root, name, "device") ? VEL_INTERFACE_KIND_WIRED
                                                        : VEL_INTERFACE_KIND_VIRTUAL;
    uint32_t speed = 0;
    // UINT32_MAX is SPEED_UNKNOWN as some drivers write it.
    if (attr_u32(sysfs_root, name, "speed", &speed) && speed != UINT32_MAX) {
        out->link_speed = speed;
    }
    uint32_t carrier = 0;
    // Carrier decides when it reads as 0 or 1. Otherwise a known speed stands in for it: speed
    // 1000 with no readable carrier gives link 1, and neither readable gives link 0.
    if (attr_u32(sysfs_root, name, "carrier", &carrier) && carrier <= 1) {
        out->link = carrier;
    } else {
        out->link = out->link_speed > 0 ? 1 : 0;
    }
    return VEL_ERR_SUCCESS;
}

// Compares only the part before the colon, and needs equal lengths as well: entry "eth0:1" matches
// "eth0", while entry "eth0" does not match "eth01".
bool vel_linux_interface_entry_is(const ifaddrs* entry, const char* name) {
    if (entry == nullptr || entry->ifa_name == nullptr || name == nullptr) {
        return false;
    }
    const char* colon = std::strchr(entry->ifa_name, ':');
    size_t len = colon != nullptr ? static_cast<size_t>(colon - entry->ifa_name)
                                  : std::strlen(entry->ifa_name);
    // Cut to the longest name an interface record can hold, so that a name shortened to fit a
    // record still matches its entry.
    if (len > VEL_INTERFACE_NAME_SIZE - 1) {
        len = VEL_INTERFACE_NAME_SIZE - 1;
    }
    return std::strncmp(entry->ifa_name, name, len) == 0 && std::strlen(name) == len;
}

// --- Change socket ------------------------------------------------------------------------

vel_error_t vel_linux_interface_change_socket_open(vel_socket_t* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = VEL_SOCKET_INVALID;
    // Non-blocking, so that vel_linux_interface_change_read can answer TRYAGAIN instead of
    // stalling the thread that runs the event loop.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return vel_error_from_last_system_error();
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // nl_pid stays 0, which lets the kernel assign the socket's port. Only these two groups are
    // joined, so IPv6 address changes are not delivered.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The error is taken before close, which may overwrite errno. *out is still
        // VEL_SOCKET_INVALID on this path.
        vel_error_t err = vel_error_from_last_system_error();
        close(fd);
        return err;
    }
    *out = fd;
    return VEL_ERR_SUCCESS;
}

// Walks the messages and stops at the first one that does not fit the remaining bytes, keeping
// what earlier ones reported.
bool vel_linux_interface_change_parse(const uint8_t* data, size_t len, bool truncated,
                                      uint32_t* mask) {
    uint32_t m = 0;
    bool any = false;
    size_t off = 0;
    while (data != nullptr && off < len) {
        size_t remaining = len - off;
        // A copy, because the bytes need not be aligned for a header.
        nlmsghdr h{};
        if (remaining < sizeof h) {
            break;
        }
        std::memcpy(&h, data + off, sizeof h);
        // Checks that the stated length covers at least a header and at most the remaining bytes;
        // the payload reads and the step below rely on both.
        if (!NLMSG_OK(&h, remaining)) {
            break;
        }
        const uint8_t* payload = data + off + NLMSG_HDRLEN;
        switch (h.nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                // The message must be long enough for the whole structure before it is copied out;
                // a shorter one is passed over.
                if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                    ifinfomsg info{};
                    std::memcpy(&info, payload, sizeof info);
                    // Indexes 32 apart share a bit: 3 and 35 both set bit 3. A set bit therefore
                    // says which interfaces may have changed, not which one did.
                    m |= 1u << (static_cast<uint32_t>(info.ifi_index) & 31);
                    any = true;
                }
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
                    ifaddrmsg addr{};
                    std::memcpy(&addr, payload, sizeof addr);
                    if (addr.ifa_family == AF_INET) {
                        m |= 1u << (addr.ifa_index & 31);
                        any = true;
                    }
                }
                break;
            default:
                break;
        }
        // nlmsg_len is at most `remaining` here, so the step cannot overflow.
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        // The last message may come without its padding: a length of 34 steps 36, past the 34
        // bytes left. Stopping here keeps off within len.
        if (step >= remaining) {
            break;
        }
        off += step;
    }
    if (mask != nullptr) {
        *mask = m;
    }
    return any || truncated;
}

vel_error_t vel_linux_interface_change_read(vel_socket_t s, bool* changed, uint32_t* mask) {
    if (changed == nullptr || mask == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *changed = false;
    *mask = 0;
    alignas(nlmsghdr) uint8_t buf[8192];
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Takes one datagram per call; a caller that wants the socket drained repeats until TRYAGAIN.
    ssize_t n = recvmsg(s, &msg, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return VEL_ERR_TRYAGAIN;
        }
        if (errno == ENOBUFS) {
            // The kernel dropped notifications: which interfaces is unknown.
            *changed = true;
            return VEL_ERR_SUCCESS;
        }
        return vel_error_from_last_system_error();
    }
    // Only the kernel speaks for the network configuration.
    if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
        return VEL_ERR_SUCCESS;
    }
    // Keeps the parser within buf whatever length was reported; a cut datagram is recognised by
    // MSG_TRUNC instead.
    size_t received = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    *changed =
        vel_linux_interface_change_parse(buf, received, (msg.msg_flags & MSG_TRUNC) != 0, mask);
    return VEL_ERR_SUCCESS;
}

// --- Names and the configuration command --------------------------------------------------

vel_error_t vel_linux_computer_name(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    buf[0] = '\0';
    char name[VEL_INTERFACE_HOST_NAME_SIZE];
    if (gethostname(name, sizeof name) != 0) {
        return VEL_ERR_NOTFOUND;
    }
    // gethostname need not terminate a name that it had to cut.
    name[sizeof name - 1] = '\0';
    if (name[0] == '\0') {
        return VEL_ERR_NOTFOUND;
    }
    return vel_strlcpy(buf, name, size) < size ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

// This system has no hidden interface configurations: every interface that
// exists is offered, under its own name.
bool vel_osx_is_available_and_visible_ethernet_interface(const char* name) {
    // if_nametoindex gives 0 for a name no interface has, as valid indexes start at 1.
    return name != nullptr && name[0] != '\0' && if_nametoindex(name) != 0;
}

vel_error_t vel_osx_interface_display_name_from_bsd_name(char* out, const char* name) {
    if (out == nullptr || name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_strlcpy(out, name, 63);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_linux_interface_change_address(const char* verb, const char* name,
                                               const vel_sockaddr* address,
                                               const vel_sockaddr* netmask) {
    if (verb == nullptr || name == nullptr || address == nullptr || netmask == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The name becomes one argument of the command: one that could read as an
    // option, or that the kernel would refuse anyway, goes no further.
    size_t len = std::strlen(name);
    // IFNAMSIZ counts the terminator, so at most 15 characters pass, and the copy into ifname
    // below cannot be cut.
    if (len == 0 || len >= IFNAMSIZ || name[0] == '-' || !name_is_directory_safe(name)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        // Blanks and control characters are refused, and so is a colon, which means an alias such
        // as "eth0:1" cannot be named here.
        if (*p <= ' ' || *p == ':' || *p == 0x7f) {
            return VEL_ERR_INVALIDPARAMETER;
        }
    }
    if (address->family != VEL_AF_INET || netmask->family != VEL_AF_INET) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int prefix = prefix_length(netmask->in.addr);
    if (prefix < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const char* ip = find_ip_command();
    if (ip == nullptr) {
        return VEL_ERR_NOTFOUND;
    }
    char dotted[16];
    char cidr[24];
    vel_inet_ntoa(address->in.addr, dotted, sizeof dotted);
    std::snprintf(cidr, sizeof cidr, "%s/%d", dotted, prefix);
    // Local arrays rather than literals, because argv holds pointers to writable characters.
    char arg0[] = "ip";
    char arg1[] = "-4";
    char arg2[] = "addr";
    char verb_arg[8];
    char dev[] = "dev";
    char ifname[IFNAMSIZ];
    vel_strlcpy(verb_arg, verb, sizeof verb_arg);
    vel_strlcpy(ifname, name, sizeof ifname);
    char* const argv[] = {arg0, arg1, arg2, verb_arg, cidr, dev, ifname, nullptr};
    int status = 0;
    return vel_osx_run_child(ip, argv, nullptr, nullptr, &status);
}
