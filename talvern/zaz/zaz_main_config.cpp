#include "talvern/zaz/zaz_main_config.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vel_log.h"

namespace Talvern {

namespace {

// Codes of the options that have no short form, in table order.
enum : int {
    kOptLl = 256,
    kOptLf,
    kOptVeva,
    kOptVevaEvents,
    kOptClock,
    kOptCores,
    kOptThreads,
    kOptCurrSrate,
    kOptDefaultSrate,
    kOptSrate,
    kOptOmf,
    kOptOmd,
    kOptTxc,
    kOptRxc,
    kOptTxf,
    kOptRxf,
    kOptTick,
    kOptTicksPerBuffer,
    kOptThreadIntervalUs,
    kOptKp,
    kOptKv,
    kOptKo,
    kOptKst,
    kOptKct,
    kOptLb,
    kOptMappedOffset,
    kOptMappedCapacity,
    kOptMappedDevice,
    kOptAudioBuffersName,
    kOptDisableNamedSem,
    kOptTimingMode,
    kOptTimingObjectName,
    kOptEncodings,
    kOptPerChannelEncodingsFile,
    kOptTosVtp,
    kOptTosRtp,
    kOptSocketPriority,
    kOptTxThrottlePps,
    kOptLinearMappings,
    kOptClockBridge,
    kOptTxBandwidth,
    kOptRxBandwidth,
    kOptRxLatencyMinUs,
    kOptRxLatencyMaxMs,
    kOptDisableSilence,
    kOptSilenceDelayMs,
    kOptDisableRxLoopback,
    kOptTxFppMin,
    kOptTxFppMax,
    kOptRtp,
    kOptEncryption,
    kOptSharedMemoryMode,
    kOptSrateLimits,
    kOptClockBridgePort,
};

constexpr size_t kInterfaceNameKept = 62;

// atoi's reading (no error, 0 for bad text) without its undefined overflow:
// strtoll saturates, and the caller truncates to the field's width.
int64_t readNumber(const char* text) {
    return std::strtoll(text, nullptr, 10);
}

void copyId64(uint8_t out[8], const char* text) {
    std::memset(out, 0, 8);
    for (size_t i = 0; i < 8 && text[i] != '\0'; ++i) {
        out[i] = static_cast<uint8_t>(text[i]);
    }
}

void line(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The short-option reader: one character of a cluster per call.
int getopt_inner(int argc, char* const* argv, const char* shortopts, GetoptState* s) {
    if (s->optpos == 1) {
        if (s->optind >= argc || argv[s->optind] == nullptr || argv[s->optind][0] != '-' ||
            argv[s->optind][1] == '\0') {
            return -1;
        }
        if (std::strcmp(argv[s->optind], "--") == 0) {
            s->optind++;
            return -1;
        }
    }
    const char* arg = argv[s->optind];
    const char c = arg[s->optpos];
    s->optopt = static_cast<unsigned char>(c);
    const char* spec = c != ':' ? std::strchr(shortopts, c) : nullptr;
    auto advance = [&] {
        s->optpos++;
        if (arg[s->optpos] == '\0') {
            s->optind++;
            s->optpos = 1;
        }
    };
    if (spec == nullptr) {
        std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
        advance();
        return '?';
    }
    if (spec[1] != ':') {
        s->optarg = nullptr;
        advance();
        return static_cast<unsigned char>(c);
    }
    if (arg[s->optpos + 1] != '\0') {
        s->optarg = &arg[s->optpos + 1];
        s->optind++;
    } else if (s->optind + 1 < argc) {
        s->optarg = argv[s->optind + 1];
        s->optind += 2;
    } else {
        if (s->opterr != 0) {
            std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
        }
        s->optind++;
        s->optpos = 1;
        return '?';
    }
    s->optpos = 1;
    return static_cast<unsigned char>(c);
}

int getopt_long_inner(int argc, char* const* argv, const char* shortopts,
                      const GetoptLongOption* longopts, int* longindex, GetoptState* s) {
    if (s->optind >= argc || argv[s->optind] == nullptr || argv[s->optind][0] != '-') {
        return -1;
    }
    const char* arg = argv[s->optind];
    if (s->optpos > 1 || arg[1] != '-') {
        return getopt_inner(argc, argv, shortopts, s);
    }
    if (arg[2] == '\0') {
        return -1;
    }
    const char* name = arg + 2;
    const char* equals = std::strchr(name, '=');
    const size_t nameLength =
        equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
    int row = -1;
    for (int i = 0; longopts[i].name != nullptr; ++i) {
        if (std::strncmp(longopts[i].name, name, nameLength) == 0) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        std::fprintf(stderr, "%s: unrecognised option '--%s'\n", argv[0], name);
        return '?';
    }
    const GetoptLongOption& option = longopts[row];
    s->optind++;
    if (longindex != nullptr) {
        *longindex = row;
    }
    if (equals != nullptr) {
        if (option.hasArg == kGetoptNoArgument) {
            std::fprintf(stderr, "%s: option '--%s' doesn't allow an argument\n", argv[0],
                         option.name);
            return '?';
        }
        s->optarg = equals + 1;
    } else if (option.hasArg == kGetoptRequiredArgument) {
        if (s->optind >= argc) {
            std::fprintf(stderr, "%s: option '--%s' requires an argument\n", argv[0], option.name);
            return '?';
        }
        s->optarg = argv[s->optind];
        s->optind++;
    } else if (option.hasArg == kGetoptOptionalArgument) {
        s->optarg = nullptr;
    }
    s->optopt = option.val;
    if (option.flag != nullptr) {
        *option.flag = option.val;
        return 0;
    }
    return option.val;
}

}  // namespace

const GetoptLongOption k_options_long[] = {
    {"help", kGetoptNoArgument, nullptr, '?'},
    {"ll", kGetoptRequiredArgument, nullptr, kOptLl},
    {"lf", kGetoptRequiredArgument, nullptr, kOptLf},
    {"interface", kGetoptRequiredArgument, nullptr, 'i'},
    {"veva", kGetoptRequiredArgument, nullptr, kOptVeva},
    {"vevaEvents", kGetoptRequiredArgument, nullptr, kOptVevaEvents},
    {"clock", kGetoptRequiredArgument, nullptr, kOptClock},
    {"cores", kGetoptRequiredArgument, nullptr, kOptCores},
    {"threads", kGetoptRequiredArgument, nullptr, kOptThreads},
    {"currSrate", kGetoptRequiredArgument, nullptr, kOptCurrSrate},
    {"defaultSrate", kGetoptOptionalArgument, nullptr, kOptDefaultSrate},
    {"srate", kGetoptRequiredArgument, nullptr, kOptSrate},
    {"omf", kGetoptOptionalArgument, nullptr, kOptOmf},
    {"omd", kGetoptOptionalArgument, nullptr, kOptOmd},
    {"txc", kGetoptRequiredArgument, nullptr, kOptTxc},
    {"rxc", kGetoptRequiredArgument, nullptr, kOptRxc},
    {"txf", kGetoptRequiredArgument, nullptr, kOptTxf},
    {"rxf", kGetoptRequiredArgument, nullptr, kOptRxf},
    {"tick", kGetoptRequiredArgument, nullptr, kOptTick},
    {"ticksPerBuffer", kGetoptRequiredArgument, nullptr, kOptTicksPerBuffer},
    {"threadIntervalUs", kGetoptRequiredArgument, nullptr, kOptThreadIntervalUs},
    {"kp", kGetoptRequiredArgument, nullptr, kOptKp},
    {"kv", kGetoptRequiredArgument, nullptr, kOptKv},
    {"ko", kGetoptRequiredArgument, nullptr, kOptKo},
    {"kst", kGetoptRequiredArgument, nullptr, kOptKst},
    {"kct", kGetoptRequiredArgument, nullptr, kOptKct},
    {"lb", kGetoptNoArgument, nullptr, kOptLb},
    {"mappedFileBuffersOffset", kGetoptRequiredArgument, nullptr, kOptMappedOffset},
    {"mappedFileBuffersCapacity", kGetoptRequiredArgument, nullptr, kOptMappedCapacity},
    {"mappedFileBuffersDevice", kGetoptRequiredArgument, nullptr, kOptMappedDevice},
    {"audioBuffersName", kGetoptRequiredArgument, nullptr, kOptAudioBuffersName},
    {"disableNamedSem", kGetoptNoArgument, nullptr, kOptDisableNamedSem},
    {"timingMode", kGetoptRequiredArgument, nullptr, kOptTimingMode},
    {"timingObjectName", kGetoptRequiredArgument, nullptr, kOptTimingObjectName},
    {"encodings", kGetoptRequiredArgument, nullptr, kOptEncodings},
    {"perChannelEncodingsFile", kGetoptRequiredArgument, nullptr, kOptPerChannelEncodingsFile},
    {"tosVtp", kGetoptRequiredArgument, nullptr, kOptTosVtp},
    {"tosRtp", kGetoptRequiredArgument, nullptr, kOptTosRtp},
    {"socketPriority", kGetoptRequiredArgument, nullptr, kOptSocketPriority},
    {"txThrottlePps", kGetoptRequiredArgument, nullptr, kOptTxThrottlePps},
    {"linearMappings", kGetoptNoArgument, nullptr, kOptLinearMappings},
    {"clockBridge", kGetoptNoArgument, nullptr, kOptClockBridge},
    {"txBandwidth", kGetoptRequiredArgument, nullptr, kOptTxBandwidth},
    {"rxBandwidth", kGetoptRequiredArgument, nullptr, kOptRxBandwidth},
    {"rxLatencyMinUs", kGetoptRequiredArgument, nullptr, kOptRxLatencyMinUs},
    {"rxLatencyMaxMs", kGetoptRequiredArgument, nullptr, kOptRxLatencyMaxMs},
    {"disableSilence", kGetoptNoArgument, nullptr, kOptDisableSilence},
    {"silenceDelayMs", kGetoptRequiredArgument, nullptr, kOptSilenceDelayMs},
    {"disableRxLoopback", kGetoptNoArgument, nullptr, kOptDisableRxLoopback},
    {"txFppMin", kGetoptRequiredArgument, nullptr, kOptTxFppMin},
    {"txFppMax", kGetoptRequiredArgument, nullptr, kOptTxFppMax},
    {"rtp", kGetoptNoArgument, nullptr, kOptRtp},
    {"encryption", kGetoptNoArgument, nullptr, kOptEncryption},
    {"sharedMemoryMode", kGetoptRequiredArgument, nullptr, kOptSharedMemoryMode},
    {"srateLimits", kGetoptOptionalArgument, nullptr, kOptSrateLimits},
    // Last, so that no abbreviation of an older option changes meaning.
    {"clockBridgePort", kGetoptRequiredArgument, nullptr, kOptClockBridgePort},
    {nullptr, 0, nullptr, 0},
};

int getopt_long_safe(int argc, char* const* argv, const char* shortopts,
                     const GetoptLongOption* longopts, int* longindex, GetoptState* state) {
    return getopt_long_inner(argc, argv, shortopts, longopts, longindex, state);
}

int getopt_safe(int argc, char* const* argv, const char* shortopts, GetoptState* state) {
    return getopt_inner(argc, argv, shortopts, state);
}

ZazMainConfig::ZazMainConfig() {
    px_keepalive_client_options_init_defaults(&keepalive);
    initialise();
}

int ZazMainConfig::parseConfig(int argc, char* const* argv, ZazUsageFn usage) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "vek_zaz";
    GetoptState state{1, 1, 1, 0, nullptr};
    auto fail = [&](int result) {
        if (usage != nullptr) {
            usage(program);
        }
        return result;
    };
    auto invalid = [&](const char* value, const char* what) {
        std::fprintf(stderr, "%s is an Invalid value for %s\n", value != nullptr ? value : "",
                     what);
        std::fflush(stderr);
        return fail(3);
    };
    // Reads a hexadecimal u64; false (after the message) on a conversion
    // error or when no digit was read.
    auto readHex = [&](const char* value, const char* what, uint64_t* out) {
        errno = 0;
        char* end = nullptr;
        const uintmax_t v = std::strtoumax(value, &end, 16);
        const int error = errno;
        if (error != 0 || end == value) {
            std::fprintf(stderr, "%s is an Invalid value for %s. Error : %s\n", value, what,
                         error != 0 ? std::strerror(error) : " no digits found");
            std::fflush(stderr);
            return false;
        }
        *out = static_cast<uint64_t>(v);
        return true;
    };
    bool srateGiven = false;

