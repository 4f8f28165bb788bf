/*
 * Tests for the number text routines. format_shortest writes the fewest significant digits that
 * read back to the same double, always in positional form. format_display_number agrees with it
 * except that zero loses its sign and integral values in the int64 range print exactly, clamped at
 * the int64 limits. parse_number accepts a looser syntax than JSON, including inf and nan words,
 * and reports whether the result overflowed or underflowed. The saturating conversions clamp
 * instead of overflowing. A reference search built on snprintf and strtod cross-checks the
 * shortest output over thousands of values.
 */
#include "platform/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace zuv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Returns n '0' characters, used to spell out long expected strings.
std::string zeros(std::size_t n) { return std::string(n, '0'); }

// One formatting case: the input double and its expected shortest and display texts.
struct FormatRow {
    const char* what;
    double x;
    std::string shortest;
    std::string display;
};

// Past 17 significant digits the shortest form pads with zeros. For example, 2^63 reads back from
// 16 digits, so it shows 9223372036854776000, while the display form prints the exact integer
// clamped to int64, giving 9223372036854775807. From the first double above 2^63 on, the display
// form falls back to the shortest digits. The 2^53 + 1 literal already rounds to 2^53 in the
// source.
TEST(FormatNumber, ShortestPositionalAndDisplayForms) {
    const std::vector<FormatRow> rows = {
        {"one tenth", 0.1, "0.1", "0.1"},
        {"zero", 0.0, "0", "0"},
        {"negative zero keeps its sign only in the shortest form", -0.0, "-0", "0"},
        {"integer", 3.0, "3", "3"},
        {"half", 3.5, "3.5", "3.5"},
        {"negative fraction", -2.5, "-2.5", "-2.5"},
        {"1e21 written out", 1e21, "1" + zeros(21), "1" + zeros(21)},
        {"1e-7 written out", 1e-7, "0.0000001", "0.0000001"},
        {"1.5e-5", 1.5e-5, "0.000015", "0.000015"},
        {"2^53", 9007199254740992.0, "9007199254740992", "9007199254740992"},
        {"2^53 + 1 reads as 2^53", 9007199254740993.0, "9007199254740992", "9007199254740992"},
        {"smallest subnormal", 5e-324, "0." + zeros(323) + "5", "0." + zeros(323) + "5"},
        {"largest double", 1.7976931348623157e308, "17976931348623157" + zeros(292),
         "17976931348623157" + zeros(292)},
        {"1e300", 1e300, "1" + zeros(300), "1" + zeros(300)},
        {"2^63 saturates in display", kTwo63, "9223372036854776000", "9223372036854775807"},
        {"-2^63", -kTwo63, "-9223372036854776000", "-9223372036854775808"},
        {"largest double below 2^63", 9223372036854774784.0, "9223372036854775000",
         "9223372036854774784"},
        {"first double above 2^63 uses shortest digits", 9223372036854777856.0,
         "9223372036854778000", "9223372036854778000"},
        {"2^64 uses 17 digits and zeros", kTwo64, "18446744073709552000", "18446744073709552000"},
        {"infinity", kInf, "inf", "inf"},
        {"negative infinity", -kInf, "-inf", "-inf"},
        {"not a number", kNaN, "NaN", "NaN"},
        {"digits on both sides", 123.456, "123.456", "123.456"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(format_shortest(row.x), row.shortest);
        EXPECT_EQ(format_display_number(row.x), row.display);
    }
}

// Both append forms write onto the end of the existing text.
TEST(FormatNumber, AppendsToExistingText) {
    std::string out = "x=";
    append_shortest(out, 0.25);
    out += ",";
    append_display_number(out, -7.0);
    EXPECT_EQ(out, "x=0.25,-7");
}

// parse_number must recover exactly the same double from the shortest text, including subnormals
// such as 1e-310 and 4.35e-320, where fewer bits of precision remain.
TEST(FormatNumber, ShortestTextReadsBackExactly) {
    // A spread of magnitudes and digit counts, including subnormals.
    for (double x : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-310, 4.35e-320, 123456789.123456789, 1e22,
                     5e-324, 1.7976931348623157e308, 0.30000000000000004}) {
        SCOPED_TRACE(x);
        const auto parsed = parse_number(format_shortest(x));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->value, x);
    }
}

