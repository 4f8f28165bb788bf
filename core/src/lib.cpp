// The core API: compile and check operations, scan_imports and the
// canonical compile-result JSON.

#include "lib.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "display.hpp"
#include "frontmatter.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "platform/json.hpp"
#include "platform/ordered_map.hpp"
#include "source_path.hpp"

namespace zuv {
namespace {

// Wraps an error in `std::unexpected`, so a function returning a `Result` of any value type can
// return it directly.
std::unexpected<CompileError> fail(CompileError error) {
    return std::unexpected(std::move(error));
}

// The module key and display name of a template given as text rather than a file. It is pushed on
// the resolving stack for the length of the compile and handed to `check_entry_pop` as the key
// expected back.
constexpr std::string_view SOURCE_KEY = "<source>";

// Shared by `compile_source_on` and `compile_key`. Both raise it before pushing when the resolving
// stack already holds `MAX_IMPORT_DEPTH` keys, so the stack never grows past that count.
CompileError depth_error() {
    return make_error(ErrorKind::Import, "import depth exceeds maximum of " +
                                             std::to_string(MAX_IMPORT_DEPTH) +
                                             " (possible deep chain)");
}

// The key and display name of every entry compiled from a source text, one
// text for the process: the entry needs it shared, and this spares making
// it anew for each call.
const SharedText& source_key_text() {
    // A function-local static is built on the first call. C++ guarantees that this construction
    // runs once even when threads call concurrently.
    static const SharedText key = share_text(std::string(SOURCE_KEY));
    return key;
}

// Marks an error that lies in another source than the entry, whose text is
// `entry_text`: while the entry's text lives, every other source read has a
// text of its own, so the texts tell the entry's key from any other key,
// whatever their display names.
void mark_outside_entry(CompileError& error, const std::string& entry_text) {
    const std::optional<SourceSpan>& span = error.span;
    // The span's source carries an origin number, and it is compared with the address of the entry
    // text's bytes.
    const auto entry_origin = reinterpret_cast<std::uintptr_t>(entry_text.data());
    // An error without a span, or with a span without a source, counts as inside the entry.
    error.outside_entry = span && span->source && span->source->origin != entry_origin;
}

Result<CompiledDocument> compile_source_on(Resolver& resolver, std::string source,
                                           std::string base_dir, const ValueObject& vars,
                                           const CompileOptions& options, Warnings& warnings,
                                           BaseDirForm form) {
    // Tested before the loader is asked for the base directory, so an oversized text fails without
    // touching it. The message names the source as `<source>`.
    if (source.size() > MAX_SOURCE_BYTES) {
        return fail(make_error(ErrorKind::ResourceLimit,
                               "file too large (" + std::to_string(source.size()) + " bytes, max " +
                                   std::to_string(MAX_SOURCE_BYTES) + " bytes): <source>"));
    }
    // The form decides whether the loader treats the directory as already canonical. Its result
    // becomes the entry's base directory.
    auto canonical =
        resolver.loader->use_base_dir(std::move(base_dir), form == BaseDirForm::Canonical);
    if (!canonical) return fail(std::move(canonical.error()));
    if (resolver.resolving.size() >= MAX_IMPORT_DEPTH) return fail(depth_error());
    // Pushed after the depth test and popped below on both success and failure, since
    // `compile_document` reports failure through its result.
    resolver.resolving.push(ModuleKey(SOURCE_KEY));
    const SharedText& key = source_key_text();
    // Key and display name are the same shared text, and the template text is moved into a shared
    // text that the entry owns.
    const EntrySource entry{key, key, share_text(std::move(source)), std::move(*canonical), vars};
    Result<CompiledDocument> compiled = compile_document(resolver, entry, false, options, warnings);
    // Marked while the entry's text is still held by `entry`, because the test compares addresses
    // against it.
    if (!compiled) mark_outside_entry(compiled.error(), *entry.source);
    const std::optional<ModuleKey> popped = resolver.resolving.pop();
    return check_entry_pop(std::move(compiled), popped, SOURCE_KEY);
}

// Moves the body and source map out of the compiled document. It also moves the caller's
// `Warnings` into the output, so the caller's object is left moved-from.
CompileOutput assemble(CompiledDocument compiled, Warnings& warnings,
                       std::vector<ModuleKey> dependencies) {
    return CompileOutput{std::move(compiled.body), std::move(compiled.source_map),
                         std::move(warnings), std::move(dependencies)};
}

// Keeps only the body, dropping the source map; an error passes through unchanged.
Result<OutputBody> body_of(Result<CompiledDocument> compiled) {
    if (!compiled) return fail(std::move(compiled.error()));
    return std::move(compiled->body);
}

std::string_view import_path_of(const ImportNode& node) {
    // `std::get` throws if `kind()` names a different alternative than the one the variant holds.
    switch (node.form.kind()) {
        case ImportFormKind::Alias:
            return std::get<AliasImport>(node.form).path;
        case ImportFormKind::Merge:
            return std::get<MergeImport>(node.form).path;
        case ImportFormKind::Selective:
            return std::get<SelectiveImport>(node.form).path;
    }
    // Reached only for a kind value outside the three enumerators; it yields an empty path.
    return {};
}

// Adds the frontmatter import paths. Only a resource limit stops the scan;
// malformed frontmatter contributes nothing.
Result<void> scan_frontmatter(const std::string& frontmatter, OrderedSet<std::string>& paths) {
    auto value = parse_frontmatter_yaml(frontmatter);
    // Only a ResourceLimit error propagates. A Yaml error leaves `paths` unchanged and the scan
    // goes on.
    if (!value) {
        if (value.error().kind == ErrorKind::ResourceLimit) return fail(std::move(value.error()));
        return {};
    }
    // A frontmatter whose value is not a mapping, or has no `imports` key, adds nothing.
    const YamlMapping* mapping = value->if_mapping();
    const YamlValue* imports = mapping ? mapping->find("imports") : nullptr;
    if (imports == nullptr) return {};
    auto entries = parse_frontmatter_imports(*imports);
    // An Import error from a malformed `imports` list also adds nothing, while too many entries
    // fail the scan.
    if (!entries) {
        if (entries.error().kind == ErrorKind::ResourceLimit) {
            return fail(std::move(entries.error()));
        }
        return {};
    }
    // The entries are dropped after this loop, so their paths are moved rather than copied.
    for (FrontmatterImport& entry : *entries) paths.insert(std::move(entry.path));
    return {};
}

// ---- Canonical JSON -------------------------------------------------------

void write_text_array(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    // A comma goes before every element but the first: `{"a","b"}` writes `["a","b"]`, and an
    // empty vector writes `[]`.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        json::write_string(out, texts[i]);
    }
    out += ']';
}

void write_messages(std::string& out, const std::vector<Message>& messages) {
    out += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) out += ',';
        // Keys are written in byte order, `content` before `role`, matching the other objects of
        // the canonical JSON.
        out += "{\"content\":";
        json::write_string(out, messages[i].content);
        out += ",\"role\":";
        json::write_string(out, messages[i].role);
        out += '}';
    }
    out += ']';
}

