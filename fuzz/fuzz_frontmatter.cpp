// Fuzz target: frontmatter YAML reading, `imports` validation, merging along
// an `@extends` chain and writing back.
//
// The input is an ancestor's frontmatter text, optionally followed by a
// "=====" line and a descendant's. Both are read under the budgets; the
// merge of the two mappings is written back as YAML, and that text, alone
// and as the compile driver puts it in front of the output, must read back
// (a budget may refuse it, a syntax error may not) to the same mapping.
// Whatever text the reader's shortcut for flat mappings takes must read
// through libyaml to exactly the same value or error.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "driver.hpp"
#include "frontmatter.hpp"
#include "platform/yaml.hpp"

namespace {

using zuv::ErrorKind;
using zuv::YamlKind;
using zuv::YamlMapping;
using zuv::YamlValue;

bool is_identifier(std::string_view text) {
    const auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (text.empty() || !letter(text.front())) return false;
    for (const char c : text)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// An `imports` list, once accepted, holds only what the entry rules allow.
void check_imports(const YamlMapping& mapping) {
    const YamlValue* imports = mapping.find("imports");
    if (imports == nullptr) return;
    auto entries = zuv::parse_frontmatter_imports(*imports);
    if (!entries) {
        zuv::fuzz::check_error(entries.error());
        const ErrorKind kind = entries.error().kind;
        FUZZ_CHECK(kind == ErrorKind::Import || kind == ErrorKind::ResourceLimit,
                   "imports error of another kind");
        return;
    }
    FUZZ_CHECK(entries->size() <= zuv::MAX_FRONTMATTER_IMPORTS, "too many imports accepted");
    for (const zuv::FrontmatterImport& entry : *entries) {
        FUZZ_CHECK(entry.path.starts_with("./") || entry.path.starts_with("../"),
                   "import path accepted without ./ or ../", entry.path);
        FUZZ_CHECK(entry.path.find('\0') == std::string::npos, "import path with NUL accepted");
        FUZZ_CHECK(!(entry.alias && !entry.names.empty()), "import with both as and names");
        if (entry.alias)
            FUZZ_CHECK(is_identifier(*entry.alias), "alias is no identifier", *entry.alias);
        for (const std::string& name : entry.names)
            FUZZ_CHECK(is_identifier(name), "imported name is no identifier", name);
    }
}

// Equal and in the same order, down to the kind of each number.
bool identical(const YamlValue& a, const YamlValue& b) {
    if (a.kind() != b.kind()) return false;
    if (const YamlMapping* left = a.if_mapping()) {
        const YamlMapping& right = b.as_mapping();
        if (left->size() != right.size()) return false;
        for (std::size_t i = 0; i < left->size(); ++i)
            if (!identical((*left)[i].key, right[i].key) || !identical((*left)[i].value, right[i].value))
                return false;
        return true;
    }
    if (const zuv::YamlSequence* left = a.if_sequence()) {
        const zuv::YamlSequence& right = b.as_sequence();
        if (left->size() != right.size()) return false;
        for (std::size_t i = 0; i < left->size(); ++i)
            if (!identical((*left)[i], right[i])) return false;
        return true;
    }
    if (const zuv::YamlTagged* left = a.if_tagged())
        return left->tag == b.as_tagged().tag && identical(left->value, b.as_tagged().value);
    return a == b;
}

// The shortcut and libyaml give the same value or error text, after the
// same questions to the budgets.
void check_flat_shortcut(std::string_view text) {
    zuv::FrontmatterVisitor flat_gate;
    auto flat = zuv::parse_flat_yaml(text, flat_gate);
    if (!flat) return;
    zuv::FrontmatterVisitor general_gate;
    auto general = zuv::parse_yaml_with_libyaml(text, general_gate);
    const std::string shown(text);
    FUZZ_CHECK(flat->has_value() == general.has_value(), "shortcut and libyaml disagree on failing",
               shown);
    if (general) {
        FUZZ_CHECK(identical(**flat, *general), "shortcut and libyaml read different values", shown);
    } else {
        FUZZ_CHECK(flat->error().message == general.error().message,
                   "shortcut and libyaml fail with different texts",
                   shown + "\n" + flat->error().message + "\n" + general.error().message);
    }
    FUZZ_CHECK(flat_gate.budget == general_gate.budget &&
                   flat_gate.byte_budget == general_gate.byte_budget,
               "shortcut and libyaml spend the budgets differently", shown);
}

std::optional<YamlMapping> read_mapping(std::string_view text) {
    check_flat_shortcut(text);
    auto value = zuv::parse_frontmatter_yaml(text);
    if (!value) {
        zuv::fuzz::check_error(value.error());
        const ErrorKind kind = value.error().kind;
        FUZZ_CHECK(kind == ErrorKind::Yaml || kind == ErrorKind::ResourceLimit,
                   "frontmatter error of another kind");
        return std::nullopt;
    }
    if (!value->is_mapping()) return YamlMapping();  // as the resolver treats it
    check_imports(value->as_mapping());
    return value->as_mapping();
}

bool same_value(const YamlValue& a, const YamlValue& b);

// Keys in the same order, each with the same value.
bool same_mapping(const YamlMapping& a, const YamlMapping& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i].key, b[i].key) || !same_value(a[i].value, b[i].value)) return false;
    }
    return true;
}

