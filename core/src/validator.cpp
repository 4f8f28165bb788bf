// Static checks of names, argument counts and loop shapes.
//
// Span rule: every span starts at the node's offset (the "{{" of an
// interpolation, the line of a directive). Its length is the offending
// name's for a missing variable, dot-path root, `@include` alias or anything
// inside call arguments; the caller's length (the interpolation's, or the
// function name's for a directive operand) for errors of the outermost call.
#include "validator.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "builtins.hpp"
#include "platform/native_stack.hpp"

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
    [[gnu::noinline]] ~FrameGuard() { (void)scope_.pop_frame(); }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    Scope& scope_;
};

// Loop variables and parameters stand for values only known when rendering;
// an empty array lets a nested loop over them pass.
Value placeholder() { return Value::array(ValueArray{}); }

// The walk over a node list and the bodies nested in it. It recurses once
// per level of nesting and keeps its first error in `error`: the nodes
// without a body are checked a run at a time, and every check of a name, a
// call or a loop runs in a helper of its own, so that a level costs the
// native stack only the frames of `body` and `nested`.
class NodeChecker {
public:
    NodeChecker(Scope& scope, const Source& source) noexcept : scope_(scope), source_(source) {}

    bool body(std::span<const Node> nodes) {
        const Node* next = nodes.data();
        const Node* const end = next + nodes.size();
        while (next != end) {
            if (!leaves(next, end)) return false;
            if (next == end) break;
            if (!block(*next++)) return false;
        }
        return true;
    }

    std::optional<CompileError> error;

private:
    bool block(const Node& node) {
        switch (node.kind()) {
            case NodeKind::If: return if_node(node.get<IfNode>());
            case NodeKind::For: return for_node(node.get<ForNode>());
            case NodeKind::Define: return define(node.get<FunctionDef>());
            case NodeKind::Message: return message(node.get<MessageNode>());
            case NodeKind::Block: {
                const BlockNode& block = node.get<BlockNode>();
                return nested(block.body, "@block", block.offset);
            }
            default: return true;
        }
    }

    // One level deeper, unless the native stack is too close to its end.
    bool nested(const NodeList& nodes, std::string_view keyword, std::uint64_t offset) {
        if (native_stack_exhausted()) [[unlikely]] return refuse_nesting(keyword, offset);
        return body(std::span<const Node>(nodes.data(), nodes.size()));
    }

    bool if_node(const IfNode& node) {
        if (!condition(node.condition, node.offset)) return false;
        if (!nested(node.then_body, "@if", node.offset)) return false;
        for (const ElseIfBranch& branch : node.elseifs) {
            if (!condition(branch.condition, branch.offset)) return false;
            if (!nested(branch.body, "@elseif", branch.offset)) return false;
        }
        return !node.else_body || nested(*node.else_body, "@else", *node.else_offset);
    }

    bool for_node(const ForNode& node) {
        if (!loop_iterable(node)) return false;
        FrameGuard frame(scope_);
        bind_loop_variables(node);
        return nested(node.body, "@for", node.offset);
    }

    bool define(const FunctionDef& node) {
        FrameGuard frame(scope_);
        bind_params(node);
        return nested(node.body, "@define", node.offset);
    }

    bool message(const MessageNode& node) {
        if (node.role.kind() != ExprKind::StringLiteral && !message_role(node)) return false;
        return nested(node.body, "@message", node.offset);
    }

    // ---- Checks off the recursion

    bool keep(Result<void> checked) {
        if (checked) return true;
        error = std::move(checked.error());
        return false;
    }

    // The nodes from `next` up to the first with a body (left in `next`):
    // interpolations and `@include` lines; text, escaped braces, imports and
    // exports need no check.
    [[gnu::noinline]] bool leaves(const Node*& next, const Node* end) {
        for (; next != end; ++next) {
            switch (next->kind()) {
                case NodeKind::If:
                case NodeKind::For:
                case NodeKind::Define:
                case NodeKind::Message:
                case NodeKind::Block:
                    return true;
                case NodeKind::Interpolation: {
                    const auto& node = next->get<InterpolationNode>();
                    if (!keep(validate_expr(node.expr, scope_, source_.name, source_.text,
                                            node.offset, node.length))) {
                        return false;
                    }
                    break;
                }
                case NodeKind::Include:
                    if (!include(next->get<IncludeNode>())) return false;
                    break;
                default:
                    break;
            }
        }
        return true;
    }

