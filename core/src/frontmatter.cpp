// Frontmatter reading (budgets, the `imports` list) and merging with writing
// back. The YAML layer does the parsing and emitting; this file owns the
// limits, the error texts and the rules of the reserved keys.
#include "frontmatter.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>

#include "parser_helpers.hpp"
#include "platform/native_stack.hpp"
#include "platform/unicode.hpp"

namespace zuv {

// ---- Reading ----------------------------------------------------------------

bool FrontmatterVisitor::admit_node() {
    // Each admitted node costs one unit of the budget. Once the budget reaches zero it stays
    // there, so every later node is refused as well. The flag this sets is read by
    // parse_frontmatter_yaml only after the whole parse has returned.
    if (budget == 0) {
        exhausted = true;
        return false;
    }
    --budget;
    return true;
}

// A scalar larger than what is left is refused whole and nothing is charged. A scalar of exactly
// the remaining size still fits. For example, with 10 bytes left, a 10-byte scalar is admitted and
// leaves 0, and the next 1-byte scalar is refused.
bool FrontmatterVisitor::admit_scalar_bytes(std::size_t bytes) {
    if (bytes > byte_budget) {
        bytes_exhausted = true;
        return false;
    }
    byte_budget -= bytes;
    return true;
}

namespace {

// All limit failures in this file share one error kind, so only the detail text tells them apart.
CompileError resource_limit(std::string detail) {
    return make_error(ErrorKind::ResourceLimit, std::move(detail));
}

// A byte scan that knows nothing of YAML: brackets in quotes, comments and
// block scalars count too, which keeps it one cheap pass. It starts at the
// first opening bracket; most frontmatter has none.
bool flow_nesting_exceeds_limit(std::string_view text) {
    // npos is the largest size_t, so the minimum is the earlier of the two brackets and is npos
    // only when neither occurs. For "a: {b: [1]}" the scan starts at '{'.
    const std::size_t first = std::min(text.find('['), text.find('{'));
    if (first == std::string_view::npos) return false;
    // A closer with no open bracket before it is ignored rather than letting the counter
    // underflow. Depth equal to the maximum passes; only going one deeper fails.
    std::size_t open = 0;
    for (char c : text.substr(first)) {
        if (c == '[' || c == '{') {
            if (++open > MAX_FRONTMATTER_FLOW_DEPTH) return true;
        } else if ((c == ']' || c == '}') && open > 0) {
            --open;
        }
    }
    return false;
}

}  // namespace

Result<YamlValue> parse_frontmatter_yaml(std::string_view text) {
    // The size and nesting checks run before the YAML parser sees the text, so input over either
    // limit is never parsed.
    if (text.size() > MAX_FRONTMATTER_BYTES) {
        return std::unexpected(resource_limit("frontmatter too large (" +
                                              std::to_string(text.size()) + " bytes, max " +
                                              std::to_string(MAX_FRONTMATTER_BYTES) + " bytes)"));
    }
    if (flow_nesting_exceeds_limit(text)) {
        return std::unexpected(
            resource_limit("frontmatter YAML flow nesting exceeds maximum depth of " +
                           std::to_string(MAX_FRONTMATTER_FLOW_DEPTH)));
    }
    FrontmatterVisitor visitor;
    auto value = parse_yaml(text, visitor);
    // The budget flags are checked before the parse result. A parse that failed after a budget ran
    // out therefore reports the limit, not the YAML error.
    if (visitor.exhausted) {
        return std::unexpected(resource_limit("frontmatter YAML node count exceeds maximum of " +
                                              std::to_string(FRONTMATTER_NODE_BUDGET) +
                                              " (anchors expanded by aliases count once per "
                                              "expansion)"));
    }
    if (visitor.bytes_exhausted) {
        return std::unexpected(resource_limit("frontmatter YAML expands to more than " +
                                              std::to_string(FRONTMATTER_SCALAR_BYTE_BUDGET) +
                                              " bytes of scalar text (anchors expanded by aliases "
                                              "count once per expansion)"));
    }
    if (!value) {
        return std::unexpected(make_error(ErrorKind::Yaml, std::move(value.error().message)));
    }
    return std::move(*value);
}

// ---- The imports list ----------------------------------------------------------

ImportFormKind FrontmatterImport::form() const noexcept {
    // An alias wins if set, a non-empty names list comes next, and an entry with neither merges.
    // read_entry never fills in both.
    if (alias) return ImportFormKind::Alias;
    if (!names.empty()) return ImportFormKind::Selective;
    return ImportFormKind::Merge;
}

Result<std::vector<FrontmatterImport>> parse_frontmatter_imports(const YamlValue& value) {
    // The entry count is checked before any entry is read, and this also bounds the reserve below.
    const YamlSequence* entries = value.if_sequence();
    if (!entries) {
        return std::unexpected(
            make_error(ErrorKind::Import, "imports must be a YAML sequence (in frontmatter)"));
    }
    if (entries->size() > MAX_FRONTMATTER_IMPORTS) {
        return std::unexpected(resource_limit("imports exceeds maximum of " +
                                              std::to_string(MAX_FRONTMATTER_IMPORTS) +
                                              " entries (in frontmatter)"));
    }
    std::vector<FrontmatterImport> imports;
    imports.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        // The first bad entry stops the loop. Its error already names its index, and the imports
        // gathered so far are dropped.
        auto entry = parse_import_entry(i, (*entries)[i]);
        if (!entry) return std::unexpected(std::move(entry.error()));
        imports.push_back(std::move(*entry));
    }
    return imports;
}

