// Bounded reading and writing of wire formats: one cursor over a byte span,
// so that no codec can read or write past the bytes it was given.
//
// `vel_wire_reader` reads integers of 8 to 64 bits in big-endian, little-endian
// or host order, fixed-size copies and sub-spans. A read that would pass the
// end fails: it returns 0 (or null, or zero-filled bytes), consumes nothing,
// and every later read fails too. A decoder reads all its fields and checks
// `ok()` once. The `_at` forms read at an absolute offset (heap items
// addressed from the message start) and share the same sticky failure.
//
// `vel_wire_writer` mirrors it: a put that would pass the end fails, writes
// nothing and leaves the writer failed.
//
// Ownership: the cursors borrow the span; they never allocate. Threads: a
// cursor is a plain value, used by one thread at a time. Everything is inline
// so that the engine's packet paths pay no call for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vel_wire_detail {

inline uint16_t swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T>
inline T to_big(T v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return swap(v);
    } else {
        return v;
    }
}

template <typename T>
inline T to_little(T v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        return swap(v);
    } else {
        return v;
    }
}

template <typename T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace vel_wire_detail

// Unchecked loads and stores for callers that have checked the bound already
// (a kernel's inner loop, a header whose length was tested once).
inline uint16_t vel_load_be16(const uint8_t* p) { return vel_wire_detail::to_big(vel_wire_detail::load<uint16_t>(p)); }
inline uint32_t vel_load_be32(const uint8_t* p) { return vel_wire_detail::to_big(vel_wire_detail::load<uint32_t>(p)); }
inline uint64_t vel_load_be64(const uint8_t* p) { return vel_wire_detail::to_big(vel_wire_detail::load<uint64_t>(p)); }
inline uint16_t vel_load_le16(const uint8_t* p) { return vel_wire_detail::to_little(vel_wire_detail::load<uint16_t>(p)); }
inline uint32_t vel_load_le32(const uint8_t* p) { return vel_wire_detail::to_little(vel_wire_detail::load<uint32_t>(p)); }
inline uint64_t vel_load_le64(const uint8_t* p) { return vel_wire_detail::to_little(vel_wire_detail::load<uint64_t>(p)); }
inline void vel_store_be16(uint8_t* p, uint16_t v) { vel_wire_detail::store(p, vel_wire_detail::to_big(v)); }
inline void vel_store_be32(uint8_t* p, uint32_t v) { vel_wire_detail::store(p, vel_wire_detail::to_big(v)); }
inline void vel_store_be64(uint8_t* p, uint64_t v) { vel_wire_detail::store(p, vel_wire_detail::to_big(v)); }
inline void vel_store_le16(uint8_t* p, uint16_t v) { vel_wire_detail::store(p, vel_wire_detail::to_little(v)); }
inline void vel_store_le32(uint8_t* p, uint32_t v) { vel_wire_detail::store(p, vel_wire_detail::to_little(v)); }
inline void vel_store_le64(uint8_t* p, uint64_t v) { vel_wire_detail::store(p, vel_wire_detail::to_little(v)); }

