// The block rules.
#include "lint/rules/block_rules.hpp"

#include <bit>
#include <unordered_map>
#include <vector>

#include "lint/rules/rule_support.hpp"
#include "platform/unicode.hpp"
#include "value.hpp"

namespace zuv::lint {

namespace {

// Span lengths of the directive keywords.
constexpr std::uint64_t IF_LENGTH = 3;
constexpr std::uint64_t ELSEIF_LENGTH = 7;
constexpr std::uint64_t ELSE_LENGTH = 5;
constexpr std::uint64_t FOR_LENGTH = 4;
constexpr std::uint64_t MESSAGE_LENGTH = 8;

// "@define " plus the function name.
std::uint64_t define_length(const std::string& name) {
    return name.size() + 8;
}

std::optional<Value> literal_value(const Expr& expr) {
    if (const auto* text = std::get_if<StringLiteral>(&expr)) return Value::string(text->value);
    if (const auto* number = std::get_if<NumberLiteral>(&expr)) return Value::number(number->value);
    if (const auto* flag = std::get_if<BoolLiteral>(&expr)) return Value::boolean(flag->value);
    if (std::holds_alternative<NullLiteral>(expr)) return Value::null();
    return std::nullopt;
}

}  // namespace

bool body_is_blank(const NodeList& nodes) noexcept {
    for (const Node& node : nodes) {
        const auto* text = node.get_if<TextNode>();
        if (!text || !unicode::trim(text->text).empty()) return false;
    }
    return true;
}

// Folded with the evaluator's own equality, never by bit pattern: 0 == -0
// holds when rendered, so calling its then-body dead would be wrong.
std::optional<bool> constant_condition_value(const Condition& condition) {
    const Expr* left = nullptr;
    const Expr* right = nullptr;
    bool negated = false;
    if (const auto* eq = std::get_if<EqCondition>(&condition)) {
        left = &eq->left;
        right = &eq->right;
    } else if (const auto* ne = std::get_if<NeCondition>(&condition)) {
        left = &ne->left;
        right = &ne->right;
        negated = true;
    } else {
        return std::nullopt;
    }
    const auto left_value = literal_value(*left);
    const auto right_value = literal_value(*right);
    if (!left_value || !right_value) return std::nullopt;
    return value_equal(*left_value, *right_value) != negated;
}

// ---- empty-block ----------------------------------------------------------

namespace {

struct EmptyBlockWalk {
    RuleRun run;
    const LintFacts& facts;
    NameSet exported_names;

    // A top-level @define binds its name; removing it while a call or an
    // @export still names it would break the template.
    bool define_removable(const FunctionDef& node, bool top_level) const {
        if (!top_level) return true;
        return !facts.called_functions.contains(node.name) && !exported_names.contains(node.name);
    }

