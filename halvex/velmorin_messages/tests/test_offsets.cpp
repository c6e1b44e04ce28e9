// The size record and the offset helpers that append the variable parts of
// a body being built and resolve those of a received one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvex/velmorin_messages/halvex_velmorin_messages_offsets.h"

// Checks the offset helpers in both directions on small hand-set {capacity, used} pairs, so each
// expected value can be worked out by hand. Allocation moves `used` forward and reports where the
// new part starts; resolution takes such an offset and gives back a pointer or a reason for
// refusal. In both, offset 0 stands for an absent part.
TEST(VendorOffsets, AllocationRoundsUpAndStopsAtTheCapacity) {
    std::vector<uint8_t> body(64, 0);
    halvex_velmorin_message_size_info size{};
    init_message_size_info(&size, 0);
    EXPECT_EQ(size.capacity, 1448u);
    EXPECT_EQ(size.used, 8u);
    size = {64, 9};
    uint16_t offset = 99;
    uint8_t* p = nullptr;
    ASSERT_EQ(offset_allocate(body.data(), &size, 3, 4, &offset, &p), VEL_ERR_SUCCESS);
    EXPECT_EQ(offset, 12);
    EXPECT_EQ(size.used, 16u);
    EXPECT_EQ(p, body.data() + 12);
    // From 9 the start still rounds up to 12, but the request ends at 16, one past this capacity.
    // The refusal must leave `used` at 9.
    size = {15, 9};
    EXPECT_EQ(offset_allocate(body.data(), &size, 3, 4, &offset, nullptr), VEL_ERR_NOMEMORY);
    EXPECT_EQ(size.used, 9u);
    ASSERT_EQ(offset_allocate(body.data(), &size, 3, 0, &offset, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(offset_allocate(body.data(), &size, 3, 4, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);

    // Six characters and the NUL take 7 bytes, so 13 + 7 fills the capacity of 20 exactly.
    size = {20, 13};
    ASSERT_EQ(offset_allocate_string(body.data(), &size, "abcdef", &offset), VEL_ERR_SUCCESS);
    EXPECT_EQ(offset, 13);  // strings are not aligned
    EXPECT_EQ(size.used, 20u);
    // The record is full, and a string needs room for at least its NUL. A null string needs none
    // and succeeds with offset 0.
    EXPECT_EQ(offset_allocate_string(body.data(), &size, "", &offset), VEL_ERR_NOMEMORY);
    ASSERT_EQ(offset_allocate_string(body.data(), &size, nullptr, &offset), VEL_ERR_SUCCESS);
    EXPECT_EQ(offset, 0);
}

TEST(VendorOffsets, ResolutionChecksTheLengthAndTheAlignment) {
    // With an aligned base, offset and address agree modulo 4: under mask 3, 10 fails and 12
    // passes.
    alignas(8) uint8_t body[32] = {};
    std::memcpy(body + 20, "name", 5);  // NUL at 24
    const uint8_t* p = nullptr;
    const char* s = "unchanged";
    EXPECT_EQ(offset_to_pointer(body, 32, 0, 4, &p, 0), VEL_ERR_NOTFOUND);
    EXPECT_EQ(offset_to_pointer(body, 32, 8, 4, nullptr, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(offset_to_pointer(body, 32, 30, 4, &p, 0), VEL_ERR_TRUNCATED);
    EXPECT_EQ(offset_to_pointer(body, 32, 10, 4, &p, 3), VEL_ERR_INVALIDDATA);
    ASSERT_EQ(offset_to_pointer(body, 32, 12, 4, &p, 3), VEL_ERR_SUCCESS);
    EXPECT_EQ(p, body + 12);

    EXPECT_EQ(offset_to_string(body, 32, 0, &s), VEL_ERR_NOTFOUND);
    EXPECT_EQ(offset_to_string(body, 32, 20, nullptr), VEL_ERR_INVALIDPARAMETER);
    // Length 25 just takes in the NUL at 24.
    ASSERT_EQ(offset_to_string(body, 25, 20, &s), VEL_ERR_SUCCESS);
    EXPECT_STREQ(s, "name");
    EXPECT_EQ(offset_to_string(body, 24, 20, &s), VEL_ERR_TRUNCATED);  // the NUL lies exactly at the length
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(offset_to_string(body, 20, 20, &s), VEL_ERR_TRUNCATED);
}
