// The audio engine's command-line options in one table: each option's name,
// the kind of value it takes, whether it may be repeated, and the default the
// engine applies when the line leaves it out. The engine's reader
// (talvern/zaz/zaz_main_config) and the service's writer of the engine's line
// both take names, kinds and defaults from here, and neither links the
// engine to do so.
//
// Options are named in code by zazOption("name"), which is evaluated when the
// program is compiled: a name the table does not hold does not compile.
//
// The order of the rows matters: the reader takes an abbreviated name
// ("--ticksP") for the first row that begins with it, so a new option goes at
// the end, where it cannot change what an existing abbreviation means.
//
// Ownership: the table is static data; zazAppendOption appends to the
// caller's vector. Threads: everything here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Talvern {

enum class ZazOptionKind : uint8_t {
    Flag,           // "--name", no value
    Value,          // "--name=value" or "--name value"
    OptionalValue,  // "--name=value" only: a bare "--name" carries no value
};

struct ZazOptionSpec {
    const char* name;
    char shortName;  // 0: none. A short option takes its value as the next element
    ZazOptionKind kind;
    bool repeatable;  // every occurrence adds to a list
    // What the engine applies when the option is absent, as the text the
    // option would carry (for a repeatable option: the list it then holds).
    // Null: nothing (a flag is off, a text empty, a list empty, a setting
    // absent).
    const char* defaultValue;
};

// The rows' shapes, so that each row of the table reads as what it is.
namespace zaz_option_rows {

constexpr ZazOptionSpec flag(const char* name) {
    return {name, 0, ZazOptionKind::Flag, false, nullptr};
}
constexpr ZazOptionSpec value(const char* name, const char* defaultValue = nullptr) {
    return {name, 0, ZazOptionKind::Value, false, defaultValue};
}
constexpr ZazOptionSpec optional(const char* name, const char* defaultValue = nullptr) {
    return {name, 0, ZazOptionKind::OptionalValue, false, defaultValue};
}
constexpr ZazOptionSpec repeated(ZazOptionSpec spec) {
    spec.repeatable = true;
    return spec;
}
constexpr ZazOptionSpec shortName(ZazOptionSpec spec, char c) {
    spec.shortName = c;
    return spec;
}

inline constexpr ZazOptionSpec kTable[] = {
    shortName(flag("help"), 'h'),
    value("ll", "Warning"),
    value("lf"),
    repeated(shortName(value("interface"), 'i')),
    value("veva", "4444"),
    value("vevaEvents", "4449"),
    value("clock", "6444"),
    value("cores", "1"),
    value("threads", "1"),
    value("currSrate", "48000"),
    optional("defaultSrate", "48000"),
    repeated(value("srate", "48000")),
    optional("omf"),
    optional("omd"),
    value("txc", "2"),
    value("rxc", "2"),
    value("txf", "0"),
    value("rxf", "0"),
    value("tick", "16"),
    value("ticksPerBuffer", "3000"),
    value("threadIntervalUs", "1000"),
    value("kp", "0"),  // 0: no keepalive client
    value("kv", "0x0102"),
    value("ko", "0x8001"),
    value("kst", "0"),
    value("kct", "0"),
    flag("lb"),
    // Giving the offset turns mapped file buffers on, so it has no default.
    value("mappedFileBuffersOffset"),
    value("mappedFileBuffersCapacity", "0"),
    value("mappedFileBuffersDevice", "/dev/mem"),
    value("audioBuffersName"),
    flag("disableNamedSem"),
    value("timingMode", "Signal"),
    value("timingObjectName"),
    repeated(value("encodings")),
    value("perChannelEncodingsFile"),
    value("tosVtp", "0"),
    value("tosRtp", "0"),
    value("socketPriority"),
    value("txThrottlePps", "0"),
    flag("linearMappings"),
    flag("clockBridge"),
    value("txBandwidth", "0"),
    value("rxBandwidth", "0"),
    value("rxLatencyMinUs", "2000"),
    value("rxLatencyMaxMs", "0"),
    flag("disableSilence"),
    value("silenceDelayMs", "20"),
    flag("disableRxLoopback"),
    value("txFppMin", "0"),
    value("txFppMax", "0"),
    flag("rtp"),
    flag("encryption"),
    value("sharedMemoryMode", "Direct"),
    repeated(optional("srateLimits")),
    // The port of the clock bridge's peer on the loopback address. The
    // service never writes it; tests run their own peer there.
    value("clockBridgePort", "7788"),
    // Prints the product's version and ends; the service never writes it.
    flag("version"),
};

}  // namespace zaz_option_rows

inline constexpr auto& kZazOptions = zaz_option_rows::kTable;

constexpr size_t kZazOptionCount = sizeof kZazOptions / sizeof kZazOptions[0];

// An option: its row in kZazOptions.
enum class ZazOptionId : uint16_t {};

consteval ZazOptionId zazOption(std::string_view name) {
    for (size_t i = 0; i < kZazOptionCount; ++i) {
        if (name == kZazOptions[i].name) {
            return static_cast<ZazOptionId>(i);
        }
    }
    throw "not an option of the engine";  // consteval: refused when compiling
}

constexpr const ZazOptionSpec& zazOptionSpec(ZazOptionId option) {
    return kZazOptions[static_cast<size_t>(option)];
}

// --- Writing a command line -------------------------------------------------------------

// Appends one option's argument elements: a flag as "--name" (the value is
// not used); a value as "--name=value", the form both value kinds read; an
// option with a short name as that name and the value in two elements
// ("-i", "4"), as the service writes interfaces.
void zazAppendOption(std::vector<std::string>& argv, ZazOptionId option,
                     std::string_view value = {});

struct ZazOptionValue {
    ZazOptionId option;
    std::string value;  // unused for a flag
};

// The elements of every option of the list, in its order.
std::vector<std::string> zazOptionArgs(const std::vector<ZazOptionValue>& options);

}  // namespace Talvern