namespace {

constexpr std::string_view IDENTIFIER_RULE =
    "must start with a letter or '_' and contain only alphanumeric characters or '_'";

// Relative to the importing file, and never a text that the file system
// would cut short.
bool is_import_path(std::string_view path) {
    // Only the two relative prefixes pass. "/abs", "lib/x" and a bare "." are rejected, as is any
    // path with an embedded NUL.
    return (path.starts_with("./") || path.starts_with("../")) &&
           path.find('\0') == std::string_view::npos;
}

// The reason of a failed entry test; empty when the test passed.
using Reason = std::string;

// Key checks run before the path is read, so an unknown key is reported even when 'path' is also
// missing.
Reason check_entry_keys(const YamlMapping& entry) {
    for (const YamlEntry& field : entry) {
        const std::string* key = field.key.if_string();
        if (!key) return "keys must be strings";
        if (*key != "path" && *key != "as" && *key != "names") return "unknown key '" + *key + "'";
    }
    return {};
}

Reason read_path(const YamlMapping& entry, FrontmatterImport& record) {
    const YamlValue* path = entry.find("path");
    if (!path) return "missing required key 'path'";
    const std::string* text = path->if_string();
    if (!text) return "'path' must be a string";
    if (!is_import_path(*text)) {
        return "invalid path \"" + *text + "\": must start with './' or '../'";
    }
    // The path is stored only after it passed both tests; on any earlier return the record keeps
    // no path.
    record.path = *text;
    return {};
}

Reason read_alias(const YamlValue& alias, FrontmatterImport& record) {
    const std::string* text = alias.if_string();
    if (!text) return "'as' must be a string";
    if (!is_identifier(*text)) {
        return "invalid identifier '" + *text + "' for 'as': " + std::string(IDENTIFIER_RULE);
    }
    record.alias = *text;
    return {};
}

Reason read_names(const YamlValue& names, FrontmatterImport& record) {
    const YamlSequence* list = names.if_sequence();
    if (!list) return "'names' must be a sequence";
    // The set holds views into the YAML strings, which stay valid while `names` lives. On a
    // failure the names already pushed stay in the record, but parse_import_entry then discards
    // the record.
    if (list->empty()) return "names cannot be empty";
    std::unordered_set<std::string_view> seen;
    for (const YamlValue& name : *list) {
        const std::string* text = name.if_string();
        if (!text) return "each name in 'names' must be a string";
        if (!is_identifier(*text)) {
            return "invalid identifier '" + *text + "' in 'names': " + std::string(IDENTIFIER_RULE);
        }
        if (!seen.insert(*text).second) return "duplicate name '" + *text + "' in 'names'";
        record.names.push_back(*text);
    }
    return {};
}

// The order of these tests decides which single reason is reported when an entry breaks several
// rules. Key errors come first, then the path, then the as/names conflict, then the chosen form's
// own checks.
Reason read_entry(const YamlValue& value, FrontmatterImport& record) {
    const YamlMapping* entry = value.if_mapping();
    if (!entry) return "each entry must be a mapping";
    if (Reason reason = check_entry_keys(*entry); !reason.empty()) return reason;
    if (Reason reason = read_path(*entry, record); !reason.empty()) return reason;
    const YamlValue* alias = entry->find("as");
    const YamlValue* names = entry->find("names");
    if (alias && names) return "'as' and 'names' are mutually exclusive";
    if (alias) return read_alias(*alias, record);
    if (names) return read_names(*names, record);
    return {};
}

}  // namespace

Result<FrontmatterImport> parse_import_entry(std::size_t index, const YamlValue& entry) {
    FrontmatterImport record;
    // The reason is wrapped with the index and a suffix, for example "imports[2]: names cannot be
    // empty (in frontmatter)".
    if (Reason reason = read_entry(entry, record); !reason.empty()) {
        return std::unexpected(make_error(ErrorKind::Import, "imports[" + std::to_string(index) +
                                                                 "]: " + reason +
                                                                 " (in frontmatter)"));
    }
    return record;
}

// ---- Merging and writing back ------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 3> RESERVED_TOP_LEVEL_KEYS = {"imports", "type", "extends"};

// Only string keys are inherited; at the top the reserved keys are not.
const std::string* inheritable_key(const YamlValue& key, std::size_t depth) {
    // A key that is not a string returns null and is skipped on both sides. Below the top level,
    // any string key is inherited, including the reserved names.
    const std::string* text = key.if_string();
    if (!text || depth > 0) return text;
    for (std::string_view reserved : RESERVED_TOP_LEVEL_KEYS) {
        if (*text == reserved) return nullptr;
    }
    return text;
}

