// Fuzz target: the check gate on a virtual module map (see module_input.hpp)
// and `scan_imports` on the entry text.
//
// A check is the compilation without its result, so it must agree with a
// compilation of the same map: both succeed with the same body, or both
// fail with the same error. `scan_imports` loads nothing and fails only
// where the lexer, the parser or a frontmatter budget does.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common.hpp"
#include "lexer.hpp"
#include "lib.hpp"
#include "module_input.hpp"
#include "parser.hpp"

namespace {

using zuv::fuzz::ModuleInput;

void check_against_compile(const ModuleInput& input) {
    zuv::Warnings check_warnings;
    zuv::Resolver check_resolver = zuv::new_virtual_resolver(input.modules);
    auto checked =
        zuv::check_key(check_resolver, zuv::fuzz::ENTRY_KEY, input.vars, check_warnings);

    zuv::Warnings compile_warnings;
    zuv::Resolver compile_resolver = zuv::new_virtual_resolver(input.modules);
    auto compiled = zuv::compile_key(compile_resolver, zuv::fuzz::ENTRY_KEY, input.vars,
                                     zuv::CompileOptions{}, compile_warnings);

    FUZZ_CHECK(checked.has_value() == compiled.has_value(),
               "check and compile disagree on success",
               checked ? zuv::error_message(compiled.error()) : zuv::error_message(checked.error()));
    if (!checked) {
        zuv::fuzz::check_error(checked.error());
        FUZZ_CHECK(checked.error().kind == compiled.error().kind &&
                       zuv::error_message(checked.error()) == zuv::error_message(compiled.error()),
                   "check and compile fail differently",
                   zuv::error_message(checked.error()) + " / " +
                       zuv::error_message(compiled.error()));
        return;
    }
    FUZZ_CHECK(*checked == compiled->body, "check and compile give different bodies");
    FUZZ_CHECK(check_warnings == compile_warnings, "check and compile give different warnings");
}

// Whether the lexer and the parser accept the text.
bool parses(std::string_view text) {
    auto tokens = zuv::tokenize(text, "");
    return tokens && zuv::parse_document(*tokens, "", text).has_value();
}

void check_scan_imports(std::string_view entry) {
    auto paths = zuv::scan_imports(entry);
    if (!paths) {
        zuv::fuzz::check_error(paths.error());
        FUZZ_CHECK(!parses(entry) || paths.error().kind == zuv::ErrorKind::ResourceLimit,
                   "scan_imports fails on a text that parses",
                   zuv::error_message(paths.error()));
        return;
    }
    std::set<std::string_view> seen;
    for (const std::string& path : *paths)
        FUZZ_CHECK(seen.insert(path).second, "scan_imports lists a path twice", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ModuleInput input = zuv::fuzz::make_module_input(data, size);
    check_against_compile(input);
    check_scan_imports(input.entry);
    return 0;
}
