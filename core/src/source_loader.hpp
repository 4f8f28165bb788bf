// Source loaders: the one road by which a compilation finds and reads module
// texts.
//
// The resolver owns exactly one `SourceLoader` for a call and never touches
// the file system or the caller's module map except through it. `FsLoader`
// reads module files confined to a project root and refuses a link in the
// final component of a path; `VirtualLoader` reads from the caller's map,
// normalising import paths lexically. Every failure is a `CompileError`
// without a span.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "error.hpp"

namespace zuv {

// Identifies a module in the resolver's cache and resolving stack: a
// canonical absolute path (file system), a key of the caller's map
// (virtual: the entry key exactly as written, an import key normalised), or
// `<source>` for a compilation from a source text.
using ModuleKey = std::string;

// Bytes of one module text; larger files and map entries are refused with
// a ResourceLimit error before (files) or instead of being used.
inline constexpr std::size_t MAX_SOURCE_BYTES = 10'485'760;
// Bytes of all texts of one virtual module map together; the binding
// refuses a larger map, and the loader refuses to read from one.
inline constexpr std::size_t MAX_VIRTUAL_TOTAL_BYTES = 10'485'760;
// Segments of a virtual key; keeps a hostile import path from building a
// key of unbounded depth.
inline constexpr std::size_t MAX_KEY_SEGMENTS = 256;
// Directories examined while searching upward for the project root.
inline constexpr std::size_t MAX_ROOT_SEARCH_LEVELS = 256;

// The interface the resolver calls, in this order of operations. `resolve`
// takes an empty importer for an entry; `project_root` is none while no root
// is known.
class SourceLoader {
public:
    virtual ~SourceLoader() = default;

    virtual Result<ModuleKey> resolve(std::string_view importer, std::string_view path) = 0;
    virtual Result<ModuleKey> resolve_relative(std::string_view directory,
                                               std::string_view import_path) const = 0;
    virtual std::string parent_dir(std::string_view key) const = 0;
    virtual Result<std::string> read_source(std::string_view key) const = 0;
    virtual bool has_md_extension(std::string_view key) const = 0;
    virtual Result<void> set_base_dir(std::string_view directory) = 0;
    virtual Result<std::string> canonicalize(std::string_view path) const = 0;
    virtual std::optional<std::string> project_root() const = 0;

    // `canonicalize` of `directory`, then `set_base_dir` of the result, which
    // is returned. `known_canonical` says the caller has canonicalised the
    // directory already, so a loader may skip doing it again (and hand the
    // text back without copying it); the results and errors stay those of
    // the two calls.
    virtual Result<std::string> use_base_dir(std::string directory, bool known_canonical);
    // Whether the project root is settled, so that another base directory
    // would not change it.
    virtual bool knows_project_root() const { return project_root().has_value(); }
};

// Reads module files. Keys are canonical absolute paths, as exact text: a
// path that is not valid UTF-8 is refused; imports must stay under the
// project root, which is set once (by the first successful
// `set_base_dir` or entry `resolve`) and then kept for the loader's life.
class FsLoader final : public SourceLoader {
public:
    Result<ModuleKey> resolve(std::string_view importer, std::string_view path) override;
    Result<ModuleKey> resolve_relative(std::string_view directory,
                                       std::string_view import_path) const override;
    std::string parent_dir(std::string_view key) const override;
    Result<std::string> read_source(std::string_view key) const override;
    bool has_md_extension(std::string_view key) const override;
    Result<void> set_base_dir(std::string_view directory) override;
    Result<std::string> canonicalize(std::string_view path) const override;
    std::optional<std::string> project_root() const override;
    Result<std::string> use_base_dir(std::string directory, bool known_canonical) override;

    // Sets the root, when none is set yet, to the nearest directory from
    // `start` upward that holds ".git" or ".zuvroot", else to `start`.
    void find_project_root(const std::filesystem::path& start);

    // Whether a root is set, searched or not: a later base directory can no
    // longer change it.
    bool knows_project_root() const override { return project_root_ || root_start_; }

private:
    // The canonical path as text, or the Io error "path is not valid UTF-8:
    // {}" naming it by its display text.
    Result<std::string> exact_text(const std::filesystem::path& canonical) const;
    Result<void> check_confined(const std::filesystem::path& canonical,
                                std::string_view shown) const;
    // The root, searched for on first use.
    const std::optional<std::filesystem::path>& root() const;

    // Most compilations never import or show a path, so the search (a few
    // system calls per directory up to the file system's top) waits until
    // something asks for the root; `root_start_` is where it will begin.
    // Only the first start counts, as if the search had run at once.
    mutable std::optional<std::filesystem::path> project_root_;
    std::optional<std::string> root_start_;
};

// Hashes texts so that the map can be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// The caller's virtual module map: key to source text, looked up exactly.
using VirtualModules = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Reads from the caller's module map, which it never changes.
class VirtualLoader final : public SourceLoader {
public:
    explicit VirtualLoader(VirtualModules modules);

    Result<ModuleKey> resolve(std::string_view importer, std::string_view path) override;
    Result<ModuleKey> resolve_relative(std::string_view directory,
                                       std::string_view import_path) const override;
    std::string parent_dir(std::string_view key) const override;
    Result<std::string> read_source(std::string_view key) const override;
    bool has_md_extension(std::string_view key) const override;
    Result<void> set_base_dir(std::string_view directory) override;
    Result<std::string> canonicalize(std::string_view path) const override;
    std::optional<std::string> project_root() const override;

private:
    VirtualModules modules_;
    std::size_t total_bytes_ = 0;
};

// ---- Shared operations --------------------------------------------------

// An Import error for an empty path or one holding a NUL byte.
Result<void> validate_import_path(std::string_view path);

// `reject_symlinked_path` with the path's own text shown in messages.
Result<std::filesystem::path> canonicalize_import_path(std::string_view path);

// The canonical form of `path`, whose final component must not be a link
// (links in parent directories are resolved and accepted). FileNotFound
// when the path has no final component or does not exist, Import when the
// final component changes under canonicalisation. `shown` is the text the
// error details show.
Result<std::filesystem::path> reject_symlinked_path(const std::filesystem::path& path,
                                                    std::string_view shown);

// Reads a regular file of at most MAX_SOURCE_BYTES as UTF-8 text; errors
// name the file by `shown`. Every component of `path` is opened without
// following links, so pass a canonical path (a module key): a link found on
// the way was swapped in after canonicalisation and is refused. Size and
// type are tested on the open descriptor before reading, and nothing past
// the limit is read.
Result<std::string> read_module_file(const std::filesystem::path& path, std::string_view shown);

// The operating system's canonical form of `path` (absolute, every link
// resolved; it must exist), or the error of the system call. A path holding
// a NUL byte names nothing and fails as an invalid argument.
std::expected<std::filesystem::path, std::error_code> os_canonical(
    const std::filesystem::path& path);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The operating system's description of an error number, in the form
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// True when a Markdown text declares itself a module: it begins with a
// "---" line, its frontmatter is closed by a later line beginning with
// "---", and an unindented frontmatter line reads "type:" and zuv (bare or
// in double or single quotes).
bool is_zuv_markdown(std::string_view text);

}  // namespace zuv
