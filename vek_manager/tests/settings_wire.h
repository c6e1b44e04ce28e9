// The settings link as a settings window speaks it, written from the wire
// layouts alone (not through the service's codec, which is what the tests
// check): the 20-byte big-endian head, a heap builder for request bodies, a
// checked reader of the service's bodies (info, options, state, name), and a
// window's UDP socket.
//
//   head    version u16 (0x1400), size u16 (head included), seqnum u16,
//           opcode u16, status u16 (0 request, 1 response, 2 event, else an
//           error), process id u16, device id 8 bytes
//   body    a heap: items appended at even offsets from the body's start,
//           the root an array16 at offset 0; array16 = count u16 + slots u16
//           (values or offsets); uint32 and wcs32 start 4-aligned (2 padding
//           bytes before them when needed); str = characters, NUL, one
//           padding byte when that is odd; fixed raw = bytes, padded to even
//
// Ownership: plain values; a Window owns its socket. Threads: the test's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace settings_wire {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVersion = 0x1400;
constexpr size_t kHeadSize = 20;
constexpr uint16_t kPort = 8899;

enum : uint16_t {
    kNull = 0x0000,
    kConnect = 0x0001,
    kDisconnect = 0x0002,
    kOptionsEvent = 0x0100,
    kStateEvent = 0x0102,
    kNameEvent = 0x0103,
    kSetConfig = 0x0110,
    kClearSystemError = 0x0111,
    kSetName = 0x0112,
    kClearDomainCredentials = 0x0113,
    kDoThrottleAction = 0x0300,
};

enum : uint16_t {
    kResponse = 1,
    kEvent = 2,
    kSizeMismatch = 34,
    kUnrecognisedOpcode = 49,
    kUnsupportedOpcode = 50,
    kNotConnected = 129,
    kTooManyClients = 130,
    kInvalidApi = 0x100,
    kInvalidData = 0x101,
    kInvalidState = 0x102,
    kSystemError = 0x103,
};

inline void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// A request datagram from the window with that process id (device id zero).
inline Bytes request(uint16_t opcode, uint16_t seqnum, const Bytes& body, uint16_t process_id) {
    Bytes d(kHeadSize, 0);
    put16(d, 0, kVersion);
    put16(d, 2, static_cast<uint16_t>(kHeadSize + body.size()));
    put16(d, 4, seqnum);
    put16(d, 6, opcode);
    put16(d, 8, 0);
    put16(d, 10, process_id);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// A Connect body: the root array16 with the client API in its one slot.
inline Bytes connect_body(uint16_t api) {
    return Bytes{0x00, 0x01, static_cast<uint8_t>(api >> 8), static_cast<uint8_t>(api)};
}

// --- Building request bodies ------------------------------------------------------------------

class Body {
  public:
    uint16_t array(uint16_t count) {
        const uint16_t at = end();
        append16(count);
        for (uint16_t i = 0; i < count; ++i) {
            append16(0);
        }
        return at;
    }
    void slot(uint16_t array, uint16_t index, uint16_t value) {
        put16(bytes_, array + 2u + 2u * index, value);
    }
    uint16_t str(const std::string& text) {
        const uint16_t at = end();
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        pad_even();
        return at;
    }
    uint16_t uint32(uint32_t value) {
        align4();
        const uint16_t at = end();
        append16(static_cast<uint16_t>(value >> 16));
        append16(static_cast<uint16_t>(value));
        return at;
    }
    uint16_t wcs32(const std::string& ascii) {
        align4();
        const uint16_t at = end();
        for (char c : ascii) {
            append16(0);
            append16(static_cast<uint8_t>(c));
        }
        append16(0);
        append16(0);
        return at;
    }
    uint16_t raw(const Bytes& data) {
        const uint16_t at = end();
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        pad_even();
        return at;
    }
    const Bytes& bytes() const { return bytes_; }

  private:
    uint16_t end() const { return static_cast<uint16_t>(bytes_.size()); }
    void append16(uint16_t v) {
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
        bytes_.push_back(static_cast<uint8_t>(v));
    }
    void pad_even() {
        if ((bytes_.size() & 1) != 0) {
            bytes_.push_back(0);
        }
    }
    void align4() {
        if ((bytes_.size() & 3) != 0) {
            append16(0);
        }
    }
    Bytes bytes_;
};

struct Config {
    uint16_t channels = 0;
    std::string interface_name;  // ASCII
    Bytes mac = Bytes(6, 0);
    uint32_t rate = 0;
    uint16_t format = 0;
    std::string latency;
    uint16_t want_to_run = 0;
    uint16_t pullup = 0;
};

// The configuration record (8 slots), children depth first.
inline uint16_t write_config(Body& b, const Config& c) {
    const uint16_t root = b.array(8);
    b.slot(root, 0, c.channels);
    const uint16_t interface = b.array(2);
    b.slot(root, 1, interface);
    b.slot(interface, 0, b.wcs32(c.interface_name));
    b.slot(interface, 1, b.raw(c.mac));
    b.slot(root, 2, b.uint32(c.rate));
    b.slot(root, 3, c.format);
    b.slot(root, 4, b.str(c.latency));
    b.slot(root, 5, c.want_to_run);
    b.slot(root, 7, c.pullup);
    return root;
}

inline Bytes config_body(const Config& c) {
    Body b;
    write_config(b, c);
    return b.bytes();
}

inline Bytes name_body(const std::string& name) {
    Body b;
    const uint16_t root = b.array(1);
    b.slot(root, 0, b.str(name));
    return b.bytes();
}

// --- Reading the service's messages -----------------------------------------------------------

struct Message {
    uint16_t version = 0, size = 0, seqnum = 0, opcode = 0, status = 0;
    Bytes body;
};

// A datagram whose size field is its length and at least a head.
inline std::optional<Message> parse(const Bytes& d) {
    if (d.size() < kHeadSize) {
        return std::nullopt;
    }
    auto at = [&](size_t i) { return static_cast<uint16_t>(d[i] << 8 | d[i + 1]); };
    Message m{at(0), at(2), at(4), at(6), at(8), Bytes(d.begin() + kHeadSize, d.end())};
    if (m.size != d.size()) {
        return std::nullopt;
    }
    return m;
}

// Reads inside the body only; anything outside clears ok and reads as zero.
class View {
  public:
    explicit View(const Bytes& body) : b_(body) {}
    bool ok() const { return ok_; }

    uint16_t u16(size_t at) {
        if (!has(at, 2)) {
            return 0;
        }
        return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]);
    }
    uint32_t u32(size_t at) {
        return static_cast<uint32_t>(u16(at)) << 16 | u16(at + 2);
    }
    uint16_t count(size_t array) { return u16(array); }
    // A slot past the array's count is absent: zero.
    uint16_t slot(size_t array, uint16_t index) {
        return index < count(array) ? u16(array + 2 + 2u * index) : 0;
    }
    std::string str(size_t at) {
        std::string text;
        for (size_t i = at;; ++i) {
            if (!has(i, 1)) {
                return {};
            }
            if (b_[i] == 0) {
                return text;
            }
            text.push_back(static_cast<char>(b_[i]));
        }
    }
    // The characters below 128 as they are, others as '?'.
    std::string wcs32(size_t at) {
        std::string text;
        for (size_t i = at;; i += 4) {
            if (!has(i, 4)) {
                return {};
            }
            const uint32_t unit = u32(i);
            if (unit == 0) {
                return text;
            }
            text.push_back(unit < 128 ? static_cast<char>(unit) : '?');
        }
    }
    Bytes raw(size_t at, size_t n) {
        if (!has(at, n)) {
            return {};
        }
        return Bytes(b_.begin() + static_cast<long>(at), b_.begin() + static_cast<long>(at + n));
    }

  private:
    bool has(size_t at, size_t n) {
        if (at + n > b_.size()) {
            ok_ = false;
        }
        return ok_;
    }
    const Bytes& b_;
    bool ok_ = true;
};

