// The lint driver: lints one template text with the ten rules.
//
// The binding calls it after the check gate accepted the same template. It
// tokenizes and parses the text, locates the frontmatter variables, gathers
// the lint facts, runs the rules in their fixed order under their configured
// or default severities and returns the sorted diagnostics.
#pragma once

#include <string_view>

#include "error.hpp"
#include "lint/diagnostic.hpp"

namespace zuv::lint {

// `label` names the source in tokenizer and parser errors, becomes the
// `file` of every diagnostic, and a file name starting with "_" (a partial)
// skips the unused-declaration rules. Errors: the tokenizer's and the
// parser's, a ResourceLimit of the frontmatter, and the facts pass's
// ResourceLimit when the nesting is beyond its limit or too deep for the
// thread's native stack. Findings are never errors.
Result<LintResult> lint_source(std::string_view source, std::string_view label,
                               const RuleConfig& rules);

}  // namespace zuv::lint
