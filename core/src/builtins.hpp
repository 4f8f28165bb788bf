// The 18 builtin functions of the template language.
//
// A builtin is looked up by exact name in one constant table that also gives
// its accepted argument counts. The validator uses the table for its arity
// check; the evaluator looks a name up after user functions (a `@define` of
// the same name hides the builtin) and calls it with the evaluated argument
// values. Builtins examine their arguments first to last and return the
// first failure; their errors carry no span (the caller passes them on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "value.hpp"

namespace zuv {

// Largest text a builtin may build (`replace`, `join`), and the largest
// rendered output. Every result size is known or bounded before the text is
// built, so no input allocates past it.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 52'428'800;
// Most pieces `split` may return (also the bound of one `@for` loop), so that
// one call cannot turn a big text into millions of values; a ResourceLimit
// error.
inline constexpr std::size_t MAX_LOOP_ITEMS = 100'000;

// The ResourceLimit error of an output past MAX_OUTPUT_BYTES. A display
// text (an interpolation's, `string`'s, a `unique` key) stops with it as
// soon as it passes the limit: no output could ever hold it.
[[gnu::cold]] CompileError output_too_large();

using BuiltinFn = Result<Value> (*)(std::span<const Value> args);

struct BuiltinEntry {
    std::string_view name;
    BuiltinFn func;
    std::uint64_t min_args;
    std::uint64_t max_args;
};

// All 18 rows, in their fixed order (upper ... number).
std::span<const BuiltinEntry> builtin_table() noexcept;

// The entry named exactly `name` (case-sensitive), or nullptr.
const BuiltinEntry* lookup_builtin(std::string_view name) noexcept;

// Checks the argument count against the entry's bounds (Arity error without
// signature help, no span) and then runs the builtin.
Result<Value> call_builtin(const BuiltinEntry& entry, std::span<const Value> args);

// The argument-type error shared by all builtins:
// "{function}() requires a {expected} argument[ for {label}], got {type}".
CompileError builtin_type_error(std::string_view function, std::string_view expected,
                                std::optional<std::string_view> label, const Value& got);

// Converts one index argument of `slice` ("second" or "third") to a position:
// negatives become 0, fractions are dropped, 2^64 saturates.
Result<std::uint64_t> slice_index_arg(const Value& value, std::string_view label);

}  // namespace zuv
