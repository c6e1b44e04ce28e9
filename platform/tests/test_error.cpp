/*
 * Pins down the tables behind the error API: code to message, code to name and description, and
 * system errno to code. Expected values are written out literally, so a changed, added or
 * reordered row shows up as a failure. The message cases go through one helper that owns the
 * buffer, and the system message also depends on the errno in force when it is built.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/vel_error.h"

namespace {

std::string message(vel_error_t code) {
    char buf[VEL_ERROR_MESSAGE_SIZE];
    // The conversion to std::string copies the text before buf goes out of scope.
    return vel_error_message(code, buf);
}

TEST(ErrorCodes, MessagesFollowTheTable) {
    struct Case {
        vel_error_t code;
        const char* text;
    } cases[] = {
        {0, "success"},
        {3, "invalid parameter: (0x0003=INVALIDPARAMETER)"},
        {11, "object or item not found: (0x000b=NOTFOUND)"},
        {51, "bandwidth exceeded: (0x0033=BANDWIDTH_EXCEEDED)"},
        {52, "(null): (0x0034=(null))"},
        {0xffffffffu, "(null): (0xffffffff=(null))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message(c.code), c.text) << c.code;
    }
}

TEST(ErrorCodes, SystemMessageNamesTheCurrentErrno) {
    errno = ENOENT;
    std::string expected = std::string("System error: ") + strerror(ENOENT) + ": (0x0002)";
    // Set again because strerror and the string building above may change errno, which the system
    // message reads.
    errno = ENOENT;
    EXPECT_EQ(message(VEL_ERR_SYSTEM), expected);
}

TEST(ErrorCodes, NamesAndDescriptionsCoverEveryCodeAndNothingElse) {
    // Codes run from 0 to VEL_ERR_COUNT - 1; 52 has neither name nor description, hence the
    // "(null)" texts above.
    for (vel_error_t c = 0; c < VEL_ERR_COUNT; ++c) {
        EXPECT_NE(vel_error_get_name(c), nullptr) << c;
        EXPECT_NE(vel_error_get_description(c), nullptr) << c;
    }
    EXPECT_STREQ(vel_error_get_name(0), "SUCCESS");
    EXPECT_STREQ(vel_error_get_name(VEL_ERR_BANDWIDTH_EXCEEDED), "BANDWIDTH_EXCEEDED");
    EXPECT_EQ(vel_error_get_name(52), nullptr);
    EXPECT_EQ(vel_error_get_description(52), nullptr);
}

TEST(ErrorCodes, SystemErrorsMapThroughTheFirstMatchingRow) {
    struct Case {
        int system_error;
        vel_error_t code;
    } cases[] = {
        {0, VEL_ERR_SUCCESS},        {EINVAL, VEL_ERR_INVALIDPARAMETER},
        {EAGAIN, VEL_ERR_TIMEDOUT},  {ETIMEDOUT, VEL_ERR_TIMEDOUT},
        {EEXIST, VEL_ERR_ALREADY},   {EPERM, VEL_ERR_ACCES},
        {EACCES, VEL_ERR_ACCES},     {ENOTSUP, VEL_ERR_NOTSUPPORTED},
        {ENOENT, VEL_ERR_NOTFOUND},  {ENOTSOCK, VEL_ERR_NOTSOCK},
        {EMSGSIZE, VEL_ERR_MSGSIZE}, {ENODATA, VEL_ERR_NODATA},
        {ESRCH, VEL_ERR_SYSTEM},     {ESOCKTNOSUPPORT, VEL_ERR_SOCKTNOSUPPORT},
        {99999, VEL_ERR_SYSTEM},     {-1, VEL_ERR_SYSTEM},
    };
    // Values without a row of their own, such as 99999 and -1, come back as VEL_ERR_SYSTEM.
    for (const Case& c : cases) {
        EXPECT_EQ(vel_error_from_system_error(c.system_error), c.code) << c.system_error;
    }
}

}  // namespace