// The shortest text by another road: the fewest significant digits whose
// correctly rounded scientific form reads back, written out positionally.
std::string reference_shortest(double x) {
    // Zero is answered directly, with its sign kept.
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    // This tries 1 to 17 significant digits (precision 0 to 16) and keeps the first form that
    // strtod reads back exactly. For 0.1, precision 0 gives "1e-01" and reads back at once.
    for (int precision = 0; precision < 17; ++precision) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*e", precision, std::fabs(x));
        if (std::strtod(text, nullptr) != std::fabs(x)) continue;
        std::string digits;
        const char* at = text;
        for (; *at != 'e'; ++at) {
            if (*at != '.') digits += *at;
        }
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        // point is the number of digits before the decimal point, the exponent plus one. For
        // 123.456 the exponent is 2, so point is 3, and for 0.1 it is 0.
        const long point = std::strtol(at + 1, nullptr, 10) + 1;
        const auto count = static_cast<long>(digits.size());
        std::string out = std::signbit(x) ? "-" : "";
        // With point at or below zero, everything is fraction: for 0.1, "0." plus no zeros plus
        // "1". With point at or above the digit count, zeros pad a whole number: 1e21 becomes "1"
        // and 21 zeros. Otherwise the point splits the digits.
        if (point <= 0) {
            out += "0." + zeros(static_cast<std::size_t>(-point)) + digits;
        } else if (point >= count) {
            out += digits + zeros(static_cast<std::size_t>(point - count));
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
                   digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    return "unreached";
}

// Each value is checked with both signs. The display form is compared only for non-integral
// values, because integral ones may legitimately print exact digits there.
TEST(FormatNumber, ShortCutsAgreeWithTheGeneralSearch) {
    // Whole numbers up to 2^53 and fractions of few decimals take short
    // roads; their edges and the values just past them take the long one.
    std::vector<double> values = {
        -0.0, 1e15, 4503599627370495.5, 9007199254740990.0, 9007199254740992.0,
        9007199254740994.0, 1e21, 1e22, 123456789012.25, 4294967295.5, 4294967295.75,
        4294967296.5, 4294967295.000001, 2147483647.999999, 0.000001, 0.0000015, 0.0000005,
        0.1 + 0.2, 1.0 / 3.0, 0.999999, 0.9999995, 0.9999999999, 1.000001, 1.0000005, 5e-7,
        1e-6 * 3, 49.9, 89.99, 249.99, 27.3, 1e-300, 2.5e-320};
    // i advances by 37 up to 200,000, and each step adds five values. Three are decimals with 2, 3
    // and 6 places. One lies just below 2^32 in steps of 1/64. The last is a large value ending in
    // .5.
    for (int i = 1; i <= 200'000; i += 37) {
        values.push_back(i / 100.0);
        values.push_back(i / 1000.0);
        values.push_back(i / 1e6);
        values.push_back(4294967296.0 - i / 64.0);
        values.push_back(i * 21474.83647 + 0.5);
    }
    // Scattered bit patterns in and around the short-fraction range.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 5'000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 give a uniform fraction in [0, 1). The ldexp call then
        // scales it by a power of two from 2^-40 to 2^39.
        const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
        values.push_back(std::ldexp(unit, static_cast<int>(state % 80) - 40));
    }
    for (double x : values) {
        for (double signed_x : {x, -x}) {
            SCOPED_TRACE(signed_x);
            ASSERT_EQ(format_shortest(signed_x), reference_shortest(signed_x));
            if (std::trunc(signed_x) != signed_x) {
                ASSERT_EQ(format_display_number(signed_x), reference_shortest(signed_x));
            }
        }
    }
}

// One conversion case: a double and its expected int64 and uint64 results.
struct SaturateRow {
    const char* what;
    double x;
    std::int64_t as_int64;
    std::uint64_t as_uint64;
};

