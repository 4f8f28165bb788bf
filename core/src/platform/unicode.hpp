// Unicode services of the core: UTF-8 decoding, case mapping, the character
// properties the builtins and the result classes ask about, UTF-16 counting
// for source-map columns, and White_Space trimming.
//
// Case mapping and the properties come from ICU, always with the root locale
// (""), so no result depends on the environment. Every function accepts any
// byte sequence: a byte that does not start a well-formed UTF-8 sequence is
// read as U+FFFD covering the longest ill-formed prefix there, and never
// reads past the end of the text. ASCII text takes byte-wise fast paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zuv::unicode {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One character read from a UTF-8 text.
struct Decoded {
    char32_t code_point;  // REPLACEMENT_CHARACTER when ill-formed
    std::size_t length;   // bytes consumed, at least 1 (0 only at the end)
    bool valid;           // false when the bytes were ill-formed
};

// Reads the character starting at byte `offset`; at or past the end it
// returns {REPLACEMENT_CHARACTER, 0, false}.
Decoded decode_utf8(std::string_view text, std::size_t offset) noexcept;

// Byte offset where the character that ends at `offset` starts (the offset
// of the previous character); 0 for offset 0.
std::size_t previous_char_start(std::string_view text, std::size_t offset) noexcept;

// Appends the UTF-8 form of `code_point` (surrogates and values above
// U+10FFFF are written as U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

bool is_ascii(std::string_view text) noexcept;

// Writes the UTF-16 code units of `text` (a surrogate pair above U+FFFF)
// into `units`, resized to them; its capacity is kept, so a caller can reuse
// one buffer. False, with `units` unspecified, when `text` is not well-formed
// UTF-8 (a stray or missing continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF) or longer than 2^31 - 1 bytes.
bool to_utf16(std::string_view text, std::u16string& units);
bool is_valid_utf8(std::string_view text) noexcept;

// Number of characters (Unicode scalar values; each ill-formed run counts as
// one) and number of UTF-16 code units the text takes.
std::size_t count_chars(std::string_view text) noexcept;
std::size_t utf16_length(std::string_view text) noexcept;

// Full default case mapping (one character may become several, ß -> SS);
// `to_lower` applies the final-sigma rule. Ill-formed bytes come out as
// U+FFFD.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// Character properties.
bool is_white_space(char32_t code_point) noexcept;     // White_Space, 25 code points
bool is_grapheme_extend(char32_t code_point) noexcept;  // Grapheme_Extend
// False for the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except
// that U+0020 is printable.
bool is_printable(char32_t code_point) noexcept;

// Removes White_Space characters at both ends (`trim`, below), at the start
// or at the end. The result is a view into `text`.
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

namespace detail {

// A printable ASCII byte other than space: never White_Space, never part of
// a longer character.
constexpr bool is_plain_ascii(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x80;
}

std::string_view trim_general(std::string_view text) noexcept;

}  // namespace detail

// The parser trims many texts that are trimmed already; a glance at their
// two ends settles those without a call.
inline std::string_view trim(std::string_view text) noexcept {
    if (text.empty() ||
        (detail::is_plain_ascii(text.front()) && detail::is_plain_ascii(text.back()))) {
        return text;
    }
    return detail::trim_general(text);
}

}  // namespace zuv::unicode
