// Where the interface statistics get the system's traffic counters: one
// listing of every network interface with its 64-bit byte and error
// counters, asked for and taken in two steps, each of which can fail on
// its own. The statistics log a lasting failure of either step once, and
// its recovery once, so each step reports its own result.
//
// The system's listing lives behind this interface alone (Linux:
// if_counters_linux.cpp, an rtnetlink dump of the links), so that a port to
// another system replaces only that file.
//
// Ownership: a source owns its system handle and its listing; the listing
// it hands out stays valid until the next receive. Threads: one thread at a
// time (the runtime's thread of the statistics that use it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Talvern::Management {

struct IfCounters {
    uint32_t index;  // the system's interface index
    uint64_t rxBytes;
    uint64_t txBytes;
    uint64_t rxErrors;
    uint64_t txErrors;
};

class IfCounterSource {
  public:
    virtual ~IfCounterSource() = default;

    // Asks the system for the listing: 0, or the failed call's negative
    // result.
    virtual int request() = 0;
    // Takes in the listing asked for: 0, or a negative result.
    virtual int receive() = 0;
    // The interfaces of the listing last received, in the system's order;
    // empty after a failed receive.
    virtual const std::vector<IfCounters>& interfaces() const = 0;
    // The time the rates are measured against: milliseconds since the
    // epoch by the wall clock (0 when it cannot be read).
    virtual uint64_t nowMs() const;
};

// The system's listing, on a handle of its own.
std::unique_ptr<IfCounterSource> makeSystemIfCounterSource();

}  // namespace Talvern::Management
