// Records of DNS-SD answers, the interfaces they were seen on, and the
// slot lists that keep them in arrival order.
#include <cstdlib>
#include <cstring>

#include "libs/lib_dnssd/px_dns_rdata.h"
#include "libs/lib_dnssd/px_dnssd.h"
#include "libs/lib_pelix/px_log.h"
#include "platform/vel_wire.h"

namespace {

// A list's first block holds 4 slots and then grows by 8 at a time until the wanted index fits.
// Storing at index 4 gives 12 slots, and storing at index 10 in an empty list also gives 12 (4,
// then 12).
constexpr uint32_t kFirstSlots = 4;
constexpr uint32_t kMoreSlots = 8;
// Bytes ahead of the target name in SRV data: priority, weight and port, two bytes each.
constexpr uint16_t kSrvFixed = 6;

// The data lies right behind the header in the same allocation, so one free() releases both. The
// interface indices are a separate block.
uint8_t* record_bytes(px_dnssd_rdata* record) {
    return reinterpret_cast<uint8_t*>(record + 1);
}

vel_wire_reader record_reader(const px_dnssd_rdata* record) {
    return record == nullptr ? vel_wire_reader() : vel_wire_reader(record + 1, record->length);
}

}  // namespace

// --- Interface sets ---------------------------------------------------------------------------

int px_dnssd_intf_set_add(px_dnssd_intf_set* set, uint32_t interface) {
    // "Any" is never stored, so a record seen on no particular interface has an empty set. This
    // also leaves 0 free to mean "none" in px_dnssd_intf_set_nth.
    if (interface == PX_DNSSD_INTERFACE_ANY) {
        return 0;
    }
    uint32_t at = 0;
    while (at < set->count && set->indices[at] < interface) {
        ++at;
    }
    if (at < set->count && set->indices[at] == interface) {
        return 0;
    }
    if (set->count == set->capacity) {
        const uint32_t capacity = set->capacity == 0 ? 2 : set->capacity * 2;
        auto* grown =
            static_cast<uint32_t*>(std::realloc(set->indices, capacity * sizeof(uint32_t)));
        // A failed realloc leaves the old block valid, so the set is updated only after this
        // check.
        if (grown == nullptr) {
            return -1;
        }
        set->indices = grown;
        set->capacity = capacity;
    }
    std::memmove(set->indices + at + 1, set->indices + at, (set->count - at) * sizeof(uint32_t));
    set->indices[at] = interface;
    ++set->count;
    return 0;
}

// Closes the gap to keep the order, and stops at the first match because an index occurs only
// once. The capacity stays for later additions.
bool px_dnssd_intf_set_remove(px_dnssd_intf_set* set, uint32_t interface) {
    for (uint32_t i = 0; i < set->count; ++i) {
        if (set->indices[i] == interface) {
            std::memmove(set->indices + i, set->indices + i + 1,
                         (set->count - i - 1) * sizeof(uint32_t));
            --set->count;
            return true;
        }
    }
    return false;
}

bool px_dnssd_intf_set_has(const px_dnssd_intf_set* set, uint32_t interface) {
    for (uint32_t i = 0; interface != 0 && i < set->count; ++i) {
        if (set->indices[i] == interface) {
            return true;
        }
    }
    return false;
}

uint32_t px_dnssd_intf_set_nth(const px_dnssd_intf_set* set, uint32_t n) {
    return n < set->count ? set->indices[n] : 0;
}

// Leaves an empty set that may be filled or freed again.
void px_dnssd_intf_set_free(px_dnssd_intf_set* set) {
    std::free(set->indices);
    *set = px_dnssd_intf_set{};
}

// --- Records ----------------------------------------------------------------------------------

px_dnssd_rdata* px_dnssd_rdata_new(const void* data, uint16_t length, uint32_t interface) {
    if (data == nullptr && length > 0) {
        return nullptr;
    }
    // The zeroed header is what makes the interface set start out empty, as px_dnssd_intf_set_add
    // needs.
    auto* record = static_cast<px_dnssd_rdata*>(std::calloc(1, sizeof(px_dnssd_rdata) + length));
    if (record == nullptr) {
        return nullptr;
    }
    record->length = length;
    if (length > 0) {
        std::memcpy(record_bytes(record), data, length);
    }
    if (px_dnssd_intf_set_add(&record->interfaces, interface) != 0) {
        // The set's first allocation is what failed, so it owns no block and freeing the record
        // alone is enough.
        std::free(record);
        return nullptr;
    }
    return record;
}

