// Source loaders. The file-system loader keeps three promises: a module key
// is the exact text of a canonical path with no link in its final
// component, every import stays under the project root, and reading never
// follows a link, never blocks on a special file and never reads past the
// size limit.
#include "source_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unicode.hpp"
#include "source_path.hpp"

namespace zuv {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> ROOT_MARKERS = {".git", ".zuvroot"};

// ---- Errors -------------------------------------------------------------

CompileError import_error(std::string detail) {
    return make_error(ErrorKind::Import, std::move(detail));
}

CompileError not_found_error(std::string_view shown) {
    return make_error(ErrorKind::FileNotFound, std::string(shown));
}

CompileError io_error(std::string detail) { return make_error(ErrorKind::Io, std::move(detail)); }

CompileError quoted_error(ErrorKind kind, std::string_view prefix, std::string_view path) {
    std::string detail(prefix);
    detail += '"';
    detail += path;
    detail += '"';
    return make_error(kind, std::move(detail));
}

CompileError escape_error(std::string_view path) {
    return quoted_error(ErrorKind::Import, "import path escapes project directory: ", path);
}

CompileError segment_count_error(std::string_view path) {
    return quoted_error(ErrorKind::ResourceLimit,
                        "import path exceeds maximum segment count (" +
                            std::to_string(MAX_KEY_SEGMENTS) + "): ",
                        path);
}

CompileError too_large_error(std::uint64_t size, std::string_view shown) {
    return make_error(ErrorKind::ResourceLimit, "file too large (" + std::to_string(size) +
                                                    " bytes, max " +
                                                    std::to_string(MAX_SOURCE_BYTES) +
                                                    " bytes): " + std::string(shown));
}

CompileError read_error(std::string_view shown, std::string_view reason) {
    return io_error("cannot read " + std::string(shown) + ": " + std::string(reason));
}

// ---- UTF-8 --------------------------------------------------------------

// The first ill-formed sequence of a text: where the valid prefix ends and
// how many bytes the bad sequence spans, or none when the text ends inside
// a sequence that could still have been completed.
struct Utf8Fault {
    std::size_t valid_up_to;
    std::optional<std::size_t> length;
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether `second` may follow the lead byte `first` (this excludes overlong
// forms, surrogates and code points above U+10FFFF).
bool second_byte_fits(unsigned char first, unsigned char second) {
    if (first == 0xE0) return second >= 0xA0 && second <= 0xBF;
    if (first == 0xED) return second >= 0x80 && second <= 0x9F;
    if (first == 0xF0) return second >= 0x90 && second <= 0xBF;
    if (first == 0xF4) return second >= 0x80 && second <= 0x8F;
    return is_continuation(second);
}

std::size_t sequence_width(unsigned char first) {
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

// Checks the sequence at `at`; returns its width or the fault.
std::expected<std::size_t, Utf8Fault> check_sequence(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t width = sequence_width(byte(0));
    if (width == 0) return std::unexpected(Utf8Fault{at, 1});
    for (std::size_t i = 1; i < width; ++i) {
        if (at + i >= text.size()) return std::unexpected(Utf8Fault{at, std::nullopt});
        const bool fits = i == 1 ? second_byte_fits(byte(0), byte(1)) : is_continuation(byte(i));
        if (!fits) return std::unexpected(Utf8Fault{at, i});
    }
    return width;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view text, std::size_t from = 0) {
    std::size_t at = from;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const auto width = check_sequence(text, at);
        if (!width) return width.error();
        at += *width;
    }
    return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
    if (!fault.length) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
    }
    return "invalid utf-8 sequence of " + std::to_string(*fault.length) + " bytes from index " +
           std::to_string(fault.valid_up_to);
}

// ---- Lexical path pieces ------------------------------------------------

// The final component of a path and the path before it, by the usual
// rules: trailing separators and "." components do not count.
struct PathTail {
    std::optional<std::string_view> parent;  // none for an empty path or a root
    std::optional<std::string_view> name;    // none when the last component is ".." or "."
};

std::string_view trim_trailing_separators(std::string_view path) {
    while (true) {
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(1);
        } else if (path.size() > 1 && path.back() == '/') {
            path.remove_suffix(1);
        } else {
            return path;
        }
    }
}

PathTail split_tail(std::string_view path) {
    path = trim_trailing_separators(path);
    if (path.empty() || path == "/") return {};
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    PathTail tail;
    if (last != ".." && last != ".") tail.name = last;
    if (slash == std::string_view::npos) {
        tail.parent = std::string_view();
    } else if (slash == 0) {
        tail.parent = path.substr(0, 1);
    } else {
        tail.parent = trim_trailing_separators(path.substr(0, slash));
    }
    return tail;
}

// The pieces of a path that name something: no empty or "." pieces.
std::vector<std::string_view> named_pieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view piece = path.substr(start, slash - start);
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
        start = slash + 1;
    }
    return pieces;
}

