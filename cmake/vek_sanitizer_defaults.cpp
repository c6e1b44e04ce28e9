// Linked into every program of the sanitized build: a vptr report ends the
// program, as every other check's report does, also where no UBSAN_OPTIONS
// is set (a test run by hand). That check alone is built recoverable, so
// that the one test whose program has no descriptor left, where the check's
// probe through a pipe fails, can let its reports go by with
// UBSAN_OPTIONS=halt_on_error=0.
#include <cstdlib>
#include <string>

extern "C" const char* __ubsan_default_options();

extern "C" const char* __ubsan_default_options() {
    // UBSAN_OPTIONS is taken here too, through libc: the runtime reads it
    // from /proc/self/environ, which a process with no descriptor left at
    // its first report cannot open. Asked once, at that report.
    static const std::string options = [] {
        std::string text = "halt_on_error=1";
        const char* given = std::getenv("UBSAN_OPTIONS");
        if (given != nullptr && given[0] != '\0') {
            text.append(":").append(given);
        }
        return text;
    }();
    return options.c_str();
}
