// Source loaders: resolution, confinement to the project root, link
// refusal, safe reading, the virtual module map and the .md module rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "source_loader.hpp"
#include "source_path.hpp"

namespace zuv {
namespace {
namespace fs = std::filesystem;

// The limit as error messages print it. The over-limit case expects MAX_SOURCE_BYTES + 1 to print
// as 10485761, so this text must stay equal to MAX_SOURCE_BYTES in decimal, and both change
// together.
constexpr std::string_view SIZE_LIMIT_TEXT = "10485760";

// A fresh directory tree under the system's temporary directory, removed
// afterwards. `top` holds `proj` (the project root, marked by .zuvroot)
// and files outside it.
class TempTree : public testing::Test {
protected:
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a mutable string
    // passed through data(). The result is canonicalised because expected keys are built from top_
    // and proj_ and compared as text with the loader's canonical keys, which would differ if the
    // temporary directory's path went through a link.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zuv-loaders-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top_ = fs::canonical(pattern);
        proj_ = top_ / "proj";
        fs::create_directories(proj_ / "sub");
        // The empty .zuvroot file makes proj the project root for every loader built by
        // project_loader and for root searches started below it.
        write(proj_ / ".zuvroot", "");
    }
    // Cleanup errors are swallowed so that a failed removal never turns a passing test into a
    // failure.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }

