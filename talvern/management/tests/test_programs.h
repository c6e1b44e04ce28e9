// The programs the management tests start: the test child and the real
// engine, found through the paths the build gives, and an engine
// configuration that the engine runs with on the loopback interface.
#pragma once

#include <net/if.h>

#include <string>

#include "talvern/management/process_executor.h"
#include "talvern/management/rar_ovavar.h"
#include "talvern/management/zid_ederuv.h"
#include "test_support/ts_udp_peer.h"

namespace vek_test {

inline const std::string kChildPath = VEK_TEST_CHILD_PATH;
inline const std::string kZazPath = VEK_ZAZ_PATH;

inline std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}
inline std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// A port for a socket the engine binds itself.
inline uint16_t freeUdpPort() {
    return unassigned_udp_port();
}

// One interface (loopback), one core, one thread, Poll timing, ports of its
// own and a segment named after the test; two channels each way.
inline Talvern::Management::RarOvavar runnableEngine(const std::string& what) {
    Talvern::Management::RarOvavar c;
    c.addInterfaceIndex(if_nametoindex("lo"));
    c.setVevaPort(freeUdpPort());
    c.setVevaEventDescriptor("0");
    c.setClockPort(freeUdpPort());
    c.setNumXepCores(1);
    c.setNumProcessingThreads(1);
    c.setNumTxChannels(2);
    c.setNumRxChannels(2);
    c.setTick(16);
    c.setTicksPerBuffer(3000);
    c.setTimingMode(Talvern::Management::TimingMode::Poll);
    c.audioBuffersName = "/vek_mgmt_" + what + "_" + std::to_string(getpid());
    return c;
}

// Spawns the real engine through the executor with the configuration's
// command line: its pid, 0 when it could not be spawned.
inline uint32_t spawnEngine(Talvern::Management::ProcessExecutor& executor,
                            const Talvern::Management::RarOvavar& c) {
    Talvern::Management::ProcessArgs args;
    if (c.generateArgs(Talvern::Management::ProcessPaths(), {}, args) != VEL_ERR_SUCCESS) {
        return 0;
    }
    auto [err, pid] = executor.spawnProcess(folderOf(kZazPath), nameOf(kZazPath), args.elements(), false);
    return err == VEL_ERR_SUCCESS ? static_cast<uint32_t>(pid) : 0;
}

// A query the engine answers as soon as it is up: its early-packet counters,
// with room for `room` values.
inline bool engineAnswers(Talvern::Management::IZidEderuv& client, uint32_t* values, uint16_t room,
                          uint16_t* count) {
    *count = room;
    return client.getRxFlowEarlyPacketsRaw(values, count) == VEL_ERR_SUCCESS;
}

}  // namespace vek_test
