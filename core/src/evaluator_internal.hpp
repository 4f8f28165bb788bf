// Pieces the evaluator's source files share; not part of its interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "evaluator.hpp"

namespace zuv::detail {

// Appends the markdown rendering of `nodes` to `out`. Output offsets are
// measured from `out.size()` at entry, which lands at the builder's cursor.
Result<void> render_into(std::span<const Node> nodes, Scope& scope, EvalContext& ctx,
                         std::string& out);

// Runs `function` and appends its trimmed output to `out` (rendered in
// place, so an interpolated call copies its text only when trimming needs
// to move it). The arguments are moved into the call's frame.
Result<void> invoke_into(const UserFunction& function, std::string_view call_name,
                         std::span<Value> args, Scope& scope, EvalContext& ctx,
                         std::string& out);

// `invoke_into` for a call evaluated for its value while a source map is
// recorded: the call runs unmapped (it and everything it calls, `@include`
// included, record nothing) and the cursor, which its body's walk moves,
// is put back where it stood. Its text never reaches the output as such:
// what is made of the value is recorded by whatever outputs that.
Result<void> invoke_unmapped_into(const UserFunction& function, std::string_view call_name,
                                  std::span<Value> args, Scope& scope, EvalContext& ctx,
                                  std::string& out);

// A user call evaluated for its value, into `out`: the one road of every
// call that is not the whole expression of an interpolation (plain or
// qualified, in a condition, an iterable, a comparison or the arguments of
// any call). Without a source map it is `invoke_into` and nothing more; it
// is inlined into its callers, so that nested calls take no extra native
// frame.
[[gnu::always_inline]] inline Result<void> invoke_for_value_into(
    const UserFunction& function, std::string_view call_name, std::span<Value> args,
    Scope& scope, EvalContext& ctx, std::string& out) {
    // One call site for both roads keeps the caller's frame as it was.
    auto* const invoke = ctx.map_builder ? &invoke_unmapped_into : &invoke_into;
    return invoke(function, call_name, args, scope, ctx, out);
}

// `invoke_for_value_into`, its text made a String value.
[[gnu::always_inline]] inline Result<Value> call_for_value(const UserFunction& function,
                                                           std::string_view call_name,
                                                           std::span<Value> args, Scope& scope,
                                                           EvalContext& ctx) {
    std::string text;
    if (auto done = invoke_for_value_into(function, call_name, args, scope, ctx, text); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return Value::string(std::move(text));
}

// The builtin `name` applied to `args`, else UndefinedFn.
Result<Value> call_builtin_named(std::string_view name, std::span<const Value> args);

// `call_function` on arguments that it may move from.
Result<Value> call_named(std::string_view name, std::span<Value> args, Scope& scope,
                         EvalContext& ctx);

// Evaluates an interpolation's expression and appends its display text; a
// call of a user function renders straight into `out`.
Result<void> interpolate(const Expr& expr, Scope& scope, EvalContext& ctx, std::string& out);

// True when the current thread has come within its reserve of the end of
// its stack; callers fail with `stack_exhausted_error` before recursing.
bool stack_exhausted(EvalContext& ctx) noexcept;
CompileError stack_exhausted_error(std::string_view name);

}  // namespace zuv::detail
