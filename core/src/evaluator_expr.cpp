// Expressions, call arguments, dot paths and conditions: parsed expressions
// become runtime values and booleans while a node list is rendered.
//
// Nested call arguments are evaluated with an explicit stack rather than by
// recursion, innermost call first, so deep argument nesting never deepens
// the native stack; each call still runs as soon as its arguments are known.
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "builtins.hpp"
#include "evaluator.hpp"
#include "evaluator_internal.hpp"
#include "parser_helpers.hpp"

namespace zuv {

namespace {

[[gnu::cold]] CompileError undefined_var(std::string_view name) {
    return make_error(ErrorKind::UndefinedVar, std::string(name));
}

[[gnu::cold]] CompileError module_not_variable(std::string_view root) {
    const std::string name(root);
    return syntax_error("'" + name + "' is an imported module, not a variable — to call a function use {{" +
                        name + ".func()}}");
}

// The value at the end of `root_value.fields...`, borrowed from the scope;
// `root_value` is what `root` names, null when unbound.
Result<const Value*> walk_dot_path(const Value* root_value, std::string_view root,
                                   std::span<const std::string> fields) {
    // Here the root is not counted: the parser's limit includes it.
    if (fields.size() > MAX_DOT_PATH_SEGMENTS) {
        return std::unexpected(syntax_error("dot path exceeds maximum segment count of " +
                                            std::to_string(MAX_DOT_PATH_SEGMENTS)));
    }
    const Value* current = root_value;
    if (current == nullptr) return std::unexpected(undefined_var(root));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        const Value* next = nullptr;
        if (current->is_object()) {
            const ValueObject& entries = current->as_object();
            if (auto found = entries.find(field); found != entries.end()) next = &found->second;
        }
        if (next == nullptr) {
            std::string path(root);  // the root and the fields before this one
            for (std::size_t j = 0; j < i; ++j) path += "." + fields[j];
            if (!current->is_object()) {
                return std::unexpected(syntax_error("cannot access field '" + field + "' on " +
                                                    std::string(current->type_name()) + " '" +
                                                    path + "'"));
            }
            return std::unexpected(syntax_error("field '" + field + "' not found on '" + path + "'"));
        }
        current = next;
    }
    return current;
}

// The value a variable or dot-path expression names, borrowed from the
// scope (valid until it next binds a variable or pops a frame); nullptr
// for any other expression.
Result<const Value*> named_value(const Expr& expr, const Scope& scope) {
    if (const auto* variable = std::get_if<VariableExpr>(&expr)) {
        if (const Value* value = scope.lookup_variable(variable->name)) return value;
        return std::unexpected(undefined_var(variable->name));
    }
    if (const auto* path = std::get_if<DotPathExpr>(&expr)) {
        const Value* root = scope.lookup_variable(path->root);
        if (root == nullptr && scope.lookup_module(path->root) != nullptr) {
            return std::unexpected(module_not_variable(path->root));
        }
        return walk_dot_path(root, path->root, path->fields);
    }
    return nullptr;
}

// An expression's value, borrowed when the expression names a bound one,
// else computed and held here.
class Operand {
public:
    // `may_borrow` is false when the scope will change before the value is
    // used (a borrowed value may move when a variable is bound).
    static Result<Operand> of(const Expr& expr, Scope& scope, EvalContext& ctx,
                              bool may_borrow = true) {
        Operand operand;
        if (may_borrow) {
            auto named = named_value(expr, scope);
            if (!named) return std::unexpected(std::move(named.error()));
            operand.borrowed_ = *named;
            if (operand.borrowed_ != nullptr) return operand;
        }
        auto value = eval_expr(expr, scope, ctx);
        if (!value) return std::unexpected(std::move(value.error()));
        operand.owned_ = std::move(*value);
        return operand;
    }

