// Quoted forms, error positions and the unknown-rule warning.

#include "text_forms.hpp"

#include <algorithm>
#include <cstdio>

#include "display.hpp"
#include "platform/unicode.hpp"

namespace zuv::py {
namespace {

void append_escape(std::string& out, char32_t code_point) {
    char digits[16];
    int written =
        std::snprintf(digits, sizeof digits, "\\u{%x}", static_cast<unsigned>(code_point));
    // snprintf's count leaves out the NUL, so only the escape text is appended.
    out.append(digits, static_cast<std::size_t>(written));
}

// bytes is the character's own UTF-8 encoding. When no escape is needed it is copied unchanged, so
// printable non-ASCII text keeps its original bytes.
void append_quoted_char(std::string& out, std::string_view bytes, char32_t code_point) {
    switch (code_point) {
        case '\\': out += "\\\\"; return;
        case '"': out += "\\\""; return;
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case '\0': out += "\\0"; return;
        default: break;
    }
    if (unicode::is_grapheme_extend(code_point) || !unicode::is_printable(code_point)) {
        append_escape(out, code_point);
    } else {
        out.append(bytes);
    }
}

// items is any indexable sequence of strings; here it is both the sorted vector and
// lint::KNOWN_LINT_RULES. Entries are separated by ", " and wrapped in single quotes only when
// quoted is true.
void append_joined(std::string& out, const auto& items, bool quoted) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        if (quoted) out += '\'';
        out += items[i];
        if (quoted) out += '\'';
    }
}

}  // namespace

// Walks the text one decoded character at a time. Each step appends either an escape or the
// character's own bytes, then advances by the decoded length. The reserve covers the text plus its
// two quotes; escapes grow the string past that.
std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        unicode::Decoded ch = unicode::decode_utf8(text, at);
        append_quoted_char(out, text.substr(at, ch.length), ch.code_point);
        at += ch.length;
    }
    out += '"';
    return out;
}

// Each item goes through debug_quote. An empty vector gives "[]", and {"a", "b\n"} gives ["a",
// "b\n"] with the newline escaped.
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(items[i]);
    }
    out += ']';
    return out;
}

std::optional<LineColumn> line_column_at(std::string_view text, std::uint64_t offset) noexcept {
    // An offset equal to the text size is accepted; it is the position just past the last
    // character.
    if (offset > text.size()) return std::nullopt;
    auto end = static_cast<std::size_t>(offset);
    // A byte of the form 10xxxxxx is a UTF-8 continuation byte, so the offset would split a
    // character. Offset 1 into the two-byte é yields nothing.
    if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        return std::nullopt;
    }
    std::string_view before = text.substr(0, end);
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t at = before.find('\n'); at != std::string_view::npos;
         at = before.find('\n', at + 1)) {
        ++line;
        line_start = at + 1;
    }
    return LineColumn{line, unicode::count_chars(before.substr(line_start)) + 1};
}

std::optional<std::string> unknown_rules_warning(const lint::RuleConfig& config) {
    std::vector<std::string> unknown;
    auto next = config.cbegin();
    // Ids are gathered from next_unknown_rule_name until it gives an empty value.
    while (auto id = lint::next_unknown_rule_name(next, config.cend())) {
        unknown.push_back(std::move(*id));
    }
    // No warning at all when every configured id is known.
    if (unknown.empty()) return std::nullopt;
    // Byte order, whatever order the configuration map keeps.
    std::sort(unknown.begin(), unknown.end());
    // Escaping comes after sorting, so the order is that of the raw ids.
    for (std::string& id : unknown) id = escape_for_display(std::move(id));
    // The singular form has no colon: "unknown lint rule 'foo'".
    std::string warning = unknown.size() == 1 ? "unknown lint rule " : "unknown lint rules: ";
    append_joined(warning, unknown, true);
    warning += "; recognised rules are: ";
    // Known rules are listed unquoted, in the order KNOWN_LINT_RULES holds them.
    append_joined(warning, lint::KNOWN_LINT_RULES, false);
    warning += "; ignoring";
    return warning;
}

}  // namespace zuv::py
