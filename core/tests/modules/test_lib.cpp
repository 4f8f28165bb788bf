// The core API: compilations from a source text, a file and a virtual map,
// the check gates, scan_imports and the canonical compile-result JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compile_helpers.hpp"
#include "lib.hpp"

namespace zuv {
namespace {

using namespace zuv::test;

// Asks for a source map. FromACompilation shows that a map produced with these options carries
// sourcesContent.
const CompileOptions WITH_MAP{std::nullopt, true, true};

// Base directory for source texts that import nothing from disk.
std::string cwd() {
    return std::filesystem::current_path().string();
}

// ---- Files ------------------------------------------------------------------

class CoreApiFiles : public test::ProjectDir {};

// a.zuv's own import ./sub/b.zuv resolves against a.zuv's directory. Dependencies are absolute
// paths, with the deeper module, b, first.
TEST_F(CoreApiFiles, SourceTextImportsFromTheBaseDirectory) {
    write("a.zuv", "@import \"./sub/b.zuv\" as b\nA {{ b.name() }}\n");
    write("sub/b.zuv", "@define name():\nB\n@end\n");
    Warnings warnings;
    auto output =
        compile_source("@import \"./a.zuv\" as a\n@include a\n", root_.string(), {}, {}, warnings);
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    EXPECT_EQ(markdown_of(*output), "A B\n");
    EXPECT_EQ(output->dependencies, (std::vector<std::string>{path("sub/b.zuv"), path("a.zuv")}));
}

// The base directory is sub, yet the names are relative to the project root: input.zuv for the
// source text and sub/lib.zuv for the import.
TEST_F(CoreApiFiles, SourceMapNamesAreRelativeToTheProjectRoot) {
    write("sub/lib.zuv", "@define greet(n):\nHi {{ n }}\n@end\nLib body\n");
    Warnings warnings;
    auto output = compile_source(
        "---\nt: 1\n---\n@import \"./lib.zuv\" as lib\n{{ lib.greet(\"A\") }}\n@include lib\n",
        path("sub"), {}, WITH_MAP, warnings);
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    EXPECT_EQ(markdown_of(*output), "---\nt: 1\n---\nHi A\nLib body\n");
    ASSERT_TRUE(output->source_map.has_value());
    EXPECT_EQ(output->source_map->sources, (std::vector<std::string>{"input.zuv", "sub/lib.zuv"}));
    // The output's first three lines are the frontmatter fence and t: 1, which map to nothing, so
    // the mappings start with three empty lines.
    EXPECT_TRUE(output->source_map->mappings.starts_with(";;;")) << output->source_map->mappings;
}

TEST_F(CoreApiFiles, EntryFile) {
    // A .md entry is compiled because its frontmatter says type: zuv. The type and imports keys
    // are dropped from the output, and ../lib.zuv resolves from docs/.
    const std::string entry =
        write("docs/page.md",
              "---\ntitle: P\ntype: zuv\nimports:\n  - path: ../lib.zuv\n---\n{{ x() }}\n");
    write("lib.zuv", "@define x():\nfrom lib\n@end\n");
    Warnings warnings;
    auto output = compile_path(entry, {}, {}, warnings);
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    EXPECT_EQ(markdown_of(*output), "---\ntitle: P\n---\nfrom lib\n");
    EXPECT_EQ(output->dependencies, (std::vector<std::string>{path("lib.zuv")}));

    Warnings more;
    // A .md file with no such frontmatter fails as NotZuv and is named by its full path.
    auto not_module = compile_path(write("notes.md", "# notes\n"), {}, {}, more);
    ASSERT_FALSE(not_module.has_value());
    expect_error(not_module.error(), ErrorKind::NotZuv, "not an ZUV file: " + path("notes.md"),
                 std::nullopt);
}

TEST_F(CoreApiFiles, ImportsStayInsideTheProject) {
    // .zuvroot marks proj as the project directory that imports may not leave.
    write("proj/.zuvroot", "");
    write("outside.zuv", "x\n");
    const std::string text = "@import \"../../outside.zuv\" as o\n";
    Warnings warnings;
    auto output = compile_source(text, path("proj/sub"), {}, {}, warnings);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind, ErrorKind::Io);  // the base directory does not exist

