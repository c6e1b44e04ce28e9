#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "libs/audio_kernels/audio_kernels_dispatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Source { pcm24b, float32l, pcm32l };

struct Kernel {
    const char* name;
    audio_kernels_stride_convert_fn audio_kernels_simd_table::*member;
    uint32_t src_width;
    uint32_t dst_width;
    Source source;
};

const Kernel kKernels[] = {
    {"pcm24b_to_pcm32l", &audio_kernels_simd_table::pcm24b_to_pcm32l, 3, 4, Source::pcm24b},
    {"pcm24b_to_float32l4", &audio_kernels_simd_table::pcm24b_to_float32l4, 3, 4, Source::pcm24b},
    {"float32l4_to_pcm24b", &audio_kernels_simd_table::float32l4_to_pcm24b, 4, 3, Source::float32l},
    {"pcm32l_to_pcm24b", &audio_kernels_simd_table::pcm32l_to_pcm24b, 4, 3, Source::pcm32l},
};

// Source samples: every edge pattern first, then random ones.
Bytes make_source(const Kernel& k, uint32_t count, uint32_t stride, std::mt19937& rng) {
    // Exactly the bytes the converter may read, so that any overread of the
    // vector loops lands outside the block.
    Bytes src(count == 0 ? 0 : size_t(count - 1) * stride + k.src_width);
    for (auto& b : src) {
        b = uint8_t(rng());
    }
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
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = &src[size_t(i) * stride];
        if (k.source == Source::float32l) {
            const size_t n = sizeof edge_floats / sizeof edge_floats[0];
            float f = i < n ? edge_floats[i] : audio(rng);
            std::memcpy(p, &f, 4);
        } else if (k.source == Source::pcm32l && i < 8) {
            std::memcpy(p, &edge32[i], 4);
        } else if (k.source == Source::pcm24b && i < 6) {
            p[0] = uint8_t(edge24[i] >> 16);
            p[1] = uint8_t(edge24[i] >> 8);
            p[2] = uint8_t(edge24[i]);
        }
    }
    return src;
}

class VectorTables : public ::testing::TestWithParam<const audio_kernels_simd_table*> {
  protected:
    void SetUp() override {
        if (!audio_kernels_table_supported(GetParam())) {
            GTEST_SKIP() << "this processor lacks " << GetParam()->name;
        }
    }
};

TEST_P(VectorTables, MatchTheReferenceByteForByteOverCountsAndStrides) {
    std::mt19937 rng(1234);
    const uint32_t counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 100};
    for (const Kernel& k : kKernels) {
        const auto fn = GetParam()->*k.member;
        const auto ref = AUDIO_KERNELS_REFERENCE_TABLE.*k.member;
        const std::vector<uint32_t> word_strides{4, 5, 8, 12, 64};
        const std::vector<uint32_t> be24_strides{3, 4, 6, 7, 24, 25};
        const std::vector<uint32_t>& src_strides = k.src_width == 4 ? word_strides : be24_strides;
        const std::vector<uint32_t>& dst_strides = k.dst_width == 4 ? word_strides : be24_strides;
        for (uint32_t count : counts) {
            for (uint32_t ss : src_strides) {
                for (uint32_t ds : dst_strides) {
                    SCOPED_TRACE(std::string(k.name) + " count " + std::to_string(count) +
                                 " src stride " + std::to_string(ss) + " dst stride " +
                                 std::to_string(ds));
                    const Bytes src = make_source(k, count, ss, rng);
                    const size_t dst_size = count == 0 ? 1 : size_t(count - 1) * ds + k.dst_width;
                    Bytes want(dst_size, 0xA5);
                    Bytes got(dst_size, 0xA5);
                    const uint8_t dummy = 0;
                    const void* s = src.empty() ? &dummy : src.data();
                    ASSERT_EQ(ref(want.data(), s, count, ds, ss), VEL_ERR_SUCCESS);
                    ASSERT_EQ(fn(got.data(), s, count, ds, ss), VEL_ERR_SUCCESS);
                    ASSERT_EQ(got, want);
                }
            }
        }
    }
}

