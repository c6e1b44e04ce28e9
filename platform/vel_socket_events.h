// Socket-event registry and descriptor trackers.
//
// Every event loop owns one registry (through its vel_event_socket wrapper):
// the (descriptor, type) registrations with their callbacks, and a tracker
// that waits on them, over select (descriptors 0-1023) or poll. The loop's
// socket phase asks the registry to wait and dispatch; an outer loop that
// waits by itself fetches the descriptors and hands the ready ones back
// through the ext_ operations.
//
// Ownership: the registry owns its registrations and shares its tracker; the
// wrapper owns the registry. Hooks are borrowed and must outlive the registry.
//
// Threads: a registry belongs to its loop's thread; nothing here locks. The
// hooks let an owner release its own lock around every callback.
//
// Registrations added, revived or removed by a callback while the registry
// dispatches change state only; the end-of-dispatch work applies them, so
// nothing registered during a dispatch runs in it and nothing removed in it
// runs any more.
#pragma once

#include <cstdint>
#include <memory>
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>

#include "platform/vel_event_loop.h"
#include "platform/vel_list.h"

namespace Pelix::Platform {

// --- Hooks ------------------------------------------------------------------------------

class ISocketEventHooks {
  public:
    virtual void pre_callback() = 0;
    virtual void post_callback() = 0;
    virtual void sockets_changed() = 0;

  protected:
    ~ISocketEventHooks() = default;
};

class EmptySocketEventHooks final : public ISocketEventHooks {
  public:
    void pre_callback() override {}
    void post_callback() override {}
    void sockets_changed() override {}
};

// The process-wide hooks that do nothing, installed when no others are.
inline EmptySocketEventHooks kEmptyHooks;

// Forwards to the loop: its callback hooks and its changed callback (bit 2).
class SocketEventHooksStd final : public ISocketEventHooks {
  public:
    explicit SocketEventHooksStd(vel_event_loop* loop) : loop_(loop) {}
    void pre_callback() override;
    void post_callback() override;
    void sockets_changed() override;

  private:
    vel_event_loop* loop_;
};

// --- Trackers ---------------------------------------------------------------------------

// A reference names one watch of a tracker; 0 means not watched.
typedef uint32_t vel_fdtracker_ref;

class FdTracker {
  public:
    virtual ~FdTracker() = default;
    virtual vel_fdtracker_ref watch(int descriptor, vel_socket_event_type type) = 0;
    virtual void unwatch(vel_fdtracker_ref ref, vel_socket_event_type type) = 0;
    virtual int num_watches() const = 0;
    // Waits at most timeout (null: no limit). TIMEDOUT when nothing is ready.
    virtual vel_error_t wait_for_fds(const timeval* timeout) = 0;
    virtual int num_ready() const = 0;
    virtual bool fd_is_ready(vel_fdtracker_ref ref, vel_socket_event_type type) const = 0;
    virtual int socket_for_ref(vel_fdtracker_ref ref) const = 0;
    virtual void clear() = 0;
    virtual int feature_max_sockfd() const { return -1; }
    virtual bool status_has_invalid_sockets() const = 0;
};

// Over select: descriptors 0 to FD_SETSIZE - 1 only. A descriptor beyond is
// refused (never written into a set), reported once per new highest one on
// standard error, and makes status_has_invalid_sockets true for good.
class vel_fdtracker_select final : public FdTracker {
  public:
    vel_fdtracker_select();
    vel_fdtracker_ref watch(int descriptor, vel_socket_event_type type) override;
    void unwatch(vel_fdtracker_ref ref, vel_socket_event_type type) override;
    int num_watches() const override { return watches_; }
    vel_error_t wait_for_fds(const timeval* timeout) override;
    int num_ready() const override { return ready_; }
    bool fd_is_ready(vel_fdtracker_ref ref, vel_socket_event_type type) const override;
    int socket_for_ref(vel_fdtracker_ref ref) const override;
    void clear() override;
    int feature_max_sockfd() const override { return FD_SETSIZE - 1; }
    bool status_has_invalid_sockets() const override { return refused_any_; }

