// An interface's sysfs folder, whose attributes a driver writes: the input
// gives the contents of "type", "speed", "carrier" and "uevent" (split at
// 0xFF) and, in its first byte, which of "device", "wireless", "bridge" and
// "bonding" exist. The readers of the link class and the media take them
// from a real folder, as they take them from /sys/class/net.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/vel_interface_linux.h"

namespace {

// A folder of the run's own, removed when the run ends.
struct Folder {
    std::string path;
    Folder() {
        char pattern[] = "/tmp/vel_fuzz_sysfs_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        path = made;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::string& root() {
    static const Folder folder;
    return folder.path;
}

void put(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string folder = root() + "/eth0";
    static const char* const kFiles[] = {"type", "speed", "carrier", "uevent"};
    static const char* const kFolders[] = {"device", "wireless", "bridge", "bonding"};
    for (const char* f : kFiles) {
        unlink((folder + "/" + f).c_str());
    }
    for (const char* f : kFolders) {
        rmdir((folder + "/" + f).c_str());
    }
    mkdir(folder.c_str(), 0700);
    const uint8_t flags = size > 0 ? data[0] : 0;
    for (int i = 0; i < 4; ++i) {
        if ((flags & (1u << i)) != 0) {
            mkdir((folder + "/" + kFolders[i]).c_str(), 0700);
        }
    }
    size_t at = size > 0 ? 1 : 0;
    for (const char* f : kFiles) {
        std::string text;
        while (at < size && data[at] != 0xFF) {
            text.push_back(static_cast<char>(data[at++]));
        }
        ++at;
        if ((flags & 0x80) == 0 || !text.empty()) {
            put(folder + "/" + f, text);
        }
    }
    vel_interface_media media{};
    if (vel_linux_interface_media(root().c_str(), "eth0", &media) == VEL_ERR_SUCCESS &&
        media.link > 1) {
        std::abort();
    }
    (void)vel_linux_interface_link_class(root().c_str(), "eth0", 1);
    return 0;
}
