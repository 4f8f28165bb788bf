// Parser: the tree of each directive, every parser error with its span, and
// the nesting and @elseif limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexer.hpp"
#include "parser.hpp"
#include "parser_helpers.hpp"

namespace zuv {
namespace {

// Text nodes view the parsed text: it must outlive the document.
Result<Document> parse_text(std::string_view text) {
    // Tokenizes and parses under the same name. A tokenizer error is returned unchanged, so
    // callers see lexer and parser errors through one Result.
    auto tokens = tokenize(text, "t.zuv");
    if (!tokens) return std::unexpected(tokens.error());
    return parse_document(*tokens, "t.zuv", text);
}

// On failure it records a non-fatal failure with the input and the rendered error, then returns an
// empty Document so the calling test keeps running.
Document parse(std::string_view text) {
    auto document = parse_text(text);
    if (!document) ADD_FAILURE() << text << "\n" << error_message(document.error());
    return document.value_or(Document{});
}

// Builds the expected Expr with the directive-expression parser, for comparison through
// exprs_equal. A parse failure is reported and a null literal is returned.
Expr expr(std::string_view text) {
    auto parsed = parse_directive_expr(text);
    if (!parsed) ADD_FAILURE() << text;
    return parsed.value_or(Expr{NullLiteral{}});
}

// Works the same way for conditions; on failure it returns a truthy test of a null literal.
Condition condition(std::string_view text) {
    auto parsed = parse_condition(text);
    if (!parsed) ADD_FAILURE() << text;
    return parsed.value_or(Condition{TruthyCondition{NullLiteral{}}});
}

// The one node of a list, by value: a copy is cheap (bodies are shared) and
// outlives the document it came from.
template <class T>
T only(const NodeList& nodes) {
    // A wrong count is reported even when the first node has the right kind, while a wrong kind or
    // an empty list returns a default T. Callers that bind the result to const auto& extend the
    // returned temporary's life to the end of their scope.
    EXPECT_EQ(nodes.size(), 1u);
    if (nodes.empty() || !nodes[0].holds<T>()) {
        ADD_FAILURE() << "unexpected node";
        return T{};
    }
    return nodes[0].get<T>();
}

// Joins only the TextNode texts, each in brackets, so adjacent text nodes stay distinguishable:
// text, interpolation, text gives [A ][ ]. Other node kinds leave no trace.
std::string texts(const NodeList& nodes) {
    std::string out;
    for (const Node& node : nodes) {
        if (const auto* text = node.get_if<TextNode>()) {
            out.append("[").append(text->text).append("]");
        }
    }
    return out;
}

std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    // Reserving the final size avoids reallocation for the large repeated inputs further down.
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// ---- Frontmatter, text and interpolations --------------------------------------

TEST(ParseDocument, FrontmatterAndPlainNodes) {
    // Offsets count raw bytes. The frontmatter takes 4 + 10 + 4 = 18 bytes including its CR, so "A
    // " starts at 18 and the interpolation's braces at 20. The ten-byte interpolation and a space
    // then put the escaped brace at 31. The frontmatter value itself loses its CR.
    const Document document = parse("---\ntitle: x\r\n---\nA {{ name }} \\{{ b\n```\n@if x\n{{ y\n```\nend");
    EXPECT_EQ(document.frontmatter, "title: x\n");
    EXPECT_FALSE(document.extends);
    // Nine nodes: text, interpolation, text, escaped brace, text, fence line, fence body, fence
    // line and the final text.
    ASSERT_EQ(document.body.size(), 9u);
    EXPECT_EQ(document.body[0].get<TextNode>().text, "A ");
    EXPECT_EQ(document.body[0].get<TextNode>().offset, 18u);
    const auto& interpolation = document.body[1].get<InterpolationNode>();
    EXPECT_TRUE(exprs_equal(interpolation.expr, expr("name")));
    EXPECT_EQ(interpolation.offset, 20u);
    EXPECT_EQ(interpolation.length, 4u);
    EXPECT_EQ(document.body[3].get<EscapedBraceNode>().offset, 31u);
    // A fence line gains its line feed; the fence body is text, directives and all.
    EXPECT_EQ(texts(document.body), "[A ][ ][ b\n][```\n][@if x\n{{ y\n][```\n][end]");

    // An empty frontmatter is an empty string, while no frontmatter at all is nullopt.
    EXPECT_EQ(parse("---\n---\nx").frontmatter, "");
    EXPECT_EQ(parse("x").frontmatter, std::nullopt);
    EXPECT_TRUE(parse("").body.empty());
}

// Text nodes view the source; a fence line whose line break is CR LF or
// missing shows with a LF all the same, from a copy of its own.
TEST(ParseDocument, TextNodesViewTheSource) {
    struct Case {
        std::string source;
        std::string texts;
        std::size_t owned;  // fence lines held as copies
    };
    // In the CR LF case both fence lines are copies rewritten to end in LF, while the body keeps
    // its CRs as a view. The third case copies only the closing line, which has no line break. An
    // LF fence line is viewed in place.
    const Case cases[] = {
        {"a {{ x }}\n```\n{{ y\n```\nb", "[a ][\n][```\n][{{ y\n][```\n][b]", 0},
        {"```\r\nx\r\n~~~\r\n```\r\n", "[```\n][x\r\n~~~\r\n][```\n]", 2},
        {"```\nx\n```", "[```\n][x\n][```\n]", 1},
    };
    for (const Case& c : cases) {
        const Document document = parse(c.source);
        EXPECT_EQ(texts(document.body), c.texts) << c.source;
        std::size_t owned = 0;
        for (const Node& node : document.body) {
            const auto* text = node.get_if<TextNode>();
            if (text == nullptr) continue;
            // A text with owned storage must point into that copy; any other text must point into
            // the source string.
            const std::string_view backing = text->owned ? std::string_view(*text->owned) : c.source;
            owned += text->owned ? 1 : 0;
            EXPECT_GE(text->text.data(), backing.data()) << c.source;
            EXPECT_LE(text->text.data() + text->text.size(), backing.data() + backing.size())
                << c.source;
        }
        EXPECT_EQ(owned, c.owned) << c.source;
    }
}

// ---- @extends --------------------------------------------------------------------

TEST(ParseDocument, LeadingExtends) {
    const Document document =
        parse("---\na: 1\n---\n\n  \n@extends \"./base.zuv\" ignored\n\n@block intro:\nHi\n@end\n");
    ASSERT_TRUE(document.extends);
    EXPECT_EQ(document.extends->path, "./base.zuv");
    EXPECT_EQ(document.extends->offset, 17u);
    EXPECT_EQ(document.frontmatter, "a: 1\n");
    // The blank lines before @extends are not part of the body; those after it are.
    ASSERT_EQ(document.body.size(), 2u);
    // The empty line after the @extends line is kept as a text node holding one LF.
    EXPECT_EQ(document.body[0].get<TextNode>().text, "\n");
    const auto& block = document.body[1].get<BlockNode>();
    EXPECT_EQ(block.name, "intro");
    EXPECT_EQ(texts(block.body), "[Hi\n]");

    // With no line break and nothing after it, the body is empty.
    const Document bare = parse("@extends \"b\"");
    ASSERT_TRUE(bare.extends);
    EXPECT_EQ(bare.extends->offset, 0u);
    EXPECT_TRUE(bare.body.empty());
}

// ---- @if ---------------------------------------------------------------------------

TEST(ParseIf, BranchesAndOffsets) {
    // "@elseif !c:" is followed directly by "@else:", so its body is empty. The offsets recorded
    // for each branch are the starts of their directive lines, found here by searching the source.
    const std::string text =
        "@if a == 'x':\nA\n@elseif b:\nB\n@elseif !c:\n@else:\nE\n@end\n";
    const Document document = parse(text);
    // only returns a copy, and binding it to a reference extends the temporary's life, so node
    // does not depend on document.
    const auto& node = only<IfNode>(document.body);
    EXPECT_TRUE(conditions_equal(node.condition, condition("a == 'x'")));
    EXPECT_EQ(texts(node.then_body), "[A\n]");
    ASSERT_EQ(node.elseifs.size(), 2u);
    EXPECT_TRUE(conditions_equal(node.elseifs[0].condition, condition("b")));
    EXPECT_EQ(node.elseifs[0].offset, text.find("@elseif b"));
    EXPECT_EQ(texts(node.elseifs[0].body), "[B\n]");
    EXPECT_TRUE(conditions_equal(node.elseifs[1].condition, condition("!c")));
    EXPECT_TRUE(node.elseifs[1].body.empty());
    ASSERT_TRUE(node.else_body);
    EXPECT_EQ(texts(*node.else_body), "[E\n]");
    EXPECT_EQ(node.else_offset, text.find("@else:"));
    EXPECT_EQ(node.offset, 0u);
    EXPECT_EQ(node.end_offset, text.find("@end"));

    // Without @elseif or @else both stay empty, and @end begins right after the seven-byte first
    // line.
    const auto& plain = only<IfNode>(parse("@if a:\n@end").body);
    EXPECT_FALSE(plain.else_body);
    EXPECT_FALSE(plain.else_offset);
    EXPECT_TRUE(plain.elseifs.empty());
    EXPECT_EQ(plain.end_offset, 7u);
}

// Bodies nested in one another, with nodes before and after each inner
// block, each keep exactly their own nodes in order.
TEST(ParseDocument, NestedBodiesKeepTheirOwnNodes) {
    // The top level holds a, the @if, f, the interpolation and the final LF. The then branch holds
    // b, the @for and d, and the loop body holds c, the interpolation and an LF.
    const Document document = parse(
        "a\n@if x:\nb\n@for i in xs:\nc{{ i }}\n@end\nd\n@else:\ne\n@end\nf{{ y }}\n");
    ASSERT_EQ(document.body.size(), 5u);
    EXPECT_EQ(texts(document.body), "[a\n][f][\n]");
    const auto& branch = document.body[1].get<IfNode>();
    ASSERT_EQ(branch.then_body.size(), 3u);
    EXPECT_EQ(texts(branch.then_body), "[b\n][d\n]");
    const auto& loop = branch.then_body[1].get<ForNode>();
    ASSERT_EQ(loop.body.size(), 3u);
    EXPECT_EQ(texts(loop.body), "[c][\n]");
    EXPECT_TRUE(loop.body[1].holds<InterpolationNode>());
    ASSERT_TRUE(branch.else_body);
    EXPECT_EQ(texts(*branch.else_body), "[e\n]");
    EXPECT_TRUE(document.body[3].holds<InterpolationNode>());
}

TEST(ParseIf, CrLfLinesParseLikeLf) {
    // Text nodes keep their CR LF, and the offset of @end counts the CRs: 8 + 3 + 8 + 3 = 22.
    // Directive lines ending in CR LF or in LF alone give trees that nodes_equal accepts as equal.
    const Document crlf = parse("@if a:\r\nA\r\n@else:\r\nB\r\n@end\r\n");
    const auto& node = only<IfNode>(crlf.body);
    EXPECT_EQ(texts(node.then_body), "[A\r\n]");
    ASSERT_TRUE(node.else_body);
    EXPECT_EQ(node.end_offset, 22u);
    EXPECT_TRUE(nodes_equal(crlf.body, parse("@if a:\r\nA\r\n@else:\nB\r\n@end\n").body));
}

// ---- @for ----------------------------------------------------------------------------

TEST(ParseFor, OneAndTwoVariables) {
    // end_offset 31 is the 20-byte @for line plus the 11-byte interpolation line; the body is the
    // interpolation and its LF.
    const auto& single = only<ForNode>(parse("@for item in items:\n{{ item }}\n@end\n").body);
    EXPECT_EQ(single.var, "item");
    EXPECT_FALSE(single.key);
    EXPECT_TRUE(exprs_equal(single.iterable, expr("items")));
    EXPECT_EQ(single.body.size(), 2u);
    EXPECT_EQ(single.end_offset, 31u);

    // Blanks around the comma are allowed; the first name becomes key and the second becomes var.
    const auto& pair = only<ForNode>(parse("@for k , v in m.entries:\n@end").body);
    EXPECT_EQ(pair.key, "k");
    EXPECT_EQ(pair.var, "v");
    EXPECT_TRUE(exprs_equal(pair.iterable, expr("m.entries")));

    // A call with arguments is accepted as the iterable.
    const auto& call = only<ForNode>(parse("@for x in ns.list(1, 'a'):\n@end").body);
    EXPECT_TRUE(exprs_equal(call.iterable, expr("ns.list(1, 'a')")));
}

// ---- @define -------------------------------------------------------------------------

TEST(ParseDefine, NameParametersBody) {
    // Text between the closing parenthesis and the colon is ignored. The double-quoted default
    // equals the single-quoted expression 'hi', and signature_text renders it back in double
    // quotes.
    const std::string text = "@define greet(name, greeting = \"hi\") trailing:\nHello\n@end\n";
    const auto& node = only<FunctionDef>(parse(text).body);
    EXPECT_EQ(node.name, "greet");
    ASSERT_EQ(node.params.size(), 2u);
    EXPECT_EQ(node.params[0].name, "name");
    EXPECT_FALSE(node.params[0].default_value);
    ASSERT_TRUE(node.params[1].default_value);
    EXPECT_TRUE(exprs_equal(*node.params[1].default_value, expr("'hi'")));
    EXPECT_EQ(texts(node.body), "[Hello\n]");
    EXPECT_EQ(node.end_offset, text.find("@end"));
    EXPECT_EQ(signature_text(node.name, node.params), "greet(name, greeting = \"hi\")");

    // An empty parameter list gives no parameters.
    EXPECT_TRUE(only<FunctionDef>(parse("@define f():\n@end").body).params.empty());
}

// ---- @import, @export, @include -----------------------------------------------------

TEST(ParseImport, AliasMergeSelective) {
    // The leading LF becomes body[0], so the merge import sits at offset 1. In the selective form,
    // empty entries between commas and a trailing comma are dropped, and text after the path is
    // accepted, whereas the merge form rejects it in the error table. A tab may separate from and
    // the path.
    const std::string text = "\n@import \"./b.zuv\"\n@import {  one , ,two,} from \"./c.zuv\" x\n@import{} from\t\"d\"";
    const Document document = parse(text);
    ASSERT_EQ(document.body.size(), 4u);
    const auto& merge = document.body[1].get<ImportNode>();
    EXPECT_EQ(std::get<MergeImport>(merge.form).path, "./b.zuv");
    EXPECT_EQ(merge.offset, 1u);

    const auto& selective = std::get<SelectiveImport>(document.body[2].get<ImportNode>().form);
    EXPECT_EQ(selective.names, (std::vector<std::string>{"one", "two"}));
    // Each name offset is the byte position of that name in the source.
    EXPECT_EQ(selective.name_offsets,
              (std::vector<std::uint64_t>{text.find("one"), text.find("two")}));
    EXPECT_EQ(selective.path, "./c.zuv");

    const auto& empty = std::get<SelectiveImport>(document.body[3].get<ImportNode>().form);
    EXPECT_TRUE(empty.names.empty());
    EXPECT_EQ(empty.path, "d");

    // The path may hold a space, and several blanks before the alias as well as a trailing blank
    // are accepted.
    const ImportNode alias_node = only<ImportNode>(parse("@import \"a b\" as  lib ").body);
    const auto& alias = std::get<AliasImport>(alias_node.form);
    EXPECT_EQ(alias.path, "a b");
    EXPECT_EQ(alias.alias, "lib");
}

TEST(ParseExportAndInclude, Nodes) {
    // The first line is 14 bytes, so the wildcard export sits at 14. The 25-byte second line then
    // puts @include at 39, and its alias is taken without the surrounding blanks.
    const Document document = parse("@export greet\n@export * from \"./a.zuv\"\n@include  lib \n");
    ASSERT_EQ(document.body.size(), 3u);
    const auto& name = document.body[0].get<ExportNode>();
    EXPECT_EQ(std::get<NameExport>(name.form).name, "greet");
    const auto& wildcard = document.body[1].get<ExportNode>();
    EXPECT_EQ(std::get<WildcardExport>(wildcard.form).path, "./a.zuv");
    EXPECT_EQ(wildcard.offset, 14u);
    const auto& include = document.body[2].get<IncludeNode>();
    EXPECT_EQ(include.alias, "lib");
    EXPECT_EQ(include.offset, 39u);
}

// ---- @message, @block ------------------------------------------------------------------

TEST(ParseMessage, Roles) {
    struct Case {
        const char* line;
        Expr role;
    };
    // Plain role text becomes a string literal, keeping inner blanks and trimming the blank before
    // the colon. A role inside double braces is parsed as an expression, but "{{}" lacks a closing
    // pair and stays a literal.
    const Case cases[] = {
        {"@message user:", StringLiteral{"user"}},
        {"@message my  role :", StringLiteral{"my  role"}},
        {"@message {{ role }}:", VariableExpr{"role"}},
        {"@message {{'system'}}:", StringLiteral{"system"}},
        {"@message {{ roles.first }}:", DotPathExpr{"roles", {"first"}}},
        {"@message {{}:", StringLiteral{"{{}"}},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.line) + "\nHi\n@end\n";
        // Taken by value, so node outlives the temporary Document returned by parse.
        const auto node = only<MessageNode>(parse(text).body);
        EXPECT_TRUE(exprs_equal(node.role, c.role)) << c.line;
        EXPECT_EQ(texts(node.body), "[Hi\n]") << c.line;
    }
}

TEST(ParseBlock, NameAndBody) {
    // The @if inside intro starts after the 14-byte first line; a blank before the colon of outro
    // is allowed.
    const Document document = parse("@block intro:\n@if a:\nx\n@end\n@end\n@block outro :\n@end");
    ASSERT_EQ(document.body.size(), 2u);
    const auto& intro = document.body[0].get<BlockNode>();
    EXPECT_EQ(intro.name, "intro");
    EXPECT_EQ(only<IfNode>(intro.body).offset, 14u);
    EXPECT_EQ(document.body[1].get<BlockNode>().name, "outro");
}

// ---- Errors ----------------------------------------------------------------------------

struct ErrorCase {
    // what labels failure output. kind is Syntax except in the misplaced @extends rows, which
    // expect an Extends error.
    const char* what;
    std::string text;
    ErrorKind kind;
    std::string message;  // as `error_message` renders it
    std::optional<std::uint64_t> offset;  // none: no span
    std::uint64_t length = 0;
};

// Appended to unknown-directive messages after the offending directive text.
const std::string UNKNOWN_TAIL =
    ". Valid directives: @if, @elseif, @else:, @end, @for, @define, @import, @export, @include, "
    "@message, @block, @extends";
const std::string INVALID_INTERPOLATION_TAIL =
    "': use a variable name, function call like func(), or dot path like obj.field. To output a "
    "literal `{{` in the document, escape it as `\\{{`.";
// Shared by every misplaced @extends row: a second @extends, or one after text or after an
// interpolation.
const std::string MISPLACED_EXTENDS =
    "extends error: @extends must be the first directive after frontmatter — only one @extends is "
    "allowed and it must appear before any other content";

constexpr ErrorKind S = ErrorKind::Syntax;

// Unclosed-block errors span only the opening keyword: 3 bytes for @if, 4 for @for, 8 for @message
// and 6 for @block, and 7 for @define at 2, after "t" and its LF. In "unclosed inner if" the
// single @end closes the inner @if, so the outer @for is the one reported. Condition errors span
// the whole directive line: the four bytes of "@if ", sixteen five-byte "a && " and a final "a:"
// make 86, and 17 operands exceed the limit of 16.
const std::vector<ErrorCase>& error_cases() {
    static const std::vector<ErrorCase> cases = {
        // @extends
        {"extends without path", "@extends  \n", S,
         "syntax error: @extends requires a quoted path: @extends \"./base.zuv\"", 0, 10},
        {"extends bad path", "\n@extends base.zuv", S, "syntax error: expected quoted path, got: base.zuv",
         std::nullopt},
        {"extends unclosed path", "@extends \"base", S, "syntax error: unclosed quote in path", std::nullopt},
        {"second extends", "@extends \"a\"\n@extends \"b\" \r\n", ErrorKind::Extends, MISPLACED_EXTENDS, 13, 13},
        {"extends after text", "x\n@extends \"a\"", ErrorKind::Extends, MISPLACED_EXTENDS, 2, 12},
        {"extends after interpolation", "{{ x }}\n@extends \"a\"", ErrorKind::Extends, MISPLACED_EXTENDS, 8,
         12},
        // Misplaced branch directives and unknown directives.
        {"else without colon", "@if a:\n@else\n@end", S,
         "syntax error: found '@else' without colon — use '@else:' (with trailing colon)", 7, 5},
        {"elseif at top level", "@elseif a:\n", S, "syntax error: @elseif must appear inside an @if block", 0, 10},
        {"bare elseif", "@if a:\n@else:\n@elseif\n@end", S,
         "syntax error: @elseif must appear inside an @if block", 14, 7},
        {"elseif in else body", "@if a:\n@else:\n@elseif b:\n@end", S,
         "syntax error: @elseif must appear inside an @if block", 14, 10},
        {"elseif in for body", "@for x in y:\n@elseif b:\n@end", S,
         "syntax error: @elseif must appear inside an @if block", 13, 10},
        {"elseif without condition", "@if a:\n@elseif:\n@end", S,
         "syntax error: found '@elseif:' without a condition — use '@elseif <condition>:' (condition "
         "required)",
         7, 8},
        {"end at top level", "x\n@end\n", S, "syntax error: unknown directive: @end" + UNKNOWN_TAIL, 2, 4},
        {"second else", "@if a:\n@else:\n@else:\n@end", S, "syntax error: unknown directive: @else:" + UNKNOWN_TAIL,
         14, 6},
        {"if without blank", "@if\n", S, "syntax error: unknown directive: @if" + UNKNOWN_TAIL, 0, 3},
        {"include alone", " \n@include \r\n", S, "syntax error: unknown directive: @include" + UNKNOWN_TAIL,
         2, 10},
        {"unknown word", "@foo bar", S, "syntax error: unknown directive: @foo bar" + UNKNOWN_TAIL, 0, 8},
        {"import glued", "@importx", S, "syntax error: unknown directive: @importx" + UNKNOWN_TAIL, 0, 8},
        // Closing @end.
        {"unclosed if", "@if a:\nx", S, "syntax error: unclosed @if block (missing @end)", 0, 3},
        {"unclosed for", "@for x in y:\n", S, "syntax error: unclosed @for block (missing @end)", 0, 4},
        {"unclosed define", "t\n@define f():\n", S, "syntax error: unclosed @define block (missing @end)", 2, 7},
        {"unclosed message", "@message user:\n", S, "syntax error: unclosed @message block (missing @end)", 0, 8},
        {"unclosed block", "@block b:\n", S, "syntax error: unclosed @block block (missing @end)", 0, 6},
        {"unclosed inner if", "@for x in y:\n@if a:\n@end\n", S, "syntax error: unclosed @for block (missing @end)",
         0, 4},
        // Missing colons.
        {"if without colon", "@if a\r\n@end", S, "syntax error: @if directive must end with ':'", 0, 6},
        {"if with open string", "@if a == 'x:\n@end", S,
         "syntax error: unterminated string literal in @if condition", 0, 12},
        {"if with open paren", "@if f(a:\n@end", S, "syntax error: @if directive must end with ':'", 0, 8},
        {"elseif without colon", "@if a:\n@elseif b\n@end", S, "syntax error: @elseif directive must end with ':'",
         7, 9},
        {"elseif with open string", "@if a:\n@elseif b == \"x\\\":\n@end", S,
         "syntax error: unterminated string literal in @elseif condition", 7, 18},
        {"for without colon", "@for x in y\n@end", S, "syntax error: @for directive must end with ':'", 0, 11},
        {"message without colon", "@message user\n@end", S, "syntax error: @message directive must end with ':'",
         0, 13},
        {"block without colon", "@block b\n@end", S, "syntax error: @block directive must end with ':'", 0, 8},
        {"define without colon", "@define f()\n@end", S, "syntax error: @define directive must end with ':'", 0, 11},
        {"define colon inside quote", "@define f(a = 'x:\n@end", S, "syntax error: @define: unclosed parenthesis",
         0, 17},
        // Conditions get the line span.
        {"if condition", "@if a = b:\n@end", S, "syntax error: use '==' for comparison, not '='", 0, 10},
        {"if empty condition", "@if :\n@end", S, "syntax error: expected an expression", 0, 5},
        {"elseif condition", "@if a:\n@elseif !!b:\n@end", S, "syntax error: double negation is not supported",
         7, 12},
        {"if operand limit", "@if " + repeat("a && ", 16) + "a:\n@end", S,
         "syntax error: logical expression has 17 operands, exceeding maximum of 16", 0, 86},
        // @for
        {"for pattern", "@for x of y:\n@end", S,
         "syntax error: @for must follow pattern: @for <var> in <iterable>:", 0, 12},
        {"for variable", "@for 1x in y:\n@end", S, "syntax error: invalid loop variable name: '1x'", std::nullopt},
        {"for key", "@for k-1, v in y:\n@end", S, "syntax error: invalid key variable name: 'k-1'", std::nullopt},
        {"for value", "@for k, in y:\n@end", S, "syntax error: invalid value variable name: ''", std::nullopt},
        {"for iterable", "@for x in f(:\n@end", S, "syntax error: @for directive must end with ':'", 0, 13},
        {"for bad iterable", "@for x in a..b:\n@end", S,
         "syntax error: invalid dot-path in directive expression: 'a..b' — each segment must be a valid "
         "identifier (got '')",
         0, 15},
        {"for literal iterable", "@for x in \"abc\":\n@end", S,
         "syntax error: cannot use a literal value as @for iterable: '\"abc\"' — use a variable or function "
         "call",
         0, 16},
        {"for number iterable", "@for x in 3:\n@end", S,
         "syntax error: cannot use a literal value as @for iterable: '3' — use a variable or function call", 0, 12},
        // @define
        {"define without params", "@define f:\n@end", S,
         "syntax error: @define must have parameter list: @define name(params):", 0, 10},
        {"define unclosed paren", "@define f(a:\n@end", S, "syntax error: @define: unclosed parenthesis", 0, 12},
        {"define bad name", "@define 1f():\n@end", S, "syntax error: invalid function name: '1f'", 0, 13},
        {"define paren order", "@define f)(:\n@end", S, "syntax error: invalid function name: 'f)'", 0, 12},
        {"define params", "@define f(a = 1, b):\n@end", S,
         "syntax error: required parameter 'b' cannot follow an optional parameter in @define f", std::nullopt},
        {"define duplicate", "@define f(a, a):\n@end", S, "syntax error: duplicate parameter name 'a' in @define f",
         std::nullopt},
        // @import: no spans.
        {"import unclosed brace", "@import { a from \"x\"", S, "syntax error: unclosed { in selective import",
         std::nullopt},
        {"import bad name", "@import { a, 1b, c- } from \"x\"", S, "syntax error: invalid import name: '1b'",
         std::nullopt},
        {"import without from", "@import { a } \"x\"", S, "syntax error: selective import requires 'from' keyword",
         std::nullopt},
        {"import fromx", "@import { a } fromx \"x\"", S,
         "syntax error: selective import requires 'from' keyword", std::nullopt},
        {"import selective path", "@import { a } from x", S, "syntax error: expected quoted path, got: x",
         std::nullopt},
        {"import path", "@import x", S, "syntax error: expected quoted path, got: x", std::nullopt},
        {"import alone", "@import", S, "syntax error: expected quoted path, got: ", std::nullopt},
        {"import unclosed", "@import \"x", S, "syntax error: unclosed quote in path", std::nullopt},
        {"import alias", "@import \"x\" as 1a", S, "syntax error: invalid import alias: '1a'", std::nullopt},
        {"import alias missing", "@import \"x\" as", S, "syntax error: unexpected text after import path: 'as'",
         std::nullopt},
        {"import trailing text", "@import \"x\" y", S, "syntax error: unexpected text after import path: 'y'",
         std::nullopt},
        // @export: no spans.
        {"export empty", "@export  ", S, "syntax error: @export requires a name", std::nullopt},
        {"export name", "@export a b", S, "syntax error: invalid export name: 'a b'", std::nullopt},
        {"export re-export", "@export 1 from \"x\"", S, "syntax error: invalid re-export name: '1'", std::nullopt},
        {"export path", "@export * from x", S, "syntax error: expected quoted path, got: x", std::nullopt},
        // @include
        {"include alias", "@include a.b", S, "syntax error: invalid include alias: 'a.b'", 0, 12},
        // @message
        {"nested message", "@message user:\n@if a:\n@message system:\n@end\n@end\n@end", S,
         "syntax error: @message blocks cannot be nested inside another @message block", 22, 16},
        {"empty role", "@message :\n@end", S,
         "syntax error: @message role must not be empty — use e.g. @message system:", 0, 10},
        {"role expression", "@message {{ 1.2.3 }}:\n@end", S,
         "syntax error: invalid dot-path in directive expression: '1.2.3' — each segment must be a valid "
         "identifier (got '1')",
         0, 21},
        {"empty role expression", "@message {{ }}:\n@end", S, "syntax error: expected an expression", 0, 15},
        // @block
        {"nested block", "@block a:\n@block b:\n@end\n@end", S,
         "syntax error: @block cannot be nested inside another @block", 10, 9},
        {"block in message", "@message user:\n@block b:\n@end\n@end", S,
         "syntax error: @block cannot be nested inside a @message block", 15, 9},
        {"block in if", "@if a:\n@block b:\n@end\n@end", S,
         "syntax error: @block is top-level only — it cannot appear inside @if, @for, or @define", 7, 9},
        {"block in for", "@for x in y:\n@block b:\n@end\n@end", S,
         "syntax error: @block is top-level only — it cannot appear inside @if, @for, or @define", 13, 9},
        {"block in define", "@define f():\n@block b:\n@end\n@end", S,
         "syntax error: @block is top-level only — it cannot appear inside @if, @for, or @define", 13, 9},
        {"block empty name", "@block  :\n@end", S,
         "syntax error: @block name must not be empty — use e.g. @block instructions:", 0, 9},
        {"block bad name", "@block a-b:\n@end", S,
         "syntax error: invalid @block name: 'a-b' — must be a valid identifier", 0, 11},
        // Interpolations: their own span; call-argument errors have none.
        {"interpolation literal", "ab {{ 42 }}", S,
         "syntax error: invalid interpolation expression '42" + INVALID_INTERPOLATION_TAIL, 3, 2},
        {"interpolation in body", "@if a:\n{{ f(x }}\n@end", S,
         "syntax error: unclosed parenthesis in function call", 7, 3},
        {"interpolation argument", "{{ f(a,,b) }}", S, "syntax error: invalid function argument: ''",
         std::nullopt},
        {"interpolation nesting", "{{ f(" + repeat("g(", 65) + "x" + repeat(")", 66) + " }}", S,
         "syntax error: nested function call depth exceeds maximum of 64", std::nullopt},
    };
    // More traced spans: the nested @message error points at the inner line, 15 + 7 = 22 bytes in
    // and 16 bytes long. The interpolation literal error spans its opening braces at 3, with
    // length 2. An f( followed by 65 g( makes 66 nested calls, past the depth limit of 64, and is
    // reported with no span. A second @extends is spanned from 13 over its 13 bytes, up to and
    // including the trailing blank.
    return cases;
}

TEST(ParseErrors, MessagesAndSpans) {
    for (const ErrorCase& c : error_cases()) {
        auto result = parse_text(c.text);
        ASSERT_FALSE(result) << c.what;
        const CompileError& error = result.error();
        EXPECT_EQ(error.kind, c.kind) << c.what;
        EXPECT_EQ(error_message(error), c.message) << c.what;
        // A row with no offset requires an error with no span at all; a row with one requires a
        // span whose source is t.zuv.
        ASSERT_EQ(error.span.has_value(), c.offset.has_value()) << c.what;
        if (c.offset) {
            EXPECT_EQ(error.span->offset, *c.offset) << c.what;
            EXPECT_EQ(error.span->length, c.length) << c.what;
            ASSERT_NE(error.span->source, nullptr) << c.what;
            EXPECT_EQ(error.span->source->name, "t.zuv");
        }
    }
}

// ---- Limits ----------------------------------------------------------------------------

// `levels` blocks of @if, @for and @define, one inside the other, around `inner`.
std::string nested_blocks(std::size_t levels, std::string_view inner = "deep\n") {
    // Openers cycle through @if, @for and @define, so deep inputs mix all three kinds, and one
    // @end per level closes them.
    const char* openers[] = {"@if a:\n", "@for x in xs:\n", "@define f():\n"};
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += openers[i % 3];
    return text + std::string(inner) + repeat("@end\n", levels);
}

TEST(ParseLimits, NestingDepth) {
    // 64 levels is the deepest accepted.
    EXPECT_TRUE(parse_text(nested_blocks(64)));
    // A @message or @block at the 64th level still fits.
    EXPECT_TRUE(parse_text("@block b:\n" + nested_blocks(62, "@message u:\n@end\n") + "@end\n"));
    // @message plus 63 levels also reaches exactly 64.
    EXPECT_TRUE(parse_text("@message u:\n" + nested_blocks(63) + "@end\n"));

    // Each case goes one level past 64, and 100000 levels give the same error with no span.
    for (const std::string& text :
         {nested_blocks(65), "@block b:\n" + nested_blocks(63, "@message u:\n@end\n") + "@end\n",
          "@message u:\n" + nested_blocks(64) + "@end\n", nested_blocks(100000)}) {
        auto result = parse_text(text);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_message(result.error()), "syntax error: nesting depth exceeds maximum of 64");
        EXPECT_FALSE(result.error().span);
    }
}

