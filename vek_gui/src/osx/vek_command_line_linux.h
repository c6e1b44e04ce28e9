// The settings application's command line, read before the toolkit starts:
// GTK opens the display before it looks at its options and, without one,
// ends the program with a message of its own, so what the program takes and
// refuses is settled here first, with or without a display.
//
// Taken, and passed on to the toolkit as they stand:
//   --help, -h, --version  wherever they stand, in the place of a value too
//                          (the first of them is what is asked)
//   --display, --name, --class, --gtk-module
//                          GTK's options with a value, as one word
//                          (--name=N) or two (--name N)
//   --g-fatal-warnings     GTK's switch
//   --verbose              wx's switch
// Every other argument is refused ("-hx" is no help request), and so is an
// option whose value is missing at the end.
//
// Threads: any; it keeps nothing.
#pragma once

#include <string>

#include "platform/vel_error.h"

enum class VekCommandLineAsk { RUN, HELP, VERSION };

// VEL_ERR_SUCCESS with what the arguments ask for; VEL_ERR_INVALIDPARAMETER
// at the first argument neither this program nor the toolkit takes, with why
// in `why` ("unknown argument '-hx'", "option '--display' needs a value").
// argv[0] is the program and is not read.
vel_error_t vek_linux_read_command_line(int argc, const char* const* argv, VekCommandLineAsk* ask,
                                        std::string* why);
