// The compile driver: rendering one entry document and finishing its text.

#include "driver.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "frontmatter.hpp"
#include "platform/unicode.hpp"
#include "source_path.hpp"
#include "validator.hpp"

namespace zuv {
namespace {

std::unexpected<CompileError> fail(CompileError error) {
    return std::unexpected(std::move(error));
}

// The parsed frontmatter of a document, if it has one.
Result<std::optional<YamlValue>> parse_frontmatter_of(const Document& document) {
    if (!document.frontmatter) return std::optional<YamlValue>();
    auto parsed = parse_frontmatter_yaml(*document.frontmatter);
    if (!parsed) return fail(std::move(parsed.error()));
    return std::optional<YamlValue>(std::move(*parsed));
}

// A rendered markdown text before finishing, with the map being recorded
// and the fenced frontmatter to put in front.
struct MarkdownRender {
    std::string text;
    std::optional<MapBuilder> builder;
    std::optional<std::string> frontmatter;
};

using Rendered = std::variant<std::vector<Message>, MarkdownRender>;

bool any_message_blocks(const NodeList& nodes) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [](const Node& node) { return has_message_blocks(node); });
}

// `runs` are the document's nodes, each run with the source it was written
// in; they are rendered as one evaluation.
Result<Rendered> render_messages_mode(std::span<const SourcedNodes> runs, Scope& scope,
                                      const CompileOptions& options, Warnings& warnings) {
    if (options.source_map) {
        warnings.push_back(
            "source maps are not supported for messages-mode templates (@message blocks); "
            "no source map will be generated");
    }
    auto messages = evaluate_messages(runs, scope, warnings);
    if (!messages) return fail(std::move(messages.error()));
    return Rendered(std::move(*messages));
}

std::vector<BlockSegment> segments_of(const ExtendsChain& chain) {
    return effective_blocks(chain.skeleton, chain.overrides, chain.skeleton_origin);
}

// Each segment's nodes with the display name and text of the template that
// wrote them.
std::vector<SourcedNodes> sourced_runs(const std::vector<BlockSegment>& segments) {
    std::vector<SourcedNodes> runs;
    runs.reserve(segments.size());
    for (const BlockSegment& segment : segments) {
        runs.push_back({std::span<const Node>(segment.nodes, segment.count),
                        text_view(segment.origin->display_name), text_view(segment.origin->text)});
    }
    return runs;
}

Result<Rendered> render_plain(Resolver& resolver, Document& document, const EntrySource& entry,
                              bool has_md, const CompileOptions& options, Warnings& warnings) {
    auto frontmatter = parse_frontmatter_of(document);
    if (!frontmatter) return fail(std::move(frontmatter.error()));
    auto declared = declare_document(resolver, document, *frontmatter ? &**frontmatter : nullptr,
                                     has_md, entry, warnings);
    if (!declared) return fail(std::move(declared.error()));
    Scope& scope = declared->scope;
    const Declarations& declarations = declared->declarations;
    if (auto exports = check_exports(declarations.functions, declarations.export_list); !exports) {
        return fail(std::move(exports.error()));
    }
    const std::span<const Node> nodes = node_span(document.body);
    if (auto valid = validate(nodes, scope, text_view(entry.display_name), text_view(entry.source));
        !valid) {
        return fail(std::move(valid.error()));
    }
    if (any_message_blocks(document.body)) {
        const SourcedNodes whole{nodes, text_view(entry.display_name), text_view(entry.source)};
        return render_messages_mode(std::span<const SourcedNodes>(&whole, 1), scope, options,
                                    warnings);
    }
    MarkdownRender markdown;
    if (options.source_map) {
        auto mapped = evaluate_with_map(nodes, scope, warnings,
                                        MapBuilder(entry.key, entry.display_name, entry.source));
        if (!mapped) return fail(std::move(mapped.error()));
        markdown.text = std::move(mapped->text);
        markdown.builder =
            apply_source_map_caps(std::move(mapped->builder), options.sources_content, warnings);
    } else {
        auto text = evaluate(nodes, scope, warnings, text_view(entry.display_name),
                             text_view(entry.source));
        if (!text) return fail(std::move(text.error()));
        markdown.text = std::move(*text);
    }
    if (document.frontmatter) {
        auto passed = passthrough_frontmatter(*document.frontmatter, **frontmatter);
        if (!passed) return fail(std::move(passed.error()));
        markdown.frontmatter = std::move(*passed);
    }
    return Rendered(std::move(markdown));
}

