// Streams over text for the readers and printers that take a FILE: one that
// reads a given text, and one that keeps what is written for the test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vek_manager_test {

class TextStream {
  public:
    explicit TextStream(const std::string& text) : text_(text) {
        stream_ = fmemopen(text_.data(), text_.size(), "r");
    }
    ~TextStream() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
    }
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;
    FILE* get() const { return stream_; }

  private:
    std::string text_;
    FILE* stream_ = nullptr;
};

class CapturedStream {
  public:
    CapturedStream() { stream_ = open_memstream(&buffer_, &size_); }
    ~CapturedStream() {
        std::fclose(stream_);
        std::free(buffer_);
    }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    FILE* get() const { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

  private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* stream_ = nullptr;
};

}  // namespace vek_manager_test
