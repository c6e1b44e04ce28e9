// POSIX variant of the shared-memory segment.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "lib_pelix_cpp/util/shared_memory.h"

namespace Pelix {

namespace {

// Other users' processes (the driver) must be able to open and map the
// segment, whatever this process's file-mode creation mask is.
constexpr mode_t kSegmentMode = 0666;

}  // namespace

SharedMemoryLinux::~SharedMemoryLinux() {
    disconnect();
}

vel_error_t SharedMemoryLinux::createNew(const std::string& name, uint64_t size) {
    if (!nameIsValid(name) || size == 0 || size > static_cast<uint64_t>(INT64_MAX) ||
        size > SIZE_MAX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m_data != nullptr || m_fd >= 0) {
        return VEL_ERR_INVALIDSTATE;
    }

    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kSegmentMode);
    if (fd < 0) {
        return vel_error_from_last_system_error();
    }
    m_isCreator = true;
    m_fd = fd;
    m_name = name;

    // The mask applied by shm_open is undone on the descriptor rather than
    // cleared for the whole process, which other threads may be relying on.
    if (fchmod(m_fd, kSegmentMode) != 0 || ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
        vel_error_t err = vel_error_from_last_system_error();
        disconnect();
        return err;
    }

    m_size = size;
    void* data =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (data == MAP_FAILED) {
        vel_error_t err = vel_error_from_last_system_error();
        disconnect();
        return err;
    }
    m_data = data;
    return VEL_ERR_SUCCESS;
}

vel_error_t SharedMemoryLinux::connectExisting(const std::string& name) {
    if (!nameIsValid(name)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (m_data != nullptr || m_fd >= 0) {
        return VEL_ERR_INVALIDSTATE;
    }

    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return vel_error_from_last_system_error();
    }
    m_fd = fd;
    m_name = name;

    struct stat st;
    if (fstat(m_fd, &st) != 0) {
        vel_error_t err = vel_error_from_last_system_error();
        disconnect();
        return err;
    }
    if (st.st_size <= 0) {
        // Created but not sized yet: the creator is still setting it up.
        disconnect();
        return VEL_ERR_TRYAGAIN;
    }
    if (static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
        disconnect();
        return VEL_ERR_RANGE;
    }

    m_size = static_cast<uint64_t>(st.st_size);
    void* data =
        mmap(nullptr, static_cast<size_t>(m_size), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (data == MAP_FAILED) {
        vel_error_t err = vel_error_from_last_system_error();
        disconnect();
        return err;
    }
    m_data = data;
    return VEL_ERR_SUCCESS;
}

void SharedMemoryLinux::disconnect() {
    releaseMapping();
    if (m_name.empty()) {
        m_isCreator = false;
        return;
    }
    if (m_isCreator) {
        shm_unlink(m_name.c_str());
    }
    m_name.clear();
    m_isCreator = false;
}

void SharedMemoryLinux::destroy(const std::string& name) {
    if (name.empty()) {
        return;
    }
    shm_unlink(name.c_str());
}

}  // namespace Pelix
