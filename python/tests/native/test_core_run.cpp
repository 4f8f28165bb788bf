// The lock-free steps of the module functions, without an interpreter: the
// canonical compile value against the canonical text, the base directory and
// path texts, the entry lookup of lint_virtual, and the second read of
// lint_file with its gate.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core_run.hpp"

namespace zuv::py {
namespace {

namespace fs = std::filesystem;

// ---- The canonical value writes what to_canonical_json writes ---------------

struct CanonicalCase {
    // Label that also becomes the test name.
    const char* what;
    // Module key to source text, compiled with "main.zuv" as the entry.
    VirtualModules modules;
    // By the case labels, the second field asks for a source map and the third for its sources
    // content.
    CompileOptions options;
};

class CanonicalValue : public testing::TestWithParam<CanonicalCase> {};

// Compiles once and checks that the JSON text built from canonical_compile_value equals
// to_canonical_json of the same output, byte for byte. The expected text is taken before the
// output is moved into compile_fields.
TEST_P(CanonicalValue, WritesTheCanonicalText) {
    const CanonicalCase& row = GetParam();
    auto output = compile_virtual_output(row.modules, "main.zuv", {}, row.options);
    // Stops before dereferencing a failed compile, printing its message.
    ASSERT_TRUE(output.has_value()) << error_message(output.error());
    const std::string expected = to_canonical_json(*output);
    EXPECT_EQ(json::to_text(canonical_compile_value(compile_fields(std::move(*output)))), expected);
}

// One function, greet, used as the imported library by several cases.
const char* const LIB = "@define greet(n):\nHello, {{ n }}!\n@end\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalValue,
    testing::Values(
        CanonicalCase{"markdown with frontmatter",
                      {{"main.zuv", "---\nt: x\n---\n# {{ t }}\n"}},
                      {}},
        CanonicalCase{"messages",
                      {{"main.zuv", "@message system:\nA\n@end\n@message user:\nB\n@end\n"}},
                      {}},
        CanonicalCase{"dependencies in loading order",
                      {{"main.zuv", "@import \"./a.zuv\" as a\n{{ a.greet(\"x\") }}\n"},
                       {"a.zuv", "@import \"./b.zuv\" as b\n@export greet from \"./b.zuv\"\n"},
                       {"b.zuv", LIB}},
                      {}},
        CanonicalCase{"source map with sources content",
                      {{"main.zuv", "@import \"./b.zuv\" as b\n{{ b.greet(\"y\") }}\n"},
                       {"b.zuv", LIB}},
                      {std::nullopt, true, true}},
        CanonicalCase{"source map without sources content", {{"main.zuv", "plain\n"}},
                      {std::nullopt, true, false}},
        CanonicalCase{"warning of an empty include",
                      {{"main.zuv", "@import \"./e.zuv\" as e\n@include e\n"},
                       {"e.zuv", "@define f():\nx\n@end\n"}},
                      {}},
        CanonicalCase{"messages with a source map asked for",
                      {{"main.zuv", "@message user:\nhi\n@end\n"}}, {std::nullopt, true, false}}),
    [](const auto& info) {
        // Test names accept only letters, digits and underscores, so every other character becomes
        // '_'; "markdown with frontmatter" turns into markdown_with_frontmatter.
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Control bytes go into the output and the dependency, and a carriage return and a non-ASCII
// character go into the warning. Only the warning is escaped before JSON encoding.
TEST(CanonicalValue, EscapesOnlyTheWarnings) {
    CompileOutput output{std::string("out\x01put\n"), std::nullopt,
                         {"bad\rwarning\xE2\x80\xAE"}, {"dep\x02"}};
    const std::string expected = to_canonical_json(output);
    const std::string written =
        json::to_text(canonical_compile_value(compile_fields(std::move(output))));
    EXPECT_EQ(written, expected);
    EXPECT_NE(written.find("bad\\\\u000Dwarning\\\\u202E"), std::string::npos) << written;
    // The output's control byte gets only the single JSON escape.
    EXPECT_NE(written.find("out\\u0001put"), std::string::npos) << written;
}

// ---- Temporary directories --------------------------------------------------

class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place, hence the writable pattern buffer. An empty .zuvroot
    // marker is written in the new directory.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zuv-core-run-XXXXXX").string();
        root_ = fs::path(::mkdtemp(pattern.data()));
        std::ofstream(root_ / ".zuvroot").flush();
    }
    ~TempDir() {
        // Errors are swallowed so the destructor never throws during cleanup.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }
    // Writes in binary mode, truncating any earlier content, and returns the full path. The stream
    // is a temporary, so the file is closed at the end of the statement, before the path is
    // returned.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << text;
        return (root_ / name).string();
    }

private:
    fs::path root_;
};

// ---- Base directory and path texts -----------------------------------------

TEST(ResolveBaseDir, AbsentIsTheCurrentDirectoryAsItStands) {
    // With no path given, the result is the current directory exactly as fs::current_path reports
    // it.
    auto dir = resolve_base_dir(std::nullopt);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, fs::current_path().string());
}

