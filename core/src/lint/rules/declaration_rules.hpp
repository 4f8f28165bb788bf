// The declaration rules: `duplicate-import`, `duplicate-export`,
// `unused-variable`, `unused-import`, `unused-function` and
// `shadow-variable`. Each is one loop over a list of the lint facts.
//
// Only declarations in the top-level body bind anything when a template is
// compiled; nested @import, @export and @define lines are inert. A duplicate
// is therefore offered for removal only where removing it changes no
// binding: when it is inert, when it binds nothing that is used, or when an
// earlier top-level declaration already binds the same thing.
#pragma once

#include <string>
#include <string_view>

#include "lint/diagnostic.hpp"
#include "lint/facts.hpp"

namespace zuv::lint {

// The key under which `duplicate-import` compares import paths: "." segments
// dropped, ".." folded into the segment before it (kept at the start), empty
// segments kept. No other change.
std::string normalize_import_key(std::string_view path);

void lint_duplicate_imports(const LintFacts& facts, std::string_view label, Severity severity,
                            DiagnosticSink& sink);
void lint_duplicate_exports(const LintFacts& facts, std::string_view label, Severity severity,
                            DiagnosticSink& sink);
void lint_unused_variables(const LintFacts& facts, std::string_view label, Severity severity,
                           DiagnosticSink& sink);
void lint_unused_imports(const LintFacts& facts, std::string_view label, Severity severity,
                         DiagnosticSink& sink);
void lint_unused_functions(const LintFacts& facts, std::string_view label, Severity severity,
                           DiagnosticSink& sink);
void lint_shadowed_variables(const LintFacts& facts, std::string_view label, Severity severity,
                             DiagnosticSink& sink);

}  // namespace zuv::lint
