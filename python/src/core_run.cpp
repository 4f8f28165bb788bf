// The lock-free steps of the module functions.

#include "core_run.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "display.hpp"
#include "lint/lint.hpp"
#include "platform/unicode.hpp"
#include "resolver.hpp"

namespace zuv::py {
namespace {

namespace fs = std::filesystem;

std::unexpected<CompileError> fail(CompileError error) {
    return std::unexpected(std::move(error));
}

CompileError io_error(std::string detail) { return make_error(ErrorKind::Io, std::move(detail)); }

Result<std::string> current_dir() {
    // Straight into the text we return: this runs on every compile of a
    // source text.
    std::string current(256, '\0');
    while (::getcwd(current.data(), current.size() + 1) == nullptr) {
        if (errno != ERANGE) {
            return fail(io_error("cannot determine current directory: " + os_error_text(errno)));
        }
        current.resize(current.size() * 2);
    }
    current.resize(std::char_traits<char>::length(current.c_str()));
    if (!unicode::is_valid_utf8(current)) {
        return fail(io_error("current directory path is not valid UTF-8"));
    }
    return current;
}

Result<std::string> canonical_dir(const PathText& base_path) {
    if (!base_path) return fail(io_error("base_dir path is not valid UTF-8"));
    auto canonical = os_canonical(fs::path(*base_path));
    if (!canonical) {
        return fail(io_error("cannot resolve base directory " + std::string(*base_path) + ": " +
                             os_error_text(canonical.error().value())));
    }
    if (!unicode::is_valid_utf8(canonical->native())) {
        return fail(io_error("base_dir path is not valid UTF-8"));
    }
    return canonical->native();
}

// ---- Canonical compile value ----------------------------------------------

// Members are put in byte order of their keys, so each goes in at the end
// with one comparison.
void put(json::Object& members, std::string_view key, json::Value member) {
    members.emplace_hint(members.end(), key, std::move(member));
}

json::Value text_array(const std::vector<std::string>& texts) {
    json::Array items;
    items.reserve(texts.size());
    for (const std::string& text : texts) items.push_back(json::Value::string(text));
    return json::Value::array(std::move(items));
}

json::Value messages_value(const std::vector<Message>& messages) {
    json::Array items;
    items.reserve(messages.size());
    for (const Message& message : messages) {
        json::Object members;
        put(members, "content", json::Value::string(message.content));
        put(members, "role", json::Value::string(message.role));
        items.push_back(json::Value::object(std::move(members)));
    }
    return json::Value::array(std::move(items));
}

json::Value source_map_value(SourceMap map) {
    json::Object members;
    if (map.file) put(members, "file", json::Value::string(std::move(*map.file)));
    put(members, "mappings", json::Value::string(std::move(map.mappings)));
    put(members, "names", text_array(map.names));
    put(members, "sources", text_array(map.sources));
    if (map.sources_content) {
        json::Array texts;
        texts.reserve(map.sources_content->size());
        // The embedded texts are shared with the map, not copied.
        for (SharedText& text : *map.sources_content) {
            texts.push_back(json::Value::string(std::move(text)));
        }
        put(members, "sourcesContent", json::Value::array(std::move(texts)));
    }
    put(members, "version", json::Value::unsigned_integer(map.version));
    return json::Value::object(std::move(members));
}

// ---- The entry text of `lint_file` ------------------------------------------

// The file-system loader with a memory for one key, the entry's: the first
// read of it is kept, and every later read hands out the kept text, which a
// caller may also replace (pin). So the gate compiles exactly the text that
// the caller sees.
class EntryTextLoader final : public SourceLoader {
public:
    void watch(ModuleKey key) { entry_key_ = std::move(key); }
    std::optional<std::string> take_entry_text() noexcept { return std::move(entry_text_); }
    void pin(std::string text) { entry_text_ = std::move(text); }
    // What `resolve` of the entry's path does besides resolving it: the
    // project root is searched from the entry's directory.
    void find_project_root_of(std::string_view key) {
        files_.find_project_root(fs::path(files_.parent_dir(key)));
    }