Result<Rendered> render_extending(Resolver& resolver, const Document& document,
                                  const EntrySource& entry, const CompileOptions& options,
                                  Warnings& warnings) {
    auto frontmatter = parse_frontmatter_of(document);
    if (!frontmatter) return fail(std::move(frontmatter.error()));
    auto chain =
        resolve_extends_chain(resolver, document.body, *document.extends, entry,
                              *frontmatter ? (*frontmatter)->if_mapping() : nullptr, warnings);
    if (!chain) return fail(std::move(chain.error()));
    if (auto valid = validate_effective_blocks(*chain, chain->scope); !valid) {
        return fail(std::move(valid.error()));
    }
    // Segment by segment, each located in the template that wrote it, and
    // still as one document: one evaluation in messages mode.
    if (any_message_blocks(chain->nodes)) {
        return render_messages_mode(sourced_runs(segments_of(*chain)), chain->scope, options,
                                    warnings);
    }
    // Written from the merged values, the text already ends as its last
    // value needs: it goes in front as it stands.
    MarkdownRender markdown;
    if (chain->frontmatter_text) markdown.frontmatter = fence_frontmatter(*chain->frontmatter_text);
    if (options.source_map) {
        auto rendered = render_extends_segments(segments_of(*chain), chain->scope, warnings,
                                                MapBuilder(chain->skeleton_origin));
        if (!rendered) return fail(std::move(rendered.error()));
        markdown.text = std::move(rendered->text);
        markdown.builder =
            apply_source_map_caps(std::move(rendered->builder), options.sources_content, warnings);
    } else {
        // The flattened nodes come from several sources: rendering errors
        // carry no span rather than one into the wrong text.
        auto text = evaluate(node_span(chain->nodes), chain->scope, warnings, {}, {});
        if (!text) return fail(std::move(text.error()));
        markdown.text = std::move(*text);
    }
    return Rendered(std::move(markdown));
}

CompiledDocument finish_markdown(Resolver& resolver, const EntrySource& entry,
                                 const CompileOptions& options, MarkdownRender markdown) {
    // The rendered text is kept only while a map still needs it.
    std::string body = markdown.builder ? finish_output_text(markdown.text)
                                        : finish_output_text(std::move(markdown.text));
    const std::size_t body_length = body.size();
    // Put in front in place: the body's buffer usually has room to spare,
    // so the big text moves once instead of being copied to a second one.
    std::string final_text = std::move(body);
    if (markdown.frontmatter) final_text.insert(0, *markdown.frontmatter);
    const std::size_t prefix_length = final_text.size() - body_length;
    std::optional<SourceMap> map;
    if (markdown.builder) {
        map = build_source_map(markdown.text, final_text, prefix_length,
                               std::move(*markdown.builder));
    }
    SourceLoader& loader = *resolver.loader;
    if (!loader.knows_project_root() && !entry.base_dir.empty()) {
        (void)loader.set_base_dir(entry.base_dir);  // only display names depend on it
    }
    if (map) map = display_source_names(loader, options, std::move(*map));
    return CompiledDocument{OutputBody(std::move(final_text)), std::move(map)};
}

}  // namespace

Result<CompiledDocument> compile_document(Resolver& resolver, const EntrySource& entry, bool has_md,
                                          const CompileOptions& options, Warnings& warnings) {
    resolver.source_map = options.source_map;
    auto document = parse_entry(entry);
    if (!document) return fail(std::move(document.error()));
    auto rendered = document->extends
                        ? render_extending(resolver, *document, entry, options, warnings)
                        : render_plain(resolver, *document, entry, has_md, options, warnings);
    if (!rendered) return fail(std::move(rendered.error()));
    // Nothing rendered refers to the tree: free it before the text is finished.
    *document = Document();
    if (auto* messages = std::get_if<std::vector<Message>>(&*rendered)) {
        return CompiledDocument{OutputBody(std::move(*messages)), std::nullopt};
    }
    return finish_markdown(resolver, entry, options,
                           std::get<MarkdownRender>(std::move(*rendered)));
}

