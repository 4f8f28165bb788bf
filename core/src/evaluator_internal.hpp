// Pieces the evaluator's source files share; not part of its interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
