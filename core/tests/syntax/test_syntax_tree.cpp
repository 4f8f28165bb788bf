// Syntax tree: sharing of node lists, structural equality, signature text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "lexer.hpp"
#include "parser.hpp"
#include "syntax_tree.hpp"

namespace zuv {
namespace {

// Text nodes view the parsed text: it must outlive the document.
Document parse(std::string_view text) {
    // Lexing under the file name "t.zuv"; a lex failure is recorded with ADD_FAILURE rather than a
    // fatal assertion, so the test goes on and its own size checks report what followed.
    auto tokens = tokenize(text, "t.zuv");
    if (!tokens) ADD_FAILURE() << "lex: " << error_message(tokens.error());
    // An empty token vector stands in after a lex failure so parsing still runs; the text is
    // passed along because text nodes keep views into it.
    auto document = parse_document(tokens.value_or(std::vector<Token>{}), "t.zuv", text);
    if (!document) ADD_FAILURE() << text << "\nparse: " << error_message(document.error());
    // On a parse failure an empty Document comes back, so a later size assertion on its body fails
    // instead of the access crashing.
    return document.value_or(Document{});
}

// ---- NodeList ------------------------------------------------------------------

TEST(NodeList, CopiesShareOneVector) {
    // A default-built list holds no shared vector at all: shared() is null and begin equals end.
    const NodeList empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.begin(), empty.end());
    EXPECT_EQ(empty.shared(), nullptr);

    const NodeList list{TextNode{"a", 0}, EscapedBraceNode{1}};
    const NodeList copy = list;  // NOLINT: the copy is the point
    ASSERT_EQ(copy.size(), 2u);
    // Copying shares storage rather than duplicating it: both lists report the same shared vector
    // and the same address for element 0.
    EXPECT_EQ(copy.shared(), list.shared());
    EXPECT_EQ(&copy[0], &list[0]);
    EXPECT_EQ(copy[1].kind(), NodeKind::EscapedBrace);

    // A bound function or a block override keeps its body after the document
    // is gone, its interpolations included.
    NodeList kept;
    {
        // The body here is interpolation, text "\n", then the define, which is why index 2 is
        // taken; the template is a string literal, so the views its text nodes hold outlive the
        // Document.
        const Document document = parse("{{ a }}\n@define f():\nbody {{ x.y }}\n@end\n{{ b }}\n");
        // The document is destroyed at the end of this block, yet kept still holds a share of the
        // function body.
        kept = document.body[2].get<FunctionDef>().body;
    }
    // The three nodes are the text "body ", the interpolation, and the text after it.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].get<TextNode>().text, "body ");
    // std::get_if gives null when the interpolated expression is not a dot path, which the
    // ASSERT_NE below turns into a stopping failure.
    const auto* path = std::get_if<DotPathExpr>(&kept[1].get<InterpolationNode>().expr);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->root, "x");
    EXPECT_EQ(path->fields, std::vector<std::string>{"y"});
}

TEST(NodeList, MovedFromTakesTheNodesAndMovesLeaveEmptyLists) {
    std::vector<Node> nodes{TextNode{"kept out", 0}, TextNode{"a long enough text to own a buffer", 3},
                            EscapedBraceNode{9}};
    // The subspan starts at index 1, so the list takes the long text and the escaped brace while
    // nodes[0] is left alone, as checked further down.
    NodeList list = NodeList::moved_from(std::span<Node>(nodes).subspan(1));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].get<TextNode>().text, "a long enough text to own a buffer");
    EXPECT_EQ(list[1].offset(), 9u);
    EXPECT_EQ(nodes[0].get<TextNode>().text, "kept out");
    // An empty span gives an empty list.
    EXPECT_TRUE(NodeList::moved_from({}).empty());

    // Move construction empties the source: size 0 and begin equal to end.
    NodeList taken = std::move(list);
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_TRUE(list.empty());  // NOLINT: the moved-from state is the point
    EXPECT_EQ(list.begin(), list.end());
    NodeList assigned;
    // Move assignment likewise leaves the source list empty.
    assigned = std::move(taken);
    EXPECT_EQ(assigned.size(), 2u);
    EXPECT_TRUE(taken.empty());  // NOLINT: the moved-from state is the point
}

