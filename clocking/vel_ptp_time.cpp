/*
 * Does signed arithmetic and conversions on PTP times held as sign and magnitude. Addition and
 * subtraction turn each record into one nanosecond count, combine the counts as unsigned numbers,
 * settle the sign separately and rebuild a normalised record. Multiplication and division scale
 * seconds and nanoseconds apart, which keeps the products within 64 bits, and end in the same
 * rebuild. The arithmetic leaves the output alone when given a null pointer, while the conversions
 * into a record return an error for a null output or for seconds that do not fit.
 */
#include "clocking/vel_ptp_time.h"

#include <cstdio>

namespace {

// Every operation works on the whole magnitude in nanoseconds: the largest,
// (2^32 - 1) s plus 2^31 - 1 ns, is below 2^62, so a sum of two never wraps,
// and unnormalised inputs come out normalised.
uint64_t magnitude_ns(const vel_ptp_time& t) {
    return static_cast<uint64_t>(t.seconds) * VEL_NS_PER_SEC +
           (t.nanoseconds & VEL_PTP_TIME_NS_MASK);
}

// Seconds beyond 32 bits wrap, as the record's seconds field does.
vel_ptp_time from_magnitude(bool negative, uint64_t magnitude) {
    vel_ptp_time r;
    r.seconds = static_cast<uint32_t>(magnitude / VEL_NS_PER_SEC);
    r.nanoseconds = static_cast<uint32_t>(magnitude % VEL_NS_PER_SEC);
    // Zero never gets the sign bit, so -5 ns plus 5 ns gives {0, 0} and a test of the sign bit
    // alone does not take the result for a negative time.
    if (negative && magnitude != 0) {
        r.nanoseconds |= VEL_PTP_TIME_SIGN;
    }
    return r;
}

// Equal signs add the magnitudes; unlike signs take the smaller from the larger, so the unsigned
// difference cannot wrap, and keep the larger one's sign. 1.5 s and -2 s give 500000000 ns with
// b's sign, -0.5 s. Both magnitudes are read before out is written, which is what lets out alias a
// or b.
void add_signed(vel_ptp_time* out, const vel_ptp_time& a, bool a_negative, const vel_ptp_time& b,
                bool b_negative) {
    const uint64_t ma = magnitude_ns(a);
    const uint64_t mb = magnitude_ns(b);
    if (a_negative == b_negative) {
        *out = from_magnitude(a_negative, ma + mb);
    } else if (ma >= mb) {
        *out = from_magnitude(a_negative, ma - mb);
    } else {
        *out = from_magnitude(b_negative, mb - ma);
    }
}

}  // namespace

void vel_ptp_time_add(vel_ptp_time* out, const vel_ptp_time* a, const vel_ptp_time* b) {
    if (out == nullptr || a == nullptr || b == nullptr) {
        return;
    }
    add_signed(out, *a, vel_ptp_time_is_negative(*a), *b, vel_ptp_time_is_negative(*b));
}

void vel_ptp_time_sub(vel_ptp_time* out, const vel_ptp_time* a, const vel_ptp_time* b) {
    if (out == nullptr || a == nullptr || b == nullptr) {
        return;
    }
    // Subtracting is adding with b's sign flipped; a zero b only turns into a negative zero, whose
    // magnitude adds nothing.
    add_signed(out, *a, vel_ptp_time_is_negative(*a), *b, !vel_ptp_time_is_negative(*b));
}

void vel_ptp_time_div(vel_ptp_time* out, const vel_ptp_time* t, uint32_t n) {
    if (out == nullptr || t == nullptr) {
        return;
    }
    if (n == 0) {
        *out = vel_ptp_time{0, 0};
        return;
    }
    const bool negative = vel_ptp_time_is_negative(*t);
    const uint64_t seconds = t->seconds / n;
    // Both parts truncate: 6 s / 7 gives 6 * 142857142 = 857142852 ns, where the exact value is
    // about 857142857. For n above 10^9 the quotient 10^9 / n is 0 and the left-over seconds drop
    // out.
    const uint64_t nanoseconds = (t->nanoseconds & VEL_PTP_TIME_NS_MASK) / n +
                                 static_cast<uint64_t>(t->seconds % n) * (VEL_NS_PER_SEC / n);
    *out = from_magnitude(negative, seconds * VEL_NS_PER_SEC + nanoseconds);
}

