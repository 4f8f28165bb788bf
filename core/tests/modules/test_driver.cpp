// The compile driver: output finishing, the frontmatter written back in
// front, the messages-mode test, and the segment-by-segment rendering of an
// `@extends` document with a source map.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compile_helpers.hpp"
#include "driver.hpp"
#include "frontmatter.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "platform/yaml.hpp"

namespace zuv {
namespace {

using namespace zuv::test;

// Each row pairs a rendered text with its finished form. Every "\r" is dropped wherever it stands,
// and each line loses its trailing white space, no-break and em spaces included. A text with
// content ends in exactly one "\n", while an all-blank text becomes "". So "a\r\nb \n\n" gives
// "a\nb\n", and "  x  " keeps its leading spaces as "  x\n".
TEST(FinishOutput, CarriageReturnsTrailingSpaceAndOneLineFeed) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb \n\n", "a\nb\n"},
        {"a\rb", "ab\n"},
        {"  \n\t \n", ""},
        {"\r\r", ""},
        {"", ""},
        {"x", "x\n"},
        {"  x  ", "  x\n"},
        {"x\u00A0\u2003\n", "x\n"},
    };
    for (const auto& [rendered, finished] : cases) {
        // EXPECT rather than ASSERT, so every row is checked and the failing input is printed
        // beside the mismatch.
        EXPECT_EQ(finish_output_text(rendered), finished) << rendered;
    }
}

// One row: `what` labels it in failure output, a missing `frontmatter` means the source has no
// fences, and `expected` is the whole text passed_through must return.
struct PassthroughCase {
    const char* what;
    std::optional<std::string> frontmatter;
    std::string body;
    std::string expected;
};

// The frontmatter read and passed through in front of the body, as the
// plain road puts it there.
std::string passed_through(const std::optional<std::string>& frontmatter, std::string body) {
    // With no frontmatter the body comes back untouched, as the first row expects.
    if (!frontmatter) return body;
    // The YAML is read first because passthrough_frontmatter takes both the raw text and its
    // parsed value. A read failure comes back as a "read: " string, so the row fails with the
    // message instead of stopping the loop.
    auto read_in = parse_frontmatter_yaml(*frontmatter);
    if (!read_in) return "read: " + error_message(read_in.error());
    // An empty optional means nothing is left to write, so no fences appear and the body stands
    // alone ("nothing left gives no fences").
    auto fenced = passthrough_frontmatter(*frontmatter, *read_in);
    // The "written: " prefix tells a failure in writing apart from one in reading.
    if (!fenced) return "written: " + error_message(fenced.error());
    return fenced->value_or("") + body;
}

