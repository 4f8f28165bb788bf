// The syntax tree of one template.
//
// The parser builds it from the token list; the validator, the evaluator, the
// resolver's declaration pass, template inheritance and the linter read it.
// It is never changed after parsing. Names, paths and literals are owned, so
// a tree may outlive its token list; text nodes view the source text instead
// (see `TextNode`), which must outlive the tree. The resolver keeps each
// source in the identity that travels with the nodes parsed from it (a
// module's, a function's or a block override's origin), and an entry's
// source lives for the whole call that compiles it.
//
// Sharing: a list of nodes (a document's body, a block's body, a function's
// body) is a `NodeList`, an immutable vector held by a reference count.
// Copying a `NodeList`, and therefore copying any record that holds one, is
// O(1) in the size of the bodies below it, so later stages keep a module's
// nodes, a function's body or a `@block` node by plain copy.
//
// Recursive records are `std::variant`s over plain structs; recursion goes
// through `std::vector` (arguments, operands) or `NodeList` (bodies). Each
// variant type derives from its `std::variant`, and its `kind()` names the
// alternative; alternatives are listed in kind order. Expressions, call
// arguments and conditions work with `std::visit` and `std::get_if` directly.
//
// Size: a `Node` holds its large records (directives, interpolations) in a
// `Boxed` pointer, so a node stays at 48 bytes however big an `@if` is; a
// large template is mostly text and escaped-brace nodes, and the tree's size
// follows their count. Read nodes through `Node::get_if`, `Node::get` and
// `Node::visit`, which see through the box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zuv {

// ---------------------------------------------------------------------------
// Expressions and call arguments

struct CallArg;

struct VariableExpr {
    std::string name;
};

// A call `name(args)`; also the nested-call form of a call argument.
struct CallExpr {
    std::string name;
    std::vector<CallArg> args;
};

// `namespace_name.name(args)`, a call through an import alias.
struct QualifiedCallExpr {
    std::string namespace_name;
    std::string name;
    std::vector<CallArg> args;
};

// `root.field.field...`: root plus fields are at most 32 segments.
struct DotPathExpr {
    std::string root;
    std::vector<std::string> fields;
};

struct StringLiteral {
    std::string value;  // escapes already resolved
};

struct NumberLiteral {
    double value = 0.0;  // always finite
};

struct BoolLiteral {
    bool value = false;
};

struct NullLiteral {};

enum class ExprKind : std::uint8_t {
    Variable,
    Call,
    QualifiedCall,
    DotPath,
    StringLiteral,
    NumberLiteral,
    BoolLiteral,
    NullLiteral,
};

struct Expr : std::variant<VariableExpr, CallExpr, QualifiedCallExpr, DotPathExpr, StringLiteral,
                           NumberLiteral, BoolLiteral, NullLiteral> {
    using variant::variant;
    ExprKind kind() const noexcept { return static_cast<ExprKind>(index()); }
    // String, number, boolean or null literal.
    bool is_literal() const noexcept { return kind() >= ExprKind::StringLiteral; }
};

// Call arguments have no qualified call.
enum class CallArgKind : std::uint8_t {
    StringLiteral,
    NumberLiteral,
    BoolLiteral,
    NullLiteral,
    Variable,
    Call,
    DotPath,
};

struct CallArg : std::variant<StringLiteral, NumberLiteral, BoolLiteral, NullLiteral, VariableExpr,
                              CallExpr, DotPathExpr> {
    using variant::variant;
    CallArgKind kind() const noexcept { return static_cast<CallArgKind>(index()); }
};

// ---------------------------------------------------------------------------
// Conditions of @if and @elseif

struct Condition;

struct TruthyCondition {
    Expr expr;
};

// `!expr`: negates one expression, never a condition.
struct NotCondition {
    Expr expr;
};

struct EqCondition {
    Expr left;
    Expr right;
};

struct NeCondition {
    Expr left;
    Expr right;
};

struct AndCondition {
    std::vector<Condition> operands;
};

struct OrCondition {
    std::vector<Condition> operands;
};

enum class ConditionKind : std::uint8_t { Truthy, Not, Eq, Ne, And, Or };

struct Condition : std::variant<TruthyCondition, NotCondition, EqCondition, NeCondition,
                                AndCondition, OrCondition> {
    using variant::variant;
    ConditionKind kind() const noexcept { return static_cast<ConditionKind>(index()); }
};

// ---------------------------------------------------------------------------
// Node lists

struct Node;

// An immutable, reference-counted list of nodes. A default-constructed list is
// empty and allocates nothing.
class NodeList {
public:
    NodeList() noexcept = default;
    // Keeps the vector's own buffer.
    NodeList(std::vector<Node> nodes);  // NOLINT: implicit, lists are built from vectors
    NodeList(std::initializer_list<Node> nodes);

