// Helpers shared by the lint tests: parsing a template, running one rule
// alone, and comparing diagnostics against expectations whose offsets are
// given by the text they point at.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.hpp"
#include "lint/diagnostic.hpp"
#include "lint/lint.hpp"
#include "parser.hpp"

namespace zuv::lint::test {

// The configuration that runs `rule` alone, under `severity`.
inline RuleConfig only_rule(std::string_view rule, Severity severity) {
    // Every known rule is switched off first, so the lint sees only `rule`; an id missing from
    // LINT_RULES still gets its own entry with `severity`.
    RuleConfig config;
    for (const RuleInfo& info : LINT_RULES) config[std::string(info.id)] = Severity::Off;
    config[std::string(rule)] = severity;
    return config;
}

// Linear lookup in LINT_RULES; an unknown id yields Off rather than failing.
inline Severity default_severity(std::string_view rule) {
    for (const RuleInfo& info : LINT_RULES) {
        if (info.id == rule) return info.default_severity;
    }
    return Severity::Off;
}

// On a lint error this records a non-fatal test failure carrying the error message, then returns
// an empty LintResult so the test keeps running.
inline LintResult lint_ok(std::string_view source, const RuleConfig& config,
                          std::string_view label = "input.zuv") {
    auto result = lint_source(source, label, config);
    EXPECT_TRUE(result.has_value()) << (result ? "" : error_message(result.error()));
    return result ? std::move(*result) : LintResult{};
}

// Tokenizes and parses under the fixed label "t.zuv"; either stage failing records a test failure
// and yields a default Document.
inline Document parse_ok(std::string_view source) {
    auto tokens = tokenize(source, "t.zuv");
    EXPECT_TRUE(tokens.has_value());
    if (!tokens) return {};
    auto document = parse_document(*tokens, "t.zuv", source);
    EXPECT_TRUE(document.has_value()) << (document ? "" : error_message(document.error()));
    return document ? std::move(*document) : Document{};
}

// The `nth` (from 0) occurrence of `needle` in the source.
struct At {
    std::string_view needle;
    int nth = 0;
};

// Each further search starts one past the previous hit, so overlapping matches count: "aa" in
// "aaa" with nth 1 gives offset 1.
inline std::uint64_t offset_of(std::string_view source, At at) {
    std::size_t offset = source.find(at.needle);
    for (int i = 0; i < at.nth && offset != std::string_view::npos; ++i) {
        offset = source.find(at.needle, offset + 1);
    }
    // When the needle is not found, npos is still returned, so the comparison that follows fails
    // as well.
    EXPECT_NE(offset, std::string_view::npos) << at.needle << " #" << at.nth;
    return offset;
}

// Both ends are written as text anchors and resolved to byte offsets by offset_of when described.
struct WantRemoval {
    At start;
    At end;
    bool include_end_line = false;
};

struct Want {
    std::string message;
    std::string help;
    std::optional<At> span;    // none: a diagnostic without span
    std::uint64_t length = 0;  // 0: the needle's length
    std::optional<std::vector<WantRemoval>> removals;
};

// An absent list prints "none" but an empty one prints "[]", so tests can tell them apart; one
// range prints as "(3,7,T)".
inline std::string describe_removals(const std::optional<std::vector<RemovalRange>>& removals) {
    if (!removals) return "none";
    std::string text = "[";
    for (const RemovalRange& range : *removals) {
        text += "(" + std::to_string(range.start) + "," + std::to_string(range.end) + "," +
                (range.include_end_line ? "T" : "F") + ")";
    }
    return text + "]";
}

// One line per diagnostic, "message | help | offset+length | removals"; an absent help prints "<no
// help>", so a Want expecting no help must spell that text.
inline std::string describe(const Diagnostic& d) {
    std::string text = d.message + " | " + d.help.value_or("<no help>") + " | ";
    text +=
        d.span ? std::to_string(d.span->offset) + "+" + std::to_string(d.span->length) : "no span";
    return text + " | " + describe_removals(d.removals);
}

// Builds the same line format from an expectation, so the check is plain string equality:
// At{"foo"} found at offset 4 with length 0 gives "4+3".
inline std::string describe(std::string_view source, const Want& want) {
    std::string text = want.message + " | " + want.help + " | ";
    if (want.span) {
        const std::uint64_t length = want.length ? want.length : want.span->needle.size();
        text += std::to_string(offset_of(source, *want.span)) + "+" + std::to_string(length);
    } else {
        text += "no span";
    }
    std::optional<std::vector<RemovalRange>> removals;
    if (want.removals) {
        removals.emplace();
        for (const WantRemoval& r : *want.removals) {
            removals->push_back(
                {offset_of(source, r.start), offset_of(source, r.end), r.include_end_line});
        }
    }
    return text + " | " + describe_removals(removals);
}

// Every diagnostic carries the rule, its severity and the label; the rest is
// compared in order with `want`.
inline void expect_diagnostics(std::string_view source, const std::vector<Diagnostic>& got,
                               const std::vector<Want>& want, std::string_view rule,
                               Severity severity, std::string_view label = "input.zuv") {
    // Comparing whole vectors of strings makes gtest print every mismatch and any extra or missing
    // diagnostic side by side.
    std::vector<std::string> got_text, want_text;
    for (const Diagnostic& d : got) {
        got_text.push_back(describe(d));
        EXPECT_EQ(d.rule, rule);
        EXPECT_EQ(d.severity, severity);
        EXPECT_EQ(d.file, std::optional<std::string>(label));
        // Spans must carry only an offset; line and column stay zero.
        EXPECT_FALSE(d.span && (d.span->line || d.span->column));
        // Only the legacy interpolation rule may attach fix edits.
        if (rule != RULE_LEGACY_INTERPOLATION) {
            EXPECT_FALSE(d.fix_edits.has_value());
        }
    }
    for (const Want& w : want) want_text.push_back(describe(source, w));
    EXPECT_EQ(got_text, want_text);
}

}  // namespace zuv::lint::test