    // Creating a file creates proj/sub, so the second compile gets past the base directory.
    // ../../outside.zuv then resolves to the test root's outside.zuv, outside proj, and is
    // refused.
    write("proj/sub/keep", "");
    auto escaped = compile_source(text, path("proj/sub"), {}, {}, warnings);
    ASSERT_FALSE(escaped.has_value());
    expect_error(escaped.error(), ErrorKind::Import,
                 "import error: import path escapes project directory: \"../../outside.zuv\"",
                 std::nullopt);
}

TEST_F(CoreApiFiles, CheckGates) {
    const std::string entry = write("ok.zuv", "Hello {{ name }}\n");
    const ValueObject vars{{"name", Value::string("Ada")}};
    Warnings warnings;
    Resolver by_path = new_fs_resolver();
    // On success check_path yields the rendered markdown as a string alternative.
    auto checked = check_path(by_path, entry, vars, warnings);
    ASSERT_TRUE(checked.has_value()) << error_message(checked.error());
    EXPECT_EQ(std::get<std::string>(*checked), "Hello Ada\n");

    Resolver by_source = new_fs_resolver();
    // A source text is named <source>. The span starts at offset 6, just past the 6 bytes of
    // "Hello ".
    auto failed = check_source(by_source, "Hello {{ missing }}\n", root_.string(), {}, warnings);
    ASSERT_FALSE(failed.has_value());
    expect_error(failed.error(), ErrorKind::UndefinedVar, "undefined variable 'missing'",
                 ExpectedSpan{6, 7, "<source>"});

    Resolver virtual_resolver = new_virtual_resolver({{"e.zuv", "x\n"}});
    auto missing = check_key(virtual_resolver, "missing.zuv", {}, warnings);
    ASSERT_FALSE(missing.has_value());
    expect_error(missing.error(), ErrorKind::ModuleNotFound,
                 "module 'missing.zuv' is not in the virtual module map", std::nullopt);
}

// Paths that are not valid UTF-8: `d` links to `d\xFF`, beside which lies its
// twin `d\xEF\xBF\xBD`, named by the lossy text of that name; `entry` links
// to the root `r\xFF` with its own twin. Every road that would have read a
// twin by that text refuses the path instead.
class NotUtf8Files : public test::ProjectDir {
protected:
    void SetUp() override {
        ProjectDir::SetUp();
        // Each name gets the same layout twice: once under the byte \xFF and once under LOSSY. The
        // texts differ, "A" and "TWIN", so reading the twin would show.
        for (const auto& [name, text] : {std::pair{"\xFF", "A\n"}, std::pair{LOSSY, "TWIN\n"}}) {
            write("d" + std::string(name) + "/a.zuv", text);
            write("r" + std::string(name) + "/.zuvroot", "");
            write("r" + std::string(name) + "/main.zuv", text);
            write("r" + std::string(name) + "/sub/a.zuv", text);
        }
        // d and entry are symlinks to the names holding \xFF, so paths written through them look
        // valid until resolved.
        std::filesystem::create_directory_symlink(root_ / "d\xFF", root_ / "d");
        std::filesystem::create_directory_symlink(root_ / "r\xFF", root_ / "entry");
    }
    static constexpr const char* LOSSY = "\xEF\xBF\xBD";
};

// The error shows the path in its lossy spelling and is the same for every road below.
const std::string NOT_UTF8_IMPORT = "path is not valid UTF-8: d\xEF\xBF\xBD/a.zuv";

struct NotUtf8Road {
    const char* what;
    std::string entry_text;
};

// Each entry text reaches ./d/a.zuv by a different directive: plain import, include of an import,
// frontmatter import, or @extends.
const NotUtf8Road NOT_UTF8_ROADS[] = {
    {"@import", "@import \"./d/a.zuv\"\n{{ prompt }}\n"},
    {"@include of an import", "@import \"./d/a.zuv\" as a\n@include a\n"},
    {"frontmatter imports", "---\nimports:\n  - path: ./d/a.zuv\n---\n{{ prompt }}\n"},
    {"@extends parent", "@extends \"./d/a.zuv\"\n"},
};

TEST_F(NotUtf8Files, ImportsFromAFileAndFromASourceText) {
    for (const NotUtf8Road& road : NOT_UTF8_ROADS) {
        SCOPED_TRACE(road.what);
        Warnings warnings;
        auto from_file = compile_path(write("main.zuv", road.entry_text), {}, {}, warnings);
        ASSERT_FALSE(from_file.has_value()) << markdown_of(*from_file);
        expect_error(from_file.error(), ErrorKind::Io, NOT_UTF8_IMPORT, std::nullopt);
        // The same entry text compiled from a source with the test root as base directory must
        // fail the same way.
        auto from_source = compile_source(road.entry_text, root_.string(), {}, {}, warnings);
        ASSERT_FALSE(from_source.has_value()) << markdown_of(*from_source);
        expect_error(from_source.error(), ErrorKind::Io, NOT_UTF8_IMPORT, std::nullopt);
    }
}

TEST_F(NotUtf8Files, EntryFileAndBaseDirectory) {
    Warnings warnings;
    // The error names only main.zuv, not the directory whose name holds \xFF.
    auto entry = compile_path(path("entry/main.zuv"), {}, {}, warnings);
    ASSERT_FALSE(entry.has_value()) << markdown_of(*entry);
    expect_error(entry.error(), ErrorKind::Io, "path is not valid UTF-8: main.zuv",
                 std::nullopt);
    Resolver resolver = new_fs_resolver();
    auto checked = check_path(resolver, path("entry/main.zuv"), {}, warnings);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().detail, "path is not valid UTF-8: main.zuv");