// Whole components: /p/rootx does not lie under /p/root.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    const std::string& text = path.native();
    const std::string& head = prefix.native();
    if (text.starts_with('/') != head.starts_with('/')) return false;
    const auto pieces = named_pieces(text);
    const auto head_pieces = named_pieces(head);
    return head_pieces.size() <= pieces.size() &&
           std::equal(head_pieces.begin(), head_pieces.end(), pieces.begin());
}

bool same_components(const fs::path& a, const fs::path& b) {
    return a.native().starts_with('/') == b.native().starts_with('/') &&
           named_pieces(a.native()) == named_pieces(b.native());
}

bool has_md_name(std::string_view key) {
    const std::optional<std::string_view> name = split_tail(key).name;
    if (!name) return false;
    const std::size_t dot = name->rfind('.');
    // A name whose only "." is its first character (".md") has no extension.
    if (dot == std::string_view::npos || dot == 0) return false;
    return name->substr(dot + 1) == "md";
}

}  // namespace

// ---- Operating system ---------------------------------------------------

// A NUL byte would silently cut the path short in the system call, so it is
// refused first.
std::expected<fs::path, std::error_code> os_canonical(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return std::unexpected(error);
    return canonical;
}

namespace {

bool holds_root_marker(const fs::path& directory) {
    for (std::string_view marker : ROOT_MARKERS) {
        std::error_code error;
        // exists() follows links, so a dangling link is no marker.
        if (fs::exists(directory / marker, error)) return true;
    }
    return false;
}

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Opens the file by walking its path one component at a time without
// following any link. A module key is canonical, so a link met on the way
// was swapped in after the key was resolved and must not be followed: it
// could lead out of the project root. The file itself is opened
// non-blocking so that a FIFO cannot stall the call. Returns the open file
// or the errno.
std::expected<UniqueFd, int> open_without_links(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    const auto pieces = named_pieces(path);
    constexpr int FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (pieces.empty()) {
        UniqueFd whole(::open(path.c_str(), FILE_FLAGS));
        if (!whole.valid()) return std::unexpected(errno);
        return whole;
    }
    UniqueFd directory;
    if (path.starts_with('/')) {
        directory = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!directory.valid()) return std::unexpected(errno);
    }
    const auto at = [&] { return directory.valid() ? directory.get() : AT_FDCWD; };
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string piece(pieces[i]);
        UniqueFd next(::openat(at(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::unexpected(errno);
        directory = std::move(next);
    }
    const std::string name(pieces.back());
    UniqueFd file(::openat(at(), name.c_str(), FILE_FLAGS));
    if (!file.valid()) return std::unexpected(errno);
    return file;
}

// Reads at most MAX_SOURCE_BYTES + 1 bytes: one byte past the limit is
// enough to know the file is too large. Returns the bytes or the errno.
std::expected<std::string, int> read_bounded(int fd, std::uint64_t expected_size) {
    const std::size_t cap = MAX_SOURCE_BYTES + 1;
    std::string bytes;
    const auto expected = std::min<std::uint64_t>(expected_size, MAX_SOURCE_BYTES);
    bytes.resize(static_cast<std::size_t>(expected) + 1);
    std::size_t got = 0;
    while (true) {
        if (got == bytes.size()) {
            if (bytes.size() >= cap) break;
            bytes.resize(std::min(cap, bytes.size() * 2));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::optional<std::string> text_if_unicode(const fs::path& path) {
    if (find_utf8_fault(path.native())) return std::nullopt;
    return path.native();
}

std::string_view text_before_last_slash(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

// Calls `visit` with every "/"-separated piece of a virtual path.
template <class Visit>
void for_each_segment(std::string_view path, Visit&& visit) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        visit(path.substr(start, slash - start));
        start = slash + 1;
    }
}

}  // namespace

// ---- Shared operations --------------------------------------------------

Result<void> validate_import_path(std::string_view path) {
    if (path.empty()) return std::unexpected(import_error("import path is empty"));
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(import_error("import path contains null byte"));
    }
    return {};
}

Result<fs::path> canonicalize_import_path(std::string_view path) {
    return reject_symlinked_path(fs::path(path), path);
}

// Every link in the parent chain is resolved in the canonical parent, so
// only the final component can make the lexical and the canonical form
// differ: it is a link, or the file system spells it differently.
Result<fs::path> reject_symlinked_path(const fs::path& path, std::string_view shown) {
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(not_found_error(shown));
    }
    const PathTail tail = split_tail(path.native());
    if (!tail.name) return std::unexpected(not_found_error(shown));
    const fs::path parent =
        (!tail.parent || tail.parent->empty()) ? fs::path(".") : fs::path(*tail.parent);
    const auto canonical_parent = os_canonical(parent);
    if (!canonical_parent) return std::unexpected(not_found_error(shown));
    fs::path lexical = *canonical_parent / fs::path(*tail.name);
    // Under a canonical parent a name that is no link is its own canonical
    // form: one lstat instead of resolving every component again.
    struct stat info {};
    if (::lstat(lexical.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) return lexical;
    auto canonical = os_canonical(lexical);
    if (!canonical) return std::unexpected(not_found_error(shown));
    if (!same_components(lexical, *canonical)) {
        return std::unexpected(
            import_error("symlinks are not allowed in imports: " + std::string(shown)));
    }
    return std::move(*canonical);
}

// Steps: open without links; accept only a regular file within the size
// limit (tested on the open descriptor, before reading); read from that
// same descriptor, never past the limit; require UTF-8.
Result<std::string> read_module_file(const fs::path& path, std::string_view shown) {
    auto file = open_without_links(path.native());
    if (!file) return std::unexpected(read_error(shown, os_error_text(file.error())));
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) {
        return std::unexpected(read_error(shown, os_error_text(errno)));
    }
    if (S_ISDIR(info.st_mode)) return std::unexpected(read_error(shown, os_error_text(EISDIR)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(read_error(shown, "not a regular file"));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > MAX_SOURCE_BYTES) return std::unexpected(too_large_error(size, shown));

    auto bytes = read_bounded(file->get(), size);
    if (!bytes) return std::unexpected(read_error(shown, os_error_text(bytes.error())));
    if (bytes->size() > MAX_SOURCE_BYTES) {
        // The file grew after fstat; report the larger of what is known.
        std::uint64_t grown = bytes->size();
        if (::fstat(file->get(), &info) == 0) {
            grown = std::max(grown, static_cast<std::uint64_t>(info.st_size));
        }
        return std::unexpected(too_large_error(grown, shown));
    }
    if (const auto fault = find_utf8_fault(*bytes)) {
        return std::unexpected(io_error("invalid UTF-8 in " + std::string(shown) + ": " +
                                        describe_utf8_fault(*fault)));
    }
    return std::move(*bytes);
}

std::string path_to_text(const fs::path& path) {
    const std::string& bytes = path.native();
    std::string text;
    std::size_t from = 0;
    while (const auto fault = find_utf8_fault(bytes, from)) {
        text.append(bytes, from, fault->valid_up_to - from);
        text += "\xEF\xBF\xBD";
        if (!fault->length) return text;
        from = fault->valid_up_to + *fault->length;
    }
    text.append(bytes, from);
    return text;
}

std::string os_error_text(int error_number) {
    return std::generic_category().message(error_number) + " (os error " +
           std::to_string(error_number) + ")";
}

// ---- Markdown modules ---------------------------------------------------

namespace {

std::string_view without_trailing_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool is_zuv_value(std::string_view value) {
    return value == "zuv" || value == "\"zuv\"" || value == "'zuv'";
}

// An unindented "type:" line whose value is zuv marks the module; a blank
// before the colon or a trailing comment do not, and an indented line
// (white space first) can never begin with "type:".
bool has_type_marker(std::string_view body) {
    bool found = false;
    std::size_t start = 0;
    while (!found && start <= body.size()) {
        std::size_t newline = body.find('\n', start);
        if (newline == std::string_view::npos) newline = body.size();
        const std::string_view line = without_trailing_cr(body.substr(start, newline - start));
        start = newline + 1;
        if (!line.starts_with("type:")) continue;
        found = is_zuv_value(unicode::trim(line.substr(5)));
    }
    return found;
}

}  // namespace

bool is_zuv_markdown(std::string_view text) {
    std::size_t body_start = 0;
    if (text.starts_with("---\n")) {
        body_start = 4;
    } else if (text.starts_with("---\r\n")) {
        body_start = 5;
    } else {
        return false;
    }
    // The block ends at the first later line that begins with "---".
    const std::size_t close = text.find("\n---", body_start);
    if (close == std::string_view::npos) return false;
    return has_type_marker(text.substr(body_start, close - body_start));
}

// ---- FsLoader -----------------------------------------------------------

namespace {

// "/" followed by names joined by single "/": no ".", "..", empty segment
// or NUL byte, no trailing separator. What canonicalisation returns.
bool is_plain_absolute(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view segment = path.substr(start, slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = slash + 1;
    }
    return true;
}

// Whether the text names the root directory ("/", "//", "/." and the like).
bool names_root_directory(std::string_view path) { return trim_trailing_separators(path) == "/"; }

// `canonicalize_import_path`, a missing path reported as an I/O error. The
// root directory has no final component for a module name, yet is a
// directory like any other: its canonical form is "/".
Result<fs::path> canonical_base(std::string_view path) {
    if (names_root_directory(path)) return fs::path("/");
    auto canonical = canonicalize_import_path(path);
    if (canonical) return canonical;
    if (canonical.error().kind != ErrorKind::FileNotFound) {
        return std::unexpected(std::move(canonical.error()));
    }
    return std::unexpected(io_error("cannot resolve path " + std::string(path) + ": " +
                                    error_message(canonical.error())));
}

}  // namespace

// The default: both steps, as the interface describes them.
Result<std::string> SourceLoader::use_base_dir(std::string directory, bool) {
    auto canonical = canonicalize(directory);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    if (auto set = set_base_dir(*canonical); !set) return std::unexpected(std::move(set.error()));
    return canonical;
}

Result<ModuleKey> FsLoader::resolve(std::string_view importer, std::string_view path) {
    if (auto valid = validate_import_path(path); !valid) return std::unexpected(valid.error());
    if (!importer.empty()) {
        const PathTail tail = split_tail(importer);
        const std::string_view directory =
            (tail.parent && !tail.parent->empty()) ? *tail.parent : std::string_view(".");
        return resolve_relative(directory, path);
    }
    auto canonical = canonicalize_import_path(path);
    if (!canonical) return std::unexpected(canonical.error());
    // Refused before the root search, which would start from that path.
    auto key = exact_text(*canonical);
    if (!key) return key;
    const PathTail tail = split_tail(*key);
    find_project_root((tail.parent && !tail.parent->empty()) ? fs::path(*tail.parent)
                                                             : fs::path("."));
    if (auto confined = check_confined(*canonical, path); !confined) {
        return std::unexpected(confined.error());
    }
    return key;
}

// Existence is tested before confinement, so a missing file outside the
// root reads as not found rather than as an escape.
Result<ModuleKey> FsLoader::resolve_relative(std::string_view directory,
                                             std::string_view import_path) const {
    if (auto valid = validate_import_path(import_path); !valid) {
        return std::unexpected(valid.error());
    }
    const fs::path joined = fs::path(directory) / fs::path(import_path);
    auto canonical = reject_symlinked_path(joined, import_path);
    if (!canonical) return std::unexpected(canonical.error());
    if (auto confined = check_confined(*canonical, import_path); !confined) {
        return std::unexpected(confined.error());
    }
    return exact_text(*canonical);
}

std::string FsLoader::parent_dir(std::string_view key) const {
    const PathTail tail = split_tail(key);
    return tail.parent ? std::string(*tail.parent) : std::string();
}

Result<std::string> FsLoader::read_source(std::string_view key) const {
    const std::optional<std::string> root = project_root();
    const std::string shown = normalize_source_path(
        key, std::nullopt, root ? std::optional<std::string_view>(*root) : std::nullopt);
    return read_module_file(fs::path(key), shown);
}

bool FsLoader::has_md_extension(std::string_view key) const { return has_md_name(key); }

Result<void> FsLoader::set_base_dir(std::string_view directory) {
    const auto canonical = os_canonical(fs::path(directory));
    if (!canonical) {
        return std::unexpected(io_error("cannot resolve base directory " + std::string(directory) +
                                        ": " + os_error_text(canonical.error().value())));
    }
    if (auto text = exact_text(*canonical); !text) return std::unexpected(std::move(text.error()));
    find_project_root(*canonical);
    return {};
}

Result<std::string> FsLoader::canonicalize(std::string_view path) const {
    auto canonical = canonical_base(path);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return exact_text(*canonical);
}

// One canonicalisation instead of two: the canonical form is already what
// `set_base_dir` would make of it. Only a path that is valid UTF-8 is
// handed back at once; any other meets the refusal of its text. A caller's
// canonical path is trusted only in the form the check returns (absolute,
// every segment a name), so a relative path still meets its error and "/"
// takes the long road.
Result<std::string> FsLoader::use_base_dir(std::string directory, bool known_canonical) {
    if (known_canonical && is_plain_absolute(directory) && unicode::is_valid_utf8(directory)) {
        if (!knows_project_root()) root_start_ = directory;
        return directory;
    }
    std::optional<fs::path> canonical;
    if (known_canonical && is_plain_absolute(directory)) {
        canonical = fs::path(directory);
    } else {
        auto checked = canonical_base(directory);
        if (!checked) return std::unexpected(std::move(checked.error()));
        canonical = std::move(*checked);
    }
    auto text = exact_text(*canonical);
    if (!text) return text;
    find_project_root(*canonical);
    return text;
}

// A lossy text of a path names another file, or none: so a path that is not
// valid UTF-8 is refused wherever it would become a key or a directory to
// read from, and two files never share a key.
Result<std::string> FsLoader::exact_text(const fs::path& canonical) const {
    if (unicode::is_valid_utf8(canonical.native())) return canonical.native();
    const std::optional<std::string> root = project_root();
    return std::unexpected(io_error(
        "path is not valid UTF-8: " +
        normalize_source_path(path_to_text(canonical), std::nullopt,
                              root ? std::optional<std::string_view>(*root) : std::nullopt)));
}

std::optional<std::string> FsLoader::project_root() const {
    const auto& found = root();
    if (!found) return std::nullopt;
    return text_if_unicode(*found);
}

// The first root found stays for the loader's life: later base directories
// must not widen or move the confinement of imports.
void FsLoader::find_project_root(const fs::path& start) {
    if (!knows_project_root()) root_start_ = start.native();
}

const std::optional<fs::path>& FsLoader::root() const {
    if (project_root_ || !root_start_) return project_root_;
    const fs::path start(*root_start_);
    fs::path directory = start;
    for (std::size_t level = 0; level < MAX_ROOT_SEARCH_LEVELS; ++level) {
        if (holds_root_marker(directory)) {
            project_root_ = std::move(directory);
            return project_root_;
        }
        fs::path parent = directory.parent_path();
        if (parent.empty() || parent == directory) break;
        directory = std::move(parent);
    }
    project_root_ = start;
    return project_root_;
}

Result<void> FsLoader::check_confined(const fs::path& canonical, std::string_view shown) const {
    const auto& project_root = root();
    if (project_root && !starts_with_components(canonical, *project_root)) {
        return std::unexpected(escape_error(shown));
    }
    return {};
}

// ---- VirtualLoader ------------------------------------------------------

VirtualLoader::VirtualLoader(VirtualModules modules) : modules_(std::move(modules)) {
    // Saturates just past the limit, so the sum cannot wrap.
    for (const auto& entry : modules_) {
        total_bytes_ += std::min(entry.second.size(), MAX_VIRTUAL_TOTAL_BYTES + 1);
        if (total_bytes_ > MAX_VIRTUAL_TOTAL_BYTES) {
            total_bytes_ = MAX_VIRTUAL_TOTAL_BYTES + 1;
            break;
        }
    }
}

Result<ModuleKey> VirtualLoader::resolve(std::string_view importer, std::string_view path) {
    if (auto valid = validate_import_path(path); !valid) return std::unexpected(valid.error());
    if (!importer.empty()) return resolve_relative(text_before_last_slash(importer), path);
    std::size_t segments = 0;
    for_each_segment(path, [&](std::string_view segment) {
        if (!segment.empty() && segment != ".") ++segments;
    });
    if (segments > MAX_KEY_SEGMENTS) return std::unexpected(segment_count_error(path));
    return ModuleKey(path);
}

// Lexical: ".." pops a segment and may not climb above the map's top level;
// a backslash is an ordinary character.
Result<ModuleKey> VirtualLoader::resolve_relative(std::string_view directory,
                                                  std::string_view import_path) const {
    if (auto valid = validate_import_path(import_path); !valid) {
        return std::unexpected(valid.error());
    }
    std::vector<std::string_view> stack;
    for_each_segment(directory, [&](std::string_view segment) {
        if (!segment.empty()) stack.push_back(segment);
    });
    std::optional<CompileError> failure;
    for_each_segment(import_path, [&](std::string_view segment) {
        if (failure || segment.empty() || segment == ".") return;
        if (segment == "..") {
            if (stack.empty()) failure = escape_error(import_path);
            else stack.pop_back();
        } else if (stack.size() >= MAX_KEY_SEGMENTS) {
            failure = segment_count_error(import_path);
        } else {
            stack.push_back(segment);
        }
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (stack.empty()) {
        return std::unexpected(
            quoted_error(ErrorKind::Import, "import path resolves to empty key: ", import_path));
    }
    ModuleKey key;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i != 0) key += '/';
        key += stack[i];
    }
    return key;
}

std::string VirtualLoader::parent_dir(std::string_view key) const {
    return std::string(text_before_last_slash(key));
}

Result<std::string> VirtualLoader::read_source(std::string_view key) const {
    const auto found = modules_.find(key);
    if (found == modules_.end()) {
        return std::unexpected(make_error(ErrorKind::ModuleNotFound, std::string(key)));
    }
    if (found->second.size() > MAX_SOURCE_BYTES) {
        return std::unexpected(too_large_error(found->second.size(), key));
    }
    if (total_bytes_ > MAX_VIRTUAL_TOTAL_BYTES) {
        return std::unexpected(make_error(ErrorKind::ResourceLimit,
                                          "modules aggregate size exceeds maximum of " +
                                              std::to_string(MAX_VIRTUAL_TOTAL_BYTES) + " bytes"));
    }
    return found->second;
}

bool VirtualLoader::has_md_extension(std::string_view key) const { return has_md_name(key); }

Result<void> VirtualLoader::set_base_dir(std::string_view) { return {}; }

Result<std::string> VirtualLoader::canonicalize(std::string_view path) const {
    return std::string(path);
}

std::optional<std::string> VirtualLoader::project_root() const { return std::nullopt; }

}  // namespace zuv
