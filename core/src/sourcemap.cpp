// Source-map recording and Source Map v3 output.
#include "sourcemap.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace zuv {

namespace {

// The entry given as a text is listed under a file-like name in maps.
constexpr std::string_view ENTRY_KEY = "<source>";
// The map lists the text-given entry under this key, both in its stored `sources` entry and when
// `add_source` compares keys.
constexpr std::string_view ENTRY_MAP_KEY = "input.zuv";

// Every stored text is non-null, so readers of the lists need no test.
SharedText non_null(SharedText text) { return text ? std::move(text) : share_text(std::string()); }

// The stored form of a key: the entry key "<source>" becomes "input.zuv" and a null key becomes an
// empty text, so every stored key can be compared by its view.
SharedText map_key(SharedText key) {
    if (text_view(key) == ENTRY_KEY) return share_text(std::string(ENTRY_MAP_KEY));
    return non_null(std::move(key));
}

// The same rename as `map_key`, on a view, so `add_source` can compare a wanted key with the
// stored keys without building a shared text.
std::string_view stored_key(std::string_view key) {
    return key == ENTRY_KEY ? ENTRY_MAP_KEY : key;
}

bool is_continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// UTF-16 units of the characters starting in [from, to): one per lead
// byte, two for the four-byte lead of a character above U+FFFF. Additive
// over adjacent ranges, which is what the mark table relies on.
std::uint64_t utf16_units(std::string_view text, std::size_t from, std::size_t to) {
    std::uint64_t units = 0;
    for (std::size_t i = from; i < to; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A lead byte of 0xF0 or above starts a four-byte character, which UTF-16 needs a
        // surrogate pair for. For example, "é" (two bytes) gives 1 and a four-byte emoji gives 2.
        units += is_continuation_byte(byte) ? 0 : (byte >= 0xF0 ? 2 : 1);
    }
    return units;
}

std::uint64_t utf16_units_before(const LineIndex& index, std::size_t offset) {
    // marks[k] holds the units before byte k*64, so only the bytes from the block start to
    // `offset` are counted here. For example, offset 130 reads marks[2] and then counts bytes 128
    // and 129.
    const std::size_t block = offset / UTF16_MARK_STRIDE;
    return index.utf16_marks[block] +
           utf16_units(index.text, block * UTF16_MARK_STRIDE, offset);
}

bool all_ascii(std::string_view text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

// The result is only read for lines holding non-ASCII bytes; `build_line_index` builds it only
// when such a line exists.
std::vector<std::uint64_t> build_utf16_marks(std::string_view text) {
    std::vector<std::uint64_t> marks;
    marks.reserve(text.size() / UTF16_MARK_STRIDE + 1);
    std::uint64_t units = 0;
    // The loop pushes one mark per block start, including the one at or past the end. For a
    // 128-byte text the marks are for 0, 64 and 128, so the offset `text.size()` still finds its
    // block.
    for (std::size_t start = 0;; start += UTF16_MARK_STRIDE) {
        marks.push_back(units);
        if (start >= text.size()) break;
        units += utf16_units(text, start, std::min(text.size(), start + UTF16_MARK_STRIDE));
    }
    return marks;
}

// ---- Base64 VLQ ----------------------------------------------------------

constexpr std::string_view BASE64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_vlq(std::string& out, std::int64_t value) {
    // The sign goes into the low bit and the magnitude moves up one bit. For example, -3 becomes
    // 7, a single digit with no continuation bit.
    std::uint64_t rest = value < 0 ? (static_cast<std::uint64_t>(-value) << 1) | 1
                                   : static_cast<std::uint64_t>(value) << 1;
    do {
        std::uint64_t digit = rest & 31;
        rest >>= 5;
        // Bit 32 marks that more 5-bit groups follow; the groups are written low bits first.
        if (rest != 0) digit |= 32;
        out.push_back(BASE64[digit]);
    } while (rest != 0);
}

std::int64_t delta(std::uint32_t now, std::uint32_t before) {
    return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(before);
}

// ---- finish steps ----------------------------------------------------------

// A segment whose source position is known, before it is placed in the
// final text.
struct Resolved {
    std::uint64_t generated_offset;
    std::uint32_t source_index;
    LineColumn source;
};

// Line tables are built once per source and then shared by all its segments. A segment is dropped
// when its source index is unknown or its offset lies past the text or inside a UTF-8 character.
std::vector<Resolved> resolve_sources(const MapBuilder& builder) {
    std::vector<LineIndex> lines;
    lines.reserve(builder.source_texts.size());
    for (const SharedText& text : builder.source_texts) {
        lines.push_back(build_line_index(text_view(text)));
    }

    std::vector<Resolved> resolved;
    resolved.reserve(builder.segments.size());
    for (const MapSegment& segment : builder.segments) {
        if (segment.source_index >= lines.size()) continue;
        auto position = offset_to_line_column(lines[segment.source_index], segment.source_offset);
        if (!position) continue;
        resolved.push_back({segment.generated_offset, segment.source_index, *position});
    }
    return resolved;
}

// Finishing removes every carriage return, so an offset moves back by the
// carriage returns before it.
void drop_carriage_returns(std::vector<Resolved>& entries, std::string_view rendered) {
    // Offsets are unchanged when there is no carriage return, so the table is built only when one
    // exists.
    if (rendered.find('\r') == std::string_view::npos) return;
    std::vector<std::size_t> returns;
    for (std::size_t at = rendered.find('\r'); at != std::string_view::npos;
         at = rendered.find('\r', at + 1)) {
        returns.push_back(at);
    }
    for (Resolved& entry : entries) {
        const std::uint64_t limit =
            std::min<std::uint64_t>(entry.generated_offset, rendered.size());
        // `lower_bound` counts the carriage returns strictly before the offset. For example, with
        // "a\r\nb" the returns are at [1], and the "b" at offset 3 moves to 2, which is its place
        // in "a\nb".
        const auto before = std::lower_bound(returns.begin(), returns.end(), limit);
        entry.generated_offset -= static_cast<std::uint64_t>(before - returns.begin());
    }
}

std::vector<MappingEntry> place_in_final_text(const std::vector<Resolved>& entries,
                                              std::string_view final_text,
                                              std::size_t prefix_length) {
    const LineIndex final_lines = build_line_index(final_text);
    std::vector<MappingEntry> placed;
    placed.reserve(entries.size());
    for (const Resolved& entry : entries) {
        // Recorded offsets are relative to the body, so the frontmatter length is added. Entries
        // that land past the end or inside a character are dropped.
        auto position = offset_to_line_column(final_lines, entry.generated_offset + prefix_length);
        if (!position) continue;
        placed.push_back({position->line, position->column, entry.source_index, entry.source.line,
                          entry.source.column});
    }
    return placed;
}

}  // namespace

// ---- MapBuilder ------------------------------------------------------------

MapBuilder::MapBuilder(SharedText key, SharedText display_name, SharedText text) {
    source_keys.push_back(map_key(std::move(key)));
    source_names.push_back(non_null(std::move(display_name)));
    source_texts.push_back(non_null(std::move(text)));
}

std::uint32_t MapBuilder::add_source(SharedText key, SharedText display_name, SharedText text) {
    const std::string_view wanted = stored_key(text_view(key));
    // This is a linear search, so repeated registration of one key returns its first index and
    // keeps its first name and text.
    for (std::size_t i = 0; i < source_keys.size(); ++i) {
        if (text_view(source_keys[i]) == wanted) return static_cast<std::uint32_t>(i);
    }
    source_keys.push_back(map_key(std::move(key)));
    source_names.push_back(non_null(std::move(display_name)));
    source_texts.push_back(non_null(std::move(text)));
    return static_cast<std::uint32_t>(source_keys.size() - 1);
}

namespace {

// Whether a segment's source begins an interpolation ("{{") or an escaped
// brace ("\{{"): its output is not a copy of its source bytes.
bool source_is_interpolation(std::string_view text, std::uint32_t offset) {
    if (offset >= text.size()) return false;
    const std::string_view rest = text.substr(offset);
    // An escaped brace counts here too, because its output is the brace pair and not its source
    // bytes.
    return rest.starts_with("{{") || rest.starts_with("\\{{");
}

// Cuts a segment to its output from offset `at` on; false when none of it
// remains. A text's output is its source byte for byte, so its source moves
// on with the cut and it ends with its own bytes; an interpolation's whole
// value comes from its "{{", which stays.
bool clip_front(MapSegment& segment, std::uint32_t at, std::span<const SharedText> texts) {
    // The caller guarantees `at` is past the segment start, so `cut` is positive.
    const std::uint32_t cut = at - segment.generated_offset;
    segment.generated_offset = at;
    if (segment.source_index < texts.size() &&
        source_is_interpolation(text_view(texts[segment.source_index]), segment.source_offset)) {
        return true;
    }
    if (segment.length <= cut) return false;
    segment.source_offset = saturate_u32(std::uint64_t{segment.source_offset} + cut);
    segment.length -= cut;
    return true;
}

}  // namespace

void MapBuilder::rebase_window(std::size_t first_index, std::uint32_t base, std::uint32_t lead,
                               std::uint32_t length, std::uint32_t trail) {
    if (first_index >= segments.size()) return;
    // The kept text is [start, end) in output offsets. For example, base 100, lead 2, length 10
    // and trail 3 keep [102, 107).
    const std::uint32_t start = saturate_u32(std::uint64_t{base} + lead);
    const std::uint64_t full_end = std::uint64_t{base} + length;
    const std::uint32_t end =
        saturate_u32(full_end > trail ? full_end - trail : 0);  // the subtraction stops at 0
    // `kept` is a write position that never passes `it`, so the list is compacted in place. Each
    // segment is copied before it is written, and `next` is read from a slot that has not yet been
    // overwritten.
    auto kept = segments.begin() + static_cast<std::ptrdiff_t>(first_index);
    for (auto it = kept; it != segments.end(); ++it) {
        MapSegment segment = *it;
        if (segment.generated_offset < start) {
            // A segment's output runs up to the next one's. One that runs on
            // past the trimmed lead keeps the part that stays, or that text
            // would seem to come from whatever segment stands before the call.
            const auto next = std::next(it);
            // The last segment's run is taken to reach the end of the untrimmed output.
            const std::uint64_t run_end = next != segments.end() ? next->generated_offset : full_end;
            // A segment is dropped when its run ends inside the lead, when the window is empty, or
            // when clipping leaves none of it. For example, a text segment at 100 with length 5
            // and start 102 keeps 3 bytes, its source moves on 2, and it lands at offset 100.
            if (run_end <= start || start >= end || !clip_front(segment, start, source_texts)) {
                continue;
            }
        } else if (segment.generated_offset >= end) {
            continue;
        }
        // This moves the segment from the untrimmed place to the trimmed one. Only segments at or
        // after `start` reach here, so the subtraction cannot go below `base`.
        segment.generated_offset -= lead;
        *kept++ = segment;
    }
    segments.erase(kept, segments.end());
}

SourceMap MapBuilder::finish(std::string_view rendered, std::string_view final_text,
                             std::size_t prefix_length, std::optional<std::string> file) && {
    // Sources must be resolved while `segments` still holds the list, so the resolving step comes
    // before the swap frees it.
    std::vector<Resolved> entries = resolve_sources(*this);
    std::vector<MapSegment>().swap(segments);  // resolved: the raw list is no longer needed
    drop_carriage_returns(entries, rendered);

    const std::size_t body_length =
        prefix_length < final_text.size() ? final_text.size() - prefix_length : 0;
    // Entries at or past the body's length have no place in the final text and are removed.
    std::erase_if(entries, [&](const Resolved& e) { return e.generated_offset >= body_length; });

    SourceMap map;
    map.file = std::move(file);
    map.sources.reserve(source_keys.size());
    for (const SharedText& key : source_keys) map.sources.emplace_back(text_view(key));
    // The builder is consumed, so the texts move into the map instead of being copied.
    if (!omit_sources_content) map.sources_content = std::move(source_texts);
    // When the frontmatter fills the whole final text, there is no body, and `mappings` stays
    // empty.
    if (prefix_length >= final_text.size()) return map;

    std::vector<MappingEntry> placed = place_in_final_text(entries, final_text, prefix_length);
    sort_mapping_entries(placed);
    encode_mappings(placed, map.mappings);
    return map;
}

// ---- Line table ------------------------------------------------------------

LineIndex build_line_index(std::string_view text) {
    LineIndex index;
    index.text = text;
    index.line_starts.push_back(0);
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', at + 1)) {
        index.line_starts.push_back(at + 1);
    }
    index.ascii_lines.reserve(index.line_starts.size());
    bool any_non_ascii = false;
    for (std::size_t line = 0; line < index.line_starts.size(); ++line) {
        const std::size_t from = index.line_starts[line];
        const std::size_t to =
            line + 1 < index.line_starts.size() ? index.line_starts[line + 1] - 1 : text.size();
        const bool ascii = all_ascii(text, from, to);
        index.ascii_lines.push_back(ascii);
        any_non_ascii = any_non_ascii || !ascii;
    }
    if (any_non_ascii) index.utf16_marks = build_utf16_marks(text);
    return index;
}

