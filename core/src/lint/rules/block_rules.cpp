// The block rules.
#include "lint/rules/block_rules.hpp"

#include <bit>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lint/rules/rule_support.hpp"
#include "platform/storage.hpp"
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

// ---- walks ------------------------------------------------------------------

namespace {

// Where a walk of the block rules stands: the rest [next, end) of a body,
// or an @if whose branches are taken in turn. The walks keep their own
// stack of these rather than recursing, so that the deepest nesting needs
// no more native stack than a flat template.
struct WalkFrame {
    const Node* next;
    const Node* end;
    const IfNode* branches;     // an @if frame
    std::uint32_t next_branch;  // 0 then-body, 1.. the @elseif, then the @else
    bool flag;                  // what the walk carries down with the body

    static WalkFrame body(const NodeList& nodes, bool flag) {
        return {nodes.begin(), nodes.end(), nullptr, 0, flag};
    }
    static WalkFrame branches_of(const IfNode& node) {
        return {nullptr, nullptr, &node, 0, false};
    }
};

// The stack of one walk. The frames of an ordinary template's nesting lie
// in the walk's own native frame; only a deeper one takes the heap.
using WalkStack = SmallVector<WalkFrame, 16>;

// What a walk carries down into the bodies of an @if: the then-body and the
// @else body each get their own flag, every other body false.
struct BodyFlags {
    bool then_body = false;
    bool else_body = false;
};

// A body with nothing in it has nothing to walk.
void push_body(WalkStack& stack, const NodeList& nodes, bool flag) {
    if (!nodes.empty()) stack.push_back(WalkFrame::body(nodes, flag));
}

// The bodies of `node`, if it holds any, in reverse, so that the first is
// taken first.
void push_bodies(const Node& node, WalkStack& stack, BodyFlags flags) {
    switch (node.kind()) {
        case NodeKind::If: {
            const auto& branch = node.get<IfNode>();
            if (branch.else_body) push_body(stack, *branch.else_body, flags.else_body);
            for (auto it = branch.elseifs.rbegin(); it != branch.elseifs.rend(); ++it) {
                push_body(stack, it->body, false);
            }
            push_body(stack, branch.then_body, flags.then_body);
            break;
        }
        case NodeKind::For:
            push_body(stack, node.get<ForNode>().body, false);
            break;
        case NodeKind::Define:
            push_body(stack, node.get<FunctionDef>().body, false);
            break;
        case NodeKind::Message:
            push_body(stack, node.get<MessageNode>().body, false);
            break;
        case NodeKind::Block:
            push_body(stack, node.get<BlockNode>().body, false);
            break;
        default:
            break;
    }
}

// Visits every node depth-first, each before the bodies below it:
// `visit(node, flag)` gets the flag of the body holding the node and returns
// the flags for the bodies of an @if. Once the sink refused a push it
// refuses every later one, so the walk ends there.
template <class Visit>
void walk_blocks(const NodeList& nodes, bool flag, const RuleRun& run, Visit visit) {
    WalkStack stack;
    push_body(stack, nodes, flag);
    while (!stack.empty() && !run.full()) {
        WalkFrame& top = stack.back();
        const Node& node = *top.next++;
        const bool node_flag = top.flag;
        // A finished body goes before the node's own are pushed (which may
        // move `top`), so the stack holds no more frames than the nesting.
        if (top.next == top.end) stack.pop_back();
        push_bodies(node, stack, visit(node, node_flag));
    }
}

}  // namespace

// ---- empty-block ----------------------------------------------------------

namespace {

struct EmptyBlockWalk {
    EmptyBlockWalk(const RuleRun& run, const LintFacts& facts)
        : run(run), facts(facts), exported_names(lint::exported_names(facts)) {}

    RuleRun run;
    const LintFacts& facts;
    NameSet exported_names;
    // What is left to walk once the body at hand is done: the rest of
    // enclosing bodies and the branches still to take of enclosing @if nodes.
    WalkStack pending;
    WalkFrame at{};

    // A top-level @define binds its name; removing it while a call or an
    // @export still names it would break the template.
    bool define_removable(const FunctionDef& node, bool top_level) const {
        if (!top_level) return true;
        return !facts.called_functions.contains(node.name) && !exported_names.contains(node.name);
    }

    // A blank body is reported; any other becomes the body at hand, the
    // rest of the current one left pending.
    template <class Report>
    void body(const NodeList& nodes, Report report) {
        if (body_is_blank(nodes)) {
            report();
            return;
        }
        if (at.next != at.end || at.branches) pending.push_back(at);
        at = WalkFrame::body(nodes, false);
    }

