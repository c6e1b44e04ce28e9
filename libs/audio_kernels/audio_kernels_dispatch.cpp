/*
 * Chooses an implementation for each of six sample conversions according to what the processor
 * supports, and publishes the result as one merged table. The first request builds it: start from
 * the reference table, put per-channel loops in the frame entries, then overlay the entries that
 * each supported table marks as faster. Later requests read that same result, which does not
 * change again. The remaining functions answer questions about an entry by its index.
 */
#include "libs/audio_kernels/audio_kernels_dispatch.h"

#include "libs/audio_kernels/audio_kernels_sample.h"

using namespace audio_kernels_detail;

// Position alone ties a function to its AK_ index, so both arrays here and the list in
// audio_kernels_dispatched_entry must keep the same order. The numbers given to plain_pair are
// source bytes, then destination bytes per sample. With no entry marked faster, the overlay loop
// never copies from this table.
const audio_kernels_simd_table AUDIO_KERNELS_REFERENCE_TABLE = {
    .name = "reference",
    .convert =
        {
            audio_kernels_reference_pcm24b_to_pcm32l,
            audio_kernels_reference_pcm24b_to_float32l4,
            audio_kernels_reference_pcm16b_to_pcm32l,
            audio_kernels_reference_float32l4_to_pcm24b,
            audio_kernels_reference_pcm32l_to_pcm24b,
            audio_kernels_reference_pcm32l_to_pcm16b,
        },
    .frames =
        {
            plain_pair<convert_one_pcm24b_to_pcm32l, 3, 4>(),
            plain_pair<convert_one_pcm24b_to_float32l4, 3, 4>(),
            plain_pair<convert_one_pcm16b_to_pcm32l, 2, 4>(),
            plain_pair<convert_one_float32l4_to_pcm24b, 4, 3>(),
            plain_pair<convert_one_pcm32l_to_pcm24b, 4, 3>(),
            plain_pair<convert_one_pcm32l_to_pcm16b, 4, 2>(),
        },
    .faster = {},
};

#if defined(__x86_64__)
extern const audio_kernels_simd_table AUDIO_KERNELS_SSE41_TABLE;
extern const audio_kernels_simd_table AUDIO_KERNELS_AVX2_TABLE;

// The null entry ends the loop in chosen(). A table added here also needs a branch in
// processor_has, or it is skipped.
const audio_kernels_simd_table* const AUDIO_KERNELS_TABLES[] = {
    &AUDIO_KERNELS_REFERENCE_TABLE, &AUDIO_KERNELS_SSE41_TABLE, &AUDIO_KERNELS_AVX2_TABLE, nullptr};

namespace {

// Tables are recognised by address, so a copy of one, such as the merged table, is not known here
// and gives false.
bool processor_has(const audio_kernels_simd_table* table) {
    if (table == &AUDIO_KERNELS_REFERENCE_TABLE) {
        return true;
    }
    if (table == &AUDIO_KERNELS_SSE41_TABLE) {
        return __builtin_cpu_supports("sse4.1");
    }
    if (table == &AUDIO_KERNELS_AVX2_TABLE) {
        return __builtin_cpu_supports("avx2");
    }
    return false;
}

}  // namespace
#else
const audio_kernels_simd_table* const AUDIO_KERNELS_TABLES[] = {&AUDIO_KERNELS_REFERENCE_TABLE,
                                                                nullptr};

namespace {

bool processor_has(const audio_kernels_simd_table* table) {
    return table == &AUDIO_KERNELS_REFERENCE_TABLE;
}

}  // namespace
#endif

