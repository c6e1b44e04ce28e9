// One heap copy for items that several fields of a message repeat.
#include <cstring>

#include "lib_pdp/pdp_packet.h"

namespace {

// Case folding covers only the bytes A to Z, so letters outside ASCII must match byte for byte.
// The loop ends at the first difference or at a NUL shared by both strings; "ab" against "abc"
// stops at the third byte, where 0 meets 'c'. Both arguments must be NUL-terminated.
bool ascii_equal_nocase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') {
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        }
        if (cb >= 'A' && cb <= 'Z') {
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        }
        if (ca != cb) {
            return false;
        }
        if (ca == 0) {
            return true;
        }
    }
}

// A string matches a string entry by its text, and a data entry whose bytes
// hold the string and its NUL; the comparison never passes the entry's bytes.
bool string_matches(const pdp_message_write_offset_table_entry& entry, const char* string, bool nocase) {
    if (entry.item == nullptr) {
        return false;
    }
    const char* stored = reinterpret_cast<const char*>(entry.item);
    // Length 0 marks an entry that share() stored as a string, so its text is compared up to the
    // NUL with no byte limit.
    if (entry.length == 0) {
        return nocase ? ascii_equal_nocase(stored, string) : std::strcmp(stored, string) == 0;
    }
    // The NUL counts as part of the match: "abc" needs 4 bytes, so a 3-byte data entry holding
    // just those letters does not match. An entry with "abc", a NUL and three more bytes does,
    // because only the first 4 are compared.
    size_t size = std::strlen(string) + 1;
    // The memchr test makes sure that the case-blind walk, which has no length of its own, meets a
    // NUL inside the entry.
    if (size > entry.length || std::memchr(stored, 0, entry.length) == nullptr) {
        return false;
    }
    return nocase ? ascii_equal_nocase(stored, string) : std::memcmp(stored, string, size) == 0;
}

