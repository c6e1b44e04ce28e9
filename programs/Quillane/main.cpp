// The settings application Quillane: its window shows the sound card's
// settings and state as the service vekd on this computer reports them, and
// changes them through it.
#include "vek_gui/VekGui.h"

int main(int argc, char** argv) { return vek_gui_main(argc, argv); }
