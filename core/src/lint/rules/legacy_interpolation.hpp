// The `legacy-interpolation` rule: remnants of the older single-brace
// syntax ({name}, backslash-brace escapes, @message {role}:) with a fix edit
// for each. It reads the token list, so it sees the text as written and
// never looks inside code fences, interpolations or the frontmatter.
#pragma once

#include <span>
#include <string_view>

#include "lexer.hpp"
#include "lint/diagnostic.hpp"

namespace zuv::lint {

// The parser's identifier test, kept here so that the linter's notion of a
// legacy expression does not move with the parser: non-empty, an ASCII
// letter or "_" first, then ASCII letters, digits or "_".
bool is_identifier(std::string_view text) noexcept;

// Whether the content of single braces reads as an expression: a name, a
// dot path, a call or a qualified call (call arguments are not examined).
bool looks_like_expression(std::string_view text) noexcept;

// The rule's pass over the tokens of `source`. Linear in the source: each
// brace's closing brace is found by one backward pass over its text.
void lint_legacy_tokens(std::span<const Token> tokens, std::string_view source,
                        std::string_view label, Severity severity, DiagnosticSink& sink);

}  // namespace zuv::lint