TEST(ResolveBaseDir, GivenIsCanonicalised) {
    TempDir temp;
    fs::create_directory(temp.root() / "real");
    fs::create_directory_symlink(temp.root() / "real", temp.root() / "link");
    // The given path runs through a symlink and a ".." segment, so resolving it needs the file
    // system, not just text.
    const std::string given = (temp.root() / "link" / ".." / "real").string();
    auto dir = resolve_base_dir(PathText(given));
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, fs::canonical(temp.root() / "real").string());
    // Naming the link itself resolves to the same canonical directory.
    auto through_link = resolve_base_dir(PathText((temp.root() / "link").string()));
    ASSERT_TRUE(through_link.has_value());
    EXPECT_EQ(*through_link, *dir);
}

// A NUL byte would cut the path short in a system call, leaving a prefix
// that may well name a directory: the path as given names none.
TEST(ResolveBaseDir, APathHoldingNulNamesNoDirectory) {
    TempDir temp;
    // The first tail's length is passed explicitly because construction from a literal would stop
    // at the NUL. Both tails put a NUL right after the path of a directory that exists.
    for (const std::string& tail : {std::string("\0/no/such/dir", 12), std::string(1, '\0')}) {
        const std::string given = temp.root().string() + tail;
        auto dir = resolve_base_dir(PathText(given));
        // Should resolution succeed, the returned path is printed.
        ASSERT_FALSE(dir.has_value()) << *dir;
        EXPECT_EQ(dir.error().kind, ErrorKind::Io);
        EXPECT_FALSE(dir.error().span.has_value());
        EXPECT_EQ(error_message(dir.error()),
                  "cannot resolve base directory " + given + ": Invalid argument (os error 22)");
    }
}

TEST(FileSizeHint, TellsNothingOfAPathHoldingNul) {
    TempDir temp;
    const std::string file = temp.write("t.zuv", "abc");
    EXPECT_EQ(file_size_hint(file), 3u);
    // The "\0/x" tail is built with its length so the NUL stays in the path. Both this path and a
    // missing file give 0.
    EXPECT_EQ(file_size_hint(file + std::string("\0/x", 3)), 0u);
    EXPECT_EQ(file_size_hint((temp.root() / "gone.zuv").string()), 0u);
}

// One canonicalisation of the base directory: `use_base_dir` must give what
// `canonicalize` then `set_base_dir` give, results, errors and the project
// root alike, whether or not the caller vouches for a canonical path.
struct BaseDirCase {
    const char* what;
    // Builds the case's directory text from the canonical temp root.
    std::function<std::string(const fs::path&)> directory;  // from the temp root
    bool canonical;  // what the binding would vouch for
};

// The two steps as the loader offers them one by one.
Result<std::string> two_steps(FsLoader& loader, const std::string& directory) {
    // A canonicalize error is returned as is. A set_base_dir error is rewrapped, so both steps
    // yield Result<std::string>.
    auto canonical = loader.canonicalize(directory);
    if (!canonical) return canonical;
    if (auto set = loader.set_base_dir(*canonical); !set) return std::unexpected(set.error());
    return canonical;
}

std::string outcome_text(const Result<std::string>& result) {
    // Success renders as "ok " plus the path, failure as its message, so one comparison covers
    // paths and error texts alike.
    return result ? "ok " + *result : error_message(result.error());
}

class UseBaseDir : public testing::TestWithParam<BaseDirCase> {};

