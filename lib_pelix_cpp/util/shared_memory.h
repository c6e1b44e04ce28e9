// Named shared-memory segments that one process creates and others map by name.
//
// The engine creates its audio segment with one of these objects and the
// sound-card driver maps the same segment by its name. Two variants sit behind
// Pelix::SharedMemory: SharedMemoryLinux opens POSIX segments itself, and
// SharedMemoryAndroid asks a shared-memory manager service over a unix stream
// socket, which answers with the segment's descriptor.
//
// Ownership: an object holds at most one segment (descriptor and mapping) and
// releases it in disconnect() or its destructor. A creator also removes the
// segment's name from the system then; other processes keep their mappings
// until they unmap them.
//
// Threads: an object is used by one thread at a time (the engine's control
// thread); nothing is locked. How the mapped bytes are published to other
// processes is the business of whoever lays them out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vel_error.h"

struct msghdr;

namespace Pelix {

enum class SharedMemoryMode : uint32_t {
    Direct = 0,    // POSIX segments
    Indirect = 1,  // through the shared-memory manager service
};

// Names are non-empty and at most this long; they reach the system unchanged.
constexpr size_t kSharedMemoryNameMax = 31;

// Where the manager variant finds its service unless told otherwise.
constexpr const char* kSharedMemoryManagerSocket = "/var/run/pelix/ashmem_manager.sock";

class SharedMemory {
  public:
    virtual ~SharedMemory();

    virtual bool getIsCreator() const;
    virtual std::string getName() const;
    virtual uint64_t getSize() const;
    virtual void* getData() const;

    // Creates a segment of `size` bytes under `name` and maps all of it; this
    // object becomes its creator. A name that exists already is an error.
    virtual vel_error_t createNew(const std::string& name, uint64_t size) = 0;

    // Opens the existing segment `name` and maps all of it.
    virtual vel_error_t connectExisting(const std::string& name) = 0;

    // Unmaps, closes and forgets the segment; a creator also removes its name.
    // Safe in any state.
    virtual void disconnect() = 0;

    // Removes the name `name` from the system without touching this object's
    // own segment: clears a stale segment before a new one takes the name.
    virtual void destroy(const std::string& name) = 0;

  protected:
    SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    static bool nameIsValid(const std::string& name);
    // Releases the mapping and the descriptor; the name stays for the caller.
    void releaseMapping();

    bool m_isCreator = false;
    std::string m_name;
    int m_fd = -1;
    uint64_t m_size = 0;
    void* m_data = nullptr;
};

// POSIX variant (shm_open, ftruncate, mmap).
class SharedMemoryLinux final : public SharedMemory {
  public:
    SharedMemoryLinux() = default;
    ~SharedMemoryLinux() override;

    vel_error_t createNew(const std::string& name, uint64_t size) override;
    vel_error_t connectExisting(const std::string& name) override;
    void disconnect() override;
    void destroy(const std::string& name) override;
};

// Manager variant: one unix stream connection per request to the manager
// service, which creates or looks up the segment and passes its descriptor.
class SharedMemoryAndroid final : public SharedMemory {
  public:
    // Bound on every wait for the manager, so that a stuck service cannot hang
    // the caller's thread.
    static constexpr int kDefaultTimeoutMs = 5000;

    explicit SharedMemoryAndroid(std::string socketPath = kSharedMemoryManagerSocket,
                                 int timeoutMs = kDefaultTimeoutMs);
    ~SharedMemoryAndroid() override;

    vel_error_t createNew(const std::string& name, uint64_t size) override;
    vel_error_t connectExisting(const std::string& name) override;
    void disconnect() override;
    void destroy(const std::string& name) override;

  private:
    vel_error_t exchange(uint16_t operation, const std::string& name, uint64_t size);

    std::string m_socketPath;
    int m_timeoutMs;
};

// The manager protocol, host byte order.
namespace SharedMemoryManagerProtocol {
enum : uint16_t { kCreate = 0, kConnect = 1, kDestroy = 2 };
constexpr size_t kRequestSize = 272;     // u16 op, 6 zero, u64 size, 256 name
constexpr size_t kReplySize = 16;        // u16 status, 6 unread, u64 size
constexpr size_t kDescriptorData = 256;  // ordinary bytes carried with the descriptor
constexpr size_t kNameField = 256;

// Takes the descriptors out of a received message's control data, appending
// each to `fds`, which the caller then owns and must close. INVALIDDATA when
// the control data was cut short (MSG_CTRUNC) or holds anything other than
// SCM_RIGHTS; the descriptors found are appended even then.
vel_error_t takeDescriptors(const struct ::msghdr* msg, std::vector<int>* fds);
}  // namespace SharedMemoryManagerProtocol

// The manager variant for Indirect, the POSIX variant for every other value.
std::shared_ptr<SharedMemory> createSharedMemory(SharedMemoryMode mode);

}  // namespace Pelix
