// An owned C handle: a pointer together with the function that frees it, so
// that a set-up of many parts holds each part as it is made and needs no
// hand-written teardown on any failure path. Members declared in the order
// the parts are made are freed in the reverse order.
//
//   vel_handle<zaz_interface_tracker, zaz_interface_tracker_delete> tracker;
//   err = zaz_interface_tracker_new(..., tracker.out());
//
// A part whose release takes more than one call (terminate, then delete)
// names a small function that makes both.
//
// Ownership: the handle owns what it holds and frees it once, on reset or
// destruction; it moves, it does not copy. Threads: a plain value, used by
// one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

template <typename T, auto Free>
class vel_handle {
  public:
    vel_handle() = default;
    explicit vel_handle(T* handle) : handle_(handle) {}
    ~vel_handle() { reset(); }

    vel_handle(vel_handle&& other) noexcept : handle_(other.release()) {}
    vel_handle& operator=(vel_handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    vel_handle(const vel_handle&) = delete;
    vel_handle& operator=(const vel_handle&) = delete;

    T* get() const { return handle_; }
    T* operator->() const { return handle_; }
    T& operator*() const { return *handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // Gives the handle up without freeing it.
    T* release() { return std::exchange(handle_, nullptr); }
    // Frees what is held (if anything) and holds `handle` instead.
    void reset(T* handle = nullptr) {
        T* old = std::exchange(handle_, handle);
        if (old != nullptr) {
            Free(old);
        }
    }
    // For a creating function's out-parameter: frees what is held and lends
    // the slot the new handle is written to.
    T** out() {
        reset();
        return &handle_;
    }

  private:
    T* handle_ = nullptr;
};

// An owned descriptor (-1 for none), closed once on reset or destruction,
// so that no failure path of a function that opens several leaks one.
class vel_descriptor {
  public:
    vel_descriptor() = default;
    explicit vel_descriptor(int fd) : fd_(fd) {}
    ~vel_descriptor() { reset(); }

    vel_descriptor(vel_descriptor&& other) noexcept : fd_(other.release()) {}
    vel_descriptor& operator=(vel_descriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    vel_descriptor(const vel_descriptor&) = delete;
    vel_descriptor& operator=(const vel_descriptor&) = delete;

    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held (if anything) and holds `fd` instead.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            close(old);
        }
    }

  private:
    int fd_ = -1;
};