TEST(ParseLimits, ElseIfBranches) {
    // 256 @elseif branches followed by @else: still parse; a 257th @elseif fails.
    const std::string head = "@if a:\n" + repeat("@elseif b:\nx\n", 256);
    const std::string closed = head + "@else:\n@end\n";
    auto at_limit = parse_text(closed);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->body[0].get<IfNode>().elseifs.size(), 256u);

    auto over = parse_text(head + "@elseif c:\n@end\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(error_message(over.error()), "syntax error: @if block has more than 256 @elseif branches");
    ASSERT_TRUE(over.error().span);
    // The error spans the 257th directive line, which starts right after head and is 10 bytes long
    // for "@elseif c:".
    EXPECT_EQ(over.error().span->offset, head.size());
    EXPECT_EQ(over.error().span->length, 10u);
}

TEST(ParseLimits, LongFlatInputs) {
    // Many sibling blocks and @elseif-free @if chains parse in one pass.
    const std::size_t count = 50000;
    // Each repetition yields an IfNode and a text node for "text" and its LF, so the body holds 2
    // * count nodes.
    const std::string text = repeat("@if a:\n{{ x }}\n@end\ntext\n", count);
    auto result = parse_text(text);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body.size(), 2 * count);
}

}  // namespace
}  // namespace zuv
