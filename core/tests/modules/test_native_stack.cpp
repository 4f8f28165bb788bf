// Small thread stacks: every entry of the core, run at the deepest nesting
// the limits allow (and past them) on a thread of 64, 128 or 256 KiB, gives
// a result or a clean error that says the native stack is nearly exhausted,
// never a crash. A 128 KiB stack (some C libraries give every thread that
// much) compiles the deepest legal directive nesting.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compile_helpers.hpp"
#include "lexer.hpp"
#include "lib.hpp"
#include "parser.hpp"
#include "parser_helpers.hpp"
#include "platform/native_stack.hpp"
#include "validator.hpp"
#include "small_stack.hpp"

namespace zuv {
namespace {

using namespace zuv::test;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' frames are several times larger: a small stack may end in
// the clean error where the normal build gives a result.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

constexpr std::size_t KIB = 1024;
constexpr std::size_t STACK_SIZES[] = {64 * KIB, 128 * KIB, 256 * KIB};

std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// `count` blocks opened by `opening`, around `inner`.
std::string nested(std::string_view opening, std::size_t count, std::string_view inner) {
    return repeat(opening, count) + std::string(inner) + repeat("@end\n", count);
}

// trim(trim(...(s))): `count` calls, the innermost one's arguments nested
// `count - 1` lists deep.
std::string nested_calls(std::size_t count) {
    return repeat("trim(", count) + "s" + repeat(")", count);
}

constexpr std::size_t BLOCKS = MAX_NESTING_DEPTH;
constexpr std::size_t CALLS = MAX_CALL_NESTING_DEPTH + 1;

struct Construct {
    const char* name;
    std::string source;
};

// Each construct at the deepest nesting its limits allow.
std::vector<Construct> deepest_constructs() {
    const std::string ifs = nested("@if a:\n", BLOCKS - 1, "x\n");
    return {
        {"if", nested("@if a:\n", BLOCKS, "x\n")},
        {"if else", repeat("@if a:\n", BLOCKS) + "x\n" + repeat("@else:\ny\n@end\n", BLOCKS)},
        {"for", nested("@for i in l:\n", BLOCKS, "{{ i }}\n")},
        {"define", "@define f():\n" + ifs + "@end\n{{ f() }}\n"},
        {"message", "@message user:\n" + ifs + "@end\n"},
        {"block", "@block b:\n" + ifs + "@end\n"},
        {"interpolation calls", "{{ " + nested_calls(CALLS) + " }}\n"},
        {"condition calls", "@if " + nested_calls(CALLS) + ":\nx\n@end\n"},
        {"calls in the deepest block",
         nested("@if a:\n", BLOCKS - 1,
                "@if " + nested_calls(CALLS) + ":\n{{ " + nested_calls(CALLS) + " }}\n@end\n")
             .replace(0, 7, "@for i in l:\n")},
    };
}

// Inputs over a limit, deep enough to overflow any stack before the limit
// would be reached were it checked only at the end.
std::vector<Construct> hostile_constructs() {
    return {
        {"unclosed ifs", repeat("@if a:\n", 10'000)},
        {"nested fors", nested("@for i in l:\n", 10'000, "x\n")},
        {"interpolation calls", "{{ " + nested_calls(10'000) + " }}\n"},
        {"condition calls", "@if " + nested_calls(10'000) + ":\nx\n@end\n"},
    };
}

const ValueObject& vars() {
    static const ValueObject object{{"a", Value::boolean(true)},
                                    {"l", Value::array(ValueArray{Value::number(1)})},
                                    {"s", Value::string("s")}};
    return object;
}

// What one run ended with: a result, or the error's kind and message.
struct Outcome {
    bool ok = false;
    ErrorKind kind = ErrorKind::Syntax;
    std::string message;
};

template <class T>
Outcome outcome_of(const Result<T>& result) {
    if (result) return {true, ErrorKind::Syntax, {}};
    return {false, result.error().kind, error_message(result.error())};
}

using Entry = std::function<Outcome(const std::string& source)>;

struct NamedEntry {
    const char* name;
    Entry run;
};

// The entries of the core that take a template text.
std::vector<NamedEntry> entries() {
    const std::string base = std::filesystem::temp_directory_path().string();
    return {
        {"parse",
         [](const std::string& source) {
             auto tokens = tokenize(source, "t.zuv");
             if (!tokens) return outcome_of(tokens);
             return outcome_of(parse_document(*tokens, "t.zuv", source));
         }},
        {"compile_source",
         [base](const std::string& source) {
             Warnings warnings;
             return outcome_of(compile_source(source, base, vars(), {}, warnings));
         }},
        {"check_source",
         [base](const std::string& source) {
             Resolver resolver = new_fs_resolver();
             Warnings warnings;
             return outcome_of(check_source(resolver, source, base, vars(), warnings));
         }},
        {"compile_key",
         [](const std::string& source) {
             return outcome_of(compile_virtual({{"main.zuv", source}}, "main.zuv", vars()));
         }},
        {"scan_imports",
         [](const std::string& source) { return outcome_of(scan_imports(source)); }},
    };
}

Outcome run_entry_on_stack(std::size_t bytes, const Entry& entry, const std::string& source) {
    Outcome outcome;
    run_on_stack(bytes, [&] { outcome = entry(source); });
    return outcome;
}

bool stopped_by_guard(const Outcome& outcome) {
    return !outcome.ok && outcome.message.find(NATIVE_STACK_EXHAUSTED) != std::string::npos;
}

TEST(SmallStack, DeepestNestingGivesAResultOrTheCleanError) {
    for (const std::size_t bytes : STACK_SIZES) {
        for (const NamedEntry& entry : entries()) {
            for (const Construct& construct : deepest_constructs()) {
                SCOPED_TRACE(std::to_string(bytes / KIB) + " KiB, " + entry.name + ", " +
                             construct.name);
                const Outcome outcome = run_entry_on_stack(bytes, entry.run, construct.source);
                if (outcome.ok) continue;
                EXPECT_TRUE(stopped_by_guard(outcome)) << outcome.message;
                // The parser and the validator stop with a syntax error, the
                // evaluator with a recursion error.
                EXPECT_TRUE(outcome.kind == ErrorKind::Syntax ||
                            outcome.kind == ErrorKind::Recursion)
                    << error_code(outcome.kind);
                // A 128 KiB stack holds the deepest legal nesting.
                if (!SANITIZED) {
                    EXPECT_LT(bytes, 128 * KIB) << outcome.message;
                }
            }
        }
    }
}

TEST(SmallStack, InputOverALimitFailsWithoutCrashing) {
    for (const std::size_t bytes : STACK_SIZES) {
        for (const NamedEntry& entry : entries()) {
            for (const Construct& construct : hostile_constructs()) {
                SCOPED_TRACE(std::to_string(bytes / KIB) + " KiB, " + entry.name + ", " +
                             construct.name);
                const Outcome outcome = run_entry_on_stack(bytes, entry.run, construct.source);
                ASSERT_FALSE(outcome.ok);
                EXPECT_EQ(outcome.kind, ErrorKind::Syntax) << outcome.message;
                const bool limit =
                    outcome.message.find("exceeds maximum of 64") != std::string::npos;
                EXPECT_TRUE(limit || stopped_by_guard(outcome)) << outcome.message;
            }
        }
    }
}

// ---- What each guard reports --------------------------------------------------------

std::optional<CompileError> error_of(const auto& result) {
    if (result) return std::nullopt;
    return result.error();
}

Result<Document> parse_text(const std::string& source) {
    auto tokens = tokenize(source, "t.zuv");
    if (!tokens) return std::unexpected(tokens.error());
    return parse_document(*tokens, "t.zuv", source);
}

// Parsed beforehand, then validated where the guard stops it. The tree
// views its text, which lives as long as the check.
std::function<std::optional<CompileError>()> validation_of(const std::string& source) {
    auto text = std::make_shared<const std::string>(source);
    auto document = std::make_shared<const Document>(*parse_text(*text));
    return [text, document] {
        Scope scope;
        scope.set_variables(CallerVars(vars()).globals());
        return error_of(validate(node_span(document->body), scope, "t.zuv", *text));
    };
}

std::function<std::optional<CompileError>()> compilation_of(VirtualModules modules) {
    return [modules] { return error_of(compile_virtual(modules, "main.zuv", vars())); };
}

struct GuardCase {
    const char* pass;
    std::function<std::optional<CompileError>()> run;
    ErrorKind kind;
    std::string message;
    std::optional<ExpectedSpan> span;
};

std::vector<GuardCase> guard_cases() {
    auto parse = [](std::string source) {
        return [source] { return error_of(parse_text(source)); };
    };
    const std::string stack = " (native stack nearly exhausted)";
    const std::string base = "@block b:\nroot\n@end\n";
    return {
        {"parser, @if", parse("@if a:\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @if nested too deeply" + stack, ExpectedSpan{0, 6, "t.zuv"}},
        {"parser, @for", parse("@for i in l:\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @for nested too deeply" + stack, ExpectedSpan{0, 12, "t.zuv"}},
        {"parser, @define", parse("@define f():\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @define nested too deeply" + stack, ExpectedSpan{0, 12, "t.zuv"}},
        {"parser, @message", parse("@message user:\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @message nested too deeply" + stack, ExpectedSpan{0, 14, "t.zuv"}},
        {"parser, @block", parse("@block b:\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @block nested too deeply" + stack, ExpectedSpan{0, 9, "t.zuv"}},
        // Errors in call arguments have no span in an interpolation.
        {"parser, call arguments", parse("{{ trim(trim(s)) }}\n"), ErrorKind::Syntax,
         "syntax error: nested function call too deep" + stack, std::nullopt},
        {"validator, @if", validation_of("@if a:\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @if nested too deeply to validate" + stack, ExpectedSpan{0, 3, "t.zuv"}},
        // After a line of text, so that the span shows the block's own offset.
        {"validator, @for", validation_of("x\n@for i in l:\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @for nested too deeply to validate" + stack, ExpectedSpan{2, 4, "t.zuv"}},
        {"validator, @define", validation_of("x\n@define f():\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @define nested too deeply to validate" + stack,
         ExpectedSpan{2, 7, "t.zuv"}},
        {"validator, @message", validation_of("x\n@message user:\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @message nested too deeply to validate" + stack,
         ExpectedSpan{2, 8, "t.zuv"}},
        {"validator, @block", validation_of("x\n@block b:\nx\n@end\n"), ErrorKind::Syntax,
         "syntax error: @block nested too deeply to validate" + stack, ExpectedSpan{2, 6, "t.zuv"}},
        {"validator, call arguments", validation_of("{{ trim(trim(s)) }}\n"), ErrorKind::Syntax,
         "syntax error: nested call arguments too deep to validate" + stack, std::nullopt},
        {"resolver, @import",
         compilation_of({{"main.zuv", "@import \"./m.zuv\" as m\n@include m\n"},
                         {"m.zuv", "x\n"}}),
         ErrorKind::Import, "import error: import chain too deep" + stack, std::nullopt},
        // The frontmatter is read before its imports are bound, so its
        // reader meets the guard first.
        {"reader of frontmatter imports",
         compilation_of({{"main.zuv", "---\nimports:\n  - path: ./m.zuv\n---\n{{ prompt }}\n"},
                         {"m.zuv", "x\n"}}),
         ErrorKind::Yaml,
         "YAML parse error: collections nested too deep for this thread" + stack +
             " at line 1 column 1",
         std::nullopt},
        {"inheritance, @extends",
         compilation_of({{"main.zuv", "@extends \"./base.zuv\"\n"}, {"base.zuv", base}}),
         ErrorKind::Extends, "extends error: @extends chain too deep" + stack,
         ExpectedSpan{0, 21, "main.zuv"}},
    };
}

// Each pass that recurses, stopped by the guard at its first level: its
// error's kind, text and span.
TEST(SmallStack, EachGuardReportsItsPassAndTheStack) {
    for (const GuardCase& row : guard_cases()) {
        SCOPED_TRACE(row.pass);
        std::optional<CompileError> error;
        run_on_stack(256 * KIB, [&] { call_at_guard([&] { error = row.run(); }); });
        ASSERT_TRUE(error.has_value());
        expect_error(*error, row.kind, row.message, row.span);
    }
}

// ---- Chains of modules ------------------------------------------------------------

// main.zuv and `count` modules, each module i named by the one before it.
VirtualModules module_chain(std::size_t count, std::string_view entry_line,
                            const std::function<std::string(std::size_t)>& link,
                            std::string_view last) {
    VirtualModules modules;
    modules["main.zuv"] = std::string(entry_line);
    for (std::size_t i = 1; i <= count; ++i) {
        modules["m" + std::to_string(i) + ".zuv"] = i < count ? link(i + 1) : std::string(last);
    }
    return modules;
}

std::string module_path(std::size_t i) {
    return "\"./m" + std::to_string(i) + ".zuv\"";
}

struct Chain {
    const char* name;
    VirtualModules modules;
    ErrorKind guard_kind;  // the kind when the guard stops the chain
};

// The entry and 63 more modules fill the 64 places of the resolving stack.
std::vector<Chain> deepest_chains() {
    constexpr std::size_t MODULES = MAX_IMPORT_DEPTH - 1;
    return {
        {"imports",
         module_chain(MODULES, "@import " + module_path(1) + " as next\n@include next\n",
                      [](std::size_t i) {
                          return "@import " + module_path(i) + " as next\n@include next\n";
                      },
                      "bottom\n"),
         ErrorKind::Import},
        {"frontmatter imports",
         module_chain(MODULES,
                      "---\nimports:\n  - path: " + module_path(1) + "\n---\n{{ prompt }}\n",
                      [](std::size_t i) {
                          return "---\nimports:\n  - path: " + module_path(i) +
                                 "\n---\n{{ prompt }}\n";
                      },
                      "bottom\n"),
         ErrorKind::Import},
        {"re-exports",
         module_chain(MODULES, "@import " + module_path(1) + " as m\n{{ m.f() }}\n",
                      [](std::size_t i) { return "@export f from " + module_path(i) + "\n"; },
                      "@export f\n@define f():\nbottom\n@end\n"),
         ErrorKind::Import},
        {"extends",
         module_chain(MODULES, "@extends " + module_path(1) + "\n@block b:\nbottom\n@end\n",
                      [](std::size_t i) {
                          return "@extends " + module_path(i) + "\n@block b:\nmiddle\n@end\n";
                      },
                      "@block b:\nroot\n@end\n"),
         ErrorKind::Extends},
    };
}

TEST(SmallStack, DeepestModuleChainsGiveAResultOrTheCleanError) {
    for (const std::size_t bytes : {64 * KIB, 128 * KIB, 256 * KIB, 8192 * KIB}) {
        for (const Chain& chain : deepest_chains()) {
            SCOPED_TRACE(std::to_string(bytes / KIB) + " KiB, " + chain.name);
            Outcome outcome;
            run_on_stack(bytes, [&] {
                outcome = outcome_of(compile_virtual(chain.modules, "main.zuv", vars()));
            });
            if (outcome.ok) continue;
            EXPECT_TRUE(stopped_by_guard(outcome)) << outcome.message;
            // Each module is parsed, validated and rendered at its own depth:
            // the pass that meets the guard first reports it.
            EXPECT_TRUE(outcome.kind == chain.guard_kind || outcome.kind == ErrorKind::Syntax ||
                        outcome.kind == ErrorKind::Recursion || outcome.kind == ErrorKind::Yaml)
                << outcome.message;
            // An ordinary thread's stack holds the deepest chain.
            EXPECT_LT(bytes, 8192 * KIB) << outcome.message;
        }
    }
}

TEST(SmallStack, ChainOverTheDepthLimitFailsWithoutCrashing) {
    const VirtualModules modules = module_chain(
        1000, "@import " + module_path(1) + " as next\n@include next\n",
        [](std::size_t i) { return "@import " + module_path(i) + " as next\n@include next\n"; },
        "bottom\n");
    for (const std::size_t bytes : STACK_SIZES) {
        SCOPED_TRACE(bytes / KIB);
        Outcome outcome;
        run_on_stack(bytes, [&] { outcome = outcome_of(compile_virtual(modules, "main.zuv")); });
        ASSERT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.kind, ErrorKind::Import) << outcome.message;
        const bool limit =
            outcome.message.find("import depth exceeds maximum") != std::string::npos;
        EXPECT_TRUE(limit || stopped_by_guard(outcome)) << outcome.message;
    }
}

// ---- Trees ----------------------------------------------------------------------

// Comparing and freeing never fail, and need no guard: a tree is as deep as
// the parser could nest it on the same stack, and a level of either costs
// less stack than a level of parsing. At the deepest nesting, on the
// smallest stack, what the parser builds there is compared and freed there.
TEST(SmallStack, DeepestTreeIsComparedAndFreedWhereItWasParsed) {
    for (const Construct& construct : deepest_constructs()) {
        SCOPED_TRACE(construct.name);
        auto tokens = tokenize(construct.source, "t.zuv");
        ASSERT_TRUE(tokens);
        std::optional<bool> equal;
        run_on_stack(64 * KIB, [&] {
            auto first = parse_document(*tokens, "t.zuv", construct.source);
            auto second = parse_document(*tokens, "t.zuv", construct.source);
            if (first && second) equal = nodes_equal(first->body, second->body);
        });
        // The normal build's frames let the parser reach the deepest nesting.
        if (!SANITIZED) {
            ASSERT_TRUE(equal.has_value());
        }
        EXPECT_TRUE(equal.value_or(true));
    }
}

}  // namespace
}  // namespace zuv