  private:
    fd_set watch_[VEL_SOCKET_EVENT_TYPE_COUNT];
    fd_set result_[VEL_SOCKET_EVENT_TYPE_COUNT];
    int nfds_ = 0;
    int watches_ = 0;
    int highest_refused_ = 0;
    bool refused_any_ = false;
    int ready_ = 0;
};

// Over poll: one entry per watch. Error conditions (POLLERR, POLLHUP,
// POLLNVAL), which poll reports whatever was asked for, make READ and WRITE
// watches ready, so that the callback meets the error on its next call
// instead of the loop waking again and again for nothing.
class vel_fdtracker_poll final : public FdTracker {
  public:
    explicit vel_fdtracker_poll(uint32_t reserve);
    ~vel_fdtracker_poll() override;
    vel_fdtracker_poll(const vel_fdtracker_poll&) = delete;
    vel_fdtracker_poll& operator=(const vel_fdtracker_poll&) = delete;

    vel_fdtracker_ref watch(int descriptor, vel_socket_event_type type) override;
    void unwatch(vel_fdtracker_ref ref, vel_socket_event_type type) override;
    int num_watches() const override { return watches_; }
    vel_error_t wait_for_fds(const timeval* timeout) override;
    int num_ready() const override { return ready_; }
    bool fd_is_ready(vel_fdtracker_ref ref, vel_socket_event_type type) const override;
    int socket_for_ref(vel_fdtracker_ref ref) const override;
    void clear() override;
    bool status_has_invalid_sockets() const override { return false; }

    // poll's timeout for a wait: -1 for none, at most one hour.
    static int timeout_ms(const timeval* timeout);
    static short event_bit(vel_socket_event_type type);

  private:
    const pollfd* entry(vel_fdtracker_ref ref) const;

    pollfd* entries_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t in_use_ = 0;
    int watches_ = 0;
    int ready_ = 0;
};

std::shared_ptr<FdTracker> vel_fdtracker_new_select();
std::shared_ptr<FdTracker> vel_fdtracker_new_poll(uint32_t reserve);

// --- Registry ---------------------------------------------------------------------------

class ISocketEvents {
  public:
    virtual ~ISocketEvents() = default;
    virtual vel_error_t updateEvent(int descriptor, vel_socket_event_type type,
                                    vel_socket_event_fn fn, void* user,
                                    vel_event_loop_update mode) = 0;
    virtual vel_error_t remove_all() = 0;
    virtual vel_error_t process(const vel_utime* limit, vel_event_loop_count* count) = 0;
    virtual int feature_max_sockfd() const = 0;
    virtual bool status_has_invalid_sockets() const = 0;
    virtual void set_event_hooks(ISocketEventHooks* hooks) = 0;
    virtual uint32_t get_sockets_have_changed() = 0;
    virtual void clear_changed() = 0;
    virtual uint32_t num_fds_for_event(vel_socket_event_type type) = 0;
    virtual vel_error_t get_fds_for_event(vel_socket_event_type type, int* descriptors,
                                          uint32_t* n) = 0;
    virtual void ext_reset_ready(vel_socket_event_type type) = 0;
    virtual vel_error_t ext_set_fd_is_ready(vel_socket_event_type type, int descriptor) = 0;
    virtual vel_error_t ext_process_one_type(vel_socket_event_type type,
                                             vel_event_loop_count* count) = 0;
    virtual vel_error_t ext_post_process() = 0;
    virtual void set_fdtracker(std::shared_ptr<FdTracker> tracker) = 0;
};

class SocketEventsInterface : public ISocketEvents {
  public:
    void set_event_hooks(ISocketEventHooks* hooks) override {
        hooks_ = hooks != nullptr ? hooks : &kEmptyHooks;
    }

    // A new registry; null when memory runs out.
    static std::shared_ptr<ISocketEvents> create_with_tracker(std::shared_ptr<FdTracker> tracker);
    static std::shared_ptr<ISocketEvents> create_with_select();

