// Display paths: how module keys are shown to users.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "source_path.hpp"

namespace zuv {
namespace {

struct DisplayCase {
    const char* what;
    std::string path;
    std::optional<std::string> base;
    std::optional<std::string> root;
    std::string expected;
};

// Wraps an optional owned string as an optional view that borrows from `text`, so the string must
// outlive the call; here it is a field of the row the fixture holds. An empty string stays present
// as an empty view rather than becoming nullopt, so the empty-root and empty-base rows really pass
// "" and check that it is handled like no value at all.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Worked rows: "/p/rootx/a.zuv" under root "/p/root" shows only "a.zuv", so the root must match
// whole components, not a text prefix. A path that is not found under the root falls back to its
// last component, as "/p/other/x.zuv" gives "x.zuv". Texts that leave no usable component, such as
// "", "./" or "../..", show "source". A base inside the root makes the result relative to it, so
// "/p/root/src/x.zuv" with base "/p/root/docs" gives "../src/x.zuv".
const DisplayCase DISPLAY_CASES[] = {
    {"source marker kept", "<source>", {}, {}, "<source>"},
    {"angle-bracket name kept even with a root", "<entry.zuv>", {}, "/p/root", "<entry.zuv>"},
    {"open angle bracket only is a path", "<x", {}, {}, "<x"},
    {"under the root", "/p/root/src/x.zuv", {}, "/p/root", "src/x.zuv"},
    {"the root itself", "/p/root", {}, "/p/root", "."},
    {"outside the root", "/p/other/x.zuv", {}, "/p/root", "x.zuv"},
    {"sibling sharing a prefix is outside", "/p/rootx/a.zuv", {}, "/p/root", "a.zuv"},
    {"root matching only without case", "/p/root/src/x.zuv", {}, "/P/Root", "x.zuv"},
    {"filesystem root as root", "/a/b.zuv", {}, "/", "a/b.zuv"},
    {"root with trailing separator", "/p/root/x.zuv", {}, "/p/root/", "x.zuv"},
    {"extended-length Windows paths", "\\\\?\\C:\\proj\\src\\a.zuv", {}, "\\\\?\\C:\\proj",
     "src/a.zuv"},
    {"Windows drive path without a root", "C:\\dir\\x.zuv", {}, {}, "x.zuv"},
    {"UNC remainder counts as relative", "\\\\?\\UNC\\srv\\share\\a.zuv", {}, {},
     "srv/share/a.zuv"},
    {"relative text that would look like a drive", "/C:/x", {}, "/", "x"},
    {"relative path is normalised", "a/./b/../c.zuv", {}, {}, "a/c.zuv"},
    {"backslashes are separators", "a\\b.zuv", {}, {}, "a/b.zuv"},
    {"leading parent climbs to the file name", "../x.zuv", {}, {}, "x.zuv"},
    {"absolute path without root shows last component", "/abs/dir/", {}, {}, "dir"},
    {"empty path", "", {}, {}, "source"},
    {"relative path without components", "./", {}, {}, "source"},
    {"last component in drive form", "/x/D:", {}, {}, "source"},
    {"relative parents only", "../..", {}, {}, "source"},
    {"absolute parents only", "/../..", {}, {}, "source"},
    {"relative key under the root", "src/x.zuv", {}, "/p/root", "src/x.zuv"},
    {"relative key climbing above the root", "../../../x.zuv", {}, "/p", "x.zuv"},
    {"empty root falls back", "/p/a/x.zuv", {}, "", "x.zuv"},
    {"empty root with a relative key", "a/b.zuv", {}, "", "b.zuv"},
    {"base under the root anchors", "/p/root/src/x.zuv", "/p/root/docs", "/p/root",
     "../src/x.zuv"},
    {"relative key against the base", "x.zuv", "/p/root/docs", "/p/root", "x.zuv"},
    {"base outside the root is ignored", "/p/root/a.zuv", "/q", "/p/root", "a.zuv"},
    {"empty base is no base", "/p/root/a.zuv", "", "/p/root", "a.zuv"},
};

class DisplayPathTest : public testing::TestWithParam<DisplayCase> {};

// Streaming `row.what` into the expectation names the failing row, since the parameter itself is
// not printable.
TEST_P(DisplayPathTest, NormalizesKey) {
    const DisplayCase& row = GetParam();
    EXPECT_EQ(normalize_source_path(row.path, view(row.base), view(row.root)), row.expected)
        << row.what;
}

// Makes one test per DISPLAY_CASES row, each named with the Table prefix and its index.
INSTANTIATE_TEST_SUITE_P(Table, DisplayPathTest, testing::ValuesIn(DISPLAY_CASES));

// `..` consumes one component of the start: {"a"} with {"..", "b"} gives {"b"}, while a second
// `..` would climb above the start, so the result is nullopt. Empty and "." components add
// nothing.
TEST(PathComponentsTest, ApplyRefusesClimbingAboveStart) {
    const PathComponents start = {"a"};
    EXPECT_EQ(apply_components(start, {"..", "b"}), PathComponents({"b"}));
    EXPECT_EQ(apply_components(start, {"..", ".."}), std::nullopt);
    EXPECT_EQ(apply_components({}, {"", ".", "x"}), PathComponents({"x"}));
}

// Matches whole components with ASCII case folding: "rootx" does not start with "root", and a list
// shorter than the prefix never matches.
TEST(PathComponentsTest, PrefixTestFoldsAsciiOnly) {
    EXPECT_TRUE(components_start_with_ci({"P", "Root", "x"}, {"p", "root"}));
    EXPECT_FALSE(components_start_with_ci({"p"}, {"p", "root"}));
    EXPECT_FALSE(components_start_with_ci({"rootx"}, {"root"}));
    // Non-ASCII letters are compared exactly: "É" and "é" differ.
    EXPECT_FALSE(components_start_with_ci({"\xC3\x89"}, {"\xC3\xA9"}));
}

// The loader wraps an empty module set; relative keys are still normalised as in the table, with
// "." dropped, and a leading `..` reduced to the file name.
TEST(DisplaySourcePathTest, UsesTheLoadersRoot) {
    const VirtualLoader loader(VirtualModules{});
    EXPECT_EQ(display_source_path(loader, "dir/./x.zuv"), "dir/x.zuv");
    EXPECT_EQ(display_source_path(loader, "../x.zuv"), "x.zuv");
}

}  // namespace
}  // namespace zuv
