// The settings application Quillane: its window shows the sound card's
// settings and state as the service vekd on this computer reports them, and
// changes them through it.
//
// The arguments are read before the toolkit starts (vek_command_line_linux.h):
// it opens the display first, and where there is none (over ssh) it would
// end the program before a word of help, or refuse an argument in words of
// its own. What the toolkit takes is passed on to it as it stands.
#include <cstdio>
#include <string>

#include "vek_gui/VekGui.h"
#include "vek_gui/src/osx/vek_command_line_linux.h"
#include "vek_product_version.h"

namespace {

void print_usage(FILE* stream, const char* program) {
    std::fprintf(stream, "Usage: %s [--help | --version] [toolkit options]\n", program);
    std::fputs(
        "Opens the settings window of the vek network sound card on the X display:\n"
        "it shows the card's settings and state as the service vekd on this computer\n"
        "reports them, and changes them through it.\n"
        "\n"
        "Options:\n"
        "  -h, --help             Display usage\n"
        "  --version              Display the version\n"
        "\n"
        "Toolkit options (a value as --name=NAME or --name NAME):\n"
        "  --display DISPLAY      The X display the window opens on, in place of DISPLAY\n"
        "  --name NAME            The program name the window manager is given\n"
        "  --class CLASS          The program class the window manager is given\n"
        "  --gtk-module MODULES   GTK modules to load, separated by ':'\n"
        "  --g-fatal-warnings     Make GTK's warnings end the program\n"
        "  --verbose              Log the toolkit's messages in detail\n"
        "\n"
        "Any other argument ends the program with status 1 and a line that names it.\n"
        "\n"
        "Environment:\n"
        "  DISPLAY                The X display the window opens on\n",
        stream);
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "Quillane";
    VekCommandLineAsk ask = VekCommandLineAsk::RUN;
    std::string why;
    if (vek_linux_read_command_line(argc, argv, &ask, &why) != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "%s: %s (--help lists the options)\n", program, why.c_str());
        return VEK_GUI_EXIT_USAGE;
    }
    switch (ask) {
        case VekCommandLineAsk::HELP:
            print_usage(stdout, program);
            return 0;
        case VekCommandLineAsk::VERSION:
            std::printf("Quillane (vek) %s\n", VEK_VERSION_TEXT);
            return 0;
        case VekCommandLineAsk::RUN:
            break;
    }
    return vek_gui_main(argc, argv);
}