void vel_ptp_time_div_ratio(double* out, const vel_ptp_time* a, const vel_ptp_time* b) {
    if (out == nullptr || a == nullptr || b == nullptr) {
        return;
    }
    const uint64_t denominator = magnitude_ns(*b);
    *out = denominator == 0
               ? 0.0
               : static_cast<double>(magnitude_ns(*a)) / static_cast<double>(denominator);
}

void vel_ptp_time_mult_ppb_64(vel_ptp_time* out, const vel_ptp_time* t, int64_t ppb) {
    if (out == nullptr || t == nullptr) {
        return;
    }
    // A ppb outside the int32_t range changes value here: 5000000000 becomes 705032704.
    const int32_t p = static_cast<int32_t>(static_cast<uint32_t>(ppb));
    // |INT32_MIN| needs the 64-bit negation.
    const uint64_t m =
        p < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(p)) : static_cast<uint64_t>(p);
    // seconds * m < 2^63 and nanoseconds * m < 2^62: both fit.
    const uint64_t whole = static_cast<uint64_t>(t->seconds) * m;
    // Seconds times ppb is already a count of nanoseconds, so only this part needs the division,
    // which truncates: 2.5 s at 3 ppb gives 6 + 1 = 7 ns.
    const uint64_t fraction =
        static_cast<uint64_t>(t->nanoseconds & VEL_PTP_TIME_NS_MASK) * m / VEL_NS_PER_SEC;
    const bool negative = vel_ptp_time_is_negative(*t) != (p < 0);
    *out = from_magnitude(negative, whole + fraction);
}

char* vel_ptp_time_to_string(const vel_ptp_time* t, char* buffer) {
    if (buffer == nullptr) {
        return nullptr;
    }
    if (t == nullptr) {
        buffer[0] = '\0';
        return buffer;
    }
    // An unnormalised magnitude can have ten digits of nanoseconds: the size cuts it.
    std::snprintf(buffer, VEL_PTP_TIME_STRING_SIZE, "%c%u.%09u",
                  vel_ptp_time_is_negative(*t) ? '-' : ' ', t->seconds,
                  t->nanoseconds & VEL_PTP_TIME_NS_MASK);
    return buffer;
}

int64_t vel_ptp_time_to_nanoseconds(const vel_ptp_time* t) {
    if (t == nullptr) {
        return 0;
    }
    const int64_t m = static_cast<int64_t>(magnitude_ns(*t));
    return vel_ptp_time_is_negative(*t) ? -m : m;
}

vel_error_t vel_ptp_time_from_nanoseconds(vel_ptp_time* out, int64_t ns) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const bool negative = ns < 0;
    // -(ns + 1) + 1 keeps INT64_MIN from overflowing.
    const uint64_t m = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    // Checked before from_magnitude, which would wrap the seconds silently. INT64_MIN has
    // 9223372036 whole seconds, above 4294967295, and ends here.
    if (m / VEL_NS_PER_SEC > UINT32_MAX) {
        return VEL_ERR_RANGE;
    }
    *out = from_magnitude(negative, m);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_ptp_time_from_counter(vel_ptp_time* out, uint64_t counter, uint64_t rate) {
    if (out == nullptr || rate == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Taking whole seconds off first leaves a remainder below rate, so the fraction stays below
    // 10^9 and the result is already normalised. Counter 25 at rate 10 gives 2 s and 5 * 10^9 / 10
    // = 500000000 ns.
    const uint64_t seconds = counter / rate;
    if (seconds > UINT32_MAX) {
        return VEL_ERR_RANGE;
    }
    // The remainder times 10^9 exceeds 64 bits for rates above about 1.8e10.
    const unsigned __int128 fraction =
        static_cast<unsigned __int128>(counter % rate) * VEL_NS_PER_SEC / rate;
    out->seconds = static_cast<uint32_t>(seconds);
    out->nanoseconds = static_cast<uint32_t>(fraction);
    return VEL_ERR_SUCCESS;
}
