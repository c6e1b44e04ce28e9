// What the assistant manager runs the audio engine with: one ManagerConfig,
// filled by its owner (the assistant bridge) and copied into the manager,
// which turns it into the engine's process configuration at every start.
//
// Ownership: plain values. Threads: none of their own and no locks; the
// owner and the manager use them on the runtime's thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/vel_error.h"
#include "platform/vel_interface.h"
#include "talvern/management/process_config.h"

namespace Vek::Assistant {

// The child processes the manager may run.
enum class ChildProcessRole : int32_t {
    Zaz = 0,
};
inline constexpr std::array<ChildProcessRole, 1> kChildProcessRoles{ChildProcessRole::Zaz};
// "Zaz"; "???" for a value that names no role.
const char* toString(ChildProcessRole role);

struct PlatformConfig {
    // Indexed by Talvern::Management::DirectoryType: binaries,
    // configuration, logs.
    std::array<std::string, 3> directories{".", ".", "."};
    bool ownConsole = false;

    const std::string& directory(Talvern::Management::DirectoryType type) const {
        return directories[static_cast<size_t>(type)];
    }
    std::string& directory(Talvern::Management::DirectoryType type) {
        return directories[static_cast<size_t>(type)];
    }
};

struct ChildProcessesConfig {
    // Every role of kChildProcessRoles, enabled.
    ChildProcessesConfig();
    // False for a role that is missing or disabled.
    bool isEnabled(ChildProcessRole role) const;

    std::map<ChildProcessRole, bool> enabled;
};

class HalvexConfig {
  public:
    virtual ~HalvexConfig() = default;
    uint16_t serverPort = 38900;
};

class AudioConfig {
  public:
    // The most channels a direction may have once Xep cores are in use.
    static constexpr uint16_t kMaxXepChannels = 64;

    uint16_t numTxChannels = 0;
    uint16_t numRxChannels = 0;
    uint32_t numXepCores = 0;
    uint32_t numProcessingThreads = 2;
    uint16_t vevaPort = 4444;
    std::string vevaEventsDescriptor;
    uint16_t samplesPerTick = 16;
    uint16_t ticksPerBuffer = 3000;
    std::vector<uint16_t> availableEncodings;  // bits per sample
    uint32_t threadIntervalUs = 300;
    uint32_t sampleRate = 48000;
    std::vector<uint32_t> availableSampleRates{48000};
    Talvern::Management::TimingMode timingMode = Talvern::Management::TimingMode::Poll;
    uint8_t tosVtp = 0;
    std::string audioBuffersName;
    std::string timingObjectName;
    uint32_t txThrottlePps = 0;
    uint32_t rxLatencyMaxMs = 40;
    bool disableSilence = false;
    uint32_t silenceDelayMs = 20;
    bool disableRxLoopback = true;
    uint32_t txFppMin = 0;
    uint32_t txFppMax = 0;

    vel_error_t setNumTxChannels(uint16_t n);
    vel_error_t setNumRxChannels(uint16_t n);
    // Stores the count first. With cores in use (n > 0) neither direction
    // may exceed kMaxXepChannels (INVALIDSTATE, with a line on standard
    // error), and fewer than two cores leave one processing thread.
    vel_error_t setNumXepCores(uint32_t n);
    // Appends: 24 bits first (every list has it), then 16 for "PCM16" and
    // 32 for "PCM32" in the order given; other names add nothing. An empty
    // list changes nothing.
    void setAvailableEncodings(const std::vector<std::string>& names);
};

struct ClockConfig {
    uint16_t port = 4444;
};

class ManagerConfig {
  public:
    virtual ~ManagerConfig() = default;

    uint32_t logLevel = 3;  // the engine's vel_log level
    PlatformConfig platform;
    ChildProcessesConfig childProcesses;
    HalvexConfig halvex;
    AudioConfig audio;
    std::vector<vel_interface_identifier_t> interfaces;
    ClockConfig clock;
};

}  // namespace Vek::Assistant