    // The base directory itself resolves through the symlink, and the error names only its last
    // part, sub.
    auto based =
        compile_source("@import \"./a.zuv\"\n{{ prompt }}\n", path("entry/sub"), {}, {}, warnings);
    ASSERT_FALSE(based.has_value()) << markdown_of(*based);
    expect_error(based.error(), ErrorKind::Io, "path is not valid UTF-8: sub", std::nullopt);
}

TEST(CoreApi, SourceSizeLimit) {
    Warnings warnings;
    // 10,485,760 bytes, the limit given in the refusal message below.
    const std::string exact(MAX_SOURCE_BYTES, 'x');
    auto accepted = compile_source(exact, cwd(), {}, {}, warnings);
    ASSERT_TRUE(accepted.has_value()) << error_message(accepted.error());
    // An exact-size source is accepted, and its output is one byte longer than the input: a
    // trailing newline.
    EXPECT_EQ(markdown_of(*accepted).size(), MAX_SOURCE_BYTES + 1);

    auto refused = compile_source(exact + "x", cwd(), {}, {}, warnings);
    ASSERT_FALSE(refused.has_value());
    expect_error(
        refused.error(), ErrorKind::ResourceLimit,
        "resource limit exceeded: file too large (10485761 bytes, max 10485760 bytes): <source>",
        std::nullopt);
}

TEST(CoreApi, MissingBaseDirectory) {
    Warnings warnings;
    auto output = compile_source("x", "/nonexistent-zuv-dir", {}, {}, warnings);
    ASSERT_FALSE(output.has_value());
    expect_error(output.error(), ErrorKind::Io,
                 "cannot resolve path /nonexistent-zuv-dir: file not found: /nonexistent-zuv-dir",
                 std::nullopt);
}

// The entry key keeps its double slash, ./lib.zuv resolves from it to dir/lib.zuv, and the
// dependency is listed in that normal form.
TEST(CoreApi, VirtualEntryKeyAsWritten) {
    auto output = compile_virtual(
        {{"dir//main.zuv", "@import \"./lib.zuv\" as l\n@include l\n"}, {"dir/lib.zuv", "lib\n"}},
        "dir//main.zuv");
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    EXPECT_EQ(markdown_of(*output), "lib\n");
    EXPECT_EQ(output->dependencies, (std::vector<std::string>{"dir/lib.zuv"}));
}

// ---- Errors located outside the entry -------------------------------------------

