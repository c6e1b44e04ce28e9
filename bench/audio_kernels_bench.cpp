// The converters of the packet hot paths, one packet at a time, as the
// transports call them: every channel of an interleaved packet to or from its
// own ring, per channel (one strided call per channel) and whole frame (one
// call per packet). Each dispatch table the processor supports runs under its
// own name, beside memcpy of the packet's bytes, in the layouts a flow has:
// 8 channels x 48 frames (1 ms at 48 kHz), 8 x 16 and 1 x 48.
//
// After the run a summary gives each converter's speed as a share of the
// memcpy of the same layout (memcpy time / converter time) from this one
// run, which table the dispatch chose for each entry, and float to 24-bit
// beside a plain AVX2 float to 32-bit interleave of the same rings (the
// peer), as the peer's time over the converter's. On a busy machine
// run it with --benchmark_repetitions=N: the summary takes each benchmark's
// fastest repetition.
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/fastest_reporter.h"
#include "libs/audio_kernels/audio_kernels.h"
#include "libs/audio_kernels/audio_kernels_dispatch.h"

namespace {

struct Layout {
    uint32_t channels;
    uint32_t frames;
};

const Layout kLayouts[] = {{8, 48}, {8, 16}, {1, 48}};

std::string layout_name(const Layout& l) {
    return std::to_string(l.channels) + "x" + std::to_string(l.frames);
}

struct Entry {
    const char* name;
    uint32_t entry;
    bool float_ring;
};

const Entry kEntries[] = {
    {"rx_pcm24b_to_pcm32l", AK_PCM24B_TO_PCM32L, false},
    {"rx_pcm24b_to_float32l4", AK_PCM24B_TO_FLOAT32L4, true},
    {"rx_pcm16b_to_pcm32l", AK_PCM16B_TO_PCM32L, false},
    {"tx_float32l4_to_pcm24b", AK_FLOAT32L4_TO_PCM24B, true},
    {"tx_pcm32l_to_pcm24b", AK_PCM32L_TO_PCM24B, false},
    {"tx_pcm32l_to_pcm16b", AK_PCM32L_TO_PCM16B, false},
};

std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

std::vector<uint8_t> ring_bytes(size_t samples, bool floats) {
    if (!floats) {
        return random_bytes(samples * 4);
    }
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> audio(-1.0f, 1.0f);
    std::vector<uint8_t> v(samples * 4);
    for (size_t i = 0; i < samples; ++i) {
        const float f = audio(rng);
        std::memcpy(&v[i * 4], &f, 4);
    }
    return v;
}

// One packet and its rings, each ring in its own allocation as in the
// segment.
struct Rig {
    Rig(const Layout& l, uint32_t wire_width, bool floats)
        : layout(l),
          width(wire_width),
          packet(random_bytes(size_t(l.channels) * l.frames * wire_width)),
          copy(packet.size()) {
        for (uint32_t c = 0; c < l.channels; ++c) {
            rings.push_back(ring_bytes(l.frames, floats));
            pointers.push_back(rings.back().data());
        }
    }
    Layout layout;
    uint32_t width;
    std::vector<uint8_t> packet;
    std::vector<uint8_t> copy;
    std::vector<std::vector<uint8_t>> rings;
    std::vector<uint8_t*> pointers;
};

void run_memcpy(benchmark::State& state, Layout l) {
    Rig rig(l, 3, false);
    for (auto _ : state) {
        std::memcpy(rig.copy.data(), rig.packet.data(), rig.packet.size());
        benchmark::DoNotOptimize(rig.copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rig.packet.size()));
}

void run_memcpy16(benchmark::State& state, Layout l) {
    Rig rig(l, 2, false);
    for (auto _ : state) {
        std::memcpy(rig.copy.data(), rig.packet.data(), rig.packet.size());
        benchmark::DoNotOptimize(rig.copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rig.packet.size()));
}

void run_per_channel(benchmark::State& state, const audio_kernels_simd_table* table, Entry e,
                     Layout l) {
    const uint32_t w = audio_kernels_dispatched_wire_width(e.entry);
    const bool rx = audio_kernels_dispatched_to_rings(e.entry);
    const audio_kernels_stride_convert_fn fn = table->convert[e.entry];
    Rig rig(l, w, e.float_ring);
    const uint32_t bpf = l.channels * w;
    for (auto _ : state) {
        for (uint32_t c = 0; c < l.channels; ++c) {
            if (rx) {
                fn(rig.pointers[c], &rig.packet[c * w], l.frames, 4, bpf);
            } else {
                fn(&rig.packet[c * w], rig.pointers[c], l.frames, bpf, 4);
            }
        }
        benchmark::DoNotOptimize(rig.packet.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * l.channels * l.frames);
}

void run_whole_frame(benchmark::State& state, const audio_kernels_simd_table* table, Entry e,
                     Layout l) {
    const uint32_t w = audio_kernels_dispatched_wire_width(e.entry);
    const bool rx = audio_kernels_dispatched_to_rings(e.entry);
    const audio_kernels_frame_converter f = table->frames[e.entry];
    Rig rig(l, w, e.float_ring);
    for (auto _ : state) {
        if (rx) {
            f.to_rings(rig.pointers.data(), rig.packet.data(), l.channels, l.frames);
        } else {
            f.to_frames(rig.packet.data(), rig.pointers.data(), l.channels, l.frames);
        }
        benchmark::DoNotOptimize(rig.packet.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * l.channels * l.frames);
}

#if defined(__x86_64__)
// The peer for float to 24-bit: float rings to interleaved 32-bit integers
// in a plain AVX2 loop of our own, the job of an audio server's float to
// 32-bit interleaver. Per eight frames: eight ring loads, scale, clamp, round, an 8x8
// transpose and eight stores, unrolled whole so that the vectors stay in
// registers. Eight channels, count a multiple of eight.
__attribute__((target("avx2"))) void peer_floats_to_s32_interleaved(int32_t* out,
                                                                    const float* const* rings,
                                                                    uint32_t count) {
    const __m256 scale = _mm256_set1_ps(2147483648.0f);
    const __m256 top = _mm256_set1_ps(2147483520.0f);
    const __m256 bottom = _mm256_set1_ps(-2147483648.0f);
    const float* r[8];
    for (int k = 0; k < 8; ++k) {
        r[k] = rings[k];
    }
    for (uint32_t f = 0; f + 8 <= count; f += 8) {
        __m256i v[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(r[k] + f), scale);
            v[k] = _mm256_cvtps_epi32(_mm256_max_ps(_mm256_min_ps(x, top), bottom));
        }
        __m256i t[8];
#pragma GCC unroll 4
        for (int k = 0; k < 8; k += 2) {
            t[k] = _mm256_unpacklo_epi32(v[k], v[k + 1]);
            t[k + 1] = _mm256_unpackhi_epi32(v[k], v[k + 1]);
        }
        __m256i u[8];
#pragma GCC unroll 2
        for (int k = 0; k < 8; k += 4) {
            u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
            u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
            u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
            u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
        }
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (f + j) * 8),
                                _mm256_permute2x128_si256(u[j], u[j + 4], 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (f + j + 4) * 8),
                                _mm256_permute2x128_si256(u[j], u[j + 4], 0x31));
        }
    }
}

