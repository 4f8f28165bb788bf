// Unicode services over ICU, with byte-wise paths for ASCII text.
#include "platform/unicode.hpp"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zuv::unicode {

namespace {

// A continuation byte has the form 10xxxxxx (0x80 to 0xBF); for example 0xA9 & 0xC0 is 0x80, so
// 0xA9 is one.
constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// The ASCII members of White_Space: TAB, LF, VT, FF, CR and space. Only the
// other members need a decoded character and ICU.
constexpr bool is_ascii_white_space(unsigned char byte) noexcept {
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

// Range the second byte of a sequence must lie in, by lead byte; the later
// bytes are plain continuation bytes. This excludes overlong forms,
// surrogates and values above U+10FFFF.
struct LeadInfo {
    std::size_t length;  // 0: the byte cannot start a sequence
    unsigned char second_low;
    unsigned char second_high;
};

// Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF get length 0. 0xE0 demands A0..BF next because E0
// 80..9F would encode a value below U+0800. 0xED stops at 9F because ED A0..BF would be the
// surrogates. 0xF4 stops at 8F to stay at or below U+10FFFF.
constexpr LeadInfo lead_info(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// `length` is the number of bytes the ill-formed unit takes, so callers step over the whole run at
// once.
constexpr Decoded ill_formed(std::size_t length) noexcept {
    return {REPLACEMENT_CHARACTER, length, false};
}

// Replaces every ill-formed run with U+FFFD so ICU only sees clean input.
std::string sanitized(std::string_view text) {
    std::string clean;
    clean.reserve(text.size() + 8);
    for (std::size_t at = 0; at < text.size();) {
        // With `at` inside the text the decoded length is at least 1, so the loop always advances.
        // For example, "a\xE2\x82" ends in one ill-formed unit of two bytes and gives a single
        // U+FFFD.
        const Decoded ch = decode_utf8(text, at);
        if (ch.valid) {
            clean.append(text.substr(at, ch.length));
        } else {
            append_utf8(clean, REPLACEMENT_CHARACTER);
        }
        at += ch.length;
    }
    return clean;
}

// Called only for pure ASCII text, where mapping A-Z and a-z byte by byte is the full case
// mapping.
std::string ascii_mapped(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

using Utf8CaseFunction = int32_t (*)(const char*, uint32_t, const char*, int32_t, char*, int32_t,
                                     icu::Edits*, UErrorCode&);

// Runs an ICU UTF-8 case mapping with the root locale, growing the output
// once when the first guess is too small.
std::string icu_mapped(std::string_view text, Utf8CaseFunction map) {
    // Keeps the source length and the first output guess within the int32_t lengths ICU takes.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
        throw std::length_error("text too long for case mapping");
    }
    const auto source_length = static_cast<int32_t>(text.size());
    // The first guess is a quarter more plus 16 bytes: 100 input bytes get a 141-byte buffer.
    std::string out(text.size() + text.size() / 4 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale is the root locale, options are 0, and no edits are recorded. On
        // overflow ICU still reports the length it needs.
        const int32_t needed = map("", 0, text.data(), source_length, out.data(),
                                   static_cast<int32_t>(out.size()), nullptr, status);
        // Only the first overflow is retried, with exactly the reported size. An overflow on the
        // second pass falls through to the failure below.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && needed > 0) {
            out.assign(static_cast<std::size_t>(needed), '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(status));
        }
        // Cuts the buffer down to the bytes ICU wrote.
        out.resize(static_cast<std::size_t>(needed));
        return out;
    }
    throw std::runtime_error("case mapping failed: output size changed between passes");
}

std::string case_mapped(std::string_view text, bool upper) {
    // ASCII needs neither sanitizing nor ICU. Ill-formed text is cleaned first, so ICU only ever
    // sees well-formed UTF-8.
    if (is_ascii(text)) return ascii_mapped(text, upper);
    const Utf8CaseFunction map = upper ? static_cast<Utf8CaseFunction>(&icu::CaseMap::utf8ToUpper)
                                       : static_cast<Utf8CaseFunction>(&icu::CaseMap::utf8ToLower);
    if (!is_valid_utf8(text)) return icu_mapped(sanitized(text), map);
    return icu_mapped(text, map);
}

}  // namespace

Decoded decode_utf8(std::string_view text, std::size_t offset) noexcept {
    if (offset >= text.size()) return {REPLACEMENT_CHARACTER, 0, false};
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (lead < 0x80) return {lead, 1, true};
    const LeadInfo info = lead_info(lead);
    if (info.length == 0) return ill_formed(1);
    const std::size_t available = text.size() - offset;
    // The lead keeps its payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For "é" (C3 A9):
    // 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t code_point = lead & (0xFF >> (info.length + 1));
    // A sequence broken off early is one ill-formed unit as long as the
    // bytes up to the break could still have been a valid sequence.
    for (std::size_t i = 1; i < info.length; ++i) {
        // `i` bytes have been taken so far. For "E0 9F" the second byte falls outside A0..BF, so
        // only the lead is consumed and 0x9F is read again on its own.
        if (i >= available) return ill_formed(i);
        const auto byte = static_cast<unsigned char>(text[offset + i]);
        const bool fits = i == 1 ? (byte >= info.second_low && byte <= info.second_high)
                                 : is_continuation(byte);
        if (!fits) return ill_formed(i);
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    return {code_point, info.length, true};
}

// Walks back over at most three continuation bytes, since a sequence has at most four bytes. It
// then accepts the start only if decoding from there ends exactly at `offset`; otherwise the byte
// just before `offset` is its own unit.
std::size_t previous_char_start(std::string_view text, std::size_t offset) noexcept {
    if (offset == 0) return 0;
    if (offset > text.size()) offset = text.size();
    std::size_t candidate = offset - 1;
    for (int steps = 0; steps < 3 && candidate > 0 &&
                        is_continuation(static_cast<unsigned char>(text[candidate]));
         ++steps) {
        --candidate;
    }
    // For "a\xA9" at offset 2 the walk reaches 0, but 'a' decodes to one byte and 1 is not 2, so
    // the result is 1. For "aé" at offset 3 the walk reaches 1, and C3 A9 spans exactly 2 bytes,
    // so the result is 1.
    if (decode_utf8(text, candidate).length == offset - candidate) return candidate;
    return offset - 1;
}

void append_utf8(std::string& out, char32_t code_point) {
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
        code_point = REPLACEMENT_CHARACTER;
    }
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        // U+20AC gives E2 82 AC: 0xE0|2, then 0x80|((0x20AC>>6)&0x3F), then 0x80|0x2C.
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_ascii(std::string_view text) noexcept {
    std::size_t i = 0;
    // Tests eight bytes per step; the 0x80 bit of every byte is in the mask, so byte order does
    // not matter. memcpy avoids unaligned loads.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        // ASCII bytes are always well-formed, so they skip the decoder.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const Decoded ch = decode_utf8(text, at);
        if (!ch.valid) return false;
        at += ch.length;
    }
    return true;
}

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        // Each ill-formed run decodes with a length of at least 1 and so counts as one character.
        at += static_cast<unsigned char>(text[at]) < 0x80 ? 1 : decode_utf8(text, at).length;
    }
    return count;
}

