/*
 * Pins how encoding codes describe a stored sample. A parameterised test walks a table of known
 * codes and compares the three fields of each answer, while two plain tests cover refused codes
 * and a null record. A last test fixes the text given for error type numbers and for numbers out
 * of range. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <string>

#include "pelix_common/pelix_encoding.h"

namespace {

struct InfoCase {
    uint32_t code;
    pelix_encoding_info expected;
};

class EncodingInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(EncodingInfo, DescribesHowASampleIsStored) {
    const InfoCase& c = GetParam();
    // No table row expects 99, so a field the call does not write shows up as a mismatch.
    pelix_encoding_info info = {99, 99, 99};
    ASSERT_EQ(pelix_encoding_get_info(c.code, &info), VEL_ERR_SUCCESS);
    EXPECT_EQ(info.bytes_per_sample, c.expected.bytes_per_sample);
    EXPECT_EQ(info.is_custom, c.expected.is_custom);
    EXPECT_EQ(info.format_flag, c.expected.format_flag);
}

// Codes 1 to 64 here give (code + 7) / 8 bytes, so 9 gives 2. In the 0x1000 range the size is the
// third hex digit plus one, so 0x1300 gives 4, and bit 0x80 sets the format flag.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodingInfo,
    ::testing::Values(InfoCase{0, {0, 0, 0}}, InfoCase{1, {1, 0, 1}}, InfoCase{8, {1, 0, 1}},
                      InfoCase{9, {2, 0, 1}}, InfoCase{16, {2, 0, 1}}, InfoCase{24, {3, 0, 1}},
                      InfoCase{32, {4, 0, 1}}, InfoCase{64, {8, 0, 1}}, InfoCase{0x1000, {1, 1, 0}},
                      InfoCase{0x1300, {4, 1, 0}}, InfoCase{0x1380, {4, 1, 1}},
                      InfoCase{0x1F7F, {16, 1, 0}}, InfoCase{0x1FFF, {16, 1, 1}}));

TEST(EncodingInfoRefusals, UnknownCodesAnswerNotFoundAndLeaveTheRecord) {
    // 65 and 66 are sized by the transports' own rule, not here.
    for (uint32_t code : {65u, 66u, 0x0FFFu, 0x2000u, 0xFFFFu, 0x11300u}) {
        // 0x11300 is the accepted 0x1300 with a higher bit set, so the lookup must not drop high
        // bits.
        pelix_encoding_info info = {7, 8, 9};
        EXPECT_EQ(pelix_encoding_get_info(code, &info), VEL_ERR_NOTFOUND) << code;
        EXPECT_EQ(info.bytes_per_sample, 7u);
        EXPECT_EQ(info.is_custom, 8u);
        EXPECT_EQ(info.format_flag, 9u);
    }
}

TEST(EncodingInfoRefusals, RefusesAMissingRecord) {
    EXPECT_EQ(pelix_encoding_get_info(24, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(RxflowErrorType, NamesTheFiveTypesAndNothingElse) {
    EXPECT_STREQ(pelix_rxflow_error_type_to_string(0), "EARLY_PACKETS");
    EXPECT_STREQ(pelix_rxflow_error_type_to_string(1), "LATE_PACKETS");
    EXPECT_STREQ(pelix_rxflow_error_type_to_string(2), "OUT_OF_ORDER_PACKETS");
    EXPECT_STREQ(pelix_rxflow_error_type_to_string(3), "DROPPED_PACKETS");
    EXPECT_STREQ(pelix_rxflow_error_type_to_string(4), "MAX_LATENCY");
    EXPECT_STREQ(pelix_rxflow_error_type_to_string(5), "?");
    EXPECT_STREQ(pelix_rxflow_error_type_to_string(0xFFFFFFFF), "?");
}

}  // namespace