px_dnssd_rdata* px_dnssd_srv_new(const void* data, uint16_t length, uint32_t interface) {
    return length < PX_DNSSD_SRV_MIN_LENGTH ? nullptr : px_dnssd_rdata_new(data, length, interface);
}

void px_dnssd_rdata_free(px_dnssd_rdata* record) {
    if (record != nullptr) {
        // The set is part of the record, so its indices must go before the record does.
        px_dnssd_intf_set_free(&record->interfaces);
        std::free(record);
    }
}

uint16_t px_dnssd_rdata_len(const px_dnssd_rdata* record) {
    return record != nullptr ? record->length : 0;
}

uint32_t px_dnssd_rdata_serial(const px_dnssd_rdata* record) {
    return record != nullptr ? record->serial : 0;
}

const uint8_t* px_dnssd_rdata_data(const px_dnssd_rdata* record) {
    return record != nullptr ? reinterpret_cast<const uint8_t*>(record + 1) : nullptr;
}

bool px_dnssd_rdata_on_intf(const px_dnssd_rdata* record, uint32_t interface) {
    return record != nullptr && px_dnssd_intf_set_has(&record->interfaces, interface);
}

// The fixed SRV fields are read only from a record that holds a whole one.
static uint16_t srv_field(const px_dnssd_rdata* record, size_t offset) {
    if (px_dnssd_rdata_len(record) < PX_DNSSD_SRV_MIN_LENGTH) {
        return 0;
    }
    vel_wire_reader r = record_reader(record);
    return r.be16_at(offset);
}

uint16_t px_dnssd_srv_priority(const px_dnssd_rdata* record) {
    return srv_field(record, 0);
}

uint16_t px_dnssd_srv_weight(const px_dnssd_rdata* record) {
    return srv_field(record, 2);
}

uint16_t px_dnssd_srv_port(const px_dnssd_rdata* record) {
    return srv_field(record, 4);
}

// Whatever follows the six fixed bytes is taken as the name, so an 18-byte record offers 12 bytes
// to px_dns_rdata_to_name. A null or short record is a format error and leaves an empty text where
// there is a buffer.
int px_dnssd_srv_host(const px_dnssd_rdata* record, char* text, int max) {
    if (px_dnssd_rdata_len(record) < PX_DNSSD_SRV_MIN_LENGTH) {
        if (text != nullptr && max >= 0) {
            text[0] = '\0';
        }
        return PX_DNS_RDATA_ERR_FORMAT;
    }
    vel_wire_reader r = record_reader(record);
    r.skip(kSrvFixed);
    const size_t rest = r.remaining();
    return px_dns_rdata_to_name(r.span(rest), static_cast<int>(rest), text, max);
}