std::optional<LineColumn> offset_to_line_column(const LineIndex& index, std::uint64_t offset) {
    const std::string_view text = index.text;
    // Offset 0 is always valid, which covers the empty text.
    if (offset != 0) {
        if (offset > text.size()) return std::nullopt;
        const bool inside = offset < text.size() &&
                            is_continuation_byte(static_cast<unsigned char>(text[offset]));
        if (inside) return std::nullopt;
    }
    const auto after = std::upper_bound(index.line_starts.begin(), index.line_starts.end(), offset);
    const auto line = static_cast<std::size_t>(after - index.line_starts.begin()) - 1;
    const std::size_t start = index.line_starts[line];
    const std::uint64_t column =
        index.ascii_lines[line]
            ? offset - start
            : utf16_units_before(index, offset) - utf16_units_before(index, start);
    return LineColumn{saturate_u32(line), saturate_u32(column)};
}

// ---- Source Map v3 -----------------------------------------------------------

void sort_mapping_entries(std::vector<MappingEntry>& entries) {
    // `encode_mappings` needs lines that never go down, because its ";" loop only moves forward.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const MappingEntry& a, const MappingEntry& b) {
                         if (a.generated_line != b.generated_line) {
                             return a.generated_line < b.generated_line;
                         }
                         return a.generated_column < b.generated_column;
                     });
}

