// Text forms of 64-bit floats: the shortest positional form that reads back
// as the same value (used by number display, the builtins and the JSON
// writer), the display form of template numbers, and the reader of decimal
// number text behind the builtin `number`.
//
// Digits come from std::to_chars (shortest round trip; integer conversions
// where they give the same digits more cheaply) and std::from_chars
// (correctly rounded, ties to even); nothing depends on the C locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuv {

// Shortest digits that read back as `x`, laid out positionally with no
// exponent (zeros fill up to the decimal point): 0.1, 0.0000001, 1 followed
// by 21 zeros for 1e21, 5 for 5.0, -2.5. Negative zero is "-0"; the special
// values are "inf", "-inf" and "NaN".
std::string format_shortest(double x);
void append_shortest(std::string& out, double x);

// Display form of a template number: a finite integral value of magnitude at
// most 2^63 prints as the signed 64-bit integer it truncates to with
// saturation (2^63 prints as 9223372036854775807, -0 as 0); every other value
// prints as `format_shortest`.
std::string format_display_number(double x);
void append_display_number(std::string& out, double x);

// Truncating conversions that saturate instead of overflowing: NaN gives 0,
// values beyond the range give the nearest bound.
std::int64_t saturating_to_int64(double x) noexcept;
std::uint64_t saturating_to_uint64(double x) noexcept;

// How a parsed decimal magnitude fitted a 64-bit float.
enum class NumberRange : std::uint8_t {
    InRange,    // the nearest float (also for the words inf and nan)
    Overflow,   // too large: value is an infinity of the text's sign
    Underflow,  // non-zero digits too small: value is a zero of the text's sign
};

struct ParsedNumber {
    double value;
    NumberRange range;
};

// number := sign? ( word | decimal )
// word    := "inf" | "infinity" | "nan"          (any letter case)
// decimal := mantissa exponent?
// mantissa:= digit+ ("." digit*)? | "." digit+
// exponent:= ("e" | "E") sign? digit+
// sign    := "+" | "-"
// The whole text must match: no white space, no other characters. Returns
// nothing when it does not.
std::optional<ParsedNumber> parse_number(std::string_view text);

}  // namespace zuv