TEST(Node, KindsFollowTheVariantOrder) {
    // Each node kind appears once, in the order listed below; the "\n" after the escaped brace
    // becomes its own text node, which is the fourth entry.
    const Document document = parse(
        "t{{ x }}\\{{\n@if a:\n@end\n@for i in xs:\n@end\n@define f():\n@end\n@import \"m.zuv\"\n"
        "@export f\n@include m\n@message user:\n@end\n@block b:\n@end\n");
    const NodeKind expected[] = {NodeKind::Text,   NodeKind::Interpolation, NodeKind::EscapedBrace,
                                 NodeKind::Text,   NodeKind::If,            NodeKind::For,
                                 NodeKind::Define, NodeKind::Import,        NodeKind::Export,
                                 NodeKind::Include, NodeKind::Message,      NodeKind::Block};
    ASSERT_EQ(document.body.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(document.body[i].kind(), expected[i]) << i;
    }
    // "t{{ x }}\{{\n" is 12 characters long (t, two braces, space, x, space, two braces,
    // backslash, two braces, newline), so "@if" starts at offset 12.
    EXPECT_EQ(document.body[4].offset(), 12u);  // the "@if" line
}

// A big template's tree is mostly nodes; directive records live behind a box.
static_assert(sizeof(Node) <= 48, "a node must stay small; box large records");

TEST(Node, AccessorsSeeThroughTheBox) {
    const Document document = parse("t\n@if a:\nyes\n@end\n");
    ASSERT_EQ(document.body.size(), 2u);
    const Node& text = document.body[0];
    const Node& branch = document.body[1];

    // get_if works the same way whether the record sits inline or in a box, and it gives null for
    // any other type.
    ASSERT_NE(text.get_if<TextNode>(), nullptr);  // held in place
    EXPECT_EQ(text.get_if<IfNode>(), nullptr);
    ASSERT_NE(branch.get_if<IfNode>(), nullptr);  // held in a box
    EXPECT_EQ(branch.get_if<TextNode>(), nullptr);
    EXPECT_TRUE(branch.holds<IfNode>());
    EXPECT_FALSE(branch.holds<ForNode>());
    // Asking for the wrong type throws std::bad_variant_access in both storage cases.
    EXPECT_THROW((void)branch.get<ForNode>(), std::bad_variant_access);
    EXPECT_THROW((void)text.get<IfNode>(), std::bad_variant_access);
    EXPECT_EQ(branch.get<IfNode>().then_body[0].get<TextNode>().text, "yes\n");

    // `visit` hands over the record, never the box.
    const auto kind_of = [](const Node& node) {
        // The generic lambda is called with the record type itself, so the decayed type can be
        // compared against IfNode and TextNode directly.
        return node.visit([](const auto& record) -> std::string {
            using T = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<T, IfNode>) return "if";
            if constexpr (std::is_same_v<T, TextNode>) return "text";
            return "other";
        });
    };
    EXPECT_EQ(kind_of(text), "text");
    EXPECT_EQ(kind_of(branch), "if");

    // A copy shares the boxed record instead of copying it.
    const Node copy = branch;  // NOLINT: the copy is the point
    // Both nodes point at the same IfNode, so the copy did not duplicate the boxed record.
    EXPECT_EQ(copy.get_if<IfNode>(), branch.get_if<IfNode>());
    // A node compares equal to a copy that shares its record.
    EXPECT_TRUE(nodes_equal(std::span<const Node>(&copy, 1), std::span<const Node>(&branch, 1)));
}

// ---- Expressions, arguments, conditions -----------------------------------------

Expr call(std::string name, std::vector<CallArg> args) { return CallExpr{std::move(name), std::move(args)}; }

