// The service's own log file on a real file system: written afresh,
// bounded by moving a full file aside, and refused where it is not a
// regular file of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support/ts_temp_dir.h"
#include "vek_manager/vek_manager_log_file.h"

namespace {

using vek_test::read_file;

TEST(VekManagerLogFile, TheOldNameTakesTheOneBeforeTheLogEnding) {
    EXPECT_EQ(vek_manager_log_file_old_name("/var/log/vek/vek_manager.log"),
              "/var/log/vek/vek_manager.1.log");
    EXPECT_EQ(vek_manager_log_file_old_name("/var/log/vek/vek_manager_123.log"),
              "/var/log/vek/vek_manager_123.1.log");
    EXPECT_EQ(vek_manager_log_file_old_name("/tmp/service"), "/tmp/service.1");
    EXPECT_EQ(vek_manager_log_file_old_name("/tmp/.log"), "/tmp/.log.1");
}

// 100-byte lines into a 1000-byte limit: the file never holds more than
// the limit, the one before it is kept, older ones are gone.
TEST(VekManagerLogFile, AFullFileIsMovedAsideAndANewOneBegun) {
    vek_test::TempDir dir("vek_log_file_");
    const std::string path = dir.at("vek_manager.log");
    const std::string old_path = dir.at("vek_manager.1.log");
    std::ofstream(path) << "the run before\n";
    std::ofstream(old_path) << "the run before that\n";
    vel_error_t err = VEL_ERR_NOTFOUND;
    FILE* log = vek_manager_log_file_open(path.c_str(), 1000, &err, nullptr);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(err, VEL_ERR_SUCCESS);
    EXPECT_EQ(read_file(path), "") << "written afresh";
    EXPECT_EQ(read_file(old_path), "the run before that\n") << "moved only once full";
    std::string lines;
    for (int i = 0; i < 35; ++i) {
        char line[101];
        std::snprintf(line, sizeof line, "%04d%095d\n", i, 0);
        ASSERT_GE(std::fputs(line, log), 0);
        ASSERT_EQ(std::fflush(log), 0);  // as the logger does after each line
        lines += line;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_LE(st.st_size, 1000) << "line " << i;
    }
    std::fclose(log);
    // Lines 30 to 34 in the file, 20 to 29 in the one before.
    EXPECT_EQ(read_file(path), lines.substr(3000));
    EXPECT_EQ(read_file(old_path), lines.substr(2000, 1000));
}

TEST(VekManagerLogFile, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
    vek_test::TempDir dir("vek_log_file_");
    const std::string target = dir.at("target");
    std::ofstream(target) << "kept\n";
    struct Case {
        const char* what;
        std::string path;
        std::string why;
    } cases[] = {
        {"a link", dir.at("link.log"), "it is a symbolic link"},
        {"a FIFO nobody reads", dir.at("fifo.log"), "it is a FIFO"},
        {"a folder", dir.at("folder.log"), ""},
        {"a device", "/dev/null", "it is not a regular file"},
    };
    ASSERT_EQ(symlink(target.c_str(), cases[0].path.c_str()), 0);
    ASSERT_EQ(mkfifo(cases[1].path.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(cases[2].path.c_str(), 0700), 0);
    for (const Case& c : cases) {
        vel_error_t err = VEL_ERR_SUCCESS;
        std::string why;
        FILE* log = vek_manager_log_file_open(c.path.c_str(), 0, &err, &why);
        EXPECT_EQ(log, nullptr) << c.what;
        if (log != nullptr) {
            std::fclose(log);
        }
        EXPECT_NE(err, VEL_ERR_SUCCESS) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
    EXPECT_EQ(read_file(target), "kept\n");
}

}  // namespace