TEST_P(UseBaseDir, MatchesCanonicalizeThenSetBaseDir) {
    TempDir temp;
    // proj gets its own .zuvroot and a plain file. The link sits in the temp root but points into
    // proj/sub.
    fs::create_directories(temp.root() / "proj" / "sub");
    std::ofstream(temp.root() / "proj" / ".zuvroot") << "";
    std::ofstream(temp.root() / "proj" / "file.zuv") << "x";
    fs::create_directory_symlink(temp.root() / "proj" / "sub", temp.root() / "link");
    // Cases build on the canonical temp root, so the only links in their paths are those the case
    // adds.
    const std::string directory = GetParam().directory(fs::canonical(temp.root()));
    // Two fresh loaders, so neither result depends on state the other left behind.
    FsLoader stepwise;
    FsLoader once;
    const Result<std::string> expected = two_steps(stepwise, directory);
    const Result<std::string> actual = once.use_base_dir(directory, GetParam().canonical);
    EXPECT_EQ(outcome_text(actual), outcome_text(expected));
    if (!expected && !actual) {
        // Kinds are compared as well, since two errors could share a message yet differ in kind.
        EXPECT_EQ(actual.error().kind, expected.error().kind);
    }
    // The project root must agree whether resolution succeeded or failed.
    EXPECT_EQ(once.project_root(), stepwise.project_root());
}

// The "a_file", "relative_even_when_vouched_for" and dot or empty segment cases vouch for paths
// that are not canonical directories. use_base_dir must still match the two-step result.
INSTANTIATE_TEST_SUITE_P(
    Cases, UseBaseDir,
    testing::Values(
        BaseDirCase{"canonical_directory_below_the_root",
                    [](const fs::path& t) { return (t / "proj" / "sub").string(); }, true},
        BaseDirCase{"canonical_directory_not_vouched_for",
                    [](const fs::path& t) { return (t / "proj" / "sub").string(); }, false},
        BaseDirCase{"link_as_final_component",
                    [](const fs::path& t) { return (t / "link").string(); }, false},
        BaseDirCase{"missing_directory",
                    [](const fs::path& t) { return (t / "gone").string(); }, false},
        BaseDirCase{"a_file", [](const fs::path& t) { return (t / "proj" / "file.zuv").string(); },
                    true},
        BaseDirCase{"the_root_directory", [](const fs::path&) { return std::string("/"); }, true},
        BaseDirCase{"relative_even_when_vouched_for",
                    [](const fs::path&) { return std::string("."); }, true},
        BaseDirCase{"trailing_separator",
                    [](const fs::path& t) { return (t / "proj").string() + "/"; }, true},
        BaseDirCase{"dot_segment",
                    [](const fs::path& t) { return (t / "proj").string() + "/./sub"; }, true},
        BaseDirCase{"empty_segment",
                    [](const fs::path& t) { return (t / "proj").string() + "//sub"; }, true},
        BaseDirCase{"dot_dot_through_a_link",
                    [](const fs::path& t) { return (t / "link" / ".." / "sub").string(); }, true}),
    [](const auto& info) { return std::string(info.param.what); });

struct IoCase {
    const char* what;
    // Produces the result under test; message is its full expected text.
    std::function<Result<std::string>()> run;
    std::string message;
};

class IoErrors : public testing::TestWithParam<IoCase> {};

