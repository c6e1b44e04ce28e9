// zaz_segment_reader: one line on the engine's shared audio segment, read
// through the checked segment reader: its size, sample rate, time reset,
// samples per tick and the ticks published so far. The run command watches
// the engine with it, where no driver maps the segment.
//
// Usage: zaz_segment_reader NAME
// Exit status: 0 the line was printed; 2 no segment of that name; 3 a segment
// that does not check out or is being set up (the line says which); 1 bad
// usage or a system failure.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/vel_error.h"
#include "talvern/buffers/talvern_buffers.h"

namespace {

// The segment mapped for reading only: a watcher never writes it.
class ReadOnlyMapping {
  public:
    ~ReadOnlyMapping() {
        if (data_ != MAP_FAILED) {
            munmap(data_, size_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // 0, or errno.
    int open(const std::string& name) {
        fd_ = shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd_ < 0) {
            return errno;
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            return errno;
        }
        size_ = static_cast<size_t>(st.st_size);
        if (size_ == 0) {
            return 0;  // nothing to map; the reader refuses an empty segment
        }
        data_ = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        return data_ == MAP_FAILED ? errno : 0;
    }
    const void* data() const { return data_ != MAP_FAILED ? data_ : nullptr; }
    size_t size() const { return size_; }

  private:
    int fd_ = -1;
    size_t size_ = 0;
    void* data_ = MAP_FAILED;
};

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "zaz_segment_reader";
    const std::string name = argc == 2 ? argv[1] : "";
    if (name.empty() || name.find('/') != std::string::npos || name.size() > 255) {
        std::fprintf(stderr, "usage: %s NAME\n", program);
        return 1;
    }
    ReadOnlyMapping segment;
    const int error = segment.open(name);
    if (error == ENOENT) {
        std::printf("no segment yet\n");
        return 2;
    }
    if (error != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, name.c_str(), std::strerror(error));
        return 1;
    }
    static const char* const kEmpty = "";
    Talvern::SegmentStatus st{};
    const vel_error_t err = Talvern::readSegmentStatus(
        segment.data() != nullptr ? segment.data() : kEmpty, segment.size(), &st);
    if (err == VEL_ERR_TRYAGAIN) {
        std::printf("segment %s (%zu bytes) is being set up\n", name.c_str(), segment.size());
        return 3;
    }
    if (err != VEL_ERR_SUCCESS) {
        std::printf("segment %s (%zu bytes) does not check out: %s\n", name.c_str(),
                    segment.size(), vel_error_get_name(err));
        return 3;
    }
    std::printf("segment %s (%zu bytes) rate=%" PRIu32 " reset=%" PRIu32 ".%" PRIu32
                " tick=%" PRIu32 " samples ticks=%" PRIu64 "\n",
                name.c_str(), segment.size(), st.reset.sampleRate, st.reset.seconds,
                st.reset.samples, st.layout.samplesPerTick, st.tickCount);
    return 0;
}
