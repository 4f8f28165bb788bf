// The lock-free stretch of the module functions: the steps that run while
// the interpreter lock is released, between the option checks and the
// result objects. Nothing here includes or touches the CPython API, so every
// step can be tested on its own.
//
// A path argument arrives as its UTF-8 text, or as nothing when the path was
// not valid UTF-8 (a `str` holding lone surrogates); the steps below refuse
// the latter with an `Io` error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "lib.hpp"
#include "lint/diagnostic.hpp"
#include "platform/json.hpp"
#include "source_loader.hpp"
#include "value.hpp"

namespace zuv::py {

// A path's UTF-8 text; absent when the path is not valid UTF-8.
using PathText = std::optional<std::string_view>;

// The base directory of a compilation from a source text: the current
// directory as it stands when no `base_path` was given, else the given
// path canonicalised by the operating system. `Io` errors without span.
Result<std::string> resolve_base_dir(const std::optional<PathText>& base_path);

// The path's text, or the `Io` error "path is not valid UTF-8".
Result<std::string_view> path_to_utf8(const PathText& path);

// The size of the file at `path`, or 0 when it cannot be told: only a hint
// (the core reads the file on its own terms).
std::size_t file_size_hint(std::string_view path);

// A compile output as a `CompileResult` made by a compile keeps it: the
// warnings escaped for display and the source map in its wire form, so that
// each getter reads one field and the canonical value is built only when it
// is asked for. Two of them are equal exactly when their canonical values
// are.
struct CompileFields {
    OutputBody body;
    std::optional<json::Value> source_map;
    std::vector<std::string> warnings;
    std::vector<ModuleKey> dependencies;
    // The output readied for its `str` (see `str_units`), in the thread's
    // buffer: valid until the thread's next compile, so the result made right
    // after the run builds the `str` from it. Not part of the value.
    std::u16string_view output_units;
    bool operator==(const CompileFields& other) const {
        return body == other.body && source_map == other.source_map &&
               warnings == other.warnings && dependencies == other.dependencies;
    }
};

// A long non-ASCII text as UTF-16 units, or nothing for any other text. The
// interpreter builds a `str` from UTF-16 about three times faster than from
// UTF-8, and threads compiling at once queue for the lock while one of them
// builds its `str`: so the units are made in the core run, without the lock,
// into a buffer the thread keeps (a fresh one would be mapped and faulted in
// anew on every call). Texts past the upper bound, whose buffer would weigh
// on the thread's memory, take UTF-8.
std::u16string_view str_units(std::string_view text);

// The big texts (output, message contents, embedded sources) move in,
// uncopied; the output's `str_units` are made.
CompileFields compile_fields(CompileOutput output);

// The canonical compile-result value: the same members, texts and escapes
// as `to_canonical_json` writes, built directly as a JSON value.
json::Value canonical_compile_value(const CompileFields& fields);

// The compile output of a virtual compilation: `compile_key` on a resolver
// over `modules`, the dependencies without the entry key.
Result<CompileOutput> compile_virtual_output(VirtualModules modules, std::string_view entry,
                                             const ValueObject& vars,
                                             const CompileOptions& options);

// Adds the member "lint_warnings" = [warning] to a lint report when there
// is a warning (replacing a member of that name); otherwise leaves it be.
void insert_lint_warnings(json::Value& report, const std::optional<std::string>& warning);

// ---- Lint runs ------------------------------------------------------------
// Each passes the check gate on the entry (its body and warnings dropped),
// then lints the entry's text under the file label of the report.

inline constexpr std::string_view SOURCE_LINT_LABEL = "input.zuv";

Result<lint::LintResult> lint_source_run(std::string_view source, std::string base_dir,
                                         const ValueObject& vars,
                                         const lint::RuleConfig& rules);

Result<lint::LintResult> lint_virtual_run(VirtualModules modules, std::string_view entry,
                                          const ValueObject& vars,
                                          const lint::RuleConfig& rules);

// How `lint_file` reads the entry a second time, after the gate: the entry's
// module key (its canonical path) and the path text the errors show.
using ReadAgain =
    std::function<Result<std::string>(const std::string& key, std::string_view shown)>;

// The text `lint_file` lints: the entry at `path` after the gate, read again
// through `read_again` (by default `read_module_file`, the loader's own
// rules). When that text is not the one the gate compiled, the gate runs
// again on exactly the new text, so no text is linted that has not passed
// the gate.
Result<std::string> gated_file_text(std::string_view path, const ValueObject& vars,
                                    const ReadAgain& read_again = {});

Result<lint::LintResult> lint_file_run(std::string_view path, const ValueObject& vars,
                                       const lint::RuleConfig& rules);

}  // namespace zuv::py
