// The settings application Quillane: its window shows the sound card's
// settings and state as the service vekd on this computer reports them, and
// changes them through it.
//
// --help and --version, wherever they stand, are answered before the
// toolkit starts: it opens the display first, and where there is none (over
// ssh) it would end the program before a word of help. Every other argument
// is the toolkit's to take or refuse (vek_gui_main).
#include <cstdio>
#include <cstring>

#include "vek_gui/VekGui.h"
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
        "  -h, --help         Display usage\n"
        "  --version          Display the version\n"
        "\n"
        "Toolkit options:\n"
        "  --display=DISPLAY  The X display the window opens on, in place of DISPLAY\n"
        "  --name=NAME        The program name the window manager is given\n"
        "  --class=CLASS      The program class the window manager is given\n"
        "  --verbose          Log the toolkit's messages in detail\n"
        "  and GTK's other options (--gtk-module=MODULES, --g-fatal-warnings, ...)\n"
        "\n"
        "Environment:\n"
        "  DISPLAY            The X display the window opens on\n",
        stream);
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "Quillane";
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            print_usage(stdout, program);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("Quillane (vek) %s\n", VEK_VERSION_TEXT);
            return 0;
        }
    }
    return vek_gui_main(argc, argv);
}
