// Module resolution and the declaration passes: module kinds, import forms,
// exports and re-exports, name collisions, cycles, limits and the order of
// the dependency list.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compile_helpers.hpp"
#include "resolver.hpp"

namespace zuv {
namespace {

using namespace zuv::test;

// ---- Small rules ------------------------------------------------------------

struct KindCase {
    // Label streamed with each failing expectation so the failing row can be found.
    const char* what;
    // The key whose extension is checked; a slash or backslash before the name makes no
    // difference, but the match is case-sensitive, so "a.ZUV" and "a.MD" are refused.
    std::string key;
    // Contents, which matter only for .md keys; for .zuv keys an empty string is enough.
    std::string text;
    // Whether check_module_kind should accept the row.
    bool module;
};

// Rows cover both routes to module status: a .zuv extension, or an .md file whose frontmatter
// marks it. For .md the text must open with a "---" line and close with a second one, and inside
// it an unindented `type: zuv` line (plain, double- or single-quoted, LF or CRLF) marks a module.
// When several type lines appear, the last one decides.
TEST(ModuleKind, ExtensionAndMarkdownMarker) {
    const KindCase cases[] = {
        {"zuv extension", "dir/a.zuv", "", true},
        {"backslash separator", "dir\\a.zuv", "", true},
        {"capital extension", "a.ZUV", "", false},
        {"file named .zuv", "dir/.zuv", "", false},
        {"name ending in a dot", "a.", "", false},
        {"no extension", "README", "", false},
        {"md without frontmatter", "a.md", "type: zuv\n", false},
        {"md with marker", "a.md", "---\ntype: zuv\n---\nbody\n", true},
        {"md with CRLF", "a.md", "---\r\ntitle: x\r\ntype: zuv\r\n---\r\n", true},
        {"double quoted", "a.md", "---\ntype: \"zuv\"\n---\n", true},
        {"single quoted", "a.md", "---\ntype: 'zuv'\n---\n", true},
        {"later line wins", "a.md", "---\ntype: other\ntype: zuv\n---\n", true},
        {"indented marker", "a.md", "---\n  type: zuv\n---\n", false},
        {"trailing comment", "a.md", "---\ntype: zuv # module\n---\n", false},
        {"blank before colon", "a.md", "---\ntype : zuv\n---\n", false},
        {"unclosed frontmatter", "a.md", "---\ntype: zuv\n", false},
        {"marker after the block", "a.md", "---\ntitle: x\n---\ntype: zuv\n", false},
        {"empty block", "a.md", "---\n---\n", false},
        {"capital md", "a.MD", "---\ntype: zuv\n---\n", false},
    };
    for (const KindCase& row : cases) {
        // check_module_kind returns an expected-like result: a value on acceptance, an error
        // otherwise.
        auto kind = check_module_kind(row.key, row.text);
        EXPECT_EQ(kind.has_value(), row.module) << row.what;
        if (!kind) {
            // Every refusal is NotZuv, names the key exactly as it was given, and carries no span.
            expect_error(kind.error(), ErrorKind::NotZuv, "not an ZUV file: " + row.key,
                         std::nullopt);
        }
    }
}

// Only a leading "./" or "../" counts as relative. A bare name, an absolute path and the backslash
// form ".\\" are all refused with one message that quotes the path.
TEST(ImportPath, MustBeRelativeWithoutNul) {
    EXPECT_TRUE(check_import_path("./a.zuv").has_value());
    EXPECT_TRUE(check_import_path("../a.zuv").has_value());
    // The NUL row builds its string with an explicit length of 9 so the embedded NUL is kept. A
    // plain C string would stop at "./a" and test the relative-path rule instead.
    const std::pair<std::string, std::string> refused[] = {
        {"lib.zuv",
         "import error: import path must be relative (start with './' or '../'): \"lib.zuv\""},
        {"/abs.zuv",
         "import error: import path must be relative (start with './' or '../'): \"/abs.zuv\""},
        {".\\a.zuv",
         "import error: import path must be relative (start with './' or '../'): \".\\a.zuv\""},
        {std::string("./a\0b.zuv", 9), "import error: import path contains null byte"},
    };
    for (const auto& [path, message] : refused) {
        auto checked = check_import_path(path);
        // The ASSERT ends the whole test at the first row that is accepted, so checked.error()
        // below is never read from a value.
        ASSERT_FALSE(checked.has_value()) << path;
        expect_error(checked.error(), ErrorKind::Import, message, std::nullopt);
    }
}

// ResolvingStack::push returns false for a key already on the stack. format_cycle_chain starts at
// the given key and lists every key from there to the top by its last path component, splitting on
// either "/" or "\\". It then repeats the key to close the loop.
TEST(CycleChain, FromTheRepeatedKeyToTheTop) {
    ResolvingStack stack;
    for (const char* key : {"<source>", "/p/dir/a.zuv", "C:\\p\\b.zuv"}) {
        ASSERT_TRUE(stack.push(key));
    }
    // The refused push adds nothing: the chain from "<source>" below still holds exactly three
    // distinct keys.
    EXPECT_FALSE(stack.push("/p/dir/a.zuv"));
    // Starting at "/p/dir/a.zuv" skips "<source>" below it. The chain is a.zuv, then
    // "C:\\p\\b.zuv" trimmed to b.zuv, then a.zuv again.
    EXPECT_EQ(format_cycle_chain(stack, "/p/dir/a.zuv"), "a.zuv \u2192 b.zuv \u2192 a.zuv");
    // "<source>" has no separator, so it appears unchanged at both ends.
    EXPECT_EQ(format_cycle_chain(stack, "<source>"),
              "<source> \u2192 a.zuv \u2192 b.zuv \u2192 <source>");
}

// check_module_pop takes three things: the load result, the key just popped from the resolving
// stack (nullopt when nothing was popped) and the key pushed for this load. It passes the result
// through only when the two keys agree.
TEST(StackCheck, PoppedKeyMustBeTheExpectedOne) {
    const Result<int> ok = 7;
    // Matching keys return the loaded value, 7, unchanged.
    EXPECT_EQ(*check_module_pop(ok, std::string("a.zuv"), "a.zuv"), 7);

    // A mismatched pop becomes a Syntax error that names the expected key first and the popped key
    // second.
    auto swapped = check_module_pop(ok, std::string("b.zuv"), "a.zuv");
    ASSERT_FALSE(swapped.has_value());
    expect_error(swapped.error(), ErrorKind::Syntax,
                 "syntax error: internal error: resolving stack LIFO invariant violated (expected "
                 "a.zuv, got b.zuv) — this is a compiler bug, please report it",
                 std::nullopt);
    // With nothing popped, the message shows "<empty>" where a key would be.
    auto empty = check_module_pop(ok, std::nullopt, "a.zuv");
    ASSERT_FALSE(empty.has_value());
    EXPECT_NE(empty.error().detail.find("got <empty>)"), std::string::npos);

    // An error of the load itself wins over the invariant error.
    const Result<int> failed = std::unexpected(make_error(ErrorKind::Io, "disk"));
    // Here the load failed and nothing was popped; the Io error comes back rather than the
    // invariant error.
    auto kept = check_module_pop(failed, std::nullopt, "a.zuv");
    EXPECT_EQ(kept.error().kind, ErrorKind::Io);
}

// One row for locate_import_error. It gives the incoming error and whether the missing file is the
// one the directive names (Named) or one found further down (Nested). It also gives the expected
// kind and message, and whether a span at the directive is expected.
struct LocateCase {
    const char* what;
    CompileError error;
    MissingFile missing;
    ErrorKind kind;
    std::string message;
    bool located;
};

// locate_import_error takes the error, the path as the directive wrote it, the importing module's
// name, its text and the directive's offset. Circular-import, file-not-found and module-not-found
// errors without a span gain one at the directive. Import errors, and errors that already have a
// span, keep their message and their span state.
TEST(LocateImportError, OnlySpanlessLoadErrorsGetTheDirectiveLine) {
    const std::string text = "intro\n@import \"./x.zuv\" as x\nrest\n";
    // "intro\n" is 6 bytes, so the directive starts at offset 6; span_at finds the expected span
    // the same way.
    const std::uint64_t offset = text.find("@import");
    // The span points into a different file, so keeping it differs visibly from moving it into
    // main.zuv.
    CompileError spanned = make_error(ErrorKind::CircularImport, "a.zuv \u2192 a.zuv");
    spanned.span = make_span("other.zuv", "xx", 0, 1);
    const LocateCase cases[] = {
        {"cycle", make_error(ErrorKind::CircularImport, "a.zuv \u2192 a.zuv"), MissingFile::Named,
         ErrorKind::CircularImport, "circular import detected: a.zuv \u2192 a.zuv", true},
        {"missing file shows the path as written",
         make_error(ErrorKind::FileNotFound, "/abs/x.zuv"), MissingFile::Named,
         ErrorKind::FileNotFound, "file not found: ./x.zuv", true},
        {"file missing below the named one keeps its own name",
         make_error(ErrorKind::FileNotFound, "./deeper.zuv"), MissingFile::Nested,
         ErrorKind::FileNotFound, "file not found: ./deeper.zuv", true},
        {"missing virtual key", make_error(ErrorKind::ModuleNotFound, "x.zuv"),
         MissingFile::Named, ErrorKind::ModuleNotFound,
         "module 'x.zuv' is not in the virtual module map", true},
        {"virtual key missing below the named one",
         make_error(ErrorKind::ModuleNotFound, "deeper.zuv"), MissingFile::Nested,
         ErrorKind::ModuleNotFound, "module 'deeper.zuv' is not in the virtual module map", true},
        {"import error untouched", make_error(ErrorKind::Import, "nope"), MissingFile::Named,
         ErrorKind::Import, "import error: nope", false},
        {"span kept", spanned, MissingFile::Named, ErrorKind::CircularImport,
         "circular import detected: a.zuv \u2192 a.zuv", false},
    };
    for (const LocateCase& row : cases) {
        SCOPED_TRACE(row.what);
        // Read before the call so the rows that stay unlocated can check that the span state did
        // not change.
        const bool had_span = row.error.span.has_value();
        CompileError located =
            locate_import_error(row.error, "./x.zuv", "main.zuv", text, offset, row.missing);
        if (row.located) {
            // For a Named file-not-found, the detail "/abs/x.zuv" is replaced by the written path
            // "./x.zuv". A Nested one keeps "./deeper.zuv", because that file is not the
            // directive's own.
            expect_error(located, row.kind, row.message, span_at(text, "@import", "main.zuv"));
        } else {
            EXPECT_EQ(error_message(located), row.message);
            EXPECT_EQ(located.span.has_value(), had_span);
        }
    }
}

// annotate_frontmatter_import_error turns errors from one frontmatter imports entry into Import
// errors and appends the entry's index, here 2. A cycle keeps its chain text, and a missing file
// or module is quoted after "file not found:" or "module not found:". An existing "(in frontmatter
// imports[0])" suffix is not added twice. A NotZuv error, or one that already has a span, keeps
// its own kind and message.
TEST(AnnotateFrontmatterImport, NamesTheEntry) {
    struct Case {
        CompileError error;
        ErrorKind kind;
        std::string message;
    };
    // A spanned error shows that the span, not the kind, is what stops the rewrite.
    CompileError spanned = make_error(ErrorKind::ModuleNotFound, "x.zuv");
    spanned.span = make_span("a", "abc", 0, 1);
    const Case cases[] = {
        {make_error(ErrorKind::CircularImport, "a \u2192 a"), ErrorKind::Import,
         "import error: circular import detected: a \u2192 a (in frontmatter imports[2])"},
        {make_error(ErrorKind::FileNotFound, "./x.zuv"), ErrorKind::Import,
         "import error: file not found: \"./x.zuv\" (in frontmatter imports[2])"},
        {make_error(ErrorKind::ModuleNotFound, "x.zuv"), ErrorKind::Import,
         "import error: module not found: \"x.zuv\" (in frontmatter imports[2])"},
        {make_error(ErrorKind::Import, "bad"), ErrorKind::Import,
         "import error: bad (in frontmatter imports[2])"},
        {make_error(ErrorKind::Import, "bad (in frontmatter imports[0])"), ErrorKind::Import,
         "import error: bad (in frontmatter imports[0])"},
        {make_error(ErrorKind::NotZuv, "x.md"), ErrorKind::NotZuv, "not an ZUV file: x.md"},
        {spanned, ErrorKind::ModuleNotFound, "module 'x.zuv' is not in the virtual module map"},
    };
    for (const Case& row : cases) {
        CompileError annotated = annotate_frontmatter_import_error(row.error, 2);
        EXPECT_EQ(annotated.kind, row.kind) << row.message;
        EXPECT_EQ(error_message(annotated), row.message);
    }
}

// ---- Import forms and exports --------------------------------------------

const std::string LIB =
    "@define greet(name):\nHello, {{ name }}!\n@end\n"
    "@define shout(word):\n{{ upper(word) }}\n@end\n"
    "Library body\n";

// One compile: the virtual module map keyed by relative path, with "main.zuv" as the entry, and
// the markdown the entry must produce.
struct CompileCase {
    const char* what;
    VirtualModules modules;
    std::string expected;
};

// Compiles each row's map from "main.zuv" with the same vars and compares the markdown. The ASSERT
// returns from this helper, so a failed compile skips the rows after it. The streamed error() is
// evaluated only when the assertion fails, which is exactly when output holds an error.
void run_compile_cases(const std::vector<CompileCase>& cases, const ValueObject& vars = {}) {
    for (const CompileCase& row : cases) {
        auto output = compile_virtual(row.modules, "main.zuv", vars);
        ASSERT_TRUE(output.has_value()) << row.what << ": " << error_message(output.error());
        EXPECT_EQ(markdown_of(*output), row.expected) << row.what;
    }
}

// Every import form, bound against one library. A plain import merges the module's functions and
// binds its body as "prompt", and a selective list may name "prompt" too. Frontmatter entries with
// "as", "names" or only "path" behave like the alias, selective and merge forms of @import. Paths
// resolve against the importing module, so "../shared.zuv" inside "sub/lib.zuv" means
// "shared.zuv".
TEST(ImportForms, BindWhatTheModuleExports) {
    // The two replacement rows behave alike. A define after a merge import replaces greet, and a
    // selective import after a define replaces the define. Collisions shows that a merge import
    // after a define is refused instead.
    run_compile_cases({
        {"alias and qualified call",
         {{"main.zuv", "@import \"./lib.zuv\" as lib\n{{ lib.greet(\"Ada\") }}\n"},
          {"lib.zuv", LIB}},
         "Hello, Ada!\n"},
        {"alias and include",
         {{"main.zuv", "@import \"./lib.zuv\" as lib\n@include lib\n"}, {"lib.zuv", LIB}},
         "Library body\n"},
        {"merge brings functions and prompt",
         {{"main.zuv", "@import \"./lib.zuv\"\n{{ shout(\"hi\") }} / {{ prompt }}\n"},
          {"lib.zuv", LIB}},
         "HI / Library body\n"},
        {"selective",
         {{"main.zuv",
           "@import { greet, prompt } from \"./lib.zuv\"\n{{ greet(\"Bo\") }} {{ prompt }}\n"},
          {"lib.zuv", LIB}},
         "Hello, Bo! Library body\n"},
        {"frontmatter alias",
         {{"main.zuv",
           "---\nimports:\n  - path: ./lib.zuv\n    as: l\n---\n{{ l.greet(\"Cy\") }}\n"},
          {"lib.zuv", LIB}},
         "Hello, Cy!\n"},
        {"frontmatter names",
         {{"main.zuv",
           "---\nimports:\n  - path: ./lib.zuv\n    names: [shout, prompt]\n---\n{{ shout(\"a\") "
           "}} {{ prompt }}\n"},
          {"lib.zuv", LIB}},
         "A Library body\n"},
        {"frontmatter merge",
         {{"main.zuv", "---\nimports:\n  - path: ./lib.zuv\n---\n{{ greet(\"Di\") }}\n"},
          {"lib.zuv", LIB}},
         "Hello, Di!\n"},
        {"re-export one function",
         {{"main.zuv", "@import \"./mid.zuv\" as m\n{{ m.greet(\"Ed\") }}\n"},
          {"mid.zuv", "@export greet from \"./lib.zuv\"\n"},
          {"lib.zuv", LIB}},
         "Hello, Ed!\n"},
        {"wildcard re-export",
         {{"main.zuv", "@import \"./mid.zuv\"\n{{ shout(\"x\") }}{{ greet(\"Fa\") }}\n"},
          {"mid.zuv", "@export * from \"./lib.zuv\"\n"},
          {"lib.zuv", LIB}},
         "XHello, Fa!\n"},
        {"explicit prompt export",
         {{"main.zuv", "@import \"./lib.zuv\" as lib\n@include lib\n"},
          {"lib.zuv", "@export prompt\n@define hidden():\nh\n@end\nVisible\n"}},
         "Visible\n"},
        {"a later define replaces a merged function",
         {{"main.zuv",
           "@import \"./lib.zuv\"\n@define greet(n):\nHi {{ n }}\n@end\n{{ greet(\"Gil\") }}\n"},
          {"lib.zuv", LIB}},
         "Hi Gil\n"},
        {"selective names replace without a collision test",
         {{"main.zuv",
           "@define greet(n):\nmine\n@end\n@import { greet } from \"./lib.zuv\"\n{{ greet(\"Hu\") "
           "}}\n"},
          {"lib.zuv", LIB}},
         "Hello, Hu!\n"},
        {"nested directories resolve against each module",
         {{"main.zuv", "@import \"./sub/lib.zuv\" as lib\n@include lib\n"},
          {"sub/lib.zuv", "@import \"../shared.zuv\" as s\nsub + {{ s.name() }}\n"},
          {"shared.zuv", "@define name():\nshared\n@end\n"}},
         "sub + shared\n"},
        {"a define sees functions declared before it",
         {{"main.zuv",
           "@import \"./lib.zuv\" as lib\n@define twice(n):\n{{ lib.greet(n) }} {{ lib.greet(n) "
           "}}\n@end\n{{ twice(\"Io\") }}\n"},
          {"lib.zuv", LIB}},
         "Hello, Io! Hello, Io!\n"},
    });
}

// vars given to the compile override frontmatter values in the entry and in every imported module.
// The entry's frontmatter is echoed into the output as written, keeping its key order, while
// rendered values come from vars. Frontmatter of imported modules does not appear in the output.
// For @extends, the echoed block holds the base's keys followed by the child's.
TEST(ImportForms, VarsReachEveryModule) {
    // "who" also appears in some modules' frontmatter and "title" in the entry's, so the rows show
    // vars winning over both.
    const ValueObject vars{{"who", Value::string("Ada")}, {"title", Value::string("From vars")}};
    run_compile_cases(
        {
            {"imported body sees vars",
             {{"main.zuv", "@import \"./lib.zuv\" as lib\n@include lib\n"},
              {"lib.zuv", "---\nwho: nobody\n---\nhello {{ who }}\n"}},
             "hello Ada\n"},
            {"vars replace a frontmatter value",
             {{"main.zuv", "---\ntitle: From frontmatter\n---\n{{ title }}\n"}},
             "---\ntitle: From frontmatter\n---\nFrom vars\n"},
            {"frontmatter names before, between and after the vars",
             {{"main.zuv", "---\nzeta: z\ntitle: T\nalpha: a\nuser: u\n---\n"
                           "{{ alpha }} {{ title }} {{ user }} {{ who }} {{ zeta }}\n"}},
             "---\nzeta: z\ntitle: T\nalpha: a\nuser: u\n---\na From vars u Ada z\n"},
            {"modules with and without frontmatter see the same vars",
             {{"main.zuv", "@import \"./a.zuv\" as a\n@import \"./b.zuv\" as b\n"
                           "@include a\n@include b\n{{ who }}\n"},
              {"a.zuv", "---\nwho: A\nown: a\n---\n{{ own }} {{ who }}\n"},
              {"b.zuv", "{{ title }} {{ who }}\n"}},
             "a Ada\nFrom vars Ada\nAda\n"},
            {"an extending template's merged frontmatter under the vars",
             {{"main.zuv", "---\nchild: c\ntitle: child\n---\n@extends \"./base.zuv\"\n"},
              {"base.zuv", "---\nbase: b\nwho: base\n---\n"
                           "{{ base }} {{ child }} {{ title }} {{ who }}\n"}},
             "---\nbase: b\nwho: base\nchild: c\ntitle: child\n---\nb c From vars Ada\n"},
        },
        vars);
}

// In a .zuv module "type" is an ordinary variable. An integer key stays in the echoed frontmatter
// but is not a variable. In an .md module the marker's "type" is consumed while other keys such as
// "note" stay variables; LoadFailures shows "type" undefined there.
TEST(ImportForms, FrontmatterVariablesAndTheTypeKey) {
    run_compile_cases({
        {"type is a variable in a .zuv module",
         {{"main.zuv", "---\ntype: report\n---\n{{ type }}\n"}},
         "---\ntype: report\n---\nreport\n"},
        {"integer keys are ignored",
         {{"main.zuv", "---\n1: one\ntitle: T\n---\n{{ title }}\n"}},
         "---\n1: one\ntitle: T\n---\nT\n"},
        {"an .md module with the marker keeps other keys as variables",
         {{"main.zuv", "@import \"./page.md\" as p\n@include p\n"},
          {"page.md", "---\ntype: zuv\nnote: kept\n---\n{{ note }}\n"}},
         "kept\n"},
    });
}

// One compile that must fail: the error kind, the full message, and the expected span, which is
// passed through to expect_error as given.
struct ErrorCase {
    const char* what;
    VirtualModules modules;
    ErrorKind kind;
    std::string message;
    std::optional<ExpectedSpan> span;
};

// Like run_compile_cases, but each row must fail, and SCOPED_TRACE tags every failure with the
// row. The markdown streamed by the ASSERT is built only when the assertion fails, that is, when
// output holds a value, so the dereference never touches an error.
void run_error_cases(const std::vector<ErrorCase>& cases, const ValueObject& vars = {}) {
    for (const ErrorCase& row : cases) {
        SCOPED_TRACE(row.what);
        auto output = compile_virtual(row.modules, "main.zuv", vars);
        ASSERT_FALSE(output.has_value()) << markdown_of(*output);
        expect_error(output.error(), row.kind, row.message, row.span);
    }
}

// An @export list that leaves out "prompt" hides the body, and a body that is only whitespace has
// no prompt to import. @export accepts only names defined in the module itself, not imported ones.
// A re-export is checked against what the source module exports. Errors from selective @import
// rows are placed at the directive, while frontmatter and export errors carry no span.
TEST(Exports, RefusedNames) {
    // "greet" is exported and "nope" is not, so the error names only the second.
    const std::string selective = "@import { greet, nope } from \"./lib.zuv\"\n";
    const std::string prompt_hidden = "@import { prompt } from \"./lib.zuv\"\n";
    run_error_cases({
        {"selective name not exported",
         {{"main.zuv", selective}, {"lib.zuv", LIB}},
         ErrorKind::Import,
         "import error: 'nope' is not exported from './lib.zuv'",
         span_at(selective, "@import", "main.zuv")},
        {"selective prompt of a module that hides it",
         {{"main.zuv", prompt_hidden}, {"lib.zuv", "@export greet\n" + LIB}},
         ErrorKind::Import,
         "import error: 'prompt' is not exported from './lib.zuv'",
         span_at(prompt_hidden, "@import", "main.zuv")},
        {"selective prompt of a blank module",
         {{"main.zuv", prompt_hidden}, {"lib.zuv", "@define f():\nx\n@end\n  \n"}},
         ErrorKind::Import,
         "import error: 'prompt' is not exported from './lib.zuv'",
         span_at(prompt_hidden, "@import", "main.zuv")},
        {"export of an undefined name",
         {{"main.zuv", "@export missing\nbody\n"}},
         ErrorKind::Export,
         "export error: cannot export 'missing': not defined in this module",
         std::nullopt},
        {"export of an imported name",
         {{"main.zuv", "@import { greet } from \"./lib.zuv\"\n@export greet\n"}, {"lib.zuv", LIB}},
         ErrorKind::Export,
         "export error: cannot export 'greet': not defined in this module",
         std::nullopt},
        {"re-export of a name the module hides",
         {{"main.zuv", "@export shout from \"./lib.zuv\"\n"}, {"lib.zuv", "@export greet\n" + LIB}},
         ErrorKind::Export,
         "export error: cannot re-export 'shout': not exported from \"./lib.zuv\"",
         std::nullopt},
        {"frontmatter names entry not exported",
         {{"main.zuv", "---\nimports:\n  - path: ./lib.zuv\n    names: [greet, nope]\n---\n"},
          {"lib.zuv", LIB}},
         ErrorKind::Import,
         "import error: 'nope' is not exported from './lib.zuv' (in frontmatter imports[0])",
         std::nullopt},
        {"a module hiding its body has no prompt",
         {{"main.zuv", "@import \"./lib.zuv\"\n{{ prompt }}\n"},
          {"lib.zuv", "@export greet\n" + LIB}},
         ErrorKind::UndefinedVar,
         "undefined variable 'prompt'",
         span_at("@import \"./lib.zuv\"\n{{ prompt }}\n", "{{ prompt", "main.zuv", 6)},
    });
}

// Including an alias whose module's @export list leaves out "prompt" still compiles, and exactly
// one warning names the missing export.
TEST(Exports, IncludeOfAHiddenBodyWarns) {
    auto output = compile_virtual({{"main.zuv", "@import \"./lib.zuv\" as lib\n@include lib\n"},
                                   {"lib.zuv", "@export greet\n" + LIB}},
                                  "main.zuv");
    ASSERT_TRUE(output.has_value());
    ASSERT_EQ(output->warnings.size(), 1u);
    EXPECT_NE(output->warnings[0].find("explicit @export list does not export 'prompt'"),
              std::string::npos);
}

// Defines and blocks share one namespace per module, and the error points at the second
// declaration, not the first.
TEST(Collisions, SecondDeclarationIsRefused) {
    // Both defines start with "@define", so rfind picks the second one, where the error is
    // expected.
    const std::string two_defines = "@define f():\na\n@end\n@define f():\nb\n@end\n";
    const std::string block_then_define = "@block f:\nx\n@end\n@define f():\nb\n@end\n";
    const std::string define_then_block = "@define f():\nb\n@end\n@block f:\nx\n@end\n";
    // "./missing.zuv" is not in the map, so getting NameCollision rather than ModuleNotFound shows
    // the alias is checked before the second module is loaded.
    const std::string two_aliases = "@import \"./lib.zuv\" as l\n@import \"./missing.zuv\" as l\n";
    const std::string frontmatter_alias =
        "---\nimports:\n  - path: ./lib.zuv\n    as: l\n---\n@import \"./lib.zuv\" as l\n";
    // A selective import after a define replaces it (see ImportForms), but a merge import after a
    // define is a collision at the @import.
    const std::string merge_after_define = "@define greet(n):\nmine\n@end\n@import \"./lib.zuv\"\n";
    // A wildcard re-export brings greet into the module namespace, so it collides with the earlier
    // define at the @export.
    const std::string wildcard = "@define greet(n):\nmine\n@end\n@export * from \"./lib.zuv\"\n";
    run_error_cases({
        {"two defines",
         {{"main.zuv", two_defines}},
         ErrorKind::NameCollision,
         "name collision: 'f' is already defined",
         ExpectedSpan{two_defines.rfind("@define"), 1, "main.zuv"}},
        {"block then define",
         {{"main.zuv", block_then_define}},
         ErrorKind::NameCollision,
         "name collision: 'f' is already defined",
         span_at(block_then_define, "@define", "main.zuv", 1)},
        {"define then block",
         {{"main.zuv", define_then_block}},
         ErrorKind::NameCollision,
         "name collision: 'f' is already defined",
         span_at(define_then_block, "@block", "main.zuv", 1)},
        {"alias twice, before loading the second",
         {{"main.zuv", two_aliases}, {"lib.zuv", LIB}},
         ErrorKind::NameCollision,
         "name collision: 'l' is already defined",
         ExpectedSpan{two_aliases.rfind("@import"), 1, "main.zuv"}},
        {"alias taken by a frontmatter import",
         {{"main.zuv", frontmatter_alias}, {"lib.zuv", LIB}},
         ErrorKind::NameCollision,
         "name collision: 'l' is already defined",
         span_at(frontmatter_alias, "@import", "main.zuv", 1)},
        {"merge import after a define",
         {{"main.zuv", merge_after_define}, {"lib.zuv", LIB}},
         ErrorKind::NameCollision,
         "name collision: 'greet' is already defined",
         span_at(merge_after_define, "@import", "main.zuv")},
        {"wildcard export over a define",
         {{"main.zuv", wildcard}, {"lib.zuv", LIB}},
         ErrorKind::NameCollision,
         "name collision: 'greet' is already defined",
         span_at(wildcard, "@export", "main.zuv")},
        {"two frontmatter merges of one function",
         {{"main.zuv", "---\nimports:\n  - path: ./lib.zuv\n  - path: ./other.zuv\n---\n"},
          {"lib.zuv", LIB},
          {"other.zuv", "@define greet():\nx\n@end\n"}},
         ErrorKind::NameCollision,
         "name collision: 'greet' is already defined",
         std::nullopt},
    });
}

// ---- Failures of loading ----------------------------------------------------

TEST(Cycles, ReportedAtTheImportThatClosesThem) {
    // "intro\n" puts the directive at a nonzero offset, so the span check shows the error sits at
    // b.zuv's @import, the one that closes the cycle, not at main's.
    const std::string b = "intro\n@import \"./a.zuv\" as a\n";
    const std::string self = "@import \"./a.zuv\" as me\n";
    const std::string back = "@import \"./main.zuv\" as m\n";
    // Each chain starts at the repeated module, and the entry's own key main.zuv appears when the
    // cycle returns to it. A cycle closed by a frontmatter entry becomes an Import error naming
    // index 1, since c.zuv at index 0 loads fine.
    run_error_cases({
        {"direct",
         {{"main.zuv", "@import \"./a.zuv\" as a\n"}, {"a.zuv", self}},
         ErrorKind::CircularImport,
         "circular import detected: a.zuv \u2192 a.zuv",
         span_at(self, "@import", "a.zuv")},
        {"indirect",
         {{"main.zuv", "@import \"./a.zuv\" as a\n"},
          {"a.zuv", "@import \"./b.zuv\" as b\n"},
          {"b.zuv", b}},
         ErrorKind::CircularImport,
         "circular import detected: a.zuv \u2192 b.zuv \u2192 a.zuv",
         span_at(b, "@import", "b.zuv")},
        {"back to the entry",
         {{"main.zuv", "@import \"./a.zuv\" as a\n"}, {"a.zuv", back}},
         ErrorKind::CircularImport,
         "circular import detected: main.zuv \u2192 a.zuv \u2192 main.zuv",
         span_at(back, "@import", "a.zuv")},
        {"through frontmatter imports",
         {{"main.zuv", "@import \"./a.zuv\" as a\n"},
          {"a.zuv", "---\nimports:\n  - path: ./b.zuv\n---\n"},
          {"b.zuv", "---\nimports:\n  - path: ./c.zuv\n  - path: ./a.zuv\n---\n"},
          {"c.zuv", "c\n"}},
         ErrorKind::Import,
         "import error: circular import detected: a.zuv \u2192 b.zuv \u2192 a.zuv (in frontmatter "
         "imports[1])",
         std::nullopt},
    });
}

TEST(LoadFailures, ReportedWithTheirKind) {
    const std::string missing = "text\n@import \"./nope.zuv\" as n\n";
    const std::string missing_below = "text\n@import \"./mid.zuv\" as m\n";
    const std::string bad_body = "@import \"./lib.zuv\" as lib\n";
    // The leading "line\n" puts the failing expression at offset 5 of lib.zuv.
    const std::string lib_error = "line\n{{ missing }}\n";
    run_error_cases({
        {"missing module",
         {{"main.zuv", missing}},
         ErrorKind::ModuleNotFound,
         "module 'nope.zuv' is not in the virtual module map",
         span_at(missing, "@import", "main.zuv")},
        {"module missing below an import is named as itself",
         {{"main.zuv", missing_below}, {"mid.zuv", "@export * from \"./sub/gone.zuv\"\n"}},
         ErrorKind::ModuleNotFound,
         "module 'sub/gone.zuv' is not in the virtual module map",
         span_at(missing_below, "@import", "main.zuv")},
        {"missing frontmatter module",
         {{"main.zuv", "---\nimports:\n  - path: ./lib.zuv\n  - path: ./nope.zuv\n---\n"},
          {"lib.zuv", LIB}},
         ErrorKind::Import,
         "import error: module not found: \"nope.zuv\" (in frontmatter imports[1])",
         std::nullopt},
        {"path not relative",
         {{"main.zuv", "@import \"lib.zuv\" as l\n"}, {"lib.zuv", LIB}},
         ErrorKind::Import,
         "import error: import path must be relative (start with './' or '../'): \"lib.zuv\"",
         std::nullopt},
        {"not a module",
         {{"main.zuv", "@import \"./notes.md\" as n\n"}, {"notes.md", "# notes\n"}},
         ErrorKind::NotZuv,
         "not an ZUV file: notes.md",
         std::nullopt},
        {"type is no variable in an .md module",
         {{"main.zuv", "@import \"./page.md\" as p\n"},
          {"page.md", "---\ntype: zuv\n---\n{{ type }}\n"}},
         ErrorKind::UndefinedVar,
         "undefined variable 'type'",
         span_at("---\ntype: zuv\n---\n{{ type }}\n", "{{ type", "page.md", 4)},
        {"error inside a module points into it",
         {{"main.zuv", bad_body}, {"lib.zuv", lib_error}},
         ErrorKind::UndefinedVar,
         "undefined variable 'missing'",
         span_at(lib_error, "{{", "lib.zuv", 7)},
    });
}

// A var named "imports" is refused with the same Import error and no span. This holds when the
// entry has no frontmatter at all, and also when a module is imported.
TEST(LoadFailures, VarsCannotSetImports) {
    const ValueObject vars{{"imports", Value::number(1)}};
    const std::string message =
        "import error: 'imports' is a reserved frontmatter key for ZUV files and cannot be set via "
        "--set";
    run_error_cases(
        {
            {"entry without frontmatter",
             {{"main.zuv", "x\n"}},
             ErrorKind::Import,
             message,
             std::nullopt},
            {"imported module",
             {{"main.zuv", "@import \"./lib.zuv\" as lib\n"}, {"lib.zuv", LIB}},
             ErrorKind::Import,
             message,
             std::nullopt},
        },
        vars);
}

// A file that one of the named module's own directives misses is named as
// that directive wrote it; only the directive's own missing file is named by
// the directive's path. Either way the error is shown at the directive that
// the entry wrote.
struct MissingFileCase {
    // Label for SCOPED_TRACE.
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // the entry first
    ErrorKind kind;
    std::string message;
    std::string marker;  // where in the entry the span starts; "" for none
};

// Fixture from test::ProjectDir whose write and path helpers put each row's files on disk. The
// compile then misses real files, giving FileNotFound rather than the virtual map's
// ModuleNotFound.
class MissingFiles : public test::ProjectDir {};

// Wildcard and named re-exports, a merge import two modules down and an @extends parent all report
// the missing file by the path its own directive wrote. The span sits at the entry's directive. A
// frontmatter entry turns the same miss into an Import error with its index and no span.
TEST_F(MissingFiles, AreNamedAsThemselves) {
    const std::string wildcard = "@export * from \"./missing.zuv\"\n";
    const std::string block = "@block body:\nx\n@end\n";
    const MissingFileCase cases[] = {
        {"the directive's own file",
         {{"main.zuv", "intro\n@import \"./nope.zuv\" as n\n"}},
         ErrorKind::FileNotFound,
         "file not found: ./nope.zuv",
         "@import"},
        {"a wildcard re-export of the imported module",
         {{"main.zuv", "intro\n@import \"./mid.zuv\" as m\n"}, {"mid.zuv", wildcard}},
         ErrorKind::FileNotFound,
         "file not found: ./missing.zuv",
         "@import"},
        {"a named re-export, through a selective import",
         {{"main.zuv", "@import { f } from \"./mid.zuv\"\n"},
          {"mid.zuv", "@export f from \"./sub/missing.zuv\"\n"}},
         ErrorKind::FileNotFound,
         "file not found: ./sub/missing.zuv",
         "@import"},
        {"two modules down, through a merge import",
         {{"main.zuv", "@import \"./mid.zuv\"\n"},
          {"mid.zuv", "@export * from \"./deep.zuv\"\n"},
          {"deep.zuv", wildcard}},
         ErrorKind::FileNotFound,
         "file not found: ./missing.zuv",
         "@import"},
        {"a re-export of the parent template",
         {{"main.zuv", "@extends \"./base.zuv\"\n"}, {"base.zuv", wildcard + block}},
         ErrorKind::FileNotFound,
         "file not found: ./missing.zuv",
         "@extends"},
        {"a re-export of a frontmatter import",
         {{"main.zuv", "---\nimports:\n  - path: ./mid.zuv\n---\n"}, {"mid.zuv", wildcard}},
         ErrorKind::Import,
         "import error: file not found: \"./missing.zuv\" (in frontmatter imports[0])",
         ""},
    };
    for (const MissingFileCase& row : cases) {
        SCOPED_TRACE(row.what);
        // Each row writes its own files; mid.zuv is rewritten by several rows with different
        // contents.
        for (const auto& [name, text] : row.files) write(name, text);
        Warnings warnings;
        // compile_path starts from the entry's path in the project directory, with the other
        // arguments left empty.
        auto output = compile_path(path("main.zuv"), {}, {}, warnings);
        ASSERT_FALSE(output.has_value()) << markdown_of(*output);
        // The entry is the first pair, so its text is where span_at looks for the marker.
        const std::string& entry = row.files.front().second;
        // An empty marker means no span is expected, as in the frontmatter row.
        expect_error(output.error(), row.kind, row.message,
                     row.marker.empty() ? std::nullopt
                                        : std::optional(span_at(entry, row.marker, "main.zuv")));
        // Removing the row's files keeps them from satisfying later rows; for example, deep.zuv
        // must not linger.
        for (const auto& file : row.files) std::filesystem::remove(path(file.first));
    }
}

// ---- Limits -----------------------------------------------------------------

// The entry main.zuv imports m1, which imports m2, ... down to m<count>.
VirtualModules import_chain(int count) {
    VirtualModules modules;
    // The entry includes what it imports, and so does every module above the bottom. "bottom\n" is
    // therefore the whole output only if every level loaded.
    modules["main.zuv"] = "@import \"./m1.zuv\" as next\n@include next\n";
    for (int i = 1; i <= count; ++i) {
        // With count 2, m1 imports and includes m2, and m2, the last, is just "bottom\n".
        const std::string body =
            i < count ? "@import \"./m" + std::to_string(i + 1) + ".zuv\" as next\n@include next\n"
                      : std::string("bottom\n");
        modules["m" + std::to_string(i) + ".zuv"] = body;
    }
    return modules;
}

TEST(Limits, ImportDepth) {
    // The entry and 63 nested modules fill the stack's 64 places.
    auto deepest = compile_virtual(import_chain(63), "main.zuv");
    ASSERT_TRUE(deepest.has_value()) << error_message(deepest.error());
    EXPECT_EQ(markdown_of(*deepest), "bottom\n");
    // The entry is not listed; the 63 nested modules are, deepest first, because each module
    // follows its own imports.
    EXPECT_EQ(deepest->dependencies.size(), 63u);
    EXPECT_EQ(deepest->dependencies.front(), "m63.zuv");

    // 64 nested modules plus the entry need 65 places, one more than the stack holds, so loading
    // fails with an Import error and no span.
    auto too_deep = compile_virtual(import_chain(64), "main.zuv");
    ASSERT_FALSE(too_deep.has_value());
    expect_error(too_deep.error(), ErrorKind::Import,
                 "import error: import depth exceeds maximum of 64 (possible deep chain)",
                 std::nullopt);
}

// The entry imports count sibling modules m0 to m<count-1>, each under an alias of the same name
// and each just "x\n", then ends with "done\n". Nothing is included, so only the module count
// matters.
VirtualModules many_imports(int count) {
    VirtualModules modules;
    std::string main;
    for (int i = 0; i < count; ++i) {
        main += "@import \"./m" + std::to_string(i) + ".zuv\" as m" + std::to_string(i) + "\n";
        modules["m" + std::to_string(i) + ".zuv"] = "x\n";
    }
    modules["main.zuv"] = main + "done\n";
    return modules;
}

TEST(Limits, ModuleCount) {
    // 256 imported modules are accepted and all of them are listed as dependencies.
    auto full = compile_virtual(many_imports(256), "main.zuv");
    ASSERT_TRUE(full.has_value()) << error_message(full.error());
    EXPECT_EQ(full->dependencies.size(), 256u);

    // One more is refused with ResourceLimit, and the message reports the 256 already resolved.
    auto over = compile_virtual(many_imports(257), "main.zuv");
    ASSERT_FALSE(over.has_value());
    expect_error(
        over.error(), ErrorKind::ResourceLimit,
        "resource limit exceeded: module count exceeds maximum of 256 (256 modules resolved)",
        std::nullopt);
}

// Gives each block a distinct name (b0, b1, ...) so no collision can fire before the count limit.
std::string many_blocks(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "@block b" + std::to_string(i) + ":\nx\n@end\n";
    return text;
}

TEST(Limits, BlockDeclarations) {
    // 256 blocks in one module compile; 257 fail with ResourceLimit and no span.
    auto full = compile_virtual({{"main.zuv", many_blocks(256)}}, "main.zuv");
    ASSERT_TRUE(full.has_value()) << error_message(full.error());

    auto over = compile_virtual({{"main.zuv", many_blocks(257)}}, "main.zuv");
    ASSERT_FALSE(over.has_value());
    expect_error(over.error(), ErrorKind::ResourceLimit,
                 "resource limit exceeded: module has more than 256 @block declarations",
                 std::nullopt);
}

// ---- Dependencies and sharing -----------------------------------------------

TEST(Dependencies, DepthFirstEachAfterItsImports) {
    // Dependencies are listed depth-first, each module after its own imports and only once, at its
    // first load. Frontmatter imports come before body imports, and the entry is left out. In the
    // first row, main imports a and c and a imports b, giving b, a, c.
    struct Case {
        const char* what;
        VirtualModules modules;
        std::vector<std::string> expected;
    };
    // In the shared row s.zuv is first reached through a.zuv, so it comes before a. Later imports
    // of s by c and by main add nothing.
    const Case cases[] = {
        {"nested before its importer",
         {{"main.zuv", "@import \"./a.zuv\" as a\n@import \"./c.zuv\" as c\n"},
          {"a.zuv", "@import \"./b.zuv\" as b\n"},
          {"b.zuv", "b\n"},
          {"c.zuv", "c\n"}},
         {"b.zuv", "a.zuv", "c.zuv"}},
        {"a shared module once, at its first load",
         {{"main.zuv",
           "@import \"./a.zuv\" as a\n@import \"./c.zuv\" as c\n@import \"./s.zuv\" as s\n"},
          {"a.zuv", "@import \"./s.zuv\" as s\n"},
          {"c.zuv", "@import \"./s.zuv\" as s\n"},
          {"s.zuv", "s\n"}},
         {"s.zuv", "a.zuv", "c.zuv"}},
        {"frontmatter imports before body imports",
         {{"main.zuv", "---\nimports:\n  - path: ./f.zuv\n---\n@import \"./a.zuv\" as a\n"},
          {"f.zuv", "f\n"},
          {"a.zuv", "a\n"}},
         {"f.zuv", "a.zuv"}},
    };
    for (const Case& row : cases) {
        auto output = compile_virtual(row.modules, "main.zuv");
        ASSERT_TRUE(output.has_value()) << row.what << ": " << error_message(output.error());
        EXPECT_EQ(output->dependencies, row.expected) << row.what;
    }
}

// resolve_import is called with an empty importer key and two spellings of one path.
// "./sub/../lib.zuv" reaches the same key, so the second call returns the cached module (the same
// pointer) and the cache holds one entry. The resolving stack is empty once each call returns.
TEST(Sharing, ModuleLoadedOnceAndShared) {
    Resolver resolver = new_virtual_resolver({{"lib.zuv", LIB}});
    const ValueObject vars;
    Warnings warnings;
    auto first = resolve_import(resolver, "", "./lib.zuv", vars, warnings);
    auto second = resolve_import(resolver, "", "./sub/../lib.zuv", vars, warnings);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(resolver.cache.size(), 1u);
    EXPECT_EQ(resolver.resolving.size(), 0u);

    // Bindings share the body and the functions instead of copying them.
    const ModuleBinding binding = build_module_binding(**first);
    EXPECT_EQ(binding.output.get(), (*first)->body.get());
    ASSERT_NE(binding.functions.find("greet"), nullptr);
    EXPECT_EQ(binding.functions.find("greet")->get(), (*first)->functions.find("greet")->get());
}

// A module whose render fails ("nope" is undefined) is not cached and its key is popped from the
// resolving stack, so both sizes are 0 afterwards.
TEST(Sharing, FailedLoadLeavesNoEntry) {
    Resolver resolver = new_virtual_resolver({{"bad.zuv", "{{ nope }}\n"}});
    const ValueObject vars;
    Warnings warnings;
    EXPECT_FALSE(resolve_import(resolver, "", "./bad.zuv", vars, warnings).has_value());
    EXPECT_EQ(resolver.cache.size(), 0u);
    EXPECT_EQ(resolver.resolving.size(), 0u);
}

TEST(SourceMaps, SegmentCapOfAnImportedModule) {
    // 6 x 83,334 iterations of two segments each pass the cap of 1,000,000.
    ValueArray row(83'334, Value::number(1));
    const Value shared_row = Value::array(std::move(row));
    // "rows" holds six copies of the same row value.
    const ValueObject vars{{"rows", Value::array(ValueArray(6, shared_row))}};
    auto output =
        compile_virtual({{"main.zuv", "@import \"./lib.zuv\" as lib\n@include lib\n"},
                         {"lib.zuv", "@for row in rows:\n@for x in row:\n{{ x }}.\n@end\n@end\n"}},
                        "main.zuv", vars, CompileOptions{std::nullopt, true, false});
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    // Each inner iteration renders "1.\n", three bytes: 6 × 83,334 × 3 = 1,500,012. At two
    // segments per iteration that is 1,000,008 segments, just over the cap.
    EXPECT_EQ(markdown_of(*output).size(), 6u * 83'334u * 3u);
    // The only warning names the imported module and the cap.
    EXPECT_EQ(
        output->warnings,
        (std::vector<std::string>{"source map segment cap (1000000 segments) exceeded in imported "
                                  "module 'lib.zuv'; no source map will be generated"}));
    // A source map is still produced but lists only main.zuv, so lib.zuv's mappings are left out
    // rather than failing the compile.
    ASSERT_TRUE(output->source_map.has_value());
    EXPECT_EQ(output->source_map->sources, (std::vector<std::string>{"main.zuv"}));
}

// An alias binding gets the body only when no export list exists or the list names "prompt". With
// a list, only the listed functions are bound, so "@export prompt" alone binds none.
// body_not_exported is set only when a list hides a non-blank body. A blank body gives no output,
// yet the flag stays false.
TEST(Bindings, ExportListDecidesWhatAnAliasSees) {
    struct Case {
        const char* what;
        std::string text;
        bool output;
        bool body_not_exported;
        std::vector<std::string> functions;
    };
    const Case cases[] = {
        {"no export list", LIB, true, false, {"greet", "shout"}},
        {"list without prompt", "@export greet\n" + LIB, false, true, {"greet"}},
        {"list with prompt", "@export prompt\n" + LIB, true, false, {}},
        {"blank body", "@export greet\n@define greet():\nx\n@end\n \n", false, false, {"greet"}},
    };
    for (const Case& row : cases) {
        Resolver resolver = new_virtual_resolver({{"lib.zuv", row.text}});
        const ValueObject vars;
        Warnings warnings;
        auto module = resolve_import(resolver, "", "./lib.zuv", vars, warnings);
        ASSERT_TRUE(module.has_value()) << row.what << ": " << error_message(module.error());
        const ModuleBinding binding = build_module_binding(**module);
        EXPECT_EQ(binding.output != nullptr, row.output) << row.what;
        EXPECT_EQ(binding.body_not_exported, row.body_not_exported) << row.what;
        std::vector<std::string> names;
        // for_each visits names in the order the rows expect, greet before shout.
        binding.functions.for_each(
            [&](std::string_view name, const FunctionRef&) { names.emplace_back(name); });
        EXPECT_EQ(names, row.functions) << row.what;
    }
}

}  // namespace
}  // namespace zuv
