/*
 * Creates the service client through vek_client_new_coreaudio, passing its error back.
 */
#include "vek_gui/src/osx/vek_client_linux.h"

vel_error_t VekLinuxClient::createClient(vel_env* env, vek_client** out) {
    return vek_client_new_coreaudio(env, out);
}