bool has_message_blocks(const Node& node) {
    switch (node.kind()) {
        case NodeKind::Message:
            return true;
        case NodeKind::If: {
            const auto& branch = node.get<IfNode>();
            if (any_message_blocks(branch.then_body)) return true;
            for (const ElseIfBranch& elseif : branch.elseifs) {
                if (any_message_blocks(elseif.body)) return true;
            }
            return branch.else_body && any_message_blocks(*branch.else_body);
        }
        case NodeKind::For:
            return any_message_blocks(node.get<ForNode>().body);
        case NodeKind::Block:
            return any_message_blocks(node.get<BlockNode>().body);
        default:
            // A `@message` inside a `@define` body does not switch the mode.
            return false;
    }
}

Result<SegmentsRender> render_extends_segments(const std::vector<BlockSegment>& segments,
                                               Scope& scope, Warnings& warnings,
                                               MapBuilder builder) {
    std::string output;
    EvalCounters counters;
    for (const BlockSegment& segment : segments) {
        builder.current_source = builder.add_source(*segment.origin);
        builder.cursor = saturate_u32(output.size());
        auto rendered =
            evaluate_with_map_counted(std::span<const Node>(segment.nodes, segment.count), scope,
                                      warnings, std::move(builder), counters);
        if (!rendered) return fail(std::move(rendered.error()));
        builder = std::move(rendered->builder);
        counters = rendered->counters;
        if (output.size() + rendered->text.size() > MAX_OUTPUT_BYTES) {
            return fail(make_error(
                ErrorKind::ResourceLimit,
                "output exceeds maximum size of " + std::to_string(MAX_OUTPUT_BYTES) + " bytes"));
        }
        output += rendered->text;
    }
    return SegmentsRender{std::move(output), std::move(builder)};
}

SourceMap display_source_names(const SourceLoader& loader, const CompileOptions& options,
                               SourceMap map) {
    const std::optional<std::string> root = loader.project_root();
    const std::optional<std::string_view> base =
        options.display_root ? std::optional<std::string_view>(*options.display_root)
                             : std::nullopt;
    const std::optional<std::string_view> anchor =
        root ? std::optional<std::string_view>(*root) : std::nullopt;
    for (std::string& source : map.sources) source = normalize_source_path(source, base, anchor);
    return map;
}

std::string finish_output_text(std::string text) {
    if (text.find('\r') != std::string::npos) std::erase(text, '\r');
    text.resize(unicode::trim_end(text).size());
    if (!text.empty()) text += '\n';
    return text;
}

namespace {

// Follows the brackets of a YAML flow collection across lines, so that a
// flow list under `imports:` is dropped however it is spread. Brackets
// inside quoted scalars and comments do not count.
class FlowScanner {
  public:
    bool open() const noexcept { return depth_ > 0 || quote_ != 0; }

    void scan(std::string_view line) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quote_ != 0) {
                skip_quoted(line, i);
                continue;
            }
            if ((c == '"' || c == '\'') && starts_scalar(line, i)) {
                quote_ = c;
            } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
                return;  // the rest of the line is a comment
            } else if (c == '[' || c == '{') {
                ++depth_;
            } else if ((c == ']' || c == '}') && depth_ > 0) {
                --depth_;
            }
        }
    }

  private:
    // A quote opens a quoted scalar only where a scalar may begin.
    static bool starts_scalar(std::string_view line, std::size_t i) {
        if (i == 0) return true;
        const char before = line[i - 1];
        return before == ' ' || before == '\t' || before == '[' || before == '{' || before == ',' ||
               before == ':';
    }

    void skip_quoted(std::string_view line, std::size_t& i) {
        const char c = line[i];
        if (quote_ == '"') {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quote_ = 0;
            }
        } else if (c == '\'') {
            if (i + 1 < line.size() && line[i + 1] == '\'') {
                ++i;  // '' is an escaped quote
            } else {
                quote_ = 0;
            }
        }
    }

    std::size_t depth_ = 0;
    char quote_ = 0;
};

