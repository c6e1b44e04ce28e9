// The engine's command line: the parsed record, the reader that scans it and
// the usage text. The options themselves (names, kinds, defaults) are the
// table of talvern/zaz/options, which the service's writer shares.
//
// vek_zaz takes its whole configuration from its arguments; no environment
// variable is read. The service writes the line (each interface as "-i" and
// an index, everything else as --name=value), and the engine's defaults below
// apply only to what it leaves out.
//
// Ownership: ZazMainConfig is a plain value owned by the start-up state; the
// option reader keeps all of its scan state in a GetoptState the caller owns,
// so several scans may run at once.
//
// Threads: parsing runs on the main thread before any other thread exists;
// afterwards the record is only read. Every message goes to the standard error
// stream (the logger is not set up yet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib_pelix_cpp/util/shared_memory.h"
#include "platform/vel_env.h"
#include "platform/vel_interface.h"
#include "platform/vel_print.h"
#include "platform/vel_time.h"
#include "talvern/zaz/options/zaz_options.h"
#include "veva/px_keepalive_client.h"

namespace Talvern {

// Channel and flow limits that apply at one sample rate.
struct PerSamplerateLimits {
    uint32_t sampleRate;
    uint16_t txChannels;
    uint16_t rxChannels;
    uint16_t txFlows;
    uint16_t rxFlows;
    uint16_t txFppMin;  // no option sets these two
    uint16_t txFppMax;
};

typedef void (*ZazUsageFn)(const char* program);

class ZazMainConfig {
  public:
    ZazMainConfig();

    // 0: the whole line was read and checked; 1: a reader error; 2: --help
    // (-h) or --version, whose text went to the standard output stream and
    // nothing more is to be done; 3: a bad value or a failed check. usage
    // (optional) runs once after the message of results 1 and 3. Fields keep
    // what was parsed so far.
    int parseConfig(int argc, char* const* argv, ZazUsageFn usage);

    // The settings an option carries start at the option table's defaults,
    // which the constructor applies; the others start as written here.
    vel_env* env = nullptr;  // set by start-up
    uint32_t logLevel = 0;
    std::string logFile;
    std::vector<vel_interface_identifier_t> interfaces;
    uint32_t currentSampleRate = 0;
    uint32_t defaultSampleRate = 0;
    std::vector<uint32_t> sampleRates;
    uint32_t sampleRateMode = 2;
    std::vector<uint16_t> encodings;
    std::vector<uint16_t> txChannelEncodings;
    std::vector<uint16_t> rxChannelEncodings;
    std::string perChannelEncodingsFile;
    uint8_t tosVtp = 0;
    uint8_t tosRtp = 0;
    uint32_t socketPriority = 0;
    bool socketPriorityGiven = false;
    uint16_t vevaPort = 0;
    uint16_t vevaEventPort = 0;
    uint16_t clockPort = 0;
    // OEM identifiers: the first (up to) eight characters, zero filled.
    uint8_t oemManufacturerId[8] = {};
    uint8_t oemModelId[8] = {};
    uint16_t txChannels = 0;
    uint16_t rxChannels = 0;
    uint16_t txFlows = 0;
    uint16_t rxFlows = 0;
    uint32_t tick = 0;
    uint32_t ticksPerBuffer = 0;
    uint32_t threadIntervalUs = 0;
    px_keepalive_client_options keepalive{};  // the keepalive client's defaults
    uint32_t threads = 0;
    uint32_t cores = 0;
    bool localBuffers = false;
    std::string audioBuffersName;
    bool namedTimingObject = true;
    uint32_t timingMode = 0;  // 1 Signal, 0 Poll
    std::string timingObjectName;
    uint32_t txThrottlePps = 0;
    bool linearMappings = false;
    bool clockBridge = false;
    uint32_t txBandwidth = 0;
    uint32_t rxBandwidth = 0;
    uint16_t rxFpp = 16;
    uint32_t rxLatencyMinUs = 0;
    uint32_t rxLatencyMaxMs = 0;
    bool silenceDisabled = false;
    uint32_t silenceDelayMs = 0;
    bool rxLoopbackDisabled = false;
    bool rtp = false;
    bool encryption = false;
    uint32_t txFppMin = 0;
    uint32_t txFppMax = 0;
    uint8_t socketOptions[4] = {};
    uint32_t sharedMemoryMode = 0;  // Pelix::SharedMemoryMode
    std::vector<PerSamplerateLimits> srateLimits;
    bool mappedFileBuffers = false;
    uint64_t mappedFileBuffersOffset = 0;
    uint64_t mappedFileBuffersCapacity = 0;
    std::string mappedFileBuffersDevice;
    // Port of the clock bridge's sample rate server on the loopback address.
    uint16_t clockBridgePort = 0;

  private:
    // Reads one option's value (null: none came) into its setting; 0, or 3
    // after the message on a value it cannot use.
    int applyOption(int optionCode, const char* value);
};

// The engine's usage text on the standard error stream (after a message), or
// on the stream given (asked for with --help).
void zazUsage(const char* program);
void zazPrintUsage(vel_print_stream stream, const char* program);

// --- The option reader ----------------------------------------------------------------------

enum : int { kGetoptNoArgument = 0, kGetoptRequiredArgument = 1, kGetoptOptionalArgument = 2 };

struct GetoptLongOption {
    const char* name;  // null ends the table
    int hasArg;
    int* flag;  // non-null: the code is stored there and 0 returned
    int val;
};

struct GetoptState {
    int32_t opterr;  // non-zero: short-option errors are printed
    int32_t optind;  // next argument
    int32_t optpos;  // position inside a cluster of short options
    int32_t optopt;  // code of the last option seen
    const char* optarg;
};

// The next option's code, '?' on an error, -1 at the end; the value is left
// in state->optarg. The first argument that is not an option ends the scan.
int getopt_long_safe(int argc, char* const* argv, const char* shortopts,
                     const GetoptLongOption* longopts, int* longindex, GetoptState* state);
int getopt_safe(int argc, char* const* argv, const char* shortopts, GetoptState* state);

// The option reader's table of the engine's options, built from the option
// table and ended by an all-zero row.
extern const GetoptLongOption* const k_options_long;

}  // namespace Talvern
