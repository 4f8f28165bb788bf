// Static checks of names, argument counts and loop shapes.
//
// Span rule: every span starts at the node's offset (the "{{" of an
// interpolation, the line of a directive). Its length is the offending
// name's for a missing variable, dot-path root, `@include` alias or anything
// inside call arguments; the caller's length (the interpolation's, or the
// function name's for a directive operand) for errors of the outermost call.
#include "validator.hpp"

#include <string>
#include <utility>
#include <variant>

#include "builtins.hpp"

namespace zuv {

namespace {

struct Source {
    std::string_view name;
    std::string_view text;
};

std::unexpected<CompileError> fail(CompileError error) { return std::unexpected(std::move(error)); }

CompileError undefined_var(const Source& source, std::string_view name, std::uint64_t offset,
                           std::uint64_t length) {
    return undefined_var_error_at(std::string(name), source.name, source.text, offset, length);
}

CompileError undefined_fn(const Source& source, std::string name, std::uint64_t offset,
                          std::uint64_t length) {
    return make_error(ErrorKind::UndefinedFn, std::move(name),
                      make_span(source.name, source.text, offset, length));
}

Result<void> check_variable(const Scope& scope, const Source& source, std::string_view name,
                            std::uint64_t offset) {
    if (scope.lookup_variable(name) != nullptr) return {};
    return fail(undefined_var(source, name, offset, name.size()));
}

// A user function's bounds: its required parameters up to all of them.
Result<void> check_user_arity(std::string_view name, const std::vector<Param>& params,
                              std::size_t arg_count, const Source& source, std::uint64_t offset,
                              std::uint64_t length) {
    const std::size_t required = required_param_count(params);
    if (required <= arg_count && arg_count <= params.size()) return {};
    return fail(arity_error_at(std::string(name), required, params.size(), arg_count,
                               signature_text(name, params), source.name, source.text, offset,
                               length));
}

// ns.name(args): the alias must name a module that exports `name`.
Result<void> validate_qualified_call(const QualifiedCallExpr& call, const Scope& scope,
                                     const Source& source, std::uint64_t offset,
                                     std::uint64_t length) {
    const ModuleBinding* module = scope.lookup_module(call.namespace_name);
    if (module == nullptr) return fail(undefined_var(source, call.namespace_name, offset, length));
    std::string qualified = call.namespace_name + "." + call.name;
    const FunctionRef* function = module->functions.find(call.name);
    if (function == nullptr || !*function) {
        return fail(undefined_fn(source, std::move(qualified), offset, length));
    }
    if (auto arity = check_user_arity(qualified, (*function)->params, call.args.size(), source,
                                      offset, length);
        !arity) {
        return arity;
    }
    return validate_call_args(call.args, scope, source.name, source.text, offset, 0);
}

// The length a directive operand's errors span: the name it is known by
// (for a qualified call the part after the alias).
std::uint64_t operand_length(const Expr& expr) {
    switch (expr.kind()) {
        case ExprKind::Variable: return std::get<VariableExpr>(expr).name.size();
        case ExprKind::Call: return std::get<CallExpr>(expr).name.size();
        case ExprKind::QualifiedCall: return std::get<QualifiedCallExpr>(expr).name.size();
        case ExprKind::DotPath: return std::get<DotPathExpr>(expr).root.size();
        default: return 0;
    }
}

Result<void> validate_operand(const Expr& expr, const Scope& scope, const Source& source,
                              std::uint64_t offset) {
    if (expr.is_literal()) return {};
    return validate_expr(expr, scope, source.name, source.text, offset, operand_length(expr));
}

// A single-variable loop needs an array; the key, value form takes any value.
Result<void> check_loop_variable(const ForNode& loop, const VariableExpr& variable,
                                 const Scope& scope, const Source& source) {
    const Value* value = scope.lookup_variable(variable.name);
    const std::uint64_t length = variable.name.size();
    if (value == nullptr) return fail(undefined_var(source, variable.name, loop.offset, length));
    if (loop.key || value->is_array()) return {};
    if (value->is_object()) {
        return fail(syntax_error_at("cannot iterate over object '" + variable.name +
                                        "' with a single variable — use @for key, value in " +
                                        variable.name + ": to iterate over an object's entries",
                                    source.name, source.text, loop.offset, length));
    }
    return fail(make_error(ErrorKind::TypeError,
                           "expected array for @for loop, got " + std::string(value->type_name()),
                           make_span(source.name, source.text, loop.offset, length)));
}

Result<void> check_loop_iterable(const ForNode& loop, const Scope& scope, const Source& source) {
    const Expr& iterable = loop.iterable;
    switch (iterable.kind()) {
        case ExprKind::Variable:
            return check_loop_variable(loop, std::get<VariableExpr>(iterable), scope, source);
        case ExprKind::DotPath:
            return check_variable(scope, source, std::get<DotPathExpr>(iterable).root, loop.offset);
        case ExprKind::Call:
        case ExprKind::QualifiedCall:
            return validate_expr(iterable, scope, source.name, source.text, loop.offset,
                                 operand_length(iterable));
        default:
            return fail(syntax_error(
                "internal error: literal value used as @for iterable — should have been rejected "
                "at parse time"));
    }
}

// Pushes a frame for a nested body and pops it on every way out; a failed
// pop cannot happen here (the frame was pushed) and is ignored.
class FrameGuard {
public:
    explicit FrameGuard(Scope& scope) : scope_(scope) { scope_.push_frame(); }
    ~FrameGuard() { (void)scope_.pop_frame(); }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    Scope& scope_;
};

// Loop variables and parameters stand for values only known when rendering;
// an empty array lets a nested loop over them pass.
Value placeholder() { return Value::array(ValueArray{}); }

struct NodeChecker {
    Scope& scope;
    const Source& source;

