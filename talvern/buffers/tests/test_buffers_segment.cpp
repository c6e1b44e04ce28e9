/*
 * Plays the engine through the shared-memory buffers and the driver through a second mapping of
 * the same name, then compares the raw bytes at fixed header offsets with what the engine
 * published. Every test takes its own name and a guard that unlinks it at the end. A driver's
 * mapping outlives the name, which lets the tests look into a segment after the engine has
 * replaced it or taken it down. One test adds a thread that races set-up and teardown.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "lib_pelix_cpp/util/shared_memory.h"
#include "talvern/buffers/talvern_buffers.h"

namespace {

using Talvern::AudioBuffersConfig;

// The process id keeps test programs running side by side apart, and the counter keeps the tests
// of one program apart.
std::string uniqueName() {
    static std::atomic<unsigned> counter{0};
    return "vekS" + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

// Unlinks in the destructor so that a failed ASSERT, which returns early, leaves no segment
// behind. The result is ignored because the name is usually gone already. Declared first in each
// test, it is destroyed last, after the buffers.
struct NameGuard {
    std::string name = uniqueName();
    ~NameGuard() { shm_unlink(name.c_str()); }
};

bool nameExists(const std::string& name) {
    // Without O_CREAT the probe cannot create the name it asks about. Any failure to open counts
    // as absent.
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

uint32_t u32at(const void* base, size_t off) {
    uint32_t v;
    // Copying the bytes puts no alignment demand on the offset; the value is in the machine's own
    // byte order, as the segment is.
    memcpy(&v, static_cast<const uint8_t*>(base) + off, 4);
    return v;
}

void put32(void* base, size_t off, uint32_t v) {
    memcpy(static_cast<uint8_t*>(base) + off, &v, 4);
}

// A ring here is 4800 samples x 4 bytes = 19200 bytes, so the default two plus two channels make a
// segment of 104 + 264 + 4 x 19200 = 77168 bytes.
AudioBuffersConfig config(const std::string& name, uint32_t tx = 2, uint32_t rx = 2) {
    AudioBuffersConfig c;
    c.name = name;
    c.sampleRate = 48000;
    c.encoding = 32;
    c.txChannelCount = tx;
    c.rxChannelCount = rx;
    c.ringLength = 4800;
    c.alignment = 4;
    c.samplesPerTick = 64;
    return c;
}

// A real POSIX segment whose new memory is filled with garbage, as memory
// from a manager need not be zeroed, and whose disconnect notes what the
// header's magic was at that moment.
class DirtySegment final : public Pelix::SharedMemory {
  public:
    vel_error_t createNew(const std::string& name, uint64_t size) override {
        vel_error_t err = m_real.createNew(name, size);
        if (err == VEL_ERR_SUCCESS) {
            // The kernel hands out new shared memory zeroed, which would hide a missing clear;
            // with 0xAA in every byte, a byte that set-up forgets shows up.
            memset(m_real.getData(), 0xAA, m_real.getSize());
            created++;
        }
        return err;
    }
    vel_error_t connectExisting(const std::string& name) override {
        return m_real.connectExisting(name);
    }
    void disconnect() override {
        // The magic must be sampled while the memory is still mapped. With no mapping, as on a
        // repeated disconnect, the last recorded value stays.
        if (m_real.getData() != nullptr && m_real.getSize() >= 4) {
            magicAtDisconnect = u32at(m_real.getData(), 0);
        }
        m_real.disconnect();
    }
    void destroy(const std::string& name) override { m_real.destroy(name); }
    bool getIsCreator() const override { return m_real.getIsCreator(); }
    std::string getName() const override { return m_real.getName(); }
    uint64_t getSize() const override { return m_real.getSize(); }
    void* getData() const override { return m_real.getData(); }

    Pelix::SharedMemoryLinux m_real;
    // Starts at a value other than 0, so the test for a cleared magic cannot pass unless a
    // disconnect really sampled the memory.
    uint32_t magicAtDisconnect = 0xffffffff;
    int created = 0;
};

TEST(BuffersSegment, RingsAreZeroedEvenInDirtyMemoryAndMagicIsClearedFirst) {
    NameGuard g;
    auto seg = std::make_shared<DirtySegment>();
    Talvern::SharedMemoryBuffers b(nullptr, seg);
    ASSERT_EQ(b.connect(config(g.name)), VEL_ERR_SUCCESS);
    // Proves that the memory came from this class and was filled with garbage; otherwise the zero
    // check below would mean little.
    ASSERT_EQ(seg->created, 1);
    const auto* base = static_cast<const uint8_t*>(seg->getData());
    uint32_t total = u32at(base, 4);
    uint32_t txArea = u32at(base, 16);
    // Runs from the tx area to the end of the segment, so it covers both directions and any gap
    // between rings.
    for (uint32_t i = txArea; i < total; i++) {
        ASSERT_EQ(base[i], 0) << "ring byte " << i;
    }
    EXPECT_EQ(b.disconnect(), VEL_ERR_SUCCESS);
    EXPECT_EQ(seg->magicAtDisconnect, 0u) << "the magic goes before the segment";
    EXPECT_FALSE(nameExists(g.name));
}

// A driver that opens the segment by name, again and again, while the engine
// connects and disconnects: whenever it finds the magic, the header, the
// sub-header and the zeroed rings must all be there.
TEST(BuffersSegment, DriverThatFindsTheMagicFindsACompleteSegment) {
    NameGuard g;
    auto seg = std::make_shared<DirtySegment>();
    Talvern::SharedMemoryBuffers b(nullptr, seg);
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0}, broken{0};

    std::thread driver([&] {
        Pelix::SharedMemoryLinux m;
        while (!stop.load()) {
            // Between two rounds the name does not exist, so a failed open is expected and simply
            // tried again.
            if (m.connectExisting(g.name) != VEL_ERR_SUCCESS) {
                continue;
            }
            const auto* base = static_cast<const uint8_t*>(m.getData());
            // The magic as it was before the read: read again afterwards, it
            // may have been written meanwhile by a set-up that finished.
            const uint32_t magic =
                std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(base))
                    .load(std::memory_order_acquire);
            Talvern::SegmentLayout l;
            vel_error_t err = Talvern::readSegmentLayout(base, m.getSize(), &l);
            if (err == VEL_ERR_SUCCESS) {
                // Samples the first tx byte and the last byte of the segment: if clearing stopped
                // short or came after the magic, 0xAA could still be there.
                if (base[l.txAreaOffset] != 0 || base[l.totalSize - 1] != 0 ||
                    l.rxChannelsLaidOut != 8) {
                    broken++;
                }
                // Counted after broken, so once the main loop sees this look it also sees a fault
                // the look found.
                seen++;
            } else if (err != VEL_ERR_TRYAGAIN && magic == Talvern::kBuffersMagic) {
                // Garbage before the header is copied in is not a segment
                // yet; a segment that had our magic must read whole (or, once
                // its engine cleared the magic, as not ready).
                broken++;
            }
            m.disconnect();
        }
    });

    for (int i = 0; i < 200 && broken == 0; i++) {
        // Taken before connect, so a look that lands as soon as the magic appears already counts
        // for this round.
        int before = seen.load();
        ASSERT_EQ(b.connect(config(g.name, 8, 8)), VEL_ERR_SUCCESS);
        // Stay connected until the driver had a look (bounded), so that every
        // round both races the set-up and sees a finished segment.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Running into the deadline does not fail the round; only a run in which the driver never
        // saw a finished segment fails, by the check on seen at the end.
        while (seen.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        b.disconnect();
    }
    stop = true;
    driver.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(seen.load(), 0);
}

TEST(BuffersSegment, StaleSegmentIsInvalidatedAndReplaced) {
    NameGuard g;
    // The segment of an engine that ended without disconnecting, still mapped
    // by a driver.
    Pelix::SharedMemoryLinux stale;
    ASSERT_EQ(stale.createNew(g.name, 4096), VEL_ERR_SUCCESS);
    // Only magic and total size are forged, enough to tell later which words the replacement
    // touched.
    put32(stale.getData(), 0, Talvern::kBuffersMagic);
    put32(stale.getData(), 4, 4096);
    Pelix::SharedMemoryLinux driver;
    ASSERT_EQ(driver.connectExisting(g.name), VEL_ERR_SUCCESS);

    auto b = Talvern::createSharedMemoryBuffers(nullptr, Pelix::SharedMemoryMode::Direct);
    ASSERT_EQ(b->connect(config(g.name)), VEL_ERR_SUCCESS);
    // The driver still maps the old memory, although the name now leads to a new segment. Clearing
    // the magic there is the only sign it gets that its segment is dead.
    EXPECT_EQ(u32at(driver.getData(), 0), 0u) << "old magic cleared";
    EXPECT_EQ(u32at(driver.getData(), 4), 4096u) << "nothing else touched";

    Pelix::SharedMemoryLinux fresh;
    ASSERT_EQ(fresh.connectExisting(g.name), VEL_ERR_SUCCESS);
    EXPECT_EQ(u32at(fresh.getData(), 0), Talvern::kBuffersMagic);
    EXPECT_EQ(fresh.getSize(), u32at(fresh.getData(), 4));
    EXPECT_NE(fresh.getSize(), 4096u);
}

TEST(BuffersSegment, StaleSegmentTooShortForAHeaderIsReplacedUntouched) {
    NameGuard g;
    Pelix::SharedMemoryLinux stale;
    // 16 bytes cannot hold the 104-byte header, so this leftover must not be treated as a segment,
    // not even to clear its magic.
    ASSERT_EQ(stale.createNew(g.name, 16), VEL_ERR_SUCCESS);
    memset(stale.getData(), 0x5c, 16);
    Pelix::SharedMemoryLinux driver;
    ASSERT_EQ(driver.connectExisting(g.name), VEL_ERR_SUCCESS);

    auto b = Talvern::createSharedMemoryBuffers(nullptr, Pelix::SharedMemoryMode::Direct);
    ASSERT_EQ(b->connect(config(g.name)), VEL_ERR_SUCCESS);
    EXPECT_EQ(u32at(driver.getData(), 0), 0x5c5c5c5cu);
    Talvern::SegmentLayout l;
    EXPECT_EQ(Talvern::readSegmentLayout(driver.getData(), driver.getSize(), &l),
              VEL_ERR_INVALIDDATA);
}

TEST(BuffersSegment, DisconnectClearsMagicForTheDriverAndRemovesTheName) {
    NameGuard g;
    auto b = Talvern::createSharedMemoryBuffers(nullptr, Pelix::SharedMemoryMode::Direct);
    ASSERT_EQ(b->connect(config(g.name)), VEL_ERR_SUCCESS);
    Pelix::SharedMemoryLinux driver;
    ASSERT_EQ(driver.connectExisting(g.name), VEL_ERR_SUCCESS);

    EXPECT_EQ(b->disconnect(), VEL_ERR_SUCCESS);
    EXPECT_FALSE(b->isConnected());
    EXPECT_EQ(b->getHeader(), nullptr);
    EXPECT_TRUE(b->getTxBuffers().empty());
    EXPECT_TRUE(b->getConfig().name.empty()) << "configuration back to the default";
    EXPECT_EQ(b->getConfig().mappedFileDevice, "/dev/mem");
    EXPECT_EQ(u32at(driver.getData(), 0), 0u);
    EXPECT_FALSE(nameExists(g.name));

    Talvern::SegmentLayout l;
    // A cleared magic reads as not ready rather than as damaged, so a driver knows to try again.
    EXPECT_EQ(Talvern::readSegmentLayout(driver.getData(), driver.getSize(), &l), VEL_ERR_TRYAGAIN);
    // A second disconnect has nothing to do and still succeeds.
    EXPECT_EQ(b->disconnect(), VEL_ERR_SUCCESS);
}

TEST(BuffersSegment, ConnectStateAndFailuresLeaveNoSegment) {
    NameGuard g;
    auto b = Talvern::createSharedMemoryBuffers(nullptr, Pelix::SharedMemoryMode::Direct);
    EXPECT_EQ(b->disconnect(), VEL_ERR_SUCCESS) << "never connected";

    AudioBuffersConfig bad = config(g.name);
    bad.encoding = 0;
    EXPECT_EQ(b->connect(bad), VEL_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(nameExists(g.name));

    // 32 characters are too many for a name; those from uniqueName stay far shorter, for example
    // vekS1234x5 with 10.
    AudioBuffersConfig longName = config(std::string(32, 'z'));
    EXPECT_EQ(b->connect(longName), VEL_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(b->isConnected());

    ASSERT_EQ(b->connect(config(g.name)), VEL_ERR_SUCCESS);
    EXPECT_EQ(b->connect(config(g.name)), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(b->isConnected()) << "a refused second connect keeps the first";
    EXPECT_TRUE(nameExists(g.name));
}

uint64_t u64at(const void* base, size_t off) {
    uint64_t v;
    memcpy(&v, static_cast<const uint8_t*>(base) + off, 8);
    return v;
}

TEST(BuffersSegment, PublicationAsTheDriverReadsIt) {
    NameGuard g;
    auto b = Talvern::createSharedMemoryBuffers(nullptr, Pelix::SharedMemoryMode::Direct);
    EXPECT_EQ(b->resetTime__processing(1, 2, 3), VEL_ERR_INVALIDSTATE) << "not connected";
    ASSERT_EQ(b->connect(config(g.name, 4, 6)), VEL_ERR_SUCCESS);
    Pelix::SharedMemoryLinux driver;
    ASSERT_EQ(driver.connectExisting(g.name), VEL_ERR_SUCCESS);
    const void* s = driver.getData();

    // Publishes a nonzero tick count first, so that the 0 expected after the reset proves that the
    // reset cleared it.
    ASSERT_EQ(b->publishTick__processing(77, 123456789012ull), VEL_ERR_SUCCESS);
    ASSERT_EQ(b->resetTime__processing(1000, 250, 96000), VEL_ERR_SUCCESS);
    // Each reset adds 2: odd while the fields are being written, even once they are settled. From
    // 0 the first reset gives 2 and clearTime gives 4.
    EXPECT_EQ(u32at(s, 28), 2u) << "sequence counter: two steps per reset, even when done";
    EXPECT_EQ(u32at(s, 32), 96000u);
    EXPECT_EQ(u32at(s, 64), 1000u);
    EXPECT_EQ(u32at(s, 68), 250u);
    EXPECT_EQ(u64at(s, 80), 0u) << "a reset zeroes the tick count";

    // Eight different bytes would expose a truncated value or swapped halves.
    ASSERT_EQ(b->publishTick__processing(5, 0x0102030405060708ull), VEL_ERR_SUCCESS);
    EXPECT_EQ(u32at(s, 12), 0u) << "in-progress bit cleared after the tick";
    EXPECT_EQ(u64at(s, 80), 5u);
    EXPECT_EQ(u64at(s, 96), 0x0102030405060708ull);

    ASSERT_EQ(b->clearTime__processing(), VEL_ERR_SUCCESS);
    EXPECT_EQ(u32at(s, 28), 4u);
    EXPECT_EQ(u32at(s, 32), 0u) << "rate 0: not running";
    EXPECT_EQ(u32at(s, 64), 0u);

    // The segment is laid out for 4 tx and 6 rx channels, so 3 and 6 fit, the full count included,
    // while 5 tx is refused and leaves the earlier 3 in place.
    ASSERT_EQ(b->setChannelsInUse__control(3, 6), VEL_ERR_SUCCESS);
    EXPECT_EQ(u32at(s, 48), 3u);
    EXPECT_EQ(u32at(s, 52), 6u);
    EXPECT_EQ(b->setChannelsInUse__control(5, 1), VEL_ERR_RANGE) << "above the channels laid out";
    EXPECT_EQ(u32at(s, 48), 3u);

    // What the driver writes does not become the engine's idea of the time.
    ASSERT_EQ(b->resetTime__processing(50, 60, 44100), VEL_ERR_SUCCESS);
    // Overwrites the sample rate and reset seconds through the driver's mapping; readTimeReset
    // must still return the engine's own 44100 and 50.
    put32(driver.getData(), 32, 1);
    put32(driver.getData(), 64, 999);
    Talvern::TimeReset own = b->readTimeReset();
    EXPECT_EQ(own.seconds, 50u);
    EXPECT_EQ(own.samples, 60u);
    EXPECT_EQ(own.sampleRate, 44100u);
}

// The inner scope ends before the guard's does, so the name can only have been removed by the
// buffers' destructor.
TEST(BuffersSegment, DestructorTakesTheSegmentDown) {
    NameGuard g;
    {
        auto b = Talvern::createSharedMemoryBuffers(nullptr, Pelix::SharedMemoryMode::Direct);
        ASSERT_EQ(b->connect(config(g.name)), VEL_ERR_SUCCESS);
    }
    EXPECT_FALSE(nameExists(g.name));
}

}  // namespace
