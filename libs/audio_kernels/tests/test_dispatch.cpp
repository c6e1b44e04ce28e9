#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libs/audio_kernels/audio_kernels_dispatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Source { pcm24b, pcm16b, float32l, pcm32l };

struct Kernel {
    const char* name;
    uint32_t entry;
    uint32_t src_width;
    uint32_t dst_width;
    Source source;
};

const Kernel kKernels[] = {
    {"pcm24b_to_pcm32l", AK_PCM24B_TO_PCM32L, 3, 4, Source::pcm24b},
    {"pcm24b_to_float32l4", AK_PCM24B_TO_FLOAT32L4, 3, 4, Source::pcm24b},
    {"pcm16b_to_pcm32l", AK_PCM16B_TO_PCM32L, 2, 4, Source::pcm16b},
    {"float32l4_to_pcm24b", AK_FLOAT32L4_TO_PCM24B, 4, 3, Source::float32l},
    {"pcm32l_to_pcm24b", AK_PCM32L_TO_PCM24B, 4, 3, Source::pcm32l},
    {"pcm32l_to_pcm16b", AK_PCM32L_TO_PCM16B, 4, 2, Source::pcm32l},
};

// Fills n samples of a source, stride bytes apart: every edge pattern first,
// then random ones. The bytes between samples stay random.
void fill_source(Source source, uint8_t* base, uint32_t n, size_t stride, std::mt19937& rng) {
    const float edge_floats[] = {1.0f,
                                 -1.0f,
                                 0.0f,
                                 -0.0f,
                                 0.5f,
                                 -0.999999f,
                                 2.0f,
                                 -2.0f,
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 0x1p-31f,
                                 -0x1p-31f,
                                 1e30f,
                                 0.99999994f};
    const uint32_t edge24[] = {0x800000, 0x7FFFFF, 0x000001, 0xFFFFFF, 0x000000, 0x123456};
    // The low byte is dropped: 0x000000FF and 0x800000FF show whether it leaks.
    const uint32_t edge32[] = {0x80000000, 0x7FFFFFFF, 0x00000100, 0xFFFFFFFF,
                               0x00000000, 0x12345678, 0x000000FF, 0x800000FF};
    std::uniform_real_distribution<float> audio(-1.5f, 1.5f);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* p = base + size_t(i) * stride;
        if (source == Source::float32l) {
            const size_t edges = sizeof edge_floats / sizeof edge_floats[0];
            const float f = i < edges ? edge_floats[i] : audio(rng);
            std::memcpy(p, &f, 4);
        } else if (source == Source::pcm32l && i < 8) {
            std::memcpy(p, &edge32[i], 4);
        } else if (source == Source::pcm24b && i < 6) {
            p[0] = uint8_t(edge24[i] >> 16);
            p[1] = uint8_t(edge24[i] >> 8);
            p[2] = uint8_t(edge24[i]);
        }
    }
}

// Exactly the bytes a converter may read, so that an overread of the vector
// loops lands outside the block.
Bytes make_source(const Kernel& k, uint32_t count, uint32_t stride, std::mt19937& rng) {
    Bytes src(count == 0 ? 0 : size_t(count - 1) * stride + k.src_width);
    for (auto& b : src) {
        b = uint8_t(rng());
    }
    fill_source(k.source, src.data(), count, stride, rng);
    return src;
}

std::vector<const audio_kernels_simd_table*> all_tables() {
    std::vector<const audio_kernels_simd_table*> v;
    for (const auto* const* t = AUDIO_KERNELS_TABLES; *t != nullptr; ++t) {
        v.push_back(*t);
    }
    return v;
}

std::string table_name(const ::testing::TestParamInfo<const audio_kernels_simd_table*>& p) {
    std::string n = p.param->name;
    for (char& c : n) {
        if (c == '.') {
            c = '_';
        }
    }
    return n;
}

class VectorTables : public ::testing::TestWithParam<const audio_kernels_simd_table*> {
  protected:
    void SetUp() override {
        if (!audio_kernels_table_supported(GetParam())) {
            GTEST_SKIP() << "this processor lacks " << GetParam()->name;
        }
    }
};