struct Info {
    uint16_t api = 0, major = 0, minor = 0, patch = 0, build = 0, flags = 0;
    std::string suffix;
};

inline bool read_info(const Bytes& body, Info* out) {
    View v(body);
    out->api = v.slot(0, 0);
    out->major = v.slot(0, 1) & 0xFF;
    out->minor = v.slot(0, 2) & 0xFF;
    out->patch = v.slot(0, 3);
    out->build = v.slot(0, 4);
    out->suffix = v.str(v.slot(0, 5));
    out->flags = v.slot(0, 7);
    return v.ok() && v.count(0) == 8;
}

inline Config read_config(View& v, uint16_t at) {
    Config c;
    c.channels = v.slot(at, 0);
    const uint16_t interface = v.slot(at, 1);
    c.interface_name = v.wcs32(v.slot(interface, 0));
    c.mac = v.raw(v.slot(interface, 1), 6);
    c.rate = v.u32(v.slot(at, 2));
    c.format = v.slot(at, 3);
    c.latency = v.str(v.slot(at, 4));
    c.want_to_run = v.slot(at, 5);
    c.pullup = v.slot(at, 7);
    return c;
}

struct State {
    Config config;
    uint16_t lock_flags = 0, link_up = 0, system_error = 0, recovering = 0, lock_status = 0;
    uint16_t settings_not_saved = 0;
    uint32_t link_speed = 0;
    std::string device_name;
    // The domain record.
    std::string domain_name;
    uint16_t enrolled = 0, connected = 0;
};

inline bool read_state(const Bytes& body, State* out) {
    View v(body);
    out->config = read_config(v, v.slot(0, 0));
    out->lock_flags = v.slot(0, 1);
    out->link_up = v.slot(0, 2);
    out->link_speed = v.u32(v.slot(0, 3));
    out->device_name = v.str(v.slot(0, 5));
    out->system_error = v.slot(0, 6);
    out->recovering = v.slot(0, 7);
    out->settings_not_saved = v.slot(0, 8);
    out->lock_status = v.slot(0, 9);
    const uint16_t domain = v.slot(0, 10);
    out->domain_name = v.str(v.slot(domain, 1));
    out->enrolled = v.slot(domain, 3);
    out->connected = v.slot(domain, 4);
    return v.ok() && v.count(0) == 11 && domain != 0;
}