// NaN becomes 0 in both conversions. Other values truncate toward zero and then clamp, so every
// negative value gives 0 as unsigned. 2^63 fits in uint64 but clamps in int64, and 2^64 is one
// past the uint64 maximum and clamps there.
TEST(Saturate, ConversionsNeverOverflow) {
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<SaturateRow> rows = {
        {"NaN", kNaN, 0, 0},
        {"infinity", kInf, i64_max, u64_max},
        {"negative infinity", -kInf, i64_min, 0},
        {"truncates toward zero", 1.9, 1, 1},
        {"negative truncates toward zero", -1.9, -1, 0},
        {"2^63", kTwo63, i64_max, 9223372036854775808ULL},
        {"-2^63", -kTwo63, i64_min, 0},
        {"2^64", kTwo64, i64_max, u64_max},
        {"just below 2^64", 18446744073709549568.0, i64_max, 18446744073709549568ULL},
        {"huge", 1e300, i64_max, u64_max},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(saturating_to_int64(row.x), row.as_int64);
        EXPECT_EQ(saturating_to_uint64(row.x), row.as_uint64);
    }
}

// One accepted input: the text, its expected value and the range it should report.
struct ParseRow {
    const char* text;
    double value;
    NumberRange range;
};

// Halves round to even. 2^53 + 1 lies midway between 2^53 and 2^53 + 2 and goes to 2^53, and 2^53
// + 3 goes up to 2^53 + 4. 3e-324 is above half of the smallest subnormal and rounds up to it,
// while 2e-324 is below half and underflows to 0. "0e999999" stays zero and in range, and
// exponents with 20 digits still resolve.
TEST(ParseNumber, AcceptedForms) {
    const std::vector<ParseRow> rows = {
        {"42", 42, NumberRange::InRange},
        {"+7", 7, NumberRange::InRange},
        {"-7", -7, NumberRange::InRange},
        {".5", 0.5, NumberRange::InRange},
        {"5.", 5, NumberRange::InRange},
        {"-.5", -0.5, NumberRange::InRange},
        {"007", 7, NumberRange::InRange},
        {"1e3", 1000, NumberRange::InRange},
        {"1E+3", 1000, NumberRange::InRange},
        {"2.5e-3", 0.0025, NumberRange::InRange},
        {"0.1", 0.1, NumberRange::InRange},
        {"9007199254740993", 9007199254740992.0, NumberRange::InRange},  // tie to even
        {"9007199254740995", 9007199254740996.0, NumberRange::InRange},  // tie to even
        {"1.7976931348623157e308", 1.7976931348623157e308, NumberRange::InRange},
        {"5e-324", 5e-324, NumberRange::InRange},
        {"3e-324", 5e-324, NumberRange::InRange},
        {"0e999999", 0, NumberRange::InRange},
        {"inf", kInf, NumberRange::InRange},
        {"-Infinity", -kInf, NumberRange::InRange},
        {"+INF", kInf, NumberRange::InRange},
        {"1e400", kInf, NumberRange::Overflow},
        {"-1e400", -kInf, NumberRange::Overflow},
        {"1.8e308", kInf, NumberRange::Overflow},
        {"1e99999999999999999999", kInf, NumberRange::Overflow},
        {"1e-400", 0, NumberRange::Underflow},
        {"2e-324", 0, NumberRange::Underflow},
        {"0.0001e-99999999999999999999", 0, NumberRange::Underflow},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_number(row.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->value, row.value);
        EXPECT_EQ(parsed->range, row.range);
    }
}

TEST(ParseNumber, SignOfZeroAndNaN) {
    // Underflow keeps the sign, so "-1e-400" gives negative zero.
    const auto negative_underflow = parse_number("-1e-400");
    ASSERT_TRUE(negative_underflow);
    EXPECT_TRUE(std::signbit(negative_underflow->value));
    EXPECT_EQ(negative_underflow->range, NumberRange::Underflow);
    // The nan word is accepted in any letter case and with either sign.
    for (const char* text : {"nan", "NaN", "-nAn", "+NAN"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_number(text);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(std::isnan(parsed->value));
    }
}

// Refused are an empty or sign-only text, a bare point, surrounding spaces, hex, digit separators
// and partial or extended words. So are nan with a payload, doubled signs, a fractional exponent,
// a non-ASCII digit and a trailing suffix.
TEST(ParseNumber, RefusedForms) {
    for (const char* text :
         {"", "+", "-", ".", "+.", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "1_000", "1,5",
          "infinit", "infinityy", "nan(1)", "--1", "+-1", "1e5.5", "1e--5", "\u0661", "in f",
          "1f"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_number(text));
    }
}

}  // namespace
}  // namespace zuv