    Result<ModuleKey> resolve(std::string_view importer, std::string_view path) override {
        return files_.resolve(importer, path);
    }
    Result<ModuleKey> resolve_relative(std::string_view directory,
                                       std::string_view import_path) const override {
        return files_.resolve_relative(directory, import_path);
    }
    std::string parent_dir(std::string_view key) const override { return files_.parent_dir(key); }
    Result<std::string> read_source(std::string_view key) const override {
        if (key != entry_key_) return files_.read_source(key);
        if (entry_text_) return *entry_text_;
        auto text = files_.read_source(key);
        if (text) entry_text_ = *text;
        return text;
    }
    bool has_md_extension(std::string_view key) const override {
        return files_.has_md_extension(key);
    }
    Result<void> set_base_dir(std::string_view directory) override {
        return files_.set_base_dir(directory);
    }
    Result<std::string> canonicalize(std::string_view path) const override {
        return files_.canonicalize(path);
    }
    std::optional<std::string> project_root() const override { return files_.project_root(); }
    bool knows_project_root() const override { return files_.knows_project_root(); }
    Result<std::string> use_base_dir(std::string directory, bool known_canonical) override {
        return files_.use_base_dir(std::move(directory), known_canonical);
    }

private:
    FsLoader files_;
    ModuleKey entry_key_;
    // Filled by the first read of the entry (read_source is const for the
    // resolver, hence mutable).
    mutable std::optional<std::string> entry_text_;
};

// The gate's verdict; the compiled body is dropped here, before any lint run.
Result<void> gate_passed(Result<OutputBody> gate) {
    if (!gate) return fail(std::move(gate.error()));
    return {};
}

}  // namespace

Result<std::string> resolve_base_dir(const std::optional<PathText>& base_path) {
    if (!base_path) return current_dir();
    return canonical_dir(*base_path);
}

std::size_t file_size_hint(std::string_view path) {
    // Cut at a NUL, the path would name another file.
    if (path.find('\0') != std::string_view::npos) return 0;
    std::error_code failure;
    const std::uintmax_t size = fs::file_size(fs::path(path), failure);
    return failure ? 0 : static_cast<std::size_t>(size);
}

Result<std::string_view> path_to_utf8(const PathText& path) {
    if (!path) return fail(io_error("path is not valid UTF-8"));
    return *path;
}

CompileFields compile_fields(CompileOutput output) {
    for (std::string& warning : output.warnings) {
        warning = escape_for_display(std::move(warning));
    }
    std::optional<json::Value> source_map;
    if (output.source_map) source_map = source_map_value(std::move(*output.source_map));
    const auto* text = std::get_if<std::string>(&output.body);
    std::u16string_view units = text ? str_units(*text) : std::u16string_view();
    return CompileFields{std::move(output.body), std::move(source_map),
                         std::move(output.warnings), std::move(output.dependencies),
                         std::move(units)};
}

std::u16string_view str_units(std::string_view text) {
    constexpr std::size_t MIN_BYTES = std::size_t{16} << 10;
    constexpr std::size_t MAX_BYTES = std::size_t{1} << 20;
    if (text.size() < MIN_BYTES || text.size() > MAX_BYTES || unicode::is_ascii(text)) {
        return {};  // ASCII is decoded fastest as it is
    }
    thread_local std::u16string units;
    if (!unicode::to_utf16(text, units)) return {};
    return units;
}

json::Value canonical_compile_value(const CompileFields& fields) {
    json::Object members;
    put(members, "dependencies", text_array(fields.dependencies));
    if (const auto* messages = std::get_if<std::vector<Message>>(&fields.body)) {
        put(members, "kind", json::Value::string("messages"));
        put(members, "messages", messages_value(*messages));
    } else {
        put(members, "kind", json::Value::string("markdown"));
        put(members, "output", json::Value::string(std::get<std::string>(fields.body)));
    }
    if (fields.source_map) put(members, "sourceMap", *fields.source_map);
    put(members, "warnings", text_array(fields.warnings));
    return json::Value::object(std::move(members));
}

Result<CompileOutput> compile_virtual_output(VirtualModules modules, std::string_view entry,
                                             const ValueObject& vars,
                                             const CompileOptions& options) {
    Resolver resolver = new_virtual_resolver(std::move(modules));
    Warnings warnings;
    auto compiled = compile_key(resolver, entry, vars, options, warnings);
    if (!compiled) return fail(std::move(compiled.error()));
    return CompileOutput{std::move(compiled->body), std::move(compiled->source_map),
                         std::move(warnings), dependency_keys(resolver, entry)};
}

void insert_lint_warnings(json::Value& report, const std::optional<std::string>& warning) {
    if (!warning) return;
    report.set("lint_warnings", json::Value::array({json::Value::string(*warning)}));
}

Result<lint::LintResult> lint_source_run(std::string_view source, std::string base_dir,
                                         const ValueObject& vars,
                                         const lint::RuleConfig& rules) {
    // The resolver lives only as long as the gate.
    Result<void> gate = [&] {
        Resolver resolver = new_fs_resolver();
        Warnings warnings;
        return gate_passed(
            check_source(resolver, source, std::move(base_dir), vars, warnings,
                         BaseDirForm::Canonical));
    }();
    if (!gate) return fail(std::move(gate.error()));
    return lint::lint_source(source, SOURCE_LINT_LABEL, rules);
}

Result<lint::LintResult> lint_virtual_run(VirtualModules modules, std::string_view entry,
                                          const ValueObject& vars,
                                          const lint::RuleConfig& rules) {
    auto found = modules.find(entry);
    if (found == modules.end()) {
        return fail(make_error(ErrorKind::ModuleNotFound, std::string(entry)));
    }
    // The map moves into the loader; the linter needs the entry's own copy.
    const std::string text = found->second;
    Result<void> gate = [&] {
        Resolver resolver = new_virtual_resolver(std::move(modules));
        Warnings warnings;
        return gate_passed(check_key(resolver, entry, vars, warnings));
    }();
    if (!gate) return fail(std::move(gate.error()));
    return lint::lint_source(text, entry, rules);
}

Result<std::string> gated_file_text(std::string_view path, const ValueObject& vars,
                                    const ReadAgain& read_again) {
    // The gate is `check_path`, keeping the entry's key and the text it read.
    ModuleKey key;
    std::optional<std::string> gated;
    {
        auto owned = std::make_unique<EntryTextLoader>();
        EntryTextLoader& loader = *owned;
        Resolver resolver(std::move(owned));
        auto resolved = loader.resolve("", path);
        if (!resolved) return fail(std::move(resolved.error()));
        key = std::move(*resolved);
        loader.watch(key);
        Warnings warnings;
        if (auto passed = gate_passed(check_key(resolver, key, vars, warnings)); !passed) {
            return fail(std::move(passed.error()));
        }
        gated = loader.take_entry_text();
    }
    auto text = read_again ? read_again(key, path) : read_module_file(fs::path(key), path);
    if (!text) return fail(std::move(text.error()));
    if (gated == *text) return text;
    // The file changed after the gate read it: the new text must pass a gate
    // of its own, on a fresh resolver as the first one was.
    auto owned = std::make_unique<EntryTextLoader>();
    owned->watch(key);
    owned->pin(*text);
    owned->find_project_root_of(key);
    Resolver resolver(std::move(owned));
    Warnings warnings;
    if (auto passed = gate_passed(check_key(resolver, key, vars, warnings)); !passed) {
        return fail(std::move(passed.error()));
    }
    return text;
}

Result<lint::LintResult> lint_file_run(std::string_view path, const ValueObject& vars,
                                       const lint::RuleConfig& rules) {
    auto text = gated_file_text(path, vars);
    if (!text) return fail(std::move(text.error()));
    return lint::lint_source(*text, path, rules);
}

}  // namespace zuv::py