// Members in byte order: file, mappings, names, sources, sourcesContent,
// version.
void write_source_map(std::string& out, const SourceMap& map) {
    out += '{';
    // The optional `file` member comes first with its own trailing comma. This works because
    // `mappings` is always written next.
    if (map.file) {
        out += "\"file\":";
        json::write_string(out, *map.file);
        out += ',';
    }
    out += "\"mappings\":";
    json::write_string(out, map.mappings);
    out += ",\"names\":";
    write_text_array(out, map.names);
    out += ",\"sources\":";
    write_text_array(out, map.sources);
    // Written only when the map holds source texts; absent otherwise rather than an empty array.
    if (map.sources_content) {
        out += ",\"sourcesContent\":[";
        for (std::size_t i = 0; i < map.sources_content->size(); ++i) {
            if (i > 0) out += ',';
            json::write_string(out, text_view((*map.sources_content)[i]));
        }
        out += ']';
    }
    out += ",\"version\":";
    out += std::to_string(map.version);
    out += '}';
}

// Room for the big texts with their escapes (a line feed every few dozen
// bytes takes two), so that the buffer is allocated once: pages it does
// not reach are never touched.
std::size_t estimated_json_size(const CompileOutput& output) {
    // For example, an 800-byte markdown body gives 256 + 800 + 100 = 1156. Dependencies and
    // warnings are not counted; an estimate too small only means the string grows as usual.
    std::size_t size = 256;
    if (const auto* text = std::get_if<std::string>(&output.body)) {
        size += text->size() + text->size() / 8;
    }
    if (const auto* messages = std::get_if<std::vector<Message>>(&output.body)) {
        for (const Message& message : *messages) {
            // The 24 bytes per message cover its key names, quotes, braces and comma.
            size += message.role.size() + message.content.size() + 24;
        }
    }
    if (output.source_map) {
        size += output.source_map->mappings.size();
        if (output.source_map->sources_content) {
            for (const SharedText& text : *output.source_map->sources_content) {
                size += text_view(text).size();
            }
        }
    }
    return size;
}

}  // namespace

