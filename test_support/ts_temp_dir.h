// A fresh folder under /tmp for one test, removed with everything in it when
// the holder goes out of scope.
#pragma once

#include <string>

namespace vek_test {

class TempDir {
  public:
    // The folder's name starts with prefix. When it cannot be made, the test
    // fails, ok() is false and the path names a folder that does not exist,
    // so that nothing a test writes lands in / or the working folder.
    explicit TempDir(const std::string& prefix = "vek_test_");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    // The path of rel inside the folder.
    std::string at(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    bool ok_ = false;
    std::string path_ = "/nonexistent/vek_test_temp_dir";
};

// The whole of a file, byte for byte; empty when it cannot be read (the
// test's expectation on the text then says what is missing).
std::string read_file(const std::string& path);

}  // namespace vek_test