  protected:
    ISocketEventHooks* hooks_ = &kEmptyHooks;
};

// One registration.
struct vel_socket_event {
    class SocketEvents* owner;
    int descriptor;
    vel_socket_event_type type;
    uint8_t state;  // 0 live, 1 added or revived during a dispatch, 2 removal pending
    vel_socket_event_fn fn;
    void* user;
    vel_fdtracker_ref ref;
    uint8_t ready;
    vel_list_node node;
};

class SocketEvents final : public SocketEventsInterface {
  public:
    explicit SocketEvents(std::shared_ptr<FdTracker> tracker);
    ~SocketEvents() override;
    SocketEvents(const SocketEvents&) = delete;
    SocketEvents& operator=(const SocketEvents&) = delete;

    vel_error_t updateEvent(int descriptor, vel_socket_event_type type, vel_socket_event_fn fn,
                            void* user, vel_event_loop_update mode) override;
    vel_error_t remove_all() override;
    vel_error_t process(const vel_utime* limit, vel_event_loop_count* count) override;
    int feature_max_sockfd() const override;
    bool status_has_invalid_sockets() const override;
    uint32_t get_sockets_have_changed() override { return changed_; }
    void clear_changed() override { changed_ = 0; }
    uint32_t num_fds_for_event(vel_socket_event_type type) override;
    vel_error_t get_fds_for_event(vel_socket_event_type type, int* descriptors,
                                  uint32_t* n) override;
    void ext_reset_ready(vel_socket_event_type type) override;
    vel_error_t ext_set_fd_is_ready(vel_socket_event_type type, int descriptor) override;
    vel_error_t ext_process_one_type(vel_socket_event_type type,
                                     vel_event_loop_count* count) override;
    vel_error_t ext_post_process() override;
    void set_fdtracker(std::shared_ptr<FdTracker> tracker) override;

  private:
    enum State : uint8_t { kLive = 0, kAdded = 1, kRemoving = 2 };

    void fire_changed();
    void set_changed(vel_socket_event_type type);
    vel_socket_event* acquire_event_memory();
    void release_event_memory(vel_socket_event* e);
    vel_socket_event* event_for_socket(int descriptor, vel_socket_event_type type);
    [[nodiscard]] vel_error_t register_event(int descriptor, vel_socket_event_type type,
                                             vel_socket_event_fn fn, void* user);
    void remove_event(vel_socket_event* e);
    void update_ready(vel_socket_event_type type);
    void process_one_type(vel_socket_event_type type, vel_event_loop_count* count);
    void reload_socket_tracking();
    void post_process();

    vel_list lists_[VEL_SOCKET_EVENT_TYPE_COUNT]{};
    std::shared_ptr<FdTracker> tracker_;
    bool reload_ = true;
    bool dispatching_ = false;
    uint32_t changed_ = 0;     // 1 << type
    uint32_t dispatched_ = 0;  // types for which a callback ran in this dispatch
    uint32_t pending_ = 0;     // types whose lists hold added or removing entries
};

// Tracker mode 0 select, 1 poll.
class SocketEventsFactory {
  public:
    static constexpr int kModeSelect = 0;
    static constexpr int kModePoll = 1;

    SocketEventsFactory() = default;
    explicit SocketEventsFactory(int mode) : mode_(mode) {}
    int mode() const { return mode_; }
    void set_mode(int mode) { mode_ = mode; }

    // Null for an unknown mode or when memory runs out.
    std::shared_ptr<ISocketEvents> createWithHooks(ISocketEventHooks* hooks) const;
    std::shared_ptr<ISocketEvents> create() const { return createWithHooks(nullptr); }
    // NOTSUPPORTED for an unknown mode, NOMEMORY when no tracker could be made.
    vel_error_t updateEvents(ISocketEvents* registry) const;

  private:
    std::shared_ptr<FdTracker> make_tracker() const;

    int mode_ = kModeSelect;
};

}  // namespace Pelix::Platform

// The loop's wrapper around its registry.
struct vel_event_socket {
    explicit vel_event_socket(vel_event_loop* loop) : hooks(loop) {}

    std::shared_ptr<Pelix::Platform::ISocketEvents> registry;
    int mode = 0;
    Pelix::Platform::SocketEventHooksStd hooks;

    // Every new loop's tracker mode; the programs keep select.
    static int default_event_mode;
};
