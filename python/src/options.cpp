// Option checks and conversions of the module functions.

#include "options.hpp"

#include <string>
#include <vector>

#include "display.hpp"
#include "errors.hpp"
#include "pyjson.hpp"
#include "text_forms.hpp"

namespace zuv::py {
namespace {

std::string decimal(std::size_t number) { return std::to_string(number); }

// Raises "invalid <name>: ..." for a value that cannot convert, the nesting
// error for one too deep; a propagating exception is left pending as it is.
void raise_conversion_error(const ToJsonError& error, const char* name) {
    if (error.kind == ToJsonError::Kind::Invalid) {
        raise(invalid_options_error(std::string("invalid ") + name + ": " + error.description));
    } else if (error.kind == ToJsonError::Kind::TooDeep) {
        // The same error the value conversion gives a value nested too deep;
        // met here first so a cyclic mapping ends as cleanly as a deep one.
        raise(core_error_to_exception(zuv::make_error(ErrorKind::Json, depth_limit_text())));
    } else if (error.kind == ToJsonError::Kind::StackExhausted) {
        // As the value conversion reports a thread's stack too short for
        // the nesting.
        raise(core_error_to_exception(zuv::make_error(ErrorKind::Json, stack_limit_text())));
    }
}

// Converts an option object; a failed conversion raises its error.
std::optional<json::Value> option_json(PyObject* object, const char* name,
                                       std::size_t depth_limit = SIZE_MAX) {
    auto value = python_to_json(object, depth_limit);
    if (value) return std::move(*value);
    raise_conversion_error(value.error(), name);
    return std::nullopt;
}

std::string kind_of(const json::Value& value) { return std::string(json::kind_name(value.kind())); }

bool store_rule(const std::string& id, const json::Value& value, lint::RuleConfig& config) {
    if (!value.is_string()) {
        raise(invalid_options_error("rules[" + debug_quote(id) + "] must be a string, got " +
                                    kind_of(value)));
        return false;
    }
    auto severity = lint::severity_from_text(value.as_string());
    if (!severity) {
        raise(invalid_options_error("rules[" + debug_quote(id) + "]: unknown severity " +
                                    debug_quote(value.as_string()) +
                                    "; expected \"off\", \"info\", \"warn\", or \"error\""));
        return false;
    }
    config.insert_or_assign(id, *severity);
    return true;
}

bool store_module(const std::string& key, const json::Value& value, std::size_t& total,
                  VirtualModules& out) {
    if (!value.is_string()) {
        raise(invalid_options_error("modules[" + debug_quote(key) + "] must be a string, got " +
                                    kind_of(value)));
        return false;
    }
    const std::string& text = value.as_string();
    if (text.size() > MAX_SOURCE_BYTES) {
        raise(resource_limit_error("modules[" + debug_quote(key) + "] exceeds maximum size of " +
                                   decimal(MAX_SOURCE_BYTES) + " bytes (" + decimal(text.size()) +
                                   " bytes provided)"));
        return false;
    }
    total += text.size();
    if (total > MAX_VIRTUAL_TOTAL_BYTES) {
        raise(resource_limit_error("modules aggregate size exceeds maximum of " +
                                   decimal(MAX_VIRTUAL_TOTAL_BYTES) + " bytes"));
        return false;
    }
    out.insert_or_assign(key, text);
    return true;
}

}  // namespace

bool check_source_size(std::size_t length) {
    if (length <= MAX_SOURCE_BYTES) return true;
    raise(resource_limit_error("source exceeds maximum size of " + decimal(MAX_SOURCE_BYTES) +
                               " bytes (" + decimal(length) + " bytes provided)"));
    return false;
}

bool check_base_path(const std::optional<PathArg>& base_path) {
    if (!base_path || !base_path->empty) return true;
    raise(invalid_options_error("base_path must be a non-empty string"));
    return false;
}

std::optional<MapOptions> check_source_map_options(bool source_map, bool sources_content) {
    if (sources_content && !source_map) {
        raise(invalid_options_error(
            "option \"sources_content\" requires \"source_map\" to be True"));
        return std::nullopt;
    }
    return MapOptions{source_map, sources_content};
}

bool parse_vars_option(PyObject* vars, std::optional<VarsMap>& out) {
    out.reset();
    if (vars == nullptr || vars == Py_None) return true;
    // Asked of the object itself as of any member, with the same errors.
    auto mapping = is_mapping(vars);
    if (!mapping) {
        raise_conversion_error(mapping.error(), "vars");
        return false;
    }
    if (*mapping) {
        // Each member becomes a variable, allowed MAX_VALUE_DEPTH levels
        // below itself. The conversion and the depth test are one walk: a
        // value that cannot convert anywhere within the limit (the first in
        // the walk) gives "invalid vars", as the whole conversion would
        // before any member's depth is tested; only when all converts does
        // a part nested too deeply give the nesting error.
        auto members = python_mapping_to_values(vars, MAX_VALUE_DEPTH + 1);
        if (!members) {
            raise_conversion_error(members.error(), "vars");
            return false;
        }
        out = std::move(*members);
        return true;
    }
    // Anything else is refused, but only after a conversion error it holds.
    auto value = option_json(vars, "vars");
    if (!value) return false;
    raise(invalid_options_error("options.vars must be a plain object, got " + kind_of(*value)));
    return false;
}

bool parse_rules_option(PyObject* rules, RulesOption& out) {
    out = RulesOption{};
    if (rules == nullptr || rules == Py_None) return true;
    auto value = option_json(rules, "rules");
    if (!value) return false;
    if (!value->is_object()) {
        raise(invalid_options_error("rules must be a mapping of str to str, got " +
                                    kind_of(*value)));
        return false;
    }
    for (const auto& [id, member] : value->as_object()) {
        if (!store_rule(id, member, out.config)) return false;
    }
    out.warning = unknown_rules_warning(out.config);
    return true;
}

bool parse_modules_option(PyObject* modules, VirtualModules& out) {
    out.clear();
    if (PyDict_Check(modules)) {
        Py_ssize_t entries = PyDict_Size(modules);
        if (entries > static_cast<Py_ssize_t>(MAX_VIRTUAL_MODULES)) {
            raise(module_count_error(static_cast<std::size_t>(entries)));
            return false;
        }
    }
    auto value = option_json(modules, "modules");
    if (!value) return false;
    if (!value->is_object()) {
        raise(invalid_options_error("modules must be a mapping of str to str, got " +
                                    kind_of(*value)));
        return false;
    }
    const json::Object& members = value->as_object();
    if (members.size() > MAX_VIRTUAL_MODULES) {
        raise(module_count_error(members.size()));
        return false;
    }
    std::size_t total = 0;
    for (const auto& [key, member] : members) {
        if (!store_module(key, member, total, out)) return false;
    }
    return true;
}

}  // namespace zuv::py