// The entry key is kept as written, so another key can share its display
// name (a/main.zuv for a//main.zuv): the mark goes by the module, not by that
// name.
struct LocatedCase {
    const char* what;
    VirtualModules modules;
    std::string entry;
    // The display name expected on the error's span; it is a/main.zuv even when the error lies in
    // the entry a//main.zuv.
    std::string source_name;  // of the error's span
    // True when the error lies in a module other than the entry, whatever the names of the two
    // modules.
    bool outside_entry;
};

// In each row the entry a//main.zuv and the module a/main.zuv share one display name, so only
// outside_entry tells them apart.
const LocatedCase LOCATED_CASES[] = {
    {"in the entry",
     {{"a//main.zuv", "@import \"./main.zuv\"\n{{ nope }}\n"}, {"a/main.zuv", "x\n"}},
     "a//main.zuv", "a/main.zuv", false},
    {"in an imported module",
     {{"a//main.zuv", "@import \"./main.zuv\"\n"}, {"a/main.zuv", "x\n{{ nope }}\n"}},
     "a//main.zuv", "a/main.zuv", true},
    {"in an @extends parent",
     {{"a//main.zuv", "@extends \"./main.zuv\"\n@block b:\nB\n@end\n"},
      {"a/main.zuv", "\n{{ nope }}\n@block b:\n@end\n"}},
     "a//main.zuv", "a/main.zuv", true},
    {"in an @extends parent, messages mode",
     {{"a//main.zuv", "@extends \"./main.zuv\"\n@block b:\n@message u:\nB\n@end\n@end\n"},
      {"a/main.zuv", "\nstray\n@block b:\n@end\n"}},
     "a//main.zuv", "a/main.zuv", true},
    {"in a block of the extending entry",
     {{"a//main.zuv", "@extends \"./main.zuv\"\n@block b:\n{{ nope }}\n@end\n"},
      {"a/main.zuv", "@block b:\n@end\n"}},
     "a//main.zuv", "a/main.zuv", false},
};

TEST(CoreApi, ErrorsOutsideTheEntryAreMarked) {
    for (const LocatedCase& row : LOCATED_CASES) {
        SCOPED_TRACE(row.what);
        auto output = compile_virtual(row.modules, row.entry);
        ASSERT_FALSE(output.has_value());
        // Every row must carry a span with a source, or the name and flag checks would mean
        // nothing.
        ASSERT_TRUE(output.error().span && output.error().span->source);
        EXPECT_EQ(output.error().span->source->name, row.source_name);
        EXPECT_EQ(output.error().outside_entry, row.outside_entry);
    }
}

TEST_F(CoreApiFiles, ErrorsOutsideASourceTextAreMarked) {
    write("lib.zuv", "x\n{{ nope }}\n");
    Warnings warnings;
    auto imported = compile_source("@import \"./lib.zuv\"\n", root_.string(), {}, {}, warnings);
    ASSERT_FALSE(imported.has_value());
    ASSERT_TRUE(imported.error().span.has_value());
    EXPECT_TRUE(imported.error().outside_entry);
    auto own = compile_source("{{ nope }}\n", root_.string(), {}, {}, warnings);
    ASSERT_FALSE(own.has_value());
    ASSERT_TRUE(own.error().span.has_value());
    EXPECT_FALSE(own.error().outside_entry);
    // Errors of no compilation are never marked.
    auto scanned = scan_imports("{{ x\n");
    ASSERT_FALSE(scanned.has_value());
    ASSERT_TRUE(scanned.error().span.has_value());
    EXPECT_FALSE(scanned.error().outside_entry);
}

// ---- scan_imports ----------------------------------------------------------------

