// The resolver: turns the import paths of a template into loaded modules.
//
// One `Resolver` serves one core call. It resolves an import path to a
// `ModuleKey` through its `SourceLoader`, loads each module at most once
// into an immutable, shared `Module`, detects import cycles on its resolving
// stack and enforces the depth and module-count limits. Its cache keeps the
// modules in the order their loading finished (each after the modules it
// imports), which becomes the result's dependency list.
//
// Loading a module runs the declaration passes (frontmatter variables,
// frontmatter imports, the top-level `@define`/`@import`/`@export`/`@block`
// directives), validates it and renders its body, which importers see as
// the pseudo-export `prompt`. Parent templates of `@extends` are loaded into
// the same cache, parsed and declared but never rendered (`template_only`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "frontmatter.hpp"
#include "platform/ordered_map.hpp"
#include "platform/storage.hpp"
#include "platform/yaml.hpp"
#include "scope.hpp"
#include "source_identity.hpp"
#include "source_loader.hpp"
#include "sourcemap.hpp"
#include "syntax_tree.hpp"
#include "value.hpp"

namespace zuv {

// Keys on the resolving stack (the entry included): a 65th is an Import
// error. Bounds the recursion of nested loads; a thread whose stack cannot
// hold that many stops sooner, with the Import error "import chain too deep
// (native stack nearly exhausted)" (an `@extends` chain: an Extends error
// "@extends chain too deep (...)" at the `@extends` line).
inline constexpr std::size_t MAX_IMPORT_DEPTH = 64;
// Modules in one call's cache: loading a 257th is a ResourceLimit error.
// Bounds the work one entry can pull in.
inline constexpr std::size_t MAX_MODULES = 256;
// Top-level `@block` declarations of one document; the 257th is a
// ResourceLimit error.
inline constexpr std::size_t MAX_BLOCKS = 256;

using Warnings = std::vector<std::string>;

inline std::span<const Node> node_span(const NodeList& nodes) noexcept {
    return {nodes.begin(), nodes.size()};
}
using FunctionTable = NameMap<FunctionRef>;
using NameSet = std::set<std::string, std::less<>>;

// The caller's `vars` for one call, shared by every module of it: the
// object, borrowed.
class CallerVars {
public:
    // Implicit: a call starts from the caller's object, which must outlive
    // the call and the resolver it runs on (the scopes and modules made
    // there view its entries in place).
    CallerVars(const ValueObject& object) : object_(&object) {}
    CallerVars(ValueObject&&) = delete;
    const ValueObject& object() const noexcept { return *object_; }
    // The global variables the object makes alone (those of every module
    // without frontmatter variables): its own entries, neither copied nor
    // allocated for.
    NameMap<Value> globals() const { return NameMap<Value>::view_sorted(object_->entries()); }

private:
    const ValueObject* object_;
};

// What a document is compiled or loaded from. `vars` are the caller's
// overrides.
struct EntrySource {
    SharedText key;
    SharedText display_name;
    SharedText source;
    std::string base_dir;  // where the document's relative imports resolve
    CallerVars vars;
};

SourceIdentity identity_of(const EntrySource& entry);

// The entry's text tokenized and parsed; errors name its display name.
Result<Document> parse_entry(const EntrySource& entry);

// One entry of an override map: the `@block` node that supplies a block's
// body and the template that wrote it. Built and applied by inheritance.
struct BlockOverride {
    std::shared_ptr<const BlockNode> block;
    SourceIdentity origin;
};

// Block name to override, in the root template's order of `@block`s.
using BlockOverrides = OrderedMap<std::string, BlockOverride>;

// One loaded module; immutable once built, shared by the cache and every
// binding that refers to it.
struct Module {
    BlockOverrides blocks;
    SharedText body;  // rendered body; null when blank or `template_only`
    std::optional<std::string> frontmatter_text;
    std::optional<YamlMapping> frontmatter;  // only when it parsed to a mapping
    FunctionTable functions;                 // own `@define`s and re-exports
    NameSet export_list;
    NodeList nodes;
    SourceIdentity origin;
    std::shared_ptr<const ModuleSourceMap> source_map;
    bool has_export_list = false;
    bool template_only = false;
};

using ModuleRef = std::shared_ptr<const Module>;

// The keys being loaded, innermost last; no key twice. It stays where it
// was made (it keeps its first keys in a buffer of its own).
class ResolvingStack {
  public:
    bool contains(std::string_view key) const noexcept;
    std::size_t size() const noexcept { return keys_.size(); }
    std::span<const ModuleKey> keys() const noexcept { return keys_; }
    // Refuses a key already on the stack.
    bool push(ModuleKey key);
    // The top key, removed; nothing when the stack is empty.
    std::optional<ModuleKey> pop();