Result<CompileOutput> compile_source(std::string_view source, std::string_view base_dir,
                                     const ValueObject& vars, const CompileOptions& options,
                                     Warnings& warnings, BaseDirForm form) {
    // Copies both views into owned strings, so the caller's buffers need not outlive the call.
    return compile_owned_source(std::string(source), std::string(base_dir), vars, options,
                                warnings, form);
}

Result<CompileOutput> compile_owned_source(std::string source, std::string base_dir,
                                           const ValueObject& vars, const CompileOptions& options,
                                           Warnings& warnings, BaseDirForm form) {
    // A fresh resolver per call means its cache, and thus the dependency list, holds only what
    // this compile loaded.
    Resolver resolver = new_fs_resolver();
    auto compiled = compile_source_on(resolver, std::move(source), std::move(base_dir), vars,
                                      options, warnings, form);
    if (!compiled) return fail(std::move(compiled.error()));
    // `<source>` is never cached, so nothing is excluded.
    return assemble(std::move(*compiled), warnings, dependency_keys(resolver, {}));
}

Result<CompiledDocument> compile_key(Resolver& resolver, std::string_view key,
                                     const ValueObject& vars, const CompileOptions& options,
                                     Warnings& warnings) {
    // Tested before depth, so a cycle reported at the maximum depth is still reported as a cycle.
    if (resolver.resolving.contains(key)) {
        return fail(
            make_error(ErrorKind::CircularImport, format_cycle_chain(resolver.resolving, key)));
    }
    if (resolver.resolving.size() >= MAX_IMPORT_DEPTH) return fail(depth_error());
    SourceLoader& loader = *resolver.loader;
    // Reading and the module-kind check both fail before the push, leaving the resolving stack
    // unchanged.
    auto text = loader.read_source(key);
    if (!text) return fail(std::move(text.error()));
    const bool has_md = loader.has_md_extension(key);
    // An entry file must be a module like any import.
    if (auto kind = check_module_kind(key, *text); !kind) return fail(std::move(kind.error()));
    resolver.resolving.push(ModuleKey(key));
    // The base directory of the entry is the parent directory of its key, and the display name
    // comes from `display_source_path`.
    const EntrySource entry{share_text(std::string(key)),
                            share_text(display_source_path(loader, key)),
                            share_text(std::move(*text)), loader.parent_dir(key), vars};
    Result<CompiledDocument> compiled =
        compile_document(resolver, entry, has_md, options, warnings);
    if (!compiled) mark_outside_entry(compiled.error(), *entry.source);
    const std::optional<ModuleKey> popped = resolver.resolving.pop();
    return check_entry_pop(std::move(compiled), popped, key);
}

Result<CompileOutput> compile_path(std::string_view path, const ValueObject& vars,
                                   const CompileOptions& options, Warnings& warnings) {
    Resolver resolver = new_fs_resolver();
    // Resolved against an empty base.
    auto key = resolver.loader->resolve("", path);
    if (!key) return fail(std::move(key.error()));
    auto compiled = compile_key(resolver, *key, vars, options, warnings);
    if (!compiled) return fail(std::move(compiled.error()));
    // The dependency list excludes the cache key equal to the canonical text of `path`. When
    // canonicalization fails, the raw path text is used instead.
    auto canonical = canonicalize_import_path(path);
    const std::string entry_text = canonical ? path_to_text(*canonical) : std::string(path);
    return assemble(std::move(*compiled), warnings, dependency_keys(resolver, entry_text));
}

