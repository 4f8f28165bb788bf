// Template inheritance: the extending document's chain, its scope and its
// effective nodes.

#include "resolver/inheritance.hpp"

#include <stdexcept>
#include <utility>

#include "frontmatter.hpp"
#include "platform/native_stack.hpp"
#include "platform/unicode.hpp"
#include "source_path.hpp"
#include "validator.hpp"

namespace zuv {
namespace {

std::unexpected<CompileError> fail(CompileError error) {
    return std::unexpected(std::move(error));
}

// The length from `offset` to the next newline, or to the end of the text when there is none. It
// is used as the span of an error highlight. For example, with "ab\ncd" and offset 1 the newline
// is found at 2, so the result is 1. An offset at or past the end gives 0.
std::uint64_t rest_of_line(std::string_view text, std::uint64_t offset) {
    if (offset >= text.size()) return 0;
    const std::size_t end = text.find('\n', offset);
    return (end == std::string_view::npos ? text.size() : end) - offset;
}

// The `imports` list of a frontmatter mapping, empty when it has none.
Result<std::vector<FrontmatterImport>> imports_of(const YamlMapping* frontmatter) {
    // A null mapping and a mapping without `imports` both give an empty list, so callers need not
    // tell apart a template that has no frontmatter at all.
    const YamlValue* imports = frontmatter ? frontmatter->find("imports") : nullptr;
    if (imports == nullptr) return std::vector<FrontmatterImport>{};
    return parse_frontmatter_imports(*imports);
}

// Variables from the merged frontmatter, then the caller's vars, which win.
Result<Scope> scope_from_merged(const YamlMapping& merged, const CallerVars& vars) {
    std::vector<ObjectEntry> defined;
    defined.reserve(merged.size());
    for (const YamlEntry& item : merged) {
        const std::string* name = item.key.if_string();
        // An entry whose key is not a string is skipped rather than refused. The first value that
        // fails to convert aborts the whole scope.
        if (name == nullptr) continue;
        auto value = value_from_yaml(item.value, 0);
        if (!value) return fail(std::move(value.error()));
        defined.emplace_back(*name, std::move(*value));
    }
    Scope scope;
    bind_globals(scope, std::move(defined), vars);
    return scope;
}

// The parent's functions, refusing a name an import already bound.
Result<void> inherit_functions(const Module& parent, Scope& scope) {
    // The `for_each` callback cannot return an error, so the first one is stored here. Every entry
    // after it is then ignored.
    std::optional<CompileError> failure;
    parent.functions.for_each([&](std::string_view name, const FunctionRef& function) {
        if (failure) return;
        // Everything already in the scope is checked. In `merge_extends_frontmatter` that includes
        // the names bound by both sides' frontmatter imports, so a parent function that shares an
        // import's name is a `NameCollision`.
        if (scope.lookup_function(name)) {
            failure = make_error(ErrorKind::NameCollision, std::string(name));
            return;
        }
        scope.define_function(std::string(name), function);
    });
    if (failure) return fail(std::move(*failure));
    return {};
}

// A missing or circular parent is shown at the `@extends` line.
[[gnu::cold, gnu::noinline]] Result<ExtendedParent> located_failure(
    CompileError& error, const ExtendsClause& clause, const EntrySource& entry,
    MissingFile missing = MissingFile::Named) {
    // The error is pinned to the clause's path and offset in the extending document. The caller
    // passes `Nested` only when loading the parent itself failed, and the default `Named` when
    // checking or resolving the path failed.
    return fail(locate_import_error(std::move(error), clause.path, text_view(entry.display_name),
                                    text_view(entry.source), clause.offset, missing));
}

// A stack too small for the chain the import depth limit allows, shown at
// the `@extends` line.
[[gnu::cold, gnu::noinline]] Result<ExtendedParent> extends_chain_too_deep(
    const ExtendsClause& clause, const EntrySource& entry) {
    const std::string_view source = text_view(entry.source);
    // The highlight runs from the `@extends` clause to the end of its line.
    return fail(extends_error_at(
        "@extends chain too deep (" + std::string(NATIVE_STACK_EXHAUSTED) + ")",
        text_view(entry.display_name), source, clause.offset, rest_of_line(source, clause.offset)));
}

// The document's overrides applied to the loaded parent, in a frame of its
// own.
[[gnu::noinline]] Result<ExtendedParent> extended_parent(ModuleKey& key, ModuleRef& parent,
                                                         const NodeList& nodes,
                                                         const EntrySource& entry) {
    // This check must run first. `apply_block_overrides` skips every node that is not a block, so
    // without it stray text would be dropped without notice.
    if (auto only_blocks = check_extending_template(nodes, entry); !only_blocks) {
        return pass_error<ExtendedParent>(only_blocks);
    }
    // The parent's block map is copied inside `apply_block_overrides`, so the loaded parent module
    // is not changed.
    auto overrides = apply_block_overrides(parent->blocks, nodes, entry);
    if (!overrides) return pass_error<ExtendedParent>(overrides);
    // `key` and `parent` are moved from, so the caller's objects must not be used afterwards.
    return Result<ExtendedParent>(std::in_place, std::move(key), std::move(parent),
                                  std::move(*overrides));
}

}  // namespace

Result<ExtendedParent> load_extended_parent(Resolver& resolver, const ExtendsClause& clause,
                                            const NodeList& nodes, const EntrySource& entry,
                                            Warnings& warnings) {
    // The raw path is validated before any resolution, and a bad path is reported at the
    // `@extends` line.
    if (auto checked = check_import_path(clause.path); !checked) {
        return located_failure(checked.error(), clause, entry);
    }
    // The path resolves relative to the extending document's own directory.
    auto key = resolver.loader->resolve_relative(entry.base_dir, clause.path);
    if (!key) return located_failure(key.error(), clause, entry);
    // Each parent that extends another loads it a level deeper.
    if (native_stack_exhausted()) [[unlikely]] return extends_chain_too_deep(clause, entry);
    // The caller's vars are passed on, so every template in the chain is loaded with the same
    // vars.
    auto loaded = load_template(resolver, *key, entry.vars, warnings);
    if (!loaded) return located_failure(loaded.error(), clause, entry, MissingFile::Nested);
    return extended_parent(*key, *loaded, nodes, entry);
}

Result<ExtendsChain> resolve_extends_chain(Resolver& resolver, const NodeList& nodes,
                                           const ExtendsClause& clause, const EntrySource& entry,
                                           const YamlMapping* frontmatter, Warnings& warnings) {
    auto extended = load_extended_parent(resolver, clause, nodes, entry, warnings);
    if (!extended) return pass_error<ExtendsChain>(extended);
    const ModuleRef& parent = extended->parent;
    const ModuleKey& key = extended->key;
    BlockOverrides& overrides = extended->overrides;
    auto merged = merge_extends_frontmatter(resolver, *parent, frontmatter, key, entry, warnings);
    if (!merged) return pass_error<ExtendsChain>(merged);
    auto frontmatter_text = frontmatter_to_yaml(merged->frontmatter);
    if (!frontmatter_text) return pass_error<ExtendsChain>(frontmatter_text);

    auto declarations = collect_declarations(resolver, nodes, merged->scope, entry, warnings);
    if (!declarations) return pass_error<ExtendsChain>(declarations);
    // The table starts as a copy of the parent's functions. The document's own declarations then
    // replace those of the same name; unlike `inherit_functions`, no collision is reported here.
    FunctionTable functions = parent->functions;
    declarations->functions.for_each([&](std::string_view name, const FunctionRef& function) {
        functions.insert_or_assign(std::string(name), function);
    });
    // Exports are checked against the combined table, so a document may export a function it only
    // inherits.
    if (auto exports = check_exports(functions, declarations->export_list); !exports) {
        return pass_error<ExtendsChain>(exports);
    }

    // The parent's node list is the skeleton. The same list is stored again as `skeleton` below,
    // so that `validate_effective_blocks` can rebuild the segments from it and the overrides.
    NodeList flattened = flatten_effective_nodes(parent->nodes, overrides, parent->origin);
    return ExtendsChain{std::move(flattened),
                        std::move(merged->scope),
                        std::move(overrides),
                        std::move(*frontmatter_text),
                        std::move(functions),
                        parent->nodes,
                        parent->origin,
                        std::move(declarations->export_list),
                        declarations->has_export_list};
}

Result<MergedScope> merge_extends_frontmatter(Resolver& resolver, const Module& parent,
                                              const YamlMapping* frontmatter,
                                              const ModuleKey& parent_key, const EntrySource& entry,
                                              Warnings& warnings) {
    const YamlMapping* parent_frontmatter = parent.frontmatter ? &*parent.frontmatter : nullptr;
    // Each side's imports are parsed separately before merging, because each side's paths must
    // later resolve against its own directory.
    auto parent_imports = imports_of(parent_frontmatter);
    if (!parent_imports) return pass_error<MergedScope>(parent_imports);
    auto own_imports = imports_of(frontmatter);
    if (!own_imports) return pass_error<MergedScope>(own_imports);

    // A side with no frontmatter merges as an empty mapping, so `merge_frontmatter` always
    // receives two mappings.
    const YamlMapping empty;
    auto merged = merge_frontmatter(parent_frontmatter ? *parent_frontmatter : empty,
                                    frontmatter ? *frontmatter : empty, 0);
    if (!merged) return pass_error<MergedScope>(merged);
    auto scope = scope_from_merged(*merged, entry.vars);
    if (!scope) return pass_error<MergedScope>(scope);

    // The parent's import paths resolve against the parent's own directory.
    const EntrySource parent_entry{
        share_text(parent_key), share_text(display_source_path(*resolver.loader, parent_key)),
        parent.origin.text, resolver.loader->parent_dir(parent_key), entry.vars};
    // The parent's imports are bound first and the document's own second, both into the same
    // scope.
    if (auto bound =
            bind_frontmatter_imports(resolver, *parent_imports, *scope, parent_entry, warnings);
        !bound) {
        return pass_error<MergedScope>(bound);
    }
    if (auto bound = bind_frontmatter_imports(resolver, *own_imports, *scope, entry, warnings);
        !bound) {
        return pass_error<MergedScope>(bound);
    }
    // Functions are inherited only after both import lists are bound, so the collision check sees
    // every import-bound name.
    if (auto inherited = inherit_functions(parent, *scope); !inherited) {
        return pass_error<MergedScope>(inherited);
    }
    return MergedScope{std::move(*scope), std::move(*merged)};
}

Result<void> check_extending_template(const NodeList& nodes, const EntrySource& entry) {
    for (const Node& node : nodes) {
        if (const auto* text = node.get_if<TextNode>()) {
            // Text that trims to nothing is allowed and skipped. Non-blank text falls through to
            // the error below.
            if (unicode::trim(text->text).empty()) continue;
        } else if (node.kind() == NodeKind::Block) {
            continue;
        }
        // Text and `@export` lines are shown from the top of the file.
        const bool from_top = node.kind() == NodeKind::Text || node.kind() == NodeKind::Export;
        // Every other node kind is highlighted from its own offset to the end of that line. Text
        // and `@export` errors are highlighted from offset 0, the file's first line.
        const std::uint64_t start = from_top ? 0 : node.offset();
        const std::string_view source = text_view(entry.source);
        return fail(extends_error_at("an extending template may contain only @block overrides",
                                     text_view(entry.display_name), source, start,
                                     rest_of_line(source, start)));
    }
    return {};
}

Result<BlockOverrides> apply_block_overrides(const BlockOverrides& overrides, const NodeList& nodes,
                                             const EntrySource& entry) {
    // The given map is copied, so the caller's map is left unchanged. If the same name is
    // overridden twice in one document, the later block overwrites the earlier one's slot.
    BlockOverrides applied = overrides;
    const SourceIdentity origin = identity_of(entry);
    for (const Node& node : nodes) {
        const auto* box = std::get_if<Boxed<BlockNode>>(&node);
        if (box == nullptr) continue;
        const BlockNode* block = box->get();
        // Only names that already have a slot in the given map are accepted.
        BlockOverride* slot = applied.find(block->name);
        if (slot == nullptr) {
            // The highlight covers the block's name, starting at the block's offset.
            return fail(extends_error_at("only the root template may declare @block placeholders",
                                         text_view(entry.display_name), text_view(entry.source),
                                         block->offset, block->name.size()));
        }
        *slot = BlockOverride{box->shared(), origin};
    }
    return applied;
}

BlockOverrides collect_root_blocks(const NodeList& nodes, const NameSet& declared,
                                   const SourceIdentity& origin) {
    BlockOverrides blocks;
    for (const Node& node : nodes) {
        const auto* box = std::get_if<Boxed<BlockNode>>(&node);
        // Blocks whose names are not in `declared` are skipped.
        if (box == nullptr || !declared.contains((*box)->name)) continue;
        blocks.insert((*box)->name, BlockOverride{box->shared(), origin});
    }
    return blocks;
}

std::vector<BlockSegment> effective_blocks(const NodeList& skeleton,
                                           const BlockOverrides& overrides,
                                           const SourceIdentity& skeleton_origin) {
    std::vector<BlockSegment> segments;
    segments.reserve(skeleton.size());
    // A non-block node becomes a one-node segment inside the skeleton with the skeleton's origin.
    // A block becomes its chosen override's body with that override's origin. For example, a
    // skeleton of [text, block A, text], where A's override has a two-node body, gives segments
    // with counts 1, 2 and 1.
    for (const Node& node : skeleton) {
        const auto* block = node.get_if<BlockNode>();
        if (block == nullptr) {
            segments.push_back({&node, 1, &skeleton_origin});
            continue;
        }
        const BlockOverride* chosen = overrides.find(block->name);
        if (chosen == nullptr) {
            throw std::logic_error(
                "skeleton @block has no effective_blocks entry: the override map was not built for "
                "this skeleton, so a child's @block override would be silently dropped from the "
                "compiled output");
        }
        const NodeList& body = chosen->block->body;
        // The segment borrows the override's body, so it is valid only while `overrides` is alive.
        segments.push_back({body.data(), body.size(), &chosen->origin});
    }
    return segments;
}

NodeList flatten_effective_nodes(const NodeList& skeleton, const BlockOverrides& overrides,
                                 const SourceIdentity& skeleton_origin) {
    const std::vector<BlockSegment> segments =
        effective_blocks(skeleton, overrides, skeleton_origin);
    // The total is summed first so the vector is reserved only once. With counts 1, 2 and 1 that
    // reserves 4.
    std::size_t total = 0;
    for (const BlockSegment& segment : segments) total += segment.count;
    std::vector<Node> nodes;
    nodes.reserve(total);
    for (const BlockSegment& segment : segments) {
        // Segments are appended in order, so the result follows the skeleton with each block's
        // body inlined in its place.
        nodes.insert(nodes.end(), segment.nodes, segment.nodes + segment.count);
    }
    return NodeList(std::move(nodes));
}

Result<void> validate_effective_blocks(const ExtendsChain& chain, Scope& scope) {
    for (const BlockSegment& segment :
         effective_blocks(chain.skeleton, chain.overrides, chain.skeleton_origin)) {
        const std::span<const Node> nodes(segment.nodes, segment.count);
        if (auto valid = validate(nodes, scope, text_view(segment.origin->display_name),
                                  text_view(segment.origin->text));
            !valid) {
            return valid;
        }
    }
    return {};
}

}  // namespace zuv
