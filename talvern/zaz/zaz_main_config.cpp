/*
 * Turns a command line into a ZazMainConfig. The option table kZazOptions drives it: the reader's
 * long and short lists, the option codes and the defaults are computed from its rows. The
 * constructor applies the single-value defaults, then parseConfig asks getopt_long_safe for one
 * option at a time, sends its code and value to applyOption, and ends with checks across options
 * and the defaults of lists that were not given. The reader keeps its place in a GetoptState of
 * the caller, which has to be passed on untouched from call to call. The usage text is a separate
 * list.
 */
#include "talvern/zaz/zaz_main_config.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/vel_log.h"
#include "platform/vel_print.h"
#include "vek_product_version.h"

namespace Talvern {

namespace {

// The reader's code of a table row: the short name where there is one, else
// one above every character. The codes follow the table, so a row's code
// needs no list of its own.
constexpr int codeOfRow(size_t row) {
    // A short name gives its character, so 'i' gives 105; row 5 without a short name gives 261.
    // Codes from 256 up cannot meet a character or the reader's '?'.
    return kZazOptions[row].shortName != 0 ? kZazOptions[row].shortName
                                           : 256 + static_cast<int>(row);
}

// Runs at compile time, so option names can stand as case labels in applyOption. Two options with
// the same short name would give two equal labels there, which does not compile.
consteval int code(std::string_view name) {
    return codeOfRow(static_cast<size_t>(zazOption(name)));
}

constexpr int getoptArgument(ZazOptionKind kind) {
    switch (kind) {
        case ZazOptionKind::Flag:
            return kGetoptNoArgument;
        case ZazOptionKind::Value:
            return kGetoptRequiredArgument;
        default:
            return kGetoptOptionalArgument;
    }
}

// One entry more than there are options: the null name in the last one is what ends the search in
// getopt_long_inner. flag is null in the option rows, so the reader returns the code itself.
constexpr std::array<GetoptLongOption, kZazOptionCount + 1> makeLongOptions() {
    std::array<GetoptLongOption, kZazOptionCount + 1> table{};
    for (size_t i = 0; i < kZazOptionCount; ++i) {
        table[i] = {kZazOptions[i].name, getoptArgument(kZazOptions[i].kind), nullptr,
                    codeOfRow(i)};
    }
    table[kZazOptionCount] = {nullptr, 0, nullptr, 0};
    return table;
}

constexpr std::array<GetoptLongOption, kZazOptionCount + 1> kLongOptions = makeLongOptions();

// "x:" for every short option that takes a value, "x" for a short flag.
constexpr std::array<char, 2 * kZazOptionCount + 1> makeShortOptions() {
    // Sized for the worst case, a letter and a colon for each option, plus the closing zero that
    // the zeroed array supplies. A short option with an optional value gets no colon and so reads
    // as a flag.
    std::array<char, 2 * kZazOptionCount + 1> text{};
    size_t n = 0;
    for (const ZazOptionSpec& o : kZazOptions) {
        if (o.shortName != 0) {
            text[n++] = o.shortName;
            if (o.kind == ZazOptionKind::Value) {
                text[n++] = ':';
            }
        }
    }
    return text;
}

constexpr std::array<char, 2 * kZazOptionCount + 1> kShortOptions = makeShortOptions();

// The terminator goes to index 62, so the name field of the identifier must hold at least 63
// bytes. strncpy adds none when the name has 62 characters or more, which is why applyOption sets
// it by hand.
constexpr size_t kInterfaceNameKept = 62;

// atoi's reading (no error, 0 for bad text) without its undefined overflow:
// strtoll saturates, and the caller truncates to the field's width.
int64_t readNumber(const char* text) {
    // Reading stops at the first character that is no digit, so "48k" gives 48. Cut to a 16-bit
    // field, 70000 becomes 4464 and -1 becomes 65535. text must not be null.
    return std::strtoll(text, nullptr, 10);
}

// Shorter text is padded with zeros and longer text is cut: "ABC" gives 0x41 0x42 0x43 and five
// zeros, while nine characters lose the last. No terminator is kept, so eight characters fill the
// field completely.
void copyId64(uint8_t out[8], const char* text) {
    std::memset(out, 0, 8);
    for (size_t i = 0; i < 8 && text[i] != '\0'; ++i) {
        out[i] = static_cast<uint8_t>(text[i]);
    }
}

void line(const char* text, vel_print_stream stream = VEL_PRINT_STDERR) {
    vel_print(stream, "%s\n", text);
}

// The short-option reader: one character of a cluster per call.
int getopt_inner(int argc, char* const* argv, const char* shortopts, GetoptState* s) {
    // optpos 1 means the start of a new word, just after its dash; a larger value means the middle
    // of a cluster, whose word was checked earlier. A null word, one without a dash and a lone "-"
    // end the options and are not consumed, whereas "--" is stepped over.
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
    // Steps to the next character or, at the end of the word, to the next word. With two flags x
    // and y, "-xy" gives x and leaves optpos at 2; the next call gives y, raises optind and puts
    // optpos back to 1.
    auto advance = [&] {
        s->optpos++;
        if (arg[s->optpos] == '\0') {
            s->optind++;
            s->optpos = 1;
        }
    };
    if (spec == nullptr) {
        vel_print(VEL_PRINT_STDERR, "%s: illegal option -- %c\n", argv[0], c);
        advance();
        return '?';
    }
    if (spec[1] != ':') {
        s->optarg = nullptr;
        advance();
        return static_cast<unsigned char>(c);
    }
    // The value is the rest of the word if there is any, so "-ieth0" and "-i eth0" both give eth0;
    // the first uses up one word, the second two. A separate value is taken even if it begins with
    // a dash.
    if (arg[s->optpos + 1] != '\0') {
        s->optarg = &arg[s->optpos + 1];
        s->optind++;
    } else if (s->optind + 1 < argc) {
        s->optarg = argv[s->optind + 1];
        s->optind += 2;
    } else {
        if (s->opterr != 0) {
            vel_print(VEL_PRINT_STDERR, "%s: option requires an argument -- %c\n", argv[0], c);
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
    // A word with a single dash, or a cluster already begun, goes to getopt_inner with the same
    // state, so long and short options can be mixed on a line. A bare "--" ends the options, and
    // optind stays on it.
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
        // Only the typed characters are compared, so a shortened name is accepted and the first
        // matching row wins. A name that begins another, as clock begins clockBridge, therefore
        // has to stand before it in the table.
        if (std::strncmp(longopts[i].name, name, nameLength) == 0) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        vel_print(VEL_PRINT_STDERR, "%s: unrecognised option '--%s'\n", argv[0], name);
        // optind still points at the unknown word, so a caller must stop on '?', as parseConfig
        // does; another call would meet the same word again.
        return '?';
    }
    const GetoptLongOption& option = longopts[row];
    s->optind++;
    if (longindex != nullptr) {
        *longindex = row;
    }
    if (equals != nullptr) {
        if (option.hasArg == kGetoptNoArgument) {
            vel_print(VEL_PRINT_STDERR, "%s: option '--%s' doesn't allow an argument\n", argv[0],
                      option.name);
            return '?';
        }
        s->optarg = equals + 1;
    } else if (option.hasArg == kGetoptRequiredArgument) {
        if (s->optind >= argc) {
            vel_print(VEL_PRINT_STDERR, "%s: option '--%s' requires an argument\n", argv[0],
                      option.name);
            return '?';
        }
        s->optarg = argv[s->optind];
        s->optind++;
    } else if (option.hasArg == kGetoptOptionalArgument) {
        // An optional value counts only when joined by '='. Null tells applyOption that there was
        // none, and its cases for such options must test for it.
        s->optarg = nullptr;
    }
    // An option that takes no argument leaves optarg as an earlier one set it, so the cases for
    // flags in applyOption must not read their value.
    s->optopt = option.val;
    if (option.flag != nullptr) {
        *option.flag = option.val;
        return 0;
    }
    return option.val;
}

}  // namespace

const GetoptLongOption* const k_options_long = kLongOptions.data();

// Unlike the C library's getopt, the reader has no global state: its position is in the caller's
// GetoptState, so separate threads can each read a line of their own.
int getopt_long_safe(int argc, char* const* argv, const char* shortopts,
                     const GetoptLongOption* longopts, int* longindex, GetoptState* state) {
    return getopt_long_inner(argc, argv, shortopts, longopts, longindex, state);
}

int getopt_safe(int argc, char* const* argv, const char* shortopts, GetoptState* state) {
    return getopt_inner(argc, argv, shortopts, state);
}

ZazMainConfig::ZazMainConfig() {
    // The keepalive defaults come first, so that a default in the option table can replace them.
    px_keepalive_client_options_init_defaults(&keepalive);
    // Every setting an option carries starts as the option table says, read
    // the way the option itself is read. A list's default applies only when
    // the line gives none (see parseConfig).
    for (size_t row = 0; row < kZazOptionCount; ++row) {
        // A default takes the same path as a typed option, side effects included: one for
        // socketPriority or mappedFileBuffersOffset would also set socketPriorityGiven or
        // mappedFileBuffers, as if the line had asked for it. Rows with a null default keep the
        // members' own start values.
        if (!kZazOptions[row].repeatable && kZazOptions[row].defaultValue != nullptr) {
            applyOption(codeOfRow(row), kZazOptions[row].defaultValue);
        }
    }
}

// Stores one value. It returns 0, or 3 after printing what was refused, and a refused value leaves
// its setting as it was. Numbers read through readNumber are not checked and so are never refused.
// v is null for an optional value that was left out.
int ZazMainConfig::applyOption(int optionCode, const char* v) {
    auto invalid = [](const char* value, const char* what) {
        vel_print(VEL_PRINT_STDERR, "%s is an Invalid value for %s\n",
                  value != nullptr ? value : "", what);
        return 3;
    };
    // Reads a hexadecimal u64; false (after the message) on a conversion
    // error or when no digit was read.
    auto readHex = [](const char* value, const char* what, uint64_t* out) {
        errno = 0;
        char* end = nullptr;
        // Base 16 takes the digits with or without 0x, so "1000" and "0x1000" both give 4096. Text
        // after the digits is passed over.
        const uintmax_t number = std::strtoumax(value, &end, 16);
        const int error = errno;
        if (error != 0 || end == value) {
            vel_print(VEL_PRINT_STDERR, "%s is an Invalid value for %s. Error : %s\n", value, what,
                      error != 0 ? std::strerror(error) : " no digits found");
            return false;
        }
        *out = static_cast<uint64_t>(number);
        return true;
    };
    switch (optionCode) {
        case code("ll"):
            logLevel = vel_loglevel_from_string(v);
            break;
        case code("lf"):
            logFile = v;
            break;
        case code("interface"): {
            vel_interface_identifier_t id{};
            // An index is tried first, in the base that its prefix tells: "2" gives 2 and "0x10"
            // gives 16. 0 stands for no index, so "eth0", and also "0" itself, is kept as a name.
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
        case code("veva"):
            vevaPort = static_cast<uint16_t>(readNumber(v));
            break;
        case code("vevaEvents"):
            vevaEventPort = static_cast<uint16_t>(readNumber(v));
            break;
        case code("clock"):
            clockPort = static_cast<uint16_t>(readNumber(v));
            break;
        case code("cores"):
            cores = static_cast<uint16_t>(readNumber(v));
            break;
        case code("threads"):
            threads = static_cast<uint16_t>(readNumber(v));
            break;
        case code("currSrate"):
            currentSampleRate = static_cast<uint32_t>(readNumber(v));
            break;
        case code("defaultSrate"):
            // Without "=value" there is nothing to read: the default stays.
            if (v != nullptr) {
                defaultSampleRate = static_cast<uint32_t>(readNumber(v));
            }
            break;
        case code("srate"):
            sampleRates.push_back(static_cast<uint32_t>(readNumber(v)));
            break;
        case code("omf"):
            if (v != nullptr) {
                copyId64(oemManufacturerId, v);
            }
            break;
        case code("omd"):
            if (v != nullptr) {
                copyId64(oemModelId, v);
            }
            break;
        case code("txc"):
            txChannels = static_cast<uint16_t>(readNumber(v));
            break;
        case code("rxc"):
            rxChannels = static_cast<uint16_t>(readNumber(v));
            break;
        case code("txf"):
            txFlows = static_cast<uint16_t>(readNumber(v));
            break;
        case code("rxf"):
            rxFlows = static_cast<uint16_t>(readNumber(v));
            break;
        case code("tick"):
            tick = static_cast<uint16_t>(readNumber(v));
            break;
        case code("ticksPerBuffer"):
            ticksPerBuffer = static_cast<uint16_t>(readNumber(v));
            break;
        case code("threadIntervalUs"):
            threadIntervalUs = static_cast<uint32_t>(readNumber(v));
            break;
        case code("kp"):
            keepalive.server_port = static_cast<uint16_t>(readNumber(v));
            break;
        case code("kv"):
            // Base 0 accepts hexadecimal and octal too: "0x20" gives 32, where an option read by
            // readNumber would get 0.
            keepalive.version = static_cast<uint16_t>(std::strtol(v, nullptr, 0));
            break;
        case code("ko"):
            keepalive.opcode = static_cast<uint16_t>(std::strtol(v, nullptr, 0));
            break;
        case code("kst"):
            keepalive.server_tag = static_cast<uint64_t>(std::strtoll(v, nullptr, 10));
            break;
        case code("kct"):
            keepalive.client_tag = static_cast<uint16_t>(readNumber(v));
            break;
        case code("lb"):
            localBuffers = true;
            break;
        case code("mappedFileBuffersOffset"):
            if (!readHex(v, "mapped file buffer's offset", &mappedFileBuffersOffset)) {
                return 3;
            }
            // The offset is what turns mapped buffers on, even when it is 0; a capacity or a
            // device alone does not.
            mappedFileBuffers = true;
            break;
        case code("mappedFileBuffersCapacity"):
            if (!readHex(v, "mapped file buffers' capacity", &mappedFileBuffersCapacity)) {
                return 3;
            }
            break;
        case code("mappedFileBuffersDevice"):
            mappedFileBuffersDevice = v;
            break;
        case code("audioBuffersName"):
            audioBuffersName = v;
            break;
        case code("disableNamedSem"):
            namedTimingObject = false;
            break;
        case code("timingMode"):
            if (std::strcmp(v, "Signal") == 0) {
                timingMode = 1;
            } else if (std::strcmp(v, "Poll") == 0) {
                timingMode = 0;
            } else {
                return invalid(v, "timingMode");
            }
            break;
        case code("timingObjectName"):
            timingObjectName = v;
            break;
        case code("encodings"):
            encodings.push_back(static_cast<uint16_t>(readNumber(v)));
            break;
        case code("perChannelEncodingsFile"):
            perChannelEncodingsFile = v;
            break;
        case code("tosVtp"):
            tosVtp = static_cast<uint8_t>(readNumber(v));
            break;
        case code("tosRtp"):
            tosRtp = static_cast<uint8_t>(readNumber(v));
            break;
        case code("socketPriority"):
            socketPriority = static_cast<uint32_t>(readNumber(v));
            // The marker tells a priority of 0 that was asked for from no priority at all.
            socketPriorityGiven = true;
            break;
        case code("txThrottlePps"):
            txThrottlePps = static_cast<uint32_t>(readNumber(v));
            break;
        case code("linearMappings"):
            linearMappings = true;
            break;
        case code("clockBridge"):
            clockBridge = true;
            break;
        case code("txBandwidth"):
            txBandwidth = static_cast<uint32_t>(readNumber(v));
            break;
        case code("rxBandwidth"):
            rxBandwidth = static_cast<uint32_t>(readNumber(v));
            break;
        case code("rxLatencyMinUs"):
            rxLatencyMinUs = static_cast<uint32_t>(readNumber(v));
            break;
        case code("rxLatencyMaxMs"):
            rxLatencyMaxMs = static_cast<uint32_t>(readNumber(v));
            break;
        case code("disableSilence"):
            silenceDisabled = true;
            break;
        case code("silenceDelayMs"):
            silenceDelayMs = static_cast<uint32_t>(readNumber(v));
            break;
        case code("disableRxLoopback"):
            rxLoopbackDisabled = true;
            break;
        case code("txFppMin"):
            txFppMin = static_cast<uint32_t>(readNumber(v));
            break;
        case code("txFppMax"):
            txFppMax = static_cast<uint32_t>(readNumber(v));
            break;
        case code("rtp"):
            rtp = true;
            break;
        case code("encryption"):
            encryption = true;
            break;
        case code("sharedMemoryMode"):
            if (std::strcmp(v, "Direct") == 0) {
                sharedMemoryMode = static_cast<uint32_t>(Pelix::SharedMemoryMode::Direct);
            } else if (std::strcmp(v, "Indirect") == 0) {
                sharedMemoryMode = static_cast<uint32_t>(Pelix::SharedMemoryMode::Indirect);
            } else {
                return invalid(v, "sharedMemoryMode");
            }
            break;
        case code("srateLimits"): {
            // A missing value cannot be read as five numbers: refused like a
            // short one rather than read from a null pointer.
            PerSamplerateLimits limits{};
            // "96000:32,16,8,4" gives 32 tx channels, 16 rx channels, 8 tx flows and 4 rx flows at
            // 96000. sscanf counts the fields it filled, so "96000:32,16" yields 3 and is refused.
            if (v == nullptr ||
                std::sscanf(v, "%u:%hu,%hu,%hu,%hu", &limits.sampleRate, &limits.txChannels,
                            &limits.rxChannels, &limits.txFlows, &limits.rxFlows) != 5) {
                return invalid(v, "srateLimits");
            }
            srateLimits.push_back(limits);
            break;
        }
        case code("clockBridgePort"):
            clockBridgePort = static_cast<uint16_t>(readNumber(v));
            break;
        // A code without a case is accepted and changes nothing, so a new row in the option table
        // needs a case here as well. parseConfig answers help and version itself before it would
        // call this.
        default:
            break;
    }
    return 0;
}

// Returns 0 to go on, 2 when help or version was printed, 1 when the reader refused the line and 3
// when a value or a combination was refused; runEngine turns 2 into exit status 0, and 1 and 3
// into 1. On a refusal the settings read so far stay in the object.
int ZazMainConfig::parseConfig(int argc, char* const* argv, ZazUsageFn usage) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "vek_zaz";
    GetoptState state{1, 1, 1, 0, nullptr};
    auto fail = [&](int result) {
        if (usage != nullptr) {
            usage(program);
        }
        return result;
    };
    bool given[kZazOptionCount] = {};

    for (;;) {
        int row = -1;
        const int optionCode =
            getopt_long_safe(argc, argv, kShortOptions.data(), k_options_long, &row, &state);
        // Besides the end of the line, the first word that is no option ends the loop, and options
        // after it are not read.
        if (optionCode == -1) {
            break;
        }
        if (optionCode == '?') {
            return fail(1);
        }
        // Asked for a text: nothing else of the line matters.
        if (optionCode == code("help")) {
            zazPrintUsage(VEL_PRINT_STDOUT, program);
            return 2;
        }
        if (optionCode == code("version")) {
            vel_print(VEL_PRINT_STDOUT, "vek_zaz (vek) %s\n", VEK_VERSION_TEXT);
            return 2;
        }
        if (row < 0) {  // a short option: its row by its code
            for (size_t r = 0; r < kZazOptionCount; ++r) {
                if (codeOfRow(r) == optionCode) {
                    row = static_cast<int>(r);
                }
            }
        }
        if (row >= 0) {
            given[row] = true;
        }
        const int result = applyOption(optionCode, state.optarg);
        if (result != 0) {
            return fail(result);
        }
    }

    // Checks across options wait until the whole line is read, so the order in which the options
    // were given does not matter.
    if (localBuffers && mappedFileBuffers) {
        line("Invalid configuration: can only use either local or mapped file buffers");
        return fail(3);
    }
    if (mappedFileBuffers && mappedFileBuffersCapacity == 0) {
        vel_print(VEL_PRINT_STDERR,
                  "%" PRIu64
                  " is an Invalid value for mapped file buffers' capacity. Buffers' "
                  "capacity must be greater than 0.\n",
                  mappedFileBuffersCapacity);
        return fail(3);
    }
    // A list option that was never given holds its default.
    for (size_t row = 0; row < kZazOptionCount; ++row) {
        // The constructor cannot do this, because a list option adds to its list: with a default
        // of 48000 and --srate 96000 on the line, both rates would be in it.
        if (kZazOptions[row].repeatable && kZazOptions[row].defaultValue != nullptr &&
            !given[row]) {
            applyOption(codeOfRow(row), kZazOptions[row].defaultValue);
        }
    }
    return 0;
}

void zazUsage(const char* program) {
    zazPrintUsage(VEL_PRINT_STDERR, program);
}

void zazPrintUsage(vel_print_stream stream, const char* program) {
    vel_print(stream, "Usage: %s OPTIONS\n", program != nullptr ? program : "vek_zaz");
    // Written by hand, apart from the option table: a change to an option's name, value or default
    // has to be repeated here.
    static const char* const kLines[] = {
        "  -h | --help: print this message and exit",
        "  --version: print the version and exit",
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
        line(text, stream);
    }
}

}  // namespace Talvern
