// Parser: the token list of one template -> its `Document`.
//
// A recursive descent over tokens: the frontmatter text, an optional leading
// `@extends` clause, then the body with every directive block nested.
// Expression, condition and argument texts go to `parser_helpers`. Parsing
// stops at the first error; most errors carry the span of their directive
// line.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "error.hpp"
#include "lexer.hpp"
#include "syntax_tree.hpp"

namespace zuv {

// Blocks (`@if`, `@for`, `@define`, `@message`, `@block`) open at once; a
// 65th is a spanless syntax error. Bounds the parser's recursion; a thread
// whose stack cannot hold that much stops sooner, with a syntax error at the
// line of the block that would go deeper ("... nested too deeply (native
// stack nearly exhausted)").
inline constexpr std::size_t MAX_NESTING_DEPTH = 64;
// `@elseif` branches of one `@if`; a 257th is a syntax error at its line.
inline constexpr std::size_t MAX_ELSEIF_BRANCHES = 256;

// `source_name` serves only error spans; `source_text` is the whole template
// the tokens were made from. The document's text nodes view that text, which
// must outlive the document and every node list taken from it.
Result<Document> parse_document(std::span<const Token> tokens, std::string_view source_name,
                                std::string_view source_text);

}  // namespace zuv
