// Replays a fuzz target's corpus without libFuzzer, so that every test build
// (gcc, ASan + UBSan) runs the target over its checked-in inputs.
//
//   <program> <corpus folder or file>...
//
// Each input is fed as it is and then cut to every shorter length, each time
// in a heap block of exactly that size, so that a reader that goes one byte
// too far trips the address sanitizer. The program fails when it finds no
// input at all, so that a moved corpus cannot pass unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run_one(const std::vector<uint8_t>& input, size_t size) {
    // An exact-size block (not the vector's storage, which may have room behind it).
    std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(block.get(), input.data(), size);
    }
    LLVMFuzzerTestOneInput(size == 0 ? nullptr : block.get(), size);
}

bool replay_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fuzz_replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    for (size_t size = input.size() + 1; size-- > 0;) {
        run_one(input, size);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                ok = replay_file(f) && ok;
                ++count;
            }
        } else {
            ok = replay_file(arg) && ok;
            ++count;
        }
    }
    std::printf("fuzz_replay: %zu inputs\n", count);
    if (count == 0) {
        std::fprintf(stderr, "fuzz_replay: no inputs found\n");
        return 1;
    }
    return ok ? 0 : 1;
}
