// Parsing of the texts the parser cuts out of directive lines and
// interpolations: conditions, directive expressions, call arguments, quoted
// paths, `@define` parameter lists and `@export` lines.
//
// These operations know nothing about where their text stands in the
// template: they return `Syntax` errors without a span, and the parser gives
// each one the span of its directive line (`attach_span`). The one exception
// is `parse_interpolation`, which knows its token's offset and builds its own
// spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "syntax_tree.hpp"

namespace zuv {

// Leaf operands of one condition's "&&"/"||" tree; more is a syntax error.
inline constexpr std::size_t MAX_CONDITION_OPERANDS = 16;
// Segments of a dot path, the root included; more is a syntax error.
inline constexpr std::size_t MAX_DOT_PATH_SEGMENTS = 32;
// Depth of argument lists nested in call arguments (the outermost list has
// depth 0); a deeper list is a syntax error. Bounds the recursion of
// `parse_call_args`, which on a thread whose stack cannot hold that much
// stops sooner with the syntax error "nested function call too deep (native
// stack nearly exhausted)".
inline constexpr std::size_t MAX_CALL_NESTING_DEPTH = 64;

// The parts joined into one string, for building error messages.
std::string concat(std::initializer_list<std::string_view> parts);

// Non-empty; an ASCII letter or "_" first, then ASCII letters, digits or "_".
bool is_identifier(std::string_view text) noexcept;

// ---- Conditions and directive expressions --------------------------------

Result<Condition> parse_condition(std::string_view text);
Result<Condition> parse_and_condition(std::string_view text);
Result<Condition> parse_comparison(std::string_view text);

Result<Expr> parse_directive_expr(std::string_view text);

// `parse_condition` and `parse_directive_expr` reading into a record
// (default-constructed) that the caller already keeps where the tree holds
// it, so that nothing is moved on the way up; on failure the record holds no
// meaning.
std::optional<CompileError> read_condition(std::string_view text, Condition& condition);
std::optional<CompileError> read_directive_expr(std::string_view text, Expr& expr);

// `text` is what stands between a call's parentheses; `depth` is the nesting
// depth of this argument list.
Result<std::vector<CallArg>> parse_call_args(std::string_view text, std::size_t depth);
Result<CallArg> parse_call_arg(std::string_view text, std::size_t depth);

// ---- Smaller operations ----------------------------------------------------

// The pieces of `text` between occurrences of the two-character operator
// `op` outside strings and parentheses, untrimmed.
std::vector<std::string_view> split_top_level(std::string_view text, std::string_view op);

// Number of leaves: an And or Or counts the sum of its operands, any other
// condition 1.
std::size_t count_condition_operands(const Condition& condition) noexcept;

// A digit first, or a minus sign and a digit.
bool starts_like_number(std::string_view text) noexcept;

// Nothing when the segments form a valid dot path, else the reason.
std::optional<std::string> check_dot_path(std::span<const std::string_view> segments);

// Resolves backslash before a double quote, a single quote or a backslash;
// every other backslash stays.
std::string unescape_string_literal(std::string_view text);

std::vector<std::string> collect_trimmed(std::span<const std::string_view> pieces);

// ---- Directive arguments -----------------------------------------------------

// The text between the first double quote and the next one; text after the
// closing quote is ignored.
Result<std::string> parse_quoted_path(std::string_view text);

// `keyword` ("@import" or "@export") alone, or followed by TAB, space or "{".
bool starts_with_keyword(std::string_view text, std::string_view keyword) noexcept;

// The parameter list between the parentheses of `@define name(...)`.
Result<std::vector<Param>> parse_params(std::string_view text, std::string_view function_name);

// A trimmed directive text that `starts_with_keyword` accepted as "@export".
Result<ExportNode> parse_export(std::string_view text, std::uint64_t offset);

// The expression of an `Interpolation` token. Its errors carry the span of
// the trimmed expression at the token's offset, except those coming from
// call arguments, which have none.
Result<InterpolationNode> parse_interpolation(std::string_view text, std::uint64_t offset,
                                              std::string_view source_name,
                                              std::string_view source_text);
// The same, read like `read_condition`.
std::optional<CompileError> read_interpolation(std::string_view text, std::uint64_t offset,
                                               std::string_view source_name,
                                               std::string_view source_text,
                                               InterpolationNode& node);

// The text before a block directive's final ":" (at depth 0, outside
// strings, followed only by white space), or nothing.
std::optional<std::string_view> strip_trailing_colon(std::string_view text);

}  // namespace zuv