// The `imports` key goes, with all its block, flow or column-0 forms, and so does a top-level
// `type: zuv` line, quoted or not. Look-alike keys, nested keys and other type values stay.
// Trailing white space is trimmed only where no value changes. Where cutting lines would change
// what reads back, the values are written out again, as in the alias row where `other` is
// expanded.
TEST(PassthroughFrontmatter, DropsImportsAndTheTypeMarker) {
    const PassthroughCase cases[] = {
        {"no frontmatter", std::nullopt, "Body\n", "Body\n"},
        {"imports block, empty line inside it, type line",
         "title: T\nimports:\n  - path: ./a.zuv\n\n    as: a\ntype: zuv\nother: 1", "Body\n",
         "---\ntitle: T\nother: 1\n---\nBody\n"},
        {"nothing left gives no fences", "imports:\n  - path: ./a.zuv\ntype: zuv\n", "Body\n",
         "Body\n"},
        {"empty body gives the fenced block alone", "title: T\n", "", "---\ntitle: T\n---\n"},
        {"indented type line stays", "meta:\n  type: zuv\n", "", "---\nmeta:\n  type: zuv\n---\n"},
        {"type with a comment stays", "type: zuv # note\n", "", "---\ntype: zuv # note\n---\n"},
        {"a double-quoted type value goes", "type: \"zuv\"\nx: 1\n", "", "---\nx: 1\n---\n"},
        {"a single-quoted type value goes", "x: 1\ntype: 'zuv'\n", "", "---\nx: 1\n---\n"},
        {"other type values stay", "type: report\n", "", "---\ntype: report\n---\n"},
        {"comments and blank lines between keys pass", "\na: 1\n\n# note\nb: 2\n\n", "B",
         "---\na: 1\n\n# note\nb: 2\n---\nB"},
        {"line ends normalised", "title: T\r\nimports:\r\n  - path: ./a.zuv\r\nz: 2\r\n", "",
         "---\ntitle: T\nz: 2\n---\n"},
        {"a key that only starts like imports stays", "importsx: 1\n", "",
         "---\nimportsx: 1\n---\n"},
        {"a key that begins with imports: stays", "imports:x: 1\nimports:y:\n  a: 1\n", "",
         "---\nimports:x: 1\nimports:y:\n  a: 1\n---\n"},
        {"imports then a TAB opens the block", "imports:\t[{path: ./a.zuv}]\nnext: 1\n", "",
         "---\nnext: 1\n---\n"},
        {"nested imports key stays", "meta:\n  imports: 1\n", "",
         "---\nmeta:\n  imports: 1\n---\n"},
        // Items at the key's own indentation belong to the block as well.
        {"block sequence at column 0",
         "title: T\nimports:\n- path: ./a.zuv\n  as: a\n- path: ./b.zuv\nnext: 2\n", "",
         "---\ntitle: T\nnext: 2\n---\n"},
        {"flow list on one line", "imports: [{path: ./a.zuv}]\nnext: 1\n", "",
         "---\nnext: 1\n---\n"},
        {"flow list over several lines",
         "imports: [\n{path: ./a.zuv},\n{path: ./b.zuv}\n]\nafter: 1\n", "",
         "---\nafter: 1\n---\n"},
        {"brackets in quoted scalars do not count",
         "imports: [{path: \"./a].zuv\"},\n{path: './b[''.zuv'}]\nz: 1\n", "", "---\nz: 1\n---\n"},
        {"brackets in comments do not count", "imports: [ # ]\n{path: ./a.zuv}\n]\nx: 1\n", "",
         "---\nx: 1\n---\n"},
        {"flow list opened on an indented line",
         "imports:\n  [{path: ./a.zuv},\n{path: ./b.zuv}]\ny: 1\n", "", "---\ny: 1\n---\n"},
        // White space that a value holds stays; trimming that changes no value
        // goes on as before.
        {"a kept block's final empty lines", "note: |+\n  a\n\n\n", "",
         "---\nnote: |+\n  a\n\n\n---\n"},
        {"a clipped block's final empty lines go", "note: |\n  a\n\n\n", "", "---\nnote: |\n  a\n---\n"},
        {"spaces ending a block's last line", "note: |\n  a  \n", "", "---\nnote: |\n  a  \n---\n"},
        {"a line of spaces ending a block", "note: |\n  a\n    \n", "", "---\nnote: |\n  a\n    \n---\n"},
        {"spaces after a block at a lower level go", "note: |\n  a\nb: 1   \n\n", "",
         "---\nnote: |\n  a\nb: 1\n---\n"},
        {"a no-break space ending a plain scalar", "x: a\u00A0\n", "", "---\nx: a\u00A0\n---\n"},
        {"a plain scalar of one no-break space", "x: \u00A0\n", "", "---\nx: \u00A0\n---\n"},
        {"a no-break space in a comment goes", "x: 1 # note\u00A0\n", "", "---\nx: 1 # note\n---\n"},
        {"an indented mapping keeps its first indentation", "\n  a: 1\n  b: 2\n", "",
         "---\n  a: 1\n  b: 2\n---\n"},
        {"one indented line is trimmed", "  a: 1\n", "", "---\na: 1\n---\n"},
        {"a '>' inside a value opens no block", "t: a > b\n\n", "", "---\nt: a > b\n---\n"},
        {"a kept block after the imports block", "imports:\n  - path: ./a.zuv\nnote: |+\n  a\n\n",
         "B", "---\nnote: |+\n  a\n\n---\nB"},
        {"a kept block under a key that holds a header's look-alike", "'|#': |+\n  a\n\n", "",
         "---\n'|#': |+\n  a\n\n---\n"},
        // What stays must read back as the values less the keys taken out;
        // where it does not, those values are written instead.
        {"an anchor on imports that nothing else uses",
         "imports: &i\n  - path: ./a.zuv\nx: 1\n", "", "---\nx: 1\n---\n"},
        {"comments alone after the imports", "imports:\n  - path: ./a.zuv\n# note\n", "",
         "---\n# note\n---\n"},
        {"an alias of an anchor on imports",
         "imports: &i\n  - path: ./a.zuv\n    as: a\nother: *i\n", "B",
         "---\nother:\n- path: ./a.zuv\n  as: a\n---\nB"},
        {"a key beginning with '-' after imports items in column 0",
         "imports:\n- path: ./a.zuv\n-x: 1\ntype: zuv\n", "", "---\n-x: 1\n---\n"},
        {"a type line inside a quoted scalar", "k: \"a\ntype: zuv\n  b\"\ntype: zuv\n", "",
         "---\nk: 'a type: zuv b'\n---\n"},
        {"an imports line inside a flow sequence", "[a,\nimports: b]\n", "",
         "---\n- a\n- imports: b\n---\n"},
    };
    // Rows are independent; a failing row names itself through `what`.
    for (const PassthroughCase& row : cases) {
        EXPECT_EQ(passed_through(row.frontmatter, row.body), row.expected) << row.what;
    }
}

