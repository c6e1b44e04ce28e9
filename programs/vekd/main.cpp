// vekd: the background service. Its logic lives in vek_manager, where the
// tests reach it; this is only the entry point.
#include "libs/lib_dnssd/px_dnssd_api.h"
#include "vek_manager/vek_manager_main.h"

int main(int argc, char** argv) {
    px_dnssd_prepare_process();  // before any thread starts: it may set the environment
    return vek_manager_main(argc, argv);
}
