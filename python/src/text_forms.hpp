// Texts the binding computes without the interpreter: the quoted forms that
// representations and option errors show, the line and column of an error
// position, and the warning for unknown lint rule ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lint/diagnostic.hpp"

namespace zuv::py {

// The quoted form: the text between double quotes, with `\` and `"`
// escaped, TAB, CR, LF and NUL as \t \r \n \0, and every other character
// that is not printable or that extends a grapheme as \u{hex}.
std::string debug_quote(std::string_view text);

// "[" + the quoted forms joined by ", " + "]".
std::string debug_list(const std::vector<std::string>& items);

struct LineColumn {
    std::uint64_t line;    // 1-based
    std::uint64_t column;  // 1-based, in characters
    bool operator==(const LineColumn&) const = default;
};

// Nothing when the offset lies past the text or inside a UTF-8 sequence.
// Only a line feed ends a line; a carriage return counts as a column.
std::optional<LineColumn> line_column_at(std::string_view text, std::uint64_t offset) noexcept;

// The warning for the configured ids that name no rule (shown escaped and
// in byte order), or nothing when every id is known.
std::optional<std::string> unknown_rules_warning(const lint::RuleConfig& config);

}  // namespace zuv::py
