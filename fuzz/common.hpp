// Helpers shared by the fuzz targets: shaping the fuzzer's bytes into the
// inputs the core is given, and checking the promises the core makes about
// its results. A broken promise ends the run with a report on standard error
// and an abort, which libFuzzer records as a crash with the input saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "display.hpp"
#include "error.hpp"

namespace zuv::fuzz {

[[noreturn]] inline void broken(const char* file, int line, const char* what,
                                std::string_view detail) {
    std::fprintf(stderr, "\n%s:%d: broken promise: %s\n", file, line, what);
    if (!detail.empty())
        std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// FUZZ_CHECK(condition, what[, detail]): `detail` is any text worth showing.
#define FUZZ_CHECK(condition, what, ...)                                            \
    do {                                                                            \
        if (!(condition))                                                           \
            ::zuv::fuzz::broken(__FILE__, __LINE__, what, ::std::string_view{__VA_ARGS__}); \
    } while (false)

// The byte length of the well-formed UTF-8 sequence starting at `at`, or 0
// (overlong forms, surrogates and values above U+10FFFF are ill-formed).
// Written here rather than taken from the core so that the checks below do
// not trust the code they check.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

inline bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Texts reach the core from Python `str` objects and from files checked for
// UTF-8, so they are always well-formed. Rather than discard the many
// mutations that break a sequence, each ill-formed byte becomes "?".
inline std::string repair_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, at);
        if (length == 0) {
            text.push_back('?');
            ++at;
        } else {
            text.append(bytes.substr(at, length));
            at += length;
        }
    }
    return text;
}

// True when `at` does not fall inside a UTF-8 sequence of `text`.
inline bool is_char_boundary(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at == text.size();
    return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// A multi-part input: the parts are separated by lines holding only "=====".
// A compact format that stays readable in the seed files and that the
// fuzzer can produce from its dictionary.
inline constexpr std::string_view PART_SEPARATOR = "\n=====\n";

inline std::vector<std::string_view> split_parts(std::string_view input, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        const std::size_t at = input.find(PART_SEPARATOR);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + PART_SEPARATOR.size());
    }
    parts.push_back(input);
    return parts;
}

// What every error must allow: its code, message and help render, escaping
// makes them display-safe, and an attached source covers the span.
inline void check_error(const CompileError& error) {
    FUZZ_CHECK(error_code(error.kind).starts_with("zuv::"), "error code without zuv:: prefix");
    const std::string message = escape_for_display(error_message(error));
    FUZZ_CHECK(is_display_safe(message), "escaped message is not display-safe", message);
    if (const auto help = error_help(error)) {
        const std::string shown = escape_for_display(*help);
        FUZZ_CHECK(is_display_safe(shown), "escaped help is not display-safe", shown);
    }
    if (error.span && error.span->source) {
        const SourceSpan& span = *error.span;
        const std::string_view text = span.source->text;
        FUZZ_CHECK(span.offset <= text.size() && span.length <= text.size() - span.offset,
                   "span with attached source lies outside it", message);
        FUZZ_CHECK(is_char_boundary(text, span.offset) &&
                       is_char_boundary(text, span.offset + span.length),
                   "span with attached source splits a character", message);
    }
}

}  // namespace zuv::fuzz