// Every cache key except `entry_key`, in the cache's iteration order.
std::vector<ModuleKey> dependency_keys(const Resolver& resolver, std::string_view entry_key) {
    std::vector<ModuleKey> keys;
    keys.reserve(resolver.cache.size());
    for (const auto& [key, module] : resolver.cache) {
        if (key != entry_key) keys.push_back(key);
    }
    return keys;
}

// Unlike `compile_source`, this runs on the caller's resolver with default options, so its cache
// carries over between calls.
Result<OutputBody> check_source(Resolver& resolver, std::string_view source,
                                std::string base_dir, const ValueObject& vars,
                                Warnings& warnings, BaseDirForm form) {
    return body_of(
        compile_source_on(resolver, std::string(source), std::move(base_dir), vars,
                          CompileOptions{}, warnings, form));
}

Result<OutputBody> check_path(Resolver& resolver, std::string_view path, const ValueObject& vars,
                              Warnings& warnings) {
    auto key = resolver.loader->resolve("", path);
    if (!key) return fail(std::move(key.error()));
    return check_key(resolver, *key, vars, warnings);
}

Result<OutputBody> check_key(Resolver& resolver, std::string_view key, const ValueObject& vars,
                             Warnings& warnings) {
    return body_of(compile_key(resolver, key, vars, CompileOptions{}, warnings));
}

Result<std::vector<std::string>> scan_imports(std::string_view source) {
    // An empty display name is given, since the tokens and document serve only this scan.
    auto tokens = tokenize(source, "");
    if (!tokens) return fail(std::move(tokens.error()));
    auto document = parse_document(*tokens, "", source);
    if (!document) return fail(std::move(document.error()));
    OrderedSet<std::string> paths;
    // Paths are inserted in a fixed order: the `@extends` path, then frontmatter imports, then
    // imports and re-exports in body order.
    if (document->extends) paths.insert(document->extends->path);
    if (document->frontmatter) {
        if (auto scanned = scan_frontmatter(*document->frontmatter, paths); !scanned) {
            return fail(std::move(scanned.error()));
        }
    }
    // Only the entries of `document->body` are inspected; the loop does not descend into their
    // children.
    for (const Node& node : document->body) {
        if (const auto* import = node.get_if<ImportNode>()) {
            paths.insert(std::string(import_path_of(*import)));
        } else if (const auto* exported = node.get_if<ExportNode>()) {
            // Export forms other than a re-export or a wildcard export name no path.
            if (const auto* re_export = std::get_if<ReExport>(&exported->form)) {
                paths.insert(re_export->path);
            } else if (const auto* wildcard = std::get_if<WildcardExport>(&exported->form)) {
                paths.insert(wildcard->path);
            }
        }
    }
    return std::move(paths).take_items();
}

std::string to_canonical_json(const CompileOutput& output) {
    std::string out;
    out.reserve(estimated_json_size(output));
    // Keys are written in byte order: dependencies, kind, messages or output, sourceMap, warnings.
    out += "{\"dependencies\":";
    write_text_array(out, output.dependencies);
    // The body holds either a message list or a markdown string. The `kind` member tells a reader
    // which of `messages` and `output` follows.
    if (const auto* messages = std::get_if<std::vector<Message>>(&output.body)) {
        out += ",\"kind\":\"messages\",\"messages\":";
        write_messages(out, *messages);
    } else {
        out += ",\"kind\":\"markdown\",\"output\":";
        json::write_string(out, std::get<std::string>(output.body));
    }
    if (output.source_map) {
        out += ",\"sourceMap\":";
        write_source_map(out, *output.source_map);
    }
    out += ",\"warnings\":[";
    for (std::size_t i = 0; i < output.warnings.size(); ++i) {
        if (i > 0) out += ',';
        // Each warning goes through `escape_for_display` before JSON string escaping.
        json::write_string(out, escape_for_display(output.warnings[i]));
    }
    out += "]}";
    return out;
}

}  // namespace zuv