    for (;;) {
        const int code = getopt_long_safe(argc, argv, "i:", k_options_long, nullptr, &state);
        if (code == -1) {
            break;
        }
        if (code == '?') {
            return fail(1);
        }
        const char* v = state.optarg;
        switch (code) {
            case kOptLl:
                logLevel = vel_loglevel_from_string(v);
                break;
            case kOptLf:
                logFile = v;
                break;
            case 'i': {
                vel_interface_identifier_t id{};
                const unsigned long index = std::strtoul(v, nullptr, 0);
                if (index != 0) {
                    id.flags = VEL_INTERFACE_IDENTIFIER_INDEX_VALID;
                    id.index = static_cast<uint32_t>(index);
                } else {
                    id.flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID;
                    std::strncpy(id.name, v, kInterfaceNameKept);
                    id.name[kInterfaceNameKept] = '\0';
                }
                interfaces.push_back(id);
                break;
            }
            case kOptVeva:
                vevaPort = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptVevaEvents:
                vevaEventPort = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptClock:
                clockPort = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptCores:
                cores = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptThreads:
                threads = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptCurrSrate:
                currentSampleRate = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptDefaultSrate:
                // Without "=value" there is nothing to read: the default stays.
                if (v != nullptr) {
                    defaultSampleRate = static_cast<uint32_t>(readNumber(v));
                }
                break;
            case kOptSrate:
                sampleRates.push_back(static_cast<uint32_t>(readNumber(v)));
                srateGiven = true;
                break;
            case kOptOmf:
                if (v != nullptr) {
                    copyId64(oemManufacturerId, v);
                }
                break;
            case kOptOmd:
                if (v != nullptr) {
                    copyId64(oemModelId, v);
                }
                break;
            case kOptTxc:
                txChannels = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptRxc:
                rxChannels = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptTxf:
                txFlows = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptRxf:
                rxFlows = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptTick:
                tick = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptTicksPerBuffer:
                ticksPerBuffer = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptThreadIntervalUs:
                threadIntervalUs = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptKp:
                keepalive.server_port = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptKv:
                keepalive.version = static_cast<uint16_t>(std::strtol(v, nullptr, 0));
                break;
            case kOptKo:
                keepalive.opcode = static_cast<uint16_t>(std::strtol(v, nullptr, 0));
                break;
            case kOptKst:
                keepalive.server_tag = static_cast<uint64_t>(std::strtoll(v, nullptr, 10));
                break;
            case kOptKct:
                keepalive.client_tag = static_cast<uint16_t>(readNumber(v));
                break;
            case kOptLb:
                localBuffers = true;
                break;
            case kOptMappedOffset:
                if (!readHex(v, "mapped file buffer's offset", &mappedFileBuffersOffset)) {
                    return fail(3);
                }
                mappedFileBuffers = true;
                break;
            case kOptMappedCapacity:
                if (!readHex(v, "mapped file buffers' capacity", &mappedFileBuffersCapacity)) {
                    return fail(3);
                }
                break;
            case kOptMappedDevice:
                mappedFileBuffersDevice = v;
                break;
            case kOptAudioBuffersName:
                audioBuffersName = v;
                break;
            case kOptDisableNamedSem:
                namedTimingObject = false;
                break;
            case kOptTimingMode:
                if (std::strcmp(v, "Signal") == 0) {
                    timingMode = 1;
                } else if (std::strcmp(v, "Poll") == 0) {
                    timingMode = 0;
                } else {
                    return invalid(v, "timingMode");
                }
                break;
            case kOptTimingObjectName:
                timingObjectName = v;
                break;
            case kOptEncodings:
                encodings.push_back(static_cast<uint16_t>(readNumber(v)));
                break;
            case kOptPerChannelEncodingsFile:
                perChannelEncodingsFile = v;
                break;
            case kOptTosVtp:
                tosVtp = static_cast<uint8_t>(readNumber(v));
                break;
            case kOptTosRtp:
                tosRtp = static_cast<uint8_t>(readNumber(v));
                break;
            case kOptSocketPriority:
                socketPriority = static_cast<uint32_t>(readNumber(v));
                socketPriorityGiven = true;
                break;
            case kOptTxThrottlePps:
                txThrottlePps = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptLinearMappings:
                linearMappings = true;
                break;
            case kOptClockBridge:
                clockBridge = true;
                break;
            case kOptTxBandwidth:
                txBandwidth = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptRxBandwidth:
                rxBandwidth = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptRxLatencyMinUs:
                rxLatencyMinUs = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptRxLatencyMaxMs:
                rxLatencyMaxMs = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptDisableSilence:
                silenceDisabled = true;
                break;
            case kOptSilenceDelayMs:
                silenceDelayMs = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptDisableRxLoopback:
                rxLoopbackDisabled = true;
                break;
            case kOptTxFppMin:
                txFppMin = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptTxFppMax:
                txFppMax = static_cast<uint32_t>(readNumber(v));
                break;
            case kOptRtp:
                rtp = true;
                break;
            case kOptEncryption:
                encryption = true;
                break;
            case kOptSharedMemoryMode:
                if (std::strcmp(v, "Direct") == 0) {
                    sharedMemoryMode = static_cast<uint32_t>(Pelix::SharedMemoryMode::Direct);
                } else if (std::strcmp(v, "Indirect") == 0) {
                    sharedMemoryMode = static_cast<uint32_t>(Pelix::SharedMemoryMode::Indirect);
                } else {
                    return invalid(v, "sharedMemoryMode");
                }
                break;
            case kOptSrateLimits: {
                // A missing value cannot be read as five numbers: refused like a
                // short one rather than read from a null pointer.
                PerSamplerateLimits limits{};
                if (v == nullptr ||
                    std::sscanf(v, "%u:%hu,%hu,%hu,%hu", &limits.sampleRate, &limits.txChannels,
                                &limits.rxChannels, &limits.txFlows, &limits.rxFlows) != 5) {
                    return invalid(v, "srateLimits");
                }
                srateLimits.push_back(limits);
                break;
            }
            case kOptClockBridgePort:
                clockBridgePort = static_cast<uint16_t>(readNumber(v));
                break;
            default:
                break;
        }
    }