std::size_t utf16_length(std::string_view text) noexcept {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            ++units;
            continue;
        }
        const Decoded ch = decode_utf8(text, at);
        // Only four-byte sequences reach 0x10000 and take a surrogate pair. An ill-formed run
        // decodes as U+FFFD and counts as one unit.
        units += ch.code_point >= 0x10000 ? 2 : 1;
        at += ch.length;
    }
    return units;
}

std::string to_upper(std::string_view text) { return case_mapped(text, true); }
std::string to_lower(std::string_view text) { return case_mapped(text, false); }

bool is_white_space(char32_t code_point) noexcept {
    // Code points below 0x80 are answered by the byte test alone, without calling ICU.
    if (code_point < 0x80) return is_ascii_white_space(static_cast<unsigned char>(code_point));
    return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

bool is_grapheme_extend(char32_t code_point) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_GRAPHEME_EXTEND) != 0;
}

bool is_printable(char32_t code_point) noexcept {
    // 0x21 to 0x7E never reach ICU. Without this line the space would fall into Zs and be refused;
    // controls below 0x20 and 0x7F go to ICU as Cc.
    if (code_point == 0x20) return true;
    if (code_point > 0x20 && code_point < 0x7F) return true;
    switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

namespace {

// The general steps of trimming, from the first byte that is not ASCII on:
// they decode characters and ask ICU. Kept out of line so that the ASCII
// loops around them stay small.
[[gnu::noinline]] std::size_t white_space_prefix(std::string_view text,
                                                 std::size_t start) noexcept {
    // Stops at the first character that is not White_Space, and also at an ill-formed byte, which
    // counts as content.
    while (start < text.size()) {
        const auto byte = static_cast<unsigned char>(text[start]);
        if (byte < 0x80) {
            if (!is_ascii_white_space(byte)) break;
            ++start;
            continue;
        }
        const Decoded ch = decode_utf8(text, start);
        if (!ch.valid || !is_white_space(ch.code_point)) break;
        start += ch.length;
    }
    return start;
}

[[gnu::noinline]] std::size_t white_space_suffix(std::string_view text, std::size_t end) noexcept {
    while (end > 0) {
        // An ASCII byte is a whole character, never the tail of a longer one.
        const auto byte = static_cast<unsigned char>(text[end - 1]);
        if (byte < 0x80) {
            if (!is_ascii_white_space(byte)) break;
            --end;
            continue;
        }
        // decode_utf8 sees the whole text, so a character starting at `start` could reach past
        // `end`. The check on the next line refuses such a character, as well as an ill-formed
        // byte, as not white space.
        const std::size_t start = previous_char_start(text, end);
        const Decoded ch = decode_utf8(text, start);
        if (!ch.valid || start + ch.length != end || !is_white_space(ch.code_point)) break;
        end = start;
    }
    return end;
}

// Where the text is left after White_Space at its start is skipped.
std::size_t content_start(std::string_view text) noexcept {
    std::size_t start = 0;
    while (start < text.size() && is_ascii_white_space(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    if (start < text.size() && static_cast<unsigned char>(text[start]) >= 0x80) {
        return white_space_prefix(text, start);
    }
    return start;
}

// Where the text ends once White_Space at its end is dropped.
std::size_t content_end(std::string_view text) noexcept {
    // Mirrors content_start from the back. Any ASCII byte is a whole character, so stepping back
    // one byte at a time is exact.
    std::size_t end = text.size();
    while (end > 0 && is_ascii_white_space(static_cast<unsigned char>(text[end - 1]))) --end;
    if (end > 0 && static_cast<unsigned char>(text[end - 1]) >= 0x80) {
        return white_space_suffix(text, end);
    }
    return end;
}

}  // namespace

std::string_view trim_start(std::string_view text) noexcept {
    const std::size_t start = content_start(text);
    return {text.data() + start, text.size() - start};
}

std::string_view trim_end(std::string_view text) noexcept { return {text.data(), content_end(text)}; }

std::string_view detail::trim_general(std::string_view text) noexcept {
    // The end is sought within `rest`, so a text made only of white space comes out empty.
    const std::string_view rest = text.substr(content_start(text));
    return rest.substr(0, content_end(rest));
}

bool to_utf16(std::string_view text, std::u16string& units) {
    // ICU's U8_NEXT indexes with int32_t.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    // Never more units than bytes. Prompt texts are nearly all ASCII: its
    // runs are widened here, 16 bytes at a time, and only the rest goes
    // through ICU's decoder, which refuses every ill-formed sequence.
    units.resize(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    char16_t* out = units.data();
    int32_t read = 0;
    int32_t written = 0;
    while (read < length) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        while (length - read >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + read));
            // movemask gathers the top bit of all 16 bytes, so zero means the whole block is
            // ASCII. Otherwise the bytes go one by one from here.
            if (_mm_movemask_epi8(block) != 0) break;
            // Interleaving with zero bytes widens each byte to a char16_t on this little-endian
            // target: the low half gives units 0 to 7 and the high half gives units 8 to 15.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written),
                             _mm_unpacklo_epi8(block, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written + 8),
                             _mm_unpackhi_epi8(block, zero));
            read += 16;
            written += 16;
        }
        if (read == length) break;
#endif
        if (bytes[read] < 0x80) {
            out[written++] = bytes[read++];
            continue;
        }
        UChar32 code_point = 0;
        // U8_NEXT advances `read` past the sequence and gives a negative code point for any
        // ill-formed one. U16_APPEND_UNSAFE writes 1 or 2 units without a bounds check, which the
        // size bound above makes room for.
        U8_NEXT(bytes, read, length, code_point);
        if (code_point < 0) return false;
        U16_APPEND_UNSAFE(out, written, code_point);
    }
    units.resize(static_cast<std::size_t>(written));
    return true;
}

}  // namespace zuv::unicode
