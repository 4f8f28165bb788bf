// The native stack: the deepest evaluation the limits allow runs on an
// ordinary 8 MiB thread stack, and the guard turns a stack that is too
// small into a Recursion error instead of a crash.
#include <gtest/gtest.h>

#include <string>

#include "test_evaluator_support.hpp"
#include "small_stack.hpp"

namespace zuv {
namespace {

using namespace zuv::testing;

constexpr std::size_t FUNCTIONS = 128;  // the call-depth limit
constexpr std::size_t BLOCKS = 63;      // nested inside each @define: 64 levels open
constexpr std::size_t WRAPPERS = 64;    // builtin calls around each nested call

// f0 ... f127: each body nests 63 blocks (alternately @if and @for) and, at
// the innermost level, calls the next function inside 64 nested builtin
// calls; the last one renders "end".
std::string deepest_template() {
    std::string source;
    for (std::size_t i = 0; i < FUNCTIONS; ++i) {
        source += "@define f" + std::to_string(i) + "():\n";
        for (std::size_t b = 0; b < BLOCKS; ++b) source += b % 2 == 0 ? "@if yes:\n" : "@for x in one:\n";
        if (i + 1 < FUNCTIONS) {
            std::string call = "f" + std::to_string(i + 1) + "()";
            for (std::size_t w = 0; w < WRAPPERS; ++w) call = "trim(" + call + ")";
            source += "{{ " + call + " }}\n";
        } else {
            source += "end\n";
        }
        for (std::size_t b = 0; b < BLOCKS; ++b) source += "@end\n";
        source += "@end\n";
    }
    return source + "{{ f0() }}";
}

Template deepest() {
    Template t(deepest_template());
    t.var("yes", Value::boolean(true)).var("one", A({N(1)}));
    return t;
}

TEST(NativeStack, DeepestEvaluationWithinTheLimitsFitsAnEightMebibyteStack) {
    std::string outcome;
    // Parsing, validation and rendering all run on the small thread, as a
    // call from an ordinary Python thread would.
    run_on_stack(8 * 1024 * 1024, [&] {
        Template t = deepest();
        outcome = testing::describe(t.render());
    });
    EXPECT_EQ(outcome, "ok: end");
}

TEST(NativeStack, GuardFailsCleanlyWhenTheStackRunsShort) {
    Template t = deepest();
    ASSERT_TRUE(t.validate_nodes());
    std::optional<Result<std::string>> result;
    run_on_stack(128 * 1024, [&] {
        result = evaluate(t.nodes(), t.scope(), t.warnings(), "t.zuv", t.source());
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    const CompileError& error = result->error();
    EXPECT_EQ(error.kind, ErrorKind::Recursion);
    EXPECT_TRUE(error.detail.ends_with(" (native stack nearly exhausted)")) << error.detail;
    // The scope is left as it was given.
    EXPECT_EQ(t.scope().frame_count(), 1u);
}

}  // namespace
}  // namespace zuv