    void walk(const NodeList& nodes);
    void next_branch();
    void visit(const Node& node, bool top_level);
};

// Takes the next branch of the @if at hand, or leaves it when none is left.
void EmptyBlockWalk::next_branch() {
    const IfNode& node = *at.branches;
    const std::size_t k = at.next_branch++;
    if (k == 0) {
        body(node.then_body, [&] {
            std::optional<std::vector<RemovalRange>> removals;
            if (node.elseifs.empty() && !node.else_body) {
                removals = std::vector<RemovalRange>{{node.offset, node.end_offset, true}};
            }
            run.push("@if then-body is empty.", "Add content inside the @if block or remove it.",
                     span_at(node.offset, IF_LENGTH), std::move(removals));
        });
    } else if (k <= node.elseifs.size()) {
        const ElseIfBranch& branch = node.elseifs[k - 1];
        body(branch.body, [&] {
            std::optional<std::vector<RemovalRange>> removals;
            if (k == node.elseifs.size() && !node.else_body) {
                removals = std::vector<RemovalRange>{{branch.offset, node.end_offset, false}};
            }
            run.push("@elseif body is empty.",
                     "Add content inside the @elseif block or remove it.",
                     span_at(branch.offset, ELSEIF_LENGTH), std::move(removals));
        });
    } else if (k == node.elseifs.size() + 1 && node.else_body) {
        const std::uint64_t position = node.else_offset.value_or(node.offset);
        body(*node.else_body, [&] {
            run.push("@else body is empty.", "Add content inside the @else block or remove it.",
                     span_at(position, ELSE_LENGTH),
                     std::vector<RemovalRange>{{position, node.end_offset, false}});
        });
    } else {
        at = WalkFrame{};
    }
}

void EmptyBlockWalk::visit(const Node& node, bool top_level) {
    switch (node.kind()) {
        case NodeKind::If:
            if (at.next != at.end) pending.push_back(at);
            at = WalkFrame::branches_of(node.get<IfNode>());
            break;
        case NodeKind::For: {
            const auto& loop = node.get<ForNode>();
            body(loop.body, [&] {
                run.push("@for body is empty.", "Add content inside the @for block or remove it.",
                         span_at(loop.offset, FOR_LENGTH),
                         std::vector<RemovalRange>{{loop.offset, loop.end_offset, true}});
            });
            break;
        }
        case NodeKind::Define: {
            const auto& define = node.get<FunctionDef>();
            body(define.body, [&] {
                std::optional<std::vector<RemovalRange>> removals;
                if (define_removable(define, top_level)) {
                    removals = std::vector<RemovalRange>{{define.offset, define.end_offset, true}};
                }
                run.push("@define '" + define.name + "' body is empty.",
                         "Add a body to the function or remove the definition.",
                         span_at(define.offset, define_length(define.name)), std::move(removals));
            });
            break;
        }
        case NodeKind::Message: {
            const auto& message = node.get<MessageNode>();
            body(message.body, [&] {
                run.push("@message body is empty.",
                         "Add content to the message block or remove it. Empty @message is "
                         "allowed for priming but often accidental.",
                         span_at(message.offset, MESSAGE_LENGTH));
            });
            break;
        }
        case NodeKind::Block: {
            // A @block body is never reported.
            const NodeList& nodes = node.get<BlockNode>().body;
            if (nodes.empty()) break;
            if (at.next != at.end) pending.push_back(at);
            at = WalkFrame::body(nodes, false);
            break;
        }
        default:
            break;
    }
}

// A blank body is reported and not walked. Once the sink refused a push it
// refuses every later one, so the walk ends there.
void EmptyBlockWalk::walk(const NodeList& nodes) {
    at = WalkFrame::body(nodes, true);
    while (!run.full()) {
        if (at.branches) {
            next_branch();
        } else if (at.next != at.end) {
            const Node& node = *at.next++;
            visit(node, at.flag);
        } else if (!pending.empty()) {
            at = pending.back();
            pending.pop_back();
        } else {
            return;
        }
    }
}

}  // namespace

void lint_empty_blocks(const NodeList& nodes, const LintFacts& facts, std::string_view label,
                       Severity severity, DiagnosticSink& sink) {
    EmptyBlockWalk walk({RULE_EMPTY_BLOCK, severity, label, sink}, facts);
    walk.walk(nodes);
}

// ---- redundant-else -------------------------------------------------------

// Every @if is judged before the bodies below it.
void lint_redundant_else(const NodeList& nodes, std::string_view label, Severity severity,
                         DiagnosticSink& sink) {
    const RuleRun run{RULE_REDUNDANT_ELSE, severity, label, sink};
    walk_blocks(nodes, false, run, [&run](const Node& node, bool) {
        const auto* branch = node.get_if<IfNode>();
        if (branch && branch->else_body && branch->elseifs.empty() &&
            nodes_equal(branch->then_body, *branch->else_body)) {
            run.push(
                "The @else body is identical to the @if body — the conditional produces "
                "the same output regardless of the condition.",
                "Remove the @else branch or make its content different from the @if body.",
                span_at(branch->offset, IF_LENGTH));
        }
        return BodyFlags{};
    });
}

// ---- unreachable-branch ---------------------------------------------------

namespace {

// A structural hash consistent with `conditions_equal` (numbers by bit
// pattern, like the equality), so that each @elseif is compared in full only
// with earlier conditions that may be equal to it. It recurses, as the
// equality does, only as deep as the parser nests calls, from the walk's
// one frame.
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

// Each body carries its `at_top`: the top-level body has it, and so does a
// body lifted out of an @if that has it.
void Reachability::walk(const NodeList& nodes, bool at_top) {
    walk_blocks(nodes, at_top, run, [this](const Node& node, bool top) {
        const auto* branch = node.get_if<IfNode>();
        if (!branch) return BodyFlags{};
        const Lift lift = check_if(*branch, top);
        return BodyFlags{.then_body = top && lift == Lift::Then,
                         .else_body = top && lift == Lift::Else};
    });
}

}  // namespace

void walk_unreachable_branches(const NodeList& nodes, std::string_view label, Severity severity,
                               DiagnosticSink& sink) {
    Reachability reachability{{RULE_UNREACHABLE_BRANCH, severity, label, sink}, {}};
    reachability.walk(nodes, true);
}

}  // namespace zuv::lint
