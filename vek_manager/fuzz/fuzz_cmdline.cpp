// vekd's command line: the input split at NUL bytes into arguments.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vek_manager/vek_manager_main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"vekd"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // The last argument has no NUL behind it. Empty input thus still gives one empty argument
    // after "vekd".
    args.push_back(current);
    std::vector<const char*> argv;
    // Pointers are taken only once args is complete, since growing the vector could move its
    // strings.
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    // Ends the array as main's argv ends; the count passed below leaves it out.
    argv.push_back(nullptr);
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        vek_manager_cmdline cmdline;
        vek_manager_parse_cmdline(static_cast<int>(args.size()), argv.data(), &cmdline, sink, sink);
        std::fclose(sink);
    }
    return 0;
}
