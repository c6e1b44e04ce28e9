/*
 * Checks two bounded printf helpers that build a text piece by piece. Each call takes the running
 * offset and returns the new total, counting characters that did not fit, so the caller can pass
 * the result straight on and compare it with the size at the end. The fixture's guard bytes reveal
 * writes outside the buffer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "pelix_common/vel_offset_printf.h"

namespace {

// A 16-byte text buffer inside a larger block, so that a write past the
// buffer's size shows up in the guard bytes.
class OffsetPrintf : public ::testing::Test {
  protected:
    static constexpr int kSize = 16;
    static constexpr char kGuard = '#';

    // The text area is filled as well, so a guard character at its start proves that a call wrote
    // nothing.
    void SetUp() override { std::memset(block_, kGuard, sizeof(block_)); }

    bool guard_intact() const {
        for (size_t i = kSize; i < sizeof(block_); ++i) {
            if (block_[i] != kGuard) {
                return false;
            }
        }
        return true;
    }

    char* buf() { return block_; }

    char block_[kSize + 16];
};

TEST_F(OffsetPrintf, PiecesRunOnAndTheTotalShowsTheCut) {
    int off = vel_offset_snprintf2(buf(), kSize, 0, "%s", "abcdefghij");
    EXPECT_EQ(off, 10);
    EXPECT_STREQ(buf(), "abcdefghij");

    off = vel_offset_snprintf2(buf(), kSize, off, "%s", "0123456789");
    EXPECT_EQ(off, 20);
    // Fifteen characters and the terminator fill the 16 bytes, though the total says 20. The next
    // piece starts past the end and only raises the total.
    EXPECT_STREQ(buf(), "abcdefghij01234");

    off = vel_offset_snprintf2(buf(), kSize, off, "%s", "ABCDEFGHIJ");
    EXPECT_EQ(off, 30);
    EXPECT_STREQ(buf(), "abcdefghij01234");
    EXPECT_TRUE(guard_intact());
}

TEST_F(OffsetPrintf, PositionFormTakesTheOffsetAlreadyAdded) {
    int off = vel_offset_snprintf(buf(), kSize, 0, "%d-%d", 12, 345);
    EXPECT_EQ(off, 6);
    // The pointer is already advanced, but the size is still that of the whole buffer: 16 - 6
    // leaves ten bytes, nine characters and the terminator.
    off = vel_offset_snprintf(buf() + off, kSize, off, "%s", "xxxxxxxxxxxxxxxxxxxx");
    EXPECT_EQ(off, 26);
    EXPECT_EQ(std::string(buf()), "12-345xxxxxxxxx");
    EXPECT_TRUE(guard_intact());
}

TEST_F(OffsetPrintf, AFailedPieceIsPassedOnAndNothingIsWritten) {
    EXPECT_EQ(vel_offset_snprintf2(buf(), kSize, -1, "%s", "abc"), -1);
    EXPECT_EQ(vel_offset_snprintf(buf(), kSize, -7, "%s", "abc"), -7);
    EXPECT_EQ(buf()[0], kGuard);
}

TEST_F(OffsetPrintf, AnOffsetAtOrPastTheSizeWritesNothingButCountsTheLength) {
    EXPECT_EQ(vel_offset_snprintf2(buf(), kSize, kSize, "%s", "abc"), kSize + 3);
    EXPECT_EQ(vel_offset_snprintf2(buf(), kSize, kSize + 100, "%s", "abc"), kSize + 103);
    // A non-positive size means no room at all.
    EXPECT_EQ(vel_offset_snprintf2(buf(), 0, 0, "%s", "abc"), 3);
    EXPECT_EQ(vel_offset_snprintf2(buf(), -5, 0, "%s", "abc"), 3);
    EXPECT_EQ(buf()[0], kGuard);
    EXPECT_TRUE(guard_intact());
}

TEST_F(OffsetPrintf, TheLastByteOfRoomIsTheTerminator) {
    // The single byte left goes to the terminator, so the 'z' is lost but still counted.
    EXPECT_EQ(vel_offset_snprintf2(buf(), kSize, kSize - 1, "%s", "z"), kSize);
    EXPECT_EQ(buf()[kSize - 1], '\0');
    EXPECT_TRUE(guard_intact());
}

TEST_F(OffsetPrintf, ANullBufferOnlyCountsTheLength) {
    EXPECT_EQ(vel_offset_snprintf2(nullptr, kSize, 2, "%s", "abcd"), 6);
    EXPECT_EQ(vel_offset_snprintf(nullptr, kSize, 0, "%s", "abcd"), 4);
}

TEST_F(OffsetPrintf, ATotalBeyondIntMaxIsAFailure) {
    // INT_MAX - 1 plus 3 does not fit an int, so the call reports -1 and leaves the buffer alone.
    EXPECT_EQ(vel_offset_snprintf2(buf(), kSize, INT_MAX - 1, "%s", "abc"), -1);
    EXPECT_EQ(buf()[0], kGuard);
}

}  // namespace
