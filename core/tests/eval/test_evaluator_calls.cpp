// Function calls: parameters and defaults, captured environments, trimming,
// recursion and depth limits, arity errors and the call budget.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_evaluator_support.hpp"

namespace zuv {
namespace {

using namespace zuv::testing;

// One row of the parameterized Calls suite: a label, the template source, and the expected
// describe() text, which is "ok: " plus the rendered output or "error: " plus the message.
struct CallCase {
    const char* what;
    const char* source;
    const char* outcome;
};

class Calls : public ::testing::TestWithParam<CallCase> {};

TEST_P(Calls, RenderOrFail) {
    Template t(GetParam().source);
    // "who" is bound to "global" for every row, so the capture and parameter-hiding rows can tell
    // which binding a function body saw.
    t.var("who", S("global"));
    EXPECT_EQ(describe(t.render_unchecked()), GetParam().outcome);
}

// Worked rows: f(a, b = 2) has one required and one defaulted parameter, so it accepts 1-2
// arguments and three fail; a null default renders as nothing in "[x1.5true]"; in mutual recursion
// f calls g, which calls f again, so the error names f, the function entered twice; recursion
// through an argument is caught while upper's argument is being evaluated.
INSTANTIATE_TEST_SUITE_P(
    Functions, Calls,
    ::testing::Values(
        CallCase{"default fills a missing argument",
                 "@define f(a, b = 2):\n{{a}}-{{b}}\n@end\n{{ f(1) }} {{ f(1, 3) }}", "ok: 1-2 1-3"},
        CallCase{"defaults of every literal kind",
                 "@define f(s = \"x\", n = 1.5, b = true, z = null):\n[{{s}}{{n}}{{b}}{{z}}]\n@end\n{{ f() }}",
                 "ok: [x1.5true]"},
        CallCase{"too many arguments",
                 "@define f(a, b = 2):\n{{a}}\n@end\n{{ f(1, 2, 3) }}",
                 "error: arity mismatch for 'f': expected 1-2 arguments, got 3"},
        CallCase{"too few arguments",
                 "@define f(a):\n{{a}}\n@end\n{{ f() }}",
                 "error: arity mismatch for 'f': expected 1 argument, got 0"},
        CallCase{"builtin argument count", "{{ upper(1, 2) }}",
                 "error: arity mismatch for 'upper': expected 1 argument, got 2"},
        CallCase{"result is trimmed of surrounding white space",
                 "@define f():\n\n   \n  word \t\n\n@end\n[{{ f() }}]", "ok: [word]"},
        CallCase{"inner white space is kept",
                 "@define f():\n  a\n\n  b  \n@end\n[{{ f() }}]", "ok: [a\n\n  b]"},
        CallCase{"a user function hides the builtin of its name",
                 "@define upper(x):\nmine {{x}}\n@end\n{{ upper(\"a\") }}", "ok: mine a"},
        CallCase{"result is a string value for builtins",
                 "@define f():\n abc \n@end\n{{ length(f()) }} {{ upper(f()) }}", "ok: 3 ABC"},
        CallCase{"a parameter hides a captured variable",
                 "@define f(who):\n{{who}}\n@end\n{{ f(\"param\") }}", "ok: param"},
        CallCase{"captured variables are seen",
                 "@define f():\n{{who}}\n@end\n{{ f() }}", "ok: global"},
        CallCase{"self recursion", "@define f():\n{{ f() }}\n@end\n{{ f() }}",
                 "error: recursion detected in function 'f'"},
        CallCase{"mutual recursion fails at the inner call",
                 "@define f():\n{{ g() }}\n@end\n@define g():\n{{ f() }}\n@end\n{{ f() }}",
                 "error: recursion detected in function 'f'"},
        CallCase{"recursion through an argument",
                 "@define f(x = 1):\n{{ upper(f()) }}\n@end\n{{ f() }}",
                 "error: recursion detected in function 'f'"},
        CallCase{"the same function twice in a row is no recursion",
                 "@define f(x):\n<{{x}}>\n@end\n{{ f(1) }}{{ f(2) }}", "ok: <1><2>"},
        CallCase{"undefined function", "{{ nope() }}", "error: undefined function 'nope'"}));

// greet has one required and two defaulted parameters, so min is 1 and max is 3; the help text
// starts with a newline and repeats the declaration as written.
TEST(Calls, ArityErrorCarriesTheSignatureWithoutSpan) {
    Template t("@define greet(name, greeting = \"hi\", times = 2):\nx\n@end\n{{ greet() }}");
    auto result = t.render_unchecked();
    ASSERT_FALSE(result);
    const CompileError& error = result.error();
    EXPECT_EQ(error.kind, ErrorKind::Arity);
    EXPECT_EQ(error.min_args, 1u);
    EXPECT_EQ(error.max_args, 3u);
    EXPECT_EQ(error.got_args, 0u);
    EXPECT_EQ(error.signature_help, "\nexpected: greet(name, greeting = \"hi\", times = 2)");
    EXPECT_FALSE(error.span.has_value());
}

// The loop rebinds who to "loop", but f captured who = "captured" when it was declared, so the
// call prints the capture while the loop body prints the loop value.
TEST(Calls, CaptureWinsOverTheCallersLoopVariable) {
    Template t("@define f():\n{{who}}\n@end\n@for who in list:\n{{ f() }}/{{who}}\n@end\n");
    t.var("who", S("captured")).var("list", A({S("loop")}));
    EXPECT_EQ(describe(t.render()), "ok: captured/loop\n");
}

TEST(Calls, UncapturedNamesAreLookedUpInTheCallersScope) {
    // `item` does not exist where f is declared; the call sees the loop's.
    Template t("@define f():\n({{item}})\n@end\n@for item in list:\n{{ f() }}\n@end\n");
    t.var("list", A({N(1), N(2)}));
    EXPECT_EQ(describe(t.render_unchecked()), "ok: (1)\n(2)\n");
}

TEST(Calls, FunctionsCaptureOnlyWhatWasDeclaredBefore) {
    // f is declared before g and so does not capture it: the call finds g in
    // the caller's scope.
    Template t("@define f():\n{{ g() }}\n@end\n@define g():\nglobal g\n@end\n{{ f() }}");
    EXPECT_EQ(describe(t.render()), "ok: global g");
}

// Inside f, x is the parameter "arg"; the inner loop binds x to 1 only until its @end; outside the
// call x is "outer" again; the trailing newline of the body is trimmed, leaving "1\narg".
TEST(Calls, LoopBindingsDoNotLeakOutOfTheCall) {
    Template t("@define f(x):\n@for x in xs:\n{{x}}\n@end\n{{x}}\n@end\n{{ f(\"arg\") }}|{{x}}");
    t.var("xs", A({N(1)})).var("x", S("outer"));
    EXPECT_EQ(describe(t.render()), "ok: 1\narg|outer");
}

// f0 ... f{count-1}, each calling the next; the last one renders "end".
std::string call_chain(std::size_t count) {
    std::string source;
    for (std::size_t i = 0; i < count; ++i) {
        source += "@define f" + std::to_string(i) + "():\n";
        source += i + 1 < count ? "{{ f" + std::to_string(i + 1) + "() }}\n" : "end\n";
        source += "@end\n";
    }
    return source + "{{ f0() }}";
}

// 128 chained functions nest exactly 128 calls and pass; with 129, entering f128 exceeds the
// depth, and the reason is appended to the function name inside the quotes.
TEST(Calls, CallDepthLimit) {
    Template at_limit(call_chain(128));
    EXPECT_EQ(describe(at_limit.render()), "ok: end");
    Template over(call_chain(129));
    auto result = over.render();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Recursion);
    EXPECT_EQ(error_message(result.error()),
              "recursion detected in function 'f128 (call depth exceeds 128)'");
}

TEST(Calls, ContextIsRestoredAfterCallsAndFailures) {
    Template t("@define ok():\nfine\n@end\n@define bad():\n{{ nope.x }}\n@end\n{{ ok() }}");
    t.var("nope", O({}));
    ASSERT_TRUE(t.prepare());
    std::vector<std::string> warnings;
    // The context is built by hand so the test can inspect its call stack, origin and counters
    // after the calls.
    EvalContext ctx(warnings, "t.zuv", t.source());
    const std::size_t frames = t.scope().frame_count();
    ASSERT_TRUE(render_nodes(t.nodes(), t.scope(), ctx));
    // ok() already ran inside render_nodes; bad fails on the missing field, and the checks below
    // show the failed call still left the context and the scope frames as they were.
    auto failed = call_function("bad", {}, t.scope(), ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_message(failed.error()), "syntax error: field 'x' not found on 'nope'");
    EXPECT_TRUE(ctx.call_stack.empty());
    EXPECT_EQ(ctx.current_origin, nullptr);
    EXPECT_EQ(t.scope().frame_count(), frames);
    // One call to ok and one to bad: a call that fails is still counted.
    EXPECT_EQ(ctx.counters.function_calls, 2u);
}

// ---- The call budget --------------------------------------------------------------

// Functions that each call the previous one twice: 2^(levels+1) - 1 calls,
// with no loop to spend the loop budget and no output to fill.
std::string doubling_chain(std::size_t levels) {
    // f0 renders nothing, so the whole chain produces empty output. Example: levels 2 gives f2
    // once, f1 twice and f0 four times, 7 = 2^3 - 1 calls.
    std::string source = "@define f0():\n@end\n";
    for (std::size_t i = 1; i <= levels; ++i) {
        const std::string prev = "f" + std::to_string(i - 1);
        source += "@define f" + std::to_string(i) + "():\n{{ " + prev + "() }}{{ " + prev +
                  "() }}\n@end\n";
    }
    return source + "{{ f" + std::to_string(levels) + "() }}";
}

// The budget is 1,000,000 calls, summed over every function call in one compilation.
const char* const CALL_BUDGET_ERROR =
    "error: resource limit exceeded: total function calls exceeded maximum of 1000000 across all "
    "calls in this compilation";

TEST(CallBudget, ExponentialCallTreesStopAtTheBudget) {
    // 2^19 - 1 = 524,287 calls stays under 1,000,000, and the output is empty because f0 renders
    // nothing.
    Template small(doubling_chain(18));  // 524,287 calls
    EXPECT_EQ(describe(small.render()), "ok: ");
    // Nesting f127 down to f0 is 128 deep, exactly the depth limit, so only the call budget can
    // stop this tree.
    Template huge(doubling_chain(127));  // would be 2^128 - 1 calls
    EXPECT_EQ(describe(huge.render()), CALL_BUDGET_ERROR);
}

// 100,000 iterations times 10 calls is exactly 1,000,000, which passes, so the limit is inclusive;
// the extra call makes 1,000,001.
TEST(CallBudget, MillionCallsPassOneMoreFails) {
    // 100,000 iterations with ten calls each, then one call more.
    const std::string body = "{{ g() }}{{ g() }}{{ g() }}{{ g() }}{{ g() }}"
                             "{{ g() }}{{ g() }}{{ g() }}{{ g() }}{{ g() }}";
    const std::string loop = "@define g():\n@end\n@for i in items:\n" + body + "\n@end\n";
    const Value items = A(std::vector<Value>(100'000, N(0)));
    Template at_limit(loop);
    at_limit.var("items", items);
    ASSERT_TRUE(at_limit.render());
    Template over(loop + "{{ g() }}");
    over.var("items", items);
    EXPECT_EQ(describe(over.render()), CALL_BUDGET_ERROR);
}

TEST(CallBudget, CountsCarryAcrossCountedEvaluations) {
    Template t("@define g():\nx\n@end\n{{ g() }}{{ g() }}");
    ASSERT_TRUE(t.prepare());
    // The counters passed in are the starting totals: from 999,998 the two calls end at 1,000,000
    // and pass; from 999,999 the second call would be the 1,000,001st and fails.
    for (const std::uint64_t start : {std::uint64_t{999'998}, std::uint64_t{999'999}}) {
        EvalCounters counters;
        counters.function_calls = start;
        auto result = evaluate_with_map_counted(t.nodes(), t.scope(), t.warnings(),
                                                MapBuilder(t.origin()), counters);
        if (start == 999'998) {
            ASSERT_TRUE(result);
            // The returned counters hold the running total, not just the calls made by this
            // evaluation.
            EXPECT_EQ(result->counters.function_calls, 1'000'000u);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ("error: " + error_message(result.error()), CALL_BUDGET_ERROR);
        }
    }
}

// ---- Captured environments are shared ----------------------------------------------

TEST(Captures, LargeCapturesAreNotCopiedPerCall) {
    // 20,000 captured variables and 50,000 calls: copying the capture into
    // each call's frame would be a billion insertions.
    Template t("@define f():\n.\n@end\n@for i in items:\n{{ f() }}\n@end\n");
    // Each variable becomes part of the environment f captures at its declaration.
    for (int i = 0; i < 20'000; ++i) t.var("v" + std::to_string(i), N(i));
    t.var("items", A(std::vector<Value>(50'000, N(0))));
    const auto started = std::chrono::steady_clock::now();
    auto result = t.render();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result);
    // Each of the 50,000 iterations outputs "." and a newline, 2 characters each.
    EXPECT_EQ(result->size(), 100'000u);
    // A loose time bound that only fails when each call takes time proportional to the capture
    // size.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zuv