    Result<void> body(const NodeList& nodes) const {
        return validate(std::span<const Node>(nodes.data(), nodes.size()), scope, source.name,
                        source.text);
    }

    Result<void> operator()(const TextNode&) const { return {}; }
    Result<void> operator()(const EscapedBraceNode&) const { return {}; }
    Result<void> operator()(const ImportNode&) const { return {}; }
    Result<void> operator()(const ExportNode&) const { return {}; }

    Result<void> operator()(const InterpolationNode& node) const {
        return validate_expr(node.expr, scope, source.name, source.text, node.offset, node.length);
    }

    Result<void> condition(const Condition& tested, std::uint64_t offset) const {
        return validate_condition(tested, scope, source.name, source.text, offset);
    }

    Result<void> operator()(const IfNode& node) const {
        if (auto r = condition(node.condition, node.offset); !r) return r;
        if (auto r = body(node.then_body); !r) return r;
        for (const ElseIfBranch& branch : node.elseifs) {
            if (auto r = condition(branch.condition, branch.offset); !r) return r;
            if (auto r = body(branch.body); !r) return r;
        }
        return node.else_body ? body(*node.else_body) : Result<void>{};
    }

    Result<void> operator()(const ForNode& node) const {
        if (auto r = check_loop_iterable(node, scope, source); !r) return r;
        FrameGuard frame(scope);
        if (node.key) scope.set_variable(*node.key, placeholder());
        scope.set_variable(node.var, placeholder());
        return body(node.body);
    }

    Result<void> operator()(const FunctionDef& node) const {
        FrameGuard frame(scope);
        for (const Param& param : node.params) scope.set_variable(param.name, placeholder());
        return body(node.body);
    }

    Result<void> operator()(const IncludeNode& node) const {
        if (scope.lookup_module(node.alias) != nullptr) return {};
        return fail(undefined_var(source, node.alias, node.offset, node.alias.size()));
    }

    Result<void> operator()(const MessageNode& node) const {
        if (node.role.kind() != ExprKind::StringLiteral) {
            auto role = validate_expr(node.role, scope, source.name, source.text, node.offset, 0);
            if (!role) return role;
        }
        return body(node.body);
    }

