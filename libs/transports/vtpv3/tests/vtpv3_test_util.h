// Helpers of the codec's own tests: a capture of the codec's log and cursors
// over a fixture's bytes.
#pragma once

#include <cstdint>

#include "libs/transports/vtpv3/vtpv3_pkt.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"

namespace vtpv3_test {

using vek_test::Bytes;

// Installs a capturing logger on the codec for the test's lifetime.
class LogCapture : public vek_test::LogCapture {
  public:
    LogCapture() { vtpv3_set_log(log()); }
    ~LogCapture() { vtpv3_set_log(nullptr); }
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
        // A cursor over the vector is always valid; a failed init fails every write after it.
        (void)vtpv3_pkt_write_init(&writer, &cursor);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Bytes written() const { return Bytes(bytes.begin(), bytes.begin() + cursor.position); }
    Bytes bytes;
    vtpv3_pkt_write_cursor cursor;
    vtpv3_pkt_writer writer = nullptr;
};

}  // namespace vtpv3_test