TEST(ScanImports, PathsInOrderOfFirstAppearance) {
    struct Case {
        const char* what;
        std::string source;
        std::vector<std::string> paths;
    };
    // Builds a frontmatter with exactly 256 imports entries, ./m0.zuv to ./m255.zuv, and leaves
    // the closing fence off so an extra entry can be appended.
    std::string many_imports = "---\nimports:\n";
    for (int i = 0; i < 256; ++i) many_imports += "  - path: ./m" + std::to_string(i) + ".zuv\n";
    // Paths come in the order extends, frontmatter, body. A repeat such as ./a.zuv is dropped,
    // paths are kept as written without normalizing, and @export name adds nothing since it has no
    // path.
    const Case cases[] = {
        {"extends, frontmatter, body; repeats dropped",
         "---\nimports:\n  - path: ./a.zuv\n---\n@extends \"./base.zuv\"\n@import \"./a.zuv\" as "
         "a\n@import \"./b.zuv\"\n",
         {"./base.zuv", "./a.zuv", "./b.zuv"}},
        {"every top-level form, paths as written",
         "@import { f } from \"lib.zuv\"\n@export g from \"./a/../g.zuv\"\n@export * from "
         "\"./w.zuv\"\n@export name\n",
         {"lib.zuv", "./a/../g.zuv", "./w.zuv"}},
        {"nested imports are not examined",
         "@if x:\n@import \"./inner.zuv\"\n@end\n@import \"./top.zuv\"\n",
         {"./top.zuv"}},
        {"invalid YAML still gives the body's paths",
         "---\nkey: [unclosed\n---\n@import \"./x.zuv\"\n",
         {"./x.zuv"}},
        {"a malformed imports entry adds nothing",
         "---\nimports:\n  - as: x\n---\n@import \"./x.zuv\"\n",
         {"./x.zuv"}},
        {"the extends key is not read", "---\nextends: ./x.zuv\n---\nbody\n", {}},
    };
    for (const Case& row : cases) {
        auto paths = scan_imports(row.source);
        ASSERT_TRUE(paths.has_value()) << row.what << ": " << error_message(paths.error());
        EXPECT_EQ(*paths, row.paths) << row.what;
    }

    // 256 entries is the most allowed; one more fails below.
    auto full = scan_imports(many_imports + "---\n");
    ASSERT_TRUE(full.has_value()) << error_message(full.error());
    EXPECT_EQ(full->size(), 256u);

    auto too_many = scan_imports(many_imports + "  - path: ./extra.zuv\n---\n");
    ASSERT_FALSE(too_many.has_value());
    expect_error(too_many.error(), ErrorKind::ResourceLimit,
                 "resource limit exceeded: imports exceeds maximum of 256 entries (in frontmatter)",
                 std::nullopt);
    // The frontmatter is 3 bytes of "k: ", the 1,048,576 x's and a newline, 1,048,580 in all, four
    // over the limit.
    auto too_large = scan_imports("---\nk: " + std::string(MAX_FRONTMATTER_BYTES, 'x') + "\n---\n");
    ASSERT_FALSE(too_large.has_value());
    expect_error(
        too_large.error(), ErrorKind::ResourceLimit,
        "resource limit exceeded: frontmatter too large (1048580 bytes, max 1048576 bytes)",
        std::nullopt);
    const std::string broken = "x\n@bogus\n";
    auto syntax = scan_imports(broken);
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().kind, ErrorKind::Syntax);
    ASSERT_TRUE(syntax.error().span.has_value());
    // Offset 2 is the start of @bogus, just past "x\n".
    EXPECT_EQ(syntax.error().span->offset, 2u);
}

// ---- Canonical JSON -------------------------------------------------------------

TEST(CanonicalJson, Markdown) {
    // Fields in order: body, no source map, warnings, and dependencies.
    CompileOutput output{OutputBody(std::string("Hi \"x\"\n\x7f/\xc3\xa9\\\x01")),
                         std::nullopt,
                         {"w\x01", "tab\there", "del\x7f"},
                         {"b.zuv", "a.zuv"}};
    EXPECT_EQ(to_canonical_json(output),
              "{\"dependencies\":[\"b.zuv\",\"a.zuv\"],\"kind\":\"markdown\","
              "\"output\":\"Hi \\\"x\\\"\\n\x7f/\xc3\xa9\\\\\\u0001\","
              "\"warnings\":[\"w\\\\u0001\",\"tab\\there\",\"del\\\\u007F\"]}");
}

TEST(CanonicalJson, Messages) {
    CompileOutput output{OutputBody(std::vector<Message>{{" user ", "Hello"}, {"system", "a\nb"}}),
                         std::nullopt,
                         {},
                         {}};
    // The role keeps its surrounding spaces, each message writes content before role, and a
    // missing source map leaves out the sourceMap key.
    EXPECT_EQ(to_canonical_json(output),
              "{\"dependencies\":[],\"kind\":\"messages\",\"messages\":[{\"content\":\"Hello\","
              "\"role\":\" user \"},{\"content\":\"a\\nb\",\"role\":\"system\"}],\"warnings\":[]}");
}

