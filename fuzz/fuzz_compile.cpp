// Fuzz target: compiling a virtual module map (entry, two modules and the
// vars; see module_input.hpp), once without and once with a source map.
//
// Both compilations must agree: a source map changes how `@extends`
// segments are rendered, never what comes out, so both succeed or both fail
// with the same kind of error, and both give the same body. The map must be
// a well-formed Source Map v3 document for the text it comes with, the
// dependency list must name modules of the map, and the canonical result
// JSON must read back as itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "lib.hpp"
#include "module_input.hpp"
#include "platform/json.hpp"

namespace {

using zuv::fuzz::ModuleInput;

// UTF-16 length of every line of the text (lines split at line feeds).
std::vector<std::size_t> utf16_line_lengths(std::string_view text) {
    // One zero entry starts the list, so an empty text counts as one empty line and a text ending
    // in a line feed gets an empty last line; for example, "ab\n" gives {2, 0}.
    std::vector<std::size_t> lengths{0};
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\n') {
            lengths.push_back(0);
            ++at;
            continue;
        }
        // The length of the UTF-8 sequence starting at `at`; zero marks ill-formed bytes.
        const std::size_t length = zuv::fuzz::utf8_sequence_length(text, at);
        FUZZ_CHECK(length != 0, "text with ill-formed UTF-8");
        // A four-byte sequence encodes a code point above U+FFFF, which UTF-16 stores as a
        // surrogate pair, so it counts 2; shorter sequences count 1. For example, "é😀" gives a
        // line length of 1 + 2 = 3.
        lengths.back() += length == 4 ? 2 : 1;
        at += length;
    }
    return lengths;
}

// Maps a standard Base64 digit to its 6-bit value and any other character to -1; for example, 'A'
// is 0, 'g' is 32 and '/' is 63.
int base64_digit(char c) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = ALPHABET.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Reads one Base64 VLQ value from `text` at `at`.
std::int64_t read_vlq(std::string_view text, std::size_t& at) {
    std::uint64_t raw = 0;
    // Each digit carries five data bits, lowest group first, and its bit 32 says another digit
    // follows. For example, "gB": 'g' (32) adds 0 and continues, then 'B' (1) adds 1 << 5, so raw
    // is 32.
    for (int shift = 0;; shift += 5) {
        FUZZ_CHECK(at < text.size(), "mappings end inside a value", text);
        // Refusing a ninth digit bounds raw to 40 bits, so the shift stays inside 64 bits and the
        // magnitude fits an int64.
        FUZZ_CHECK(shift <= 35, "mappings value too long", text);
        const int digit = base64_digit(text[at++]);
        FUZZ_CHECK(digit >= 0, "mappings hold a non-Base64 character", text);
        raw |= static_cast<std::uint64_t>(digit & 31) << shift;
        if ((digit & 32) == 0) break;
    }
    // The lowest bit is the sign and the rest is the magnitude; raw 32 gives 16, and 'D' (raw 3)
    // gives -1.
    const auto magnitude = static_cast<std::int64_t>(raw >> 1);
    return (raw & 1) != 0 ? -magnitude : magnitude;
}

// Every segment lies inside the output and inside its source.
void check_source_map(const zuv::SourceMap& map, std::string_view output) {
    FUZZ_CHECK(map.version == 3, "source map version is not 3");
    FUZZ_CHECK(!map.file.has_value() && map.names.empty(), "source map with file or names");
    // Holds line lengths per embedded source, indexed like map.sources; it stays empty without
    // sourcesContent, and then the per-source bounds below are skipped.
    std::vector<std::vector<std::size_t>> source_lines;
    if (map.sources_content) {
        FUZZ_CHECK(map.sources_content->size() == map.sources.size(),
                   "sourcesContent and sources differ in length");
        for (const auto& content : *map.sources_content)
            source_lines.push_back(utf16_line_lengths(*content));
    }
    const auto output_lines = utf16_line_lengths(output);
    const std::string_view mappings = map.mappings;

    // Every field is a delta. The output column restarts at each ';', which begins the next output
    // line, while the source index, source line and source column carry on across the whole
    // mappings string.
    std::int64_t line = 0;
    std::int64_t column = 0;
    std::int64_t source = 0;
    std::int64_t source_line = 0;
    std::int64_t source_column = 0;
    std::size_t at = 0;
    while (at < mappings.size()) {
        if (mappings[at] == ';') {
            ++line;
            column = 0;
            ++at;
            continue;
        }
        // A ',' separates segments on one line; the first segment of a line has none before it.
        if (mappings[at] == ',') ++at;
        const std::int64_t previous_column = column;
        column += read_vlq(mappings, at);
        source += read_vlq(mappings, at);
        source_line += read_vlq(mappings, at);
        source_column += read_vlq(mappings, at);
        // Exactly four fields are read per segment, so a segment of one field, or of five (a name
        // index), leaves the cursor elsewhere and fails here.
        FUZZ_CHECK(at == mappings.size() || mappings[at] == ',' || mappings[at] == ';',
                   "mappings segment without exactly four fields", map.mappings);
        // previous_column is zero after a ';', so the first segment of a line may not go below
        // column zero.
        FUZZ_CHECK(column >= previous_column, "mappings columns out of order", map.mappings);
        FUZZ_CHECK(static_cast<std::size_t>(line) < output_lines.size(),
                   "mapping past the last output line", map.mappings);
        // A column may equal the line's length, pointing just past its last UTF-16 unit.
        FUZZ_CHECK(static_cast<std::size_t>(column) <= output_lines[line],
                   "mapping past the end of its output line", map.mappings);
        FUZZ_CHECK(source >= 0 && static_cast<std::size_t>(source) < map.sources.size(),
                   "mapping to a source that is not listed", map.mappings);
        FUZZ_CHECK(source_line >= 0 && source_column >= 0, "negative source position",
                   map.mappings);
        // Source positions are bounded only when the sources were embedded, since only then are
        // their lines known here.
        if (!source_lines.empty()) {
            const auto& lines = source_lines[source];
            FUZZ_CHECK(static_cast<std::size_t>(source_line) < lines.size(),
                       "mapping past the last line of its source", map.mappings);
            FUZZ_CHECK(static_cast<std::size_t>(source_column) <= lines[source_line],
                       "mapping past the end of its source line", map.mappings);
        }
    }
}