void run_peer(benchmark::State& state, Layout l) {
    Rig rig(l, 4, true);
    std::vector<int32_t> out(size_t(l.channels) * l.frames);
    std::vector<const float*> rings;
    for (uint8_t* p : rig.pointers) {
        rings.push_back(reinterpret_cast<const float*>(p));
    }
    for (auto _ : state) {
        peer_floats_to_s32_interleaved(out.data(), rings.data(), l.frames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * l.channels * l.frames);
}
#endif

// Whole-word converters over a contiguous block.
void run_contiguous(benchmark::State& state, audio_kernels_stride_convert_fn fn, bool float_src) {
    const uint32_t n = uint32_t(state.range(0)) * 8;
    const std::vector<uint8_t> src = ring_bytes(n, float_src);
    std::vector<uint8_t> dst(size_t(n) * 4);
    for (auto _ : state) {
        fn(dst.data(), src.data(), n, 4, 4);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void register_all() {
    for (const Layout& l : kLayouts) {
        const std::string ln = layout_name(l);
        benchmark::RegisterBenchmark(("memcpy24/" + ln).c_str(), run_memcpy, l);
        benchmark::RegisterBenchmark(("memcpy16/" + ln).c_str(), run_memcpy16, l);
    }
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        for (const Layout& l : kLayouts) {
            if (l.channels == 8) {
                benchmark::RegisterBenchmark(
                    ("peer_float_to_s32_interleave/" + layout_name(l)).c_str(), run_peer, l);
            }
        }
    }
#endif
    std::vector<const audio_kernels_simd_table*> tables;
    for (const auto* const* t = AUDIO_KERNELS_TABLES; *t != nullptr; ++t) {
        if (audio_kernels_table_supported(*t)) {
            tables.push_back(*t);
        }
    }
    tables.push_back(audio_kernels_active_table());
    for (const Entry& e : kEntries) {
        for (const auto* table : tables) {
            for (const Layout& l : kLayouts) {
                const std::string suffix = std::string("/") + table->name + "/" + layout_name(l);
                benchmark::RegisterBenchmark((std::string(e.name) + "/channel" + suffix).c_str(),
                                             run_per_channel, table, e, l);
                benchmark::RegisterBenchmark((std::string(e.name) + "/frame" + suffix).c_str(),
                                             run_whole_frame, table, e, l);
            }
        }
    }
    benchmark::RegisterBenchmark("pcm32l_to_float32l4", run_contiguous,
                                 &generic_stride_convert_pcm32l_to_float32l4, false)
        ->Arg(48);
    benchmark::RegisterBenchmark("float32l4_to_pcm32l", run_contiguous,
                                 &generic_stride_convert_float32l4_to_pcm32l, true)
        ->Arg(48);
}

// The converters' fastest repetitions, as shares of memcpy and against the
// peer, after the console has printed the runs.
class SummaryReporter : public bench::FastestReporter {
  public:
    void Summarise() const {
        // The baselines every share below divides, in both times.
        std::printf("\nFastest memcpy of a packet's bytes (ns; CPU time / wall time):\n");
        for (const char* base : {"memcpy16/", "memcpy24/"}) {
            std::printf("%-26s", base);
            for (const Layout& l : kLayouts) {
                std::printf(" %s %.1f/%.1f", layout_name(l).c_str(),
                            fastest(base + layout_name(l)), fastest_wall(base + layout_name(l)));
            }
            std::printf("\n");
        }
        std::printf(
            "\nShare of memcpy of the packet's bytes (memcpy time / converter time, CPU "
            "times):\n");
        std::printf("%-26s %-8s %-10s", "converter", "path", "table");
        for (const Layout& l : kLayouts) {
            std::printf(" %8s", layout_name(l).c_str());
        }
        std::printf("\n");
        for (const Entry& e : kEntries) {
            const char* base =
                audio_kernels_dispatched_wire_width(e.entry) == 2 ? "memcpy16/" : "memcpy24/";
            for (const char* path : {"channel", "frame"}) {
                for (const auto* const* t = AUDIO_KERNELS_TABLES; *t != nullptr; ++t) {
                    row(e, base, path, (*t)->name);
                }
                row(e, base, path, "chosen");
            }
        }
        // Float to 24-bit against the peer: the time of a plain AVX2 float to
        // 32-bit interleave of the same rings over the converter's own.
        std::printf(
            "\nfloat32l4 to pcm24b, whole frame, chosen table, against the peer "
            "(peer time / converter time):");
        for (const Layout& l : kLayouts) {
            const double c = fastest("tx_float32l4_to_pcm24b/frame/chosen/" + layout_name(l));
            const double p = fastest("peer_float_to_s32_interleave/" + layout_name(l));
            if (c > 0 && p > 0) {
                std::printf(" %s %.2f", layout_name(l).c_str(), p / c);
            }
        }
        std::printf("\n\nDispatch:");
        for (const Entry& e : kEntries) {
            std::printf(" %s=%s", e.name, audio_kernels_active_table_name(e.entry));
        }
        std::printf("\n");
    }

  private:
    void row(const Entry& e, const char* base, const char* path, const char* table) const {
        const std::string stem = std::string(e.name) + "/" + path + "/" + table + "/";
        if (fastest(stem + layout_name(kLayouts[0])) <= 0) {
            return;
        }
        std::printf("%-26s %-8s %-10s", e.name, path, table);
        for (const Layout& l : kLayouts) {
            const double c = fastest(stem + layout_name(l));
            const double m = fastest(base + layout_name(l));
            if (c <= 0 || m <= 0) {
                std::printf(" %8s", "-");
            } else {
                std::printf(" %7.1f%%", 100.0 * m / c);
            }
        }
        std::printf("\n");
    }
};

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_summary<SummaryReporter>(argc, argv, register_all);
}
