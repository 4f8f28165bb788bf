// Source-map recording during rendering: the segments of text, escaped
// braces and interpolations, bodies, user-function calls (mapped and
// unmapped) and included modules.
#include <gtest/gtest.h>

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
FunctionRef function_from(std::string key, std::string text, std::vector<Param> params = {}) {
    UserFunction function;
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
    // The text node "\n  Hi " starts in the trimmed lead and is dropped; the
    // interpolation and "!  \n" are moved back by the lead.
    const std::vector<MapSegment> expected{
        seg(0, 0, 0, 2),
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

TEST(MapRecording, MappedCallInsideAnArgumentSuppressesTheInterpolationSegment) {
    Template t("{{ upper(f()) }}");
    ASSERT_TRUE(t.prepare());
    t.scope().define_function("f", function_from("lib.zuv", "abc"));
    MappedRender out = render_mapped(t);
    ASSERT_EQ(out.text, "ABC");
    EXPECT_EQ(out.builder.segments, (std::vector<MapSegment>{seg(0, 1, 0, 3)}));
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