    void walk(const NodeList& nodes, bool top_level);
    bool walk_node(const Node& node, bool top_level);
    bool walk_if(const IfNode& node);
    bool walk_for(const ForNode& node);
    bool walk_define(const FunctionDef& node, bool top_level);
    bool walk_message(const MessageNode& node);
};

bool EmptyBlockWalk::walk_if(const IfNode& node) {
    const bool alone = node.elseifs.empty() && !node.else_body;
    if (body_is_blank(node.then_body)) {
        std::optional<std::vector<RemovalRange>> removals;
        if (alone) removals = std::vector<RemovalRange>{{node.offset, node.end_offset, true}};
        if (!run.push("@if then-body is empty.", "Add content inside the @if block or remove it.",
                      span_at(node.offset, IF_LENGTH), std::move(removals))) {
            return false;
        }
    } else {
        walk(node.then_body, false);
    }
    for (std::size_t k = 0; k < node.elseifs.size() && !run.full(); ++k) {
        const ElseIfBranch& branch = node.elseifs[k];
        if (!body_is_blank(branch.body)) {
            walk(branch.body, false);
            continue;
        }
        std::optional<std::vector<RemovalRange>> removals;
        if (k + 1 == node.elseifs.size() && !node.else_body) {
            removals = std::vector<RemovalRange>{{branch.offset, node.end_offset, false}};
        }
        if (!run.push("@elseif body is empty.",
                      "Add content inside the @elseif block or remove it.",
                      span_at(branch.offset, ELSEIF_LENGTH), std::move(removals))) {
            return false;
        }
    }
    if (!node.else_body || run.full()) return !run.full();
    const std::uint64_t position = node.else_offset.value_or(node.offset);
    if (!body_is_blank(*node.else_body)) {
        walk(*node.else_body, false);
        return !run.full();
    }
    return run.push("@else body is empty.", "Add content inside the @else block or remove it.",
                    span_at(position, ELSE_LENGTH),
                    std::vector<RemovalRange>{{position, node.end_offset, false}});
}

bool EmptyBlockWalk::walk_for(const ForNode& node) {
    if (!body_is_blank(node.body)) {
        walk(node.body, false);
        return !run.full();
    }
    return run.push("@for body is empty.", "Add content inside the @for block or remove it.",
                    span_at(node.offset, FOR_LENGTH),
                    std::vector<RemovalRange>{{node.offset, node.end_offset, true}});
}

bool EmptyBlockWalk::walk_define(const FunctionDef& node, bool top_level) {
    if (!body_is_blank(node.body)) {
        walk(node.body, false);
        return !run.full();
    }
    std::optional<std::vector<RemovalRange>> removals;
    if (define_removable(node, top_level)) {
        removals = std::vector<RemovalRange>{{node.offset, node.end_offset, true}};
    }
    return run.push("@define '" + node.name + "' body is empty.",
                    "Add a body to the function or remove the definition.",
                    span_at(node.offset, define_length(node.name)), std::move(removals));
}

bool EmptyBlockWalk::walk_message(const MessageNode& node) {
    if (!body_is_blank(node.body)) {
        walk(node.body, false);
        return !run.full();
    }
    return run.push("@message body is empty.",
                    "Add content to the message block or remove it. Empty @message is allowed for "
                    "priming but often accidental.",
                    span_at(node.offset, MESSAGE_LENGTH));
}

// False once the sink refused a push. A blank body is reported and not
// walked; a @block body is never reported.
bool EmptyBlockWalk::walk_node(const Node& node, bool top_level) {
    switch (node.kind()) {
        case NodeKind::If:
            return walk_if(node.get<IfNode>());
        case NodeKind::For:
            return walk_for(node.get<ForNode>());
        case NodeKind::Define:
            return walk_define(node.get<FunctionDef>(), top_level);
        case NodeKind::Message:
            return walk_message(node.get<MessageNode>());
        case NodeKind::Block:
            walk(node.get<BlockNode>().body, false);
            return !run.full();
        default:
            return true;
    }
}

void EmptyBlockWalk::walk(const NodeList& nodes, bool top_level) {
    for (const Node& node : nodes) {
        if (run.full() || !walk_node(node, top_level)) return;
    }
}

}  // namespace

void lint_empty_blocks(const NodeList& nodes, const LintFacts& facts, std::string_view label,
                       Severity severity, DiagnosticSink& sink) {
    EmptyBlockWalk walk{{RULE_EMPTY_BLOCK, severity, label, sink}, facts, exported_names(facts)};
    walk.walk(nodes, true);
}

// ---- redundant-else -------------------------------------------------------

namespace {

void walk_redundant_else(const NodeList& nodes, const RuleRun& run);

void walk_redundant_else_node(const Node& node, const RuleRun& run) {
    switch (node.kind()) {
        case NodeKind::If: {
            const auto& branch = node.get<IfNode>();
            if (branch.else_body && branch.elseifs.empty() &&
                nodes_equal(branch.then_body, *branch.else_body)) {
                if (!run.push(
                        "The @else body is identical to the @if body — the conditional produces "
                        "the same output regardless of the condition.",
                        "Remove the @else branch or make its content different from the @if body.",
                        span_at(branch.offset, IF_LENGTH))) {
                    return;
                }
            }
            walk_redundant_else(branch.then_body, run);
            for (const ElseIfBranch& elseif : branch.elseifs) walk_redundant_else(elseif.body, run);
            if (branch.else_body) walk_redundant_else(*branch.else_body, run);
            break;
        }
        case NodeKind::For:
            walk_redundant_else(node.get<ForNode>().body, run);
            break;
        case NodeKind::Define:
            walk_redundant_else(node.get<FunctionDef>().body, run);
            break;
        case NodeKind::Message:
            walk_redundant_else(node.get<MessageNode>().body, run);
            break;
        case NodeKind::Block:
            walk_redundant_else(node.get<BlockNode>().body, run);
            break;
        default:
            break;
    }
}

void walk_redundant_else(const NodeList& nodes, const RuleRun& run) {
    for (const Node& node : nodes) {
        if (run.full()) return;
        walk_redundant_else_node(node, run);
    }
}

}  // namespace

void lint_redundant_else(const NodeList& nodes, std::string_view label, Severity severity,
                         DiagnosticSink& sink) {
    walk_redundant_else(nodes, {RULE_REDUNDANT_ELSE, severity, label, sink});
}

// ---- unreachable-branch ---------------------------------------------------

namespace {

// A structural hash consistent with `conditions_equal` (numbers by bit
// pattern, like the equality), so that each @elseif is compared in full only
// with earlier conditions that may be equal to it.
class ConditionHasher {
  public:
    std::uint64_t operator()(const Condition& condition) {
        hash_ = 0xcbf29ce484222325ull;
        add_condition(condition);
        return hash_;
    }

