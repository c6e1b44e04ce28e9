// Enumeration and look-ups of the network interfaces. What a link-layer entry
// is and what its media say come from the system layer
// (vel_interface_linux.h); the selection, the records and the look-ups are
// the same everywhere.
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <cstring>

#include "platform/vel_env.h"
#include "platform/vel_interface.h"
#include "platform/vel_interface_linux.h"
#include "platform/vel_util.h"

namespace {

// The internal network interface of some Macs, which must never be offered.
constexpr uint8_t kInternalBridgeAddress[6] = {0xac, 0xde, 0x48, 0x00, 0x11, 0x22};

// A link-layer entry chosen by the first pass of vel_interface_list_from_ifaddrs, with what that
// pass learned about it. The entry pointer is borrowed from the ifaddrs list and must not outlive
// it.
struct Selected {
    const ifaddrs* entry;
    vel_interface_link_entry link;
    vel_interface_link_class link_class;
};

// Anything but an IPv4 address that converts, including a null netmask, becomes an all-zero
// vel_sockaddr, so callers get a defined value and no error to handle.
void set_address(vel_sockaddr* out, const sockaddr* sa) {
    if (sa == nullptr || sa->sa_family != AF_INET ||
        vel_sockaddr_init_struct_sockaddr(out, sa, sizeof(sockaddr_in)) != VEL_ERR_SUCCESS) {
        *out = vel_sockaddr{};
        return;
    }
    vel_sockaddr_set_port(out, 0);
}

// The first IPv4 entry of the interface gives its address and netmask.
void fill_first_address(const ifaddrs* addrs, vel_interface* rec) {
    for (const ifaddrs* e = addrs; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_INET &&
            vel_linux_interface_entry_is(e, rec->name)) {
            set_address(&rec->address, e->ifa_addr);
            set_address(&rec->netmask, e->ifa_netmask);
            return;
        }
    }
}

// Works out the media first and writes *rec only once nothing can fail any more. A failed call
// therefore leaves the slot untouched, and the caller can hand the same slot to the next entry.
vel_error_t fill_record(const Selected& s, const ifaddrs* addrs, const char* sysfs_root,
                        _vel_log* log, vel_interface* rec) {
    vel_interface_media media{};
    switch (s.link_class) {
        case VEL_INTERFACE_LINK_ETHERNET:
            // The break leaves media all zero, and media.link of 0 forces rec->up to 0 below
            // whatever the interface flags say.
            if (std::memcmp(s.link.hardware_address, kInternalBridgeAddress, 6) == 0) {
                break;  // listed, never offered
            }
            if (vel_error_t err = vel_linux_interface_media(sysfs_root, s.entry->ifa_name, &media);
                err != VEL_ERR_SUCCESS) {
                // An interface without media support still gets a record, with media cleared again
                // in case the call filled part of it. Any other error drops this interface alone,
                // since the caller goes on with the next.
                if (err == VEL_ERR_NOTSUPPORTED) {
                    media = vel_interface_media{};
                    break;
                }
                if (log != nullptr) {
                    char message[VEL_ERROR_MESSAGE_SIZE];
                    vel_log(log, VEL_LOGLEVEL_WARNING,
                            "%s: couldn't get media interface properties for '%s': %s (%d)",
                            "vel_interface_list_with_env", s.entry->ifa_name,
                            vel_error_message(err, message), static_cast<int>(err));
                }
                return err;
            }
            break;
        case VEL_INTERFACE_LINK_LOOPBACK:
            media = {VEL_INTERFACE_KIND_LOOPBACK, 0, 1};
            break;
        case VEL_INTERFACE_LINK_AGGREGATE:
            media = {VEL_INTERFACE_KIND_VIRTUAL, 0, 1};
            break;
        case VEL_INTERFACE_LINK_SKIP:
            return VEL_ERR_NOTSUPPORTED;
    }

    *rec = vel_interface{};
    vel_strlcpy(rec->name, s.entry->ifa_name, sizeof rec->name);
    unsigned flags = s.entry->ifa_flags;
    rec->loopback = (flags & IFF_LOOPBACK) != 0 ? 1 : 0;
    rec->multicast = (flags & IFF_MULTICAST) != 0 ? 1 : 0;
    std::memcpy(rec->hardware_address, s.link.hardware_address, sizeof rec->hardware_address);
    // if_nametoindex gives 0 when it finds no such name, so an index of 0 in a record means
    // unknown.
    rec->index = s.link.index != 0 ? s.link.index : if_nametoindex(rec->name);
    rec->kind = media.kind;
    rec->link_speed = media.link_speed;
    // Three conditions must hold together. With IFF_UP and IFF_RUNNING set but media.link 0, for
    // example, up is 0.
    rec->up = media.link != 0 && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? 1 : 0;
    // Must come after the name is copied, because the search compares entries with rec->name.
    // Without an IPv4 entry the address and netmask stay zero.
    fill_first_address(addrs, rec);
    return VEL_ERR_SUCCESS;
}

