// Source maps: recording while rendering, and the Source Map v3 document.
//
// When a compilation asks for a map, the renderer carries a `MapBuilder` and
// records, for every piece of output that comes from a template source, a
// segment: where the piece lies in the output and where it came from (byte
// offsets). Without a map no builder exists, and the renderer's only cost is
// the test for one. After rendering, the compile driver applies the caps
// (`apply_source_map_caps`) and, once the final text is known, turns the
// builder into a `SourceMap` whose positions are 0-based lines and UTF-16
// columns of that final text (`build_source_map`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "source_identity.hpp"

namespace zuv {

// A map with more segments than this is abandoned (with a warning): it
// bounds the builder's memory whatever the template does in loops.
inline constexpr std::size_t MAX_SOURCE_MAP_SEGMENTS = 1'000'000;
// Embedded source texts beyond this total are left out of the map (with a
// warning), so a map never carries more than about one output's worth.
inline constexpr std::uint64_t MAX_SOURCES_CONTENT_BYTES = 52'428'800;

// Offsets are stored as u32; the output and source size limits keep real
// offsets far below 2^32, and window arithmetic saturates rather than wraps.
constexpr std::uint32_t saturate_u32(std::uint64_t value) noexcept {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

// One recorded mapping. `length` travels with the segment but is not part of
// the Source Map v3 output.
struct MapSegment {
    std::uint32_t generated_offset = 0;  // byte offset in the rendered output
    std::uint32_t source_index = 0;      // index into the builder's sources
    std::uint32_t source_offset = 0;     // byte offset in that source's text
    std::uint32_t length = 0;            // bytes of the mapped piece

    bool operator==(const MapSegment&) const = default;
};

struct SourceMap;

// The recorder carried through one evaluation. The renderer reads and sets
// `cursor`, `suppress_depth` and `current_source` directly.
struct MapBuilder {
    // A builder whose only source (index 0) is the given one.
    MapBuilder(SharedText key, SharedText display_name, SharedText text);
    explicit MapBuilder(const SourceIdentity& source)
        : MapBuilder(source.key, source.display_name, source.text) {}

    // Index of the source registered under `key`; a new key is appended with
    // its name and text, a known one keeps its first name and text. The key
    // "<source>" is stored and compared as "input.zuv". Does not change
    // `current_source`.
    std::uint32_t add_source(SharedText key, SharedText display_name, SharedText text);
    std::uint32_t add_source(const SourceIdentity& source) {
        return add_source(source.key, source.display_name, source.text);
    }

    // Records a segment of `current_source`; past the cap it only sets
    // `truncated`.
    void push_segment(std::uint32_t generated_offset, std::uint32_t source_offset,
                      std::uint32_t length) {
        push_raw_segment({generated_offset, current_source, source_offset, length});
    }
    // Records a segment that names its own source (the copied segments of an
    // included module's map), under the same cap.
    void push_raw_segment(const MapSegment& segment) {
        if (segments.size() >= MAX_SOURCE_MAP_SEGMENTS) {
            truncated = true;
            return;
        }
        segments.push_back(segment);
    }

    // After a user function's output of `length` bytes, placed at `base`, was
    // trimmed by `lead` bytes in front and `trail` bytes at the end: keeps the
    // segments recorded since `first_index` that fall inside the kept text and
    // moves them back by `lead`; the others are dropped. A segment that starts
    // in the lead and runs on into the kept text is cut to its kept part.
    void rebase_window(std::size_t first_index, std::uint32_t base, std::uint32_t lead,
                       std::uint32_t length, std::uint32_t trail);

    // Consumes the builder: `rendered` is the text the segments refer to,
    // `final_text` the finished text, whose first `prefix_length` bytes are
    // the frontmatter block standing before the body.
    SourceMap finish(std::string_view rendered, std::string_view final_text,
                     std::size_t prefix_length, std::optional<std::string> file) &&;

    std::vector<MapSegment> segments;     // recording order, at most the cap
    std::vector<SharedText> source_keys;  // no duplicates; the map's `sources`
    std::vector<SharedText> source_names; // display names, parallel to the keys
    std::vector<SharedText> source_texts; // whole texts, parallel to the keys
    std::uint32_t cursor = 0;             // output offset of the next piece
    std::uint32_t suppress_depth = 0;     // unmapped user calls in progress
    std::uint32_t current_source = 0;     // source of newly pushed segments
    bool truncated = false;               // a segment was refused at the cap
    bool omit_sources_content = false;    // write no `sourcesContent`
};

// ---- Line table ----------------------------------------------------------

// Lines of one text, split at line feeds only (a carriage return is an
// ordinary character of its line). Borrows the text.
struct LineIndex {
    std::vector<std::size_t> line_starts;  // 0 and every offset after a line feed
    std::vector<bool> ascii_lines;         // per line: only bytes below 128
    std::string_view text;
    // UTF-16 units before every `UTF16_MARK_STRIDE`-th byte; empty for pure
    // ASCII texts. Keeps a column on a long non-ASCII line a short count
    // instead of a walk from the line start.
    std::vector<std::uint64_t> utf16_marks;
};

inline constexpr std::size_t UTF16_MARK_STRIDE = 64;

struct LineColumn {
    std::uint32_t line = 0;    // from 0
    std::uint32_t column = 0;  // UTF-16 code units from the line start

    bool operator==(const LineColumn&) const = default;
};

LineIndex build_line_index(std::string_view text);

// None for an offset past the end or inside a UTF-8 character; the end of
// the text itself is a valid position.
std::optional<LineColumn> offset_to_line_column(const LineIndex& index, std::uint64_t offset);

// ---- Source Map v3 -------------------------------------------------------

// A segment resolved to positions.
struct MappingEntry {
    std::uint32_t generated_line = 0;
    std::uint32_t generated_column = 0;
    std::uint32_t source_index = 0;
    std::uint32_t source_line = 0;
    std::uint32_t source_column = 0;
};

struct SourceMap {
    std::uint8_t version = 3;
    std::optional<std::string> file;  // never set by this system
    std::vector<std::string> sources;
    // Parallel to `sources`; absent when the texts are not embedded.
    std::optional<std::vector<SharedText>> sources_content;
    std::vector<std::string> names;  // always empty
    std::string mappings;            // Base64 VLQ
};

// Stable sort by generated line, then column; entries at one position keep
// their recording order.
void sort_mapping_entries(std::vector<MappingEntry>& entries);

// Appends the Base64 VLQ mappings of entries already sorted.
void encode_mappings(std::span<const MappingEntry> entries, std::string& out);

// Sets the member "mappings" of the JSON object being built to the text.
void write_mappings_field(json::Value& object, std::string_view mappings);

// Applies the segment cap and the embedded-text cap after rendering. Returns
// no builder (and adds the cap warning) when the segment cap was hit; sets
// `omit_sources_content` when the texts are too big (with a warning) or were
// not asked for.
std::optional<MapBuilder> apply_source_map_caps(MapBuilder builder, bool sources_content,
                                                std::vector<std::string>& warnings);

// The map of a finished compilation; `file` stays absent.
SourceMap build_source_map(std::string_view rendered, std::string_view final_text,
                           std::size_t prefix_length, MapBuilder builder);

}  // namespace zuv