// mappings := line (";" line)*   line := (entry ("," entry)*)?
// entry := four VLQ values: column delta on the line, then source index,
// source line and source column deltas running across lines.
void encode_mappings(std::span<const MappingEntry> entries, std::string& out) {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    MappingEntry previous{};
    bool first_on_line = true;
    for (const MappingEntry& entry : entries) {
        // Each skipped line gets its own ";", so empty lines are kept, and the column delta
        // restarts at 0 on a new line.
        for (; line < entry.generated_line; ++line) {
            out.push_back(';');
            column = 0;
            first_on_line = true;
        }
        if (!first_on_line) out.push_back(',');
        append_vlq(out, delta(entry.generated_column, column));
        // These deltas run on from the previous entry across line breaks. `previous` starts at
        // zero, so the first entry writes absolute values.
        append_vlq(out, delta(entry.source_index, previous.source_index));
        append_vlq(out, delta(entry.source_line, previous.source_line));
        append_vlq(out, delta(entry.source_column, previous.source_column));
        column = entry.generated_column;
        previous = entry;
        first_on_line = false;
    }
}

void write_mappings_field(json::Value& object, std::string_view mappings) {
    object.set("mappings", json::Value::string(mappings));
}

std::optional<MapBuilder> apply_source_map_caps(MapBuilder builder, bool sources_content,
                                                std::vector<std::string>& warnings) {
    if (builder.truncated) {
        warnings.push_back("source map segment cap (" + std::to_string(MAX_SOURCE_MAP_SEGMENTS) +
                           " segments) exceeded; no source map will be generated");
        return std::nullopt;
    }
    std::uint64_t total = 0;
    // The total counts every registered text, including sources that no kept segment refers to.
    for (const SharedText& text : builder.source_texts) total += text_view(text).size();
    if (total > MAX_SOURCES_CONTENT_BYTES) {
        warnings.push_back("sourcesContent total size (" + std::to_string(total) +
                           " bytes) exceeds the " + std::to_string(MAX_SOURCES_CONTENT_BYTES) +
                           " byte ceiling; sourcesContent will be omitted from the source map");
        builder.omit_sources_content = true;
    }
    // Omission is set even when the cap was not hit, so a caller that asked for no texts gets
    // none.
    if (!sources_content) builder.omit_sources_content = true;
    return builder;
}

SourceMap build_source_map(std::string_view rendered, std::string_view final_text,
                           std::size_t prefix_length, MapBuilder builder) {
    // No file name is passed, so `file` stays absent in every map built here.
    return std::move(builder).finish(rendered, final_text, prefix_length, std::nullopt);
}

}  // namespace zuv