bool indented(std::string_view line) {
    return line.starts_with(' ') || line.starts_with('\t');
}

bool only_blanks(std::string_view text) {
    return text.empty() || ((text[0] == ' ' || text[0] == '\t' || text[0] == '\n') &&
                            text.find_first_not_of(" \t\n") == std::string_view::npos);
}

// The top-level `imports` key: "imports:" then the line's end or a blank. A
// colon followed by anything else belongs to the key ("imports:x: 1" is the
// key "imports:x"), which stays.
bool opens_imports_block(std::string_view line) {
    constexpr std::string_view KEY = "imports:";
    return line.starts_with(KEY) &&
           (line.size() == KEY.size() || line[KEY.size()] == ' ' || line[KEY.size()] == '\t');
}

// The frontmatter lines that stay, each followed by "\n", and which keys
// had lines taken out.
struct KeptLines {
    std::string text;
    bool dropped_imports = false;
    bool dropped_type = false;
    // Every line taken out is a type marker, or the bare "imports:" line or
    // a line of its block that holds no quote or bracket: so none opens a
    // scalar or a collection that runs on past it.
    bool dropped_plainly = true;

    bool dropped() const noexcept { return dropped_imports || dropped_type; }
};

// A line under "imports:" that belongs to its block and runs on into no
// other: empty, indented or a sequence item, without a quote or a bracket.
bool plainly_in_imports_block(std::string_view line) {
    const bool item = line == "-" || line.starts_with("- ") || line.starts_with("-\t");
    if (!line.empty() && !indented(line) && !item) return false;
    return std::none_of(line.begin(), line.end(), [](char c) {
        return c == '"' || c == '\'' || c == '[' || c == ']' || c == '{' || c == '}';
    });
}

KeptLines filter_frontmatter(std::string_view frontmatter) {
    KeptLines kept;
    kept.text.reserve(frontmatter.size());
    bool in_imports = false;
    FlowScanner flow;
    // Lines end at "\n"; what follows the last "\n" is a line unless empty.
    std::size_t start = 0;
    while (start < frontmatter.size()) {
        std::size_t end = frontmatter.find('\n', start);
        if (end == std::string_view::npos) end = frontmatter.size();
        std::string_view line = frontmatter.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (in_imports) {
            // Block items may sit at the key's own indentation ("- path:").
            if (flow.open() || line.empty() || indented(line) || line.starts_with('-')) {
                flow.scan(line);
                kept.dropped_plainly = kept.dropped_plainly && plainly_in_imports_block(line);
                continue;
            }
            in_imports = false;
        }
        if (opens_imports_block(line)) {
            in_imports = kept.dropped_imports = true;
            kept.dropped_plainly = kept.dropped_plainly && only_blanks(line.substr(8));
            flow = FlowScanner();
            flow.scan(line.substr(8));
            continue;
        }
        if (is_type_marker_line(line)) {
            kept.dropped_type = true;
            continue;
        }
        kept.text += line;
        kept.text += '\n';
    }
    return kept;
}

// The first block scalar header that a line may hold from `from` on: "|" or
// ">" and its indicators, then only blanks or a comment.
std::optional<std::string_view> block_header_in(std::string_view line, std::size_t from) {
    for (std::size_t at = from; at < line.size(); ++at) {
        if (line[at] != '|' && line[at] != '>') continue;
        const std::size_t end = std::min(line.find_first_not_of("+-0123456789", at + 1), line.size());
        const std::size_t next = line.find_first_not_of(" \t", end);
        if (next == std::string_view::npos || line[next] == '#') return line.substr(at, end - at);
    }
    return std::nullopt;
}

