// Loops: arrays and objects, bindings, shape errors, the per-loop size limit
// and the iteration budget shared by every loop of an evaluation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_evaluator_support.hpp"

namespace zuv {
namespace {

using namespace zuv::testing;

// An array of count zeros, for loops where only the length matters.
Value numbers(std::size_t count) { return A(std::vector<Value>(count, N(0))); }

// One loop row: source is the template text and outcome is the expected describe() result.
struct LoopCase {
    const char* what;
    const char* source;
    const char* outcome;
};

class Loops : public ::testing::TestWithParam<LoopCase> {};

// Bindings shared by every row. x is "outer", so rows can check that loop variables shadow it and
// then give it back. obj's keys are inserted out of order so that sorting is visible: "Z" comes
// before lowercase keys, and "a" before "aa" before "b".
TEST_P(Loops, RenderOrFail) {
    Template t(GetParam().source);
    t.var("list", A({S("a"), S("b"), S("c")}))
        .var("obj", O({{"b", N(2)}, {"a", N(1)}, {"Z", N(0)}, {"aa", N(3)}}))
        .var("x", S("outer"))
        .var("none", A({}))
        .var("data", O({{"three", N(3)}, {"obj", O({{"k", N(1)}})}, {"list", A({N(1)})}}));
    // Rendered unchecked, so the evaluator itself, and not a validator run before it, produces the
    // failures in these rows.
    EXPECT_EQ(describe(t.render_unchecked()), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Loops,
    ::testing::Values(
        LoopCase{"array in order", "@for x in list:\n{{x}},\n@end\n", "ok: a,\nb,\nc,\n"},
        LoopCase{"object entries in byte order of keys", "@for k, v in obj:\n{{k}}={{v}} \n@end\n",
                 "ok: Z=0 \na=1 \naa=3 \nb=2 \n"},
        LoopCase{"same names for key and value: the value wins", "@for v, v in obj:\n{{v}}\n@end\n",
                 "ok: 0\n1\n3\n2\n"},
        LoopCase{"loop variables vanish after the loop",
                 "@for x in list:\n@end\n{{x}}\n@for k, x in obj:\n@end\n{{x}}", "ok: outer\nouter"},
        LoopCase{"loop variable shadows an outer name in the body only",
                 "{{x}}\n@for x in list:\n{{x}}\n@end\n{{x}}", "ok: outer\na\nb\nc\nouter"},
        LoopCase{"nested loops", "@for x in list:\n@for y in list:\n{{x}}{{y}} \n@end\n@end\n",
                 "ok: aa \nab \nac \nba \nbb \nbc \nca \ncb \ncc \n"},
        LoopCase{"empty array renders nothing", "[\n@for x in none:\nX\n@end\n]", "ok: [\n]"},
        LoopCase{"dot path iterable", "@for x in data.list:\n{{x}}\n@end\n", "ok: 1\n"},
        LoopCase{"call iterable", "@for w in split(\"p q\", \" \"):\n{{w}}\n@end\n", "ok: p\nq\n"},
        LoopCase{"one variable over an object",
                 "@for x in data.obj:\n@end\n",
                 "error: syntax error: to iterate over an object's entries, use `@for key, value "
                 "in obj:` syntax"},
        LoopCase{"one variable over a number", "@for x in data.three:\n@end\n",
                 "error: type error: expected array for @for loop, got number"},
        LoopCase{"one variable over a string", "@for x in upper(\"s\"):\n@end\n",
                 "error: type error: expected array for @for loop, got string"},
        LoopCase{"two variables over an array", "@for k, v in list:\n@end\n",
                 "error: syntax error: key-value iteration requires an object, but got array"},
        LoopCase{"iterable error passes through", "@for x in data.missing:\n@end\n",
                 "error: syntax error: field 'missing' not found on 'data'"}));

// Loop type errors are reported without any span, unlike condition mismatches.
TEST(Loops, TypeErrorsCarryNoSpan) {
    Template t("@for x in n:\n@end\n");
    t.var("n", N(3));
    auto result = t.render_unchecked();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::TypeError);
    EXPECT_EQ(result.error().detail, "expected array for @for loop, got number");
    EXPECT_FALSE(result.error().span.has_value());
}

TEST(Loops, TwoVariablesOverEachNonObjectKind) {
    // Every kind other than object, arrays included, fails the same way, with its type name at the
    // end of the message.
    const std::pair<Value, const char*> rows[] = {
        {S("s"), "string"}, {N(1), "number"}, {Value::boolean(true), "boolean"},
        {Value::null(), "null"}, {A({}), "array"}};
    for (const auto& [value, type] : rows) {
        Template t("@for k, v in it:\n@end\n");
        t.var("it", value);
        EXPECT_EQ(describe(t.render()),
                  std::string("error: syntax error: key-value iteration requires an object, but got ") +
                      type);
    }
}

// The per-loop limit is 100,000, counted as elements for arrays and entries for objects. Exactly
// 100,000 passes and renders nothing ("ok: "); 100,001 fails. The keys "k0" through "k99999" are
// distinct, and the over-limit object adds a distinct "extra".
TEST(Loops, ElementLimit) {
    std::vector<ObjectEntry> at_limit_entries;
    for (int i = 0; i < 100'000; ++i) at_limit_entries.emplace_back("k" + std::to_string(i), N(i));
    std::vector<ObjectEntry> over_entries = at_limit_entries;
    over_entries.emplace_back("extra", N(0));
    struct Row {
        const char* source;
        Value items;
        const char* outcome;
    };
    const Row rows[] = {
        {"@for x in items:\n@end\n", numbers(100'000), "ok: "},
        {"@for x in items:\n@end\n", numbers(100'001),
         "error: resource limit exceeded: array has 100001 elements, exceeding maximum loop "
         "iteration limit of 100000"},
        {"@for k, v in items:\n@end\n", Value::object(ValueObject(at_limit_entries)), "ok: "},
        {"@for k, v in items:\n@end\n", Value::object(ValueObject(over_entries)),
         "error: resource limit exceeded: object has 100001 entries, exceeding maximum loop "
         "iteration limit of 100000"},
    };
    for (const Row& row : rows) {
        Template t(row.source);
        t.var("items", row.items);
        EXPECT_EQ(describe(t.render()), row.outcome);
    }
}

// ---- The shared iteration budget ----------------------------------------------------

const char* const LOOP_BUDGET_ERROR =
    "error: resource limit exceeded: total loop iterations exceeded maximum of 1000000 across all "
    "loops in this compilation";

// One budget row: outer and inner are the lengths bound to those names, and passes says whether
// the total stays within 1,000,000.
struct BudgetCase {
    const char* what;
    const char* source;
    std::size_t outer;
    std::size_t inner;
    bool passes;
};

class LoopBudget : public ::testing::TestWithParam<BudgetCase> {};

// Outer iterations spend the budget too. Nested at 1,000 by 999 costs 1,000 + 999,000 = 1,000,000;
// at 1,000 by 1,000 it costs 1,001,000. The siblings-one-over row adds a single inner iteration to
// ten full loops.
TEST_P(LoopBudget, MillionPassesOneMoreFails) {
    const BudgetCase& row = GetParam();
    Template t(row.source);
    t.var("outer", numbers(row.outer)).var("inner", numbers(row.inner));
    auto result = t.render();
    if (row.passes) {
        // The streamed message is evaluated only when the expectation fails, so result.error() is
        // read only for a failed result.
        EXPECT_TRUE(result) << error_message(result.error());
    } else {
        EXPECT_EQ(describe(result), LOOP_BUDGET_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Budget, LoopBudget,
    ::testing::Values(
        // 1,000 outer iterations and 999 inner ones each: 1,000,000.
        BudgetCase{"nested at the budget",
                   "@for o in outer:\n@for i in inner:\n@end\n@end\n", 1000, 999, true},
        BudgetCase{"nested one over", "@for o in outer:\n@for i in inner:\n@end\n@end\n", 1000,
                   1000, false},
        // Ten sibling loops of 100,000, then one more iteration.
        BudgetCase{"siblings at the budget",
                   "@for o in outer:\n@end\n@for o in outer:\n@end\n@for o in outer:\n@end\n"
                   "@for o in outer:\n@end\n@for o in outer:\n@end\n@for o in outer:\n@end\n"
                   "@for o in outer:\n@end\n@for o in outer:\n@end\n@for o in outer:\n@end\n"
                   "@for o in outer:\n@end\n",
                   100'000, 0, true},
        BudgetCase{"siblings one over",
                   "@for o in outer:\n@end\n@for o in outer:\n@end\n@for o in outer:\n@end\n"
                   "@for o in outer:\n@end\n@for o in outer:\n@end\n@for o in outer:\n@end\n"
                   "@for o in outer:\n@end\n@for o in outer:\n@end\n@for o in outer:\n@end\n"
                   "@for o in outer:\n@end\n@for i in inner:\n@end\n",
                   100'000, 1, false},
        // A function whose body loops 999 times, called in a loop of 1,000.
        BudgetCase{"function bodies at the budget",
                   "@define f():\n@for i in inner:\n@end\n@end\n@for o in outer:\n{{ f() }}\n@end\n",
                   1000, 999, true},
        BudgetCase{"function bodies one over",
                   "@define f():\n@for i in inner:\n@end\n@end\n@for o in outer:\n{{ f() }}\n@end\n",
                   1000, 1000, false},
        // Message bodies rendered as markdown count the same way.
        BudgetCase{"message bodies at the budget",
                   "@for o in outer:\n@message \"r\":\n@for i in inner:\n@end\n@end\n@end\n", 1000,
                   999, true},
        BudgetCase{"message bodies one over",
                   "@for o in outer:\n@message \"r\":\n@for i in inner:\n@end\n@end\n@end\n", 1000,
                   1000, false}));

// A loop over an empty array adds nothing, and a one-element loop adds one. Starting at 999,999
// the total reaches exactly 1,000,000, which is allowed and shows up in the returned counters.
// Starting at 1,000,000, that single iteration goes over the limit.
TEST(LoopBudget, EmptyLoopsSpendNothingAndCountersCarryOver) {
    Template t("@for e in none:\n@end\n@for x in one:\n{{x}}\n@end\n");
    t.var("none", A({})).var("one", A({N(7)}));
    ASSERT_TRUE(t.prepare());
    for (const std::uint64_t start : {std::uint64_t{999'999}, std::uint64_t{1'000'000}}) {
        EvalCounters counters;
        counters.loop_iterations = start;
        // The caller's counters seed the run, so a count from an earlier evaluation carries into
        // this one.
        auto result = evaluate_with_map_counted(t.nodes(), t.scope(), t.warnings(),
                                                MapBuilder(t.origin()), counters);
        if (start == 999'999) {
            ASSERT_TRUE(result) << error_message(result.error());
            EXPECT_EQ(result->text, "7\n");
            EXPECT_EQ(result->counters.loop_iterations, 1'000'000u);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ("error: " + error_message(result.error()), LOOP_BUDGET_ERROR);
        }
    }
}

// In messages mode the same budget applies: 1,000 outer plus 1,000,000 inner iterations exceeds
// it.
TEST(LoopBudget, MessagesModeLoopsShareTheBudget) {
    Template t("@for o in outer:\n@for i in inner:\n@message \"r\":\n@end\n@end\n@end\n");
    t.var("outer", numbers(1000)).var("inner", numbers(1000));
    auto result = t.messages();
    ASSERT_FALSE(result);
    EXPECT_EQ("error: " + error_message(result.error()), LOOP_BUDGET_ERROR);
}

// y.field fails inside two loops. Afterwards the frame count matches the count before the render
// and x is unbound, so both loop frames are gone even on the error path.
TEST(Loops, ScopeIsLeftAsFoundAfterAFailingBody) {
    Template t("@for x in list:\n@for y in list:\n{{ y.field }}\n@end\n@end\n");
    t.var("list", A({S("a")}));
    ASSERT_TRUE(t.prepare());
    const std::size_t frames = t.scope().frame_count();
    EXPECT_FALSE(t.render());
    EXPECT_EQ(t.scope().frame_count(), frames);
    EXPECT_EQ(t.scope().lookup_variable("x"), nullptr);
}

}  // namespace
}  // namespace zuv