// Scans from the oldest entry and returns the first match, as a pointer into the table's own
// array. Length 0 selects the text comparison, which can hit string and data entries alike. Any
// other length needs an entry of exactly that length, so it never hits a string entry, and
// `nocase` has no effect on it.
const pdp_message_write_offset_table_entry* find(const pdp_message_write_offset_table* table, const void* data,
                                                 uint16_t length, bool nocase) {
    if (table == nullptr || table->entries == nullptr || data == nullptr) {
        return nullptr;
    }
    // Taking the smaller of the two keeps the scan inside the array even when the count exceeds
    // the capacity.
    uint64_t count = table->count < table->capacity ? table->count : table->capacity;
    for (uint64_t i = 0; i < count; ++i) {
        const pdp_message_write_offset_table_entry& entry = table->entries[i];
        if (length == 0) {
            if (string_matches(entry, static_cast<const char*>(data), nocase)) {
                return &entry;
            }
        } else if (entry.length == length && entry.item != nullptr &&
                   std::memcmp(entry.item, data, length) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

void store_offset(uint8_t* field, uint16_t offset) {
    if (field != nullptr) {
        vel_store_be16(field, offset);
    }
}

// Looks the item up and stores it when it is new; `length` 0 means a string.
const uint8_t* share(pdp_message_write_info* message, pdp_message_write_offset_table* table,
                     uint8_t* offset_field, const void* data, uint16_t length) {
    // Without a table nothing is shared: each call makes its own copy in the message, and the
    // allocator fills the offset field.
    if (table == nullptr) {
        if (length == 0) {
            return reinterpret_cast<const uint8_t*>(
                pdp_message_allocate_string(message, offset_field, static_cast<const char*>(data)));
        }
        return pdp_message_allocate_data(message, offset_field, length, data);
    }
    // On a hit the message does not grow. If the first field got offset 120 for an item, the
    // second field gets 120 as well.
    if (const pdp_message_write_offset_table_entry* hit = find(table, data, length, false)) {
        store_offset(offset_field, hit->offset);
        return hit->item;
    }
    // A new item that cannot be recorded is refused before anything is allocated, and the caller's
    // offset field stays as it was. A full table therefore still serves the items it already
    // holds.
    if (data == nullptr || table->entries == nullptr || table->count >= table->capacity) {
        return nullptr;
    }
    // The allocator writes the offset into this local pair first, so that the table can record it
    // even when the caller passed no field of its own.
    uint8_t field[2] = {0, 0};
    const uint8_t* item;
    if (length == 0) {
        item = reinterpret_cast<const uint8_t*>(
            pdp_message_allocate_string(message, field, static_cast<const char*>(data)));
    } else {
        item = pdp_message_allocate_data(message, field, length, data);
    }
    if (item == nullptr) {
        return nullptr;
    }
    // The entry keeps the pointer the allocator returned, not the caller's `data`, so later
    // lookups compare against the stored copy. The count goes up only after the slot is filled,
    // and a failed allocation has already returned with the table unchanged.
    pdp_message_write_offset_table_entry& entry = table->entries[table->count];
    entry.item = item;
    entry.length = length;
    entry.offset = vel_load_be16(field);
    table->count += 1;
    store_offset(offset_field, entry.offset);
    return item;
}

}  // namespace

const uint8_t* pdp_message_write_offset_table_allocate_data(pdp_message_write_info* message,
                                                            pdp_message_write_offset_table* table,
                                                            uint8_t* offset_field, const void* data,
                                                            uint16_t length) {
    if (length == 0) {
        // Data of unknown length can only be found, never stored.
        if (table == nullptr) {
            return pdp_message_allocate_data(message, offset_field, 0, data);
        }
        // With length 0 the data is compared as text, so it must be NUL-terminated. A miss leaves
        // the offset field alone.
        const pdp_message_write_offset_table_entry* hit = find(table, data, 0, false);
        if (hit == nullptr) {
            return nullptr;
        }
        store_offset(offset_field, hit->offset);
        return hit->item;
    }
    return share(message, table, offset_field, data, length);
}

const char* pdp_message_write_offset_table_allocate_string(pdp_message_write_info* message,
                                                           pdp_message_write_offset_table* table,
                                                           uint8_t* offset_field, const char* string) {
    // A null string is written as offset 0. The null result looks the same as a failed allocation,
    // so a caller that must tell them apart has to check its input.
    if (string == nullptr) {
        store_offset(offset_field, 0);
        return nullptr;
    }
    return reinterpret_cast<const char*>(share(message, table, offset_field, string, 0));
}

// Matching here respects case: with a table, "Room" and "ROOM" get separate entries and offsets.
const char* pdp_message_write_offset_table_allocate_string_case(pdp_message_write_info* message,
                                                                pdp_message_write_offset_table* table,
                                                                uint8_t* offset_field, const char* string) {
    return pdp_message_write_offset_table_allocate_string(message, table, offset_field, string);
}

// A pure lookup that never adds an entry. Pass length 0 to search by text. On a miss `offset`
// keeps its old value, so test the returned pointer first.
const uint8_t* pdp_message_write_offset_table_get_entry(const pdp_message_write_offset_table* table,
                                                        uint16_t* offset, const void* data, uint16_t length) {
    const pdp_message_write_offset_table_entry* hit = find(table, data, length, false);
    if (hit == nullptr) {
        return nullptr;
    }
    if (offset != nullptr) {
        *offset = hit->offset;
    }
    return hit->item;
}

// The case-blind counterpart of the lookup above. When several entries differ only in case, the
// one stored first wins, and the returned text has the stored spelling, not the caller's.
const char* pdp_message_write_offset_table_get_strcase(const pdp_message_write_offset_table* table,
                                                       uint16_t* offset, const char* string) {
    const pdp_message_write_offset_table_entry* hit = find(table, string, 0, true);
    if (hit == nullptr) {
        return nullptr;
    }
    if (offset != nullptr) {
        *offset = hit->offset;
    }
    return reinterpret_cast<const char*>(hit->item);
}
