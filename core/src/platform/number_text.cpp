// Float text in both directions. The digits come from the standard
// library's round-trip conversions, or for whole numbers and short fractions
// from integer conversions that give the same digits; this file lays them
// out and checks the grammar, so the results are exact and locale-free.
#include "platform/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace zuv {

namespace {

constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

// Shortest digits of a finite, non-negative x as (digits, exponent), where x
// equals 0.d1d2...dn times 10 to the exponent.
struct Digits {
    std::array<char, 32> buffer{};
    std::size_t count = 0;
    long point = 0;  // digits before the decimal point; may be <= 0 or > count
};

Digits shortest_digits(double magnitude) {
    std::array<char, 40> text{};
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                         std::chars_format::scientific);
    if (ec != std::errc{}) throw std::logic_error("to_chars failed on a finite double");
    // Layout is d[.ddd]e(+|-)xx.
    Digits digits;
    const char* at = text.data();
    for (; at != end && *at != 'e'; ++at) {
        if (*at != '.') digits.buffer[digits.count++] = *at;
    }
    long exponent = 0;
    std::from_chars(at + 1 + (at[1] == '+' ? 1 : 0), end, exponent);
    digits.point = exponent + 1;
    return digits;
}

void append_positional(std::string& out, const Digits& digits) {
    const std::string_view significant(digits.buffer.data(), digits.count);
    const auto count = static_cast<long>(digits.count);
    if (digits.point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-digits.point), '0');
        out.append(significant);
    } else if (digits.point >= count) {
        out.append(significant);
        out.append(static_cast<std::size_t>(digits.point - count), '0');
    } else {
        const auto split = static_cast<std::size_t>(digits.point);
        out.append(significant.substr(0, split));
        out.push_back('.');
        out.append(significant.substr(split));
    }
}

// Whole magnitudes up to 2^53: every integer there is a double, so the
// shortest digits are the integer's own and no search is needed.
constexpr double TWO_POW_53 = 9007199254740992.0;

bool append_whole(std::string& out, double magnitude) {
    if (magnitude > TWO_POW_53 || std::trunc(magnitude) != magnitude) return false;
    std::array<char, 20> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(),
                                         static_cast<std::uint64_t>(magnitude));
    (void)ec;  // 20 bytes hold any 64-bit integer
    out.append(digits.data(), end);
    return true;
}

// Fractions with at most six decimals (prices, quantities, ratios) are
// written from their scaled integer. Below 2^32 the spacing of doubles is
// at most 2^-21, under half of 10^-6, so for each count k of decimals at
// most one k-decimal number reads back as the magnitude, and the scaled
// product rounds to it whenever it exists (the product is exact to a
// quarter). The first k that reads back is then the shortest form, as the
// general search would find it. False when no k up to six reads back.
constexpr double SHORT_FRACTION_BOUND = 4294967296.0;  // 2^32
constexpr std::array<double, 7> POWERS_OF_TEN = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
constexpr std::array<std::uint64_t, 7> INTEGER_POWERS_OF_TEN = {1,      10,      100,    1000,
                                                                10'000, 100'000, 1'000'000};