struct Options {
    std::vector<uint16_t> channel_counts;
    std::vector<std::string> interfaces;
    std::vector<std::pair<uint32_t, uint16_t>> sample_rates;  // rate, channel limit
    std::vector<uint16_t> sample_formats;
    std::vector<std::pair<std::string, uint32_t>> latencies;  // name, microseconds
};

inline bool read_options(const Bytes& body, Options* out) {
    View v(body);
    const uint16_t counts = v.slot(0, 0);
    for (uint16_t i = 0; i < v.count(counts); ++i) {
        out->channel_counts.push_back(v.slot(counts, i));
    }
    const uint16_t interfaces = v.slot(0, 1);
    for (uint16_t i = 0; i < v.count(interfaces); ++i) {
        out->interfaces.push_back(v.wcs32(v.slot(v.slot(interfaces, i), 0)));
    }
    const uint16_t rates = v.slot(0, 2);
    for (uint16_t i = 0; i < v.count(rates); ++i) {
        const uint16_t row = v.slot(rates, i);
        out->sample_rates.emplace_back(v.u32(v.slot(row, 0)), v.slot(row, 1));
    }
    const uint16_t formats = v.slot(0, 3);
    for (uint16_t i = 0; i < v.count(formats); ++i) {
        out->sample_formats.push_back(v.slot(formats, i));
    }
    const uint16_t latencies = v.slot(0, 4);
    for (uint16_t i = 0; i < v.count(latencies); ++i) {
        const uint16_t row = v.slot(latencies, i);
        out->latencies.emplace_back(v.str(v.slot(row, 0)), v.u32(v.slot(row, 1)));
    }
    return v.ok() && v.count(0) == 6;
}

inline bool read_name(const Bytes& body, std::string* out) {
    View v(body);
    *out = v.str(v.slot(0, 0));
    return v.ok() && v.count(0) == 1;
}

// --- A window's socket ------------------------------------------------------------------------

// A UDP socket bound to `local` (an IPv4 address, port chosen by the
// system) that talks to the service at 127.0.0.1:port. Between polls for a
// datagram it calls `pump` (the test's event loop, when the service runs in
// the test's own process) or, without one, waits on the socket.
class Window {
  public:
    explicit Window(uint16_t port, uint16_t process_id = 0xC001, const char* local = "127.0.0.1")
        : process_id_(process_id) {
        server_.sin_family = AF_INET;
        server_.sin_port = htons(port);
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        if (socket_ < 0 || inet_pton(AF_INET, local, &me.sin_addr) != 1 ||
            bind(socket_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            close_socket();
        }
    }
    ~Window() { close_socket(); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool ok() const { return socket_ >= 0; }
    uint16_t process_id() const { return process_id_; }

    bool send_datagram(const Bytes& d) {
        return sendto(socket_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                      sizeof server_) == static_cast<ssize_t>(d.size());
    }
    bool send(uint16_t opcode, const Bytes& body = {}) {
        return send_datagram(request(opcode, ++seqnum_, body, process_id_));
    }
    uint16_t last_seqnum() const { return seqnum_; }

    // The next datagram within the limit.
    std::optional<Bytes> next_datagram(std::chrono::milliseconds limit,
                                       const std::function<void()>& pump = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            uint8_t buffer[2048];
            const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
            if (n >= 0) {
                return Bytes(buffer, buffer + n);
            }
            if (std::chrono::steady_clock::now() >= end) {
                return std::nullopt;
            }
            if (pump) {
                pump();
            } else {
                pollfd p{socket_, POLLIN, 0};
                ::poll(&p, 1, 10);
            }
        }
    }
    // The next well-formed message within the limit.
    std::optional<Message> next(std::chrono::milliseconds limit,
                                const std::function<void()>& pump = nullptr) {
        std::optional<Bytes> d = next_datagram(limit, pump);
        return d ? parse(*d) : std::nullopt;
    }
    // Sends a request and returns the first message that answers it (events
    // that arrive before it go to *events when given).
    std::optional<Message> call(uint16_t opcode, const Bytes& body,
                                std::chrono::milliseconds limit,
                                const std::function<void()>& pump = nullptr,
                                std::vector<Message>* events = nullptr) {
        if (!send(opcode, body)) {
            return std::nullopt;
        }
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            std::optional<Message> m = next(left.count() > 0 ? left : std::chrono::milliseconds(0),
                                            pump);
            if (!m) {
                return std::nullopt;
            }
            if (m->status != kEvent && m->seqnum == seqnum_ && m->opcode == opcode) {
                return m;
            }
            if (events != nullptr && m->status == kEvent) {
                events->push_back(*m);
            }
        }
    }

  private:
    void close_socket() {
        if (socket_ >= 0) {
            ::close(socket_);
        }
        socket_ = -1;
    }
    int socket_ = -1;
    sockaddr_in server_{};
    uint16_t process_id_;
    uint16_t seqnum_ = 0;
};

}  // namespace settings_wire
