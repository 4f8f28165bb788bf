// Lexer: template text -> flat list of tokens, the first step of every parse.
//
// It knows no directive names and no expression syntax: a directive is any
// line that begins with "@", an interpolation whatever stands between "{{"
// and the matching "}}". Fenced code blocks pass through verbatim. It reports
// at most one error, the first it meets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace zuv {

enum class TokenKind : std::uint8_t {
    Text,                  // a run of plain text, verbatim
    Interpolation,         // the inner text of "{{ }}", trimmed of White_Space
    EscapedBrace,          // "\{{" (no text)
    Directive,             // the line from its "@", trailing CRs removed
    FrontmatterDelimiter,  // the opening or closing "---" (no text)
    FrontmatterBody,       // the YAML between the fences, every CR removed
    CodeFence,             // a fence line without its line break
    CodeFenceBody,         // the lines inside a fence, verbatim
};

// `text` is empty for the kinds without one. It views the template text the
// tokens were made from, which must outlive them; the one exception is a
// frontmatter body that held carriage returns, whose cleaned text the token
// owns (shared, so tokens stay cheap to copy and the view stays valid).
struct Token {
    TokenKind kind = TokenKind::Text;
    std::uint64_t offset = 0;  // byte offset of the token's first character
    std::string_view text;
    std::shared_ptr<const std::string> owned_text;  // backs `text` when set
};

// Tokens in text order, or the first `Syntax` error, whose span refers to
// the source named `display_name` (used only for error spans).
Result<std::vector<Token>> tokenize(std::string_view text, std::string_view display_name);

}  // namespace zuv
