// Sample-rate lists, encoding lists and index sets.
#include <algorithm>

#include "zaz_model/zaz_device.h"

// Appends the rate at the end, so the list stays in insertion order until zaz_samplerates_sort
// runs. A rate already present counts as success and changes nothing.
vel_error_t zaz_samplerates_add(zaz_samplerates* list, uint32_t rate) {
    if (list == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (zaz_samplerates_has_samplerate(list, rate)) {
        return VEL_ERR_SUCCESS;
    }
    // Tested after the duplicate lookup, so a full list still reports success for a rate it
    // already holds.
    if (list->count >= ZAZ_MAX_SAMPLERATES) {
        return VEL_ERR_NOBUFS;
    }
    list->rates[list->count++] = rate;
    return VEL_ERR_SUCCESS;
}

void zaz_samplerates_sort(zaz_samplerates* list) {
    if (list != nullptr && list->count <= ZAZ_MAX_SAMPLERATES) {
        std::sort(list->rates, list->rates + list->count);
    }
}

// Compares position by position, so {44100, 48000} and {48000, 44100} differ until both are
// sorted. Two null lists are not equal either.
bool zaz_samplerates_equals(const zaz_samplerates* a, const zaz_samplerates* b) {
    if (a == nullptr || b == nullptr || a->count != b->count || a->count > ZAZ_MAX_SAMPLERATES) {
        return false;
    }
    return std::equal(a->rates, a->rates + a->count, b->rates);
}

bool zaz_samplerates_has_samplerate(const zaz_samplerates* list, uint32_t rate) {
    if (list == nullptr) {
        return false;
    }
    const uint32_t n = std::min(list->count, ZAZ_MAX_SAMPLERATES);
    return std::find(list->rates, list->rates + n, rate) != list->rates + n;
}

void zaz_samplerates_clear(zaz_samplerates* list) {
    if (list != nullptr) {
        *list = zaz_samplerates{};
    }
}

vel_error_t zaz_encodings_add(zaz_encodings* list, uint16_t encoding) {
    if (list == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (zaz_encodings_has_encoding(list, encoding)) {
        return VEL_ERR_SUCCESS;
    }
    if (list->count >= ZAZ_MAX_ENCODINGS) {
        return VEL_ERR_NOBUFS;
    }
    list->encodings[list->count++] = encoding;
    // Sorting after each insertion keeps the encodings ascending, unlike the sample rates.
    zaz_encodings_sort(list);
    return VEL_ERR_SUCCESS;
}

void zaz_encodings_sort(zaz_encodings* list) {
    if (list != nullptr && list->count <= ZAZ_MAX_ENCODINGS) {
        std::sort(list->encodings, list->encodings + list->count);
    }
}

bool zaz_encodings_has_encoding(const zaz_encodings* list, uint16_t encoding) {
    if (list == nullptr) {
        return false;
    }
    const uint32_t n = std::min(list->count, ZAZ_MAX_ENCODINGS);
    return std::find(list->encodings, list->encodings + n, encoding) != list->encodings + n;
}

void zaz_encodings_clear(zaz_encodings* list) {
    if (list != nullptr) {
        *list = zaz_encodings{};
    }
}

vel_error_t zaz_indexset_set(zaz_indexset* set, uint32_t index) {
    if (set == nullptr || index / 16 >= set->num_words) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Sixteen indexes share a word: index 35 lands in word 35 / 16 = 2 at bit 35 % 16 = 3.
    const uint16_t bit = static_cast<uint16_t>(1u << (index % 16));
    // count tracks the number of set bits, so setting the same index twice must not raise it
    // again.
    if ((set->words[index / 16] & bit) == 0) {
        set->words[index / 16] |= bit;
        ++set->count;
    }
    return VEL_ERR_SUCCESS;
}

bool zaz_indexset_is_set(const zaz_indexset* set, uint32_t index) {
    if (set == nullptr || index / 16 >= set->num_words) {
        return false;
    }
    return (set->words[index / 16] & (1u << (index % 16))) != 0;
}

// Gives the highest index the set has room for, not the highest one set: three words give 16 * 3 -
// 1 = 47.
uint32_t zaz_indexset_max_index(const zaz_indexset* set) {
    if (set == nullptr || set->num_words == 0) {
        return 0;
    }
    return 16u * set->num_words - 1;
}

void zaz_indexset_clear(zaz_indexset* set) {
    if (set == nullptr) {
        return;
    }
    set->count = 0;
    std::fill(set->words, set->words + set->num_words, uint16_t{0});
}

// Sets of different width can be equal. If the counts and the shared words match, the longer set
// has no bits in its extra words, provided count matches the bits.
bool zaz_indexset_equals(const zaz_indexset* a, const zaz_indexset* b) {
    if (a == nullptr || b == nullptr || a->count != b->count) {
        return false;
    }
    const uint16_t n = std::min(a->num_words, b->num_words);
    return std::equal(a->words, a->words + n, b->words);
}

// Returns 1 when the words changed. 0 covers identical content as well as null or a width
// mismatch, so it does not prove a copy.
uint32_t zaz_indexset_copy(zaz_indexset* destination, const zaz_indexset* source) {
    if (destination == nullptr || source == nullptr ||
        destination->num_words != source->num_words) {
        return 0;
    }
    destination->count = source->count;
    if (std::equal(source->words, source->words + source->num_words, destination->words)) {
        return 0;
    }
    std::copy(source->words, source->words + source->num_words, destination->words);
    return 1;
}
