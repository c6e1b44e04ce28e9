// vekd: the background service. Its logic lives in vek_manager, where the
// tests reach it; this is only the entry point.
#include "vek_manager/vek_manager_main.h"

int main(int argc, char** argv) {
    return vek_manager_main(argc, argv);
}
