// Frontmatter: the YAML block at the top of a template, read under budgets,
// its `imports` list validated, and the mappings of an `@extends` chain
// merged and written back as YAML text.
//
// Frontmatter is untrusted: anchors and aliases let a small text expand into
// a huge value, so every node the reader builds (each alias expansion again)
// is counted against a budget. Used by the resolver for every module, by the
// compile driver, by the lint driver and by `scan_imports`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/yaml.hpp"
#include "syntax_tree.hpp"

namespace zuv {

// Size of the frontmatter text, tested before parsing: bounds the parser's work.
inline constexpr std::size_t MAX_FRONTMATTER_BYTES = 1'048'576;
// Open "[" and "{" counted by a plain byte scan before parsing, so that
// bracket towers never reach the parser.
inline constexpr std::size_t MAX_FRONTMATTER_FLOW_DEPTH = 1'024;
// Nodes built, alias expansions counted again: bounds time and memory of the
// value build, alias bombs included.
inline constexpr std::uint64_t FRONTMATTER_NODE_BUDGET = 200'000;
// Bytes of scalar text built, alias expansions counted again: a few aliases
// of one long scalar are few nodes but many bytes.
inline constexpr std::uint64_t FRONTMATTER_SCALAR_BYTE_BUDGET = 10'485'760;
// Entries of the `imports` list.
inline constexpr std::size_t MAX_FRONTMATTER_IMPORTS = 256;
// Recursion depth of `merge_frontmatter`; the top-level mappings are depth 0.
inline constexpr std::size_t MAX_FRONTMATTER_MERGE_DEPTH = 64;

// The gate that the YAML reader asks before each node and each scalar text.
class FrontmatterVisitor final : public YamlBuildGate {
public:
    std::uint64_t budget = FRONTMATTER_NODE_BUDGET;
    bool exhausted = false;
    std::uint64_t byte_budget = FRONTMATTER_SCALAR_BYTE_BUDGET;
    bool bytes_exhausted = false;

    bool admit_node() override;
    bool admit_scalar_bytes(std::size_t bytes) override;
};

// One entry of the frontmatter `imports` list.
struct FrontmatterImport {
    std::string path;                  // relative, starting with "./" or "../"
    std::optional<std::string> alias;  // the identifier under `as`
    std::vector<std::string> names;    // the identifiers under `names`, in order

    // Alias when `as` is given, Selective when `names` is, else Merge.
    ImportFormKind form() const noexcept;
};

// The value of the frontmatter text (any kind; null for an empty text).
// Errors: ResourceLimit (size, flow nesting, node and byte budgets) or Yaml;
// none carries a span.
Result<YamlValue> parse_frontmatter_yaml(std::string_view text);

// The records of the value of the key `imports`, in list order. Errors:
// Import (not a sequence, a bad entry) or ResourceLimit (too many entries).
Result<std::vector<FrontmatterImport>> parse_frontmatter_imports(const YamlValue& value);

// One entry, `index` counting from 0; every failure is an Import error whose
// detail reads "imports[{index}]: {reason} (in frontmatter)".
Result<FrontmatterImport> parse_import_entry(std::size_t index, const YamlValue& entry);

// The merge of an ancestor's mapping and a descendant's: the descendant wins,
// nested mappings merge key by key, sequences are replaced, keys that are not
// strings are dropped, and at depth 0 "imports", "type" and "extends" are not
// inherited. Keys keep the order in which the ancestor, then the descendant,
// introduced them. The inputs are not changed. Error: ResourceLimit (depth,
// or a chain of shared mappings deeper than this thread's stack can follow).
Result<YamlMapping> merge_frontmatter(const YamlMapping& ancestor, const YamlMapping& descendant,
                                      std::size_t depth);

// The YAML text of the mapping, ending in the "\n" of its last line (white
// space that the last value holds stays before it), or nothing for a
// mapping that writes as nothing (the empty one). Error: Yaml.
Result<std::optional<std::string>> frontmatter_to_yaml(const YamlMapping& mapping);

// The YAML text of a frontmatter value of any kind, written and ended as
// `frontmatter_to_yaml` writes a mapping. Error: Yaml.
Result<std::optional<std::string>> frontmatter_value_to_yaml(const YamlValue& value);

}  // namespace zuv