    [[gnu::noinline]] bool condition(const Condition& tested, std::uint64_t offset) {
        return keep(validate_condition(tested, scope_, source_.name, source_.text, offset));
    }

    [[gnu::noinline]] bool loop_iterable(const ForNode& node) {
        return keep(check_loop_iterable(node, scope_, source_));
    }

    [[gnu::noinline]] void bind_loop_variables(const ForNode& node) {
        if (node.key) scope_.set_variable(*node.key, placeholder());
        scope_.set_variable(node.var, placeholder());
    }

    [[gnu::noinline]] void bind_params(const FunctionDef& node) {
        for (const Param& param : node.params) scope_.set_variable(param.name, placeholder());
    }

    [[gnu::noinline]] bool include(const IncludeNode& node) {
        if (scope_.lookup_module(node.alias) != nullptr) return true;
        return keep(fail(undefined_var(source_, node.alias, node.offset, node.alias.size())));
    }

    [[gnu::noinline]] bool message_role(const MessageNode& node) {
        return keep(validate_expr(node.role, scope_, source_.name, source_.text, node.offset, 0));
    }

    // Shown at the block's directive, as long as its keyword.
    [[gnu::cold, gnu::noinline]] bool refuse_nesting(std::string_view keyword,
                                                     std::uint64_t offset) {
        error = syntax_error_at(std::string(keyword) + " nested too deeply to validate (" +
                                    std::string(NATIVE_STACK_EXHAUSTED) + ")",
                                source_.name, source_.text, offset, keyword.size());
        return false;
    }

    Scope& scope_;
    const Source& source_;
};

}  // namespace

Result<void> validate(std::span<const Node> nodes, Scope& scope, std::string_view source_name,
                      std::string_view source_text) {
    const Source source{source_name, source_text};
    NodeChecker checker(scope, source);
    if (checker.body(nodes)) return {};
    return fail(std::move(*checker.error));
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

namespace {

// The recursion of nested call arguments keeps its first error in `error`
// and checks each argument in a helper of its own, like the walk over
// bodies. It runs for every call, so the error is made only when one is
// met: an empty optional of an error would be cleared whole each time.
struct ArgChecker {
    const Scope& scope;
    const Source& source;
    std::uint64_t offset;
    std::unique_ptr<CompileError> error;

    bool keep(Result<void> checked) {
        if (checked) return true;
        error = std::make_unique<CompileError>(std::move(checked.error()));
        return false;
    }

    [[gnu::noinline]] bool variable(std::string_view name) {
        return keep(check_variable(scope, source, name, offset));
    }

    [[gnu::noinline]] bool call(const CallExpr& call) {
        return keep(validate_call(call.name, call.args.size(), scope, source.name, source.text,
                                  offset, call.name.size()));
    }

    [[gnu::cold, gnu::noinline]] bool refuse_depth() {
        error = std::make_unique<CompileError>(
            syntax_error("nested argument validation depth exceeded"));
        return false;
    }

    [[gnu::cold, gnu::noinline]] bool refuse_stack() {
        error = std::make_unique<CompileError>(syntax_error(
            "nested call arguments too deep to validate (" + std::string(NATIVE_STACK_EXHAUSTED) +
            ")"));
        return false;
    }

    bool args(std::span<const CallArg> list, std::size_t depth) {
        if (depth > MAX_ARG_VALIDATION_DEPTH) return refuse_depth();
        for (const CallArg& arg : list) {
            if (const auto* named = std::get_if<VariableExpr>(&arg)) {
                if (!variable(named->name)) return false;
            } else if (const auto* path = std::get_if<DotPathExpr>(&arg)) {
                if (!variable(path->root)) return false;
            } else if (const auto* nested = std::get_if<CallExpr>(&arg)) {
                if (!call(*nested)) return false;
                if (native_stack_exhausted()) [[unlikely]] return refuse_stack();
                if (!args(nested->args, depth + 1)) return false;
            }
        }
        return true;
    }
};

}  // namespace

Result<void> validate_call_args(std::span<const CallArg> args, const Scope& scope,
                                std::string_view source_name, std::string_view source_text,
                                std::uint64_t offset, std::size_t depth) {
    const Source source{source_name, source_text};
    ArgChecker checker{scope, source, offset, nullptr};
    if (checker.args(args, depth)) return {};
    return fail(std::move(*checker.error));
}

}  // namespace zuv