// Structural equality, except that numbers compare by value (the writer puts
// a float with an integral value in its shortest form, and YAML has one NaN).
bool same_value(const YamlValue& a, const YamlValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case YamlKind::Null:
            return true;
        case YamlKind::Bool:
            return a.as_bool() == b.as_bool();
        case YamlKind::Number: {
            const double x = a.as_number().to_double();
            const double y = b.as_number().to_double();
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case YamlKind::String:
            return a.as_string() == b.as_string();
        case YamlKind::Sequence: {
            const auto& left = a.as_sequence();
            const auto& right = b.as_sequence();
            if (left.size() != right.size()) return false;
            for (std::size_t i = 0; i < left.size(); ++i)
                if (!same_value(left[i], right[i])) return false;
            return true;
        }
        case YamlKind::Mapping:
            return same_mapping(a.as_mapping(), b.as_mapping());
        case YamlKind::Tagged:
            return a.as_tagged().tag == b.as_tagged().tag &&
                   same_value(a.as_tagged().value, b.as_tagged().value);
    }
    return false;
}

// The text reads back as the mapping (a budget may refuse what aliases
// expanded; the text itself must be YAML).
void check_reads_back(const std::string& text, const YamlMapping& merged, const char* where) {
    auto reread = zuv::parse_frontmatter_yaml(text);
    if (!reread) {
        FUZZ_CHECK(reread.error().kind == ErrorKind::ResourceLimit, where,
                   zuv::error_message(reread.error()) + "\n" + text);
        return;
    }
    FUZZ_CHECK(reread->is_mapping() && same_mapping(reread->as_mapping(), merged), where, text);
}

void check_fenced_reads_back(const std::string& output, const YamlMapping& merged,
                             const char* where) {
    const std::size_t close = output.find("\n---\n", 3);
    FUZZ_CHECK(output.starts_with("---\n") && close != std::string::npos,
               "written YAML is not fenced in front of the output", output);
    if (close == std::string::npos) return;
    check_reads_back(output.substr(4, close - 3), merged, where);
}

void check_write_back(const YamlMapping& merged) {
    auto written = zuv::frontmatter_to_yaml(merged);
    if (!written) {
        zuv::fuzz::check_error(written.error());
        FUZZ_CHECK(written.error().kind == ErrorKind::Yaml, "write-back error of another kind");
        return;
    }
    FUZZ_CHECK(written->has_value() == !merged.empty(), "write-back of a non-empty mapping is empty");
    if (!written->has_value()) return;
    const std::string& text = **written;
    FUZZ_CHECK(text.ends_with('\n'), "written YAML does not end with a line feed", text);
    check_reads_back(text, merged, "written YAML does not read back as the mapping");

    // In front of the output, between fences, as the lexer takes it back:
    // as the `@extends` road puts it there, and passed through as a plain
    // document's own frontmatter would be.
    check_fenced_reads_back(zuv::fence_frontmatter(text) + "Body\n", merged,
                            "written YAML fenced does not read back as the mapping");
    auto passed = zuv::passthrough_frontmatter(text, YamlValue(merged));
    if (!passed) {
        zuv::fuzz::check_error(passed.error());
        FUZZ_CHECK(passed.error().kind == ErrorKind::Yaml, "pass-through error of another kind");
        return;
    }
    FUZZ_CHECK(passed->has_value(), "written YAML passed through is nothing", text);
    if (!passed->has_value()) return;
    check_fenced_reads_back(**passed + "Body\n", merged,
                            "written YAML passed through does not read back as the mapping");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        zuv::fuzz::repair_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto parts = zuv::fuzz::split_parts(text, 2);

    const auto ancestor = read_mapping(parts[0]);
    if (!ancestor) return 0;
    const auto descendant = parts.size() > 1 ? read_mapping(parts[1]) : YamlMapping();
    if (!descendant) return 0;

    auto merged = zuv::merge_frontmatter(*ancestor, *descendant, 0);
    if (!merged) {
        zuv::fuzz::check_error(merged.error());
        FUZZ_CHECK(merged.error().kind == ErrorKind::ResourceLimit, "merge error of another kind");
        return 0;
    }
    check_write_back(*merged);
    return 0;
}