// The canonical text must parse and print back byte for byte, so writing it is a fixed point of
// reading.
void check_canonical_json(const zuv::CompileOutput& output) {
    const std::string text = zuv::to_canonical_json(output);
    auto value = zuv::json::parse(text, 256);
    FUZZ_CHECK(value.has_value(), "canonical result JSON does not read", text);
    FUZZ_CHECK(zuv::json::to_text(*value) == text, "canonical result JSON is not canonical", text);
}

// Dependencies never include the entry, only name keys of the module map and never repeat.
void check_dependencies(const ModuleInput& input, const std::vector<zuv::ModuleKey>& keys) {
    std::set<std::string_view> seen;
    for (const zuv::ModuleKey& key : keys) {
        FUZZ_CHECK(key != zuv::fuzz::ENTRY_KEY, "the entry is listed as a dependency", key);
        FUZZ_CHECK(input.modules.contains(key), "a dependency that is not in the map", key);
        FUZZ_CHECK(seen.insert(key).second, "a dependency listed twice", key);
    }
}

// One run's result, its warnings and the dependency keys its resolver reports.
struct Compilation {
    zuv::Result<zuv::CompiledDocument> result;
    zuv::Warnings warnings;
    std::vector<zuv::ModuleKey> dependencies;
};

Compilation compile(const ModuleInput& input, bool source_map) {
    // A fresh resolver per run keeps the two compilations from sharing loaded modules.
    zuv::Resolver resolver = zuv::new_virtual_resolver(input.modules);
    zuv::CompileOptions options;
    options.source_map = source_map;
    // The mapped run also embeds its sources, which gives check_source_map the source lines it
    // bounds positions against.
    options.sources_content = source_map;
    Compilation run;
    run.result = zuv::compile_key(resolver, zuv::fuzz::ENTRY_KEY, input.vars, options, run.warnings);
    // Asked of the same resolver after compile_key has used it.
    run.dependencies = zuv::dependency_keys(resolver, zuv::fuzz::ENTRY_KEY);
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ModuleInput input = zuv::fuzz::make_module_input(data, size);
    Compilation plain = compile(input, false);
    Compilation mapped = compile(input, true);

    // The detail shows the error of whichever run failed: if plain succeeded, mapped is the one
    // that failed.
    FUZZ_CHECK(plain.result.has_value() == mapped.result.has_value(),
               "a source map changes whether the compilation succeeds",
               plain.result ? zuv::error_message(mapped.result.error())
                            : zuv::error_message(plain.result.error()));
    if (!plain.result) {
        zuv::fuzz::check_error(plain.result.error());
        zuv::fuzz::check_error(mapped.result.error());
        // Only the kinds must match; the messages may differ between the two runs.
        FUZZ_CHECK(plain.result.error().kind == mapped.result.error().kind,
                   "a source map changes the kind of error",
                   zuv::error_message(plain.result.error()) + " / " +
                       zuv::error_message(mapped.result.error()));
        return 0;
    }

    FUZZ_CHECK(!plain.result->source_map.has_value(), "a source map nobody asked for");
    FUZZ_CHECK(plain.result->body == mapped.result->body, "a source map changes the output");
    check_dependencies(input, plain.dependencies);
    FUZZ_CHECK(plain.dependencies == mapped.dependencies, "a source map changes the dependencies");

    // The body is either output text or a list of messages; only text may carry a source map.
    const auto* text = std::get_if<std::string>(&mapped.result->body);
    if (text != nullptr) {
        FUZZ_CHECK(zuv::fuzz::is_utf8(*text), "output with ill-formed UTF-8");
        FUZZ_CHECK(text->find('\r') == std::string::npos, "output keeps a carriage return");
        // Non-empty output must end in exactly one line feed: "a\n" passes, while "a" and "a\n\n"
        // fail.
        FUZZ_CHECK(text->empty() || (text->ends_with('\n') && !text->ends_with("\n\n")),
                   "output does not end in exactly one line feed");
        // The map is checked against the very text it came with.
        if (mapped.result->source_map) check_source_map(*mapped.result->source_map, *text);
    } else {
        FUZZ_CHECK(!mapped.result->source_map.has_value(), "a source map in messages mode");
        for (const zuv::Message& message : std::get<std::vector<zuv::Message>>(mapped.result->body))
            FUZZ_CHECK(!message.content.empty(), "a message with empty content");
    }

    // Moves the mapped run's parts into one output; mapped is not read after this.
    zuv::CompileOutput output{std::move(mapped.result->body), std::move(mapped.result->source_map),
                              std::move(mapped.warnings), std::move(mapped.dependencies)};
    check_canonical_json(output);
    return 0;
}
