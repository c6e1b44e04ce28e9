#include "vek_gui/src/osx/vek_command_line_linux.h"

#include <string_view>

namespace {

// GTK's options that take a value. GTK reads the word after one as its
// value whatever it looks like, so the check here does the same: it must
// agree with GTK on which words are options.
constexpr std::string_view kWithValue[] = {"--display", "--name", "--class", "--gtk-module"};
constexpr std::string_view kSwitches[] = {"--g-fatal-warnings", "--verbose"};

bool is_one_of(std::string_view arg, const auto& names) {
    for (std::string_view name : names) {
        if (arg == name) {
            return true;
        }
    }
    return false;
}

// The option with a value that `arg` spells as one word ("--name=N"), or
// none.
bool is_option_with_its_value(std::string_view arg) {
    const size_t equals = arg.find('=');
    return equals != std::string_view::npos && is_one_of(arg.substr(0, equals), kWithValue);
}

}  // namespace

vel_error_t vek_linux_read_command_line(int argc, const char* const* argv, VekCommandLineAsk* ask,
                                        std::string* why) {
    if (ask == nullptr || why == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *ask = VekCommandLineAsk::RUN;
    why->clear();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        if (arg == "--help" || arg == "-h") {
            *ask = VekCommandLineAsk::HELP;
            return VEL_ERR_SUCCESS;
        }
        if (arg == "--version") {
            *ask = VekCommandLineAsk::VERSION;
            return VEL_ERR_SUCCESS;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        if (is_one_of(arg, kSwitches) || is_option_with_its_value(arg)) {
            continue;
        }
        if (is_one_of(arg, kWithValue)) {
            if (i + 1 >= argc) {
                *why = "option '" + std::string(arg) + "' needs a value";
                return VEL_ERR_INVALIDPARAMETER;
            }
            ++i;  // its value
            continue;
        }
        *why = "unknown argument '" + std::string(arg) + "'";
        return VEL_ERR_INVALIDPARAMETER;
    }
    return VEL_ERR_SUCCESS;
}