enum class OpenBlock : std::uint8_t { None, Clipped, Kept };

// Whether a block scalar may run on to the end of the text, and whether it
// keeps its final line feeds ("+"). The lines of a block are indented deeper
// than the line of its header, unless the header begins its line: so a
// header followed by a line indented no deeper is closed. Lines are read
// from the end; any doubt counts as open.
OpenBlock open_block_at_end(std::string_view text) {
    // Lines above the first "|" or ">" hold no header.
    const std::size_t first = std::min(text.find('|'), text.find('>'));
    if (first == std::string_view::npos) return OpenBlock::None;
    OpenBlock open = OpenBlock::None;
    std::size_t least_indent = std::string_view::npos;  // of the lines below
    std::size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
    for (;;) {
        const std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
        const std::string_view line = text.substr(start, end - start);
        if (!only_blanks(line)) {
            const std::size_t indent = line.find_first_not_of(' ');
            // A quoted key or value may look like a header ending in a
            // comment ("'|#': |+"): every look-alike on the line counts.
            for (auto header = block_header_in(line, 0); header;
                 header = block_header_in(line, header->data() - line.data() + 1)) {
                const bool begins_line = static_cast<std::size_t>(header->data() - line.data()) ==
                                         line.find_first_not_of(" \t");
                if (begins_line || least_indent > indent) {
                    if (header->find('+') != std::string_view::npos) return OpenBlock::Kept;
                    open = OpenBlock::Clipped;
                }
            }
            least_indent = std::min(least_indent, indent);
        }
        if (feed == std::string_view::npos || feed < first) return open;
        end = feed;
    }
}

// Trimming that cannot change a value: whole blank lines before the first
// line, and spaces, TABs and line feeds after the last one where no block
// scalar holds them (line feeds only after a block that does not keep them).
bool trim_is_plainly_harmless(std::string_view kept, std::string_view trimmed) {
    const std::size_t head = static_cast<std::size_t>(trimmed.data() - kept.data());
    const std::string_view lead = kept.substr(0, head);
    const std::string_view tail = kept.substr(head + trimmed.size());
    if (!only_blanks(lead) || (!lead.empty() && lead.back() != '\n') || !only_blanks(tail)) {
        return false;
    }
    if (tail.empty()) return true;
    switch (open_block_at_end(kept)) {
        case OpenBlock::None: return true;
        case OpenBlock::Clipped: return tail.find_first_not_of('\n') == std::string_view::npos;
        case OpenBlock::Kept: break;
    }
    return false;
}

// The kept lines as they stand: only the blank lines before the first one
// and the line feed that ends the last one are left out.
std::string_view exact_lines(std::string_view kept) {
    std::size_t start = 0;
    for (std::size_t end = kept.find('\n'); end != std::string_view::npos;
         end = kept.find('\n', start)) {
        if (!only_blanks(kept.substr(start, end - start))) break;
        start = end + 1;
    }
    std::string_view lines = kept.substr(start);
    if (lines.ends_with('\n')) lines.remove_suffix(1);
    return lines;
}

// What the text in front of the output must read back as: the values read
// in, less the keys whose lines the filter took out (the `imports` entry,
// and a `type` of zuv). A value that is no mapping has no keys to lose.
class PassedOn {
public:
    PassedOn(const YamlValue& read_in, const KeptLines& kept)
        : read_in_(read_in),
          lessened_(kept.dropped() ? read_in.if_mapping() : nullptr),
          kept_(kept) {}

    // Whether what stays (`trimmed`) is without a doubt the entries read in
    // less those taken out: flat `key: value` lines in column 0, none of
    // which anything taken out runs on into, so each reads as the entry it
    // was read as; and there are as many. Spares reading them again.
    bool plainly_read_back(std::string_view trimmed) const {
        if (!lessened_ || !kept_.dropped_plainly) return false;
        const std::optional<std::size_t> entries = flat_yaml_entries(trimmed);
        if (!entries) return false;
        std::size_t passed = 0;
        for (const YamlEntry& entry : *lessened_) passed += taken_out(entry) ? 0 : 1;
        return *entries == passed;
    }