    Result<void> operator()(const BlockNode& node) const { return body(node.body); }
};

}  // namespace

Result<void> validate(std::span<const Node> nodes, Scope& scope, std::string_view source_name,
                      std::string_view source_text) {
    const Source source{source_name, source_text};
    const NodeChecker checker{scope, source};
    for (const Node& node : nodes) {
        if (auto checked = node.visit(checker); !checked) {
            return checked;
        }
    }
    return {};
}

Result<void> validate_expr(const Expr& expr, const Scope& scope, std::string_view source_name,
                           std::string_view source_text, std::uint64_t offset,
                           std::uint64_t length) {
    const Source source{source_name, source_text};
    switch (expr.kind()) {
        case ExprKind::Variable:
            return check_variable(scope, source, std::get<VariableExpr>(expr).name, offset);
        case ExprKind::DotPath:
            return check_variable(scope, source, std::get<DotPathExpr>(expr).root, offset);
        case ExprKind::Call: {
            const CallExpr& call = std::get<CallExpr>(expr);
            if (auto r = validate_call(call.name, call.args.size(), scope, source_name, source_text,
                                       offset, length);
                !r) {
                return r;
            }
            return validate_call_args(call.args, scope, source_name, source_text, offset, 0);
        }
        case ExprKind::QualifiedCall:
            return validate_qualified_call(std::get<QualifiedCallExpr>(expr), scope, source, offset,
                                           length);
        default:
            return {};
    }
}

// condition := Truthy expr | Not expr | Eq/Ne (left, right) | And/Or operands
Result<void> validate_condition(const Condition& condition, const Scope& scope,
                                std::string_view source_name, std::string_view source_text,
                                std::uint64_t offset) {
    const Source source{source_name, source_text};
    return std::visit(
        [&](const auto& node) -> Result<void> {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, TruthyCondition> || std::is_same_v<T, NotCondition>) {
                return validate_operand(node.expr, scope, source, offset);
            } else if constexpr (std::is_same_v<T, EqCondition> || std::is_same_v<T, NeCondition>) {
                if (auto r = validate_operand(node.left, scope, source, offset); !r) return r;
                return validate_operand(node.right, scope, source, offset);
            } else {
                for (const Condition& operand : node.operands) {
                    auto r = validate_condition(operand, scope, source_name, source_text, offset);
                    if (!r) return r;
                }
                return {};
            }
        },
        static_cast<const Condition::variant&>(condition));
}

Result<void> validate_call(std::string_view name, std::size_t arg_count, const Scope& scope,
                           std::string_view source_name, std::string_view source_text,
                           std::uint64_t offset, std::uint64_t length) {
    const Source source{source_name, source_text};
    const FunctionRef* function = scope.lookup_function(name);
    if (function != nullptr && *function) {
        return check_user_arity(name, (*function)->params, arg_count, source, offset, length);
    }
    if (const BuiltinEntry* builtin = lookup_builtin(name)) {
        if (builtin->min_args <= arg_count && arg_count <= builtin->max_args) return {};
        return fail(arity_error_at(std::string(name), builtin->min_args, builtin->max_args,
                                   arg_count, std::nullopt, source_name, source_text, offset,
                                   length));
    }
    return fail(undefined_fn(source, std::string(name), offset, length));
}

Result<void> validate_call_args(std::span<const CallArg> args, const Scope& scope,
                                std::string_view source_name, std::string_view source_text,
                                std::uint64_t offset, std::size_t depth) {
    if (depth > MAX_ARG_VALIDATION_DEPTH) {
        return fail(syntax_error("nested argument validation depth exceeded"));
    }
    const Source source{source_name, source_text};
    for (const CallArg& arg : args) {
        Result<void> checked;
        if (const auto* variable = std::get_if<VariableExpr>(&arg)) {
            checked = check_variable(scope, source, variable->name, offset);
        } else if (const auto* path = std::get_if<DotPathExpr>(&arg)) {
            checked = check_variable(scope, source, path->root, offset);
        } else if (const auto* call = std::get_if<CallExpr>(&arg)) {
            checked = validate_call(call->name, call->args.size(), scope, source_name, source_text,
                                    offset, call->name.size());
            if (checked) {
                checked = validate_call_args(call->args, scope, source_name, source_text, offset,
                                             depth + 1);
            }
        }
        if (!checked) return checked;
    }
    return {};
}

}  // namespace zuv