  private:
    void mix(std::uint64_t value) { hash_ = (hash_ ^ value) * 0x100000001b3ull; }
    void add_text(const std::string& text) {
        mix(text.size());
        for (const char c : text) mix(static_cast<unsigned char>(c));
    }
    void add_call(const std::string& name, const std::vector<CallArg>& args) {
        add_text(name);
        mix(args.size());
        for (const CallArg& arg : args) add_arg(arg);
    }
    void add_arg(const CallArg& arg) {
        mix(0x40 + arg.index());
        std::visit([&](const auto& node) { add_leaf(node); },
                   static_cast<const CallArg::variant&>(arg));
    }
    void add_expr(const Expr& expr) {
        mix(0x20 + expr.index());
        std::visit([&](const auto& node) { add_leaf(node); },
                   static_cast<const Expr::variant&>(expr));
    }
    void add_leaf(const VariableExpr& node) { add_text(node.name); }
    void add_leaf(const CallExpr& node) { add_call(node.name, node.args); }
    void add_leaf(const QualifiedCallExpr& node) {
        add_text(node.namespace_name);
        add_call(node.name, node.args);
    }
    void add_leaf(const DotPathExpr& node) {
        add_text(node.root);
        mix(node.fields.size());
        for (const std::string& field : node.fields) add_text(field);
    }
    void add_leaf(const StringLiteral& node) { add_text(node.value); }
    void add_leaf(const NumberLiteral& node) { mix(std::bit_cast<std::uint64_t>(node.value)); }
    void add_leaf(const BoolLiteral& node) { mix(node.value ? 1 : 0); }
    void add_leaf(const NullLiteral&) {}

    void add_condition(const Condition& condition) {
        mix(condition.index());
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, TruthyCondition> ||
                              std::is_same_v<T, NotCondition>) {
                    add_expr(node.expr);
                } else if constexpr (std::is_same_v<T, EqCondition> ||
                                     std::is_same_v<T, NeCondition>) {
                    add_expr(node.left);
                    add_expr(node.right);
                } else {
                    mix(node.operands.size());
                    for (const Condition& operand : node.operands) add_condition(operand);
                }
            },
            static_cast<const Condition::variant&>(condition));
    }

    std::uint64_t hash_ = 0;
};

// The conditions met so far in one @if chain.
class EarlierConditions {
  public:
    bool contains(const Condition& condition, std::uint64_t hash) const {
        const auto [first, last] = by_hash_.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            if (conditions_equal(*it->second, condition)) return true;
        }
        return false;
    }
    void add(const Condition& condition, std::uint64_t hash) { by_hash_.emplace(hash, &condition); }

  private:
    std::unordered_multimap<std::uint64_t, const Condition*> by_hash_;
};

bool declares_anything(const NodeList& nodes) {
    for (const Node& node : nodes) {
        const NodeKind kind = node.kind();
        if (kind == NodeKind::Define || kind == NodeKind::Import || kind == NodeKind::Export) {
            return true;
        }
    }
    return false;
}

// Which body of an @if its removals leave in place of the whole construct.
enum class Lift : std::uint8_t { None, Then, Else };

struct Reachability {
    RuleRun run;
    ConditionHasher hasher;

    void walk(const NodeList& nodes, bool at_top);
    Lift check_if(const IfNode& node, bool at_top);
    Lift check_if_condition(const IfNode& node, bool at_top);
    void check_elseifs(const IfNode& node);
};

