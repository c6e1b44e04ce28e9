// vek_zaz: the audio engine, started by the service with its whole
// configuration on the command line.
#include "talvern/zaz/zaz_main.h"

int main(int argc, char** argv) {
    return Talvern::zazProcessMain(argc, argv, Talvern::zazUsage);
}
