// vekd: the background service. Its logic lives in vek_manager, where the
// tests reach it; this is only the entry point.
#include <cstdio>

#include "garvel_pdp/device/lock_server_key.h"
#include "libs/lib_dnssd/px_dnssd_api.h"
#include "vek_manager/vek_manager_main.h"

int main(int argc, char** argv) {
    px_dnssd_prepare_process();  // before any thread starts: it may set the environment
    // Once, before any thread starts and before the lock server draws a nonce.
    if (lock_crypto_startup() != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "vekd: the crypto library cannot start\n");
        return VEK_EXIT_START_FAILED;
    }
    return vek_manager_main(argc, argv);
}