    // Whether `text`, with the "\n" that ends its last line between the
    // fences, reads back as these values. It is read as input is: values
    // read within the budgets of input fit them again, and a text our
    // reader refuses does not read back. An empty text reads as null.
    bool read_back_by(std::string_view text) const {
        if (text.empty()) return equals(YamlValue::null());
        auto back = parse_frontmatter_yaml(std::string(text) + '\n');
        return back && equals(*back);
    }

    // The values written as YAML, as the `@extends` road writes them.
    Result<std::optional<std::string>> written() const {
        if (!lessened_) return frontmatter_value_to_yaml(read_in_);
        YamlMapping mapping;
        for (const YamlEntry& entry : *lessened_) {
            if (!taken_out(entry)) mapping.insert(entry.key, entry.value);
        }
        return frontmatter_to_yaml(mapping);
    }

private:
    bool taken_out(const YamlEntry& entry) const {
        const std::string* key = entry.key.if_string();
        if (!key) return false;
        if (*key == "imports") return kept_.dropped_imports;
        return *key == "type" && kept_.dropped_type && entry.value == YamlValue("zuv");
    }

    // A text of comments alone reads as null: no values, as when every key
    // was taken out.
    bool equals(const YamlValue& back) const {
        if (!lessened_) return back == read_in_;
        const YamlMapping* mapping = back.if_mapping();
        if (!mapping && !back.is_null()) return false;
        std::size_t passed = 0;
        for (const YamlEntry& entry : *lessened_) {
            if (taken_out(entry)) continue;
            const YamlValue* value = mapping ? mapping->find(entry.key) : nullptr;
            if (!value || !(*value == entry.value)) return false;
            ++passed;
        }
        return passed == (mapping ? mapping->size() : 0);
    }

    const YamlValue& read_in_;
    const YamlMapping* lessened_;  // the read-in mapping when lines were taken out
    const KeptLines& kept_;
};

// The kept lines trimmed of white space at both ends, unless that would
// change a value (a kept block's final empty lines, spaces that end a
// block's last line, a no-break space that ends a plain scalar, the
// indentation of the first line): then only what is no part of a value goes.
// Nothing when lines were taken out and what stays no longer reads back as
// the values passed on (an alias of an anchor that went with them, a line
// that was no entry of its own).
std::optional<std::string_view> passed_through_text(const KeptLines& kept,
                                                    const PassedOn& passed_on) {
    const std::string_view trimmed = unicode::trim(kept.text);
    if (trim_is_plainly_harmless(kept.text, trimmed)) {
        if (!kept.dropped() || passed_on.plainly_read_back(trimmed) ||
            passed_on.read_back_by(trimmed)) {
            return trimmed;
        }
        return std::nullopt;
    }
    if (passed_on.read_back_by(trimmed)) return trimmed;
    // Where no line was taken out, these are the very lines that were read.
    const std::string_view exact = exact_lines(kept.text);
    if (!kept.dropped() || passed_on.read_back_by(exact)) return exact;
    return std::nullopt;
}

// `text` between the opening fence and `closing`.
std::string fenced(std::string_view text, std::string_view closing) {
    std::string out;
    out.reserve(4 + text.size() + closing.size());
    out += "---\n";
    out += text;
    out += closing;
    return out;
}

}  // namespace

Result<std::optional<std::string>> passthrough_frontmatter(std::string_view frontmatter,
                                                           const YamlValue& read_in) {
    const KeptLines kept = filter_frontmatter(frontmatter);
    const PassedOn passed_on(read_in, kept);
    const std::optional<std::string_view> text = passed_through_text(kept, passed_on);
    if (!text) {
        auto written = passed_on.written();
        if (!written || !*written) return written;
        return std::optional<std::string>(fence_frontmatter(**written));
    }
    if (text->empty()) return std::optional<std::string>();
    return std::optional<std::string>(fenced(*text, "\n---\n"));
}

std::string fence_frontmatter(std::string_view text) { return fenced(text, "---\n"); }

}  // namespace zuv