    // The nodes moved into a list of their exact size, made in one allocation.
    static NodeList moved_from(std::span<Node> nodes);

    NodeList(const NodeList&) = default;
    NodeList& operator=(const NodeList&) = default;
    // A moved-from list is empty.
    NodeList(NodeList&& other) noexcept
        : nodes_(std::move(other.nodes_)), size_(std::exchange(other.size_, 0)) {}
    NodeList& operator=(NodeList&& other) noexcept {
        nodes_ = std::move(other.nodes_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~NodeList() = default;

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    const Node* data() const noexcept;
    const Node* begin() const noexcept { return data(); }
    const Node* end() const noexcept;
    const Node& operator[](std::size_t index) const noexcept;

    // The shared nodes themselves (null for an empty list).
    const std::shared_ptr<const Node[]>& shared() const noexcept { return nodes_; }

private:
    std::shared_ptr<const Node[]> nodes_;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Nodes

// Plain text. Most of a large template is text, so `text` is the slice of the
// source it stands in rather than a copy. The one text that is no slice, a
// code fence line whose line break was CR LF or missing, is held by `owned`.
struct TextNode {
    std::string_view text;
    std::uint64_t offset = 0;
    std::shared_ptr<const std::string> owned{};  // backs `text` when set
};

struct InterpolationNode {
    Expr expr;
    std::uint64_t offset = 0;  // of the "{{"
    std::uint64_t length = 0;  // byte length of the trimmed expression text
};

struct EscapedBraceNode {
    std::uint64_t offset = 0;  // of the backslash
};

struct ElseIfBranch {
    Condition condition;
    NodeList body;
    std::uint64_t offset = 0;  // of the "@elseif" line
};

struct IfNode {
    Condition condition;
    NodeList then_body;
    std::vector<ElseIfBranch> elseifs;  // at most MAX_ELSEIF_BRANCHES
    std::optional<NodeList> else_body;
    std::optional<std::uint64_t> else_offset;  // present exactly when else_body is
    std::uint64_t offset = 0;
    std::uint64_t end_offset = 0;
};

struct ForNode {
    std::string var;                 // the value variable of the two-variable form
    std::optional<std::string> key;  // the key variable of the two-variable form
    Expr iterable;                   // never a literal
    NodeList body;
    std::uint64_t offset = 0;
    std::uint64_t end_offset = 0;
};

// One `@define` parameter; without a default it is required.
struct Param {
    std::string name;
    std::optional<Expr> default_value;  // always one of the four literal kinds
};

struct FunctionDef {
    std::string name;
    std::vector<Param> params;
    NodeList body;
    std::uint64_t offset = 0;
    std::uint64_t end_offset = 0;
};

// `@import "path" as alias`
struct AliasImport {
    std::string path;
    std::string alias;
};

// `@import "path"`
struct MergeImport {
    std::string path;
};

// `@import { a, b } from "path"`
struct SelectiveImport {
    std::vector<std::string> names;
    std::vector<std::uint64_t> name_offsets;  // one per name: where it stands in the template
    std::string path;
};

enum class ImportFormKind : std::uint8_t { Alias, Merge, Selective };

struct ImportForm : std::variant<AliasImport, MergeImport, SelectiveImport> {
    using variant::variant;
    ImportFormKind kind() const noexcept { return static_cast<ImportFormKind>(index()); }
};

struct ImportNode {
    ImportForm form;
    std::uint64_t offset = 0;
};

// `@export name`
struct NameExport {
    std::string name;
};

// `@export name from "path"`
struct ReExport {
    std::string name;
    std::string path;
};

// `@export * from "path"`
struct WildcardExport {
    std::string path;
};

enum class ExportFormKind : std::uint8_t { Name, ReExport, Wildcard };

struct ExportForm : std::variant<NameExport, ReExport, WildcardExport> {
    using variant::variant;
    ExportFormKind kind() const noexcept { return static_cast<ExportFormKind>(index()); }
};

struct ExportNode {
    ExportForm form;
    std::uint64_t offset = 0;
};

struct IncludeNode {
    std::string alias;
    std::uint64_t offset = 0;
};

struct MessageNode {
    Expr role;
    NodeList body;
    std::uint64_t offset = 0;
};

struct BlockNode {
    std::string name;
    NodeList body;
    std::uint64_t offset = 0;
};

enum class NodeKind : std::uint8_t {
    Text,
    Interpolation,
    EscapedBrace,
    If,
    For,
    Define,
    Import,
    Export,
    Include,
    Message,
    Block,
};

// An immutable record on the heap, shared by reference count: copying a box
// is O(1) and never copies the record. Never null, except after a move.
template <class T>
class Boxed {
public:
    // NOLINTBEGIN: implicit, so `Node{IfNode{...}}` reads like the record
    Boxed(T&& record) : record_(std::make_shared<const T>(std::move(record))) {}
    Boxed(const T& record) : record_(std::make_shared<const T>(record)) {}
    // NOLINTEND
    // A record the parser built in place on the heap; `record` is not null.
    explicit Boxed(std::shared_ptr<const T> record) noexcept : record_(std::move(record)) {}

    const T& operator*() const noexcept { return *record_; }
    const T* operator->() const noexcept { return record_.get(); }
    const T* get() const noexcept { return record_.get(); }
    const std::shared_ptr<const T>& shared() const noexcept { return record_; }

private:
    std::shared_ptr<const T> record_;
};

namespace detail {

template <class T>
const T& unbox(const T& record) noexcept {
    return record;
}
template <class T>
const T& unbox(const Boxed<T>& record) noexcept {
    return *record;
}

template <class T, class Variant>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

}  // namespace detail

using NodeVariant =
    std::variant<TextNode, Boxed<InterpolationNode>, EscapedBraceNode, Boxed<IfNode>,
                 Boxed<ForNode>, Boxed<FunctionDef>, Boxed<ImportNode>, Boxed<ExportNode>,
                 IncludeNode, Boxed<MessageNode>, Boxed<BlockNode>>;

struct Node : NodeVariant {
    using NodeVariant::NodeVariant;
    NodeKind kind() const noexcept { return static_cast<NodeKind>(index()); }
    // Byte offset of the node's directive line or text.
    std::uint64_t offset() const noexcept;

    // The record when the node is a `T` (`IfNode`, `TextNode`, ...), else null.
    template <class T>
    const T* get_if() const noexcept {
        if constexpr (detail::IsAlternative<T, NodeVariant>::value) {
            return std::get_if<T>(static_cast<const NodeVariant*>(this));
        } else {
            const auto* box = std::get_if<Boxed<T>>(static_cast<const NodeVariant*>(this));
            return box != nullptr ? box->get() : nullptr;
        }
    }

    // The record of a node known to be a `T`; throws `std::bad_variant_access`
    // otherwise, like `std::get`.
    template <class T>
    const T& get() const {
        if constexpr (detail::IsAlternative<T, NodeVariant>::value) {
            return std::get<T>(static_cast<const NodeVariant&>(*this));
        } else {
            return *std::get<Boxed<T>>(static_cast<const NodeVariant&>(*this));
        }
    }

    template <class T>
    bool holds() const noexcept {
        return get_if<T>() != nullptr;
    }

    // Calls `visitor` with the record itself (`const IfNode&`, ...), never the box.
    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return std::visit(
            [&visitor](const auto& alternative) -> decltype(auto) {
                return std::forward<Visitor>(visitor)(detail::unbox(alternative));
            },
            static_cast<const NodeVariant&>(*this));
    }
};

// ---------------------------------------------------------------------------
// Document

struct ExtendsClause {
    std::string path;  // between the quotes of the leading `@extends` line
    std::uint64_t offset = 0;
};

struct Document {
    NodeList body;
    std::optional<std::string> frontmatter;  // carriage returns removed
    std::optional<ExtendsClause> extends;
};

// ---------------------------------------------------------------------------
// Structural equality and signatures

// Structural equality ignores offsets, lengths, `name_offsets` and parameter
// defaults; numbers compare by bit pattern (0 and -0 differ). Two `@export`
// nodes are equal when their forms and fields are, so every list equals
// itself.
bool nodes_equal(std::span<const Node> a, std::span<const Node> b) noexcept;
bool conditions_equal(const Condition& a, const Condition& b) noexcept;
bool exprs_equal(const Expr& a, const Expr& b) noexcept;
bool call_args_equal(std::span<const CallArg> a, std::span<const CallArg> b) noexcept;

// `name(p1, p2 = "x", p3 = 2)`, as arity errors show it.
std::string signature_text(std::string_view name, std::span<const Param> params);

// Number of parameters without a default.
std::size_t required_param_count(std::span<const Param> params) noexcept;

// ---------------------------------------------------------------------------

inline NodeList::NodeList(std::initializer_list<Node> nodes)
    : NodeList(std::vector<Node>(nodes)) {}

inline std::size_t NodeList::size() const noexcept { return size_; }

inline const Node* NodeList::data() const noexcept { return nodes_.get(); }

inline const Node* NodeList::end() const noexcept { return data() + size(); }

inline const Node& NodeList::operator[](std::size_t index) const noexcept { return data()[index]; }

}  // namespace zuv