TEST(ExprsEqual, ByKindAndFields) {
    struct Case {
        const char* what;
        Expr a;
        Expr b;
        bool equal;
    };
    // Each case names the property it checks; "0 and -0 differ" shows that numbers are not
    // compared with plain double ==, because 0.0 == -0.0 is true in IEEE arithmetic.
    const Case cases[] = {
        {"same variable", VariableExpr{"x"}, VariableExpr{"x"}, true},
        {"other variable", VariableExpr{"x"}, VariableExpr{"y"}, false},
        {"variable vs string of its name", VariableExpr{"x"}, StringLiteral{"x"}, false},
        {"0 and -0 differ", NumberLiteral{0.0}, NumberLiteral{-0.0}, false},
        {"same number", NumberLiteral{1.5}, NumberLiteral{1.5}, true},
        {"nulls", NullLiteral{}, NullLiteral{}, true},
        {"booleans", BoolLiteral{true}, BoolLiteral{false}, false},
        {"strings", StringLiteral{"a"}, StringLiteral{"a"}, true},
        {"calls", call("f", {VariableExpr{"a"}}), call("f", {VariableExpr{"a"}}), true},
        {"call names", call("f", {}), call("g", {}), false},
        {"argument counts", call("f", {VariableExpr{"a"}}), call("f", {}), false},
        {"nested -0", call("f", {CallExpr{"g", {NumberLiteral{0.0}}}}),
         call("f", {CallExpr{"g", {NumberLiteral{-0.0}}}}), false},
        {"argument kinds", call("f", {StringLiteral{"a"}}), call("f", {VariableExpr{"a"}}), false},
        {"qualified", QualifiedCallExpr{"m", "f", {}}, QualifiedCallExpr{"m", "f", {}}, true},
        {"qualified namespace", QualifiedCallExpr{"m", "f", {}}, QualifiedCallExpr{"n", "f", {}}, false},
        {"call vs qualified", call("f", {}), QualifiedCallExpr{"m", "f", {}}, false},
        {"dot paths", DotPathExpr{"a", {"b"}}, DotPathExpr{"a", {"b"}}, true},
        {"dot path fields", DotPathExpr{"a", {"b"}}, DotPathExpr{"a", {"b", "c"}}, false},
    };
    // Each pair is checked in both argument orders to show that exprs_equal is symmetric.
    for (const Case& c : cases) {
        EXPECT_EQ(exprs_equal(c.a, c.b), c.equal) << c.what;
        EXPECT_EQ(exprs_equal(c.b, c.a), c.equal) << c.what;
    }
}

TEST(ConditionsEqual, OrderMatters) {
    const Condition ab = EqCondition{VariableExpr{"a"}, VariableExpr{"b"}};
    const Condition ba = EqCondition{VariableExpr{"b"}, VariableExpr{"a"}};
    const Condition ne = NeCondition{VariableExpr{"a"}, VariableExpr{"b"}};
    const Condition truthy = TruthyCondition{VariableExpr{"a"}};
    const Condition negated = NotCondition{VariableExpr{"a"}};
    const Condition both = AndCondition{{truthy, negated}};
    // The operands are the same as in both, but their order is swapped.
    const Condition swapped = AndCondition{{negated, truthy}};
    const Condition either = OrCondition{{truthy, negated}};
    const Condition longer = AndCondition{{truthy, negated, truthy}};
    EXPECT_TRUE(conditions_equal(ab, ab));
    EXPECT_FALSE(conditions_equal(ab, ba));
    EXPECT_FALSE(conditions_equal(ab, ne));
    EXPECT_FALSE(conditions_equal(truthy, negated));
    EXPECT_TRUE(conditions_equal(both, AndCondition{{truthy, negated}}));
    // The same operands in another order are unequal, so And lists are compared position by
    // position.
    EXPECT_FALSE(conditions_equal(both, swapped));
    // And and Or over identical operands differ, so the kind of condition takes part in the
    // comparison.
    EXPECT_FALSE(conditions_equal(both, either));
    // A longer list with the same prefix is unequal, so lengths are compared too.
    EXPECT_FALSE(conditions_equal(both, longer));
}

