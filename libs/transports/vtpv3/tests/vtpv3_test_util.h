// Helpers of the codec's tests: hex fixtures and a capture of the codec's log.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/transports/vtpv3/vtpv3_pkt.h"
#include "platform/vel_log.h"

namespace vtpv3_test {

using Bytes = std::vector<uint8_t>;

// Hex digits in pairs; blanks anywhere are ignored, so fixtures can group fields.
inline Bytes hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        int v = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    EXPECT_LT(high, 0) << "odd number of hex digits in fixture";
    return out;
}

inline Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Installs a logger on the codec for the test's lifetime and keeps its lines.
class LogCapture {
  public:
    LogCapture() {
        log_ = vel_log_new();
        vel_log_set_custom_fn(log_, collect);
        vel_log_set_custom_context(log_, this);
        vel_log_set_threshold(log_, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_VERBOSE);
        vtpv3_set_log(log_);
    }
    ~LogCapture() {
        vtpv3_set_log(nullptr);
        vel_log_delete(log_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool has(vel_loglevel level, const std::string& part) const {
        for (const auto& [l, text] : lines) {
            if (l == level && text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::pair<vel_loglevel, std::string>> lines;

  private:
    static void collect(_vel_log* log, const char*, vel_loglevel level, const char* text,
                        size_t length) {
        auto* self = static_cast<LogCapture*>(vel_log_get_custom_context(log));
        self->lines.emplace_back(level, std::string(text, length));
    }
    _vel_log* log_;
};

// A reader over the whole of bytes (which must outlive it).
struct Reader {
    explicit Reader(const Bytes& bytes) : cursor{bytes.data(), bytes.size(), 0} {
        vtpv3_pkt_read_init(&reader, &cursor);
    }
    vtpv3_pkt_read_cursor cursor;
    vtpv3_pkt_reader reader = nullptr;
};

struct Writer {
    explicit Writer(size_t capacity) : bytes(capacity, 0xEE), cursor{bytes.data(), capacity, 0} {
        vtpv3_pkt_write_init(&writer, &cursor);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Bytes written() const { return Bytes(bytes.begin(), bytes.begin() + cursor.position); }
    Bytes bytes;
    vtpv3_pkt_write_cursor cursor;
    vtpv3_pkt_writer writer = nullptr;
};

}  // namespace vtpv3_test

// Fixtures read best as hex + text; std::vector has no such operator.
inline vtpv3_test::Bytes operator+(vtpv3_test::Bytes a, const vtpv3_test::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
