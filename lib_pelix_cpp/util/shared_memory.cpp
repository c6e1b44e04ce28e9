/*
 * Gives the segment variants their common state access, name check and release of mapping and
 * descriptor, and picks which variant to build.
 */
#include "lib_pelix_cpp/util/shared_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Pelix {

// Frees nothing itself: a variant's own destructor has to call disconnect(), because its override
// is out of reach by now.
SharedMemory::~SharedMemory() = default;

bool SharedMemory::getIsCreator() const {
    return m_isCreator;
}
std::string SharedMemory::getName() const {
    return m_name;
}
uint64_t SharedMemory::getSize() const {
    return m_size;
}
void* SharedMemory::getData() const {
    return m_data;
}

bool SharedMemory::nameIsValid(const std::string& name) {
    // The manager protocol carries names NUL-terminated, so an embedded NUL
    // would name a different segment than the caller meant.
    return !name.empty() && name.size() <= kSharedMemoryNameMax &&
           name.find('\0') == std::string::npos;
}

void SharedMemory::releaseMapping() {
    if (m_data != nullptr) {
        if (m_size != 0) {
            munmap(m_data, static_cast<size_t>(m_size));
        }
        m_data = nullptr;
    }
    // Zeroed only after munmap, which needs the length.
    m_size = 0;
    // Tested apart from m_data: when mmap fails, exchange() disconnects with an open descriptor
    // but no mapping.
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

std::shared_ptr<SharedMemory> createSharedMemory(SharedMemoryMode mode) {
    if (mode == SharedMemoryMode::Indirect) {
        return std::make_shared<SharedMemoryAndroid>();
    }
    return std::make_shared<SharedMemoryLinux>();
}

}  // namespace Pelix