    const Value& value() const noexcept { return borrowed_ != nullptr ? *borrowed_ : owned_; }

private:
    const Value* borrowed_ = nullptr;
    Value owned_;
};

bool is_call(const Expr& expr) {
    return expr.kind() == ExprKind::Call || expr.kind() == ExprKind::QualifiedCall;
}

// A call argument that is not itself a call.
Result<Value> simple_arg_value(const CallArg& arg, const Scope& scope) {
    switch (arg.kind()) {
        case CallArgKind::StringLiteral: return Value::string(std::get<StringLiteral>(arg).value);
        case CallArgKind::NumberLiteral: return Value::number(std::get<NumberLiteral>(arg).value);
        case CallArgKind::BoolLiteral: return Value::boolean(std::get<BoolLiteral>(arg).value);
        case CallArgKind::NullLiteral: return Value::null();
        case CallArgKind::Variable: {
            const std::string& name = std::get<VariableExpr>(arg).name;
            if (const Value* value = scope.lookup_variable(name)) return *value;
            return std::unexpected(undefined_var(name));
        }
        case CallArgKind::DotPath: {
            const auto& path = std::get<DotPathExpr>(arg);
            return resolve_dot_path(path.root, path.fields, scope);
        }
        case CallArgKind::Call: break;
    }
    return std::unexpected(syntax_error("internal error: nested call reached the simple argument path"));
}

bool has_nested_call(std::span<const CallArg> args) {
    for (const CallArg& arg : args) {
        if (arg.kind() == CallArgKind::Call) return true;
    }
    return false;
}

// The values of one argument list. A few are held in place, so that the
// usual call evaluates its arguments without allocating.
class ArgValues {
public:
    explicit ArgValues(std::size_t count) : held_inline_(count <= held_.size()) {
        if (!held_inline_) spilled_.reserve(count);
    }

    void push(Value value) {
        if (held_inline_) {
            held_[count_++] = std::move(value);
        } else {
            spilled_.push_back(std::move(value));
        }
    }
    // Takes over a list evaluated elsewhere.
    void adopt(std::vector<Value> values) {
        held_inline_ = false;
        spilled_ = std::move(values);
    }
    std::span<Value> values() noexcept {
        return held_inline_ ? std::span<Value>(held_.data(), count_) : std::span<Value>(spilled_);
    }

private:
    std::array<Value, 4> held_;
    std::size_t count_ = 0;
    bool held_inline_;
    std::vector<Value> spilled_;
};

// One argument list being evaluated: the call it belongs to (none for the
// outermost list), the values so far and the next argument.
struct PendingArgs {
    std::span<const CallArg> args;
    const CallExpr* call = nullptr;
    std::vector<Value> values;
    std::size_t next = 0;

