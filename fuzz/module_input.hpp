// The input of the module-map targets: the fuzzer's bytes (repaired to
// UTF-8) split at "=====" lines into up to four parts:
//
//   entry text  =====  a.zuv  =====  lib/b.zuv  =====  vars as a JSON object
//
// The entry's key is "main.zuv"; the third part is also registered as
// "lib/b.md", so that the markdown-module rules are reachable. Missing
// modules are simply absent from the map. Without a usable vars object the
// compilation gets a few fixed variables that the seeds refer to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common.hpp"
#include "platform/json.hpp"
#include "source_loader.hpp"
#include "value.hpp"

namespace zuv::fuzz {

inline constexpr std::string_view ENTRY_KEY = "main.zuv";

struct ModuleInput {
    std::string entry;  // the entry's text, also in `modules`
    VirtualModules modules;
    ValueObject vars;
};

inline constexpr std::string_view DEFAULT_VARS =
    R"({"name": "World", "count": 3, "flag": true, "items": ["x", "y", "x"],)"
    R"( "user": {"name": "Ada", "tags": ["a", "b"]}, "role": "user"})";

// The vars of the JSON text, or nothing when the text is no JSON object or
// its values nest too deeply (the binding refuses those before the core).
inline std::optional<ValueObject> read_vars(std::string_view text) {
    auto json = json::parse(text, 128);
    if (!json) return std::nullopt;
    auto value = value_from_json(*json, 0);
    if (!value) {
        check_error(value.error());
        return std::nullopt;
    }
    if (value->kind() != ValueKind::Object) return std::nullopt;
    return value->as_object();
}

inline ModuleInput make_module_input(const std::uint8_t* data, std::size_t size) {
    ModuleInput input;
    const std::string text = repair_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto parts = split_parts(text, 4);
    input.entry = parts[0];
    input.modules.emplace(std::string(ENTRY_KEY), std::string(parts[0]));
    if (parts.size() > 1) input.modules.emplace("a.zuv", std::string(parts[1]));
    if (parts.size() > 2) {
        input.modules.emplace("lib/b.zuv", std::string(parts[2]));
        input.modules.emplace("lib/b.md", std::string(parts[2]));
    }
    std::optional<ValueObject> vars;
    if (parts.size() > 3) vars = read_vars(parts[3]);
    if (!vars) vars = read_vars(DEFAULT_VARS);
    FUZZ_CHECK(vars.has_value(), "the default vars do not read");
    input.vars = std::move(*vars);
    return input;
}

}  // namespace zuv::fuzz
