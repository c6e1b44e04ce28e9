#include "libs/audio_kernels/audio_kernels_dispatch.h"

const audio_kernels_simd_table AUDIO_KERNELS_REFERENCE_TABLE = {
    .name = "reference",
    .pcm24b_to_pcm32l = audio_kernels_reference_pcm24b_to_pcm32l,
    .pcm24b_to_float32l4 = audio_kernels_reference_pcm24b_to_float32l4,
    .float32l4_to_pcm24b = audio_kernels_reference_float32l4_to_pcm24b,
    .pcm32l_to_pcm24b = audio_kernels_reference_pcm32l_to_pcm24b,
};

#if defined(__x86_64__)
extern const audio_kernels_simd_table AUDIO_KERNELS_SSE41_TABLE;
extern const audio_kernels_simd_table AUDIO_KERNELS_AVX2_TABLE;

const audio_kernels_simd_table* const AUDIO_KERNELS_TABLES[] = {
    &AUDIO_KERNELS_REFERENCE_TABLE, &AUDIO_KERNELS_SSE41_TABLE, &AUDIO_KERNELS_AVX2_TABLE, nullptr};

bool audio_kernels_table_supported(const audio_kernels_simd_table* table) {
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
#else
const audio_kernels_simd_table* const AUDIO_KERNELS_TABLES[] = {&AUDIO_KERNELS_REFERENCE_TABLE,
                                                                nullptr};

bool audio_kernels_table_supported(const audio_kernels_simd_table* table) {
    return table == &AUDIO_KERNELS_REFERENCE_TABLE;
}
#endif

const audio_kernels_simd_table* audio_kernels_active_table() {
    // The last supported table is the widest; a function-local static makes
    // the choice once and publishes it to every thread.
    static const audio_kernels_simd_table* const chosen = [] {
#if defined(__x86_64__)
        // In case the first call comes from a static initialiser that runs
        // before the runtime has read the processor's features.
        __builtin_cpu_init();
#endif
        const audio_kernels_simd_table* best = &AUDIO_KERNELS_REFERENCE_TABLE;
        for (const auto* const* t = AUDIO_KERNELS_TABLES; *t != nullptr; ++t) {
            if (audio_kernels_table_supported(*t)) {
                best = *t;
            }
        }
        return best;
    }();
    return chosen;
}