bool append_short_fraction(std::string& out, double magnitude) {
    if (!(magnitude < SHORT_FRACTION_BOUND)) return false;
    for (std::size_t k = 1; k < POWERS_OF_TEN.size(); ++k) {
        const auto scaled = static_cast<std::uint64_t>(magnitude * POWERS_OF_TEN[k] + 0.5);
        if (static_cast<double>(scaled) / POWERS_OF_TEN[k] != magnitude) continue;
        std::array<char, 24> text{};
        char* at = std::to_chars(text.data(), text.data() + text.size(),
                                 scaled / INTEGER_POWERS_OF_TEN[k])
                       .ptr;
        *at++ = '.';
        // The decimals, zero-filled to k places.
        std::uint64_t fraction = scaled % INTEGER_POWERS_OF_TEN[k];
        for (std::size_t place = k; place-- > 0; fraction /= 10) {
            at[place] = static_cast<char>('0' + fraction % 10);
        }
        out.append(text.data(), at + k);
        return true;
    }
    return false;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) noexcept {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// The shape of a decimal text, found while checking the grammar: enough to
// tell an overflow from an underflow when the conversion reports a range
// error.
struct DecimalShape {
    bool has_nonzero_digit = false;
    long long magnitude_order = 0;  // decimal order of the first non-zero digit
};

constexpr long long EXPONENT_CLAMP = 1'000'000'000;

// decimal := mantissa exponent?
// mantissa:= digit+ ("." digit*)? | "." digit+
// exponent:= ("e" | "E") sign? digit+
std::optional<DecimalShape> check_decimal(std::string_view text) {
    DecimalShape shape;
    std::size_t at = 0;
    long long integer_digits_after_first_nonzero = -1;
    long long fraction_index = 0;
    std::size_t digit_count = 0;
    for (; at < text.size() && is_digit(text[at]); ++at, ++digit_count) {
        if (shape.has_nonzero_digit) {
            ++integer_digits_after_first_nonzero;
        } else if (text[at] != '0') {
            shape.has_nonzero_digit = true;
            integer_digits_after_first_nonzero = 0;
        }
    }
    if (shape.has_nonzero_digit) shape.magnitude_order = integer_digits_after_first_nonzero;
    if (at < text.size() && text[at] == '.') {
        for (++at; at < text.size() && is_digit(text[at]); ++at, ++digit_count, ++fraction_index) {
            if (!shape.has_nonzero_digit && text[at] != '0') {
                shape.has_nonzero_digit = true;
                shape.magnitude_order = -(fraction_index + 1);
            }
        }
    }
    if (digit_count == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
        if (at == text.size() || !is_digit(text[at])) return std::nullopt;
        long long exponent = 0;
        for (; at < text.size() && is_digit(text[at]); ++at) {
            if (exponent < EXPONENT_CLAMP) exponent = exponent * 10 + (text[at] - '0');
        }
        shape.magnitude_order += negative ? -exponent : exponent;
    }
    if (at != text.size()) return std::nullopt;
    return shape;
}

}  // namespace

void append_shortest(std::string& out, double x) {
    if (std::isnan(x)) {
        out.append("NaN");
        return;
    }
    if (std::signbit(x)) out.push_back('-');
    if (std::isinf(x)) {
        out.append("inf");
        return;
    }
    const double magnitude = std::fabs(x);
    if (append_whole(out, magnitude) || append_short_fraction(out, magnitude)) return;
    append_positional(out, shortest_digits(magnitude));
}

std::string format_shortest(double x) {
    std::string out;
    append_shortest(out, x);
    return out;
}

void append_display_number(std::string& out, double x) {
    if (!std::isfinite(x) || std::trunc(x) != x || std::fabs(x) > TWO_POW_63) {
        append_shortest(out, x);
        return;
    }
    std::array<char, 24> digits{};
    const auto [end, ec] =
        std::to_chars(digits.data(), digits.data() + digits.size(), saturating_to_int64(x));
    (void)ec;  // 24 bytes always hold an int64
    out.append(digits.data(), end);
}

std::string format_display_number(double x) {
    std::string out;
    append_display_number(out, x);
    return out;
}

std::int64_t saturating_to_int64(double x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= TWO_POW_63) return std::numeric_limits<std::int64_t>::max();
    if (x <= -TWO_POW_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::uint64_t saturating_to_uint64(double x) noexcept {
    if (std::isnan(x) || x <= 0) return 0;
    if (x >= TWO_POW_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

std::optional<ParsedNumber> parse_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        return ParsedNumber{sign * std::numeric_limits<double>::infinity(), NumberRange::InRange};
    }
    if (equals_ignoring_case(text, "nan")) {
        return ParsedNumber{std::numeric_limits<double>::quiet_NaN(), NumberRange::InRange};
    }
    const auto shape = check_decimal(text);
    if (!shape) return std::nullopt;

    double magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude,
                                           std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        if (shape->magnitude_order > 0) {
            return ParsedNumber{sign * std::numeric_limits<double>::infinity(), NumberRange::Overflow};
        }
        return ParsedNumber{sign * 0.0, NumberRange::Underflow};
    }
    if (ec != std::errc{} || end != text.data() + text.size()) {
        throw std::logic_error("from_chars refused a checked decimal text");
    }
    return ParsedNumber{sign * magnitude, NumberRange::InRange};
}

}  // namespace zuv
