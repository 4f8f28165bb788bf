// Display sanitising. Every unsafe character has a fixed UTF-8 spelling, so
// both operations match byte patterns; in valid UTF-8 the lead bytes they
// look for never occur inside another character, so a byte walk finds the
// same characters as a walk over decoded code points. Bytes of malformed
// sequences are copied as they stand.
#include "display.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace zuv {
namespace {

struct Unsafe {
    char32_t code_point;
    std::size_t bytes;
};

std::uint8_t byte_at(std::string_view text, std::size_t index) {
    return index < text.size() ? static_cast<std::uint8_t>(text[index]) : 0;
}

// Bytes that can begin an unsafe character: controls, DEL, and the lead
// bytes of C1 controls (0xC2), U+061C (0xD8), U+200E..U+2069 (0xE2) and
// U+FEFF (0xEF).
bool may_start_unsafe(std::uint8_t byte) {
    return byte < 0x20 || byte == 0x7F || byte == 0xC2 || byte == 0xD8 || byte == 0xE2 ||
           byte == 0xEF;
}

// The multi-byte unsafe character starting at `index`, if any. One-byte
// controls are matched by the callers, whose rules for TAB and LF differ.
std::optional<Unsafe> multibyte_unsafe_at(std::string_view text, std::size_t index) {
    const std::uint8_t lead = byte_at(text, index);
    const std::uint8_t second = byte_at(text, index + 1);
    if (lead == 0xC2 && second >= 0x80 && second <= 0x9F) return Unsafe{second, 2};
    if (lead == 0xD8 && second == 0x9C) return Unsafe{0x061C, 2};
    const std::uint8_t third = byte_at(text, index + 2);
    if (lead == 0xE2 && second == 0x80) {
        if (third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE)) {
            return Unsafe{static_cast<char32_t>(0x2000 + (third - 0x80)), 3};
        }
    }
    if (lead == 0xE2 && second == 0x81 && third >= 0xA6 && third <= 0xA9) {
        return Unsafe{static_cast<char32_t>(0x2040 + (third - 0x80)), 3};
    }
    if (lead == 0xEF && second == 0xBB && third == 0xBF) return Unsafe{0xFEFF, 3};
    return std::nullopt;
}

std::optional<Unsafe> display_unsafe_at(std::string_view text, std::size_t index) {
    const std::uint8_t byte = byte_at(text, index);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return Unsafe{byte, 1};
    return multibyte_unsafe_at(text, index);
}

// Walks `text` from `from` (the first byte the quick scan flagged) and tells
// whether an unsafe character is there.
bool has_display_unsafe(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (may_start_unsafe(byte_at(text, i)) && display_unsafe_at(text, i)) return true;
    }
    return false;
}

std::size_t first_candidate(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (may_start_unsafe(static_cast<std::uint8_t>(text[i]))) return i;
    }
    return text.size();
}

void append_escape(std::string& out, char32_t code_point) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(code_point >> shift) & 0xF];
}

std::string escaped(std::string_view text, std::size_t from, std::size_t unsafe_count) {
    std::string out;
    out.reserve(text.size() + 5 * unsafe_count);
    out.append(text.substr(0, from));
    for (std::size_t i = from; i < text.size();) {
        if (auto unsafe = display_unsafe_at(text, i)) {
            append_escape(out, unsafe->code_point);
            i += unsafe->bytes;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::size_t count_display_unsafe(std::string_view text, std::size_t from) {
    std::size_t count = 0;
    for (std::size_t i = from; i < text.size();) {
        if (auto unsafe = display_unsafe_at(text, i)) {
            ++count;
            i += unsafe->bytes;
        } else {
            ++i;
        }
    }
    return count;
}

// The substitute of a character in a neutralised source, of the same byte
// length as the character; empty when the character stays.
std::string_view substitute_at(std::string_view text, std::size_t index, std::size_t& bytes) {
    const std::uint8_t byte = byte_at(text, index);
    bytes = 1;
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) return "?";
    if (auto unsafe = multibyte_unsafe_at(text, index)) {
        bytes = unsafe->bytes;
        return unsafe->bytes == 2 ? std::string_view("\xC2\xA0") : std::string_view("\xEF\xBF\xBD");
    }
    return {};
}

bool has_substitute(std::string_view text) {
    std::size_t bytes = 0;
    for (std::size_t i = first_candidate(text); i < text.size(); ++i) {
        if (may_start_unsafe(byte_at(text, i)) && !substitute_at(text, i, bytes).empty()) {
            return true;
        }
    }
    return false;
}

std::string neutralized(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bytes = 1;
        const std::string_view substitute = substitute_at(text, i, bytes);
        if (substitute.empty()) {
            out += text[i];
        } else {
            out += substitute;
        }
        i += bytes;
    }
    return out;
}

}  // namespace

bool is_display_safe(std::string_view text) {
    const std::size_t from = first_candidate(text);
    return from == text.size() || !has_display_unsafe(text, from);
}

std::string escape_for_display(std::string text) {
    const std::size_t from = first_candidate(text);
    if (from == text.size()) return text;
    const std::size_t unsafe_count = count_display_unsafe(text, from);
    if (unsafe_count == 0) return text;
    return escaped(text, from, unsafe_count);
}

SourceText neutralize_source_for_render(std::string_view name, std::string_view text) {
    SourceText source{escape_for_display(std::string(name)), {},
                      reinterpret_cast<std::uintptr_t>(text.data())};
    if (!has_substitute(text)) {
        source.text.assign(text);
        return source;
    }
    source.text = neutralized(text);
    // Spans and caret columns are byte offsets into the original text.
    if (source.text.size() != text.size()) {
        throw std::logic_error(
            "neutralize_source_for_render changed the byte length of the source: every span "
            "offset and caret column after the first substitution would be shifted");
    }
    return source;
}

}  // namespace zuv
