/*
 * Makes a uniquely named folder with mkdtemp and deletes the whole tree in the destructor, but
 * only when the constructor got as far as setting ok_.
 */
#include "test_support/ts_temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vek_test {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder " << pattern << ": "
                      << std::strerror(errno);
        return;
    }
    path_ = name.data();
    ok_ = true;
}

TempDir::~TempDir() {
    if (ok_) {
        // With an error_code, a file system error is not thrown out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vek_test
