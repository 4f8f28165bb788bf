// Template inheritance: `@extends` chains and `@block` overrides.
//
// A template that begins with `@extends "path"` renders its parent's chain
// instead of its own body. The chain ends at the root template, whose body
// (the skeleton) holds `@block name:` placeholders with default bodies;
// every other template of the chain holds only `@block` overrides. The
// effective document is the skeleton with each `@block` replaced by the
// most derived override of that name, validated and rendered in the scope
// of the most derived template with the frontmatter merged along the chain.
//
// Parent templates are loaded by the resolver (`load_template`); this
// component collects and applies the overrides and builds the effective
// node list, its per-source segments and the extending document's scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/yaml.hpp"
#include "resolver.hpp"
#include "scope.hpp"
#include "source_identity.hpp"
#include "syntax_tree.hpp"

namespace zuv {

// A run of nodes rendered with one source. Borrows the node list and the
// identity, which must outlive it (the skeleton and the override map).
struct BlockSegment {
    const Node* nodes = nullptr;
    std::uint64_t count = 0;
    const SourceIdentity* origin = nullptr;
};

// What an extending document is rendered from.
struct ExtendsChain {
    NodeList nodes;  // flattened effective nodes, skeleton order
    Scope scope;
    BlockOverrides overrides;
    std::optional<std::string> frontmatter_text;  // merged, as YAML; absent when empty
    FunctionTable functions;                      // the parent's, replaced by the document's own
    NodeList skeleton;
    SourceIdentity skeleton_origin;
    NameSet export_list;
    bool has_export_list = false;
};

// The parent named by a document's `@extends` line and the override map
// with the document's blocks applied.
struct ExtendedParent {
    ModuleKey key;
    ModuleRef parent;
    BlockOverrides overrides;
};

// Checks and resolves the `@extends` path, loads the parent template
// (load errors are shown at the `@extends` line), checks that the document
// holds only `@block` overrides and applies them to the parent's map.
Result<ExtendedParent> load_extended_parent(Resolver& resolver, const ExtendsClause& clause,
                                            const NodeList& nodes, const EntrySource& entry,
                                            Warnings& warnings);

// Loads the chain above a document with `@extends` and prepares its scope,
// declarations and effective nodes.
Result<ExtendsChain> resolve_extends_chain(Resolver& resolver, const NodeList& nodes,
                                           const ExtendsClause& clause, const EntrySource& entry,
                                           const YamlMapping* frontmatter, Warnings& warnings);

struct MergedScope {
    Scope scope;
    YamlMapping frontmatter;
};

// The extending document's scope: the merged frontmatter, the caller's
// vars, the parent's and the document's frontmatter imports, and the
// parent's functions.
Result<MergedScope> merge_extends_frontmatter(Resolver& resolver, const Module& parent,
                                              const YamlMapping* frontmatter,
                                              const ModuleKey& parent_key, const EntrySource& entry,
                                              Warnings& warnings);

// An extending template may hold only blank text and `@block` overrides.
Result<void> check_extending_template(const NodeList& nodes, const EntrySource& entry);

// The map with the template's overrides applied; names the root does not
// declare are refused.
Result<BlockOverrides> apply_block_overrides(const BlockOverrides& overrides, const NodeList& nodes,
                                             const EntrySource& entry);

// The root template's own blocks, each its own default.
BlockOverrides collect_root_blocks(const NodeList& nodes, const NameSet& declared,
                                   const SourceIdentity& origin);

// One segment per skeleton node: an override's body for a `@block`, the
// node itself otherwise. A skeleton `@block` without an entry is an
// internal fault (thrown).
std::vector<BlockSegment> effective_blocks(const NodeList& skeleton,
                                           const BlockOverrides& overrides,
                                           const SourceIdentity& skeleton_origin);

NodeList flatten_effective_nodes(const NodeList& skeleton, const BlockOverrides& overrides,
                                 const SourceIdentity& skeleton_origin);

// Validates each segment against the source that supplied it; errors name
// that source by its display name, as every other error does.
Result<void> validate_effective_blocks(const ExtendsChain& chain, Scope& scope);

}  // namespace zuv
