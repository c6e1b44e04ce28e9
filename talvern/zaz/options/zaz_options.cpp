/*
 * Turns options into argument elements by the kind and short name in each one's table row;
 * zazOptionArgs runs a list through zazAppendOption in order.
 */
#include "talvern/zaz/options/zaz_options.h"

namespace Talvern {

void zazAppendOption(std::vector<std::string>& argv, ZazOptionId option, std::string_view value) {
    const ZazOptionSpec& spec = zazOptionSpec(option);
    // Tested before the short name, so help is written as --help although its row also has 'h'.
    if (spec.kind == ZazOptionKind::Flag) {
        argv.push_back(std::string("--") + spec.name);
        return;
    }
    if (spec.shortName != 0) {
        argv.push_back(std::string{'-', spec.shortName});
        argv.emplace_back(value);
        return;
    }
    std::string element = std::string("--") + spec.name + "=";
    element += value;
    argv.push_back(std::move(element));
}

std::vector<std::string> zazOptionArgs(const std::vector<ZazOptionValue>& options) {
    std::vector<std::string> argv;
    for (const ZazOptionValue& o : options) {
        zazAppendOption(argv, o.option, o.value);
    }
    return argv;
}

}  // namespace Talvern