TEST_P(IoErrors, AreIoErrorsWithoutSpan) {
    // Every case must fail as an Io error with no source span and exactly the expected message.
    auto result = GetParam().run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::Io);
    EXPECT_FALSE(result.error().span.has_value());
    EXPECT_EQ(error_message(result.error()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoErrors,
    testing::Values(
        IoCase{"missing base directory",
               [] { return resolve_base_dir(PathText("/nonexistent/zuv-dir")); },
               "cannot resolve base directory /nonexistent/zuv-dir: No such file or directory "
               "(os error 2)"},
        IoCase{"base directory that is not UTF-8",
               [] { return resolve_base_dir(PathText(std::nullopt)); },
               "base_dir path is not valid UTF-8"},
        IoCase{"path that is not UTF-8",
               []() -> Result<std::string> {
                   // By the case labels, a PathText of nullopt stands for a path that is not
                   // UTF-8. A successful result is copied into a string to fit the
                   // Result<std::string> that run returns.
                   auto text = path_to_utf8(std::nullopt);
                   if (!text) return std::unexpected(text.error());
                   return std::string(*text);
               },
               "path is not valid UTF-8"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(PathToUtf8, BorrowsTheText) {
    const std::string path = "some/dir/t.zuv";
    auto text = path_to_utf8(PathText(path));
    ASSERT_TRUE(text.has_value());
    // The returned text points at the given string's own bytes rather than a copy.
    EXPECT_EQ(text->data(), path.data());
}

// ---- Lint runs ----------------------------------------------------------------

TEST(LintVirtualRun, LooksTheEntryUpBeforeTheGate) {
    // Only "Main.zuv", differing in case, and the broken "other.zuv" are present. The error must
    // be ModuleNotFound for "main.zuv", so the entry is looked up before any module text is gated.
    auto result =
        lint_virtual_run({{"other.zuv", "{{ broken"}, {"Main.zuv", "x"}}, "main.zuv", {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::ModuleNotFound);
    EXPECT_EQ(result.error().detail, "main.zuv");
    EXPECT_FALSE(result.error().span.has_value());
}

TEST(LintVirtualRun, LintsTheEntryUnderItsKey) {
    // x is defined, so the gate accepts "@if x" and lint reports one finding. The finding is filed
    // under the key exactly as given, dot prefix included.
    const ValueObject vars{{"x", Value::boolean(true)}};
    auto result = lint_virtual_run({{"./m.zuv", "@if x:\n@end\n"}}, "./m.zuv", vars, {});
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    ASSERT_EQ(result->diagnostics.size(), 1u);
    EXPECT_EQ(result->diagnostics[0].file, "./m.zuv");
}

// ---- The second read of lint_file -------------------------------------------

const char* const CLEAN = "Hello\n";
const char* const OTHER_CLEAN = "@if x:\n@end\n";  // clean for the gate, one lint finding
// Uses an undefined variable, so the gate refuses it with UndefinedVar.
const char* const BROKEN = "@if x:\n@end\n{{ missing }}\n";
// Imports greet from lib.zuv, which the test writes next to t.zuv.
const char* const IMPORTING = "@import \"./lib.zuv\" as lib\n{{ lib.greet(\"x\") }}\n";

struct RereadCase {
    const char* what;
    const char* rewrite;  // written over the file between the gate and the read; null: none
    // Expected error kind, or nullopt for success.
    std::optional<ErrorKind> error;
    std::string linted;   // when no error
};

class GatedFileText : public testing::TestWithParam<RereadCase> {};

// The callback rewrites t.zuv just before reading it, standing in for a change made after the
// first gate. Whatever text the read returns must pass the gate itself before it is handed out.
TEST_P(GatedFileText, NeverHandsOutATextThatSkippedTheGate) {
    const RereadCase& row = GetParam();
    TempDir temp;
    const std::string path = temp.write("t.zuv", CLEAN);
    temp.write("lib.zuv", LIB);
    int reads = 0;
    ReadAgain rewrite_then_read = [&](const std::string& key, std::string_view shown) {
        ++reads;
        if (row.rewrite) temp.write("t.zuv", row.rewrite);
        return read_module_file(fs::path(key), shown);
    };
    auto text = gated_file_text(path, {{"x", Value::boolean(true)}}, rewrite_then_read);
    // The file is read through the callback exactly once.
    EXPECT_EQ(reads, 1);
    if (row.error) {
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().kind, *row.error) << error_message(text.error());
    } else {
        ASSERT_TRUE(text.has_value()) << error_message(text.error());
        EXPECT_EQ(*text, row.linted);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatedFileText,
    testing::Values(RereadCase{"unchanged", nullptr, std::nullopt, CLEAN},
                    RereadCase{"changed to another clean text", OTHER_CLEAN, std::nullopt,
                               OTHER_CLEAN},
                    RereadCase{"changed to a text that imports a sibling", IMPORTING,
                               std::nullopt, IMPORTING},
                    RereadCase{"changed to a text the gate refuses", BROKEN,
                               ErrorKind::UndefinedVar, ""}),
    [](const auto& info) { return std::to_string(info.index); });

// Each row changes the file inside the callback, so the failure comes from read_module_file's own
// checks. Messages name the shown path, not the key.
TEST(GatedFileText, TheSecondReadKeepsTheLoaderRules) {
    TempDir temp;
    const std::string path = temp.write("t.zuv", CLEAN);
    const std::string shown = "shown/t.zuv";
    struct Row {
        const char* what;
        std::function<void()> change;
        ErrorKind kind;
        std::string message;
    };
    // One byte over MAX_SOURCE_BYTES, matching the sizes in the expected message.
    const std::string big(MAX_SOURCE_BYTES + 1, 'x');
    const std::vector<Row> rows = {
        {"removed", [&] { fs::remove(path); }, ErrorKind::Io,
         "cannot read shown/t.zuv: No such file or directory (os error 2)"},
        {"too large", [&] { temp.write("t.zuv", big); }, ErrorKind::ResourceLimit,
         "resource limit exceeded: file too large (10485761 bytes, max 10485760 bytes): "
         "shown/t.zuv"},
        {"not UTF-8", [&] { temp.write("t.zuv", "a\xFF"); }, ErrorKind::Io,
         "invalid UTF-8 in shown/t.zuv: invalid utf-8 sequence of 1 bytes from index 1"},
        {"replaced by a link", [&] {
             temp.write("u.zuv", CLEAN);
             fs::remove(path);
             fs::create_symlink(temp.root() / "u.zuv", path);
         },
         ErrorKind::Io, ""},
    };
    for (const Row& row : rows) {
        // Each row restores t.zuv first, so the gate's first read sees clean text.
        temp.write("t.zuv", CLEAN);
        ReadAgain change_then_read = [&](const std::string& key, std::string_view) {
            row.change();
            return read_module_file(fs::path(key), shown);
        };
        auto text = gated_file_text(path, {}, change_then_read);
        ASSERT_FALSE(text.has_value()) << row.what;
        EXPECT_EQ(text.error().kind, row.kind) << row.what;
        if (!row.message.empty()) {
            EXPECT_EQ(error_message(text.error()), row.message) << row.what;
        }
        std::error_code ignored;
        // Removes t.zuv, or the link left in its place. Errors are ignored because the "removed"
        // row has already deleted it.
        fs::remove(path, ignored);
    }
}

// The rewritten text imports ../outside.zuv, which lies above proj's marker. The gate must refuse
// it with an Import error even though the temp root's own marker sits higher still.
TEST(GatedFileText, TheSecondGateKeepsImportsInsideTheProjectRoot) {
    TempDir temp;  // its own root marker sits above the project's
    fs::create_directory(temp.root() / "proj");
    std::ofstream(temp.root() / "proj" / ".zuvroot").flush();
    temp.write("outside.zuv", LIB);
    const std::string path = temp.write("proj/t.zuv", CLEAN);
    ReadAgain escape_then_read = [&](const std::string& key, std::string_view shown) {
        temp.write("proj/t.zuv", "@import \"../outside.zuv\" as o\n{{ o.greet(1) }}\n");
        return read_module_file(fs::path(key), shown);
    };
    auto text = gated_file_text(path, {}, escape_then_read);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ErrorKind::Import) << error_message(text.error());
}

TEST(GatedFileText, ReadsTheCanonicalPathAndShowsThePathAsPassed) {
    TempDir temp;
    temp.write("t.zuv", CLEAN);
    // The "." segment makes the passed path differ from its canonical form.
    const std::string passed = (temp.root() / "." / "t.zuv").string();
    std::string read_key;
    std::string read_shown;
    ReadAgain record = [&](const std::string& key, std::string_view shown) {
        read_key = key;
        read_shown = shown;
        return read_module_file(fs::path(key), shown);
    };
    ASSERT_TRUE(gated_file_text(passed, {}, record).has_value());
    // The read uses the canonical path, while errors and labels show the path as passed.
    EXPECT_EQ(read_key, fs::canonical(temp.root() / "t.zuv").string());
    EXPECT_EQ(read_shown, passed);
}

TEST(LintFileRun, LabelsDiagnosticsWithThePathAsPassed) {
    TempDir temp;
    temp.write("t.zuv", OTHER_CLEAN);
    const std::string passed = (temp.root() / "." / "t.zuv").string();
    // x is defined so OTHER_CLEAN passes the gate and yields its single lint finding.
    auto result = lint_file_run(passed, {{"x", Value::boolean(true)}}, {});
    ASSERT_TRUE(result.has_value()) << error_message(result.error());
    ASSERT_EQ(result->diagnostics.size(), 1u);
    EXPECT_EQ(result->diagnostics[0].file, passed);
}

// ---- lint_warnings ------------------------------------------------------------

TEST(InsertLintWarnings, AddsOrReplacesOnlyWithAWarning) {
    json::Value report = json::Value::object();
    // With no warning, the report is left untouched. With one, any earlier lint_warnings value is
    // replaced by a one-element array.
    insert_lint_warnings(report, std::nullopt);
    EXPECT_EQ(json::to_text(report), "{}");
    report.set("lint_warnings", json::Value::string("old"));
    insert_lint_warnings(report, std::string("w"));
    EXPECT_EQ(json::to_text(report), "{\"lint_warnings\":[\"w\"]}");
}

}  // namespace
}  // namespace zuv::py
