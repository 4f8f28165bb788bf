// Source-map recording during rendering: the segments of text, escaped
// braces and interpolations, bodies, user-function calls (mapped, unmapped
// and evaluated for their values) and included modules.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_evaluator_support.hpp"

namespace zuv {
namespace {

using namespace zuv::testing;

// (generated offset, source index, source offset, length)
MapSegment seg(std::uint32_t generated, std::uint32_t source, std::uint32_t source_offset,
               std::uint32_t length) {
    return {generated, source, source_offset, length};
}

std::uint32_t at(const std::string& text, std::string_view piece, std::size_t from = 0) {
    const std::size_t found = text.find(piece, from);
    EXPECT_NE(found, std::string::npos) << piece;
    return static_cast<std::uint32_t>(found);
}

MappedRender render_mapped(Template& t) {
    auto result = t.render_mapped();
    EXPECT_TRUE(result) << error_message(result.error());
    if (!result) return MappedRender{{}, MapBuilder(t.origin())};
    EXPECT_EQ(result->builder.cursor, result->text.size());
    return std::move(*result);
}

TEST(MapRecording, TextInterpolationAndEscapedBrace) {
    Template t("ab {{ name }}!\\{{ z\n");
    t.var("name", S("World"));
    const std::string& src = t.source();
    MappedRender out = render_mapped(t);
    EXPECT_EQ(out.text, "ab World!{{ z\n");
    const std::vector<MapSegment> expected{
        seg(0, 0, 0, 3),                                  // "ab "
        seg(3, 0, at(src, "{{"), 4),                      // the interpolation, expression length
        seg(8, 0, at(src, "!"), 1),                       // "!"
        seg(9, 0, at(src, "\\{{"), 3),                    // escaped brace: backslash and braces
        seg(11, 0, at(src, " z"), 3),                     // " z\n"
    };
    EXPECT_EQ(out.builder.segments, expected);
}

TEST(MapRecording, BodiesRecordAtTheirAbsoluteOutputOffsets) {
    Template t("head\n@if yes:\nthen {{n}}\n@end\n@for x in xs:\n<{{x}}>\n@end\n");
    t.var("yes", Value::boolean(true)).var("n", N(7)).var("xs", A({S("a"), S("bc")}));
    const std::string& src = t.source();
    MappedRender out = render_mapped(t);
    ASSERT_EQ(out.text, "head\nthen 7\n<a>\n<bc>\n");
    const std::uint32_t lt = at(src, "<{{x}}");
    const std::uint32_t x = at(src, "{{x}}");
    const std::uint32_t gt = at(src, ">\n@end\n", x);
    const std::vector<MapSegment> expected{
        seg(0, 0, 0, 5),
        seg(5, 0, at(src, "then"), 5), seg(10, 0, at(src, "{{n}}"), 1), seg(11, 0, at(src, "}}\n") + 2, 1),
        seg(12, 0, lt, 1), seg(13, 0, x, 1), seg(14, 0, gt, 2),
        seg(16, 0, lt, 1), seg(17, 0, x, 1), seg(19, 0, gt, 2),
    };
    EXPECT_EQ(out.builder.segments, expected);
}

// A function whose body comes from another module.
FunctionRef function_from(std::string key, std::string text, std::vector<Param> params = {},
                          NameMap<ModuleBinding> modules = {}) {
    UserFunction function;
    function.captured_modules = std::move(modules);
    // The origin holds the text that the body's text nodes view.
    function.origin = make_source_identity(key, key, std::move(text));
    const std::string& source = *function.origin->text;
    auto tokens = tokenize(source, key);
    EXPECT_TRUE(tokens);
    auto doc = parse_document(*tokens, key, source);
    EXPECT_TRUE(doc);
    function.params = std::move(params);
    function.body = doc->body;
    return make_function_ref(std::move(function));
}

TEST(MapRecording, MappedCallMapsToItsModuleTrimmed) {
    Template t("x {{ greet(\"Ann\") }} y");
    // Body "\n  Hi {{who}}!  \n": leading and trailing blanks are trimmed.
    const std::string lib = "\n  Hi {{who}}!  \n";
    ASSERT_TRUE(t.prepare());
    t.scope().define_function("greet", function_from("lib.zuv", lib, {Param{"who", std::nullopt}}));
    MappedRender out = render_mapped(t);
    ASSERT_EQ(out.text, "x Hi Ann! y");
    ASSERT_EQ(out.builder.source_keys.size(), 2u);
    EXPECT_EQ(*out.builder.source_keys[1], "lib.zuv");
    EXPECT_EQ(out.builder.current_source, 0u);
    // The text node "\n  Hi " starts in the trimmed lead and keeps its part
    // "Hi "; the interpolation and "!  \n" are moved back by the lead.
    const std::vector<MapSegment> expected{
        seg(0, 0, 0, 2),
        seg(2, 1, at(lib, "Hi "), 3),
        seg(5, 1, at(lib, "{{who}}"), 3),
        seg(8, 1, at(lib, "!"), 4),
        seg(9, 0, at(t.source(), " y"), 2),
    };
    EXPECT_EQ(out.builder.segments, expected);
}

TEST(MapRecording, UnmappedCallsRecordNothingInsideButTheInterpolationRecords) {
    Template t("{{ outer() }}");
    ASSERT_TRUE(t.prepare());
    // outer has no origin: it and every call inside it are unmapped.
    UserFunction outer;
    Template outer_body("[{{ inner() }}]");
    ASSERT_TRUE(outer_body.prepare());
    outer.body = std::vector<Node>(outer_body.nodes().begin(), outer_body.nodes().end());
    t.scope().define_function("outer", make_function_ref(std::move(outer)));
    t.scope().define_function("inner", function_from("lib.zuv", "inner text"));
    MappedRender out = render_mapped(t);
    ASSERT_EQ(out.text, "[inner text]");
    EXPECT_EQ(out.builder.segments, (std::vector<MapSegment>{seg(0, 0, 0, 7)}));  // "outer()"
    EXPECT_EQ(out.builder.suppress_depth, 0u);
    EXPECT_EQ(out.builder.source_keys.size(), 1u);  // inner was never mapped
}

TEST(MapRecording, CallInsideABuiltinArgumentLeavesTheInterpolationItsSegment) {
    Template t("{{ upper(f()) }}");
    ASSERT_TRUE(t.prepare());
    t.scope().define_function("f", function_from("lib.zuv", "abc"));
    MappedRender out = render_mapped(t);
    ASSERT_EQ(out.text, "ABC");
    EXPECT_EQ(out.builder.segments, (std::vector<MapSegment>{seg(0, 0, 0, 10)}));  // "upper(f())"
    EXPECT_EQ(out.builder.source_keys.size(), 1u);  // f, made for its value, was never mapped
}

// ---- Calls evaluated for their values ----------------------------------------
// A call whose output is a value (an operand of a condition, an iterable, an
// argument of a user or builtin call) maps nothing and leaves the cursor
// where it found it; only a call that is the whole expression of an
// interpolation maps into its function's body.

// Where an expected segment points: the first `piece` in the source at or
// after the first `after` (the start when empty).
struct SourceAt {
    std::string_view piece;
    std::string_view after = {};
};

struct ExpectedSegment {
    std::uint32_t generated;
    std::uint32_t source;  // 0: the template, 1: the first other source (lib.zuv here)
    SourceAt at;
    std::uint32_t length;
};

struct ValueCallCase {
    const char* name;
    std::string source;
    std::string output;
    std::vector<ExpectedSegment> segments;
};

// The alias m exports g(a), from lib.zuv with the body "[{{a}}]", and i(),
// from lib_i.zuv, whose body includes the module inc (its own map has one
// segment).
constexpr std::string_view LIB_G = "[{{a}}]";

ModuleBinding value_call_lib() {
    ModuleBinding inc;
    inc.output = share_text("INC");
    auto inc_map = std::make_shared<ModuleSourceMap>();
    inc_map->sources = {{share_text("inc.zuv"), share_text("INC")}};
    inc_map->segments = {seg(0, 0, 0, 3)};
    inc.source_map = inc_map;
    NameMap<ModuleBinding> captured;
    captured.insert_or_assign("inc", std::move(inc));
    ModuleBinding lib;
    lib.functions.insert_or_assign("g", function_from("lib.zuv", std::string(LIB_G),
                                                      {Param{"a", std::nullopt}}));
    lib.functions.insert_or_assign("i", function_from("lib_i.zuv", "@include inc\n", {},
                                                      std::move(captured)));
    return lib;
}

void PrintTo(const ValueCallCase& row, std::ostream* os) { *os << row.name; }

class ValueCalls : public ::testing::TestWithParam<ValueCallCase> {};

TEST_P(ValueCalls, MapNothingAndKeepTheCursor) {
    const ValueCallCase& row = GetParam();
    Template t(row.source);
    t.module("m", value_call_lib());
    MappedRender out = render_mapped(t);  // also checks the cursor at the end
    ASSERT_EQ(out.text, row.output);
    std::vector<MapSegment> expected;
    for (const ExpectedSegment& e : row.segments) {
        const std::string_view text = e.source == 0 ? std::string_view(t.source()) : LIB_G;
        const std::size_t from = e.at.after.empty() ? 0 : text.find(e.at.after);
        const std::size_t found = text.find(e.at.piece, from);
        EXPECT_NE(found, std::string_view::npos) << e.at.piece;
        expected.push_back(seg(e.generated, e.source, static_cast<std::uint32_t>(found), e.length));
    }
    EXPECT_EQ(out.builder.segments, expected);
    EXPECT_EQ(out.builder.suppress_depth, 0u);
}

const std::string F = "@define f():\nxyz\n@end\n";
const std::string G = "@define g(a):\n<{{a}}>\n@end\n";

INSTANTIATE_TEST_SUITE_P(
    MapRecording, ValueCalls,
    ::testing::Values(
        // The reported case: < and > to g's own text, xyz to g's {{a}}.
        ValueCallCase{"UserCallInAUserCallArgument", G + F + "{{ g(f()) }}\n", "<xyz>\n",
                      {{0, 0, {"<{{a}}"}, 1}, {1, 0, {"{{a}}"}, 1}, {4, 0, {">\n@end"}, 2},
                       {5, 0, {"\n", "}}\n"}, 1}}},
        ValueCallCase{"CallOfTheSameFunctionInItsArgument",
                      "@define f(a):\n<{{a}}>\n@end\n{{ f(f(\"z\")) }}\n", "<<z>>\n",
                      {{0, 0, {"<{{a}}"}, 1}, {1, 0, {"{{a}}"}, 1}, {4, 0, {">\n@end"}, 2},
                       {5, 0, {"\n", ")) }}"}, 1}}},
        ValueCallCase{"CallInAnIfCondition", F + "@if f() == \"xyz\":\nQ\n@end\n", "Q\n",
                      {{0, 0, {"Q\n"}, 2}}},
        ValueCallCase{"CallsInAnElseifCondition",
                      F + "@if f() == \"no\":\nN\n@elseif f() != \"\":\nQ\n@end\n", "Q\n",
                      {{0, 0, {"Q\n"}, 2}}},
        ValueCallCase{"CallsInAJunction", F + "@if f() && !f() || f() == f():\nQ\n@end\n",
                      "Q\n", {{0, 0, {"Q\n"}, 2}}},
        ValueCallCase{"CallInAForIterable",
                      "@define f():\na,b\n@end\n@for x in split(f(), \",\"):\n[{{x}}]\n@end\n",
                      "[a]\n[b]\n",
                      {{0, 0, {"[{{x}}"}, 1}, {1, 0, {"{{x}}"}, 1}, {2, 0, {"]\n@end"}, 2},
                       {4, 0, {"[{{x}}"}, 1}, {5, 0, {"{{x}}"}, 1}, {6, 0, {"]\n@end"}, 2}}},
        ValueCallCase{"CallNestedInBuiltinArguments", F + "a{{ upper(trim(f())) }}b\n",
                      "aXYZb\n",
                      {{0, 0, {"a{{"}, 1}, {1, 0, {"{{ upper"}, 16}, {4, 0, {"b\n"}, 2}}},
        ValueCallCase{"CallInAConditionInsideAMappedCall",
                      F + "@define h():\n@if f() == \"xyz\":\nH\n@end\n@end\n[{{ h() }}]\n",
                      "[H]\n", {{0, 0, {"[{{ h"}, 1}, {1, 0, {"H\n"}, 2}, {2, 0, {"]\n"}, 2}}},
        ValueCallCase{"BuiltinOverACallInsideAMappedCall",
                      F + "@define h():\n<{{ upper(f()) }}>\n@end\n{{ h() }}\n", "<XYZ>\n",
                      {{0, 0, {"<{{ upper"}, 1}, {1, 0, {"{{ upper"}, 10}, {4, 0, {">\n@end"}, 2},
                       {5, 0, {"\n", "{{ h() }}"}, 1}}},
        // A qualified call keeps its mapping when it is the interpolation;
        // its argument, or a qualified call in a condition, maps nothing.
        ValueCallCase{"QualifiedCallWithACallArgument", F + "{{ m.g(f()) }}\n", "[xyz]\n",
                      {{0, 1, {"["}, 1}, {1, 1, {"{{a}}"}, 1}, {4, 1, {"]"}, 1},
                       {5, 0, {"\n", "}}\n"}, 1}}},
        ValueCallCase{"QualifiedCallInAComparison", "@if m.g(\"x\") == \"[x]\":\nQ\n@end\n",
                      "Q\n", {{0, 0, {"Q\n"}, 2}}},
        // An @include inside a call made for its value copies nothing.
        ValueCallCase{"IncludeInsideAQualifiedCallInACondition",
                      "@if m.i() == \"INC\":\nQ\n@end\n", "Q\n", {{0, 0, {"Q\n"}, 2}}},
        ValueCallCase{"IncludeInsideACallArgument",
                      "@define w():\n{{ m.i() }}\n@end\n{{ upper(w()) }}.\n", "INC.\n",
                      {{0, 0, {"{{ upper"}, 10}, {3, 0, {".\n"}, 2}}}),
    [](const ::testing::TestParamInfo<ValueCallCase>& info) {
        return std::string(info.param.name);
    });

TEST(MapRecording, AnIncludeInsideAValueCallRegistersNoSource) {
    Template t("@if m.i() == \"INC\":\n{{ m.i() }}\n@end\n");
    t.module("m", value_call_lib());
    MappedRender out = render_mapped(t);
    ASSERT_EQ(out.text, "INC\n");
    // Only the interpolated call maps (lib_i.zuv, then inc.zuv through its
    // @include); the condition's call copied nothing before it.
    ASSERT_EQ(out.builder.source_keys.size(), 3u);
    EXPECT_EQ(*out.builder.source_keys[1], "lib_i.zuv");
    EXPECT_EQ(*out.builder.source_keys[2], "inc.zuv");
    EXPECT_EQ(out.builder.segments,
              (std::vector<MapSegment>{seg(0, 2, 0, 3), seg(3, 0, at(t.source(), "\n@end"), 1)}));
}

TEST(MapRecording, AnUnmappedInterpolatedCallCopiesNoIncludedSegments) {
    // h has no origin: its output, trimmed and followed by its own text, is
    // covered by the interpolation's segment alone; copying the module's
    // segments would shift them by the trimmed lead and stretch the last
    // one over "tail".
    Template t("[{{ h() }}]");
    ASSERT_TRUE(t.prepare());
    ModuleBinding lib;
    lib.output = share_text("LLO");
    auto map = std::make_shared<ModuleSourceMap>();
    map->sources = {{share_text("lib.zuv"), share_text("L-source")}};
    map->segments = {seg(0, 0, 0, 2), seg(2, 0, 4, 1)};
    lib.source_map = map;
    Template body("\n@include lib\ntail\n");
    ASSERT_TRUE(body.prepare());
    UserFunction h;
    h.body = std::vector<Node>(body.nodes().begin(), body.nodes().end());
    h.captured_modules.insert_or_assign("lib", lib);
    t.scope().define_function("h", make_function_ref(std::move(h)));
    MappedRender out = render_mapped(t);
    ASSERT_EQ(out.text, "[LLOtail]");
    EXPECT_EQ(out.builder.segments,
              (std::vector<MapSegment>{seg(0, 0, 0, 1), seg(1, 0, 1, 3), seg(8, 0, 10, 1)}));
    EXPECT_EQ(out.builder.source_keys.size(), 1u);
}

TEST(MapRecording, IncludedModuleSegmentsAreShiftedAndItsSourcesRegisteredOnce) {
    Template t("12\n@include lib\n@include lib\n");
    auto map = std::make_shared<ModuleSourceMap>();
    map->sources = {{share_text("lib.zuv"), share_text("L-source")},
                    {share_text("other.zuv"), share_text("O-source")}};
    map->segments = {seg(0, 0, 0, 2), seg(2, 1, 4, 1)};
    ModuleBinding lib;
    lib.output = share_text("LLO");
    lib.source_map = map;
    t.module("lib", lib);
    MappedRender out = render_mapped(t);
    ASSERT_EQ(out.text, "12\nLLOLLO");
    ASSERT_EQ(out.builder.source_keys.size(), 3u);
    EXPECT_EQ(*out.builder.source_keys[1], "lib.zuv");
    EXPECT_EQ(*out.builder.source_keys[2], "other.zuv");
    const std::vector<MapSegment> expected{
        seg(0, 0, 0, 3),
        seg(3, 1, 0, 2), seg(5, 2, 4, 1),
        seg(6, 1, 0, 2), seg(8, 2, 4, 1),
    };
    EXPECT_EQ(out.builder.segments, expected);
}

TEST(MapRecording, IncludeCopyStopsAtTheSegmentCap) {
    Template t("@include lib\n");
    auto map = std::make_shared<ModuleSourceMap>();
    map->sources = {{share_text("lib.zuv"), share_text("x")}};
    map->segments.assign(MAX_SOURCE_MAP_SEGMENTS + 1, seg(0, 0, 0, 1));
    ModuleBinding lib;
    lib.output = share_text("x");
    lib.source_map = map;
    t.module("lib", lib);
    MappedRender out = render_mapped(t);
    EXPECT_EQ(out.builder.segments.size(), MAX_SOURCE_MAP_SEGMENTS);
    EXPECT_TRUE(out.builder.truncated);
}

TEST(MapRecording, ErrorsAreLocatedInTheCurrentSource) {
    Template t("@if n == s:\n@end\n");
    t.var("n", N(1)).var("s", S("1"));
    ASSERT_TRUE(t.prepare());
    MapBuilder builder(make_source_identity("root.zuv", "root.zuv", "unrelated"));
    builder.current_source = builder.add_source(make_source_identity("/a/t.zuv", "t.zuv", t.source()));
    auto result = evaluate_with_map(t.nodes(), t.scope(), t.warnings(), std::move(builder));
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().span.has_value());
    ASSERT_NE(result.error().span->source, nullptr);
    EXPECT_EQ(result.error().span->source->name, "t.zuv");
    EXPECT_EQ(result.error().span->length, std::string_view("@if n == s:").size());
}

TEST(MapRecording, SegmentsContinueFromTheCursorOfEarlierPasses) {
    // A second pass (the next segment of an @extends chain) starts where the
    // first left the cursor.
    Template t("ab");
    ASSERT_TRUE(t.prepare());
    MapBuilder builder(t.origin());
    builder.cursor = 10;
    auto result = evaluate_with_map_counted(t.nodes(), t.scope(), t.warnings(), std::move(builder), {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->builder.segments, (std::vector<MapSegment>{seg(10, 0, 0, 2)}));
    EXPECT_EQ(result->builder.cursor, 12u);
}

}  // namespace
}  // namespace zuv
