// Template inheritance: `@extends` chains of two and three levels, block
// overrides, merged frontmatter, the errors of extending templates and the
// place of parent templates in the dependency list.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "compile_helpers.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "resolver/inheritance.hpp"

namespace zuv {
namespace {

using namespace zuv::test;

// BASE is a root skeleton with frontmatter keys title and tone, two placeholder blocks and text
// around them that reads both keys. A child that overrides one block therefore shows which default
// the other block keeps and whose title and tone reach the output.
const std::string BASE =
    "---\ntitle: Base\ntone: formal\n---\n"
    "# {{ title }}\n"
    "@block header:\nDefault header\n@end\n"
    "@block body:\nDefault body\n@end\n"
    "Footer ({{ tone }})\n";

const std::string ROOT =
    "---\ntitle: Root\nmeta:\n  a: 1\n  b: 2\nimports:\n  - path: ./lib.zuv\n    as: lib\n---\n"
    "@define rootfn():\nroot function\n@end\n"
    "[{{ title }}]\n"
    "@block header:\nroot header\n@end\n"
    "@block body:\nroot body\n@end\n"
    "@block footer:\nroot footer\n@end\n";

// MIDDLE extends ROOT and overrides header and body but not footer, so the root's footer must
// survive. Its frontmatter adds tone and replaces only meta.b, leaving meta.a from the root.
const std::string MIDDLE =
    "---\ntone: casual\nmeta:\n  b: 3\n---\n"
    "@extends \"./root.zuv\"\n"
    "@block header:\nmiddle header\n@end\n"
    "@block body:\nmiddle body\n@end\n";

// LIB defines the one function greet, reached from templates as lib.greet through ROOT's
// frontmatter alias.
const std::string LIB = "@define greet(name):\nHello, {{ name }}!\n@end\n";

// One chain that must compile: the virtual modules, the full markdown expected from entry
// main.zuv, and the dependency list, which is compared element by element, order included.
struct ChainCase {
    const char* what;
    VirtualModules modules;
    // Holds the frontmatter fence as well as the body. The fence comes from the frontmatter merged
    // down the chain, so a child with no frontmatter of its own still gets its parent's.
    std::string expected;
    // In the three-level row the order is lib.zuv, root.zuv, middle.zuv: the module loaded deepest
    // comes first and the entry itself is not listed.
    std::vector<std::string> dependencies;
};

// Each row renders the root's skeleton, filling every block from the most derived template that
// overrides it and falling back to the root's default otherwise.
TEST(Extends, RendersTheSkeletonWithTheMostDerivedBlocks) {
    // Three-level row traced: meta.a is 1 from the root, meta.b is 3 because middle replaced 2,
    // and meta.c is 4 from the leaf, giving "134". The header comes from middle and the footer
    // from root. ROOT's imports key never reaches the output, while middle's new tone key follows
    // the root's keys.
    const ChainCase cases[] = {
        {"two levels, one override, merged frontmatter",
         {{"main.zuv",
           "---\ntitle: Child\n---\n@extends \"./base.zuv\"\n\n@block body:\nChild body\n@end\n"},
          {"base.zuv", BASE}},
         "---\ntitle: Child\ntone: formal\n---\n# Child\nDefault header\nChild body\nFooter "
         "(formal)\n",
         {"base.zuv"}},
        {"two levels without frontmatter of its own",
         {{"main.zuv", "@extends \"./base.zuv\"\n@block header:\nH\n@end\n"}, {"base.zuv", BASE}},
         "---\ntitle: Base\ntone: formal\n---\n# Base\nH\nDefault body\nFooter (formal)\n",
         {"base.zuv"}},
        {"nothing inherited gives no fences",
         {{"main.zuv", "@extends \"./base.zuv\"\n"}, {"base.zuv", "@block a:\nA\n@end\n"}},
         "A\n",
         {"base.zuv"}},
        {"three levels: leaf wins, middle fills in, frontmatter merges down the chain",
         {{"main.zuv",
           "---\nmeta:\n  c: 4\n---\n@extends \"./middle.zuv\"\n"
           "@block body:\nleaf body {{ meta.a }}{{ meta.b }}{{ meta.c }} {{ tone }}\n@end\n"},
          {"middle.zuv", MIDDLE},
          {"root.zuv", ROOT},
          {"lib.zuv", LIB}},
         "---\ntitle: Root\nmeta:\n  a: 1\n  b: 3\n  c: 4\ntone: casual\n---\n"
         "[Root]\nmiddle header\nleaf body 134 casual\nroot footer\n",
         {"lib.zuv", "root.zuv", "middle.zuv"}},
        {"the direct parent's functions and frontmatter imports reach the child",
         {{"main.zuv",
           "@extends \"./root.zuv\"\n@block body:\n{{ rootfn() }} / {{ lib.greet(\"Ada\") "
           "}}\n@end\n"},
          {"root.zuv", ROOT},
          {"lib.zuv", LIB}},
         "---\ntitle: Root\nmeta:\n  a: 1\n  b: 2\n---\n[Root]\nroot header\nroot function / "
         "Hello, Ada!\nroot footer\n",
         {"lib.zuv", "root.zuv"}},
    };
    // row.what is streamed into each assertion so a failure names its row. ASSERT_TRUE stops the
    // whole test, which keeps the dereference in later rows from touching an error value.
    for (const ChainCase& row : cases) {
        auto output = compile_virtual(row.modules, "main.zuv");
        ASSERT_TRUE(output.has_value()) << row.what << ": " << error_message(output.error());
        EXPECT_EQ(markdown_of(*output), row.expected) << row.what;
        EXPECT_EQ(output->dependencies, row.dependencies) << row.what;
    }
}

// Unlike the last row above, where a direct child of ROOT calls rootfn, a leaf two levels down
// cannot. Only MIDDLE's own names reach it, so rootfn is undefined even though root.zuv is in the
// chain.
TEST(Extends, ThreeLevelsInheritOnlyFromTheDirectParent) {
    const std::string leaf = "@extends \"./middle.zuv\"\n@block body:\n{{ rootfn() }}\n@end\n";
    auto output = compile_virtual(
        {{"main.zuv", leaf}, {"middle.zuv", MIDDLE}, {"root.zuv", ROOT}, {"lib.zuv", LIB}},
        "main.zuv");
    // The span points into main.zuv at the leaf's interpolation, not at ROOT where rootfn is
    // defined.
    ASSERT_FALSE(output.has_value());
    // Validation names the template that supplied the nodes.
    expect_error(output.error(), ErrorKind::UndefinedFn, "undefined function 'rootfn'",
                 span_at(leaf, "{{ rootfn", "main.zuv", 8));
}

// One chain that must fail. A row with std::nullopt passes no expected span to expect_error.
struct ChainError {
    const char* what;
    VirtualModules modules;
    ErrorKind kind;
    std::string message;
    std::optional<ExpectedSpan> span;
};

// Top-level content other than @block fails with the same message, but the place it is reported
// differs. Stray text and @export are reported at the @extends directive, 21 bytes at offset 0 (8
// for @extends, 1 space, 12 for the quoted path), while @if and @define are reported where they
// stand.
TEST(Extends, Errors) {
    const std::string stray = "@extends \"./base.zuv\"\nstray text\n@block body:\nx\n@end\n";
    const std::string with_if = "@extends \"./base.zuv\"\n@if tone:\ny\n@end\n";
    const std::string with_export = "@extends \"./base.zuv\"\n\n@export f\n";
    const std::string with_define = "@extends \"./base.zuv\"\n@define f():\nx\n@end\n";
    const std::string unknown_block = "@extends \"./base.zuv\"\n@block other:\nx\n@end\n";
    // The frontmatter comes before @extends, so the reported span must still find the directive
    // after the fence.
    const std::string missing = "---\nt: 1\n---\n@extends \"./nope.zuv\"\n";
    // The parent itself exists, but its re-export names a module that does not. The error names
    // gone.zuv yet points at the entry's @extends.
    const std::string missing_below = "@extends \"./base.zuv\"\n";
    // Closes the cycle main → a → b → a. The message lists only the cycle, a.zuv → b.zuv → a.zuv,
    // without main.zuv, and the span lies in b.zuv where the cycle closes.
    const std::string b_back = "@extends \"./a.zuv\"\n";
    const std::string self = "@extends \"./main.zuv\"\n";
    const std::string child_error = "@extends \"./base.zuv\"\n@block body:\n{{ unknown }}\n@end\n";
    // The undefined variable sits in the skeleton's own text outside any block, so the span is
    // counted in base.zuv.
    const std::string root_error = "@block body:\nx\n@end\n{{ unknown }}\n";
    // The second @end has no open directive to close. The expected span is the last @end (found
    // with rfind), 4 bytes long, in base.zuv.
    const std::string bad_parent = "@block body:\n@end\n@end\n";
    // The message shared by the four rows whose extending template holds something other than
    // @block overrides.
    const std::string only_blocks = "an extending template may contain only @block overrides";
    const ChainError cases[] = {
        {"text before the first block",
         {{"main.zuv", stray}, {"base.zuv", BASE}},
         ErrorKind::Extends,
         "extends error: " + only_blocks,
         ExpectedSpan{0, 21, "main.zuv"}},
        {"an @if at top level",
         {{"main.zuv", with_if}, {"base.zuv", BASE}},
         ErrorKind::Extends,
         "extends error: " + only_blocks,
         span_at(with_if, "@if", "main.zuv")},
        {"an @export is shown at the top",
         {{"main.zuv", with_export}, {"base.zuv", BASE}},
         ErrorKind::Extends,
         "extends error: " + only_blocks,
         ExpectedSpan{0, 21, "main.zuv"}},
        {"a define in an extending template",
         {{"main.zuv", with_define}, {"base.zuv", BASE}},
         ErrorKind::Extends,
         "extends error: " + only_blocks,
         span_at(with_define, "@define", "main.zuv")},
        {"a block the root does not declare",
         {{"main.zuv", unknown_block}, {"base.zuv", BASE}},
         ErrorKind::Extends,
         "extends error: only the root template may declare @block placeholders",
         span_at(unknown_block, "@block", "main.zuv", 5)},
        {"missing parent",
         {{"main.zuv", missing}},
         ErrorKind::ModuleNotFound,
         "module 'nope.zuv' is not in the virtual module map",
         span_at(missing, "@extends", "main.zuv")},
        {"module missing below the parent is named as itself",
         {{"main.zuv", missing_below}, {"base.zuv", "@export * from \"./gone.zuv\"\n" + BASE}},
         ErrorKind::ModuleNotFound,
         "module 'gone.zuv' is not in the virtual module map",
         span_at(missing_below, "@extends", "main.zuv")},
        {"path without ./",
         {{"main.zuv", "@extends \"base.zuv\"\n"}, {"base.zuv", BASE}},
         ErrorKind::Import,
         "import error: import path must be relative (start with './' or '../'): \"base.zuv\"",
         std::nullopt},
        {"two templates extending each other",
         {{"main.zuv", "@extends \"./a.zuv\"\n"},
          {"a.zuv", "@extends \"./b.zuv\"\n"},
          {"b.zuv", b_back}},
         ErrorKind::CircularImport,
         "circular import detected: a.zuv \u2192 b.zuv \u2192 a.zuv",
         span_at(b_back, "@extends", "b.zuv")},
        {"a template extending itself",
         {{"main.zuv", self}},
         ErrorKind::CircularImport,
         "circular import detected: main.zuv \u2192 main.zuv",
         span_at(self, "@extends", "main.zuv")},
        {"validation inside the child's block",
         {{"main.zuv", child_error}, {"base.zuv", BASE}},
         ErrorKind::UndefinedVar,
         "undefined variable 'unknown'",
         span_at(child_error, "{{", "main.zuv", 7)},
        {"validation inside the skeleton",
         {{"main.zuv", "@extends \"./base.zuv\"\n"}, {"base.zuv", root_error}},
         ErrorKind::UndefinedVar,
         "undefined variable 'unknown'",
         span_at(root_error, "{{", "base.zuv", 7)},
        {"a parent's own syntax error",
         {{"main.zuv", "@extends \"./base.zuv\"\n"}, {"base.zuv", bad_parent}},
         ErrorKind::Syntax,
         "syntax error: unknown directive: @end. Valid directives: @if, @elseif, @else:, @end, "
         "@for, "
         "@define, @import, @export, @include, @message, @block, @extends",
         ExpectedSpan{bad_parent.rfind("@end"), 4, "base.zuv"}},
        {"a parent function already bound by an import",
         {{"main.zuv", "---\nimports:\n  - path: ./lib.zuv\n---\n@extends \"./base.zuv\"\n"},
          {"base.zuv", "@define greet(n):\nmine\n@end\n@block a:\n@end\n"},
          {"lib.zuv", LIB}},
         ErrorKind::NameCollision,
         "name collision: 'greet' is already defined",
         std::nullopt},
        {"the extending parent is not a module",
         {{"main.zuv", "@extends \"./base.md\"\n"}, {"base.md", "x\n"}},
         ErrorKind::NotZuv,
         "not an ZUV file: base.md",
         std::nullopt},
    };
    // markdown_of(*output) is evaluated only when ASSERT_FALSE fails, which is when output does
    // hold a value, so the dereference is valid there.
    for (const ChainError& row : cases) {
        SCOPED_TRACE(row.what);
        auto output = compile_virtual(row.modules, "main.zuv");
        ASSERT_FALSE(output.has_value()) << markdown_of(*output);
        expect_error(output.error(), row.kind, row.message, row.span);
    }
}

// base.zuv is in the frontmatter imports under the alias b as well as being the parent, yet the
// list holds it once and ahead of x.zuv, even though x.zuv is listed first in the frontmatter.
TEST(Extends, ParentImportedLaterKeepsItsPlace) {
    // The parent enters the cache as a template, x follows, then the import
    // of the parent loads it in full without moving it.
    const VirtualModules modules = {
        {"main.zuv",
         "---\nimports:\n  - path: ./x.zuv\n    as: x\n  - path: ./base.zuv\n    as: b\n---\n"
         "@extends \"./base.zuv\"\n@block body:\n{{ x.name() }}: @include b\n@end\n"},
        {"x.zuv", "@define name():\nX\n@end\n"},
        {"base.zuv", "start\n@block body:\ndefault\n@end\n"},
    };
    auto output = compile_virtual(modules, "main.zuv");
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    EXPECT_EQ(output->dependencies, (std::vector<std::string>{"base.zuv", "x.zuv"}));
}

// base.zuv is both parent and import b. Including b inside the overridden body renders base.zuv on
// its own, "start" then its default body, so "start" appears twice and the child's override does
// not apply to the included copy.
TEST(Extends, IncludedAfterAFullLoad) {
    const VirtualModules modules = {
        {"main.zuv",
         "---\nimports:\n  - path: ./base.zuv\n    as: b\n---\n@extends \"./base.zuv\"\n@block "
         "body:\n@include b\n@end\n"},
        {"base.zuv", "start\n@block body:\ndefault\n@end\n"},
    };
    auto output = compile_virtual(modules, "main.zuv");
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    EXPECT_EQ(markdown_of(*output), "start\nstart\ndefault\n");
}

// page.zuv is imported, not extended, by main. Including p renders page's effective document
// (head, then page body), and p.helper() resolves a function that only base.zuv defines.
TEST(Extends, ImportedModuleThatExtends) {
    const VirtualModules modules = {
        {"main.zuv", "@import \"./page.zuv\" as p\n@include p\n{{ p.helper() }}\n"},
        {"page.zuv", "@extends \"./base.zuv\"\n@block body:\npage body\n@end\n"},
        {"base.zuv", "@define helper():\nfrom base\n@end\nhead\n@block body:\ndefault\n@end\n"},
    };
    auto output = compile_virtual(modules, "main.zuv");
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    EXPECT_EQ(markdown_of(*output), "head\npage body\nfrom base\n");
    // Dependencies list the parent before the extending module that loaded it.
    EXPECT_EQ(output->dependencies, (std::vector<std::string>{"base.zuv", "page.zuv"}));
}

// In messages mode the child's override replaces the default user message while the skeleton's
// system message stays in place.
TEST(Extends, MessagesAndSourceMaps) {
    const VirtualModules chat = {
        {"main.zuv",
         "@extends \"./base.zuv\"\n@block user:\n@message user:\nChild question\n@end\n@end\n"},
        {"base.zuv",
         "@message system:\nYou help.\n@end\n@block user:\n@message user:\nDefault\n@end\n@end\n"},
    };
    auto messages = compile_virtual(chat, "main.zuv");
    ASSERT_TRUE(messages.has_value()) << error_message(messages.error());
    EXPECT_EQ(std::get<std::vector<Message>>(messages->body),
              (std::vector<Message>{{"system", "You help."}, {"user", "Child question"}}));

    const VirtualModules page = {
        {"main.zuv", "@extends \"./base.zuv\"\n@block body:\nChild\n@end\n"},
        {"base.zuv", "Head\n@block body:\nDefault\n@end\nTail\n"},
    };
    // The second flag turns source maps on, the same flag the LocatedError rows pass as
    // row.source_map.
    auto mapped = compile_virtual(page, "main.zuv", {}, CompileOptions{std::nullopt, true, false});
    ASSERT_TRUE(mapped.has_value()) << error_message(mapped.error());
    EXPECT_EQ(markdown_of(*mapped), "Head\nChild\nTail\n");
    ASSERT_TRUE(mapped->source_map.has_value());
    // Sources appear in the order the output first draws on them: base.zuv for Head, then main.zuv
    // for Child.
    EXPECT_EQ(mapped->source_map->sources, (std::vector<std::string>{"base.zuv", "main.zuv"}));
    // Head (base line 0), Child (main line 2), Tail (base line 4).
    EXPECT_EQ(mapped->source_map->mappings, "AAAA;ACEA;ADEA");
}

// ---- Where the errors of a chain lie ------------------------------------------------

// Templates in messages mode: a parent with stray text (the example of the
// report), a plain parent, a chain of three.
const std::string CHAT_BASE =
    "@message \"system\":\nx\n@end\n\n\n\nstray text here\n@block body:\n@end\n";
// Entry that overrides body with one user message; it is paired with each messages-mode parent
// below.
const std::string CHAT_MAIN =
    "@extends \"./base.zuv\"\n@block body:\n@message \"user\":\nhi\n@end\n@end\n";
// Parent with no stray content, so any error in its pairing must come from the entry's own block.
const std::string CHAT_FINE = "@message \"system\":\nx\n@end\n@block body:\n@end\n";
// Root of a messages-mode chain of three, with two empty placeholders.
const std::string CHAT_ROOT =
    "@message \"system\":\nx\n@end\n@block header:\n@end\n@block body:\n@end\n";
// Middle template whose header override adds the text "middle stray" after its message, outside
// any @message.
const std::string CHAT_MIDDLE =
    "@extends \"./root.zuv\"\n@block header:\n@message \"user\":\nmid\n@end\nmiddle "
    "stray\n@end\n";
const std::string CHAT_LEAF =
    "@extends \"./middle.zuv\"\n@block body:\n@message \"user\":\nleaf\n@end\n@end\n";

// One failing compilation with its variables and source-map flag, plus the expected kind, message
// and span.
struct LocatedError {
    const char* what;
    VirtualModules modules;
    // Variables for the run; the comparison rows pass n as the number 1.
    ValueObject vars;
    // Whether a source map is asked for. Rows repeat a case with and without it to show the
    // error's location does not depend on it.
    bool source_map;
    ErrorKind kind;
    std::string message;
    std::optional<ExpectedSpan> span;
    std::string text;  // the text the span counts its bytes in: its template's
};

// Each error of an effective document lies in the template that wrote the
// offending node: its span, its source's name and the text that its line and
// column are counted in. The entry's own blocks stay in the entry.
TEST(Extends, ErrorsLieInTheTemplateThatWroteTheNode) {
    // The stray-text rows in CHAT_BASE expect offset 29 and length 15: 19 bytes of the @message
    // line, 2 of "x", 5 of "@end" and 3 blank lines put "stray text here", 15 bytes, at 29.
    const std::string mixed = "mixed content: non-message content found outside @message blocks";
    // Each comparison row compares n, the number 1, with the string "a", which fails as a type
    // mismatch at the @if that holds it.
    const std::string mismatch = "type mismatch: cannot compare number with string";
    const ValueObject number{{"n", Value::number(1)}};
    const std::string interpolated =
        "@message \"system\":\nx\n@end\n{{ n }}\n@block body:\n@end\n";
    const std::string stray_own =
        "@extends \"./base.zuv\"\n@block body:\n@message \"user\":\nhi\n@end\nstray\n@end\n";
    const std::string parent_if = "@message \"system\":\nx\n@end\n\n@if n == \"a\":\n@message "
                                  "\"user\":\ny\n@end\n@end\n@block body:\n@end\n";
    const std::string if_in_message =
        "@message \"system\":\n@if n == \"a\":\ny\n@end\n@end\n@block body:\n@end\n";
    const std::string own_if =
        "@extends \"./base.zuv\"\n@block body:\n@message \"user\":\n@if n == \"a\":\ny\n@end\n@"
        "end\n@end\n";
    const std::string markdown_if = "head\n\n@if n == \"a\":\ny\n@end\n@block body:\n@end\n";
    const std::string markdown_main = "@extends \"./base.zuv\"\n@block body:\nhi\n@end\n";
    const std::string parent_function =
        "@define f(x):\n@if x == \"a\":\nA\n@end\n@end\n@message \"system\":\nx\n@end\n@block "
        "body:\n@end\n";
    // The comparison is written in base.zuv inside f but runs only when the entry's block calls
    // f(n), so the span must follow the function's body back to base.zuv.
    const std::string calls_parent_function =
        "@extends \"./base.zuv\"\n@block body:\n@message \"user\":\n{{ f(n) }}\n@end\n@end\n";
    const LocatedError cases[] = {
        {"stray text in the parent",
         {{"base.zuv", CHAT_BASE}, {"main.zuv", CHAT_MAIN}},
         {},
         false,
         ErrorKind::MixedContent,
         mixed,
         ExpectedSpan{29, 15, "base.zuv"},
         CHAT_BASE},
        {"stray text in the parent, with a source map asked for",
         {{"base.zuv", CHAT_BASE}, {"main.zuv", CHAT_MAIN}},
         {},
         true,
         ErrorKind::MixedContent,
         mixed,
         ExpectedSpan{29, 15, "base.zuv"},
         CHAT_BASE},
        {"an interpolation outside @message in the parent",
         {{"base.zuv", interpolated}, {"main.zuv", CHAT_MAIN}},
         number,
         false,
         ErrorKind::MixedContent,
         mixed,
         span_at(interpolated, "{{ n }}", "base.zuv", 1),  // the node's: its expression's
         interpolated},
        {"stray text in the entry's own block",
         {{"base.zuv", CHAT_FINE}, {"main.zuv", stray_own}},
         {},
         false,
         ErrorKind::MixedContent,
         mixed,
         span_at(stray_own, "stray", "main.zuv", 5),
         stray_own},
        {"three levels: stray text in the middle template's block",
         {{"root.zuv", CHAT_ROOT}, {"middle.zuv", CHAT_MIDDLE}, {"main.zuv", CHAT_LEAF}},
         {},
         false,
         ErrorKind::MixedContent,
         mixed,
         span_at(CHAT_MIDDLE, "middle stray", "middle.zuv", 12),
         CHAT_MIDDLE},
        {"a comparison in a parent's @if in messages mode",
         {{"base.zuv", parent_if}, {"main.zuv", CHAT_MAIN}},
         number,
         false,
         ErrorKind::TypeMismatch,
         mismatch,
         span_at(parent_if, "@if", "base.zuv"),
         parent_if},
        {"a comparison inside a parent's @message body",
         {{"base.zuv", if_in_message}, {"main.zuv", CHAT_MAIN}},
         number,
         false,
         ErrorKind::TypeMismatch,
         mismatch,
         span_at(if_in_message, "@if", "base.zuv"),
         if_in_message},
        {"a comparison in the entry's own block in messages mode",
         {{"base.zuv", CHAT_FINE}, {"main.zuv", own_if}},
         number,
         false,
         ErrorKind::TypeMismatch,
         mismatch,
         span_at(own_if, "@if", "main.zuv"),
         own_if},
        {"a comparison in a parent's function, called from the entry's block",
         {{"base.zuv", parent_function}, {"main.zuv", calls_parent_function}},
         number,
         false,
         ErrorKind::TypeMismatch,
         mismatch,
         span_at(parent_function, "@if", "base.zuv"),
         parent_function},
        {"a comparison in a parent's @if, markdown with a source map",
         {{"base.zuv", markdown_if}, {"main.zuv", markdown_main}},
         number,
         true,
         ErrorKind::TypeMismatch,
         mismatch,
         span_at(markdown_if, "@if", "base.zuv"),
         markdown_if},
        // Rendered in one pass from several sources: no span, by design.
        {"a comparison in a parent's @if, markdown without a source map",
         {{"base.zuv", markdown_if}, {"main.zuv", markdown_main}},
         number,
         false,
         ErrorKind::TypeMismatch,
         mismatch,
         std::nullopt,
         ""},
    };
    // All rows use main.zuv as the entry with the row's variables and source-map flag.
    for (const LocatedError& row : cases) {
        SCOPED_TRACE(row.what);
        auto output = compile_virtual(row.modules, "main.zuv", row.vars,
                                      CompileOptions{std::nullopt, row.source_map, false});
        ASSERT_FALSE(output.has_value());
        expect_error(output.error(), row.kind, row.message, row.span);
        // The text is compared only when both an expected span and a source on the error exist.
        // The last row expects no span and leaves text empty.
        if (row.span && output.error().span && output.error().span->source) {
            EXPECT_EQ(output.error().span->source->text, row.text);
        }
    }
}

// Rendered segment by segment, a messages-mode chain is still one
// evaluation: one message list and one budget of messages, content bytes
// and loop iterations for the whole document, and the warnings in the order
// and number of one pass.
struct BudgetCase {
    const char* what;
    // The parent always declares a placeholder named body, which the entry overrides with block.
    std::string base;   // the parent, with a placeholder `body`
    std::string block;  // the entry's `body`
    ValueObject vars;
    // With a value, the run must fail with ResourceLimit and exactly this message; without one, it
    // must compile.
    std::optional<std::string> error;  // the message, or nothing: it passes
};

// Builds an array of count copies of one string, used as loop input sized to sit exactly at or one
// past a limit.
std::vector<Value> items(std::size_t count, std::string_view text) {
    return std::vector<Value>(count, Value::string(std::string(text)));
}

// Each pair of rows splits one budget between the parent and the entry's block, so only a budget
// shared across the chain trips on the second row.
TEST(Extends, MessagesModeBudgetsCoverTheWholeChain) {
    const std::string loops = "@for i in outer:\n@for j in inner:\n@end\n@end\n";
    const std::string count_base =
        "@for x in mine:\n@message r:\n{{ x }}\n@end\n@end\n@block body:\n@end\n";
    const std::string count_block = "@for x in theirs:\n@message r:\n{{ x }}\n@end\n@end\n";
    const std::string bytes_base = "@message r:\n{{ a }}\n@end\n@block body:\n@end\n";
    const std::string bytes_block = "@message r:\n{{ b }}\n@end\n";
    const std::string loop_base = loops + "@message r:\nx\n@end\n@block body:\n@end\n";
    const std::string loop_block = "@for i in outer:\n@for j in more:\n@end\n@end\n";
    // Each message costs its role's byte and its content.
    const std::size_t half = MAX_MESSAGE_CONTENT_BYTES / 2 - 1;
    // 1,000 outer iterations and 1,000 times 499 (or `more`) inner ones:
    // 500,000 in the parent.
    const auto loop_vars = [](std::size_t more) {
        return ValueObject{{"outer", Value::array(items(1000, "o"))},
                           {"inner", Value::array(items(499, "i"))},
                           {"more", Value::array(items(more, "m"))}};
    };
    const BudgetCase cases[] = {
        {"10,000 messages from two templates",
         count_base,
         count_block,
         {{"mine", Value::array(items(5000, "p"))}, {"theirs", Value::array(items(5000, "c"))}},
         std::nullopt},
        {"the 10,001st message, in the entry's block",
         count_base,
         count_block,
         {{"mine", Value::array(items(5000, "p"))}, {"theirs", Value::array(items(5001, "c"))}},
         "resource limit exceeded: message count exceeded maximum of 10000"},
        {"content bytes at the limit across two templates",
         bytes_base,
         bytes_block,
         {{"a", Value::string(std::string(half, 'a'))},
          {"b", Value::string(std::string(half, 'b'))}},
         std::nullopt},
        {"one content byte over, in the entry's block",
         bytes_base,
         bytes_block,
         {{"a", Value::string(std::string(half, 'a'))},
          {"b", Value::string(std::string(half + 1, 'b'))}},
         "resource limit exceeded: total message content exceeds maximum cumulative size of "
         "52428800 bytes"},
        {"1,000,000 loop iterations across two templates",
         loop_base,
         loop_block,
         loop_vars(499),
         std::nullopt},
        {"the 1,000,001st loop iteration, in the entry's block",
         loop_base,
         loop_block,
         loop_vars(500),
         "resource limit exceeded: total loop iterations exceeded maximum of 1000000 across all "
         "loops in this compilation"},
    };
    for (const BudgetCase& row : cases) {
        SCOPED_TRACE(row.what);
        // The entry is assembled from the row: @extends, then the row's block as the override of
        // body.
        const VirtualModules modules = {
            {"base.zuv", row.base},
            {"main.zuv", "@extends \"./base.zuv\"\n@block body:\n" + row.block + "@end\n"}};
        auto output = compile_virtual(modules, "main.zuv", row.vars);
        if (row.error) {
            ASSERT_FALSE(output.has_value());
            expect_error(output.error(), ErrorKind::ResourceLimit, *row.error, std::nullopt);
            continue;
        }
        ASSERT_TRUE(output.has_value()) << error_message(output.error());
        const auto& messages = std::get<std::vector<Message>>(output->body);
        // Only the message-count rows check the list: the parent's 5,000 come first because its
        // loop precedes the body placeholder, then the entry's from index 5000 onward.
        if (row.base == count_base) {
            ASSERT_EQ(messages.size(), MAX_MESSAGES);
            EXPECT_EQ(messages.front(), (Message{"r", "p"}));
            EXPECT_EQ(messages[4999], (Message{"r", "p"}));
            EXPECT_EQ(messages[5000], (Message{"r", "c"}));
        }
    }
}

TEST(Extends, MessagesModeWarningsAsInOnePass) {
    // An `@include` outside `@message` in both templates, 600 times each:
    // the source-map warning first, then the include warnings up to a list
    // of 1,000, in document order.
    const ValueObject vars{{"many", Value::array(items(600, "x"))}};
    const VirtualModules modules = {
        {"lib.zuv", "Lib\n"},
        {"base.zuv",
         "@message r:\nfirst\n@end\n@for x in many:\n@include lib\n@end\n@block body:\n@end\n"
         "@message r:\nlast\n@end\n"},
        {"main.zuv",
         "---\nimports:\n  - path: ./lib.zuv\n    as: lib\n---\n@extends \"./base.zuv\"\n"
         "@block body:\n@message r:\nmiddle\n@end\n@for x in many:\n@include lib\n@end\n@end\n"}};
    auto output =
        compile_virtual(modules, "main.zuv", vars, CompileOptions{std::nullopt, true, false});
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    // The entry's message lands between the parent's first and last because the body placeholder
    // sits between them.
    EXPECT_EQ(std::get<std::vector<Message>>(output->body),
              (std::vector<Message>{{"r", "first"}, {"r", "middle"}, {"r", "last"}}));
    ASSERT_EQ(output->warnings.size(), MAX_INCLUDE_WARNINGS);
    EXPECT_EQ(output->warnings.front(),
              "source maps are not supported for messages-mode templates (@message blocks); no "
              "source map will be generated");
    // Starts at 1 because index 0 is the source-map warning checked above.
    for (std::size_t i = 1; i < output->warnings.size(); ++i) {
        ASSERT_EQ(output->warnings[i], "warning: @include 'lib' inside messages mode is ignored");
    }
}

// ---- The override map ---------------------------------------------------------

NodeList parse(std::string_view text) {
    // Tokenizing and parsing both use the source name t.zuv. Only the top-level body nodes are
    // returned, without frontmatter.
    auto tokens = tokenize(text, "t.zuv");
    EXPECT_TRUE(tokens.has_value());
    auto document = parse_document(*tokens, "t.zuv", text);
    EXPECT_TRUE(document.has_value());
    return document->body;
}

// The child writes b before a, yet the applied overrides come out a then b, the order the root
// declared them, each tagged with child.zuv as the template that wrote it.
TEST(Overrides, KeepTheRootOrderAndTheWriter) {
    const ValueObject vars;
    const NodeList root = parse("@block a:\nA\n@end\ntext\n@block b:\nB\n@end\n");
    const SourceIdentity root_origin = make_source_identity("root.zuv", "root.zuv", "r");
    // Collects the root's two placeholders by name, each tagged with the root's origin.
    const BlockOverrides blocks = collect_root_blocks(root, {"a", "b"}, root_origin);
    ASSERT_EQ(blocks.size(), 2u);

    const std::string child_text = "@block b:\nB2\n@end\n@block a:\nA2\n@end\n";
    const EntrySource child{share_text("child.zuv"), share_text("child.zuv"),
                            share_text(child_text), "", vars};
    auto applied = apply_block_overrides(blocks, parse(child_text), child);
    ASSERT_TRUE(applied.has_value());
    std::vector<std::string> order;
    for (const auto& [name, entry] : *applied) order.push_back(name + "@" + *entry.origin.key);
    EXPECT_EQ(order, (std::vector<std::string>{"a@child.zuv", "b@child.zuv"}));

    // The root body is block a, text, block b, giving three segments. The first and third come
    // from the child's overrides; the middle one is the root's single text node, so its count is
    // 1.
    const std::vector<BlockSegment> segments = effective_blocks(root, *applied, root_origin);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(*segments[0].origin->key, "child.zuv");
    EXPECT_EQ(*segments[1].origin->key, "root.zuv");
    EXPECT_EQ(segments[1].count, 1u);
}

TEST(Overrides, SkeletonBlockWithoutEntryIsAnInternalFault) {
    const NodeList root = parse("@block a:\nA\n@end\n");
    const SourceIdentity origin = make_source_identity("root.zuv", "root.zuv", "r");
    // The skeleton has a placeholder a, but the override map is empty, so effective_blocks throws
    // std::logic_error rather than rendering nothing for it.
    EXPECT_THROW(effective_blocks(root, BlockOverrides{}, origin), std::logic_error);
}

// ---- Files ------------------------------------------------------------------------

class ExtendsFiles : public test::ProjectDir {};

// Compiling from disk, a missing parent is FileNotFound and names the path as written, where the
// virtual map reports ModuleNotFound.
TEST_F(ExtendsFiles, MissingParent) {
    const std::string missing = "@extends \"./nope.zuv\"\n";
    Warnings warnings;
    auto output = compile_path(write("main.zuv", missing), {}, {}, warnings);
    ASSERT_FALSE(output.has_value());
    expect_error(output.error(), ErrorKind::FileNotFound, "file not found: ./nope.zuv",
                 span_at(missing, "@extends", "main.zuv"));
}

// A chain's errors name each template by its display path, never by its
// absolute module key, whichever pass finds them.
TEST_F(ExtendsFiles, ErrorsNameTheTemplateByItsDisplayPath) {
    struct Row {
        const char* what;
        std::string base;
        std::string child;
        ErrorKind kind;
        std::string message;
        // Text searched for in the template named by name, the start of the expected span.
        std::string marker;  // in the template named below
        std::string name;
        // Span length in bytes; in the stray-text row it is 15, the length of "stray text here" in
        // CHAT_BASE.
        std::uint64_t length;
    };
    const std::string child_error =
        "@extends \"./sub/base.zuv\"\n@block body:\n{{ unknown }}\n@end\n";
    const std::string fine_child = "@extends \"./sub/base.zuv\"\n@block body:\nx\n@end\n";
    const std::string base_error = "@block body:\nx\n@end\n{{ unknown }}\n";
    const std::string chat_child =
        "@extends \"./sub/base.zuv\"\n@block body:\n@message \"user\":\nhi\n@end\n@end\n";
    const Row rows[] = {
        {"validation in the entry's own block", "@block body:\nx\n@end\n", child_error,
         ErrorKind::UndefinedVar, "undefined variable 'unknown'", "{{", "child.zuv", 7},
        {"validation in the parent", base_error, fine_child, ErrorKind::UndefinedVar,
         "undefined variable 'unknown'", "{{", "sub/base.zuv", 7},
        {"stray text in the parent, messages mode", CHAT_BASE, chat_child,
         ErrorKind::MixedContent,
         "mixed content: non-message content found outside @message blocks", "stray",
         "sub/base.zuv", 15},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row overwrites sub/base.zuv before compiling, so rows never see an earlier row's
        // parent.
        write("sub/base.zuv", row.base);
        Warnings warnings;
        auto output = compile_path(write("child.zuv", row.child), {}, {}, warnings);
        ASSERT_FALSE(output.has_value());
        // The span is counted in the entry's text when the error lies there and in the parent's
        // text otherwise.
        const std::string& text = row.name == "child.zuv" ? row.child : row.base;
        expect_error(output.error(), row.kind, row.message,
                     span_at(text, row.marker, row.name, row.length));
    }
}

}  // namespace
}  // namespace zuv