// Runs match over a fresh list; copies the first record it accepts.
template <typename Match>
vel_error_t find_first(vel_interface* out, Match match) {
    vel_interface* list = nullptr;
    uint32_t count = 0;
    vel_error_t err = vel_interface_list(&list, &count);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = VEL_ERR_NOTFOUND;
    for (uint32_t i = 0; i < count; ++i) {
        if (match(list[i])) {
            // A null out turns the look-up into a test for existence.
            if (out != nullptr) {
                *out = list[i];
            }
            err = VEL_ERR_SUCCESS;
            break;
        }
    }
    vel_interface_list_free(list);
    return err;
}

}  // namespace

// Works in two passes: the first picks the link-layer entries, the second builds a record for each
// and packs those that succeed. addrs stays the caller's. No usable interface is a success with a
// null list and count 0; otherwise the caller frees the list with vel_interface_list_free.
vel_error_t vel_interface_list_from_ifaddrs(const ifaddrs* addrs, const char* sysfs_root,
                                            _vel_log* log, vel_interface** out, uint32_t* count) {
    if (out == nullptr || count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    *count = 0;

    Selected selected[VEL_INTERFACE_LIST_MAX];
    uint32_t n = 0;
    // The bound keeps selected[n++] inside the array; once it is full, the remaining entries are
    // not looked at.
    for (const ifaddrs* e = addrs; e != nullptr && n < VEL_INTERFACE_LIST_MAX; e = e->ifa_next) {
        vel_interface_link_entry link{};
        if (e->ifa_name == nullptr || !vel_linux_interface_link_entry(e, &link)) {
            continue;
        }
        vel_interface_link_class c =
            vel_linux_interface_link_class(sysfs_root, e->ifa_name, link.hardware_type);
        if (c != VEL_INTERFACE_LINK_SKIP) {
            selected[n++] = Selected{e, link, c};
        }
    }
    if (n == 0) {
        return VEL_ERR_SUCCESS;
    }

    auto* list = static_cast<vel_interface*>(std::calloc(n, sizeof(vel_interface)));
    if (list == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    uint32_t kept = 0;
    // kept moves on only after a success, so the records stay contiguous. With n = 3 and a failure
    // on the second entry, the third is written to list[1] and kept ends at 2.
    for (uint32_t i = 0; i < n; ++i) {
        if (fill_record(selected[i], addrs, sysfs_root, log, &list[kept]) == VEL_ERR_SUCCESS) {
            ++kept;
        }
    }
    if (kept == 0) {
        std::free(list);
        return VEL_ERR_SUCCESS;
    }
    *out = list;
    *count = kept;
    return VEL_ERR_SUCCESS;
}

// env only supplies the log for warnings and may be null, in which case nothing is logged.
vel_error_t vel_interface_list_with_env(vel_env* env, vel_interface** out, uint32_t* count) {
    if (out == nullptr || count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    *count = 0;
    char root[512];
    if (vel_error_t err = vel_linux_interface_sysfs_root(root, sizeof root);
        err != VEL_ERR_SUCCESS) {
        return err;
    }
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0) {
        return vel_error_from_last_system_error();
    }
    vel_error_t err = vel_interface_list_from_ifaddrs(
        addrs, root, env != nullptr ? env->log : nullptr, out, count);
    freeifaddrs(addrs);
    return err;
}

vel_error_t vel_interface_list(vel_interface** out, uint32_t* count) {
    return vel_interface_list_with_env(nullptr, out, count);
}

void vel_interface_list_free(vel_interface* list) {
    std::free(list);
}

// count goes both ways: on entry the room in pairs, on return the number of IPv4 addresses found,
// which can be larger. With room for 2 and 3 addresses, two pairs are written and *count becomes
// 3. With null pairs the call only counts and doesn't read *count. A failed call leaves *count
// alone.
vel_error_t vel_interface_list_all_addresses(const vel_interface* iface, uint32_t* count,
                                             vel_interface_address_pair* pairs) {
    if (iface == nullptr || count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t room = pairs != nullptr ? *count : 0;
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0) {
        return vel_error_from_last_system_error();
    }
    uint32_t found = 0;
    for (const ifaddrs* e = addrs; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || e->ifa_name == nullptr) {
            continue;
        }
        // The index of the interface the entry (or the alias it is) belongs to,
        // from the list's own link-layer entries.
        uint32_t index = 0;
        // Tries the link-layer entries until one that e belongs to yields an index other than 0,
        // which also ends the loop.
        for (const ifaddrs* l = addrs; l != nullptr && index == 0; l = l->ifa_next) {
            vel_interface_link_entry link{};
            if (l->ifa_name != nullptr && vel_linux_interface_link_entry(l, &link) &&
                vel_linux_interface_entry_is(e, l->ifa_name)) {
                index = link.index != 0 ? link.index : if_nametoindex(l->ifa_name);
            }
        }
        // An index still 0 means that none could be determined for e. Testing it separately keeps
        // such entries from matching an iface whose own index is 0.
        if (index == 0 || index != iface->index) {
            continue;
        }
        if (found < room) {
            set_address(&pairs[found].address, e->ifa_addr);
            set_address(&pairs[found].netmask, e->ifa_netmask);
        }
        ++found;
    }
    freeifaddrs(addrs);
    *count = found;
    return VEL_ERR_SUCCESS;
}

// --- Look-ups -----------------------------------------------------------------------------

vel_error_t vel_interface_get(vel_interface* out, const vel_interface_identifier_t* identifier) {
    // At least one of name and index must be marked valid, or the match below would accept the
    // first interface in the list. With both marked, both have to agree.
    if (out == nullptr || identifier == nullptr ||
        (identifier->flags &
         (VEL_INTERFACE_IDENTIFIER_NAME_VALID | VEL_INTERFACE_IDENTIFIER_INDEX_VALID)) == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A name that fills the whole field has no terminator: compare over the field.
    return find_first(out, [identifier](const vel_interface& i) {
        if ((identifier->flags & VEL_INTERFACE_IDENTIFIER_NAME_VALID) != 0 &&
            std::strncmp(i.name, identifier->name, sizeof i.name) != 0) {
            return false;
        }
        return (identifier->flags & VEL_INTERFACE_IDENTIFIER_INDEX_VALID) == 0 ||
               i.index == identifier->index;
    });
}

// Exactly one of name and index must be given, with index 0 standing for not given. A reference
// with both, or with neither, is refused rather than resolved by one of them.
vel_error_t vel_interface_get_by_idref(vel_interface* out, const vel_interface_ref* ref) {
    if (out == nullptr || ref == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (ref->name == nullptr && ref->index != 0) {
        return vel_interface_get_by_index(out, ref->index);
    }
    if (ref->name != nullptr && ref->index == 0) {
        return vel_interface_get_by_name(out, ref->name);
    }
    return VEL_ERR_INVALIDPARAMETER;
}

vel_error_t vel_interface_get_by_index(vel_interface* out, uint32_t index) {
    return find_first(out, [index](const vel_interface& i) { return i.index == index; });
}

vel_error_t vel_interface_get_by_name(vel_interface* out, const char* name) {
    if (name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return find_first(out,
                      [name](const vel_interface& i) { return std::strcmp(i.name, name) == 0; });
}

// If several interfaces share the address, the first in list order is returned.
vel_error_t vel_interface_get_by_etheraddr(vel_interface* out, const uint8_t address[6]) {
    if (address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return find_first(out, [address](const vel_interface& i) {
        return std::memcmp(i.hardware_address, address, sizeof i.hardware_address) == 0;
    });
}

vel_error_t vel_interface_get_loopback(vel_interface* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return find_first(out, [](const vel_interface& i) { return i.loopback != 0; });
}

// Resolves the identifiers in place against one listing. Success doesn't mean that each was found:
// a found one gets name, index and both flags, an unknown one gets flags 0 and keeps its old name
// and index, so the caller must look at the flags.
vel_error_t vel_interface_get_identifiers(void* /*unused*/, vel_interface_identifier_t* identifiers,
                                          uint32_t count) {
    if (identifiers == nullptr || count == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_interface* list = nullptr;
    uint32_t n = 0;
    vel_error_t err = vel_interface_list(&list, &n);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // No interfaces means a null list, so there is nothing to free, and the identifiers are left
    // as they were.
    if (n == 0) {
        return VEL_ERR_NOTFOUND;
    }
    for (uint32_t k = 0; k < count; ++k) {
        vel_interface_identifier_t& id = identifiers[k];
        const vel_interface* match = nullptr;
        for (uint32_t i = 0; i < n && match == nullptr; ++i) {
            // The index wins when both flags are set and the name is then ignored, unlike in
            // vel_interface_get. With neither flag nothing matches.
            if ((id.flags & VEL_INTERFACE_IDENTIFIER_INDEX_VALID) != 0) {
                if (list[i].index == id.index) {
                    match = &list[i];
                }
            } else if ((id.flags & VEL_INTERFACE_IDENTIFIER_NAME_VALID) != 0) {
                if (std::strncmp(list[i].name, id.name, sizeof id.name) == 0) {
                    match = &list[i];
                }
            }
        }
        if (match != nullptr) {
            vel_strlcpy(id.name, match->name, sizeof id.name);
            id.index = match->index;
            id.flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID | VEL_INTERFACE_IDENTIFIER_INDEX_VALID;
        } else {
            id.flags = 0;
        }
    }
    vel_interface_list_free(list);
    return VEL_ERR_SUCCESS;
}