TEST(CallArgsEqual, Lists) {
    const std::vector<CallArg> one = {NumberLiteral{1.0}, DotPathExpr{"a", {"b"}}};
    EXPECT_TRUE(call_args_equal(one, one));
    EXPECT_TRUE(call_args_equal({}, {}));
    EXPECT_FALSE(call_args_equal(one, std::vector<CallArg>{NumberLiteral{1.0}}));
    // The lists match in length and in their first argument; only the dot path's field differs
    // ("b" against "c").
    EXPECT_FALSE(call_args_equal(one, std::vector<CallArg>{NumberLiteral{1.0}, DotPathExpr{"a", {"c"}}}));
}

// ---- Nodes ---------------------------------------------------------------------------

TEST(NodesEqual, ParsedTemplates) {
    struct Case {
        const char* what;
        const char* a;
        const char* b;
        bool equal;
    };
    // Extra spaces and changed offsets keep two templates equal, and so do differing define
    // defaults; any other change in structure, names, paths or text makes them unequal.
    const Case cases[] = {
        {"if at other offsets", "@if a:\nx\n@elseif b:\ny\n@end", "@if  a:\nx\n@elseif   b :\ny\n@end",
         true},
        {"elseif bodies", "@if a:\n@elseif b:\ny\n@end", "@if a:\n@elseif b:\nz\n@end", false},
        {"elseif count", "@if a:\n@elseif b:\n@end", "@if a:\n@end", false},
        {"empty else vs none", "@if a:\nx\n@else:\n@end", "@if a:\nx\n@end", false},
        {"conditions", "@if a == 1:\n@end", "@if a == 2:\n@end", false},
        {"0 and -0 in a body", "{{ f(0) }}", "{{ f(-0) }}", false},
        {"define defaults are ignored", "@define f(a, b = 1):\n@end", "@define f(a, b = 2):\n@end", true},
        {"define parameter names", "@define f(a):\n@end", "@define f(b):\n@end", false},
        {"define bodies", "@define f():\nx\n@end", "@define f():\ny\n@end", false},
        {"for key", "@for k, v in m:\n@end", "@for v in m:\n@end", false},
        {"for iterable", "@for v in m:\n@end", "@for v in n:\n@end", false},
        {"for equal", "@for k, v in m.x:\n{{ v }}\n@end", "@for k,v in m . x:\n{{v}}\n@end", true},
        {"selective names, not their places", "@import { a, b } from \"m\"", "@import {a,b} from \"m\"",
         true},
        {"import forms", "@import \"m\"", "@import \"m\" as m", false},
        {"import alias", "@import \"m\" as m", "@import \"m\" as n", false},
        {"export names", "@export a", "@export a", true},
        {"export vs re-export", "@export a", "@export a from \"m\"", false},
        {"wildcard paths", "@export * from \"m\"", "@export * from \"n\"", false},
        {"escaped braces", "\\{{", "\\{{", true},
        {"include alias", "@include a", "@include b", false},
        {"message roles", "@message user:\n@end", "@message {{ user }}:\n@end", false},
        {"block names", "@block a:\n@end", "@block b:\n@end", false},
        {"texts", "a", "b", false},
        {"list lengths", "a{{ x }}", "a", false},
    };
    for (const Case& c : cases) {
        const Document a = parse(c.a);
        const Document b = parse(c.b);
        // The two bodies are compared as whole node lists.
        EXPECT_EQ(nodes_equal(a.body, b.body), c.equal) << c.what;
    }
}

