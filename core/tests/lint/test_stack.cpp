// The lint passes on a small thread stack. At the deepest nesting that
// parsing allows, of every kind of block and of nested calls, the facts pass
// and the rules give the same findings as on an ordinary stack, or the facts
// pass fails cleanly when the stack is too small; they never overflow it.
//
// Parsing runs on the test's own thread: only the passes after it are run
// on the small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lint/facts.hpp"
#include "lint/rules/block_rules.hpp"
#include "lint/rules/declaration_rules.hpp"
#include "lint/rules/legacy_interpolation.hpp"
#include "lint_helpers.hpp"
#include "platform/native_stack.hpp"
#include "small_stack.hpp"

namespace zuv::lint {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// 65 nested calls, the most the parser reads.
std::string deepest_call() {
    std::string call = "a";
    for (int i = 0; i < 65; ++i) call = "trim(" + call + ")";
    return call;
}

// `levels` blocks opened by `open` (where "#" stands for the level) around
// `inner`.
std::string nest(std::string_view open, int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) {
        std::string line(open);
        if (const auto mark = line.find('#'); mark != std::string::npos) {
            line.replace(mark, 1, std::to_string(i));
        }
        text += line;
    }
    text += inner;
    for (int i = 0; i < levels; ++i) text += "@end\n";
    return text;
}

// An @if whose bodies lie at level 64 when it stands at level 63: empty
// branches, and an @elseif that repeats the condition, which holds the
// deepest call, so that every block rule has work at the bottom.
std::string deepest_if() {
    const std::string condition = deepest_call() + " == \"x\"";
    return "{{ " + deepest_call() + " }}\n@if " + condition + ":\n@elseif " + condition +
           ":\n@else:\n@end\n";
}

struct DeepCase {
    const char* name;
    std::string body;
};

void PrintTo(const DeepCase& c, std::ostream* os) {
    *os << c.name;
}

// Every case nests 64 levels of bodies, the most the parser allows.
std::vector<DeepCase> deep_cases() {
    const std::string chain = nest("@if a:\n", 62, "{{ " + deepest_call() + " }}\n");
    return {
        {"If", nest("@if a:\n", 63, deepest_if())},
        {"For", nest("@for i# in a:\n", 63, deepest_if())},
        {"Define", nest("@define f#():\n", 63, deepest_if())},
        {"Message", "@message user:\n" + nest("@if a:\n", 62, deepest_if()) + "@end\n"},
        {"Block", "@block b:\n" + nest("@if a:\n", 62, deepest_if()) + "@end\n"},
        // Two equal chains of 62 levels compared whole by redundant-else.
        {"EqualElseChains", "@if a:\n" + chain + "@else:\n" + chain + "@end\n"},
    };
}

struct Outcome {
    std::optional<CompileError> error;
    std::vector<std::string> diagnostics;
};

// What the lint driver does after parsing, every rule on.
Outcome lint_parsed(std::string_view source, const std::vector<Token>& tokens,
                    const Document& document) {
    Outcome outcome;
    LintFacts facts;
    FactsScope scope;
    if (document.frontmatter) {
        auto vars = find_frontmatter_vars(source, *document.frontmatter);
        if (!vars) {
            outcome.error = vars.error();
            return outcome;
        }
        facts.frontmatter_vars = std::move(*vars);
        for (const FrontmatterVarFact& var : facts.frontmatter_vars) {
            scope.frontmatter_keys.insert(var.name);
        }
    }
    if (auto walked = collect_lint_facts(document.body, facts, scope, 0); !walked) {
        outcome.error = walked.error();
        return outcome;
    }
    DiagnosticSink sink;
    const std::string_view label = "t.zuv";
    lint_empty_blocks(document.body, facts, label, Severity::Warn, sink);
    lint_redundant_else(document.body, label, Severity::Warn, sink);
    walk_unreachable_branches(document.body, label, Severity::Warn, sink);
    lint_duplicate_imports(facts, label, Severity::Warn, sink);
    lint_duplicate_exports(facts, label, Severity::Warn, sink);
    lint_unused_variables(facts, label, Severity::Warn, sink);
    lint_unused_imports(facts, label, Severity::Warn, sink);
    lint_unused_functions(facts, label, Severity::Warn, sink);
    lint_shadowed_variables(facts, label, Severity::Warn, sink);
    lint_legacy_tokens(tokens, source, label, Severity::Warn, sink);
    for (const Diagnostic& d : sink.diagnostics) {
        outcome.diagnostics.push_back(d.rule + " " + test::describe(d));
    }
    return outcome;
}

