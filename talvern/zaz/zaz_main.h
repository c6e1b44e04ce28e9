// The vek_zaz process from main to exit: platform and control environment,
// the command line, the engine's pieces in a fixed order, the control loop on
// the main thread, and the orderly stop.
//
// Ownership: zazProcessMain owns the start-up state (ZazMain) and everything
// in it for the life of the process: the engine facade, the clock, the
// keepalive client and the processing threads with their environments.
//
// Threads: the main thread is the control thread; it runs start-up, the
// control loop with its event loop, every control-side callback and the
// stop. Each processing thread runs main__processing on its own environment.
// The stop flag is the only state shared with the signal handler.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "talvern/clocking/zaz_clock.h"
#include "talvern/zaz/zaz.h"
#include "talvern/zaz/zaz_main_config.h"
#include "talvern/zaz/zaz_thread.h"
#include "veva/px_keepalive_client.h"

namespace Talvern {

struct ZazMain;

struct ZazProcessingThread {
    uint32_t index = 0;
    ZazMain* main = nullptr;
    vel_env* env = nullptr;
    std::unique_ptr<Thread> thread;
};

struct ZazMain {
    vel_env* env = nullptr;
    FILE* logFile = nullptr;
    ZazMainConfig config;
    std::unique_ptr<Zaz> engine;
    std::unique_ptr<IZazClock> clock;
    px_keepalive_client* keepalive = nullptr;  // null without --kp
    std::vector<ZazProcessingThread> threads;
    std::vector<Zaz::ProcessingThreadConfig> threadConfigs;
};

// The process's exit status.
int zazProcessMain(int argc, char* const* argv, ZazUsageFn usage);
vel_error_t zazMain(ZazMain& main);
// The same as zazProcessMain on a caller's thread, without platform start-up
// and shut-down; the second form takes no command line (defaults only).
int zazThreadMain(int argc, char* const* argv, ZazUsageFn usage);
int zazThreadMain();

// The engine configuration start-up builds from the parsed command line.
Zaz::Config makeEngineConfig(const ZazMainConfig& config);

// The body of every processing thread.
uint32_t main__processing(Thread& thread);

// Asks the control loop to stop (signal-safe).
void zazRequestStop();
bool zazStopRequested();

}  // namespace Talvern
