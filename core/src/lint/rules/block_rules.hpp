// The block rules: `empty-block`, `redundant-else` and `unreachable-branch`,
// which judge the shape of directive blocks by walking the syntax tree.
//
// Removal ranges offered here never break a template that compiles: a
// branch is only lifted out of a top-level @if when it declares nothing
// (declarations bind only at the top level), and an empty @define that is
// still called or exported is reported without a removal.
#pragma once

#include <optional>
#include <string_view>

#include "lint/diagnostic.hpp"
#include "lint/facts.hpp"
#include "syntax_tree.hpp"

namespace zuv::lint {

// Empty, or only Text nodes of Unicode White_Space.
bool body_is_blank(const NodeList& nodes) noexcept;

// The fixed value of a comparison of two literals (== or !=) under the
// evaluator's equality (0 equals -0, literals of different types are
// unequal); nothing for any other condition.
std::optional<bool> constant_condition_value(const Condition& condition);

// `empty-block` over a node list; `facts` tells which functions are still
// called or exported.
void lint_empty_blocks(const NodeList& nodes, const LintFacts& facts, std::string_view label,
                       Severity severity, DiagnosticSink& sink);

// `redundant-else`.
void lint_redundant_else(const NodeList& nodes, std::string_view label, Severity severity,
                         DiagnosticSink& sink);

// `unreachable-branch` over the document body.
void walk_unreachable_branches(const NodeList& nodes, std::string_view label, Severity severity,
                               DiagnosticSink& sink);

}  // namespace zuv::lint
