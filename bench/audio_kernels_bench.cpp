// The converters of the packet hot paths, one packet at a time: every channel
// of an interleaved 24-bit packet to or from its own ring, as the transports
// call them. Each dispatch table the processor supports runs under its own
// name, so the vector versions are measured against the reference loops.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/audio_kernels/audio_kernels.h"
#include "libs/audio_kernels/audio_kernels_dispatch.h"

namespace {

constexpr uint32_t kChannels = 8;

std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

std::vector<uint8_t> float_ring(size_t samples) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> audio(-1.0f, 1.0f);
    std::vector<uint8_t> v(samples * 4);
    for (size_t i = 0; i < samples; ++i) {
        float f = audio(rng);
        std::memcpy(&v[i * 4], &f, 4);
    }
    return v;
}

// Network to ring: source stride is the frame (channels x 3 bytes).
void receive(benchmark::State& state, audio_kernels_stride_convert_fn fn) {
    const uint32_t frames = uint32_t(state.range(0));
    const uint32_t bpf = kChannels * 3;
    const std::vector<uint8_t> packet = random_bytes(size_t(frames) * bpf);
    std::vector<uint8_t> rings(size_t(kChannels) * frames * 4);
    for (auto _ : state) {
        for (uint32_t c = 0; c < kChannels; ++c) {
            fn(&rings[size_t(c) * frames * 4], &packet[c * 3], frames, 4, bpf);
        }
        benchmark::DoNotOptimize(rings.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kChannels * frames);
}

// Ring to network.
void transmit(benchmark::State& state, audio_kernels_stride_convert_fn fn, bool float_ring_src) {
    const uint32_t frames = uint32_t(state.range(0));
    const uint32_t bpf = kChannels * 3;
    const std::vector<uint8_t> rings = float_ring_src
                                           ? float_ring(size_t(kChannels) * frames)
                                           : random_bytes(size_t(kChannels) * frames * 4);
    std::vector<uint8_t> packet(size_t(frames) * bpf);
    for (auto _ : state) {
        for (uint32_t c = 0; c < kChannels; ++c) {
            fn(&packet[c * 3], &rings[size_t(c) * frames * 4], frames, bpf, 4);
        }
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kChannels * frames);
}

// Whole-word converters over a contiguous block.
void contiguous(benchmark::State& state, audio_kernels_stride_convert_fn fn, bool float_src) {
    const uint32_t n = uint32_t(state.range(0)) * kChannels;
    const std::vector<uint8_t> src = float_src ? float_ring(n) : random_bytes(size_t(n) * 4);
    std::vector<uint8_t> dst(size_t(n) * 4);
    for (auto _ : state) {
        fn(dst.data(), src.data(), n, 4, 4);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void apply_frames(benchmark::internal::Benchmark* b) {
    // 1/3 ms, 1 ms and 10 ms at 48 kHz.
    b->Arg(16)->Arg(48)->Arg(480);
}

int register_all() {
    for (const auto* const* t = AUDIO_KERNELS_TABLES; *t != nullptr; ++t) {
        const audio_kernels_simd_table* table = *t;
        if (!audio_kernels_table_supported(table)) {
            continue;
        }
        const std::string suffix = std::string("/") + table->name;
        benchmark::RegisterBenchmark(("rx_pcm24b_to_float32l4" + suffix).c_str(), receive,
                                     table->pcm24b_to_float32l4)
            ->Apply(apply_frames);
        benchmark::RegisterBenchmark(("rx_pcm24b_to_pcm32l" + suffix).c_str(), receive,
                                     table->pcm24b_to_pcm32l)
            ->Apply(apply_frames);
        benchmark::RegisterBenchmark(("tx_float32l4_to_pcm24b" + suffix).c_str(), transmit,
                                     table->float32l4_to_pcm24b, true)
            ->Apply(apply_frames);
        benchmark::RegisterBenchmark(("tx_pcm32l_to_pcm24b" + suffix).c_str(), transmit,
                                     table->pcm32l_to_pcm24b, false)
            ->Apply(apply_frames);
    }
    benchmark::RegisterBenchmark("pcm32l_to_float32l4", contiguous,
                                 &generic_stride_convert_pcm32l_to_float32l4, false)
        ->Apply(apply_frames);
    benchmark::RegisterBenchmark("float32l4_to_pcm32l", contiguous,
                                 &generic_stride_convert_float32l4_to_pcm32l, true)
        ->Apply(apply_frames);
    return 0;
}

const int registered = register_all();

}  // namespace