    // Binary mode writes the bytes exactly as given, with no newline translation. The UTF-8 and
    // CRLF rows depend on this. An existing file is truncated.
    static void write(const fs::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    // An FsLoader whose project root is `proj`.
    FsLoader project_loader() const {
        // Setting proj as the first base directory fixes the root at proj for the loader's
        // lifetime. EXPECT is used because ASSERT macros can only appear in functions returning
        // void.
        FsLoader loader;
        EXPECT_TRUE(loader.set_base_dir(proj_.string()).has_value());
        return loader;
    }

    fs::path top_;
    fs::path proj_;
};

// Checks the kind, the exact detail text and that no source span is attached. An ASSERT failure
// only returns from this helper, so the caller goes on. On an unexpected success, the key is shown
// in the message.
void expect_error(const Result<ModuleKey>& result, ErrorKind kind, std::string_view detail) {
    ASSERT_FALSE(result.has_value()) << "unexpected key " << *result;
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().detail, detail);
    EXPECT_FALSE(result.error().span.has_value());
}

// ---- Resolution and confinement -----------------------------------------

// `kind` is none for a row that resolves; `expected` is then the key
// relative to proj, else the error's detail. "{top}" stands for the tree's
// top directory.
struct ImportCase {
    const char* what;
    std::string import_path;
    // Empty (RESOLVES) means the row must resolve, and `expected` is then a path below proj.
    std::optional<ErrorKind> kind;
    std::string expected;
};

// A named empty value so that resolving rows read clearly in the tables below.
constexpr std::optional<ErrorKind> RESOLVES = std::nullopt;

// Each row is resolved from proj as the importer's directory against the tree built by
// ImportTest::SetUp. Escape details quote the path as written, while link and not-found details do
// not. A path that leaves the root but names nothing is FileNotFound, not an escape. The projx row
// requires the confinement check to compare whole components, since "proj" is a text prefix of
// "projx". "./.." names a directory, not a file, so it is not found.
const ImportCase IMPORT_CASES[] = {
    {"plain import", "./lib.zuv", RESOLVES, "lib.zuv"},
    {"dot-dot inside the root", "./sub/../lib.zuv", RESOLVES, "lib.zuv"},
    {"into a subdirectory", "./sub/m.zuv", RESOLVES, "sub/m.zuv"},
    {"link in a parent directory is resolved", "./inlink/m.zuv", RESOLVES, "sub/m.zuv"},
    {"leaving the root by dot-dot", "../outside.zuv", ErrorKind::Import,
     "import path escapes project directory: \"../outside.zuv\""},
    {"leaving the root after a dot", "./../outside.zuv", ErrorKind::Import,
     "import path escapes project directory: \"./../outside.zuv\""},
    {"missing file outside the root is not found", "./../missing.zuv", ErrorKind::FileNotFound,
     "./../missing.zuv"},
    {"absolute path outside the root", "{top}/outside.zuv", ErrorKind::Import,
     "import path escapes project directory: \"{top}/outside.zuv\""},
    {"sibling directory sharing the root's prefix", "../projx/a.zuv", ErrorKind::Import,
     "import path escapes project directory: \"../projx/a.zuv\""},
    {"parent link leading outside", "./outlink/o.zuv", ErrorKind::Import,
     "import path escapes project directory: \"./outlink/o.zuv\""},
    {"link as final component", "./link.zuv", ErrorKind::Import,
     "symlinks are not allowed in imports: ./link.zuv"},
    {"link to a file outside as final component", "./outfile.zuv", ErrorKind::Import,
     "symlinks are not allowed in imports: ./outfile.zuv"},
    {"dangling link", "./dangling.zuv", ErrorKind::FileNotFound, "./dangling.zuv"},
    {"missing file", "./nope.zuv", ErrorKind::FileNotFound, "./nope.zuv"},
    {"missing parent directory", "./nodir/x.zuv", ErrorKind::FileNotFound, "./nodir/x.zuv"},
    {"no final component", "./..", ErrorKind::FileNotFound, "./.."},
    {"empty path", "", ErrorKind::Import, "import path is empty"},
    {"NUL byte", std::string("./lib\0.zuv", 10), ErrorKind::Import,
     "import path contains null byte"},
};

// Only the first "{top}" is replaced; each row holds at most one. The real path is known only at
// run time, after mkdtemp.
std::string fill_top(std::string text, const fs::path& top) {
    const std::string marker = "{top}";
    if (const auto at = text.find(marker); at != std::string::npos) {
        text.replace(at, marker.size(), top.string());
    }
    return text;
}

// Every row shares this tree. Inside proj: lib.zuv and sub/m.zuv. Outside proj: outside.zuv,
// projx/a.zuv and outdir/o.zuv. File links: link.zuv (inside target), outfile.zuv (outside target)
// and dangling.zuv (its target gone.zuv is never made). Directory links: inlink to sub and outlink
// to outdir.
class ImportTest : public TempTree, public testing::WithParamInterface<ImportCase> {
protected:
    void SetUp() override {
        TempTree::SetUp();
        write(proj_ / "lib.zuv", "lib");
        write(proj_ / "sub" / "m.zuv", "m");
        write(top_ / "outside.zuv", "outside");
        fs::create_directories(top_ / "projx");
        write(top_ / "projx" / "a.zuv", "a");
        fs::create_directories(top_ / "outdir");
        write(top_ / "outdir" / "o.zuv", "o");
        fs::create_symlink(proj_ / "lib.zuv", proj_ / "link.zuv");
        fs::create_symlink(top_ / "outside.zuv", proj_ / "outfile.zuv");
        fs::create_symlink(proj_ / "gone.zuv", proj_ / "dangling.zuv");
        // Through inlink, a link in a parent component is followed, and the key names its target
        // sub/m.zuv. Only a link as the final component is refused.
        fs::create_directory_symlink(proj_ / "sub", proj_ / "inlink");
        fs::create_directory_symlink(top_ / "outdir", proj_ / "outlink");
    }
};

TEST_P(ImportTest, ResolvesFromProjectRoot) {
    const ImportCase& row = GetParam();
    FsLoader loader = project_loader();
    // The key is an absolute path, so the expected value is proj joined with the row's relative
    // text.
    const auto result = loader.resolve_relative(proj_.string(), fill_top(row.import_path, top_));
    if (!row.kind) {
        ASSERT_TRUE(result.has_value()) << row.what << ": " << result.error().detail;
        EXPECT_EQ(*result, (proj_ / row.expected).string()) << row.what;
    } else {
        // Failures raised inside expect_error are labelled with the row's description.
        SCOPED_TRACE(row.what);
        expect_error(result, *row.kind, fill_top(row.expected, top_));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ImportTest, testing::ValuesIn(IMPORT_CASES));

// resolve takes the importer's key, which is a file, and resolves from that file's parent
// directory. So "../lib.zuv" from sub/m.zuv reaches proj/lib.zuv, and "./m.zuv" gives back the
// importer's own key.
TEST_F(TempTree, ImportResolvesAgainstTheImportersDirectory) {
    write(proj_ / "sub" / "m.zuv", "m");
    write(proj_ / "lib.zuv", "lib");
    FsLoader loader = project_loader();
    const std::string importer = (proj_ / "sub" / "m.zuv").string();
    EXPECT_EQ(loader.resolve(importer, "../lib.zuv"), (proj_ / "lib.zuv").string());
    EXPECT_EQ(loader.resolve(importer, "./m.zuv"), importer);
}

// An empty importer marks an entry resolved on its own. A fresh loader has no root; resolving the
// entry searches upward from the entry's directory (sub) and sets the root to proj, where the
// marker lies.
TEST_F(TempTree, EntryResolveFindsTheRootFromTheEntrysDirectory) {
    write(proj_ / "sub" / "m.zuv", "m");
    FsLoader loader;
    EXPECT_EQ(loader.project_root(), std::nullopt);
    const auto key = loader.resolve("", (proj_ / "sub" / "m.zuv").string());
    ASSERT_TRUE(key.has_value()) << key.error().detail;
    EXPECT_EQ(*key, (proj_ / "sub" / "m.zuv").string());
    EXPECT_EQ(loader.project_root(), proj_.string());
}

// Once a root exists, an entry is confined like any import. The detail quotes the absolute entry
// path as given.
TEST_F(TempTree, EntryOutsideAnEarlierRootIsRefused) {
    write(top_ / "outside.zuv", "outside");
    FsLoader loader = project_loader();
    const std::string entry = (top_ / "outside.zuv").string();
    expect_error(loader.resolve("", entry), ErrorKind::Import,
                 "import path escapes project directory: \"" + entry + "\"");
}

// The final-component link rule holds for entries too, even before any root has been set.
TEST_F(TempTree, EntryThatIsALinkIsRefused) {
    write(proj_ / "lib.zuv", "lib");
    fs::create_symlink(proj_ / "lib.zuv", proj_ / "link.zuv");
    FsLoader loader;
    const std::string entry = (proj_ / "link.zuv").string();
    expect_error(loader.resolve("", entry), ErrorKind::Import,
                 "symlinks are not allowed in imports: " + entry);
}

// ---- Reading ------------------------------------------------------------

// Runs a read on another thread so that a read that blocks fails the test
// instead of hanging it; a blocked FIFO open is released by a writer.
Result<std::string> read_without_hanging(const FsLoader& loader, const std::string& key,
                                         const fs::path& fifo = {}) {
    // The lambda captures loader and key by reference. They stay valid because get() below waits
    // for the task before the function returns. Without a FIFO to release, a blocked read still
    // hangs at get() after the failure is recorded.
    auto pending = std::async(std::launch::async, [&] { return loader.read_source(key); });
    if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << "read of " << key << " blocked";
        // Opening the FIFO for writing lets a reader blocked in its own open return. Closing at
        // once then gives it end of file.
        if (!fifo.empty()) ::close(::open(fifo.c_str(), O_WRONLY));
    }
    return pending.get();
}

TEST_F(TempTree, ReadsAModuleFile) {
    // A multibyte character checks that valid UTF-8 passes validation and that the bytes come back
    // unchanged.
    write(proj_ / "sub" / "m.zuv", "héllo\n");
    FsLoader loader = project_loader();
    EXPECT_EQ(loader.read_source((proj_ / "sub" / "m.zuv").string()), "héllo\n");
}

// Resolution accepts the FIFO, because its name is a plain .zuv file name. The refusal must come
// from read_source. An open for reading on a FIFO can block until a writer appears, hence the
// guarded read with the FIFO path.
TEST_F(TempTree, FifoNamedLikeAModuleIsRefusedWithoutBlocking) {
    const fs::path fifo = proj_ / "pipe.zuv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FsLoader loader = project_loader();
    const auto key = loader.resolve_relative(proj_.string(), "./pipe.zuv");
    ASSERT_TRUE(key.has_value());
    const auto text = read_without_hanging(loader, *key, fifo);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ErrorKind::Io);
    EXPECT_EQ(text.error().detail, "cannot read pipe.zuv: not a regular file");
}