namespace {

// Entries of the merged table can come from different tables, so each one keeps the name of its
// origin.
struct chosen_tables {
    audio_kernels_simd_table table;
    const char* names[AK_DISPATCHED_COUNT];
};

const chosen_tables& chosen() {
    // A function-local static makes the choice once and publishes it to
    // every thread.
    static const chosen_tables c = [] {
#if defined(__x86_64__)
        // In case the first call comes from a static initialiser that runs
        // before the runtime has read the processor's features.
        __builtin_cpu_init();
#endif
        chosen_tables r{};
        r.table = AUDIO_KERNELS_REFERENCE_TABLE;
        r.table.name = "chosen";
        // Without a faster table a packet still goes channel by channel:
        // the plain whole-frame loops, the reference, are slower than that.
        r.table.frames[AK_PCM24B_TO_PCM32L] = {
            audio_kernels_per_channel_to_rings<audio_kernels_reference_pcm24b_to_pcm32l, 3, 4>,
            plain_to_frames<convert_one_pcm24b_to_pcm32l, 3, 4>};
        r.table.frames[AK_PCM24B_TO_FLOAT32L4] = {
            audio_kernels_per_channel_to_rings<audio_kernels_reference_pcm24b_to_float32l4, 3, 4>,
            plain_to_frames<convert_one_pcm24b_to_float32l4, 3, 4>};
        r.table.frames[AK_PCM16B_TO_PCM32L] = {
            audio_kernels_per_channel_to_rings<audio_kernels_reference_pcm16b_to_pcm32l, 2, 4>,
            plain_to_frames<convert_one_pcm16b_to_pcm32l, 2, 4>};
        // From here on the wire format is the destination, so the per-channel adapter moves to the
        // second, to-frames half of the pair. It takes the wire width first, hence 3, 4 where the
        // plain loop has 4, 3.
        r.table.frames[AK_FLOAT32L4_TO_PCM24B] = {
            plain_to_rings<convert_one_float32l4_to_pcm24b, 4, 3>,
            audio_kernels_per_channel_to_frames<audio_kernels_reference_float32l4_to_pcm24b, 3, 4>};
        r.table.frames[AK_PCM32L_TO_PCM24B] = {
            plain_to_rings<convert_one_pcm32l_to_pcm24b, 4, 3>,
            audio_kernels_per_channel_to_frames<audio_kernels_reference_pcm32l_to_pcm24b, 3, 4>};
        r.table.frames[AK_PCM32L_TO_PCM16B] = {
            plain_to_rings<convert_one_pcm32l_to_pcm16b, 4, 2>,
            audio_kernels_per_channel_to_frames<audio_kernels_reference_pcm32l_to_pcm16b, 2, 4>};
        for (uint32_t i = 0; i < AK_DISPATCHED_COUNT; ++i) {
            r.names[i] = AUDIO_KERNELS_REFERENCE_TABLE.name;
        }
        // Tables are listed narrow to wide: the last one that fits wins.
        for (const auto* const* t = AUDIO_KERNELS_TABLES; *t != nullptr; ++t) {
            if (!processor_has(*t)) {
                continue;
            }
            for (uint32_t i = 0; i < AK_DISPATCHED_COUNT; ++i) {
                // The converter and its frame loops are replaced together, so an entry never mixes
                // two tables. If both vector tables fit and mark entry 0 but only the SSE4.1 one
                // marks entry 1, entry 0 comes from AVX2 and entry 1 from SSE4.1.
                if ((*t)->faster[i]) {
                    r.table.convert[i] = (*t)->convert[i];
                    r.table.frames[i] = (*t)->frames[i];
                    r.table.faster[i] = true;
                    r.names[i] = (*t)->name;
                }
            }
        }
        return r;
    }();
    return c;
}

}  // namespace

const audio_kernels_simd_table* audio_kernels_active_table() {
    return &chosen().table;
}

bool audio_kernels_table_supported(const audio_kernels_simd_table* table) {
    // The merged table needs its own test because processor_has does not know it. Testing it first
    // also runs chosen(), so the processor features are initialised before they are queried.
    return table == audio_kernels_active_table() || processor_has(table);
}

const char* audio_kernels_active_table_name(uint32_t entry) {
    return entry < AK_DISPATCHED_COUNT ? chosen().names[entry] : "";
}

// Matches the public generic_ functions, not the implementations behind them. Any other converter
// yields AK_DISPATCHED_COUNT, which callers must rule out before indexing.
uint32_t audio_kernels_dispatched_entry(audio_kernels_stride_convert_fn convert) {
    const audio_kernels_stride_convert_fn entries[AK_DISPATCHED_COUNT] = {
        generic_stride_convert_pcm24b_to_pcm32l, generic_stride_convert_pcm24b_to_float32l4,
        generic_stride_convert_pcm16b_to_pcm32l, generic_stride_convert_float32l4_to_pcm24b,
        generic_stride_convert_pcm32l_to_pcm24b, generic_stride_convert_pcm32l_to_pcm16b,
    };
    for (uint32_t i = 0; i < AK_DISPATCHED_COUNT; ++i) {
        if (entries[i] == convert) {
            return i;
        }
    }
    return AK_DISPATCHED_COUNT;
}

// An out-of-range entry also gets 3.
uint32_t audio_kernels_dispatched_wire_width(uint32_t entry) {
    switch (entry) {
        case AK_PCM16B_TO_PCM32L:
        case AK_PCM32L_TO_PCM16B:
            return 2;
        default:
            return 3;
    }
}

// Relies on the three to-rings conversions having indices 0 to 2; a new one must be placed among
// them.
bool audio_kernels_dispatched_to_rings(uint32_t entry) {
    return entry <= AK_PCM16B_TO_PCM32L;
}