// Strides a flow can give: packed, one byte more, interleaved with 2 and 8
// channels, and odd ones.
std::vector<uint32_t> strides_for(uint32_t width) {
    if (width == 4) {
        return {4, 5, 8, 12, 32};
    }
    return {width, width + 1, 2 * width, 8 * width, 8 * width + 1};
}

TEST_P(VectorTables, MatchTheReferenceByteForByteOverEveryStridePairAndCountUpTo1000) {
    std::mt19937 rng(1234);
    for (const Kernel& k : kKernels) {
        const auto fn = GetParam()->convert[k.entry];
        const auto ref = AUDIO_KERNELS_REFERENCE_TABLE.convert[k.entry];
        for (uint32_t ss : strides_for(k.src_width)) {
            for (uint32_t ds : strides_for(k.dst_width)) {
                const Bytes src = make_source(k, 1000, ss, rng);
                Bytes want(size_t(999) * ds + k.dst_width);
                Bytes got(want.size());
                for (uint32_t count = 0; count <= 1000; ++count) {
                    // A pattern that changes with the count, so that bytes a
                    // converter must leave alone show when it writes them.
                    std::memset(want.data(), int(count & 0xFF), want.size());
                    std::memset(got.data(), int(count & 0xFF), got.size());
                    ASSERT_EQ(ref(want.data(), src.data(), count, ds, ss), VEL_ERR_SUCCESS);
                    ASSERT_EQ(fn(got.data(), src.data(), count, ds, ss), VEL_ERR_SUCCESS);
                    ASSERT_EQ(got, want) << k.name << " count " << count << " src stride " << ss
                                         << " dst stride " << ds;
                }
            }
        }
    }
}