// A directory also resolves to a key; reading it fails with the operating system's message and
// number, following the "(os error N)" format. The name shown is relative to the project root.
TEST_F(TempTree, DirectoryNamedLikeAModuleIsRefused) {
    fs::create_directories(proj_ / "dir.zuv");
    FsLoader loader = project_loader();
    const auto key = loader.resolve_relative(proj_.string(), "./dir.zuv");
    ASSERT_TRUE(key.has_value());
    const auto text = loader.read_source(*key);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ErrorKind::Io);
    EXPECT_EQ(text.error().detail, "cannot read dir.zuv: Is a directory (os error 21)");
}

// The display name is the key relative to the root (sub/gone.zuv). For this Io error,
// error_message returns the detail unchanged.
TEST_F(TempTree, MissingFileIsAnIoErrorWithTheDisplayName) {
    FsLoader loader = project_loader();
    const auto text = loader.read_source((proj_ / "sub" / "gone.zuv").string());
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ErrorKind::Io);
    EXPECT_EQ(text.error().detail,
              "cannot read sub/gone.zuv: No such file or directory (os error 2)");
    EXPECT_EQ(error_message(text.error()), text.error().detail);
}

// Bytes the process has read so far, or none where the kernel does not say.
std::optional<long long> bytes_read_by_process() {
    // The rchar line counts bytes the process has read. Parsing stops at the first line that does
    // not read as a name and a number. It yields none when the file cannot be opened or has no
    // rchar line.
    std::ifstream io("/proc/self/io");
    std::string field;
    long long value = 0;
    while (io >> field >> value) {
        if (field == "rchar:") return value;
    }
    return std::nullopt;
}

// ftruncate grows the empty file to `size` without writing data, so it reads as zeros and a huge
// size needs little disk. An ASSERT failure only leaves this helper; the caller's later checks
// then fail.
void make_sparse(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Zero bytes are valid UTF-8, so the exact-size file passes validation. This shows the limit is
// inclusive: MAX_SOURCE_BYTES is accepted and one byte more is a ResourceLimit error.
TEST_F(TempTree, SizeLimitIsExactAndTestedBeforeReading) {
    FsLoader loader = project_loader();
    make_sparse(proj_ / "exact.zuv", MAX_SOURCE_BYTES);
    const auto exact = loader.read_source((proj_ / "exact.zuv").string());
    ASSERT_TRUE(exact.has_value()) << exact.error().detail;
    EXPECT_EQ(exact->size(), MAX_SOURCE_BYTES);

    make_sparse(proj_ / "over.zuv", MAX_SOURCE_BYTES + 1);
    const auto over = loader.read_source((proj_ / "over.zuv").string());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, ErrorKind::ResourceLimit);
    EXPECT_EQ(over.error().detail, "file too large (10485761 bytes, max " +
                                       std::string(SIZE_LIMIT_TEXT) + " bytes): over.zuv");

    // A huge sparse file is refused from its metadata: almost nothing is read.
    make_sparse(proj_ / "huge.zuv", off_t{1} << 34);
    const auto before = bytes_read_by_process();
    const auto huge = loader.read_source((proj_ / "huge.zuv").string());
    const auto after = bytes_read_by_process();
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().detail, "file too large (17179869184 bytes, max " +
                                       std::string(SIZE_LIMIT_TEXT) + " bytes): huge.zuv");
    // Where rchar is unavailable, this check is skipped. Reading less than 1 << 20 bytes around a
    // file of 1 << 34 bytes shows the refusal happened before any content was streamed.
    if (before && after) {
        EXPECT_LT(*after - *before, 1 << 20);
    }
}

// The key is taken while lib.zuv is a regular file. Then the file is replaced by a link to a file
// outside the root. read_source must refuse at open time rather than trust the earlier resolution.
// Only the prefix is compared because the rest is the system's error text.
TEST_F(TempTree, LinkSwappedInAfterResolutionIsNotFollowed) {
    write(proj_ / "lib.zuv", "lib");
    write(top_ / "secret.zuv", "secret");
    FsLoader loader = project_loader();
    const auto key = loader.resolve_relative(proj_.string(), "./lib.zuv");
    ASSERT_TRUE(key.has_value());
    fs::remove(proj_ / "lib.zuv");
    fs::create_symlink(top_ / "secret.zuv", proj_ / "lib.zuv");

    const auto text = loader.read_source(*key);
    ASSERT_FALSE(text.has_value()) << "followed the link and read " << *text;
    EXPECT_EQ(text.error().kind, ErrorKind::Io);
    EXPECT_TRUE(text.error().detail.starts_with("cannot read lib.zuv: ")) << text.error().detail;
}

