// Function calls: dispatch between user functions and builtins, and the run
// of a `@define` body with its guards, its frame, its origin and, when a
// source map is recorded, the mapping of its trimmed output.
#include <algorithm>
#include <string>
#include <utility>

#include "builtins.hpp"
#include "evaluator.hpp"
#include "evaluator_internal.hpp"
#include "platform/unicode.hpp"

namespace zuv {

namespace {

[[gnu::cold]] CompileError recursion_error(std::string detail) {
    return make_error(ErrorKind::Recursion, std::move(detail));
}

// The guards a call passes before its body runs: no re-entry of a running
// name, the depth and call budgets, the argument count, the native stack.
Result<void> check_call(const UserFunction& function, std::string_view call_name,
                        std::size_t arg_count, EvalContext& ctx) {
    if (std::ranges::find(ctx.call_stack, call_name) != ctx.call_stack.end()) {
        return std::unexpected(recursion_error(std::string(call_name)));
    }
    if (ctx.call_stack.size() >= MAX_CALL_DEPTH) {
        return std::unexpected(recursion_error(std::string(call_name) + " (call depth exceeds " +
                                               std::to_string(MAX_CALL_DEPTH) + ")"));
    }
    const std::size_t required = required_param_count(function.params);
    if (arg_count > function.params.size() || arg_count < required) {
        return std::unexpected(arity_error(std::string(call_name), required,
                                           function.params.size(), arg_count,
                                           signature_text(call_name, function.params)));
    }
    if (++ctx.counters.function_calls > MAX_FUNCTION_CALLS) {
        return std::unexpected(make_error(
            ErrorKind::ResourceLimit, "total function calls exceeded maximum of " +
                                          std::to_string(MAX_FUNCTION_CALLS) +
                                          " across all calls in this compilation"));
    }
    if (detail::stack_exhausted(ctx)) {
        return std::unexpected(detail::stack_exhausted_error(call_name));
    }
    return {};
}

// Parameters go into the call's frame after the captures, so a parameter
// hides a captured variable of the same name. The arguments are moved in;
// defaults come from the values made when the function was shared.
Result<void> bind_params(const UserFunction& function, std::span<Value> args, Scope& scope) {
    for (std::size_t i = 0; i < function.params.size(); ++i) {
        const Param& param = function.params[i];
        if (i < args.size()) {
            scope.set_variable(param.name, std::move(args[i]));
            continue;
        }
        if (!param.default_value) {
            return std::unexpected(syntax_error("internal error: non-optional param '" +
                                                param.name + "' missing but arity check passed"));
        }
        if (i < function.default_values.size()) {
            scope.set_variable(param.name, function.default_values[i]);
            continue;
        }
        auto value = literal_value(*param.default_value);
        if (!value) {
            return std::unexpected(
                syntax_error("internal error: non-literal expression in parameter default position"));
        }
        scope.set_variable(param.name, std::move(*value));
    }
    return {};
}

// How one call records into the source map, and what it restores after.
class CallMapping {
public:
    CallMapping(EvalContext& ctx, const UserFunction& function)
        : ctx_(ctx), map_(ctx.map_builder ? &*ctx.map_builder : nullptr) {
        if (map_ == nullptr) return;
        mapped_ = map_->suppress_depth == 0 && function.origin.has_value();
        if (!mapped_) {
            ++map_->suppress_depth;  // nothing inside an unmapped call is recorded
            return;
        }
        start_ = map_->cursor;
        first_segment_ = map_->segments.size();
        saved_source_ = map_->current_source;
        map_->current_source = map_->add_source(*function.origin);
    }

    // Undoes the builder changes of the constructor; runs on every path.
    void restore() {
        if (map_ == nullptr) return;
        if (mapped_) {
            map_->current_source = saved_source_;
        } else if (map_->suppress_depth > 0) {
            --map_->suppress_depth;
        }
    }

