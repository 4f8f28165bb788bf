// The compile driver: one entry document to its compiled body.
//
// Runs the front end, the declaration passes (or the `@extends` chain),
// validation and rendering, then finishes the text: carriage returns
// removed, trailing white space trimmed, one final line feed, and what
// remains of the frontmatter put back in front between "---" lines. A
// document holding a `@message` block compiles to a list of messages
// instead. The core API (lib) wraps it with the resolver set-up and the
// dependency list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "evaluator.hpp"
#include "resolver.hpp"
#include "resolver/inheritance.hpp"
#include "sourcemap.hpp"

namespace zuv {

// Bytes of the concatenated output of `@extends` segments rendered one by
// one for a source map: a ResourceLimit error beyond it.
inline constexpr std::uint64_t MAX_OUTPUT_BYTES = 52'428'800;

struct CompileOptions {
    std::optional<std::string> display_root;  // anchor of source-map names; never set here
    bool source_map = false;
    bool sources_content = false;
};

enum class OutputKind : std::uint8_t { Markdown, Messages };

// The markdown text or the list of messages.
struct OutputBody : std::variant<std::string, std::vector<Message>> {
    using variant::variant;
    OutputKind kind() const noexcept { return static_cast<OutputKind>(index()); }
};

struct CompiledDocument {
    OutputBody body;
    std::optional<SourceMap> source_map;  // markdown mode only
};

struct CompileOutput {
    OutputBody body;
    std::optional<SourceMap> source_map;
    std::vector<std::string> warnings;
    std::vector<ModuleKey> dependencies;
};

// The caller pushes the entry's key before and checks the pop after.
Result<CompiledDocument> compile_document(Resolver& resolver, const EntrySource& entry, bool has_md,
                                          const CompileOptions& options, Warnings& warnings);

template <class T>
Result<T> check_entry_pop(Result<T> result, const std::optional<ModuleKey>& popped,
                          std::string_view expected) {
    return check_module_pop(std::move(result), popped, expected);
}

// A `@message` anywhere but inside a `@define` body.
bool has_message_blocks(const Node& node);

struct SegmentsRender {
    std::string text;
    MapBuilder builder;
};

// Renders the segments one after another, each with its own source, under
// one loop and message budget.
Result<SegmentsRender> render_extends_segments(const std::vector<BlockSegment>& segments,
                                               Scope& scope, Warnings& warnings,
                                               MapBuilder builder);

// The map's sources as display names.
SourceMap display_source_names(const SourceLoader& loader, const CompileOptions& options,
                               SourceMap map);

// No carriage returns, no trailing white space, one final "\n" (an empty
// result stays empty).
std::string finish_output_text(std::string text);

// The frontmatter as it goes in front of the output, given the value read
// from it: without its top-level `imports` entry and its type marker, as
// written where what stays reads back as those values less the keys taken
// out, else those values written as YAML; white space at either end goes
// only where no value holds it. Fenced by "---" lines; nothing when nothing
// remains. Error: Yaml (writing the values).
Result<std::optional<std::string>> passthrough_frontmatter(std::string_view frontmatter,
                                                           const YamlValue& read_in);

// A frontmatter text that ends in "\n" between "---" lines.
std::string fence_frontmatter(std::string_view text);

}  // namespace zuv
