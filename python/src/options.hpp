// The caller's options, checked and converted before any core work starts:
// source size, `base_path`, the source-map flags, `vars` (into core values),
// `rules` (into a rule configuration and a warning for unknown ids) and the
// `modules` map of the virtual functions with its limits.
//
// Each check returns false (or nothing) with its `ZuvError` pending; all of
// them run with the interpreter lock held.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "binder.hpp"
#include "lint/diagnostic.hpp"
#include "pyref.hpp"
#include "source_loader.hpp"
#include "value.hpp"

namespace zuv::py {

// Bytes of a `source` text and of each text of `modules`: bounds what one
// call copies and hands to the core. Reported as "zuv::resource_limit".
inline constexpr std::size_t MAX_SOURCE_BYTES = 10'485'760;
// Entries of `modules` and the sum of their texts' bytes.
inline constexpr std::size_t MAX_VIRTUAL_MODULES = 256;
inline constexpr std::size_t MAX_VIRTUAL_TOTAL_BYTES = 10'485'760;

// The source-map flags as the compile driver takes them.
struct MapOptions {
    bool source_map = false;
    bool sources_content = false;
};

// Variable overrides by name.
using VarsMap = ValueObject;

struct RulesOption {
    lint::RuleConfig config;          // unknown ids included
    std::optional<std::string> warning;
};

bool check_source_size(std::size_t length);
bool check_base_path(const std::optional<PathArg>& base_path);
std::optional<MapOptions> check_source_map_options(bool source_map, bool sources_content);

// `vars` absent or None leaves `out` empty.
bool parse_vars_option(PyObject* vars, std::optional<VarsMap>& out);
bool parse_rules_option(PyObject* rules, RulesOption& out);
bool parse_modules_option(PyObject* modules, VirtualModules& out);

}  // namespace zuv::py