    PendingArgs(std::span<const CallArg> list, const CallExpr* owner) : args(list), call(owner) {
        values.reserve(list.size());
    }
};

Result<std::vector<Value>> eval_nested_args(std::span<const CallArg> args, Scope& scope,
                                            EvalContext& ctx, std::size_t depth) {
    std::vector<PendingArgs> pending;
    pending.emplace_back(args, nullptr);
    for (;;) {
        PendingArgs& top = pending.back();
        if (top.next == top.args.size()) {
            if (top.call == nullptr) return std::move(top.values);
            const CallExpr& call = *top.call;
            std::vector<Value> values = std::move(top.values);
            pending.pop_back();
            auto result = detail::call_named(call.name, values, scope, ctx);
            if (!result) return std::unexpected(std::move(result.error()));
            pending.back().values.push_back(std::move(*result));
            continue;
        }
        const CallArg& arg = top.args[top.next++];
        if (const auto* call = std::get_if<CallExpr>(&arg)) {
            // The outermost list stands at `depth`; each open call adds one.
            if (depth + pending.size() > MAX_ARG_EXPR_DEPTH) {
                return std::unexpected(make_error(
                    ErrorKind::Recursion,
                    "argument expression depth exceeds " + std::to_string(MAX_ARG_EXPR_DEPTH)));
            }
            pending.emplace_back(call->args, call);  // `top` is stale from here
            continue;
        }
        auto value = simple_arg_value(arg, scope);
        if (!value) return std::unexpected(std::move(value.error()));
        top.values.push_back(std::move(*value));
    }
}

// The outermost argument list of an expression's call, into `values`.
Result<void> collect_args(std::span<const CallArg> args, Scope& scope, EvalContext& ctx,
                          ArgValues& values) {
    if (has_nested_call(args)) {
        auto nested = eval_nested_args(args, scope, ctx, 0);
        if (!nested) return std::unexpected(std::move(nested.error()));
        values.adopt(std::move(*nested));
        return {};
    }
    for (const CallArg& arg : args) {
        auto value = simple_arg_value(arg, scope);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push(std::move(*value));
    }
    return {};
}

std::string qualified_name(const QualifiedCallExpr& call) {
    return call.namespace_name + "." + call.name;
}

// The function that the alias's module exports under the call's name. A
// qualified call never reaches a builtin.
Result<FunctionRef> qualified_function(const QualifiedCallExpr& call, const Scope& scope) {
    const ModuleBinding* binding = scope.lookup_module(call.namespace_name);
    if (binding == nullptr) return std::unexpected(undefined_var(call.namespace_name));
    const FunctionRef* found = binding->functions.find(call.name);
    if (found == nullptr) {
        return std::unexpected(make_error(ErrorKind::UndefinedFn, qualified_name(call)));
    }
    return *found;  // held for the call's duration
}

Result<Value> eval_qualified_call(const QualifiedCallExpr& call, Scope& scope, EvalContext& ctx) {
    ArgValues args(call.args.size());
    if (auto done = collect_args(call.args, scope, ctx, args); !done) {
        return std::unexpected(std::move(done.error()));
    }
    auto function = qualified_function(call, scope);
    if (!function) return std::unexpected(std::move(function.error()));
    return detail::call_for_value(**function, qualified_name(call), args.values(), scope, ctx);
}

[[gnu::cold]] CompileError object_interpolation_error(const Expr& expr) {
    if (const auto* variable = std::get_if<VariableExpr>(&expr)) {
        return syntax_error("cannot interpolate object '" + variable->name +
                            "' directly, access a specific field with dot notation (e.g. {{" +
                            variable->name + ".field}})");
    }
    if (const auto* path = std::get_if<DotPathExpr>(&expr)) {
        const std::string& last = path->fields.empty() ? std::string("field") : path->fields.back();
        return syntax_error(
            "cannot interpolate object directly, access a specific field with dot notation (e.g. {{" +
            path->root + "." + last + "}})");
    }
    return syntax_error("cannot interpolate an object value directly");
}

// Byte offset `offset` of `text` starts a character (the end counts).
bool on_char_boundary(std::string_view text, std::uint64_t offset) {
    if (offset >= text.size()) return offset == text.size();
    return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// The mismatch spans the directive's line in the running function's module,
// or in the evaluated source at document level.
[[gnu::cold]] CompileError comparison_mismatch(const Value& left, const Value& right, const EvalContext& ctx,
                                 std::uint64_t offset) {
    CompileError error = type_mismatch_error(std::string(left.type_name()),
                                             std::string(right.type_name()));
    std::string_view name = ctx.source_name;
    std::string_view text = ctx.source_text;
    if (ctx.current_origin) {
        name = text_view(ctx.current_origin->display_name);
        text = text_view(ctx.current_origin->text);
    }
    if (text.empty() || offset > text.size() || !on_char_boundary(text, offset)) return error;
    const std::size_t line_end = text.find('\n', offset);
    const std::uint64_t end = line_end == std::string_view::npos ? text.size() : line_end;
    error.span = make_span(name, text, offset, end - offset);
    return error;
}

Result<bool> eval_comparison(const Expr& left_expr, const Expr& right_expr, Scope& scope,
                             EvalContext& ctx, std::uint64_t offset) {
    // A call on the right binds its parameters while the left value waits.
    auto left = Operand::of(left_expr, scope, ctx, !is_call(right_expr));
    if (!left) return std::unexpected(std::move(left.error()));
    auto right = Operand::of(right_expr, scope, ctx);
    if (!right) return std::unexpected(std::move(right.error()));
    const Equality equality = values_equal(left->value(), right->value());
    if (equality == Equality::TypeMismatch) {
        return std::unexpected(comparison_mismatch(left->value(), right->value(), ctx, offset));
    }
    return equality == Equality::Equal;
}

Result<bool> eval_truthy(const Expr& expr, Scope& scope, EvalContext& ctx) {
    auto value = Operand::of(expr, scope, ctx);
    if (!value) return std::unexpected(std::move(value.error()));
    return is_truthy(value->value());
}

// `&&` stops at the first false operand, `||` at the first true one.
Result<bool> eval_junction(std::span<const Condition> operands, bool stop_at, Scope& scope,
                           EvalContext& ctx, std::uint64_t offset) {
    if (detail::stack_exhausted(ctx)) return std::unexpected(detail::stack_exhausted_error("@if"));
    for (const Condition& operand : operands) {
        auto holds = eval_condition(operand, scope, ctx, offset);
        if (!holds) return holds;
        if (*holds == stop_at) return stop_at;
    }
    return !stop_at;
}

}  // namespace

// ---- Expressions ---------------------------------------------------------------

Result<Value> eval_expr(const Expr& expr, Scope& scope, EvalContext& ctx) {
    switch (expr.kind()) {
        case ExprKind::StringLiteral: return Value::string(std::get<StringLiteral>(expr).value);
        case ExprKind::NumberLiteral: return Value::number(std::get<NumberLiteral>(expr).value);
        case ExprKind::BoolLiteral: return Value::boolean(std::get<BoolLiteral>(expr).value);
        case ExprKind::NullLiteral: return Value::null();
        case ExprKind::Variable:
        case ExprKind::DotPath: {
            auto value = named_value(expr, scope);
            if (!value) return std::unexpected(std::move(value.error()));
            return **value;
        }
        case ExprKind::Call: {
            const auto& call = std::get<CallExpr>(expr);
            ArgValues args(call.args.size());
            if (auto done = collect_args(call.args, scope, ctx, args); !done) {
                return std::unexpected(std::move(done.error()));
            }
            return detail::call_named(call.name, args.values(), scope, ctx);
        }
        case ExprKind::QualifiedCall:
            return eval_qualified_call(std::get<QualifiedCallExpr>(expr), scope, ctx);
    }
    return Value::null();
}

Result<std::vector<Value>> eval_call_args(std::span<const CallArg> args, Scope& scope,
                                          EvalContext& ctx, std::size_t depth) {
    if (has_nested_call(args)) return eval_nested_args(args, scope, ctx, depth);
    std::vector<Value> values;
    values.reserve(args.size());
    for (const CallArg& arg : args) {
        auto value = simple_arg_value(arg, scope);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
    }
    return values;
}

Result<Value> resolve_dot_path(std::string_view root, std::span<const std::string> fields,
                               const Scope& scope) {
    auto value = walk_dot_path(scope.lookup_variable(root), root, fields);
    if (!value) return std::unexpected(std::move(value.error()));
    return **value;
}

// ---- Conditions ----------------------------------------------------------------

Result<bool> eval_condition(const Condition& condition, Scope& scope, EvalContext& ctx,
                            std::uint64_t offset) {
    switch (condition.kind()) {
        case ConditionKind::Truthy:
            return eval_truthy(std::get<TruthyCondition>(condition).expr, scope, ctx);
        case ConditionKind::Not: {
            auto holds = eval_truthy(std::get<NotCondition>(condition).expr, scope, ctx);
            if (!holds) return holds;
            return !*holds;
        }
        case ConditionKind::Eq: {
            const auto& eq = std::get<EqCondition>(condition);
            return eval_comparison(eq.left, eq.right, scope, ctx, offset);
        }
        case ConditionKind::Ne: {
            const auto& ne = std::get<NeCondition>(condition);
            auto equal = eval_comparison(ne.left, ne.right, scope, ctx, offset);
            if (!equal) return equal;
            return !*equal;
        }
        case ConditionKind::And:
            return eval_junction(std::get<AndCondition>(condition).operands, false, scope, ctx,
                                 offset);
        case ConditionKind::Or:
            return eval_junction(std::get<OrCondition>(condition).operands, true, scope, ctx,
                                 offset);
    }
    return false;
}

Equality values_equal(const Value& left, const Value& right) {
    if (left.kind() != right.kind()) return Equality::TypeMismatch;
    return value_equal(left, right) ? Equality::Equal : Equality::Unequal;
}

// ---- Interpolation -------------------------------------------------------------

namespace detail {

namespace {

[[gnu::cold, gnu::noinline]] Result<void> display_too_large() {
    return std::unexpected(output_too_large());
}

// A display text longer than the output limit could never be output: it
// stops there, with the error the walk would give once it is appended.
[[gnu::always_inline]] inline Result<void> append_shown(std::string& out, const Value& value,
                                                       const Expr& expr) {
    if (value.is_object()) return std::unexpected(object_interpolation_error(expr));
    if (!append_display(out, value, MAX_OUTPUT_BYTES)) return display_too_large();
    return {};
}

Result<void> append_result(std::string& out, Result<Value> value, const Expr& expr) {
    if (!value) return std::unexpected(std::move(value.error()));
    return append_shown(out, *value, expr);
}

}  // namespace

Result<void> interpolate(const Expr& expr, Scope& scope, EvalContext& ctx, std::string& out) {
    if (const auto* call = std::get_if<CallExpr>(&expr)) {
        ArgValues args(call->args.size());
        if (auto done = collect_args(call->args, scope, ctx, args); !done) return done;
        if (const FunctionRef* found = scope.lookup_function(call->name)) {
            const FunctionRef function = *found;
            return invoke_into(*function, call->name, args.values(), scope, ctx, out);
        }
        return append_result(out, call_builtin_named(call->name, args.values()), expr);
    }
    if (const auto* qualified = std::get_if<QualifiedCallExpr>(&expr)) {
        ArgValues args(qualified->args.size());
        if (auto done = collect_args(qualified->args, scope, ctx, args); !done) return done;
        auto function = qualified_function(*qualified, scope);
        if (!function) return std::unexpected(std::move(function.error()));
        return invoke_into(**function, qualified_name(*qualified), args.values(), scope, ctx, out);
    }
    auto named = named_value(expr, scope);  // shown without a copy
    if (!named) return std::unexpected(std::move(named.error()));
    if (*named != nullptr) return append_shown(out, **named, expr);
    return append_result(out, eval_expr(expr, scope, ctx), expr);
}

}  // namespace detail

}  // namespace zuv