// `at_top`: the @if stands, once the removals of enclosing @if nodes are
// made, in the top-level body. A body lifted there would turn its @define,
// @import and @export lines from inert into declarations, so such a body is
// never lifted.
Lift Reachability::check_if_condition(const IfNode& node, bool at_top) {
    const auto value = constant_condition_value(node.condition);
    if (!value) return Lift::None;
    const bool has_later = !node.elseifs.empty() || node.else_body.has_value();
    if (!*value) {
        std::optional<std::vector<RemovalRange>> removals;
        Lift lift = Lift::None;
        if (!has_later) {
            removals = std::vector<RemovalRange>{{node.offset, node.end_offset, true}};
        } else if (node.elseifs.empty() && !(at_top && declares_anything(*node.else_body))) {
            removals = std::vector<RemovalRange>{
                {node.offset, node.else_offset.value_or(node.offset), true},
                directive_line(node.end_offset)};
            lift = Lift::Else;
        }
        const bool stored =
            run.push("@if condition is always false — the then-body is dead code.",
                     "Replace the constant condition with a variable or remove the dead branch.",
                     span_at(node.offset, IF_LENGTH), std::move(removals));
        return stored ? lift : Lift::None;
    }
    if (!has_later) return Lift::None;
    std::optional<std::vector<RemovalRange>> removals;
    Lift lift = Lift::None;
    if (!(at_top && declares_anything(node.then_body))) {
        const std::uint64_t later = node.elseifs.empty() ? node.else_offset.value_or(node.offset)
                                                         : node.elseifs.front().offset;
        removals =
            std::vector<RemovalRange>{directive_line(node.offset), {later, node.end_offset, true}};
        lift = Lift::Then;
    }
    const bool stored =
        run.push("@if condition is always true — @elseif/@else branches are unreachable.",
                 "Replace the constant condition with a variable or remove later branches.",
                 span_at(node.offset, IF_LENGTH), std::move(removals));
    return stored ? lift : Lift::None;
}

void Reachability::check_elseifs(const IfNode& node) {
    EarlierConditions earlier;
    earlier.add(node.condition, hasher(node.condition));
    for (std::size_t k = 0; k < node.elseifs.size(); ++k) {
        const ElseIfBranch& branch = node.elseifs[k];
        const std::uint64_t boundary = k + 1 < node.elseifs.size() ? node.elseifs[k + 1].offset
                                       : node.else_offset          ? *node.else_offset
                                                                   : node.end_offset;
        const std::uint64_t hash = hasher(branch.condition);
        const auto span = span_at(branch.offset, ELSEIF_LENGTH);
        const auto dead_branch = std::vector<RemovalRange>{{branch.offset, boundary, false}};
        bool stored = true;
        if (earlier.contains(branch.condition, hash)) {
            stored = run.push(
                "@elseif condition is structurally identical to an earlier branch — "
                "this branch can never be reached.",
                "Remove the duplicate @elseif branch or change its condition.", span, dead_branch);
        } else if (const auto value = constant_condition_value(branch.condition); value && *value) {
            stored = run.push("@elseif condition is always true.",
                              "Replace the constant condition with a variable.", span);
        } else if (value) {
            stored = run.push("@elseif condition is always false — this branch is dead code.",
                              "Replace the constant condition with a variable or remove the dead "
                              "branch.",
                              span, dead_branch);
        }
        if (!stored) return;
        earlier.add(branch.condition, hash);
    }
}

Lift Reachability::check_if(const IfNode& node, bool at_top) {
    const Lift lift = check_if_condition(node, at_top);
    if (!run.full()) check_elseifs(node);
    return lift;
}

void Reachability::walk(const NodeList& nodes, bool at_top) {
    for (const Node& node : nodes) {
        if (run.full()) return;
        switch (node.kind()) {
            case NodeKind::If: {
                const auto& branch = node.get<IfNode>();
                const Lift lift = check_if(branch, at_top);
                walk(branch.then_body, at_top && lift == Lift::Then);
                for (const ElseIfBranch& elseif : branch.elseifs) walk(elseif.body, false);
                if (branch.else_body) walk(*branch.else_body, at_top && lift == Lift::Else);
                break;
            }
            case NodeKind::For:
                walk(node.get<ForNode>().body, false);
                break;
            case NodeKind::Define:
                walk(node.get<FunctionDef>().body, false);
                break;
            case NodeKind::Message:
                walk(node.get<MessageNode>().body, false);
                break;
            case NodeKind::Block:
                walk(node.get<BlockNode>().body, false);
                break;
            default:
                break;
        }
    }
}

}  // namespace

void walk_unreachable_branches(const NodeList& nodes, std::string_view label, Severity severity,
                               DiagnosticSink& sink) {
    Reachability reachability{{RULE_UNREACHABLE_BRANCH, severity, label, sink}, {}};
    reachability.walk(nodes, true);
}

}  // namespace zuv::lint
