/*
 * Pins down the byte layout of the audio buffer segment, and which configurations connect accepts
 * or refuses. The first test connects a shared segment and opens it again by name as a second
 * mapping, then compares raw offsets there with the engine's ring addresses. The layout, encoding,
 * refusal and timing-signal tests use local buffers, which need no segment name and can be
 * inspected through getHeader after a successful connect. Expected numbers are written out as
 * literals rather than computed from the header's constants, so a changed constant or struct shows
 * up as a failure.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "lib_pelix_cpp/util/shared_memory.h"
#include "talvern/buffers/talvern_buffers.h"

namespace {

using Talvern::AudioBuffersConfig;

// The process id separates test processes running at once, and the atomic counter separates calls
// within one process. The "x" keeps the two numbers apart: without it, pid 12 with count 3 and pid
// 1 with count 23 would both end in 123.
std::string uniqueName() {
    static std::atomic<unsigned> counter{0};
    return "vekB" + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

// Removes the segment name at scope exit, including when an ASSERT returns early. Declare it
// before the buffers, so that it is destroyed after them. The result of shm_unlink is ignored
// because the name may already be gone by then.
struct NameGuard {
    std::string name = uniqueName();
    ~NameGuard() { shm_unlink(name.c_str()); }
};

// Reads the segment as the driver does: by byte offset, not through our struct.
uint32_t u32at(const void* base, size_t off) {
    // Copying with memcpy avoids alignment and aliasing trouble at arbitrary offsets and yields
    // host byte order. Nothing is bounds-checked, so the caller must keep off + 4 within the
    // mapping.
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t*>(base) + off, 4);
    return v;
}

// A baseline whose lengths are all multiples of the 4-byte alignment, so no padding appears.
// timingMode stays 0, which means Poll, even though a signal name is set; the name is still
// expected in the sub-header.
AudioBuffersConfig stereoConfig(const std::string& name) {
    AudioBuffersConfig c;
    c.name = name;
    c.sampleRate = 48000;
    c.encoding = 32;  // 4 bytes per sample
    c.txChannelCount = 2;
    c.rxChannelCount = 2;
    c.ringLength = 48000;
    c.alignment = 4;
    c.samplesPerTick = 512;
    c.timingSignalNamed = 1;
    c.timingSignalName = "PelixTiming";
    return c;
}

TEST(BuffersLayout, SharedSegmentAsTheDriverMapsIt) {
    NameGuard g;
    auto buffers = Talvern::createSharedMemoryBuffers(nullptr, Pelix::SharedMemoryMode::Direct);
    ASSERT_EQ(buffers->connect(stereoConfig(g.name)), VEL_ERR_SUCCESS);
    EXPECT_TRUE(buffers->isConnected());
    EXPECT_EQ(buffers->getBytesPerSample(), 4u);

    Pelix::SharedMemoryLinux driver;
    ASSERT_EQ(driver.connectExisting(g.name), VEL_ERR_SUCCESS);
    // An ASSERT, since the reads below run up to the last byte. The size is 368 bytes of headers
    // plus four rings of 48000 x 4 = 192000 bytes: 368 + 768000 = 768368.
    ASSERT_EQ(driver.getSize(), 768368u);
    const void* s = driver.getData();

    struct Field {
        size_t offset;
        uint32_t value;
        const char* what;
    } fields[] = {
        {0, 0x544C5642, "magic TLVB"},
        {4, 768368, "total size"},
        {8, 104, "header length"},
        {12, 0, "flags"},
        {16, 368, "tx area: H 104 + S 264"},
        {20, 384368, "rx area: tx area + 2 x R"},
        {24, 104, "sub-header offset H"},
        {28, 0, "sequence counter"},
        {32, 48000, "sample rate"},
        {36, 32, "encoding"},
        {40, 48000, "ring length"},
        {44, 192000, "ring bytes R"},
        {48, 2, "tx channels"},
        {52, 2, "rx channels"},
        {56, 0, "reserved"},
        {60, 0, "reserved"},
        {64, 0, "reset seconds"},
        {68, 0, "reset samples"},
        {72, 512, "samples per tick"},
        {104, 264, "sub-header size"},
        {108, 0, "signal mode Poll"},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(u32at(s, f.offset), f.value) << f.what << " at " << f.offset;
    }
    EXPECT_STREQ(static_cast<const char*>(s) + 112, "PelixTiming");

    // The engine's ring addresses are the driver's offsets.
    auto* base = static_cast<uint8_t*>(
        buffers->getHeader() != nullptr ? static_cast<void*>(buffers->getHeader()) : nullptr);
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(buffers->getTxBuffers().size(), 2u);
    ASSERT_EQ(buffers->getRxBuffers().size(), 2u);
    // Offsets are compared instead of pointers because the two mappings of the segment need not
    // lie at the same address.
    EXPECT_EQ(static_cast<uint8_t*>(buffers->getTxBuffers()[0]) - base, 368);
    EXPECT_EQ(static_cast<uint8_t*>(buffers->getTxBuffers()[1]) - base, 368 + 192000);
    EXPECT_EQ(static_cast<uint8_t*>(buffers->getRxBuffers()[0]) - base, 384368);
    EXPECT_EQ(static_cast<uint8_t*>(buffers->getRxBuffers()[1]) - base, 384368 + 192000);

    // Samples the engine writes into a receive ring are the driver's to read.
    static_cast<uint32_t*>(buffers->getRxBuffers()[1])[47999] = 0xdeadbeef;
    // The last sample of the last ring: 384368 + 192000 + 191996 = 768364, so its four bytes end
    // exactly at the total size of 768368.
    EXPECT_EQ(u32at(s, 384368 + 192000 + 47999 * 4), 0xdeadbeefu);

    Talvern::SegmentLayout layout;
    ASSERT_EQ(Talvern::readSegmentLayout(s, driver.getSize(), &layout), VEL_ERR_SUCCESS);
    // The header's channel fields hold the counts in use, whereas these are the channels the areas
    // have room for: (384368 - 368) / 192000 = 2 for transmit and (768368 - 384368) / 192000 = 2
    // for receive.
    EXPECT_EQ(layout.txChannelsLaidOut, 2u);
    EXPECT_EQ(layout.rxChannelsLaidOut, 2u);
}

TEST(BuffersLayout, OddRingLengthsArePaddedToTheAlignment) {
    struct Case {
        uint16_t encoding;
        uint32_t ringLength, alignment, tx, rx;
        uint32_t H, S, R, txArea, rxArea, total;
    } cases[] = {
        // 3 bytes x 1001 = 3003, up to 8: 3008
        {24, 1001, 8, 1, 1, 104, 264, 3008, 368, 3376, 6384},
        // 16-byte alignment moves the header and sub-header lengths too
        {24, 1001, 16, 2, 1, 112, 272, 3008, 384, 6400, 9408},
        // zero transmit channels: the rx area starts where the tx area does
        {16, 11, 4, 0, 3, 104, 264, 24, 368, 368, 440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alignment);
        AudioBuffersConfig cfg;
        cfg.name = "local";
        cfg.encoding = c.encoding;
        cfg.ringLength = c.ringLength;
        cfg.alignment = c.alignment;
        cfg.txChannelCount = c.tx;
        cfg.rxChannelCount = c.rx;
        auto b = Talvern::createLocalBuffers(nullptr);
        ASSERT_EQ(b->connect(cfg), VEL_ERR_SUCCESS);
        const Talvern::header* h = b->getHeader();
        EXPECT_EQ(h->subHeaderOffset, c.H);
        // Each length is rounded up on its own. With 16-byte alignment 104 becomes 112 and 264
        // becomes 272, giving 384; rounding only the sum, 368, would leave it unchanged, as it is
        // already a multiple of 16.
        EXPECT_EQ(h->txAreaOffset, c.H + c.S);
        EXPECT_EQ(h->ringBytes, c.R);
        EXPECT_EQ(h->txAreaOffset, c.txArea);
        EXPECT_EQ(h->rxAreaOffset, c.rxArea);
        EXPECT_EQ(h->totalSize, c.total);
        EXPECT_EQ(h->magic, Talvern::kBuffersMagic) << "local buffers carry the magic too";
        // Checks the actual addresses, which depend on where the allocation starts as well as on
        // the offsets. With zero transmit channels the list is empty and the loop does nothing.
        for (void* r : b->getTxBuffers()) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % c.alignment, 0u);
        }
        for (void* r : b->getRxBuffers()) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % c.alignment, 0u);
        }
    }
}

// A nonzero buffer-wide encoding decides alone; with 0, the entries of both lists must agree on
// one sample size. The two paths accept different codes: 65 gives NOTFOUND buffer-wide, yet counts
// as 4 bytes in a channel list. The channel counts stay at 1 even where a list has two entries, so
// {24, 32} is refused because of an entry beyond the count.
TEST(BuffersLayout, EncodingRules) {
    struct Case {
        uint16_t encoding;
        std::vector<uint16_t> tx, rx;
        vel_error_t expected;
        uint32_t bps;
        const char* what;
    } cases[] = {
        {32, {}, {}, VEL_ERR_SUCCESS, 4, "buffer-wide 32-bit PCM"},
        {24, {}, {}, VEL_ERR_SUCCESS, 3, "buffer-wide 24-bit PCM"},
        {0x1300, {}, {}, VEL_ERR_SUCCESS, 4, "custom32"},
        {65, {}, {}, VEL_ERR_NOTFOUND, 0, "float: unknown to the encoding table"},
        {0, {}, {}, VEL_ERR_INVALIDPARAMETER, 0, "no encoding at all"},
        {0, {24, 32}, {}, VEL_ERR_INVALIDPARAMETER, 0, "mixed 3- and 4-byte channels"},
        {0, {32}, {24}, VEL_ERR_INVALIDPARAMETER, 0, "tx and rx disagree"},
        {0, {32, 0x1301}, {65}, VEL_ERR_SUCCESS, 4, "all 4 bytes"},
        {0, {}, {66, 64}, VEL_ERR_SUCCESS, 8, "8-byte samples"},
        {0, {0x2000}, {}, VEL_ERR_INVALIDPARAMETER, 0, "no size known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioBuffersConfig cfg;
        cfg.name = "local";
        cfg.encoding = c.encoding;
        cfg.txChannelEncodings = c.tx;
        cfg.rxChannelEncodings = c.rx;
        cfg.txChannelCount = 1;
        cfg.rxChannelCount = 1;
        cfg.ringLength = 64;
        cfg.alignment = 4;
        auto b = Talvern::createLocalBuffers(nullptr);
        EXPECT_EQ(b->connect(cfg), c.expected);
        // A refused configuration must leave the object unconnected, so the state has to match the
        // result in every row.
        EXPECT_EQ(b->isConnected(), c.expected == VEL_ERR_SUCCESS);
        if (c.expected == VEL_ERR_SUCCESS) {
            EXPECT_EQ(b->getBytesPerSample(), c.bps);
        }
    }
}

// The two overflow rows reach different limits. 0x40000000 samples x 4 bytes is 2^32, one more
// than a 32-bit ring size can hold. 0x10000000 x 4 is 2^30, which fits, but 8 + 8 such rings need
// 2^34 bytes and exceed the 32-bit total size.
TEST(BuffersLayout, RefusesLayoutsThatDoNotFitTheHeader) {
    struct Case {
        uint32_t ringLength, alignment, channels;
        const char* what;
    } cases[] = {
        {0, 4, 2, "empty rings"},
        {64, 0, 2, "alignment 0"},
        {64, 6, 2, "alignment not a power of two"},
        {0x40000000, 4, 2, "ring bytes beyond 32 bits"},
        {0x10000000, 4, 8, "total size beyond 32 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioBuffersConfig cfg;
        cfg.name = "local";
        cfg.encoding = 32;
        cfg.ringLength = c.ringLength;
        cfg.alignment = c.alignment;
        cfg.txChannelCount = c.channels;
        cfg.rxChannelCount = c.channels;
        auto b = Talvern::createLocalBuffers(nullptr);
        EXPECT_EQ(b->connect(cfg), VEL_ERR_INVALIDPARAMETER);
        EXPECT_FALSE(b->isConnected());
    }
}

TEST(BuffersLayout, TimingSignalNameIsCutTo255Characters) {
    AudioBuffersConfig cfg = stereoConfig("local");
    cfg.timingMode = 1;
    // 300 characters exceed the 256-byte name field, which must keep its last byte for the
    // terminating NUL.
    cfg.timingSignalName = std::string(300, 'q');
    auto b = Talvern::createLocalBuffers(nullptr);
    ASSERT_EQ(b->connect(cfg), VEL_ERR_SUCCESS);
    const auto* base = reinterpret_cast<const uint8_t*>(b->getHeader());
    EXPECT_EQ(u32at(base, 104 + 4), 1u) << "signal mode";
    const char* name = reinterpret_cast<const char*>(base + 104 + 8);
    // strnlen stops at the field's 256 bytes, so a missing terminator would give 256 here instead
    // of reading on into the rings.
    EXPECT_EQ(strnlen(name, 256), 255u);
    EXPECT_EQ(name[254], 'q');
    EXPECT_EQ(name[255], 0);

    // timingSignalNamed selects which member of the union is written; the long name still in the
    // configuration must then be ignored.
    cfg.timingSignalNamed = 0;
    cfg.timingSignalValue = 0x1122334455667788ull;
    auto v = Talvern::createLocalBuffers(nullptr);
    ASSERT_EQ(v->connect(cfg), VEL_ERR_SUCCESS);
    const auto* vb = reinterpret_cast<const uint8_t*>(v->getHeader());
    uint64_t value;
    memcpy(&value, vb + 104 + 8, 8);
    EXPECT_EQ(value, 0x1122334455667788ull);
    // The value fills sub-header bytes 8 to 15, after the size and mode words. The remaining 248
    // bytes must be zero, with no trace of the unused name.
    for (size_t i = 16; i < 264; i++) {
        ASSERT_EQ(vb[104 + i], 0) << i;
    }
}

TEST(BuffersLayout, MappedFileBuffersAreNotSupported) {
    auto b = Talvern::createMappedFileBuffers(nullptr);
    EXPECT_EQ(b->connect(stereoConfig("x")), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(b->disconnect(), VEL_ERR_NOTSUPPORTED);
    EXPECT_FALSE(b->isConnected());
}

TEST(BuffersLayout, BufferStateNames) {
    EXPECT_STREQ(Talvern::toString(Talvern::BufferState::Inactive), "Inactive");
    EXPECT_STREQ(Talvern::toString(Talvern::BufferState::Suppressed), "Suppressed");
    EXPECT_STREQ(Talvern::toString(Talvern::BufferState::Active), "Active");
    // The enum has a fixed underlying type, so casting an undeclared value such as 3 is well
    // defined and toString has to cope with it.
    EXPECT_STREQ(Talvern::toString(static_cast<Talvern::BufferState>(3)), "???");
}

TEST(BuffersLayout, TimingObjectHoldsOneTypeAndSupportsOnlyPoll) {
    Talvern::TimingObject t;
    Talvern::TimingSignal sig;
    EXPECT_EQ(t.initialise(Talvern::TimingObject::Poll, sig), VEL_ERR_SUCCESS);
    EXPECT_EQ(t.signal(), VEL_ERR_SUCCESS);
    t.terminate();
    // A refused Signal request still occupies the object: the Poll request that follows gets
    // ALREADY until terminate sets the type back to 0. Poll is itself 0, so getType cannot tell an
    // initialised Poll object from a terminated one.
    EXPECT_EQ(t.initialise(Talvern::TimingObject::Signal, sig), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(t.initialise(Talvern::TimingObject::Poll, sig), VEL_ERR_ALREADY);
    t.terminate();
    EXPECT_EQ(t.getType(), 0u);
}

}  // namespace