    // Keeps the body's segments that fall in the trimmed text, moved to the
    // call's start, and leaves the cursor after that text.
    void rebase(std::size_t lead, std::size_t length, std::size_t trail) {
        if (!mapped_ || !ctx_.map_builder) return;
        MapBuilder& map = *ctx_.map_builder;
        map.rebase_window(first_segment_, start_, saturate_u32(lead), saturate_u32(length),
                          saturate_u32(trail));
        map.cursor = saturate_u32(static_cast<std::uint64_t>(start_) + (length - lead - trail));
        ctx_.call_output_mapped = true;
    }

private:
    EvalContext& ctx_;
    MapBuilder* map_;
    bool mapped_ = false;
    std::uint32_t start_ = 0;
    std::size_t first_segment_ = 0;
    std::uint32_t saved_source_ = 0;
};

// Removes the White_Space around the text appended to `out` since `from`,
// in place; returns (lead, length before trimming, trail).
struct Trimmed {
    std::size_t lead;
    std::size_t length;
    std::size_t trail;
};

Trimmed trim_tail(std::string& out, std::size_t from) {
    const std::string_view body = std::string_view(out).substr(from);
    const std::string_view rest = unicode::trim_start(body);
    const std::string_view kept = unicode::trim_end(rest);
    const Trimmed trimmed{body.size() - rest.size(), body.size(), rest.size() - kept.size()};
    out.resize(from + trimmed.lead + kept.size());
    out.erase(from, trimmed.lead);
    return trimmed;
}

[[gnu::cold]] CompileError call_stack_error(std::string_view call_name, std::string_view popped) {
    return syntax_error("internal error: call_stack LIFO violated: expected '" +
                        std::string(call_name) + "', got " + std::string(popped));
}

// The body under the call's own origin, call-stack entry and mapping; every
// change to the context is undone whichever way the body ends.
Result<void> run_body(const UserFunction& function, std::string_view call_name, Scope& scope,
                      EvalContext& ctx, std::string& out) {
    const SourceIdentity* saved_origin = ctx.current_origin;
    ctx.current_origin = function.origin ? &*function.origin : nullptr;
    CallMapping mapping(ctx, function);
    ctx.call_stack.emplace_back(call_name);
    const std::size_t from = out.size();
    auto body = detail::render_into(function.body, scope, ctx, out);
    std::string_view popped = "<empty>";
    if (!ctx.call_stack.empty()) {
        popped = ctx.call_stack.back();
        ctx.call_stack.pop_back();
    }
    mapping.restore();
    ctx.current_origin = saved_origin;
    if (!body) return body;
    if (popped != call_name) return std::unexpected(call_stack_error(call_name, popped));
    const Trimmed trimmed = trim_tail(out, from);
    mapping.rebase(trimmed.lead, trimmed.length, trimmed.trail);
    return {};
}

}  // namespace

namespace detail {

Result<void> invoke_into(const UserFunction& function, std::string_view call_name,
                         std::span<Value> args, Scope& scope, EvalContext& ctx,
                         std::string& out) {
    ctx.call_output_mapped = false;
    if (auto checked = check_call(function, call_name, args.size(), ctx); !checked) return checked;
    scope.push_function_frame(function);
    auto done = bind_params(function, args, scope);
    const std::size_t from = out.size();
    if (done) done = run_body(function, call_name, scope, ctx, out);
    auto popped = scope.pop_frame();
    if (!done) {
        out.resize(from);
        return done;
    }
    return popped;
}

Result<void> invoke_unmapped_into(const UserFunction& function, std::string_view call_name,
                                  std::span<Value> args, Scope& scope, EvalContext& ctx,
                                  std::string& out) {
    MapBuilder& map = *ctx.map_builder;
    const std::uint32_t cursor = map.cursor;
    ++map.suppress_depth;  // the call, and every call inside it, is unmapped
    auto done = invoke_into(function, call_name, args, scope, ctx, out);
    if (ctx.map_builder) {
        MapBuilder& after = *ctx.map_builder;
        if (after.suppress_depth > 0) --after.suppress_depth;
        after.cursor = cursor;
    }
    return done;
}

Result<Value> call_builtin_named(std::string_view name, std::span<const Value> args) {
    if (const BuiltinEntry* builtin = lookup_builtin(name)) return call_builtin(*builtin, args);
    return std::unexpected(make_error(ErrorKind::UndefinedFn, std::string(name)));
}

Result<Value> call_named(std::string_view name, std::span<Value> args, Scope& scope,
                         EvalContext& ctx) {
    if (const FunctionRef* found = scope.lookup_function(name)) {
        const FunctionRef function = *found;  // held for the call's duration
        return call_for_value(*function, name, args, scope, ctx);
    }
    return call_builtin_named(name, args);
}

}  // namespace detail

Result<std::string> invoke_user_function(const UserFunction& function, std::string_view call_name,
                                         std::span<Value> args, Scope& scope, EvalContext& ctx) {
    std::string out;
    if (auto done = detail::invoke_for_value_into(function, call_name, args, scope, ctx, out);
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    return out;
}

Result<Value> call_function(std::string_view name, std::vector<Value> args, Scope& scope,
                            EvalContext& ctx) {
    return detail::call_named(name, args, scope, ctx);
}

}  // namespace zuv