    if (localBuffers && mappedFileBuffers) {
        line("Invalid configuration: can only use either local or mapped file buffers");
        return fail(3);
    }
    if (mappedFileBuffers && mappedFileBuffersCapacity == 0) {
        std::fprintf(stderr,
                     "%" PRIu64
                     " is an Invalid value for mapped file buffers' capacity. Buffers' "
                     "capacity must be greater than 0.\n",
                     mappedFileBuffersCapacity);
        std::fflush(stderr);
        return fail(3);
    }
    if (!srateGiven) {
        sampleRates = {48000};
    }
    return 0;
}

void zazUsage(const char* program) {
    std::fprintf(stderr, "Usage: %s OPTIONS\n", program != nullptr ? program : "vek_zaz");
    std::fflush(stderr);
    static const char* const kLines[] = {
        "  -? | --help: print this message and exit",
        "Options:",
        "  --ll LOGLEVEL: specify log level",
        "  --lf LOGFILE: specify log file",
        "  -i PRIMARY_INTERFACE [-i SECONDARY_INTERFACE] | --interface PRIMARY_INTERFACE "
        "[--interface SECONDARY_INTERFACE]: specify one or two interface indexes or names",
        "  --veva PORT: set VEVA port",
        "  --vevaEvents PORT: set VEVA Event server port",
        "  --clock PORT: set clock port",
        "  --cores N: set number of CPU cores to utilise",
        "  --threads N: set number of processing threads",
        "  --tosVtp N: set IP ToS for VTP audio packets",
        "  --tosRtp N: set IP ToS for RTP audio packets",
        "  --socketPriority N: set network priority for audio packets",
        "  --linearMappings",
        "  --clockBridge: use with hardware clock bridging",
        "  --clockBridgePort PORT: set the clock bridge's loopback port (default 7788)",
        "Audio Options",
        "  --currSrate RATE: The current samplerate used by the ZAZ",
        "  --defaultSrate RATE: default samplerate if a persisted values does not exit",
        "  --srate RATE: Adds RATE to the list of available sample rates",
        "  --encodings ENCODING: set preferred number of bits per sample",
        "  --omf: OEM ManufacturerId",
        "  --omd: OEM ModelId",
        "  --txc N: number of tx channels",
        "  --rxc N: number of rx channels",
        "  --tick N: samples per buffer tick",
        "  --ticksPerBuffer N: number of ticks per buffer",
        "  --threadIntervalUs N: thread scheduling interval in microseconds",
        "  --timingMode <Signal|Poll>: Event timing mode to use",
        "  --txBandwidth N: Maximum allowed tx bandwidth for audio (in Megabits/second)",
        "  --rxBandwidth N: Maximum allowed rx bandwidth for audio (in Megabits/second)",
        "  --rxLatencyMinUs N: Minimum amount of rx latency in microseconds, used to set rx "
        "loopback latency",
        "  --rxLatencyMaxMs N: maximum number of rx latency in milliseconds",
        "  --disableSilence : disable silence mode",
        "  --silenceDelayMs N: silence delay in milliseconds",
        "  --disableRxLoopback : disable subscribing to self",
        "  --txFppMin : minimum number of tx FPP(Frames-Per-Packet)",
        "  --txFppMax : maximum number of tx FPP(Frames-Per-Packet)",
        "  --rtp : enable RTP flows",
        "  --encryption : enable flow encryption",
        "  --srateLimits RATE:TXCHANS,RXCHANS,TXFLOWS,RXFLOWS : Adds channel and flow limits "
        "for a samplerate",
        "Keepalive options:",
        "  --kp PORT: server port",
        "  --kv VERSION: PGCP version",
        "  --ko OPCODE: PGCP opcode",
        "  --kst SERVER_TAG: server tag",
        "  --kct CLIENT_TAG: client tag",
        "Debugging options:",
        "  --lb: Use local buffers",
        "  --audioBuffersName NAME: Override audio buffer name",
        "  --timingObjectName NAME: Override timing object name",
        "  --txThrottlePps PPS: throttle flows to approx. PPS packets per second per interface",
        "  --linearMappings: expect multi-segment linear mappings from PTP rather than single "
        "timestamp mappings. Timestamp->linear re-mapping code is disabled.",
        "  --sharedMemoryMode <Direct|Indirect>: Shared memory mode to use",
        "  --mappedFileBuffersOffset HEX_OFFSET: Provide mapped audio buffer's offset in hex",
        "  --mappedFileBuffersCapacity HEX_SIZE: Provide mapped audio buffer's size in hex",
        "  --mappedFileBuffersDevice PATH: Provide path to the device used to access mapped "
        "audio buffer",
    };
    for (const char* text : kLines) {
        line(text);
    }
}

}  // namespace Talvern
