// The run command's segment reader, run as the child process it is, against a
// segment these tests create.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "talvern/buffers/talvern_buffers.h"

namespace {

// A status of -1 means that no exit code was obtained: the pipe could not be opened, or the
// program did not exit normally.
struct ReaderRun {
    std::string out;
    int status = -1;
};

ReaderRun runReader(const std::string& name) {
    ReaderRun r;
#ifdef ZAZ_SEGMENT_READER_PATH
    // The shell sees the name in single quotes, so it must not contain one; the names used here
    // are letters and digits.
    const std::string command = std::string(ZAZ_SEGMENT_READER_PATH) + " '" + name + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buf[256];
    size_t n = 0;
    // Reads to the end of the output before pclose, so the child is never cut off while still
    // writing.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        r.out.append(buf, n);
    }
    const int raw = pclose(pipe);
    // pclose returns a wait status, not the exit code, which has to be extracted.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#else
    (void)name;
#endif
    return r;
}

std::string uniqueName() {
    return "vekTool" + std::to_string(getpid());
}

}  // namespace

TEST(SegmentTool, PrintsTheRateResetAndTicksOfALiveSegment) {
#ifndef ZAZ_SEGMENT_READER_PATH
    GTEST_SKIP() << "the reader program is not part of this build";
#endif
    const std::string name = uniqueName();
    auto buffers = Talvern::createSharedMemoryBuffers(nullptr, Pelix::SharedMemoryMode::Direct);
    Talvern::AudioBuffersConfig c;
    c.name = name;
    c.sampleRate = 48000;
    c.encoding = 32;
    c.txChannelCount = 2;
    c.rxChannelCount = 2;
    c.ringLength = 4800;
    c.alignment = 4;
    c.samplesPerTick = 16;
    ASSERT_EQ(buffers->connect(c), VEL_ERR_SUCCESS);
    ASSERT_EQ(buffers->resetTime__processing(1000, 250, 48000), VEL_ERR_SUCCESS);
    // Must follow the reset, which sets the tick count back to 0.
    ASSERT_EQ(buffers->publishTick__processing(3000, 0), VEL_ERR_SUCCESS);
    // 104-byte header, 264-byte sub-header, four rings of 4800 32-bit samples.
    const size_t size = 104 + 264 + 4 * 4800 * 4;
    ReaderRun live = runReader(name);
    EXPECT_EQ(live.status, 0) << live.out;
    // The reset prints as seconds and samples joined by a dot, so 1000.250 is 1000 seconds and 250
    // samples, not a decimal fraction. The size comes to 77168 bytes.
    EXPECT_EQ(live.out, "segment " + name + " (" + std::to_string(size) +
                            " bytes) rate=48000 reset=1000.250 tick=16 samples ticks=3000\n");

    buffers->disconnect();
    ReaderRun gone = runReader(name);
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.out, "no segment yet\n");
}

TEST(SegmentTool, RefusesASegmentThatDoesNotCheckOut) {
#ifndef ZAZ_SEGMENT_READER_PATH
    GTEST_SKIP() << "the reader program is not part of this build";
#endif
    // A segment of the right name and size whose header is garbage.
    const std::string name = uniqueName() + "bad";
    const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // 512 bytes are more than the 368 of header and sub-header, so the content is at fault, not
    // the length. The first word is neither 0 nor the magic, hence INVALIDDATA instead of
    // TRYAGAIN.
    std::string garbage(512, '\x5A');
    ASSERT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    close(fd);
    ReaderRun bad = runReader(name);
    // Unlinked before the checks, so that the name is gone whatever they find.
    shm_unlink(("/" + name).c_str());
    EXPECT_EQ(bad.status, 3);
    EXPECT_EQ(bad.out, "segment " + name + " (512 bytes) does not check out: INVALIDDATA\n");
}