// The frontmatter in front of a compiled text, as the lexer takes it.
std::string fenced_frontmatter(const std::string& output) {
    // The search starts at offset 3, so an empty frontmatter ("---\n---\n") finds the closing
    // fence at 3 and yields "".
    EXPECT_TRUE(output.starts_with("---\n")) << output;
    const std::size_t end = output.find("\n---\n", 3);
    EXPECT_NE(end, std::string::npos) << output;
    // The length end - 3 from offset 4 runs through the "\n" at `end`. For "---\nt: T\n---\n", end
    // is 8, giving "t: T\n" with its final line feed, as the lexer reads it. A missing closing
    // fence is recorded by the EXPECT above, and "" is returned so the caller goes on.
    return end == std::string::npos ? std::string() : output.substr(4, end - 3);
}

// Both roads put the frontmatter back in front of the text: passed through
// as written, or merged along the chain and written back. Either way it
// reads back as the values that went in.
TEST(PassthroughFrontmatter, ReadsBackAsTheValuesReadInOnBothRoads) {
    // Each value holds white space that trimming or re-quoting could lose: escaped no-break
    // spaces, kept line feeds, spaces at a line's end, a tab, a line separator. The last two are
    // keys that only begin with "imports:" and must survive.
    const char* sources[] = {
        "x: \"a\\u00A0\"\n",
        "x: \"\\u00A0\"\n",
        "x: a\u00A0\n",
        "m: \"a\\n\\n\"\n",
        "note: |+\n  a\n\n\n",
        "note: |\n  a  \n",
        "s: \"a \\nb\"\n",
        "s: \"a\\nb \"\n",
        "s: \"a\\n \\nb\"\n",
        "s: \"  \\nb\\n\\n\"\n",
        "s: \"x\\n\\t\"\n",
        "s: \"a\\u2028b\"\n",
        "\"imports:x\": 1\n",
        "imports:x:\n  a: 1\n",
    };
    for (const char* source : sources) {
        // The "t: T\n" line puts a key before the case's line, so the case's value is never the
        // first in the mapping.
        const std::string frontmatter = std::string("t: T\n") + source;
        auto expected = parse_frontmatter_yaml(frontmatter);
        ASSERT_TRUE(expected) << source;
        // `plain` takes the pass-through road, while `extending` merges along the chain to a base
        // that has no frontmatter and writes the values back.
        const VirtualModules plain = {{"main.zuv", "---\n" + frontmatter + "---\nBody\n"}};
        const VirtualModules extending = {
            {"main.zuv", "---\n" + frontmatter + "---\n@extends \"./base.zuv\"\n"},
            {"base.zuv", "Base\n"}};
        for (const VirtualModules& modules : {plain, extending}) {
            auto output = compile_virtual(modules, "main.zuv");
            ASSERT_TRUE(output) << error_message(output.error());
            const std::string text = fenced_frontmatter(markdown_of(*output));
            auto back = parse_frontmatter_yaml(text);
            ASSERT_TRUE(back) << text;
            // Parsed values are compared, not texts, because the written-back form may lay the
            // same values out differently.
            EXPECT_TRUE(*back == *expected) << source << "\nwritten:\n" << text;
        }
    }
}

