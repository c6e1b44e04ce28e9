/*
 * Checks the file helpers against real files in a temporary directory. The fixture makes its own
 * directory for each test, and its write and read go through standard streams, so file contents
 * are set up and compared without the helpers under test. The path conversion touches no file and
 * is tested without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "talvern/utility/file_utility.h"
#include "test_support/ts_temp_dir.h"

namespace {

class FileUtility : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running without its directory.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }
    static void write(const std::string& path, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the next call looks at it.
        std::ofstream(path) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    vek_test::TempDir dir_{"talvern_utility_"};
    // Declared after dir_ because members are initialised in that order and this one reads
    // dir_.path().
    const std::string root_ = dir_.path();
};

TEST_F(FileUtility, FileExistsCanRefuseDirectories) {
    write(at("f"), "x");
    EXPECT_TRUE(Talvern::Utility::fileExists(at("f")));
    EXPECT_TRUE(Talvern::Utility::fileExists(at("f"), true));
    EXPECT_TRUE(Talvern::Utility::fileExists(root_));
    EXPECT_FALSE(Talvern::Utility::fileExists(root_, true));
    EXPECT_FALSE(Talvern::Utility::fileExists(at("missing")));
}

TEST_F(FileUtility, RenameMovesTheFileAndRefusesAMissingSource) {
    write(at("log"), "old");
    // The target already exists, so the rename has to replace it: "old" must win over "older".
    write(at("log.1"), "older");
    EXPECT_TRUE(Talvern::Utility::rename(at("log"), at("log.1"), true));
    EXPECT_FALSE(Talvern::Utility::fileExists(at("log")));
    EXPECT_EQ(read(at("log.1")), "old");

    EXPECT_FALSE(Talvern::Utility::rename(at("nothing"), at("target"), false));
    EXPECT_FALSE(Talvern::Utility::fileExists(at("target")));
    // A source that exists but cannot be moved there.
    EXPECT_FALSE(Talvern::Utility::rename(at("log.1"), at("no/such/dir/x"), false));
    EXPECT_TRUE(Talvern::Utility::fileExists(at("log.1")));
}

TEST_F(FileUtility, DeleteFileReportsMissingAndFailedRemovals) {
    write(at("f"), "x");
    EXPECT_EQ(Talvern::Utility::deleteFile(at("f")), 0);
    EXPECT_FALSE(Talvern::Utility::fileExists(at("f")));
    EXPECT_EQ(Talvern::Utility::deleteFile(at("f")), -1);
    // remove() takes an empty directory but not one with something in it.
    std::filesystem::create_directories(at("d/e"));
    EXPECT_EQ(Talvern::Utility::deleteFile(at("d")), -1);
    EXPECT_EQ(Talvern::Utility::deleteFile(at("d/e")), 0);
}

TEST_F(FileUtility, SyncFileNeedsAFileItCanOpen) {
    write(at("f"), "data");
    EXPECT_EQ(Talvern::Utility::syncFile(at("f")), 0);
    EXPECT_EQ(Talvern::Utility::syncFile(at("missing")), -1);
    EXPECT_EQ(Talvern::Utility::syncFile(root_), -1);  // a directory cannot be opened read-write
}

TEST(FileUtilityPath, ToStdFilePathIsTheSameText) {
    EXPECT_EQ(Talvern::Utility::toStdFilePath("/var/log/vekd.log"), "/var/log/vekd.log");
    EXPECT_EQ(Talvern::Utility::toStdFilePath(std::string("a b")), "a b");
    // The cast picks the const char* overload, whose null check gives empty text.
    EXPECT_EQ(Talvern::Utility::toStdFilePath(static_cast<const char*>(nullptr)), "");
}

}  // namespace
