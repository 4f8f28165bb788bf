// Module resolution, parent-template loading and the declaration passes.

#include "resolver.hpp"

#include <algorithm>
#include <utility>

#include "display.hpp"
#include "evaluator.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "platform/native_stack.hpp"
#include "platform/unicode.hpp"
#include "resolver/inheritance.hpp"
#include "source_path.hpp"
#include "validator.hpp"

namespace zuv {
namespace {

// Wraps an error as the failed result that every function here returns, so a step can write
// `return fail(make_error(...))` whatever its success type.
std::unexpected<CompileError> fail(CompileError error) {
    return std::unexpected(std::move(error));
}

// Text counts as blank when nothing but what unicode::trim removes is left; a module whose
// rendered body is blank gets no body at all.
bool is_blank(std::string_view text) {
    return unicode::trim(text).empty();
}

// Bytes from `offset` to the next line feed (excluded) or the text's end.
std::uint64_t rest_of_line(std::string_view text, std::uint64_t offset) {
    // An offset at or past the end gives length 0, so a span built from it is empty rather than
    // out of range. Example: in "ab\ncd" from offset 1 the line feed is at 2, giving 1; from
    // offset 3 there is no line feed, giving 5 - 3 = 2.
    if (offset >= text.size()) return 0;
    const std::size_t end = text.find('\n', offset);
    return (end == std::string_view::npos ? text.size() : end) - offset;
}

// The text goes between the quotes as it is, with no escaping; one reserve call sizes the result
// for the text plus both quotes.
std::string in_double_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

// The module's body as its importers see it: present and exported.
SharedText exported_body(const Module& module) {
    // A module exports its body under the name "prompt": with an export list that lacks "prompt",
    // or with no body, importers see null and bind nothing.
    if (!module.body) return nullptr;
    if (module.has_export_list && !module.export_list.contains("prompt")) return nullptr;
    return module.body;
}

// Calls `visit(name, function)` for every exported function until it
// returns an error.
template <class Visit>
Result<void> for_each_export(const Module& module, Visit&& visit) {
    // functions.for_each offers no way to stop early, so the first error is kept here and each
    // later call returns at once; only the first failing name is reported.
    std::optional<CompileError> failure;
    module.functions.for_each([&](std::string_view name, const FunctionRef& function) {
        // Names left out of the export list are skipped, and so is every name once an error has
        // been kept.
        if (failure || !is_exported(module, name)) return;
        Result<void> done = visit(name, function);
        if (!done) failure = std::move(done.error());
    });
    if (failure) return fail(std::move(*failure));
    return {};
}

// The first test that refuses loading `key`: a cycle, the depth, the count.
std::optional<CompileError> refuse_load(const Resolver& resolver, std::string_view key) {
    // The tests run in this order, so a module that is already on the resolving stack is reported
    // as a cycle even when the depth or module-count limit is also reached.
    if (resolver.resolving.contains(key)) {
        return make_error(ErrorKind::CircularImport, format_cycle_chain(resolver.resolving, key));
    }
    // The depth is the number of modules being loaded right now; with MAX_IMPORT_DEPTH of them on
    // the stack, one more is refused.
    if (resolver.resolving.size() >= MAX_IMPORT_DEPTH) {
        return make_error(ErrorKind::Import, "import depth exceeds maximum of " +
                                                 std::to_string(MAX_IMPORT_DEPTH) +
                                                 " (possible deep chain)");
    }
    // The count is of every module in the cache, finished or template-only, not only of those on
    // the current chain.
    if (resolver.cache.size() >= MAX_MODULES) {
        return make_error(ErrorKind::ResourceLimit,
                          "module count exceeds maximum of " + std::to_string(MAX_MODULES) + " (" +
                              std::to_string(resolver.cache.size()) + " modules resolved)");
    }
    return std::nullopt;
}

// A stack too small for the import depth the limit allows: an Import error
// like that limit's.
[[gnu::cold, gnu::noinline]] Result<ModuleRef> import_chain_too_deep() {
    // The detail reuses NATIVE_STACK_EXHAUSTED inside the same "import chain too deep" wording, so
    // both ways of running out of depth read alike.
    return fail(make_error(ErrorKind::Import,
                           "import chain too deep (" + std::string(NATIVE_STACK_EXHAUSTED) + ")"));
}

// The module under `key` read and checked, ready to load.
struct ReadModule {
    // The source with its key, display name, text, parent directory and the caller's variables,
    // ready for the parser and for load_module.
    EntrySource entry;
    // Whether the loader reports a Markdown extension for the key; it decides later whether
    // frontmatter keys such as "type" are read as data.
    bool has_md = false;
};

// Into `read`, which is empty. The results of the steps around a nested
// load are written to their callers' records, so that the one error slot
// of each frame serves every step.
[[gnu::noinline]] Result<void> read_module(Resolver& resolver, const ModuleKey& key,
                                           const CallerVars& vars,
                                           std::optional<ReadModule>& read) {
    // Reading, the extension test and the module-kind test all happen before the key is pushed, so
    // a file that fails here never appears in a cycle chain.
    auto text = resolver.loader->read_source(key);
    if (!text) return fail(std::move(text.error()));
    const bool has_md = resolver.loader->has_md_extension(key);
    // A text that is neither a .zuv file nor Markdown with a type marker fails here as NotZuv,
    // before any parsing.
    if (auto kind = check_module_kind(key, *text); !kind) return fail(std::move(kind.error()));
    // Both the key and its display form are kept as shared text, so errors, source maps and
    // functions can point at them without copying.
    read.emplace(
        EntrySource{share_text(key), share_text(display_source_path(*resolver.loader, key)),
                    share_text(std::move(*text)), resolver.loader->parent_dir(key), vars},
        has_md);
    return {};
}

[[gnu::noinline]] Result<void> pop_loaded(Resolver& resolver, Result<void>& loaded,
                                          const ModuleKey& key) {
    // The key is popped whether the load succeeded or failed, so a failed nested import leaves the
    // stack as it was; check_module_pop then weighs the load's result together with what was
    // popped.
    const std::optional<ModuleKey> popped = resolver.resolving.pop();
    return check_module_pop(std::move(loaded), popped, key);
}

// Reads the module under `key`, pushes it on the resolving stack for the
// length of `load(entry, has_md)`, which fills the module in place, and
// checks the pop. The module is on the heap from the start: a chain of
// nested loads holds no module in its frames.
template <class Load>
Result<void> load_on_stack(Resolver& resolver, const ModuleKey& key, const CallerVars& vars,
                           Load&& load) {
    // The optional is filled by read_module in its own frame, so this frame holds only the read
    // result while `load` recurses into nested imports.
    std::optional<ReadModule> read;
    if (auto done = read_module(resolver, key, vars, read); !done) return done;
    // The push happens only after a successful read, and every path past it reaches pop_loaded,
    // which keeps push and pop paired.
    resolver.resolving.push(key);
    Result<void> loaded = load(read->entry, read->has_md);
    return pop_loaded(resolver, loaded, key);
}

// Accepts the type value plain, double-quoted or single-quoted; a value such as "Zuv" or "zuv #
// note" does not match, since only the trimmed text is compared.
bool names_zuv(std::string_view value) {
    return value == "zuv" || value == "\"zuv\"" || value == "'zuv'";
}

// Everything after the last "." of a file name; none for a name without one
// or a name whose only "." is its first character.
std::optional<std::string_view> file_extension(std::string_view file) {
    // rfind takes the last dot, so "a.tar.zuv" gives "zuv"; ".zuv" gives none because its only dot
    // is first, and "notes" gives none.
    const std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file.substr(dot + 1);
}

bool markdown_is_module(std::string_view text) {
    std::size_t open = 0;
    // Only a first line of exactly "---" with LF or CRLF opens frontmatter; anything before it,
    // even a space, means the file is not a module.
    if (text.starts_with("---\n")) {
        open = 4;
    } else if (text.starts_with("---\r\n")) {
        open = 5;
    } else {
        return false;
    }
    // The search starts at the opening line's own line feed, so a closing
    // line right after it ends an empty block.
    const std::size_t close = text.find("\n---", open - 1);
    // Without a closing "---" line there is no frontmatter block, and the file is not treated as a
    // module.
    if (close == std::string_view::npos) return false;
    // Example: for "---\n---\n" open is 4, the search from 3 finds the closing line at 3, and
    // since 3 is not past 4 the block is empty and holds no marker.
    return has_type_marker(close > open ? text.substr(open, close - open) : std::string_view());
}

}  // namespace

// ---- Records --------------------------------------------------------------

Result<Document> parse_entry(const EntrySource& entry) {
    // The display name goes to the lexer and parser so that their errors name the file the way the
    // user sees it.
    const std::string_view name = text_view(entry.display_name);
    const std::string_view text = text_view(entry.source);
    auto tokens = tokenize(text, name);
    if (!tokens) return fail(std::move(tokens.error()));
    return parse_document(*tokens, name, text);
}

// The three shared texts are handed on, so functions and blocks from this entry can point back at
// its source.
SourceIdentity identity_of(const EntrySource& entry) {
    return {entry.key, entry.display_name, entry.source};
}

// A linear search over the keys; the stack is at most MAX_IMPORT_DEPTH long because refuse_load
// stops a deeper push.
bool ResolvingStack::contains(std::string_view key) const noexcept {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

// A key already on the stack is not pushed again and the result is false, so the stack never holds
// one key twice.
bool ResolvingStack::push(ModuleKey key) {
    if (contains(key)) return false;
    keys_.push_back(std::move(key));
    return true;
}

// An empty stack gives nothing, which stack_invariant_error reports as "<empty>" instead of
// failing on an empty vector.
std::optional<ModuleKey> ResolvingStack::pop() {
    if (keys_.empty()) return std::nullopt;
    ModuleKey top = std::move(keys_.back());
    keys_.pop_back();
    return top;
}

// The resolver owns its loader; every read, path resolution and extension test in this file goes
// through it.
Resolver::Resolver(std::unique_ptr<SourceLoader> loader) : loader(std::move(loader)) {}

Resolver new_fs_resolver() {
    return Resolver(std::make_unique<FsLoader>());
}

Resolver new_virtual_resolver(VirtualModules modules) {
    return Resolver(std::make_unique<VirtualLoader>(std::move(modules)));
}

// ---- Small rules ------------------------------------------------------------

std::optional<CompileError> stack_invariant_error(const std::optional<ModuleKey>& popped,
                                                  std::string_view expected) {
    // The pop is consistent only when it returns exactly the key that was pushed for this load.
    if (popped && *popped == expected) return std::nullopt;
    std::string detail = "internal error: resolving stack LIFO invariant violated (expected ";
    detail += expected;
    detail += ", got ";
    detail += popped ? std::string_view(*popped) : std::string_view("<empty>");
    detail += ") — this is a compiler bug, please report it";
    return make_error(ErrorKind::Syntax, std::move(detail));
}

Result<void> check_module_kind(std::string_view key, std::string_view text) {
    // Only the last path component is examined, so a dot in a directory name such as "v1.2/notes"
    // does not count as an extension.
    const std::optional<std::string_view> extension = file_extension(path_file_name(key));
    if (extension == "zuv") return {};
    // A Markdown file is a module only when its frontmatter holds a top-level type marker; any
    // other extension, or none, is NotZuv with the key as detail.
    if (extension == "md" && markdown_is_module(text)) return {};
    return fail(make_error(ErrorKind::NotZuv, std::string(key)));
}

bool is_type_marker_line(std::string_view line) {
    // "type:" must begin the line, and the rest is trimmed before the comparison, so "type:  zuv"
    // matches while " type: zuv" and "type : zuv" do not.
    return line.starts_with("type:") && names_zuv(unicode::trim(line.substr(5)));
}

bool has_type_marker(std::string_view frontmatter) {
    std::size_t start = 0;
    // The bound is `<=`, so a final line with no line feed is still examined; after it, start
    // moves past the end and the loop stops.
    while (start <= frontmatter.size()) {
        std::size_t end = frontmatter.find('\n', start);
        if (end == std::string_view::npos) end = frontmatter.size();
        std::string_view line = frontmatter.substr(start, end - start);
        // The carriage return is dropped so CRLF frontmatter is matched like LF frontmatter.
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = end + 1;
        // An indented line belongs to some nested value, never to the top.
        if (!line.empty() && unicode::is_white_space(unicode::decode_utf8(line, 0).code_point)) {
            continue;
        }
        if (is_type_marker_line(line)) return true;
    }
    return false;
}

Result<void> check_import_path(std::string_view import_path) {
    // Bare names and absolute paths are refused before the loader is asked, so every import is
    // resolved against the importer's directory.
    if (!import_path.starts_with("./") && !import_path.starts_with("../")) {
        return fail(make_error(ErrorKind::Import,
                               "import path must be relative (start with './' or '../'): " +
                                   in_double_quotes(import_path)));
    }
    // A NUL byte inside the path is refused on its own.
    if (import_path.find('\0') != std::string_view::npos) {
        return fail(make_error(ErrorKind::Import, "import path contains null byte"));
    }
    return {};
}

CompileError locate_import_error(CompileError error, std::string_view import_path,
                                 std::string_view display_name, std::string_view text,
                                 std::uint64_t offset, MissingFile missing) {
    // An error that already carries a span is returned untouched, so the innermost location
    // survives as the error passes outward through each importer.
    if (error.span) return error;
    switch (error.kind) {
        case ErrorKind::FileNotFound:
            // Only when the import's own file is missing is the detail replaced by the path as
            // written; a file missing deeper down keeps the detail it came with.
            if (missing == MissingFile::Named) error.detail = std::string(import_path);
            [[fallthrough]];
        case ErrorKind::CircularImport:
        case ErrorKind::ModuleNotFound:
            // The span runs from the import's offset to the end of its line, marking the whole
            // import statement.
            error.span = make_span(display_name, text, offset, rest_of_line(text, offset));
            return error;
        default:
            return error;
    }
}

std::string_view path_file_name(std::string_view path) {
    // Both '/' and '\\' count as separators, so keys in either style give their last component; a
    // path with neither is returned whole.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string format_cycle_chain(const ResolvingStack& stack, std::string_view key) {
    // The chain starts where the key first appears on the stack. Example: stack a, b, c and key b
    // give "b → c → b", showing only the loop and only file names.
    const std::span<const ModuleKey> keys = stack.keys();
    auto first = std::find(keys.begin(), keys.end(), key);
    std::string chain;
    for (auto it = first; it != keys.end(); ++it) {
        chain += path_file_name(*it);
        chain += " \u2192 ";
    }
    chain += path_file_name(key);
    return chain;
}

// ---- Module bindings --------------------------------------------------------

bool is_exported(const Module& module, std::string_view name) {
    // With no export list every name is exported; with one, only the listed names are.
    return !module.has_export_list || module.export_list.contains(name);
}

FunctionRef module_export(const Module& module, std::string_view name) {
    // An empty function table is answered at once; an exported name with no function behind it
    // still gives null.
    if (module.functions.empty() || !is_exported(module, name)) return nullptr;
    const FunctionRef* found = module.functions.find(name);
    return found ? *found : nullptr;
}

ModuleBinding build_module_binding(const Module& module) {
    ModuleBinding binding;
    if (!module.has_export_list) {
        // Without an export list the whole function table is shared as it stands.
        binding.functions = module.functions;  // every function is exported; shares the tree
    } else {
        // With an export list, each function is copied into the binding only if listed; listed
        // names without a function are simply absent.
        module.functions.for_each([&](std::string_view name, const FunctionRef& function) {
            if (module.export_list.contains(name)) {
                binding.functions.insert_or_assign(std::string(name), function);
            }
        });
    }
    // The body and its source map travel together; a module without a body passes a null map.
    if (!module.has_export_list || module.export_list.contains("prompt")) {
        binding.output = module.body;
        binding.source_map = module.body ? module.source_map : nullptr;
    } else {
        // This flag separates a body that exists but is hidden from one that is absent, which
        // callers can report differently.
        binding.body_not_exported = module.body != nullptr;
    }
    return binding;
}

// ---- Loading imported modules -----------------------------------------------

namespace {

// The key an import names and, when it is loaded already, its module.
struct ImportTarget {
    // The key as the loader resolved it, used for the cache, the resolving stack and errors.
    ModuleKey key;
    // Null when the import still has to be loaded.
    ModuleRef loaded;
};

// The checks before an import loads, in a frame of their own, into `target`.
[[gnu::noinline]] Result<void> find_import(Resolver& resolver, std::string_view importer_dir,
                                           std::string_view import_path, ImportTarget& target) {
    // Path checks and relative resolution run in this frame, not in the recursive caller, and
    // write their result into `target`.
    if (auto checked = check_import_path(import_path); !checked) return checked;
    auto key = resolver.loader->resolve_relative(importer_dir, import_path);
    if (!key) return fail(std::move(key.error()));
    target.key = std::move(*key);
    // A template-only module cached for `@extends` is not taken as an import: it lacks the
    // rendered body and the checks of a full load, so the code goes on to load the module in full.
    if (const ModuleRef* cached = resolver.cache.find(target.key);
        cached && !(*cached)->template_only) {
        target.loaded = *cached;
        return {};
    }
    // The refusal tests run only for a module that will really be loaded, so importing a cached
    // module again never counts against the limits.
    if (auto refused = refuse_load(resolver, target.key)) return fail(std::move(*refused));
    return {};
}

}  // namespace

Result<ModuleRef> resolve_import(Resolver& resolver, std::string_view importer_dir,
                                 std::string_view import_path, const CallerVars& vars,
                                 Warnings& warnings, MissingFile* missing) {
    // Everything up to the load is done by find_import in its own frame, keeping this recursive
    // frame small.
    ImportTarget target;
    if (auto found = find_import(resolver, importer_dir, import_path, target); !found) {
        return pass_error<ModuleRef>(found);
    }
    if (target.loaded) return std::move(target.loaded);
    // From here on, a missing file is one that the module names.
    if (missing) *missing = MissingFile::Nested;
    // Each import nested in a module loads its own module a level deeper.
    if (native_stack_exhausted()) [[unlikely]] return import_chain_too_deep();
    // The module lives on the heap from the start and is filled in place by load_module, so
    // nothing large sits in this frame across the recursion.
    auto module = std::make_shared<Module>();
    if (auto loaded =
            load_on_stack(resolver, target.key, vars, [&](const EntrySource& entry, bool has_md) {
                return load_module(resolver, entry, has_md, warnings, *module);
            });
        !loaded) {
        return pass_error<ModuleRef>(loaded);
    }
    // A template loaded earlier for `@extends` keeps its parsed chain and its
    // place in the cache; the full load replaces it.
    if (const ModuleRef* parent = resolver.cache.find(target.key)) {
        module->nodes = (*parent)->nodes;
        module->blocks = (*parent)->blocks;
        module->origin = (*parent)->origin;
    }
    ModuleRef shared = std::move(module);
    // insert_or_assign replaces a template-only entry under the same key, so later imports find
    // the full module.
    resolver.cache.insert_or_assign(std::move(target.key), shared);
    return shared;
}

namespace {

struct ParsedFrontmatter {
    std::optional<YamlValue> value;
    // A mapping is offered only when the frontmatter parsed to one; null frontmatter, a scalar or
    // a sequence gives nullptr.
    const YamlMapping* mapping() const { return value ? value->if_mapping() : nullptr; }
};

Result<ParsedFrontmatter> parse_document_frontmatter(const Document& document) {
    ParsedFrontmatter parsed;
    // A document with no frontmatter leaves the value empty, which is not the same as frontmatter
    // that parses to YAML null.
    if (!document.frontmatter) return parsed;
    auto value = parse_frontmatter_yaml(*document.frontmatter);
    if (!value) return fail(std::move(value.error()));
    parsed.value = std::move(*value);
    return parsed;
}

// Renders a plain module's body (with a map when one is wanted and the body
// is exported) into `module.body` and `module.source_map`.
[[gnu::noinline]] Result<void> render_module_body(Resolver& resolver, Module& module,
                                                  Scope& scope, const EntrySource& entry,
                                                  Warnings& warnings) {
    // The same rule as exported_body: the map is worth building only for a body importers can see.
    const bool exported = !module.has_export_list || module.export_list.contains("prompt");
    std::string text;
    std::optional<MapBuilder> builder;
    // With source maps on, the body is evaluated with a MapBuilder keyed by this entry, so every
    // segment points back into this module's text.
    if (resolver.source_map && exported) {
        auto mapped = evaluate_with_map(node_span(module.nodes), scope, warnings,
                                        MapBuilder(entry.key, entry.display_name, entry.source));
        if (!mapped) return fail(std::move(mapped.error()));
        text = std::move(mapped->text);
        builder.emplace(std::move(mapped->builder));
    } else {
        auto rendered = evaluate(node_span(module.nodes), scope, warnings,
                                 text_view(entry.display_name), text_view(entry.source));
        if (!rendered) return fail(std::move(rendered.error()));
        text = std::move(*rendered);
    }
    // A blank body is dropped together with its map, so importers get null rather than whitespace.
    const bool blank = is_blank(text);
    if (builder) {
        // Once the builder hit its segment cap, a warning is raised and no map is attached, never
        // a partial one.
        if (builder->truncated) {
            warnings.push_back("source map segment cap (" +
                               std::to_string(MAX_SOURCE_MAP_SEGMENTS) +
                               " segments) exceeded in imported module '" +
                               escape_for_display(std::string(text_view(entry.display_name))) +
                               "'; no source map will be generated");
        } else if (!blank) {
            module.source_map = pair_sources(std::move(*builder));
        }
    }
    if (!blank) module.body = share_text(std::move(text));
    return {};
}

// What follows a plain module's declarations: nothing in it loads modules.
[[gnu::noinline]] Result<void> finish_plain_module(Resolver& resolver, Module& module,
                                                   const Document& document,
                                                   DeclaredScope& declared,
                                                   const EntrySource& entry, Warnings& warnings) {
    Scope& scope = declared.scope;
    Declarations& declarations = declared.declarations;
    // Exports are checked against the declared functions before validation and rendering, so an
    // export of an undefined name fails before any evaluation.
    if (auto exports = check_exports(declarations.functions, declarations.export_list); !exports) {
        return fail(std::move(exports.error()));
    }
    if (auto valid = validate(node_span(document.body), scope, text_view(entry.display_name),
                              text_view(entry.source));
        !valid) {
        return fail(std::move(valid.error()));
    }
    // The export list and flag must be in the module before render_module_body, which reads them
    // to decide whether the body is exported and so whether to build a map.
    module.functions = std::move(declarations.functions);
    module.export_list = std::move(declarations.export_list);
    module.has_export_list = declarations.has_export_list;
    // The nodes are set before rendering, which evaluates module.nodes rather than the document.
    module.nodes = document.body;
    module.origin = identity_of(entry);
    if (auto rendered = render_module_body(resolver, module, scope, entry, warnings); !rendered) {
        return fail(std::move(rendered.error()));
    }
    // Blocks are collected last, against the origin set above, after rendering has succeeded.
    module.blocks = collect_root_blocks(document.body, declarations.block_names, module.origin);
    return {};
}

Result<void> load_plain_module(Resolver& resolver, Module& module, const Document& document,
                               const ParsedFrontmatter& frontmatter, const EntrySource& entry,
                               bool has_md, Warnings& warnings) {
    // The frontmatter is passed as a pointer, null when there is none, so the seeding pass can
    // tell absence from an empty mapping.
    auto declared =
        declare_document(resolver, document, frontmatter.value ? &*frontmatter.value : nullptr,
                         has_md, entry, warnings);
    if (!declared) return pass_error<void>(declared);
    return finish_plain_module(resolver, module, document, *declared, entry, warnings);
}

[[gnu::noinline]] Result<void> load_extending_module(Resolver& resolver, Module& module,
                                                     const Document& document,
                                                     const ParsedFrontmatter& frontmatter,
                                                     const EntrySource& entry,
                                                     Warnings& warnings) {
    // The extends chain is resolved from the document's body and its clause; the child's
    // frontmatter mapping goes along so it can be merged with its parents'.
    auto chain = resolve_extends_chain(resolver, document.body, *document.extends, entry,
                                       frontmatter.mapping(), warnings);
    if (!chain) return pass_error<void>(chain);
    // Effective blocks are validated against the chain's combined scope before anything is
    // evaluated.
    if (auto valid = validate_effective_blocks(*chain, chain->scope); !valid) {
        return pass_error<void>(valid);
    }
    // The flattened nodes come from several sources: rendering errors carry
    // no span rather than one into the wrong text.
    auto rendered = evaluate(node_span(chain->nodes), chain->scope, warnings, {}, {});
    if (!rendered) return pass_error<void>(rendered);
    // As with plain modules, a blank result leaves the body null.
    if (!is_blank(*rendered)) module.body = share_text(std::move(*rendered));
    module.blocks = std::move(chain->overrides);
    module.functions = std::move(chain->functions);
    module.export_list = std::move(chain->export_list);
    module.has_export_list = chain->has_export_list;
    // The chain's frontmatter text replaces what load_module stored from this document alone.
    module.frontmatter_text = std::move(chain->frontmatter_text);
    // The skeleton nodes and their origin are kept so that a later module extending this one can
    // reuse the flattened chain.
    module.nodes = std::move(chain->skeleton);
    module.origin = std::move(chain->skeleton_origin);
    return {};
}

}  // namespace

Result<void> load_module(Resolver& resolver, const EntrySource& entry, bool has_md,
                         Warnings& warnings, Module& module) {
    // Each load parses its own entry; no parsed document is shared between loads.
    auto document = parse_entry(entry);
    if (!document) return pass_error<void>(document);
    auto frontmatter = parse_document_frontmatter(*document);
    if (!frontmatter) return pass_error<void>(frontmatter);
    // The raw frontmatter text is stored before the branch; the extends path may overwrite it with
    // the chain's.
    module.frontmatter_text = document->frontmatter;
    // Only a mapping is stored as structured frontmatter; any other parsed value leaves the field
    // empty.
    if (const YamlMapping* mapping = frontmatter->mapping()) module.frontmatter = *mapping;
    // A document without `@extends` is loaded plain; one with it is flattened through its parents
    // first.
    if (!document->extends) {
        return load_plain_module(resolver, module, *document, *frontmatter, entry, has_md,
                                 warnings);
    }
    return load_extending_module(resolver, module, *document, *frontmatter, entry, warnings);
}

// ---- Parent templates -------------------------------------------------------

Result<ModuleRef> load_template(Resolver& resolver, const ModuleKey& key, const CallerVars& vars,
                                Warnings& warnings) {
    // Any cached module is returned, full or template-only, since a template needs only what both
    // kinds carry.
    if (const ModuleRef* cached = resolver.cache.find(key)) return *cached;
    // The refusal tests apply only to a real load, as for imports.
    if (auto refused = refuse_load(resolver, key)) return pass_error<ModuleRef>(refused);
    auto module = std::make_shared<Module>();
    if (auto loaded =
            load_on_stack(resolver, key, vars, [&](const EntrySource& entry, bool has_md) {
                return load_parent_template(resolver, entry, has_md, warnings, *module);
            });
        !loaded) {
        return pass_error<ModuleRef>(loaded);
    }
    ModuleRef shared = std::move(module);
    // The template is cached under its key; a later import of the same key finds it marked
    // template_only and loads the module in full.
    resolver.cache.insert_or_assign(key, shared);
    return shared;
}

namespace {

// A template's declaration passes, their results taken into `module`, in a
// frame of their own: a chain of parents holds no scope in its frames.
[[gnu::noinline]] Result<void> declare_template(Resolver& resolver, const Document& document,
                                                const ParsedFrontmatter& frontmatter, bool has_md,
                                                const EntrySource& entry, Warnings& warnings,
                                                Module& module) {
    // The template's own scope serves only its declaration passes.
    auto declared =
        declare_document(resolver, document, frontmatter.value ? &*frontmatter.value : nullptr,
                         has_md, entry, warnings);
    if (!declared) return pass_error<void>(declared);
    Declarations& declarations = declared->declarations;
    // A root template, one without `@extends`, supplies its own nodes, blocks, origin and
    // frontmatter; a template that extends gets these from resolve_parent_extends afterwards.
    if (!document.extends) {
        module.origin = identity_of(entry);
        module.blocks = collect_root_blocks(document.body, declarations.block_names, module.origin);
        module.nodes = document.body;
        if (const YamlMapping* mapping = frontmatter.mapping()) module.frontmatter = *mapping;
    }
    // Functions and exports are taken in both cases, from the template's own declarations.
    module.functions = std::move(declarations.functions);
    module.export_list = std::move(declarations.export_list);
    module.has_export_list = declarations.has_export_list;
    return {};
}

}  // namespace

Result<void> load_parent_template(Resolver& resolver, const EntrySource& entry, bool has_md,
                                  Warnings& warnings, Module& module) {
    auto document = parse_entry(entry);
    if (!document) return pass_error<void>(document);
    auto frontmatter = parse_document_frontmatter(*document);
    if (!frontmatter) return pass_error<void>(frontmatter);
    // The flag is set before any further step, so even a partly filled module is marked and an
    // import of its key will not reuse it as a full module.
    module.template_only = true;
    module.frontmatter_text = document->frontmatter;
    if (auto declared =
            declare_template(resolver, *document, *frontmatter, has_md, entry, warnings, module);
        !declared) {
        return pass_error<void>(declared);
    }
    // A root template is finished here; the steps below flatten a template that extends its own
    // parent.
    if (!document->extends) return {};
    auto chain = resolve_parent_extends(resolver, *document->extends, frontmatter->mapping(),
                                        document->body, entry, warnings);
    if (!chain) return pass_error<void>(chain);
    module.blocks = std::move(chain->blocks);
    module.nodes = std::move(chain->nodes);
    module.origin = std::move(chain->origin);
    module.frontmatter = std::move(chain->frontmatter);
    return {};
}

namespace {

// What follows the load of the grandparent, in a frame of its own.
[[gnu::noinline]] Result<ParentChain> parent_chain(ExtendedParent& extended,
                                                   const YamlMapping* frontmatter) {
    const Module& grandparent = *extended.parent;
    // A missing frontmatter on either side is merged as an empty mapping, so the merge always
    // receives two mappings.
    const YamlMapping empty;
    // The grandparent's frontmatter comes first and this template's second.
    auto merged = merge_frontmatter(grandparent.frontmatter ? *grandparent.frontmatter : empty,
                                    frontmatter ? *frontmatter : empty, 0);
    if (!merged) return pass_error<ParentChain>(merged);
    // The chain starts from the grandparent's nodes and origin with this template's overrides, and
    // with no frontmatter yet.
    Result<ParentChain> chain(std::in_place, std::move(extended.overrides), grandparent.nodes,
                              grandparent.origin, std::nullopt);
    // An empty merge leaves the chain's frontmatter absent, matching a template that had none.
    if (!merged->empty()) chain->frontmatter = std::move(*merged);
    return chain;
}

}  // namespace

Result<ParentChain> resolve_parent_extends(Resolver& resolver, const ExtendsClause& clause,
                                           const YamlMapping* frontmatter, const NodeList& nodes,
                                           const EntrySource& entry, Warnings& warnings) {
    // Loading the grandparent is the step that recurses; parent_chain runs afterwards in a frame
    // of its own.
    auto extended = load_extended_parent(resolver, clause, nodes, entry, warnings);
    if (!extended) return pass_error<ParentChain>(extended);
    return parent_chain(*extended, frontmatter);
}

// ---- Declaration passes -----------------------------------------------------

bool counts_as_module(bool has_md, const std::optional<std::string>& frontmatter) {
    // A file that is not Markdown always counts as a module; a Markdown file counts only with a
    // top-level type marker in its frontmatter.
    if (!has_md) return true;
    return frontmatter && has_type_marker(*frontmatter);
}

Result<SeededScope> seed_scope_from_frontmatter(const std::optional<std::string>& frontmatter,
                                                bool has_md, const CallerVars& vars) {
    std::optional<YamlValue> value;
    if (frontmatter) {
        // Parse errors in the frontmatter fail the seeding before any scope is built.
        auto parsed = parse_frontmatter_yaml(*frontmatter);
        if (!parsed) return fail(std::move(parsed.error()));
        value = std::move(*parsed);
    }
    return seed_scope_from_yaml(value ? &*value : nullptr, has_md,
                                counts_as_module(has_md, frontmatter), vars);
}

Result<SeededScope> seed_scope_from_yaml(const YamlValue* frontmatter, bool has_md, bool is_module,
                                         const CallerVars& vars) {
    SeededScope seeded;
    std::vector<ObjectEntry> defined;
    if (const YamlMapping* mapping = frontmatter ? frontmatter->if_mapping() : nullptr) {
        // Reserving for every entry covers the usual case where almost all keys become variables.
        defined.reserve(mapping->size());
        for (const YamlEntry& item : *mapping) {
            const std::string* name = item.key.if_string();
            // Keys that are not strings, such as numbers or null, define no variable and are
            // skipped without an error.
            if (name == nullptr) continue;
            // "imports" is taken as the import list only in a module; elsewhere it falls through
            // and becomes an ordinary variable.
            if (*name == "imports" && is_module) {
                auto imports = parse_frontmatter_imports(item.value);
                if (!imports) return fail(std::move(imports.error()));
                seeded.imports = std::move(*imports);
                continue;
            }
            // In Markdown the "type" key marks the file and is not bound as a variable; in a .zuv
            // file it is an ordinary variable.
            if (*name == "type" && has_md) continue;
            auto value = value_from_yaml(item.value, 0);
            if (!value) return fail(std::move(value.error()));
            defined.emplace_back(*name, std::move(*value));
        }
    }
    // The caller's variables may not set "imports" in a module, whatever the frontmatter holds;
    // this test runs after the loop, so a failing frontmatter value is reported first.
    if (is_module && vars.object().contains("imports")) {
        return fail(
            make_error(ErrorKind::Import,
                       "'imports' is a reserved frontmatter key for ZUV files and cannot be "
                       "set via --set"));
    }
    bind_globals(seeded.scope, std::move(defined), vars);
    return seeded;
}

void bind_globals(Scope& scope, std::vector<ObjectEntry> defined, const CallerVars& vars) {
    // With nothing defined, the caller's globals are the scope's variables as they stand, with no
    // copy and no merge.
    if (defined.empty()) {
        scope.set_variables(vars.globals());
        return;
    }
    // Both in name order, then merged in one pass: no name is searched for.
    sort_object_entries(defined);
    const ValueObject& overrides = vars.object();
    std::vector<ObjectEntry> globals;
    globals.reserve(defined.size() + overrides.size());
    auto var = overrides.begin();
    for (std::size_t i = 0; i < defined.size(); ++i) {
        auto& [name, value] = defined[i];
        // Of equal names, only the last one after sorting is kept. Example: defined {a:1, c:2} and
        // overrides {b:9, c:7} give a:1, then b:9 is emitted before c, c:2 is dropped for c:7, and
        // the result is a, b, c:7.
        if (i + 1 < defined.size() && defined[i + 1].first == name) continue;  // set again later
        // Overrides that sort before the current name are emitted first, keeping the merged list
        // in name order.
        for (; var != overrides.end() && var->first < name; ++var) globals.push_back(*var);
        if (var != overrides.end() && var->first == name) continue;  // the caller's value wins
        globals.emplace_back(std::move(name), std::move(value));
    }
    // Overrides after the last defined name are appended, so none of them is lost.
    globals.insert(globals.end(), var, overrides.end());
    scope.set_variables(std::move(globals));
}

CompileError annotate_frontmatter_import_error(CompileError error, std::size_t index) {
    // Errors that already carry a span are left as they are.
    if (error.span) return error;
    // Example: index 2 gives " (in frontmatter imports[2])", pointing at the list entry that
    // failed.
    const std::string suffix = " (in frontmatter imports[" + std::to_string(index) + "])";
    std::string detail;
    switch (error.kind) {
        case ErrorKind::CircularImport:
            detail = "circular import detected: " + error.detail + suffix;
            break;
        case ErrorKind::FileNotFound:
            detail = "file not found: " + in_double_quotes(error.detail) + suffix;
            break;
        case ErrorKind::ModuleNotFound:
            detail = "module not found: " + in_double_quotes(error.detail) + suffix;
            break;
        case ErrorKind::Import:
            // An error from a nested module's own frontmatter keeps the
            // innermost entry's suffix only.
            if (error.detail.find("in frontmatter") != std::string::npos) return error;
            detail = error.detail + suffix;
            break;
        // Every other kind passes through unchanged; the four kinds above all become Import
        // errors.
        default:
            return error;
    }
    return make_error(ErrorKind::Import, std::move(detail));
}

namespace {

CompileError not_exported_in_frontmatter(std::string_view name, std::string_view path,
                                         std::size_t index) {
    std::string detail = "'";
    detail += name;
    detail += "' is not exported from '";
    detail += path;
    // The index names the frontmatter entry, since frontmatter imports have no span in the text.
    detail += "' (in frontmatter imports[" + std::to_string(index) + "])";
    return make_error(ErrorKind::Import, std::move(detail));
}

// Defines every exported function of `module`, refusing a name the scope
// already binds; `collision` builds the error for such a name.
template <class Collision>
Result<void> merge_exports(const Module& module, Scope& scope, Collision&& collision) {
    return for_each_export(module,
                           [&](std::string_view name, const FunctionRef& function) -> Result<void> {
                               // A name the scope already resolves as a function is refused rather
                               // than shadowed; the caller chooses the error so it can carry a
                               // span or not.
                               if (scope.lookup_function(name)) return fail(collision(name));
                               scope.define_function(std::string(name), function);
                               return {};
                           });
}

void set_prompt(const Module& module, Scope& scope) {
    // Merging a module also binds its exported body as the variable "prompt", replacing any
    // earlier value; a module without one sets nothing.
    if (SharedText body = exported_body(module)) {
        scope.set_variable("prompt", Value::string(std::move(body)));
    }
}

[[gnu::cold, gnu::noinline]] Result<void> alias_collision(const std::string& alias) {
    return fail(make_error(ErrorKind::NameCollision, alias));
}

[[gnu::cold, gnu::noinline]] Result<void> annotated_failure(Result<ModuleRef>& failed,
                                                            std::size_t index) {
    return fail(annotate_frontmatter_import_error(std::move(failed.error()), index));
}

Result<void> bind_frontmatter_module(const FrontmatterImport& import, std::size_t index,
                                     Scope& scope, const Module& loaded);

// Resolves the module (the step that recurses), then binds what the entry
// names in a frame of its own.
Result<void> bind_frontmatter_import(Resolver& resolver, const FrontmatterImport& import,
                                     std::size_t index, Scope& scope, const EntrySource& entry,
                                     Warnings& warnings) {
    // An alias already bound in the scope is refused before anything is resolved, so a colliding
    // alias loads no module.
    if (import.form() == ImportFormKind::Alias && scope.lookup_module(*import.alias)) {
        return alias_collision(*import.alias);
    }
    // The import is resolved against the importing file's directory with the caller's variables;
    // its errors get the imports[index] suffix instead of a span.
    auto module = resolve_import(resolver, entry.base_dir, import.path, entry.vars, warnings);
    if (!module) return annotated_failure(module, index);
    return bind_frontmatter_module(import, index, scope, **module);
}

[[gnu::noinline]] Result<void> bind_frontmatter_module(const FrontmatterImport& import,
                                                       std::size_t index, Scope& scope,
                                                       const Module& loaded) {
    switch (import.form()) {
        case ImportFormKind::Alias:
            // An alias binds a snapshot of the module's exports under one name; it never collides
            // with function names, only with other aliases.
            scope.bind_module(*import.alias, build_module_binding(loaded));
            return {};
        case ImportFormKind::Merge: {
            auto merged = merge_exports(loaded, scope, [](std::string_view name) {
                return make_error(ErrorKind::NameCollision, std::string(name));
            });
            if (!merged) return merged;
            set_prompt(loaded, scope);
            return {};
        }
        case ImportFormKind::Selective:
            for (const std::string& name : import.names) {
                // "prompt" is taken from the exported body; a module that hides or lacks it fails
                // just as a missing function does.
                if (name == "prompt") {
                    SharedText body = exported_body(loaded);
                    if (!body) return fail(not_exported_in_frontmatter(name, import.path, index));
                    scope.set_variable(name, Value::string(std::move(body)));
                } else if (FunctionRef function = module_export(loaded, name)) {
                    scope.define_function(name, std::move(function));
                } else {
                    return fail(not_exported_in_frontmatter(name, import.path, index));
                }
            }
            return {};
    }
    return {};
}

}  // namespace

// Entries are bound in list order and the first failure stops the walk, so later entries see the
// names bound by earlier ones.
Result<void> bind_frontmatter_imports(Resolver& resolver,
                                      const std::vector<FrontmatterImport>& imports, Scope& scope,
                                      const EntrySource& entry, Warnings& warnings) {
    for (std::size_t index = 0; index < imports.size(); ++index) {
        if (auto bound =
                bind_frontmatter_import(resolver, imports[index], index, scope, entry, warnings);
            !bound) {
            return bound;
        }
    }
    return {};
}

namespace {

// The walk over one document's top-level declarations.
class DeclarationPass {
  public:
    DeclarationPass(Resolver& resolver, Scope& scope, const EntrySource& entry, Warnings& warnings)
        : resolver_(resolver), scope_(scope), entry_(entry), warnings_(warnings) {}

    // Only defines, imports, exports and blocks declare anything; every other top-level node is
    // skipped here and handled at rendering.
    Result<void> visit(const Node& node) {
        switch (node.kind()) {
            case NodeKind::Define:
                return declare_function(node.get<FunctionDef>());
            case NodeKind::Import:
                return declare_import(node.get<ImportNode>());
            case NodeKind::Export:
                return declare_export(node.get<ExportNode>());
            case NodeKind::Block:
                return declare_block(node.get<BlockNode>());
            default:
                return {};
        }
    }

    // Callable only on an rvalue, which makes taking the declarations the pass's last step.
    Declarations take() && { return std::move(declarations_); }

  private:
    std::string_view name() const { return text_view(entry_.display_name); }
    std::string_view text() const { return text_view(entry_.source); }

    [[gnu::cold, gnu::noinline]] CompileError collision_at(std::string_view what,
                                                           std::uint64_t offset,
                                                           std::uint64_t length) const {
        return name_collision_error_at(std::string(what), name(), text(), offset, length);
    }
    CompileError collision_on_line(std::string_view what, std::uint64_t offset) const {
        return collision_at(what, offset, rest_of_line(text(), offset));
    }

    // Functions and blocks share one namespace within a document: a block may not reuse a
    // function's name, and the reverse.
    bool declared(std::string_view what) const {
        return declarations_.functions.find(what) != nullptr ||
               declarations_.block_names.contains(what);
    }

    Result<ModuleRef> resolve(std::string_view path, MissingFile* missing = nullptr) {
        return resolve_import(resolver_, entry_.base_dir, path, entry_.vars, warnings_, missing);
    }
    // One return, so that the result is built where the caller keeps it.
    Result<ModuleRef> resolve_located(std::string_view path, std::uint64_t offset) {
        // Set to Named before the call; resolve_import switches it to Nested once the module's own
        // file is found, which tells locate whether to rename a missing file.
        MissingFile missing = MissingFile::Named;
        Result<ModuleRef> module = resolve(path, &missing);
        if (!module) locate(module.error(), path, offset, missing);
        return module;
    }
    [[gnu::cold, gnu::noinline]] void locate(CompileError& error, std::string_view path,
                                             std::uint64_t offset, MissingFile missing) const {
        error = locate_import_error(std::move(error), path, name(), text(), offset, missing);
    }

    // The steps that load no module run in frames of their own, off the
    // recursion of nested imports.


    // define := "@define" name "(" params ")" ":" body "@end"
    [[gnu::noinline]] Result<void> declare_function(const FunctionDef& def) {
        // A second definition of a name already declared in this document is refused, with the
        // span on the name itself.
        if (declared(def.name)) return fail(collision_at(def.name, def.offset, def.name.size()));
        // The identity is built once and shared by every function defined in this pass.
        if (!origin_) origin_ = identity_of(entry_);
        // The function captures the scope as it stands now: names imported or defined later in the
        // file are not in its snapshot.
        ScopeSnapshot visible = scope_.snapshot();
        UserFunction function{def.params,
                              def.body,
                              std::move(visible.modules),
                              std::move(visible.functions),
                              std::move(visible.variables),
                              origin_};
        FunctionRef shared = make_function_ref(std::move(function));
        // The function goes both into the declarations, for export, and into the live scope, so
        // later definitions can call it.
        declarations_.functions.insert_or_assign(def.name, shared);
        scope_.define_function(def.name, std::move(shared));
        return {};
    }

    // Each import resolves its module (the step that recurses) and then
    // takes what it names from it in a frame of its own.
    [[gnu::noinline]] Result<void> declare_import(const ImportNode& node) {
        std::string_view path;
        switch (node.form.kind()) {
            case ImportFormKind::Alias: {
                const auto& form = std::get<AliasImport>(node.form);
                // As in frontmatter, an alias taken already is refused before its module is
                // resolved.
                if (scope_.lookup_module(form.alias)) return alias_taken(form.alias, node.offset);
                path = form.path;
                break;
            }
            case ImportFormKind::Merge:
                path = std::get<MergeImport>(node.form).path;
                break;
            case ImportFormKind::Selective:
                path = std::get<SelectiveImport>(node.form).path;
                break;
        }
        // The error gains a span covering the import's line unless one is already set.
        auto module = resolve_located(path, node.offset);
        if (!module) return pass_error<void>(module);
        return take_import(node, **module);
    }

    [[gnu::cold, gnu::noinline]] Result<void> alias_taken(std::string_view alias,
                                                          std::uint64_t offset) const {
        return fail(collision_at(alias, offset, alias.size()));
    }

    [[gnu::noinline]] Result<void> take_import(const ImportNode& node, const Module& module) {
        switch (node.form.kind()) {
            case ImportFormKind::Alias:
                scope_.bind_module(std::get<AliasImport>(node.form).alias,
                                   build_module_binding(module));
                return {};
            case ImportFormKind::Merge:
                return merge_module(module, node.offset);
            case ImportFormKind::Selective:
                return select_names(std::get<SelectiveImport>(node.form), node.offset, module);
        }
        return {};
    }

    [[gnu::noinline]] Result<void> merge_module(const Module& module, std::uint64_t offset) {
        auto merged = merge_exports(module, scope_, [&](std::string_view what) {
            return collision_on_line(what, offset);
        });
        if (!merged) return merged;
        set_prompt(module, scope_);
        return {};
    }

    [[gnu::noinline]] Result<void> select_names(const SelectiveImport& form, std::uint64_t offset,
                                                const Module& module) {
        for (const std::string& listed : form.names) {
            // A listed "prompt" without an exported body falls through to the not-exported error
            // below, just as a function that is not exported does.
            if (listed == "prompt") {
                if (SharedText body = exported_body(module)) {
                    scope_.set_variable(listed, Value::string(std::move(body)));
                    continue;
                }
            } else if (FunctionRef function = module_export(module, listed)) {
                scope_.define_function(listed, std::move(function));
                continue;
            }
            return fail(import_error_at("'" + listed + "' is not exported from '" + form.path + "'",
                                        name(), text(), offset, rest_of_line(text(), offset)));
        }
        return {};
    }

    // A re-export resolves its module like an import, without its span.
    [[gnu::noinline]] Result<void> declare_export(const ExportNode& node) {
        // Any export statement turns on the export list, even one that fails later, so from this
        // point only listed names are exported.
        declarations_.has_export_list = true;
        std::string_view path;
        switch (node.form.kind()) {
            case ExportFormKind::Name:
                // A named export only records the name; check_exports later refuses a name this
                // module never defines.
                declarations_.export_list.insert(std::get<NameExport>(node.form).name);
                return {};
            case ExportFormKind::ReExport:
                path = std::get<ReExport>(node.form).path;
                break;
            case ExportFormKind::Wildcard:
                path = std::get<WildcardExport>(node.form).path;
                break;
        }
        // Re-exports are resolved without a MissingFile pointer and are not located, so their
        // errors carry no span onto the export line.
        auto module = resolve(path);
        if (!module) return pass_error<void>(module);
        if (const auto* form = std::get_if<ReExport>(&node.form)) {
            return take_re_export(*form, **module);
        }
        return take_wildcard(**module, node.offset);
    }

    [[gnu::noinline]] Result<void> take_re_export(const ReExport& form, const Module& module) {
        FunctionRef function = module_export(module, form.name);
        if (!function) {
            return fail(make_error(ErrorKind::Export, "cannot re-export '" + form.name +
                                                          "': not exported from " +
                                                          in_double_quotes(form.path)));
        }
        // A re-exported function enters the declarations and export list but not the scope, so it
        // is exported without becoming callable in this file.
        declarations_.functions.insert_or_assign(form.name, std::move(function));
        declarations_.export_list.insert(form.name);
        return {};
    }

    [[gnu::noinline]] Result<void> take_wildcard(const Module& module, std::uint64_t offset) {
        return for_each_export(
            module, [&](std::string_view what, const FunctionRef& function) -> Result<void> {
                // A wildcard conflicts only with names declared in this document, not with names
                // merged or imported into the scope.
                if (declarations_.functions.find(what)) {
                    return fail(collision_on_line(what, offset));
                }
                declarations_.functions.insert_or_assign(std::string(what), function);
                declarations_.export_list.insert(std::string(what));
                return {};
            });
    }

    [[gnu::noinline]] Result<void> declare_block(const BlockNode& block) {
        // The test uses `>=` before the count is raised, so MAX_BLOCKS blocks are allowed and the
        // next one fails.
        if (block_count_ >= MAX_BLOCKS) {
            return fail(make_error(
                ErrorKind::ResourceLimit,
                "module has more than " + std::to_string(MAX_BLOCKS) + " @block declarations"));
        }
        // The count is raised before the collision test, so a colliding block also counts toward
        // the limit.
        ++block_count_;
        if (declared(block.name)) {
            return fail(collision_at(block.name, block.offset, block.name.size()));
        }
        declarations_.block_names.insert(block.name);
        return {};
    }

    Resolver& resolver_;
    Scope& scope_;
    const EntrySource& entry_;
    Warnings& warnings_;
    Declarations declarations_;
    // Set lazily by the first define, so a pass with no functions never builds one.
    std::optional<SourceIdentity> origin_;  // shared by every function of the pass
    std::size_t block_count_ = 0;
};

}  // namespace

Result<Declarations> collect_declarations(Resolver& resolver, const NodeList& nodes, Scope& scope,
                                          const EntrySource& entry, Warnings& warnings) {
    DeclarationPass pass(resolver, scope, entry, warnings);
    for (const Node& node : nodes) {
        // Nodes are visited in document order, so each declaration sees only what the nodes before
        // it added, and the first error ends the pass.
        if (auto visited = pass.visit(node); !visited) return pass_error<Declarations>(visited);
    }
    return std::move(pass).take();
}

Result<DeclaredScope> declare_document(Resolver& resolver, const Document& document,
                                       const YamlValue* frontmatter, bool has_md,
                                       const EntrySource& entry, Warnings& warnings) {
    // The order is seeding, then frontmatter imports, then body declarations, so body functions
    // capture frontmatter variables and imports in their snapshots.
    auto seeded = seed_scope_from_yaml(frontmatter, has_md,
                                       counts_as_module(has_md, document.frontmatter), entry.vars);
    if (!seeded) return pass_error<DeclaredScope>(seeded);
    if (auto bound =
            bind_frontmatter_imports(resolver, seeded->imports, seeded->scope, entry, warnings);
        !bound) {
        return pass_error<DeclaredScope>(bound);
    }
    auto declarations =
        collect_declarations(resolver, document.body, seeded->scope, entry, warnings);
    if (!declarations) return pass_error<DeclaredScope>(declarations);
    // The seeded scope is handed out together with the declarations, since rendering needs the
    // scope that these passes filled in.
    return Result<DeclaredScope>(std::in_place, std::move(seeded->scope), std::move(*declarations));
}

Result<void> check_exports(const FunctionTable& functions, const NameSet& export_list) {
    for (const std::string& name : export_list) {
        // "prompt" is always allowed in an export list; it names the body, not a function.
        if (name != "prompt" && functions.find(name) == nullptr) {
            return fail(make_error(ErrorKind::Export,
                                   "cannot export '" + name + "': not defined in this module"));
        }
    }
    return {};
}

std::shared_ptr<const ModuleSourceMap> pair_sources(MapBuilder builder) {
    ModuleSourceMap map;
    // Keys and texts are paired by index; should the lists differ in length, entries beyond the
    // shorter one are dropped.
    const std::size_t count = std::min(builder.source_keys.size(), builder.source_texts.size());
    map.sources.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        map.sources.emplace_back(std::move(builder.source_keys[i]),
                                 std::move(builder.source_texts[i]));
    }
    map.segments = std::move(builder.segments);
    // The finished map is shared as const, so every binding that carries it points at the same
    // segments.
    return std::make_shared<const ModuleSourceMap>(std::move(map));
}

}  // namespace zuv