  private:
    // The entry and a few nested imports: most calls allocate nothing for
    // the stack itself.
    static constexpr std::size_t KEYS_RESERVED = 8;

    SmallVector<ModuleKey, KEYS_RESERVED> keys_;  // at most MAX_IMPORT_DEPTH: a scan is cheap
};

struct Resolver {
    explicit Resolver(std::unique_ptr<SourceLoader> loader);

    OrderedMap<ModuleKey, ModuleRef> cache;  // never holds the entry
    ResolvingStack resolving;
    std::unique_ptr<SourceLoader> loader;
    bool source_map = false;  // imported modules record maps of their bodies
};

Resolver new_fs_resolver();
Resolver new_virtual_resolver(VirtualModules modules);

// ---- Module resolution --------------------------------------------------

// Whose file a failed directive misses: the one it names, or one that a
// module it loads names in turn.
enum class MissingFile : bool { Named, Nested };

// The module that `import_path`, written in a document whose directory is
// `importer_dir`, names; loaded on first use, shared afterwards. On a
// failure, `missing` (when given) tells whether it came from loading that
// module rather than from finding it.
Result<ModuleRef> resolve_import(Resolver& resolver, std::string_view importer_dir,
                                 std::string_view import_path, const CallerVars& vars,
                                 Warnings& warnings, MissingFile* missing = nullptr);

// Parses, declares, validates and renders one module into `module`, fresh.
Result<void> load_module(Resolver& resolver, const EntrySource& entry, bool has_md,
                         Warnings& warnings, Module& module);

// A failed step's error handed on as the caller's own result. Cold and out
// of line, so that the functions on the recursion of nested loads hold no
// copy of an error in their frames.
template <class T, class U>
[[gnu::cold, gnu::noinline]] Result<T> pass_error(Result<U>& failed) {
    return std::unexpected(std::move(failed.error()));
}
template <class T>
[[gnu::cold, gnu::noinline]] Result<T> pass_error(std::optional<CompileError>& failed) {
    return std::unexpected(std::move(*failed));
}

// The internal error of a broken push/pop pairing, or nothing when
// `popped` is the expected key.
std::optional<CompileError> stack_invariant_error(const std::optional<ModuleKey>& popped,
                                                  std::string_view expected);

// A result passes when the popped key is the expected one; otherwise its own
// error wins, and a success gives way to the invariant error.
template <class T>
Result<T> check_module_pop(Result<T> result, const std::optional<ModuleKey>& popped,
                           std::string_view expected) {
    std::optional<CompileError> broken = stack_invariant_error(popped, expected);
    if (!broken || !result) return result;
    return std::unexpected(std::move(*broken));
}

// NotZuv unless the key names a `.zuv` file, or a `.md` file whose
// frontmatter carries the type marker.
Result<void> check_module_kind(std::string_view key, std::string_view text);

// An unindented frontmatter line "type: zuv" (zuv bare or quoted).
bool has_type_marker(std::string_view frontmatter);
// One such line: "type:" at its start, then zuv, "zuv" or 'zuv' once trimmed.
bool is_type_marker_line(std::string_view line);

// Import paths must start with "./" or "../" and hold no NUL byte.
Result<void> check_import_path(std::string_view import_path);

// Gives a spanless CircularImport, FileNotFound or ModuleNotFound error the
// span of the directive line at `offset`; a FileNotFound of the file the
// directive names also shows the path as written, one from further down
// keeps the name its own directive gave. Every other error is returned
// unchanged.
CompileError locate_import_error(CompileError error, std::string_view import_path,
                                 std::string_view display_name, std::string_view text,
                                 std::uint64_t offset, MissingFile missing);

// "a.zuv → b.zuv → a.zuv": the stack from `key` upward, then `key` again.
std::string format_cycle_chain(const ResolvingStack& stack, std::string_view key);

// The text after the last "/" or "\".
std::string_view path_file_name(std::string_view path);

// What an import alias of the module sees.
ModuleBinding build_module_binding(const Module& module);
bool is_exported(const Module& module, std::string_view name);
// The exported function of that name, or null.
FunctionRef module_export(const Module& module, std::string_view name);

// ---- Parent templates of @extends ---------------------------------------

// The template under `key`, from the cache or loaded as `template_only`.
Result<ModuleRef> load_template(Resolver& resolver, const ModuleKey& key, const CallerVars& vars,
                                Warnings& warnings);

// Parses and declares a parent template into `module`, fresh.
Result<void> load_parent_template(Resolver& resolver, const EntrySource& entry, bool has_md,
                                  Warnings& warnings, Module& module);

// What a parent template that itself extends takes from its own parent.
struct ParentChain {
    BlockOverrides blocks;
    NodeList nodes;                          // the root's
    SourceIdentity origin;                   // the root's
    std::optional<YamlMapping> frontmatter;  // merged; absent when empty
};

Result<ParentChain> resolve_parent_extends(Resolver& resolver, const ExtendsClause& clause,
                                           const YamlMapping* frontmatter, const NodeList& nodes,
                                           const EntrySource& entry, Warnings& warnings);

// ---- Declarations and bindings ------------------------------------------

struct SeededScope {
    Scope scope;
    std::vector<FrontmatterImport> imports;
};

// Frontmatter keys and then the caller's `vars` as variables, and the
// frontmatter `imports` list of a ZUV module.
Result<SeededScope> seed_scope_from_frontmatter(const std::optional<std::string>& frontmatter,
                                                bool has_md, const CallerVars& vars);
// The same from an already parsed frontmatter value; `is_module` is what
// `counts_as_module` says of the document.
Result<SeededScope> seed_scope_from_yaml(const YamlValue* frontmatter, bool has_md, bool is_module,
                                         const CallerVars& vars);
// Binds into `scope`'s empty global frame the frontmatter variables
// `defined` (in document order: a later one of a name replaces an earlier
// one) and the caller's `vars`, which win over them.
void bind_globals(Scope& scope, std::vector<ObjectEntry> defined, const CallerVars& vars);

// Whether a document counts as a ZUV module for the declaration passes.
bool counts_as_module(bool has_md, const std::optional<std::string>& frontmatter);

Result<void> bind_frontmatter_imports(Resolver& resolver,
                                      const std::vector<FrontmatterImport>& imports, Scope& scope,
                                      const EntrySource& entry, Warnings& warnings);

// Rewrites an error met while resolving frontmatter import `index` so that
// it names that entry.
CompileError annotate_frontmatter_import_error(CompileError error, std::size_t index);

struct Declarations {
    FunctionTable functions;
    NameSet export_list;
    NameSet block_names;
    bool has_export_list = false;
};

// Walks the top-level declarations in order, binding into `scope` as it goes.
Result<Declarations> collect_declarations(Resolver& resolver, const NodeList& nodes, Scope& scope,
                                          const EntrySource& entry, Warnings& warnings);

struct DeclaredScope {
    Scope scope;
    Declarations declarations;
};

// The three passes over a document without `@extends`, in a fresh scope:
// frontmatter and vars, frontmatter imports, top-level declarations.
// `frontmatter` is the document's parsed frontmatter, if it has one.
Result<DeclaredScope> declare_document(Resolver& resolver, const Document& document,
                                       const YamlValue* frontmatter, bool has_md,
                                       const EntrySource& entry, Warnings& warnings);

// Every exported name must be `prompt` or one of `functions`.
Result<void> check_exports(const FunctionTable& functions, const NameSet& export_list);

// The recorded map of a module's body, sources paired with their texts.
std::shared_ptr<const ModuleSourceMap> pair_sources(MapBuilder builder);

}  // namespace zuv