// A source that ends where an inaccessible page begins: a vector load of
// even one byte past the last sample faults. (The sanitizer does not see
// gathers, so this is the test that holds the vector loops to the bounds.)
class GuardedSource {
  public:
    GuardedSource() : page_(size_t(sysconf(_SC_PAGESIZE))) {
        void* m =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            mem_ = static_cast<uint8_t*>(m);
            if (mprotect(mem_ + page_, page_, PROT_NONE) != 0) {
                munmap(mem_, 2 * page_);
                mem_ = nullptr;
            }
        }
    }
    ~GuardedSource() {
        if (mem_ != nullptr) {
            munmap(mem_, 2 * page_);
        }
    }
    bool ok() const { return mem_ != nullptr; }
    size_t page() const { return page_; }
    // size bytes that end at the guard page, filled with bytes.
    uint8_t* place(const Bytes& bytes) {
        uint8_t* p = mem_ + page_ - bytes.size();
        std::memcpy(p, bytes.data(), bytes.size());
        return p;
    }

  private:
    size_t page_;
    uint8_t* mem_ = nullptr;
};

TEST_P(VectorTables, NeverReadPastTheLastSample) {
    GuardedSource guard;
    ASSERT_TRUE(guard.ok());
    std::mt19937 rng(99);
    for (const Kernel& k : kKernels) {
        const auto fn = GetParam()->*k.member;
        for (uint32_t count : {1u, 8u, 9u, 16u, 17u, 33u, 64u}) {
            for (uint32_t ss : {3u, 4u, 6u, 24u}) {
                if (ss < k.src_width) {
                    continue;
                }
                const Bytes src = make_source(k, count, ss, rng);
                ASSERT_LE(src.size(), guard.page());
                const uint8_t* s = guard.place(src);
                Bytes dst(size_t(count - 1) * 4 + 4, 0);
                ASSERT_EQ(fn(dst.data(), s, count, 4, ss), VEL_ERR_SUCCESS);
            }
        }
    }
}

TEST_P(VectorTables, RefuseWhatTheReferenceRefuses) {
    uint8_t buf[8] = {};
    for (const Kernel& k : kKernels) {
        const auto fn = GetParam()->*k.member;
        EXPECT_EQ(fn(nullptr, buf, 1, 4, 4), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(fn(buf, nullptr, 1, 4, 4), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(fn(buf, buf, 1, 0, 4), VEL_ERR_INVALIDPARAMETER) << k.name;
        EXPECT_EQ(fn(buf, buf, 1, 4, 0), VEL_ERR_INVALIDPARAMETER) << k.name;
    }
}

INSTANTIATE_TEST_SUITE_P(AllTables, VectorTables, ::testing::ValuesIn([] {
                             std::vector<const audio_kernels_simd_table*> v;
                             for (const auto* const* t = AUDIO_KERNELS_TABLES; *t != nullptr; ++t) {
                                 v.push_back(*t);
                             }
                             return v;
                         }()),
                         [](const ::testing::TestParamInfo<const audio_kernels_simd_table*>& p) {
                             std::string n = p.param->name;
                             for (char& c : n) {
                                 if (c == '.') {
                                     c = '_';
                                 }
                             }
                             return n;
                         });

TEST(Dispatch, TheActiveTableIsSupportedAndBehindTheEntryPoints) {
    const audio_kernels_simd_table* active = audio_kernels_active_table();
    ASSERT_NE(active, nullptr);
    EXPECT_TRUE(audio_kernels_table_supported(active));
    EXPECT_EQ(active, audio_kernels_active_table());
    // The records keep naming the entry points, whichever table is behind them.
    EXPECT_EQ(generic_stride_convert_pcm24b_to_float32l4_info.convert,
              &generic_stride_convert_pcm24b_to_float32l4);
}

}  // namespace
