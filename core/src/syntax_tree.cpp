// Node lists, structural equality of syntax trees and the signature text of a
// function.
#include "syntax_tree.hpp"

#include <bit>
#include <cmath>
#include <memory>
#include <type_traits>

#include "platform/number_text.hpp"

namespace zuv {

// The list shares the vector's ownership and views its buffer.
NodeList::NodeList(std::vector<Node> nodes) : size_(nodes.size()) {
    if (nodes.empty()) return;
    auto held = std::make_shared<const std::vector<Node>>(std::move(nodes));
    const Node* first = held->data();
    nodes_ = std::shared_ptr<const Node[]>(std::move(held), first);
}

NodeList NodeList::moved_from(std::span<Node> nodes) {
    NodeList list;
    if (nodes.empty()) return list;
    auto made = std::make_shared<Node[]>(nodes.size());
    // Each default node is replaced by a moved one, which costs less than
    // a variant assignment over it.
    static_assert(std::is_nothrow_move_constructible_v<Node>);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::destroy_at(&made[i]);
        std::construct_at(&made[i], std::move(nodes[i]));
    }
    list.nodes_ = std::move(made);
    list.size_ = nodes.size();
    return list;
}

std::uint64_t Node::offset() const noexcept {
    return visit([](const auto& node) -> std::uint64_t { return node.offset; });
}

namespace {

// 0 and -0 differ; a NaN (never produced by the parser) equals its own pattern.
bool same_number(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Defined below every `same` overload, which its unqualified call must see.
template <class Variant>
bool same_alternative(const Variant& a, const Variant& b) noexcept;

// The records shared by expressions and call arguments.
bool same(const VariableExpr& a, const VariableExpr& b) noexcept { return a.name == b.name; }
bool same(const CallExpr& a, const CallExpr& b) noexcept {
    return a.name == b.name && call_args_equal(a.args, b.args);
}
bool same(const QualifiedCallExpr& a, const QualifiedCallExpr& b) noexcept {
    return a.namespace_name == b.namespace_name && a.name == b.name &&
           call_args_equal(a.args, b.args);
}
bool same(const DotPathExpr& a, const DotPathExpr& b) noexcept {
    return a.root == b.root && a.fields == b.fields;
}
bool same(const StringLiteral& a, const StringLiteral& b) noexcept { return a.value == b.value; }
bool same(const NumberLiteral& a, const NumberLiteral& b) noexcept {
    return same_number(a.value, b.value);
}
bool same(const BoolLiteral& a, const BoolLiteral& b) noexcept { return a.value == b.value; }
bool same(const NullLiteral&, const NullLiteral&) noexcept { return true; }

bool same_conditions(const std::vector<Condition>& a, const std::vector<Condition>& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!conditions_equal(a[i], b[i])) return false;
    }
    return true;
}

bool same(const TruthyCondition& a, const TruthyCondition& b) noexcept {
    return exprs_equal(a.expr, b.expr);
}
bool same(const NotCondition& a, const NotCondition& b) noexcept {
    return exprs_equal(a.expr, b.expr);
}
bool same(const EqCondition& a, const EqCondition& b) noexcept {
    return exprs_equal(a.left, b.left) && exprs_equal(a.right, b.right);
}
bool same(const NeCondition& a, const NeCondition& b) noexcept {
    return exprs_equal(a.left, b.left) && exprs_equal(a.right, b.right);
}
bool same(const AndCondition& a, const AndCondition& b) noexcept {
    return same_conditions(a.operands, b.operands);
}
bool same(const OrCondition& a, const OrCondition& b) noexcept {
    return same_conditions(a.operands, b.operands);
}

// ---- Nodes

bool same(const TextNode& a, const TextNode& b) noexcept { return a.text == b.text; }
bool same(const InterpolationNode& a, const InterpolationNode& b) noexcept {
    return exprs_equal(a.expr, b.expr);
}
bool same(const EscapedBraceNode&, const EscapedBraceNode&) noexcept { return true; }

bool same_else(const std::optional<NodeList>& a, const std::optional<NodeList>& b) noexcept {
    if (a.has_value() != b.has_value()) return false;
    return !a || nodes_equal(*a, *b);
}

bool same(const IfNode& a, const IfNode& b) noexcept {
    if (!conditions_equal(a.condition, b.condition) || !nodes_equal(a.then_body, b.then_body)) {
        return false;
    }
    if (a.elseifs.size() != b.elseifs.size()) return false;
    for (std::size_t i = 0; i < a.elseifs.size(); ++i) {
        if (!conditions_equal(a.elseifs[i].condition, b.elseifs[i].condition) ||
            !nodes_equal(a.elseifs[i].body, b.elseifs[i].body)) {
            return false;
        }
    }
    return same_else(a.else_body, b.else_body);
}