TEST_F(TempTree, DirectoryLinkSwappedInAfterResolutionIsNotFollowed) {
    write(proj_ / "sub" / "m.zuv", "m");
    fs::create_directories(top_ / "evil");
    write(top_ / "evil" / "m.zuv", "evil");
    FsLoader loader = project_loader();
    const auto key = loader.resolve_relative(proj_.string(), "./sub/m.zuv");
    ASSERT_TRUE(key.has_value());
    // Renaming keeps the real sub out of the way, so the only m.zuv reachable through proj/sub is
    // the one outside the root.
    fs::rename(proj_ / "sub", proj_ / "sub-real");
    fs::create_directory_symlink(top_ / "evil", proj_ / "sub");

    const auto text = loader.read_source(*key);
    ASSERT_FALSE(text.has_value()) << "followed the link and read " << *text;
    EXPECT_EQ(text.error().kind, ErrorKind::Io);
    EXPECT_TRUE(text.error().detail.starts_with("cannot read sub/m.zuv: "))
        << text.error().detail;
}

struct Utf8Case {
    const char* what;
    std::string bytes;
    std::string reason;
};

// Each reason names the start index of the first bad sequence. "invalid" rows give how many bytes
// of that sequence were taken before it broke, at least one; the "bad fourth byte" row counts the
// three bytes before the bad one. "incomplete" rows are those whose input ends inside a sequence.
const Utf8Case UTF8_CASES[] = {
    {"stray continuation byte", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
    {"invalid lead byte", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"overlong two-byte form", "x\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"bad third byte after a valid character", "\xE2\x82\xAC\xE2\x82(",
     "invalid utf-8 sequence of 2 bytes from index 3"},
    {"bad fourth byte", "\xF0\x90\x80(", "invalid utf-8 sequence of 3 bytes from index 0"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"truncated at the end", "ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
    {"truncated four-byte form", "\xF0\x9F", "incomplete utf-8 byte sequence from index 0"},
};

// Rows write bad.zuv and read it by key directly, with no resolve step.
class Utf8Test : public TempTree, public testing::WithParamInterface<Utf8Case> {};

TEST_P(Utf8Test, ReportsTheFirstBadSequence) {
    const Utf8Case& row = GetParam();
    write(proj_ / "bad.zuv", row.bytes);
    FsLoader loader = project_loader();
    const auto text = loader.read_source((proj_ / "bad.zuv").string());
    ASSERT_FALSE(text.has_value()) << row.what;
    EXPECT_EQ(text.error().kind, ErrorKind::Io);
    // Invalid UTF-8 is reported with kind Io. The detail names the file by its display name,
    // followed by the reason.
    EXPECT_EQ(text.error().detail, "invalid UTF-8 in bad.zuv: " + row.reason) << row.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Test, testing::ValuesIn(UTF8_CASES));

// ---- Project root and base directory --------------------------------------

TEST_F(TempTree, NearestMarkerWinsAndMarkersMayBeFilesOrDirectories) {
    // The repo directory has a .git directory and inner has a .zuvroot file, and both count. From
    // deep the search climbs and stops at inner, the first directory with any marker. From repo it
    // stops at once, so the start directory itself is examined.
    fs::create_directories(top_ / "repo" / ".git");
    fs::create_directories(top_ / "repo" / "inner" / "deep");
    write(top_ / "repo" / "inner" / ".zuvroot", "");

    FsLoader nearest;
    nearest.find_project_root(top_ / "repo" / "inner" / "deep");
    EXPECT_EQ(nearest.project_root(), (top_ / "repo" / "inner").string());

    FsLoader outer;
    outer.find_project_root(top_ / "repo");
    EXPECT_EQ(outer.project_root(), (top_ / "repo").string());
}

TEST_F(TempTree, DanglingMarkerLinkDoesNotCount) {
    fs::create_directories(top_ / "a" / "b");
    // The link's target does not exist, so the link named .git is not treated as a marker.
    fs::create_symlink(top_ / "nothing", top_ / "a" / "b" / ".git");
    FsLoader loader;
    loader.find_project_root(top_ / "a" / "b");
    // No marker above either (top_ lies in the temporary directory), so the
    // start directory itself is the root.
    EXPECT_EQ(loader.project_root(), (top_ / "a" / "b").string());
}

TEST_F(TempTree, RootSearchExaminesAtMost256Directories) {
    fs::path start = proj_;
    // Builds 256 nested "d" directories below proj. Reaching the limit makes the search fall back
    // to the start directory rather than fail.
    for (int level = 0; level < 256; ++level) start /= "d";
    fs::create_directories(start);
    // 255 levels down: the start and 255 ancestors reach proj.
    FsLoader within;
    within.find_project_root(start.parent_path());
    EXPECT_EQ(within.project_root(), proj_.string());
    // 256 levels down: proj is the 257th directory, so the start is the root.
    FsLoader beyond;
    beyond.find_project_root(start);
    EXPECT_EQ(beyond.project_root(), start.string());
}

TEST_F(TempTree, FirstBaseDirectoryFixesTheRoot) {
    fs::create_directories(top_ / "other");
    write(top_ / "other" / ".zuvroot", "");
    FsLoader loader;
    // The first base directory is sub; the upward search from it finds proj. A later base in
    // another marked directory does not move the root.
    ASSERT_TRUE(loader.set_base_dir((proj_ / "sub").string()).has_value());
    ASSERT_TRUE(loader.set_base_dir((top_ / "other").string()).has_value());
    EXPECT_EQ(loader.project_root(), proj_.string());

    const std::string missing = (top_ / "missing").string();
    // A failed set_base_dir reports Io with the system's text and also leaves the fixed root
    // untouched.
    const auto failed = loader.set_base_dir(missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ErrorKind::Io);
    EXPECT_EQ(failed.error().detail, "cannot resolve base directory " + missing +
                                         ": No such file or directory (os error 2)");
    EXPECT_EQ(loader.project_root(), proj_.string());
}

// The root directory is a base like any other: every spelling of it is "/",
// the root search can climb no further, and imports below it resolve and
// are refused as anywhere else.
TEST_F(TempTree, TheRootDirectoryIsABaseDirectory) {
    // Each spelling must collapse to "/" both through canonicalize and through use_base_dir. This
    // holds whether use_base_dir canonicalises (false) or trusts the text (true). In each case the
    // root becomes "/" too.
    for (const char* spelling : {"/", "//", "/.", "/./"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(FsLoader().canonicalize(spelling), "/");
        for (const bool known_canonical : {false, true}) {
            FsLoader loader;
            EXPECT_EQ(loader.use_base_dir(spelling, known_canonical), "/");
            EXPECT_EQ(loader.project_root(), "/");
        }
    }
    FsLoader stepwise;
    EXPECT_TRUE(stepwise.set_base_dir("/").has_value());
    EXPECT_EQ(stepwise.project_root(), "/");

    write(proj_ / "lib.zuv", "lib");
    fs::create_symlink(proj_ / "lib.zuv", proj_ / "link.zuv");
    // relative_path drops the leading "/", so "./" + below names proj from "/". The display name
    // is then the key relative to "/", without a leading slash.
    const std::string below = proj_.relative_path().string();
    FsLoader loader;
    ASSERT_EQ(loader.use_base_dir("/", true), "/");
    const auto key = loader.resolve_relative("/", "./" + below + "/lib.zuv");
    ASSERT_TRUE(key.has_value()) << key.error().detail;
    EXPECT_EQ(*key, (proj_ / "lib.zuv").string());
    EXPECT_EQ(display_source_path(loader, *key), below + "/lib.zuv");
    EXPECT_EQ(loader.parent_dir(*key), proj_.string());
    // ".." above the root stays at the root.
    EXPECT_EQ(loader.resolve_relative("/", "../" + below + "/lib.zuv"), *key);
    expect_error(loader.resolve_relative("/", "./" + below + "/link.zuv"), ErrorKind::Import,
                 "symlinks are not allowed in imports: ./" + below + "/link.zuv");
    expect_error(loader.resolve_relative("/", "./" + below + "/nope.zuv"),
                 ErrorKind::FileNotFound, "./" + below + "/nope.zuv");
    // The root itself is a directory, never a module.
    expect_error(loader.resolve_relative("/", "./"), ErrorKind::FileNotFound, "./");
    expect_error(loader.resolve("", "/"), ErrorKind::FileNotFound, "/");
}

// The first call shows ".." being resolved. A missing path gives an Io error that wraps the inner
// not-found text. A path whose last component is a link keeps its Import error rather than
// becoming Io. None of the three calls sets a root.
TEST_F(TempTree, CanonicalizeReportsMissingPathsAsIoAndKeepsTheLinkError) {
    fs::create_directory_symlink(proj_ / "sub", proj_ / "sublink");
    FsLoader loader;
    EXPECT_EQ(loader.canonicalize((proj_ / "sub" / ".." / "sub").string()),
              (proj_ / "sub").string());

    const std::string missing = (proj_ / "gone").string();
    const auto gone = loader.canonicalize(missing);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, ErrorKind::Io);
    EXPECT_EQ(gone.error().detail,
              "cannot resolve path " + missing + ": file not found: " + missing);

    const std::string link = (proj_ / "sublink").string();
    const auto linked = loader.canonicalize(link);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().kind, ErrorKind::Import);
    EXPECT_EQ(linked.error().detail, "symlinks are not allowed in imports: " + link);
    EXPECT_EQ(loader.project_root(), std::nullopt);
}

// ---- Paths that are not valid UTF-8 ----------------------------------------

// Beside each directory whose name is not UTF-8 lies its twin, named by the
// lossy text of that name (U+FFFD for the bad byte): a loader that went by
// the lossy text would read the twin. `top/r\xFF` is a project root reached
// through the link `top/entry`; `proj/d` links to `proj/d\xFF`.
class NotUtf8Tree : public TempTree {
protected:
    static constexpr std::string_view BAD = "\xFF";
    static constexpr std::string_view LOSSY = "\xEF\xBF\xBD";

    // Each pass builds a root (r plus the name) with main.zuv and sub/main.zuv, and a d directory
    // in proj with a.zuv. The not-UTF-8 twin holds MAIN, the lossy twin SECRET. A loader that
    // reopened a path by its lossy text would therefore read SECRET. The empty proj/main.zuv
    // serves as an importer.
    void SetUp() override {
        TempTree::SetUp();
        for (const auto& [name, text] : {std::pair{BAD, "MAIN\n"}, std::pair{LOSSY, "SECRET\n"}}) {
            const fs::path root = top_ / ("r" + std::string(name));
            fs::create_directories(root / "sub");
            write(root / ".zuvroot", "");
            write(root / "main.zuv", text);
            write(root / "sub" / "main.zuv", text);
            fs::create_directories(proj_ / ("d" + std::string(name)));
            write(proj_ / ("d" + std::string(name)) / "a.zuv", text);
        }
        fs::create_directory_symlink(top_ / ("r" + std::string(BAD)), top_ / "entry");
        fs::create_directory_symlink(proj_ / ("d" + std::string(BAD)), proj_ / "d");
        write(proj_ / "main.zuv", "");
    }
};

// What a row does with its loader, given the tree's top and project root.
using LoaderStep =
    std::function<Result<std::string>(FsLoader&, const fs::path& top, const fs::path& proj)>;

struct NotUtf8Case {
    const char* what;
    bool in_project;  // the loader's root is proj, else no root is set yet
    LoaderStep step;
    std::string detail;
};

// Turns set_base_dir's Result<void> into the Result<std::string> that LoaderStep needs. "done" is
// only ever seen in a failure message for an unexpected success.
Result<std::string> done(Result<void> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return std::string("done");
}

// Every row fails with kind Io. The detail shows the path with the bad byte replaced by LOSSY. In
// the two rows with a root it is relative to proj (d plus LOSSY/a.zuv). Where no root is set, only
// the last component appears, even for the entry below sub.
const NotUtf8Case NOT_UTF8_CASES[] = {
    {"entry file through a link", false,
     [](FsLoader& loader, const fs::path& top, const fs::path&) {
         return loader.resolve("", (top / "entry" / "main.zuv").string());
     },
     "path is not valid UTF-8: main.zuv"},
    {"entry file below a root whose name is not UTF-8", false,
     [](FsLoader& loader, const fs::path& top, const fs::path&) {
         return loader.resolve("", (top / "entry" / "sub" / "main.zuv").string());
     },
     "path is not valid UTF-8: main.zuv"},
    {"import through a directory link", true,
     [](FsLoader& loader, const fs::path&, const fs::path& proj) {
         return loader.resolve_relative(proj.string(), "./d/a.zuv");
     },
     "path is not valid UTF-8: d\xEF\xBF\xBD/a.zuv"},
    {"import from an importer", true,
     [](FsLoader& loader, const fs::path&, const fs::path& proj) {
         return loader.resolve((proj / "main.zuv").string(), "./d/a.zuv");
     },
     "path is not valid UTF-8: d\xEF\xBF\xBD/a.zuv"},
    {"canonical form of a directory", false,
     [](FsLoader& loader, const fs::path& top, const fs::path&) {
         return loader.canonicalize((top / "entry" / "sub").string());
     },
     "path is not valid UTF-8: sub"},
    {"base directory as given", false,
     [](FsLoader& loader, const fs::path& top, const fs::path&) {
         return loader.use_base_dir((top / "entry" / "sub").string(), false);
     },
     "path is not valid UTF-8: sub"},
    {"base directory given canonical", false,
     [](FsLoader& loader, const fs::path& top, const fs::path&) {
         return loader.use_base_dir((top / "r\xFF").string(), true);
     },
     "path is not valid UTF-8: r\xEF\xBF\xBD"},
    {"base directory set", false,
     [](FsLoader& loader, const fs::path& top, const fs::path&) {
         return done(loader.set_base_dir((top / "entry").string()));
     },
     "path is not valid UTF-8: r\xEF\xBF\xBD"},
};

class NotUtf8Test : public NotUtf8Tree, public testing::WithParamInterface<NotUtf8Case> {};

// Refused, named by the display text, and the loader is left as it was: no
// root is searched from a path that is refused.
TEST_P(NotUtf8Test, IsRefusedRatherThanReadAsAnotherPath) {
    const NotUtf8Case& row = GetParam();
    SCOPED_TRACE(row.what);
    // The root is recorded before the step and compared after it, so a refused path must not set
    // or move a root as a side effect.
    FsLoader loader = row.in_project ? project_loader() : FsLoader();
    const std::optional<std::string> root = loader.project_root();
    const auto result = row.step(loader, top_, proj_);
    ASSERT_FALSE(result.has_value()) << "unexpected " << *result;
    EXPECT_EQ(result.error().kind, ErrorKind::Io);
    EXPECT_EQ(result.error().detail, row.detail);
    EXPECT_FALSE(result.error().span.has_value());
    EXPECT_EQ(loader.project_root(), root);
}

INSTANTIATE_TEST_SUITE_P(Table, NotUtf8Test, testing::ValuesIn(NOT_UTF8_CASES));

// ---- Key texts ----------------------------------------------------------

TEST(KeyTextTest, ParentDirectories) {
    // parent_dir works on key text. "/b.zuv" gives "/", a bare name gives "", and "/" itself has
    // no parent, so it also gives "". The virtual loader takes the text before the last slash.
    const FsLoader fs_loader;
    EXPECT_EQ(fs_loader.parent_dir("/a/b.zuv"), "/a");
    EXPECT_EQ(fs_loader.parent_dir("/b.zuv"), "/");
    EXPECT_EQ(fs_loader.parent_dir("b.zuv"), "");
    EXPECT_EQ(fs_loader.parent_dir("/"), "");
    const VirtualLoader virtual_loader(VirtualModules{});
    EXPECT_EQ(virtual_loader.parent_dir("dir/sub/x.zuv"), "dir/sub");
    EXPECT_EQ(virtual_loader.parent_dir("x.zuv"), "");
}

struct MdCase {
    const char* key;
    bool md;
};

// Only the last component matters: "dir.md/x" does not count, while a trailing slash does not hide
// it ("b.md/"). The suffix is lower-case ".md" only. It needs a name before the dot, so ".md" and
// "a/.md" are not Markdown, but "a..md" is.
const MdCase MD_CASES[] = {
    {"a/b.md", true},     {"notes.MD", false}, {".md", false},      {"a/.md", false},
    {"a..md", true},      {"b.md/", true},     {"x.md.zuv", false}, {"a.zuv", false},
    {"dir.md/x", false},  {"md", false},
};

// Both loaders must apply the same rule to every row.
TEST(KeyTextTest, MdExtensionIsExactlyLowerCaseMd) {
    const FsLoader fs_loader;
    const VirtualLoader virtual_loader(VirtualModules{});
    for (const MdCase& row : MD_CASES) {
        EXPECT_EQ(fs_loader.has_md_extension(row.key), row.md) << row.key;
        EXPECT_EQ(virtual_loader.has_md_extension(row.key), row.md) << row.key;
    }
}

TEST(KeyTextTest, PathTextReplacesBytesThatAreNotUtf8) {
    // The literals are split because a hex escape would otherwise swallow the following "c". Each
    // bad byte or cut-off sequence becomes one replacement character: the two-byte truncated tail
    // yields one, not two.
    EXPECT_EQ(path_to_text("/a/b\xFF" "c"), "/a/b\xEF\xBF\xBD" "c");
    EXPECT_EQ(path_to_text("/a/\xE2\x82"), "/a/\xEF\xBF\xBD");
    EXPECT_EQ(path_to_text("/ok/é"), "/ok/é");
}

// ---- Virtual loader -------------------------------------------------------

std::string segments(std::size_t count) {
    std::string path = ".";
    for (std::size_t i = 0; i + 1 < count; ++i) path += "/s";
    return path + "/x.zuv";
}

// As for ImportCase: `expected` is the key when `kind` is none.
struct VirtualCase {
    const char* what;
    std::string importer;
    std::string path;
    std::optional<ErrorKind> kind;
    std::string expected;
};

const std::string ESCAPES = "import path escapes project directory: ";
const std::string TOO_DEEP = "import path exceeds maximum segment count (256): ";
// DEEP_256 sits exactly at the segment limit and DEEP_257 one past it.
const std::string DEEP_256 = segments(256);
const std::string DEEP_257 = segments(257);
// Holds a, then 254 "s" segments, then x.zuv: 256 named segments plus two "." segments. The row
// resolving shows that "." segments are not counted for entries, while the dot-dot row shows that
// ".." is counted.
const std::string ENTRY_256 = "./a/./" + segments(255).substr(2);

// Imports are joined to the importer's directory and normalised. Empty and "." segments are
// dropped, and ".." removes one segment. Climbing past the top is an escape, and nothing left is
// an empty key. An entry (empty importer) keeps its text unnormalised, but its segments are still
// counted, and empty or NUL-bearing paths are still refused. Backslash is not a separator.
const VirtualCase VIRTUAL_CASES[] = {
    {"dot-dot inside the importer's directory", "dir/main.zuv", "./sub/../x.zuv", RESOLVES,
     "dir/x.zuv"},
    {"up one level", "dir/main.zuv", "../x.zuv", RESOLVES, "x.zuv"},
    {"dot segment keeps the importer's directory", "dir/main.zuv", "./.", RESOLVES, "dir"},
    {"climbing above the top level", "dir/main.zuv", "../../x.zuv", ErrorKind::Import,
     ESCAPES + "\"../../x.zuv\""},
    {"resolving to no segment", "main.zuv", "./.", ErrorKind::Import,
     "import path resolves to empty key: \"./.\""},
    {"empty segments are dropped", "main.zuv", "./a//b.zuv", RESOLVES, "a/b.zuv"},
    {"importer at the top level", "main.zuv", "./x.zuv", RESOLVES, "x.zuv"},
    {"backslash is an ordinary character", "a\\b/main.zuv", "./c\\d.zuv", RESOLVES,
     "a\\b/c\\d.zuv"},
    {"importer directory normalised", "a//b/main.zuv", "./x.zuv", RESOLVES, "a/b/x.zuv"},
    {"256 segments", "main.zuv", DEEP_256, RESOLVES, DEEP_256.substr(2)},
    {"257 segments", "main.zuv", DEEP_257, ErrorKind::ResourceLimit,
     TOO_DEEP + "\"" + DEEP_257 + "\""},
    {"entry key kept as written", "", "./b.zuv", RESOLVES, "./b.zuv"},
    {"entry with 256 counted segments", "", ENTRY_256, RESOLVES, ENTRY_256},
    {"entry counting dot-dot", "", "../" + DEEP_256.substr(2), ErrorKind::ResourceLimit,
     TOO_DEEP + "\"../" + DEEP_256.substr(2) + "\""},
    {"empty path", "main.zuv", "", ErrorKind::Import, "import path is empty"},
    {"NUL byte", "", std::string("a\0", 2), ErrorKind::Import, "import path contains null byte"},
};

class VirtualResolveTest : public testing::TestWithParam<VirtualCase> {};

TEST_P(VirtualResolveTest, NormalisesImportKeys) {
    const VirtualCase& row = GetParam();
    VirtualLoader loader(VirtualModules{});
    const auto result = loader.resolve(row.importer, row.path);
    if (!row.kind) {
        ASSERT_TRUE(result.has_value()) << row.what << ": " << result.error().detail;
        EXPECT_EQ(*result, row.expected) << row.what;
    } else {
        SCOPED_TRACE(row.what);
        expect_error(result, *row.kind, row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualResolveTest, testing::ValuesIn(VIRTUAL_CASES));

TEST(VirtualLoaderTest, ReadsByExactKey) {
    // read_source looks a key up by its exact text. A different case, a doubled slash or a missing
    // "./" each give ModuleNotFound, with the key as the detail.
    VirtualLoader loader(VirtualModules{{"dir/x.zuv", "x"}, {"./b.zuv", "b"}});
    EXPECT_EQ(loader.read_source("dir/x.zuv"), "x");
    EXPECT_EQ(loader.read_source("./b.zuv"), "b");
    for (std::string_view key : {"Dir/x.zuv", "dir//x.zuv", "b.zuv"}) {
        const auto missing = loader.read_source(key);
        ASSERT_FALSE(missing.has_value()) << key;
        EXPECT_EQ(missing.error().kind, ErrorKind::ModuleNotFound);
        EXPECT_EQ(missing.error().detail, key);
    }
    // The stored "./b.zuv" is never reached by an import: import keys are normalised.
    EXPECT_EQ(loader.resolve("main.zuv", "./b.zuv"), "b.zuv");
}

TEST(VirtualLoaderTest, SizeLimitPerModule) {
    // The virtual per-module limit is the same MAX_SOURCE_BYTES as for files, and is just as
    // inclusive.
    VirtualLoader loader(VirtualModules{{"exact.zuv", std::string(MAX_SOURCE_BYTES, 'a')}});
    EXPECT_EQ(loader.read_source("exact.zuv")->size(), MAX_SOURCE_BYTES);

    VirtualLoader over(VirtualModules{{"big.zuv", std::string(MAX_SOURCE_BYTES + 1, 'a')}});
    const auto text = over.read_source("big.zuv");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ErrorKind::ResourceLimit);
    EXPECT_EQ(text.error().detail, "file too large (10485761 bytes, max 10485760 bytes): big.zuv");
}

TEST(VirtualLoaderTest, SizeLimitForAllModulesTogether) {
    // half plus rest is exactly MAX_VIRTUAL_TOTAL_BYTES, so the first map sits at the limit.
    // Adding one byte to b.zuv makes reading a.zuv fail too. The total is therefore checked over
    // the whole map, not only the module being read.
    const std::size_t half = MAX_VIRTUAL_TOTAL_BYTES / 2;
    const std::size_t rest = MAX_VIRTUAL_TOTAL_BYTES - half;
    VirtualLoader at_limit(
        VirtualModules{{"a.zuv", std::string(half, 'a')}, {"b.zuv", std::string(rest, 'b')}});
    EXPECT_TRUE(at_limit.read_source("a.zuv").has_value());

    VirtualLoader over(
        VirtualModules{{"a.zuv", std::string(half, 'a')}, {"b.zuv", std::string(rest + 1, 'b')}});
    const auto text = over.read_source("a.zuv");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ErrorKind::ResourceLimit);
    EXPECT_EQ(text.error().detail, "modules aggregate size exceeds maximum of 10485760 bytes");
}

TEST(VirtualLoaderTest, HasNoFileSystemSide) {
    VirtualLoader loader(VirtualModules{});
    // There is no directory to check, so any base is accepted. canonicalize returns the text
    // untouched, with ".." kept, and no root is ever set.
    EXPECT_TRUE(loader.set_base_dir("/does/not/exist").has_value());
    EXPECT_EQ(loader.canonicalize("./x/../y"), "./x/../y");
    EXPECT_EQ(loader.project_root(), std::nullopt);
}

// ---- Markdown modules -----------------------------------------------------

struct MarkdownCase {
    const char* what;
    std::string text;
    bool module;
};

// Read off the rows: the first line must be exactly three dashes, and lines may end in LF or CRLF.
// The frontmatter needs a closing line of three or more dashes. Inside it, any line starting with
// "type:" counts. The value, trimmed of white space (Unicode included) and of one pair of matching
// quotes, must be exactly "zuv". Comments are not stripped, and text after the frontmatter is
// ignored.
const MarkdownCase MARKDOWN_CASES[] = {
    {"bare value", "---\ntype: zuv\n---\nbody", true},
    {"double quotes", "---\ntitle: x\ntype: \"zuv\"\n---\n", true},
    {"single quotes", "---\ntype: 'zuv'\n---\n", true},
    {"blanks around the value", "---\ntype:   zuv \t\n---\n", true},
    {"CRLF lines", "---\r\ntype: zuv\r\n---\r\n", true},
    {"a later type line counts", "---\ntype: other\ntype: zuv\n---\n", true},
    {"closing line may carry more dashes", "---\ntype: zuv\n-----\n", true},
    {"no frontmatter", "type: zuv\n", false},
    {"frontmatter not closed", "---\ntype: zuv\n", false},
    {"indented type line", "---\n  type: zuv\n---\n", false},
    {"line indented by a non-ASCII space", "---\n\xC2\xA0type: zuv\n---\n", false},
    {"value trimmed of Unicode white space", "---\ntype:\xE3\x80\x80zuv\xE3\x80\x80\n---\n", true},
    {"trailing comment", "---\ntype: zuv # module\n---\n", false},
    {"blank before the colon", "---\ntype : zuv\n---\n", false},
    {"other value", "---\ntype: zuvx\n---\n", false},
    {"upper-case value", "---\ntype: ZUV\n---\n", false},
    {"marker after the frontmatter", "---\ntitle: x\n---\ntype: zuv\n", false},
    {"opening line with text after the dashes", "--- \ntype: zuv\n---\n", false},
};

TEST(MarkdownModuleTest, TypeMarkerRule) {
    for (const MarkdownCase& row : MARKDOWN_CASES) {
        EXPECT_EQ(is_zuv_markdown(row.text), row.module) << row.what;
    }
}

// Both files have the .md extension and read as ordinary sources. Only their content, checked by
// is_zuv_markdown, decides which one is a module.
TEST_F(TempTree, MarkdownFilesWithAndWithoutTheMarker) {
    write(proj_ / "mod.md", "---\ntype: zuv\n---\nHello\n");
    write(proj_ / "notes.md", "---\ntitle: notes\n---\nHello\n");
    FsLoader loader = project_loader();
    const std::pair<const char*, bool> files[] = {{"./mod.md", true}, {"./notes.md", false}};
    for (const auto& [name, module] : files) {
        const auto key = loader.resolve_relative(proj_.string(), name);
        ASSERT_TRUE(key.has_value()) << name;
        EXPECT_TRUE(loader.has_md_extension(*key)) << name;
        const auto text = loader.read_source(*key);
        ASSERT_TRUE(text.has_value()) << name;
        EXPECT_EQ(is_zuv_markdown(*text), module) << name;
    }
}

}  // namespace
}  // namespace zuv