TEST(NodesEqual, EveryListEqualsItself) {
    const Document document = parse(
        "@if a:\n@export x\n@for i in xs:\n{{ f(i, -0) }}\n@end\n@else:\n@export * from \"m\"\n@end\n");
    // The -0 argument equals itself, so the sign-aware number comparison still gives reflexive
    // equality.
    EXPECT_TRUE(nodes_equal(document.body, document.body));
    // A fresh parse has its own storage, so this compares structure rather than shared identity.
    EXPECT_TRUE(nodes_equal(document.body, parse(
        "@if a:\n@export x\n@for i in xs:\n{{ f(i, -0) }}\n@end\n@else:\n@export * from \"m\"\n@end\n")
                                               .body));
    // An empty NodeList and an empty vector of nodes compare equal.
    EXPECT_TRUE(nodes_equal(NodeList{}, std::vector<Node>{}));
}

// ---- Signatures -------------------------------------------------------------------

Param required(std::string name) { return Param{std::move(name), std::nullopt}; }
Param with_default(std::string name, Expr value) { return Param{std::move(name), std::move(value)}; }

TEST(SignatureText, Defaults) {
    struct Case {
        std::vector<Param> params;
        const char* expected;
    };
    // 1e300 lies far outside the range of a 64-bit integer, so it exercises the clamping cases
    // below.
    const double huge = 1e300;
    // Whole numbers print without a fraction (3.0 gives "3", -0.0 gives "0"). Values beyond the
    // int64 range clamp to its limits: 1e300, 2^63 and infinity give 9223372036854775807, and
    // -1e300 gives -9223372036854775808. Small values print in fixed notation (2.5e-7 gives
    // "0.00000025"). Strings are quoted with nothing escaped, and NaN prints as "NaN".
    const Case cases[] = {
        {{}, "f()"},
        {{required("name"), with_default("greeting", StringLiteral{"hi"}),
          with_default("times", NumberLiteral{2.0})},
         "f(name, greeting = \"hi\", times = 2)"},
        {{with_default("s", StringLiteral{"a\"b\\"})}, "f(s = \"a\"b\\\")"},  // nothing escaped
        {{with_default("x", NumberLiteral{1.5})}, "f(x = 1.5)"},
        {{with_default("x", NumberLiteral{3.0})}, "f(x = 3)"},
        {{with_default("x", NumberLiteral{-0.0})}, "f(x = 0)"},
        {{with_default("x", NumberLiteral{huge})}, "f(x = 9223372036854775807)"},
        {{with_default("x", NumberLiteral{-huge})}, "f(x = -9223372036854775808)"},
        {{with_default("x", NumberLiteral{9223372036854775808.0})}, "f(x = 9223372036854775807)"},
        {{with_default("x", NumberLiteral{2.5e-7})}, "f(x = 0.00000025)"},
        {{with_default("x", NumberLiteral{-0.1})}, "f(x = -0.1)"},
        {{with_default("b", BoolLiteral{true}), with_default("c", BoolLiteral{false}),
          with_default("n", NullLiteral{})},
         "f(b = true, c = false, n = null)"},
        // Not produced by the parser, but no input may misbehave.
        {{with_default("x", NumberLiteral{std::numeric_limits<double>::infinity()})},
         "f(x = 9223372036854775807)"},
        {{with_default("x", NumberLiteral{std::nan("")})}, "f(x = NaN)"},
    };
    // Every case uses the function name "f", so only the parameter text varies.
    for (const Case& c : cases) EXPECT_EQ(signature_text("f", c.params), c.expected);
}

TEST(RequiredParamCount, CountsParametersWithoutDefault) {
    // An empty parameter list has no required parameters.
    EXPECT_EQ(required_param_count({}), 0u);
    // Required parameters come after defaulted ones here, and both are still counted, so the count
    // does not depend on where a parameter stands: b and d give 2.
    const std::vector<Param> params = {with_default("a", NullLiteral{}), required("b"),
                                       with_default("c", NumberLiteral{1.0}), required("d")};
    EXPECT_EQ(required_param_count(params), 2u);
}

}  // namespace
}  // namespace zuv
