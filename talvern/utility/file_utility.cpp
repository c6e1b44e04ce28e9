/*
 * Wraps stat, rename, remove, sync and fsync, turning failures into plain false or -1 results;
 * rename and deleteFile ask fileExists first.
 */
#include "talvern/utility/file_utility.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Talvern::Utility {

std::string toStdFilePath(const char* text) {
    return text != nullptr ? std::string(text) : "";
}

std::string toStdFilePath(const std::string& text) {
    return text;
}

bool fileExists(const std::string& path, bool notDirectory) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as missing, and rename
    // and deleteFile leave it alone.
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    return !notDirectory || !S_ISDIR(st.st_mode);
}

bool rename(const std::string& from, const std::string& to, bool sync) {
    if (!fileExists(from)) {
        return false;
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    if (sync) {
        ::sync();
    }
    return true;
}

int deleteFile(const std::string& path) {
    if (!fileExists(path)) {
        return -1;
    }
    return std::remove(path.c_str()) == 0 ? 0 : -1;
}

int syncFile(const std::string& path) {
    // Needs write permission as well: a file the process may only read gives -1 before any flush.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // A failed flush means the data may not be on storage: say so.
    int result = fsync(fd) == 0 ? 0 : -1;
    close(fd);
    return result;
}

}  // namespace Talvern::Utility