// The merge recurses once per level of mappings that both sides share, so
// its frame holds little: the merged mapping is built in place and a failure
// is kept until the top.
class FrontmatterMerger {
public:
    std::optional<CompileError> failure;

    // Ancestor keys come first, in the ancestor's order, followed by keys that only the descendant
    // has. A key merges recursively only when both values are mappings. Otherwise the descendant's
    // value, if any, replaces the ancestor's whole. For example, ancestor {a: {x: 1}, b: 2} and
    // descendant {a: {y: 3}, c: 4} give {a: {x: 1, y: 3}, b: 2, c: 4}.
    bool merge(const YamlMapping& ancestor, const YamlMapping& descendant, std::size_t depth,
               YamlMapping& merged) {
        // The depth passed in by the caller counts toward the limit, so merging from a nonzero
        // depth leaves fewer levels. The configured limit is checked before the thread's actual
        // stack.
        if (depth > MAX_FRONTMATTER_MERGE_DEPTH) return fail_too_deep();
        if (native_stack_exhausted()) return fail_stack_exhausted();
        for (const YamlEntry& entry : ancestor) {
            const std::string* key = inheritable_key(entry.key, depth);
            if (!key) continue;
            const YamlValue* override_value = descendant.find(*key);
            const YamlMapping* inner_ancestor = entry.value.if_mapping();
            const YamlMapping* inner_descendant =
                override_value ? override_value->if_mapping() : nullptr;
            // This also covers a descendant scalar or sequence that overrides an ancestor mapping;
            // the mapping is not kept.
            if (!inner_ancestor || !inner_descendant) {
                insert_copy(merged, entry.key, override_value ? *override_value : entry.value);
                continue;
            }
            YamlMapping inner;
            // A failure deeper down has already set `failure`, so each level only returns false.
            // The partly built `inner` is then discarded.
            if (!merge(*inner_ancestor, *inner_descendant, depth + 1, inner)) return false;
            insert_mapping(merged, entry.key, inner);
        }
        add_descendant_keys(descendant, depth, merged);
        return true;
    }

private:
    // The error strings are built out of line so their temporaries do not enlarge the recursive
    // frame; the insert helpers are kept out of line for the same reason.
    [[gnu::cold, gnu::noinline]] bool fail_too_deep() {
        failure = resource_limit("frontmatter merge depth exceeds maximum of " +
                                 std::to_string(MAX_FRONTMATTER_MERGE_DEPTH));
        return false;
    }

    [[gnu::cold, gnu::noinline]] bool fail_stack_exhausted() {
        failure = resource_limit("frontmatter merge nested too deep for this thread (" +
                                 std::string(NATIVE_STACK_EXHAUSTED) + ")");
        return false;
    }

    [[gnu::noinline]] static void insert_copy(YamlMapping& merged, const YamlValue& key,
                                              const YamlValue& value) {
        merged.insert(key, value);
    }

    // The keys only the descendant has, in its order.
    [[gnu::noinline]] static void add_descendant_keys(const YamlMapping& descendant,
                                                      std::size_t depth, YamlMapping& merged) {
        for (const YamlEntry& entry : descendant) {
            const std::string* key = inheritable_key(entry.key, depth);
            // `merged` at this point holds only ancestor keys, so this check adds only the
            // descendant's new keys. Reserved top-level keys are dropped here as well.
            if (key && !merged.contains(*key)) merged.insert(entry.key, entry.value);
        }
    }

    [[gnu::noinline]] static void insert_mapping(YamlMapping& merged, const YamlValue& key,
                                                 YamlMapping& inner) {
        merged.insert(key, YamlValue(std::move(inner)));
    }
};

}  // namespace

Result<YamlMapping> merge_frontmatter(const YamlMapping& ancestor, const YamlMapping& descendant,
                                      std::size_t depth) {
    FrontmatterMerger merger;
    YamlMapping merged;
    // merge returns false only after one of the fail helpers has set `failure`.
    if (!merger.merge(ancestor, descendant, depth, merged)) {
        return std::unexpected(std::move(*merger.failure));
    }
    return merged;
}

// The emitter ends its text with the line break after the last line; white
// space before that break belongs to the last value (a kept block's empty
// lines, a space that ends a block's last line, a no-break space that ends a
// plain scalar) and is written as it is.
Result<std::optional<std::string>> frontmatter_to_yaml(const YamlMapping& mapping) {
    // An empty mapping yields no text without calling the emitter.
    if (mapping.empty()) return std::optional<std::string>();
    return frontmatter_value_to_yaml(YamlValue(mapping));
}

Result<std::optional<std::string>> frontmatter_value_to_yaml(const YamlValue& value) {
    auto emitted = emit_yaml(value);
    if (!emitted) {
        return std::unexpected(make_error(ErrorKind::Yaml, std::move(emitted.error().message)));
    }
    std::string text = std::move(*emitted);
    // Emitted output that is empty, or only white space at the end, counts as no frontmatter.
    // Otherwise a single trailing line break is ensured, and the text is kept as emitted.
    if (unicode::trim_end(text).empty()) return std::optional<std::string>();
    if (!text.ends_with('\n')) text.push_back('\n');
    return std::optional<std::string>(std::move(text));
}

}  // namespace zuv