// Memory between two inaccessible pages: a read or a write of even one byte
// before a block placed at its start, or past one placed at its end, faults.
// (The sanitizer does not see vector loads, so this is the test that holds
// the vector loops to the bounds.)
class Guarded {
  public:
    // Room for a block of at least `bytes`.
    explicit Guarded(size_t bytes) : page_(size_t(sysconf(_SC_PAGESIZE))) {
        room_ = (bytes + page_ - 1) / page_ * page_;
        void* m = mmap(nullptr, room_ + 2 * page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            return;
        }
        mem_ = static_cast<uint8_t*>(m);
        if (mprotect(mem_, page_, PROT_NONE) != 0 ||
            mprotect(mem_ + page_ + room_, page_, PROT_NONE) != 0) {
            munmap(mem_, room_ + 2 * page_);
            mem_ = nullptr;
        }
    }
    ~Guarded() {
        if (mem_ != nullptr) {
            munmap(mem_, room_ + 2 * page_);
        }
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    bool ok() const { return mem_ != nullptr; }
    size_t room() const { return room_; }
    // size bytes right after the front guard page, or right before the back one.
    uint8_t* start_block(size_t) { return mem_ + page_; }
    uint8_t* end_block(size_t size) { return mem_ + page_ + room_ - size; }
    uint8_t* block(size_t size, bool at_end) {
        return at_end ? end_block(size) : start_block(size);
    }
    void fill(std::mt19937& rng) {
        for (size_t i = 0; i < room_; ++i) {
            mem_[page_ + i] = uint8_t(rng());
        }
    }

  private:
    size_t page_;
    size_t room_ = 0;
    uint8_t* mem_ = nullptr;
};

// Every stride pair and every count from 0 to 1000, the source against one
// guard and the destination against the other, then the other way round.
// The source bytes are random: what they hold does not move a bound.
TEST_P(VectorTables, NeverReadOrWriteBeforeTheFirstOrPastTheLastSample) {
    const size_t most = size_t(999) * 33 + 4;  // the widest stride of strides_for
    Guarded source(most);
    Guarded destination(most);
    ASSERT_TRUE(source.ok() && destination.ok());
    std::mt19937 rng(99);
    source.fill(rng);
    for (const Kernel& k : kKernels) {
        const auto fn = GetParam()->convert[k.entry];
        for (uint32_t ss : strides_for(k.src_width)) {
            for (uint32_t ds : strides_for(k.dst_width)) {
                for (uint32_t count = 0; count <= 1000; ++count) {
                    const size_t src_size = count == 0 ? 0 : size_t(count - 1) * ss + k.src_width;
                    const size_t dst_size = count == 0 ? 0 : size_t(count - 1) * ds + k.dst_width;
                    ASSERT_LE(src_size, source.room());
                    ASSERT_LE(dst_size, destination.room());
                    for (bool source_at_end : {true, false}) {
                        ASSERT_EQ(fn(destination.block(dst_size, !source_at_end),
                                     source.block(src_size, source_at_end), count, ds, ss),
                                  VEL_ERR_SUCCESS)
                            << k.name << " count " << count;
                    }
                }
            }
        }
    }
}

TEST_P(VectorTables, RefuseWhatTheReferenceRefuses) {
    uint8_t buf[8] = {};
    uint8_t* rings[1] = {buf};
    for (const Kernel& k : kKernels) {
        const auto fn = GetParam()->convert[k.entry];
        EXPECT_EQ(fn(nullptr, buf, 1, 4, 4), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(fn(buf, nullptr, 1, 4, 4), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(fn(buf, buf, 1, 0, 4), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(fn(buf, buf, 1, 4, 0), VEL_ERR_INVALIDPARAMETER) << k.name;
        const audio_kernels_frame_converter& f = GetParam()->frames[k.entry];
        EXPECT_EQ(f.to_rings(nullptr, buf, 1, 1), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(f.to_rings(rings, nullptr, 1, 1), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(f.to_rings(rings, buf, 0, 1), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(f.to_frames(nullptr, rings, 1, 1), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(f.to_frames(buf, nullptr, 1, 1), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(f.to_frames(buf, rings, 0, 1), VEL_ERR_INVALIDPARAMETER) << k.name;
    }
}

// One packet's worth of interleaved frames and one ring per channel, for a
// converter whose interleaved side has width fw and ring side rw.
struct FrameRig {
    uint32_t channels;
    uint32_t count;
    uint32_t fw;
    uint32_t rw;
    Bytes frames;
    std::vector<Bytes> rings;

    uint8_t* const* ring_pointers(std::vector<uint8_t*>& out, uint32_t missing) {
        out.clear();
        for (uint32_t k = 0; k < channels; ++k) {
            out.push_back(k == missing ? nullptr : rings[k].data());
        }
        return out.data();
    }
};

// to_rings of the table against the reference, and to_frames likewise, for
// channel counts 1 to 9, counts 0 to 100 and around the packet sizes, with
// and without a channel missing.
TEST_P(VectorTables, WholeFrameMatchesTheReference) {
    std::mt19937 rng(4321);
    std::vector<uint32_t> counts;
    for (uint32_t c = 0; c <= 100; ++c) {
        counts.push_back(c);
    }
    for (uint32_t c : {127u, 128u, 129u, 480u, 1000u}) {
        counts.push_back(c);
    }
    for (const Kernel& k : kKernels) {
        const audio_kernels_frame_converter& got = GetParam()->frames[k.entry];
        const audio_kernels_frame_converter& want = AUDIO_KERNELS_REFERENCE_TABLE.frames[k.entry];
        // The interleaved side is the converter's source into rings, its
        // destination out of them.
        const bool into_rings = audio_kernels_dispatched_to_rings(k.entry);
        const uint32_t fw = into_rings ? k.src_width : k.dst_width;
        const uint32_t rw = into_rings ? k.dst_width : k.src_width;
        for (uint32_t channels = 1; channels <= 9; ++channels) {
            for (uint32_t count : counts) {
                for (uint32_t missing : {channels, 0u}) {
                    SCOPED_TRACE(std::string(k.name) + " channels " + std::to_string(channels) +
                                 " count " + std::to_string(count) + " missing " +
                                 std::to_string(missing));
                    const size_t frame_bytes = size_t(count) * channels * fw + 1;
                    const size_t ring_bytes = size_t(count) * rw + 1;
                    std::vector<uint8_t*> pw;
                    std::vector<uint8_t*> pg;
                    if (into_rings) {
                        Bytes frames(frame_bytes);
                        for (auto& b : frames) {
                            b = uint8_t(rng());
                        }
                        fill_source(k.source, frames.data(), count * channels, fw, rng);
                        FrameRig a{channels, count, fw, rw, frames, {}};
                        FrameRig b{channels, count, fw, rw, frames, {}};
                        a.rings.assign(channels, Bytes(ring_bytes, 0x5A));
                        b.rings.assign(channels, Bytes(ring_bytes, 0x5A));
                        ASSERT_EQ(want.to_rings(a.ring_pointers(pw, missing), a.frames.data(),
                                                channels, count),
                                  VEL_ERR_SUCCESS);
                        ASSERT_EQ(got.to_rings(b.ring_pointers(pg, missing), b.frames.data(),
                                               channels, count),
                                  VEL_ERR_SUCCESS);
                        ASSERT_EQ(b.rings, a.rings);
                    } else {
                        std::vector<Bytes> rings(channels, Bytes(ring_bytes));
                        for (auto& r : rings) {
                            fill_source(k.source, r.data(), count, rw, rng);
                        }
                        FrameRig a{channels, count, fw, rw, Bytes(frame_bytes, 0x5A), rings};
                        FrameRig b{channels, count, fw, rw, Bytes(frame_bytes, 0x5A), rings};
                        ASSERT_EQ(want.to_frames(a.frames.data(), a.ring_pointers(pw, missing),
                                                 channels, count),
                                  VEL_ERR_SUCCESS);
                        ASSERT_EQ(got.to_frames(b.frames.data(), b.ring_pointers(pg, missing),
                                                channels, count),
                                  VEL_ERR_SUCCESS);
                        ASSERT_EQ(b.frames, a.frames);
                    }
                }
            }
        }
    }
}

// Float rings out to 24-bit frames take a quicker conversion first and redo
// the packet only when a sample at or past full scale, or NaN, turned up:
// packets of ordinary audio, and the same with one such sample at each frame
// of each channel in turn, come out as the reference's. (The fill above puts
// such samples at the start of every ring, so it never shows the first pass
// alone.)
TEST_P(VectorTables, FloatRingsToFramesMatchWhereverAFullScaleOrNanSampleFalls) {
    const float specials[] = {1.0f,
                              -1.0f,
                              2.0f,
                              1e30f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN()};
    const audio_kernels_frame_converter& got = GetParam()->frames[AK_FLOAT32L4_TO_PCM24B];
    const audio_kernels_frame_converter& want =
        AUDIO_KERNELS_REFERENCE_TABLE.frames[AK_FLOAT32L4_TO_PCM24B];
    std::mt19937 rng(2468);
    std::uniform_real_distribution<float> audio(-0.9999999f, 0.9999999f);
    for (uint32_t channels : {8u, 4u}) {
        for (uint32_t count : {8u, 9u, 15u, 16u, 17u, 47u, 48u, 49u, 100u}) {
            std::vector<Bytes> rings(channels, Bytes(size_t(count) * 4));
            for (auto& r : rings) {
                for (uint32_t i = 0; i < count; ++i) {
                    const float f = audio(rng);
                    std::memcpy(&r[size_t(i) * 4], &f, 4);
                }
            }
            std::vector<const uint8_t*> at;
            for (const auto& r : rings) {
                at.push_back(r.data());
            }
            const size_t frame_bytes = size_t(count) * channels * 3;
            const auto check = [&](const std::string& what) {
                Bytes a(frame_bytes + 1, 0x5A);
                Bytes b(frame_bytes + 1, 0x5A);
                ASSERT_EQ(want.to_frames(a.data(), at.data(), channels, count), VEL_ERR_SUCCESS);
                ASSERT_EQ(got.to_frames(b.data(), at.data(), channels, count), VEL_ERR_SUCCESS);
                ASSERT_EQ(b, a) << what;
            };
            const std::string packet =
                std::to_string(channels) + " channels, count " + std::to_string(count);
            check(packet);
            for (uint32_t c = 0; c < channels; ++c) {
                for (uint32_t i = 0; i < count; ++i) {
                    const float f = specials[(c + i) % (sizeof specials / sizeof specials[0])];
                    float kept;
                    uint8_t* s = &rings[c][size_t(i) * 4];
                    std::memcpy(&kept, s, 4);
                    std::memcpy(s, &f, 4);
                    check(packet + ", " + std::to_string(f) + " at frame " + std::to_string(i) +
                          " of channel " + std::to_string(c));
                    std::memcpy(s, &kept, 4);
                }
            }
        }
    }
}

// The same for the whole-frame pairs: frames and every ring against a guard
// page, frames at one end and rings at the other, for every channel count
// the vector versions take and those they leave to the per-channel path.
TEST_P(VectorTables, WholeFrameNeverReadsOrWritesBeforeOrPastItsSamples) {
    constexpr uint32_t kMostChannels = 9;
    constexpr uint32_t kMostFrames = 1000;
    Guarded frames_room(size_t(kMostFrames) * kMostChannels * 4);
    std::vector<std::unique_ptr<Guarded>> ring_rooms;
    for (uint32_t c = 0; c < kMostChannels; ++c) {
        ring_rooms.push_back(std::make_unique<Guarded>(size_t(kMostFrames) * 4));
        ASSERT_TRUE(ring_rooms.back()->ok());
    }
    ASSERT_TRUE(frames_room.ok());
    std::mt19937 rng(7);
    frames_room.fill(rng);
    for (auto& r : ring_rooms) {
        r->fill(rng);
    }
    std::vector<uint32_t> counts;
    for (uint32_t c = 0; c <= 130; ++c) {
        counts.push_back(c);
    }
    for (uint32_t c : {480u, 999u, 1000u}) {
        counts.push_back(c);
    }
    for (const Kernel& k : kKernels) {
        const audio_kernels_frame_converter& f = GetParam()->frames[k.entry];
        const bool into_rings = audio_kernels_dispatched_to_rings(k.entry);
        const uint32_t fw = into_rings ? k.src_width : k.dst_width;
        const uint32_t rw = into_rings ? k.dst_width : k.src_width;
        for (uint32_t channels = 1; channels <= kMostChannels; ++channels) {
            for (uint32_t count : counts) {
                for (bool frames_at_end : {true, false}) {
                    const size_t frame_bytes = size_t(count) * channels * fw;
                    const size_t ring_bytes = size_t(count) * rw;
                    uint8_t* frames = frames_room.block(frame_bytes, frames_at_end);
                    std::vector<uint8_t*> rings;
                    for (uint32_t c = 0; c < channels; ++c) {
                        rings.push_back(ring_rooms[c]->block(ring_bytes, !frames_at_end));
                    }
                    const vel_error_t err =
                        into_rings ? f.to_rings(rings.data(), frames, channels, count)
                                   : f.to_frames(frames, rings.data(), channels, count);
                    ASSERT_EQ(err, VEL_ERR_SUCCESS)
                        << k.name << " channels " << channels << " count " << count;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllTables, VectorTables, ::testing::ValuesIn(all_tables()), table_name);
INSTANTIATE_TEST_SUITE_P(Chosen, VectorTables, ::testing::Values(audio_kernels_active_table()),
                         table_name);

TEST(Dispatch, EveryEntryIsServedByASupportedTableThatTheBenchmarkPrefers) {
    const audio_kernels_simd_table* active = audio_kernels_active_table();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active, audio_kernels_active_table());
    for (uint32_t i = 0; i < AK_DISPATCHED_COUNT; ++i) {
        const std::string name = audio_kernels_active_table_name(i);
        const audio_kernels_simd_table* from = nullptr;
        for (const auto* t : all_tables()) {
            if (name == t->name) {
                from = t;
            }
        }
        ASSERT_NE(from, nullptr) << name;
        EXPECT_TRUE(audio_kernels_table_supported(from)) << name;
        EXPECT_EQ(active->convert[i], from->convert[i]) << i;
        if (from != &AUDIO_KERNELS_REFERENCE_TABLE) {
            // (Served by the reference, a packet goes channel by channel.)
            EXPECT_TRUE(from->faster[i]) << i;
            EXPECT_EQ(active->frames[i].to_rings, from->frames[i].to_rings) << i;
            EXPECT_EQ(active->frames[i].to_frames, from->frames[i].to_frames) << i;
        }
    }
    // A flow may call the chosen version directly; other converters are their own.
    EXPECT_EQ(audio_kernels_resolve_converter(generic_stride_convert_pcm16b_to_pcm32l),
              active->convert[AK_PCM16B_TO_PCM32L]);
    EXPECT_EQ(audio_kernels_resolve_converter(generic_stride_convert_pcm24b_to_pcm32b),
              &generic_stride_convert_pcm24b_to_pcm32b);
    // The records keep naming the entry points, whichever table is behind them.
    EXPECT_EQ(generic_stride_convert_pcm24b_to_float32l4_info.convert,
              &generic_stride_convert_pcm24b_to_float32l4);
}

}  // namespace