class vel_wire_reader {
public:
    vel_wire_reader() = default;
    vel_wire_reader(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(data == nullptr ? 0 : size) {}

    bool ok() const { return !failed_; }
    bool failed() const { return failed_; }
    size_t size() const { return size_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
    const uint8_t* data() const { return data_; }
    // Marks the reader failed: a decoder that finds a field out of its range
    // reports it the same way as a short datagram.
    void fail() { failed_ = true; }

    // True when `n` bytes lie at `offset` inside the span; does not fail.
    bool has(size_t offset, size_t n) const {
        return !failed_ && offset <= size_ && n <= size_ - offset;
    }
    bool has(size_t n) const { return has(pos_, n); }

    // --- Sequential reads --------------------------------------------------------------
    uint8_t u8() { return get<uint8_t, Order::host>(); }
    uint16_t be16() { return get<uint16_t, Order::big>(); }
    uint32_t be32() { return get<uint32_t, Order::big>(); }
    uint64_t be64() { return get<uint64_t, Order::big>(); }
    uint16_t le16() { return get<uint16_t, Order::little>(); }
    uint32_t le32() { return get<uint32_t, Order::little>(); }
    uint64_t le64() { return get<uint64_t, Order::little>(); }
    uint16_t host16() { return get<uint16_t, Order::host>(); }
    uint32_t host32() { return get<uint32_t, Order::host>(); }
    uint64_t host64() { return get<uint64_t, Order::host>(); }

    // Copies `n` bytes; on failure the destination is zero-filled.
    bool bytes(void* out, size_t n) {
        const uint8_t* p = take(n);
        if (failed_) {
            if (n > 0) {
                std::memset(out, 0, n);
            }
            return false;
        }
        if (n > 0) {
            std::memcpy(out, p, n);
        }
        return true;
    }
    // The next `n` bytes in place, or null (also for no bytes of a null span).
    const uint8_t* span(size_t n) { return take(n); }
    // Success is the reader's state, not the pointer: zero bytes of an empty
    // span (whose data may be null) are always there.
    bool skip(size_t n) {
        take(n);
        return !failed_;
    }
    // Moves to an absolute offset (at most the size).
    bool seek(size_t offset) {
        if (failed_ || offset > size_) {
            failed_ = true;
            return false;
        }
        pos_ = offset;
        return true;
    }
    // A reader over the next `n` bytes, which this reader skips.
    vel_wire_reader sub(size_t n) {
        const uint8_t* p = take(n);
        vel_wire_reader r(p, failed_ ? 0 : n);
        r.failed_ = failed_;
        return r;
    }

    // --- Reads at an absolute offset (the position does not move) ----------------------
    uint8_t u8_at(size_t offset) { return get_at<uint8_t, Order::host>(offset); }
    uint16_t be16_at(size_t offset) { return get_at<uint16_t, Order::big>(offset); }
    uint32_t be32_at(size_t offset) { return get_at<uint32_t, Order::big>(offset); }
    uint64_t be64_at(size_t offset) { return get_at<uint64_t, Order::big>(offset); }
    uint16_t le16_at(size_t offset) { return get_at<uint16_t, Order::little>(offset); }
    uint32_t le32_at(size_t offset) { return get_at<uint32_t, Order::little>(offset); }
    uint64_t le64_at(size_t offset) { return get_at<uint64_t, Order::little>(offset); }
    uint16_t host16_at(size_t offset) { return get_at<uint16_t, Order::host>(offset); }
    uint32_t host32_at(size_t offset) { return get_at<uint32_t, Order::host>(offset); }
    uint64_t host64_at(size_t offset) { return get_at<uint64_t, Order::host>(offset); }
    const uint8_t* span_at(size_t offset, size_t n) {
        if (!has(offset, n)) {
            failed_ = true;
            return nullptr;
        }
        return data_ + offset;
    }
    bool bytes_at(size_t offset, void* out, size_t n) {
        const uint8_t* p = span_at(offset, n);
        if (failed_) {
            if (n > 0) {
                std::memset(out, 0, n);
            }
            return false;
        }
        if (n > 0) {
            std::memcpy(out, p, n);
        }
        return true;
    }

private:
    enum class Order { big, little, host };

    const uint8_t* take(size_t n) {
        if (!has(pos_, n)) {
            failed_ = true;
            return nullptr;
        }
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }

    template <typename T, Order O>
    static T decode(const uint8_t* p) {
        T v = vel_wire_detail::load<T>(p);
        if constexpr (sizeof(T) == 1 || O == Order::host) {
            return v;
        } else if constexpr (O == Order::big) {
            return vel_wire_detail::to_big(v);
        } else {
            return vel_wire_detail::to_little(v);
        }
    }

    template <typename T, Order O>
    T get() {
        const uint8_t* p = take(sizeof(T));
        return p == nullptr ? T{0} : decode<T, O>(p);
    }

    template <typename T, Order O>
    T get_at(size_t offset) {
        const uint8_t* p = span_at(offset, sizeof(T));
        return p == nullptr ? T{0} : decode<T, O>(p);
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool failed_ = false;
};

class vel_wire_writer {
public:
    vel_wire_writer() = default;
    vel_wire_writer(void* data, size_t size)
        : data_(static_cast<uint8_t*>(data)), size_(data == nullptr ? 0 : size) {}

    bool ok() const { return !failed_; }
    bool failed() const { return failed_; }
    size_t size() const { return size_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
    uint8_t* data() const { return data_; }
    void fail() { failed_ = true; }

    bool has(size_t offset, size_t n) const {
        return !failed_ && offset <= size_ && n <= size_ - offset;
    }
    bool has(size_t n) const { return has(pos_, n); }

    // --- Sequential writes -------------------------------------------------------------
    bool u8(uint8_t v) { return put<uint8_t, Order::host>(v); }
    bool be16(uint16_t v) { return put<uint16_t, Order::big>(v); }
    bool be32(uint32_t v) { return put<uint32_t, Order::big>(v); }
    bool be64(uint64_t v) { return put<uint64_t, Order::big>(v); }
    bool le16(uint16_t v) { return put<uint16_t, Order::little>(v); }
    bool le32(uint32_t v) { return put<uint32_t, Order::little>(v); }
    bool le64(uint64_t v) { return put<uint64_t, Order::little>(v); }
    bool host16(uint16_t v) { return put<uint16_t, Order::host>(v); }
    bool host32(uint32_t v) { return put<uint32_t, Order::host>(v); }
    bool host64(uint64_t v) { return put<uint64_t, Order::host>(v); }

    bool bytes(const void* in, size_t n) {
        uint8_t* p = take(n);
        if (failed_) {
            return false;
        }
        if (n > 0) {
            std::memcpy(p, in, n);
        }
        return true;
    }
    bool zeros(size_t n) {
        uint8_t* p = take(n);
        if (failed_) {
            return false;
        }
        if (n > 0) {
            std::memset(p, 0, n);
        }
        return true;
    }
    // Room for `n` bytes that the caller fills in place, or null.
    uint8_t* span(size_t n) { return take(n); }
    bool seek(size_t offset) {
        if (failed_ || offset > size_) {
            failed_ = true;
            return false;
        }
        pos_ = offset;
        return true;
    }

    // --- Writes at an absolute offset (a length or heap offset filled in later) -------
    bool u8_at(size_t offset, uint8_t v) { return put_at<uint8_t, Order::host>(offset, v); }
    bool be16_at(size_t offset, uint16_t v) { return put_at<uint16_t, Order::big>(offset, v); }
    bool be32_at(size_t offset, uint32_t v) { return put_at<uint32_t, Order::big>(offset, v); }
    bool be64_at(size_t offset, uint64_t v) { return put_at<uint64_t, Order::big>(offset, v); }
    bool le16_at(size_t offset, uint16_t v) { return put_at<uint16_t, Order::little>(offset, v); }
    bool le32_at(size_t offset, uint32_t v) { return put_at<uint32_t, Order::little>(offset, v); }
    bool le64_at(size_t offset, uint64_t v) { return put_at<uint64_t, Order::little>(offset, v); }
    bool host16_at(size_t offset, uint16_t v) { return put_at<uint16_t, Order::host>(offset, v); }
    bool host32_at(size_t offset, uint32_t v) { return put_at<uint32_t, Order::host>(offset, v); }
    bool host64_at(size_t offset, uint64_t v) { return put_at<uint64_t, Order::host>(offset, v); }
    bool bytes_at(size_t offset, const void* in, size_t n) {
        if (!has(offset, n)) {
            failed_ = true;
            return false;
        }
        if (n > 0) {
            std::memcpy(data_ + offset, in, n);
        }
        return true;
    }

private:
    enum class Order { big, little, host };

    uint8_t* take(size_t n) {
        if (!has(pos_, n)) {
            failed_ = true;
            return nullptr;
        }
        uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }

    template <typename T, Order O>
    static void encode(uint8_t* p, T v) {
        if constexpr (sizeof(T) == 1 || O == Order::host) {
            vel_wire_detail::store(p, v);
        } else if constexpr (O == Order::big) {
            vel_wire_detail::store(p, vel_wire_detail::to_big(v));
        } else {
            vel_wire_detail::store(p, vel_wire_detail::to_little(v));
        }
    }

    template <typename T, Order O>
    bool put(T v) {
        uint8_t* p = take(sizeof(T));
        if (p == nullptr) {
            return false;
        }
        encode<T, O>(p, v);
        return true;
    }

    template <typename T, Order O>
    bool put_at(size_t offset, T v) {
        if (!has(offset, sizeof(T))) {
            failed_ = true;
            return false;
        }
        encode<T, O>(data_ + offset, v);
        return true;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool failed_ = false;
};