// Reads a text as our reader does, but without the budgets of input: a
// frontmatter written in front of an output may be larger than any input.
struct AdmitAll final : YamlBuildGate {
    // Every node and every scalar length is admitted, so parse_yaml applies no budget. The
    // anchored rows below expand to well over a megabyte when written from values.
    bool admit_node() override { return true; }
    bool admit_scalar_bytes(std::size_t) override { return true; }
};

// What the text in front of an output must read back as: the values read
// in, less the `imports` key, which is never passed on.
YamlValue passed_on(const YamlValue& read_in) {
    // A frontmatter that is not a mapping, such as the flow-sequence row, is expected back
    // unchanged.
    const YamlMapping* entries = read_in.if_mapping();
    if (!entries) return read_in;
    YamlMapping kept;
    for (const YamlEntry& entry : *entries) {
        // Only a top-level key equal to the string "imports" is dropped. Keys like "imports:x" and
        // nested `imports` keys are kept with their values.
        if (!(entry.key == YamlValue("imports"))) kept.insert(entry.key, entry.value);
    }
    return YamlValue(std::move(kept));
}

// Three aliases of a long anchored scalar write it out four times, well past
// the size an input may have, beside the key that shows the value's fate.
std::string anchored_beside(const std::string& last) {
    // The anchor holds 300,000 bytes. Written from values, with the anchor and its three aliases
    // each spelled out, that is 1.2 million bytes against an input of about 300 KB.
    return "big: &x \"" + std::string(300'000, 'y') + "\"\nc: [*x, *x, *x]\n" + last;
}

// " \n" 262,143 times: 786 KB of input, written as a block of lines that
// gain their indentation (over 1 MiB).
std::string lines_of_one_space() {
    // Each iteration appends three characters, a space, a backslash and an "n": a space and an
    // escaped line feed inside the quoted scalar. 262,143 × 3 = 786,429 bytes.
    std::string text = "x: \"";
    for (int i = 0; i < 262'143; ++i) text += " \\n";
    return text + "\"\n";
}

struct ReadBackCase {
    const char* what;
    std::string frontmatter;
    // With false, only the plain road is checked, since an @extends child would not pass the
    // frontmatter on.
    bool extends_too;  // a frontmatter that is no mapping is not inherited
};

// Whatever the text in front of the output is (passed through as written, or
// written from the values), it reads back as the values read in.
TEST(PassthroughFrontmatter, ReadsBackAsTheValuesReadInWhateverTheirSize) {
    // Rows whose text is written from the values, or grows past any input size, so the read-back
    // must skip the input budgets.
    const ReadBackCase cases[] = {
        {"kept line feeds beside a long scalar written four times",
         anchored_beside("m: \"a\\n\\n\"\n"), true},
        {"a no-break space ending the last value, beside it",
         anchored_beside("x: \"a\\u00A0\"\n"), true},
        {"a value of one no-break space, beside it", anchored_beside("x: \"\\u00A0\"\n"), true},
        {"lines of one space written past the input size", lines_of_one_space(), true},
        {"an anchor on imports used by another key",
         "imports: &i\n  - path: ./lib.zuv\n    as: lib\nother: *i\n", true},
        {"an anchor redefined on imports", "a: &x 1\nimports: &x\n  - path: ./lib.zuv\nb: *x\n",
         true},
        {"a key beginning with '-' after imports items in column 0",
         "imports:\n- path: ./lib.zuv\n-x: 1\n", true},
        {"a type line inside a quoted scalar", "k: \"a\ntype: zuv\n  b\"\n", true},
        {"an imports line inside a flow sequence", "[a,\nimports: b]\n", false},
        {"a key holding '|#' before a kept block", "'|#': |+\n  a\n\n", true},
        {"a key holding '| #' before a kept block", "'x | #y': |+\n  a\n\n", true},
    };
    for (const ReadBackCase& row : cases) {
        auto read_in = parse_frontmatter_yaml(row.frontmatter);
        ASSERT_TRUE(read_in) << row.what << ": " << error_message(read_in.error());
        const YamlValue expected = passed_on(*read_in);
        // The plain road is always checked; the @extends road is added only when the frontmatter
        // can be inherited.
        std::vector<std::string> mains = {"---\n" + row.frontmatter + "---\nBody\n"};
        if (row.extends_too) {
            mains.push_back("---\n" + row.frontmatter + "---\n@extends \"./base.zuv\"\n");
        }
        for (const std::string& main : mains) {
            // base.zuv and lib.zuv are present in every compile, so the @extends target and the
            // imports rows' ./lib.zuv both exist.
            auto output = compile_virtual(
                {{"main.zuv", main}, {"base.zuv", "Base\n"}, {"lib.zuv", "Lib\n"}}, "main.zuv");
            ASSERT_TRUE(output) << row.what << ": " << error_message(output.error());
            const std::string text = fenced_frontmatter(markdown_of(*output));
            AdmitAll gate;
            // parse_yaml with AdmitAll is used instead of parse_frontmatter_yaml, because the
            // written text may be larger than any input may be.
            auto back = parse_yaml(text, gate);
            // A read failure is reported with the text's first 200 bytes, and the loop moves on to
            // the next road.
            if (!back) {
                ADD_FAILURE() << row.what << ": " << back.error().message << "\n"
                              << text.substr(0, 200);
                continue;
            }
            // Only the last 120 bytes are printed; std::min keeps the substr start at 0 or more
            // for shorter texts.
            EXPECT_TRUE(*back == expected)
                << row.what << "\nwritten (" << text.size() << " bytes), its end:\n"
                << text.substr(text.size() - std::min<std::size_t>(text.size(), 120));
        }
    }
}

// Tokenizes and parses under the name "t.zuv". Failures are recorded through EXPECT, with the
// parser's message, since a value-returning helper cannot use ASSERT.
Document parse(std::string_view text) {
    auto tokens = tokenize(text, "t.zuv");
    EXPECT_TRUE(tokens.has_value());
    auto document = parse_document(*tokens, "t.zuv", text);
    EXPECT_TRUE(document.has_value()) << error_message(document.error());
    return std::move(*document);
}

// has_message_blocks is asked about a single top-level node. A @message anywhere under @if,
// @elseif, @else, @for or @block counts, but one inside @define does not.
TEST(MessagesMode, DecidedByMessageBlocksOutsideDefines) {
    const std::pair<const char*, bool> cases[] = {
        {"@message system:\nx\n@end\n", true},
        {"@if a:\n@message user:\nx\n@end\n@end\n", true},
        {"@if a:\nx\n@elseif b:\n@message user:\nx\n@end\n@end\n", true},
        {"@if a:\nx\n@else:\n@message user:\nx\n@end\n@end\n", true},
        {"@for i in items:\n@message user:\n{{ i }}\n@end\n@end\n", true},
        {"@block b:\n@message user:\nx\n@end\n@end\n", true},
        {"@define f():\n@message user:\nx\n@end\n@end\n", false},
        {"@if a:\nplain\n@end\n", false},
    };
    for (const auto& [text, messages] : cases) {
        const Document document = parse(text);
        // Each text must parse to exactly one top-level node, so body[0] is the block under test.
        ASSERT_EQ(document.body.size(), 1u) << text;
        EXPECT_EQ(has_message_blocks(document.body[0]), messages) << text;
    }
}

TEST(MessagesMode, CompilesToMessagesWithoutAMap) {
    // `a` is true so the @if branch renders, and `title` comes from the frontmatter.
    const ValueObject vars{{"a", Value::boolean(true)}};
    const VirtualModules modules = {
        {"main.zuv",
         "---\ntitle: T\n---\n\n@if a:\n@message system:\nYou are {{ title }}.\n@end\n@end\n"}};
    // These are the options that give a map with sources content in PrefixShiftsGeneratedLines, so
    // a map was asked for here.
    auto output =
        compile_virtual(modules, "main.zuv", vars, CompileOptions{std::nullopt, true, true});
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    // The output is a list of messages, not a string. The frontmatter and the leading blank line
    // appear nowhere, and only the message text is rendered.
    EXPECT_EQ(std::get<std::vector<Message>>(output->body),
              (std::vector<Message>{{"system", "You are T."}}));
    // Though a map was asked for, messages mode produces none and adds the warning below instead.
    EXPECT_FALSE(output->source_map.has_value());
    EXPECT_EQ(output->warnings,
              (std::vector<std::string>{"source maps are not supported for messages-mode templates "
                                        "(@message blocks); no source map will be generated"}));

    // A @message inside a @define that is never called does not switch the mode, so the output is
    // markdown.
    auto in_define = compile_virtual(
        {{"main.zuv", "@define f():\n@message user:\nx\n@end\n@end\nplain\n"}}, "main.zuv");
    ASSERT_TRUE(in_define.has_value()) << error_message(in_define.error());
    EXPECT_EQ(markdown_of(*in_define), "plain\n");
}

TEST(SourceMaps, PrefixShiftsGeneratedLines) {
    auto output = compile_virtual({{"main.zuv", "---\ntitle: T\n---\nHello\n"}}, "main.zuv", {},
                                  CompileOptions{std::nullopt, true, true});
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    // The frontmatter is written back in front of the body, so "Hello" moves to the fourth output
    // line.
    EXPECT_EQ(markdown_of(*output), "---\ntitle: T\n---\nHello\n");
    ASSERT_TRUE(output->source_map.has_value());
    EXPECT_EQ(output->source_map->mappings, ";;;AAGA");
    EXPECT_EQ(output->source_map->sources, (std::vector<std::string>{"main.zuv"}));
    // sources_content holds the module's whole text, fences included.
    ASSERT_TRUE(output->source_map->sources_content.has_value());
    EXPECT_EQ(*(*output->source_map->sources_content)[0], "---\ntitle: T\n---\nHello\n");
}

TEST(SourceMaps, ImportedBodiesMapToTheirModule) {
    auto output = compile_virtual(
        {{"main.zuv", "@import \"./lib.zuv\" as lib\n@include lib\n"}, {"lib.zuv", "Lib text\n"}},
        "main.zuv", {}, CompileOptions{std::nullopt, true, false});
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    ASSERT_TRUE(output->source_map.has_value());
    EXPECT_EQ(output->source_map->sources, (std::vector<std::string>{"main.zuv", "lib.zuv"}));
    // With the third option false, no sources content is attached.
    EXPECT_FALSE(output->source_map->sources_content.has_value());
    EXPECT_EQ(output->source_map->mappings, "ACAA");
}

// Two blocks of la + 1 and lb + 1 bytes, rendered as separate segments.
Result<CompileOutput> compile_two_segments(std::size_t la, std::size_t lb) {
    // Each block renders its value plus "\n", so the segments take la + 1 and lb + 1 bytes.
    const ValueObject vars{{"a", Value::string(std::string(la, 'a'))},
                           {"b", Value::string(std::string(lb, 'b'))}};
    return compile_virtual(
        {{"main.zuv", "@extends \"./base.zuv\"\n"},
         {"base.zuv", "@block one:\n{{ a }}\n@end\n@block two:\n{{ b }}\n@end\n"}},
        "main.zuv", vars, CompileOptions{std::nullopt, true, false});
}

TEST(SourceMaps, ExtendsSegmentsShareTheOutputLimit) {
    // Each segment is half + 1 bytes, so two make MAX_OUTPUT_BYTES exactly: with the limit of
    // 52,428,800 in the message below, 26,214,400 each.
    constexpr std::size_t half = MAX_OUTPUT_BYTES / 2 - 1;
    auto exact = compile_two_segments(half, half);
    ASSERT_TRUE(exact.has_value()) << error_message(exact.error());
    EXPECT_EQ(markdown_of(*exact).size(), MAX_OUTPUT_BYTES);

    // One more byte in the second segment gives 52,428,801. Each segment alone stays under the
    // limit, so only a total across segments can reject it.
    auto over = compile_two_segments(half, half + 1);
    ASSERT_FALSE(over.has_value());
    // A resource-limit error carries no span.
    expect_error(over.error(), ErrorKind::ResourceLimit,
                 "resource limit exceeded: output exceeds maximum size of 52428800 bytes",
                 std::nullopt);
}

TEST(EntryPop, AnErrorOfTheCompileWins) {
    // A failed compile's own error kind (Export) is returned rather than one raised by the
    // check_entry_pop check.
    const Result<int> failed = std::unexpected(make_error(ErrorKind::Export, "x"));
    EXPECT_EQ(check_entry_pop(failed, std::string("other"), "<source>").error().kind,
              ErrorKind::Export);
    // Given a successful result, the same string arguments yield a Syntax error.
    EXPECT_EQ(check_entry_pop(Result<int>(1), std::string("other"), "<source>").error().kind,
              ErrorKind::Syntax);
}

}  // namespace
}  // namespace zuv
