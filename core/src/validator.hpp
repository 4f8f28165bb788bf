// The static validator: a pass over a parsed node list, run with the scope
// the pipeline prepared for a document or module and before that same list
// is rendered. It reports the first undefined name, wrong argument count or
// loop over a non-array as a `CompileError` whose span points into the
// source, so such problems surface before any output is made.
//
// It evaluates nothing and leaves the scope as it found it: each `@for` and
// `@define` body is checked in a frame of its own, popped again also on
// failure. Variables and module aliases are separate: an import alias is not
// a variable here, nor a variable an alias.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.hpp"
#include "scope.hpp"
#include "syntax_tree.hpp"

namespace zuv {

// Call arguments nested deeper than this are refused (a Syntax error without
// span); the parser's own limit on call nesting keeps parsed text below it.
// On a thread whose stack cannot hold the nesting the limits allow, the walk
// stops with a Syntax error that says the native stack is nearly exhausted:
// at the block's directive for nested bodies, without span for arguments.
inline constexpr std::size_t MAX_ARG_VALIDATION_DEPTH = 64;

// Every error span is (offset, length) in bytes of `source_text`, whose
// display name is `source_name`.
Result<void> validate(std::span<const Node> nodes, Scope& scope, std::string_view source_name,
                      std::string_view source_text);

Result<void> validate_expr(const Expr& expr, const Scope& scope, std::string_view source_name,
                           std::string_view source_text, std::uint64_t offset,
                           std::uint64_t length);

// `offset` is that of the `@if` or `@elseif` line.
Result<void> validate_condition(const Condition& condition, const Scope& scope,
                                std::string_view source_name, std::string_view source_text,
                                std::uint64_t offset);

// A plain call: resolves to a user function (which hides a builtin of the
// same name) or a builtin, and takes `arg_count` arguments.
Result<void> validate_call(std::string_view name, std::size_t arg_count, const Scope& scope,
                           std::string_view source_name, std::string_view source_text,
                           std::uint64_t offset, std::uint64_t length);

// `depth` is 0 for the arguments of an expression's outermost call.
Result<void> validate_call_args(std::span<const CallArg> args, const Scope& scope,
                                std::string_view source_name, std::string_view source_text,
                                std::uint64_t offset, std::size_t depth);

}  // namespace zuv