// Makes one daemon call per known interface and stops at the first refusal, so later interfaces
// are then not asked. A record with an empty interface set causes no call and counts as success,
// as does a null record.
vel_error_t px_dnssd_rdata_reconfirm(const px_dnssd_rdata* record, const char* name,
                                     uint16_t type) {
    if (record == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    const px_dnssd_api* api = px_dnssd_api_get();
    for (uint32_t i = 0; i < record->interfaces.count; ++i) {
        const uint32_t interface = record->interfaces.indices[i];
        if (interface == PX_DNSSD_INTERFACE_LOCAL_ONLY) {
            continue;
        }
        if (api->reconfirm_record(0, interface, name, type, PX_DNS_CLASS_IN, record->length,
                                  px_dnssd_rdata_data(record)) != PX_DNSSD_NO_ERROR) {
            return VEL_ERR_DNSSDFAIL;
        }
    }
    return VEL_ERR_SUCCESS;
}

// --- Record lists -----------------------------------------------------------------------------

void px_dnssd_rdata_list_init(px_dnssd_rdata_list* list) {
    *list = px_dnssd_rdata_list{};
}

// Frees the records as well as the slots. The serial counter restarts too, so serials remembered
// from before mean nothing afterwards.
void px_dnssd_rdata_list_clear(px_dnssd_rdata_list* list) {
    for (uint32_t i = 0; i < list->used; ++i) {
        px_dnssd_rdata_free(list->slots[i]);
    }
    std::free(list->slots);
    *list = px_dnssd_rdata_list{};
}

// On success the list owns the record; on failure it still belongs to the caller. The slot's
// previous record is freed, so the new one must be a different object. A null record empties the
// slot but leaves `used` alone, which keeps the other indices valid.
int px_dnssd_rdata_list_set_rdata(px_dnssd_rdata_list* list, uint32_t index,
                                  px_dnssd_rdata* record) {
    if (index < list->used) {
        if (list->slots[index] != nullptr) {
            px_dnssd_rdata_free(list->slots[index]);
            --list->count;
        }
        list->slots[index] = record;
    } else {
        if (record == nullptr) {
            return static_cast<int>(index);  // an empty slot beyond the used ones is one already
        }
        if (index >= list->allocated) {
            // Counted in 64 bits so that rounding up cannot wrap: index 4294967295 leads to
            // 4294967300, which is refused below as out of memory.
            uint64_t allocated = list->allocated == 0 ? kFirstSlots : list->allocated;
            while (allocated <= index) {
                allocated += kMoreSlots;
            }
            auto* slots = static_cast<px_dnssd_rdata**>(
                allocated > UINT32_MAX
                    ? nullptr
                    : std::realloc(list->slots, allocated * sizeof(px_dnssd_rdata*)));
            if (slots == nullptr) {
                return PX_DNSSD_ERR_LIST_MEMORY;
            }
            // Storing past the end moves `used` to index + 1, and the slots skipped on the way
            // must read as empty.
            std::memset(slots + list->allocated, 0,
                        (allocated - list->allocated) * sizeof(px_dnssd_rdata*));
            list->slots = slots;
            list->allocated = static_cast<uint32_t>(allocated);
        }
        list->slots[index] = record;
        list->used = index + 1;
    }
    if (record != nullptr) {
        // Each store takes a fresh serial, a replacement in an old slot included, so serials give
        // arrival order where indices do not. The first is 1, which lets 0 stand for "before all"
        // in the serial walks.
        record->serial = ++list->serial;
        ++list->count;
    }
    return static_cast<int>(index);
}

// Null data empties the slot, while data of length 0 is an error. The bytes are copied into a new
// record.
int px_dnssd_rdata_list_set(px_dnssd_rdata_list* list, uint32_t index, const void* data,
                            uint16_t length, uint32_t interface) {
    if (data == nullptr) {
        return px_dnssd_rdata_list_set_rdata(list, index, nullptr);
    }
    if (length == 0) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    px_dnssd_rdata* record = px_dnssd_rdata_new(data, length, interface);
    if (record == nullptr) {
        return PX_DNSSD_ERR_LIST_MEMORY;
    }
    const int rc = px_dnssd_rdata_list_set_rdata(list, index, record);
    if (rc < 0) {
        // A failed store did not take the record, so it is released here.
        px_dnssd_rdata_free(record);
    }
    return rc;
}

// Fills the lowest empty slot before appending: with slots A, empty, C the count 2 is below the
// used 3, and the new record goes to index 1. Equal data is not looked for;
// px_dnssd_rdata_list_find_match does that.
int px_dnssd_rdata_list_add(px_dnssd_rdata_list* list, const void* data, uint16_t length,
                            uint32_t interface) {
    if (data == nullptr || length == 0) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    uint32_t index = list->used;
    if (list->count < list->used) {
        index = 0;
        while (index < list->used && list->slots[index] != nullptr) {
            ++index;
        }
        // The count promised an empty slot and the scan found none, so count and slots disagree
        // and nothing is stored.
        if (index == list->used) {
            px_log(PX_LOG_ERROR, "%s: data consistency error.", __func__);
            return PX_DNSSD_ERR_STATE;
        }
    }
    return px_dnssd_rdata_list_set(list, index, data, length, interface);
}

// The record keeps its serial, so being seen on a further interface does not change its place in
// arrival order.
int px_dnssd_rdata_list_add_intf(px_dnssd_rdata_list* list, uint32_t index, uint32_t interface) {
    px_dnssd_rdata* record = px_dnssd_rdata_list_get(list, index);
    if (record == nullptr) {
        return PX_DNSSD_ERR_BAD_INDEX;
    }
    if (px_dnssd_intf_set_add(&record->interfaces, interface) != 0) {
        return PX_DNSSD_ERR_LIST_MEMORY;
    }
    return static_cast<int>(index);
}

// Returns the index while the record stays and 0 once it is dropped. With {2, 5}, removing 5 keeps
// the record and removing 2 then frees it, so pointers to it must not be kept across this call.
int px_dnssd_rdata_list_remove_intf(px_dnssd_rdata_list* list, uint32_t index, uint32_t interface) {
    px_dnssd_rdata* record = px_dnssd_rdata_list_get(list, index);
    if (record == nullptr) {
        return PX_DNSSD_ERR_BAD_INDEX;
    }
    if (interface != PX_DNSSD_INTERFACE_ANY) {
        px_dnssd_intf_set_remove(&record->interfaces, interface);
    }
    // A record with no interface from the start also has a count of 0, so removing any interface
    // drops it.
    if (interface == PX_DNSSD_INTERFACE_ANY || record->interfaces.count == 0) {
        px_dnssd_rdata_free(record);
        list->slots[index] = nullptr;
        --list->count;
        return 0;
    }
    return static_cast<int>(index);
}

px_dnssd_rdata* px_dnssd_rdata_list_get(const px_dnssd_rdata_list* list, uint32_t index) {
    return list != nullptr && index < list->used ? list->slots[index] : nullptr;
}

// The search includes *index itself, so a caller must step it by one between calls. It is left
// unchanged when nothing is found.
px_dnssd_rdata* px_dnssd_rdata_list_get_next(const px_dnssd_rdata_list* list, uint32_t* index) {
    for (uint32_t i = *index; i < list->used; ++i) {
        if (list->slots[i] != nullptr) {
            *index = i;
            return list->slots[i];
        }
    }
    return nullptr;
}

uint32_t px_dnssd_rdata_list_count(const px_dnssd_rdata_list* list) {
    return list->count;
}

// One past the highest slot used since the list was last cleared; emptied slots still count, so it
// can exceed the number of records.
uint32_t px_dnssd_rdata_list_max_index(const px_dnssd_rdata_list* list) {
    return list->used;
}

// Compares the data byte for byte. A particular interface must be in the record's set, so a record
// stored only under "any" is found only by asking for "any".
int px_dnssd_rdata_list_find_match(const px_dnssd_rdata_list* list, const void* data,
                                   uint16_t length, uint32_t interface) {
    for (uint32_t i = 0; data != nullptr && i < list->used; ++i) {
        const px_dnssd_rdata* record = list->slots[i];
        if (record != nullptr && record->length == length &&
            std::memcmp(px_dnssd_rdata_data(record), data, length) == 0 &&
            (interface == PX_DNSSD_INTERFACE_ANY ||
             px_dnssd_intf_set_has(&record->interfaces, interface))) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Finds the lowest serial above the given one; start with 0 for the oldest record and pass each
// result's serial on. With serials 5, 2, 9 in slots 0 to 2, asking after 2 gives slot 0, after 5
// slot 2, and after 9 null with *index unchanged.
px_dnssd_rdata* px_dnssd_rdata_list_get_next_by_serial(const px_dnssd_rdata_list* list,
                                                       uint32_t serial, uint32_t* index) {
    int best = -1;
    for (uint32_t i = 0; i < list->used; ++i) {
        const px_dnssd_rdata* record = list->slots[i];
        if (record == nullptr || record->serial <= serial) {
            continue;
        }
        // Nothing can lie between serial and serial + 1, so the scan may end early.
        if (record->serial == serial + 1) {
            best = static_cast<int>(i);
            break;
        }
        if (best < 0 || record->serial < list->slots[best]->serial) {
            best = static_cast<int>(i);
        }
    }
    if (best < 0) {
        return nullptr;
    }
    *index = static_cast<uint32_t>(best);
    return list->slots[best];
}

// The walk from newest to oldest, where serial 0 asks for the newest. Serials 5, 2, 9 come out as
// 9, 5, 2, then null.
px_dnssd_rdata* px_dnssd_rdata_list_get_prev_by_serial(const px_dnssd_rdata_list* list,
                                                       uint32_t serial, uint32_t* index) {
    int best = -1;
    for (uint32_t i = 0; i < list->used; ++i) {
        const px_dnssd_rdata* record = list->slots[i];
        if (record == nullptr || (serial != 0 && record->serial >= serial)) {
            continue;
        }
        if (serial != 0 && record->serial == serial - 1) {
            best = static_cast<int>(i);
            break;
        }
        if (best < 0 || record->serial > list->slots[best]->serial) {
            best = static_cast<int>(i);
        }
    }
    if (best < 0) {
        return nullptr;
    }
    *index = static_cast<uint32_t>(best);
    return list->slots[best];
}

// Empty slots pass as success because px_dnssd_rdata_reconfirm accepts null. The first refusal
// ends the walk, with earlier records already submitted.
vel_error_t px_dnssd_rdata_list_reconfirm(const px_dnssd_rdata_list* list, const char* name,
                                          uint16_t type) {
    for (uint32_t i = 0; i < list->used; ++i) {
        if (px_dnssd_rdata_reconfirm(list->slots[i], name, type) != VEL_ERR_SUCCESS) {
            return VEL_ERR_DNSSDFAIL;
        }
    }
    return VEL_ERR_SUCCESS;
}