class DeepNesting : public testing::TestWithParam<DeepCase> {};

TEST_P(DeepNesting, LintsOnSmallStacksOrFailsCleanly) {
    const std::string source = "---\na: s\n---\n" + GetParam().body;
    auto tokens = tokenize(source, "t.zuv");
    ASSERT_TRUE(tokens.has_value());
    const Document document = test::parse_ok(source);
    const Outcome expected = lint_parsed(source, *tokens, document);
    ASSERT_FALSE(expected.error) << error_message(*expected.error);
    ASSERT_FALSE(expected.diagnostics.empty());

    // 32 KiB is the least a Python thread may be given; the sanitizers'
    // frames take more than that in the passes before the linter's.
    std::vector<std::size_t> sizes{64, 128, 256};
    if (!SANITIZED) sizes.insert(sizes.begin(), 32);
    for (const std::size_t kib : sizes) {
        std::optional<Outcome> got;
        run_on_stack(kib * 1024, [&] { got = lint_parsed(source, *tokens, document); });
        ASSERT_TRUE(got.has_value());
        if (got->error) {
            EXPECT_EQ(got->error->kind, ErrorKind::ResourceLimit) << kib;
            EXPECT_NE(got->error->detail.find(NATIVE_STACK_EXHAUSTED), std::string::npos)
                << got->error->detail;
            EXPECT_FALSE(got->error->span.has_value());
            // The deepest nesting lints in a thread of 128 KiB.
            EXPECT_TRUE(kib < 128 || SANITIZED) << kib << " KiB: " << got->error->detail;
        } else {
            EXPECT_EQ(got->diagnostics, expected.diagnostics) << kib;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stack, DeepNesting, testing::ValuesIn(deep_cases()),
    [](const testing::TestParamInfo<DeepCase>& info) { return std::string(info.param.name); });

TEST(StackGuard, FactsPassFailsCleanlyWhereTheStackRunsShort) {
    struct Case {
        const char* source;
        std::optional<std::string> detail;  // none: the pass succeeds
    };
    const Case cases[] = {
        {"@if a:\nx\n@end\n",
         "template nesting too deep to lint (native stack nearly exhausted)"},
        {"@message user:\nx\n@end\n",
         "template nesting too deep to lint (native stack nearly exhausted)"},
        {"{{ f(g(a)) }}\n",
         "nested function calls too deep to lint (native stack nearly exhausted)"},
        {"@if f(g(a)) == 1:\nx\n@end\n",
         "nested function calls too deep to lint (native stack nearly exhausted)"},
        // Nothing goes a level deeper: the guard is not asked.
        {"{{ f(a) }} {{ b.c }} text\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const Document document = test::parse_ok(c.source);
        std::optional<Result<void>> walked;
        run_on_stack(256 * 1024, [&] {
            call_at_guard([&] {
                LintFacts facts;
                FactsScope scope;
                walked = collect_lint_facts(document.body, facts, scope, 0);
            });
        });
        ASSERT_TRUE(walked.has_value()) << c.source;
        ASSERT_EQ(walked->has_value(), !c.detail) << c.source;
        if (c.detail) {
            EXPECT_EQ(walked->error().kind, ErrorKind::ResourceLimit) << c.source;
            EXPECT_EQ(walked->error().detail, *c.detail) << c.source;
            EXPECT_FALSE(walked->error().span.has_value()) << c.source;
        }
    }
}

}  // namespace
}  // namespace zuv::lint