bool same(const ForNode& a, const ForNode& b) noexcept {
    return a.var == b.var && a.key == b.key && exprs_equal(a.iterable, b.iterable) &&
           nodes_equal(a.body, b.body);
}

// Parameter defaults play no part.
bool same(const FunctionDef& a, const FunctionDef& b) noexcept {
    if (a.name != b.name || a.params.size() != b.params.size()) return false;
    for (std::size_t i = 0; i < a.params.size(); ++i) {
        if (a.params[i].name != b.params[i].name) return false;
    }
    return nodes_equal(a.body, b.body);
}

bool same(const AliasImport& a, const AliasImport& b) noexcept {
    return a.path == b.path && a.alias == b.alias;
}
bool same(const MergeImport& a, const MergeImport& b) noexcept { return a.path == b.path; }
// Where the names stand plays no part.
bool same(const SelectiveImport& a, const SelectiveImport& b) noexcept {
    return a.names == b.names && a.path == b.path;
}
bool same(const ImportNode& a, const ImportNode& b) noexcept {
    return same_alternative(a.form, b.form);
}

// Exports compare by form and fields, so that every list equals itself; the
// redundant-else rule then treats two branches with the same `@export` line
// like any other pair of equal branches.
bool same(const NameExport& a, const NameExport& b) noexcept { return a.name == b.name; }
bool same(const ReExport& a, const ReExport& b) noexcept {
    return a.name == b.name && a.path == b.path;
}
bool same(const WildcardExport& a, const WildcardExport& b) noexcept { return a.path == b.path; }
bool same(const ExportNode& a, const ExportNode& b) noexcept {
    return same_alternative(a.form, b.form);
}

bool same(const IncludeNode& a, const IncludeNode& b) noexcept { return a.alias == b.alias; }
bool same(const MessageNode& a, const MessageNode& b) noexcept {
    return exprs_equal(a.role, b.role) && nodes_equal(a.body, b.body);
}
bool same(const BlockNode& a, const BlockNode& b) noexcept {
    return a.name == b.name && nodes_equal(a.body, b.body);
}

// A shared record equals itself; otherwise compare what the boxes hold.
template <class T>
bool same(const Boxed<T>& a, const Boxed<T>& b) noexcept {
    return a.get() == b.get() || same(*a, *b);
}

// Two variants of the same type are equal when they hold the same alternative
// and `same` holds for it.
template <class Variant>
bool same_alternative(const Variant& a, const Variant& b) noexcept {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            return same(left, *std::get_if<T>(&b));
        },
        a);
}

// The text of a parameter default in a signature.
void append_default(std::string& out, const Expr& value) {
    if (const auto* text = std::get_if<StringLiteral>(&value)) {
        out += '"';
        out += text->value;
        out += '"';
    } else if (const auto* number = std::get_if<NumberLiteral>(&value)) {
        const double x = number->value;
        if (x == std::trunc(x)) {
            out += std::to_string(saturating_to_int64(x));
        } else {
            append_shortest(out, x);
        }
    } else if (const auto* flag = std::get_if<BoolLiteral>(&value)) {
        out += flag->value ? "true" : "false";
    } else {
        // Defaults are literals; null is the only one left.
        out += "null";
    }
}

}  // namespace

bool exprs_equal(const Expr& a, const Expr& b) noexcept { return same_alternative(a, b); }

bool call_args_equal(std::span<const CallArg> a, std::span<const CallArg> b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_alternative(a[i], b[i])) return false;
    }
    return true;
}

bool conditions_equal(const Condition& a, const Condition& b) noexcept {
    return same_alternative(a, b);
}

bool nodes_equal(std::span<const Node> a, std::span<const Node> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.data() == b.data()) return true;  // one shared list
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_alternative(a[i], b[i])) return false;
    }
    return true;
}

std::string signature_text(std::string_view name, std::span<const Param> params) {
    std::string out(name);
    out += '(';
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ", ";
        out += params[i].name;
        if (params[i].default_value) {
            out += " = ";
            append_default(out, *params[i].default_value);
        }
    }
    out += ')';
    return out;
}

std::size_t required_param_count(std::span<const Param> params) noexcept {
    std::size_t count = 0;
    for (const Param& param : params) count += param.default_value ? 0 : 1;
    return count;
}

}  // namespace zuv