TEST(CanonicalJson, SourceMapMembersInByteOrder) {
    SourceMap map;
    map.sources = {"input.zuv", "lib.zuv"};
    map.sources_content = std::vector<SharedText>{share_text("x\n"), share_text("\"y\"")};
    map.mappings = "AAAA;AACA";
    CompileOutput output{OutputBody(std::string("x\n")), map, {}, {"lib.zuv"}};
    // Inside sourceMap the keys also go in byte order, and names is always written, empty here.
    EXPECT_EQ(to_canonical_json(output),
              "{\"dependencies\":[\"lib.zuv\"],\"kind\":\"markdown\",\"output\":\"x\\n\","
              "\"sourceMap\":{\"mappings\":\"AAAA;AACA\",\"names\":[],\"sources\":[\"input.zuv\","
              "\"lib.zuv\"],"
              "\"sourcesContent\":[\"x\\n\",\"\\\"y\\\"\"],\"version\":3},\"warnings\":[]}");

    // With sourcesContent removed its key disappears, and the new file key, first in byte order,
    // appears.
    output.source_map->sources_content.reset();
    output.source_map->file = "out.md";
    EXPECT_EQ(to_canonical_json(output),
              "{\"dependencies\":[\"lib.zuv\"],\"kind\":\"markdown\",\"output\":\"x\\n\","
              "\"sourceMap\":{\"file\":\"out.md\",\"mappings\":\"AAAA;AACA\",\"names\":[],"
              "\"sources\":[\"input.zuv\",\"lib.zuv\"],\"version\":3},\"warnings\":[]}");
}

TEST(CanonicalJson, FromACompilation) {
    Warnings warnings;
    auto mapped = compile_source("Hi\n", cwd(), {}, WITH_MAP, warnings);
    ASSERT_TRUE(mapped.has_value()) << error_message(mapped.error());
    EXPECT_EQ(to_canonical_json(*mapped),
              "{\"dependencies\":[],\"kind\":\"markdown\",\"output\":\"Hi\\n\",\"sourceMap\":{"
              "\"mappings\":\"AAAA\",\"names\":[],\"sources\":[\"input.zuv\"],\"sourcesContent\":["
              "\"Hi\\n\"],"
              "\"version\":3},\"warnings\":[]}");
    Warnings none;
    auto plain = compile_source("Hi\n", cwd(), {}, {}, none);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(to_canonical_json(*plain),
              "{\"dependencies\":[],\"kind\":\"markdown\",\"output\":\"Hi\\n\",\"warnings\":[]}");
}

// The example of the README demo, against its expected output beside it.
TEST(Examples, SupportAgent) {
    // Located relative to this source file, so the test does not depend on the working directory.
    const std::filesystem::path examples =
        std::filesystem::path(__FILE__).parent_path() / "../../../examples";
    const std::filesystem::path entry = std::filesystem::canonical(examples / "support_agent.zuv");
    std::ifstream expected_file(examples / "support_agent.expected.md", std::ios::binary);
    // Read in binary so the expected text keeps its bytes exactly.
    const std::string expected((std::istreambuf_iterator<char>(expected_file)), {});

    const ValueObject customer{{"name", Value::string("Ada")}, {"plan", Value::string("pro")}};
    const auto ticket = [](double id, const char* title) {
        return Value::object(
            ValueObject{{"id", Value::number(id)}, {"title", Value::string(title)}});
    };
    const ValueObject vars{
        {"customer", Value::object(customer)},
        {"tickets", Value::array(ValueArray{ticket(101, "Cannot export invoices"),
                                            ticket(102, "Two-factor codes arrive late")})}};
    Warnings warnings;
    auto output = compile_path(entry.string(), vars, {}, warnings);
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    EXPECT_EQ(markdown_of(*output), expected);
    EXPECT_TRUE(output->warnings.empty());
    // The example pulls in two other modules, and the run must raise no warnings.
    EXPECT_EQ(output->dependencies.size(), 2u);
}

}  // namespace
}  // namespace zuv
