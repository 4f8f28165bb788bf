// The declaration rules.
#include "lint/rules/declaration_rules.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lint/rules/rule_support.hpp"

namespace zuv::lint {

namespace {

// Span length of the @import and @export keywords.
constexpr std::uint64_t KEYWORD_LENGTH = 7;

// The span covers the eight characters of "@define " and then the name, so a function named
// "greet" gives a span of 13.
std::uint64_t define_length(const std::string& name) {
    return name.size() + 8;
}

}  // namespace

// Builds the key under which two import paths count as the same. The path is split on '/', "."
// segments are dropped, and ".." cancels the segment kept before it. For example "a/./b/../c"
// keeps a and c and gives "a/c". Empty segments are kept as they stand, so "a//b" stays "a//b". An
// empty path gives an empty key.
std::string normalize_import_key(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "..") {
            // A ".." at the start, or after another "..", has nothing to cancel, so it is kept:
            // "../../x" stays "../../x".
            if (kept.empty() || kept.back() == "..") {
                kept.push_back(segment);
            } else {
                kept.pop_back();
            }
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        // The last segment runs to the end of the path, so the loop stops only after that segment
        // has been handled.
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string key;
    key.reserve(path.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) key += '/';
        key += kept[i];
    }
    return key;
}

// ---- duplicate-import -----------------------------------------------------

namespace {

// Whether an import binds a name that the template uses.
class ImportUse {
  public:
    // The exported names are gathered once, here, and then shared by every query on this object.
    explicit ImportUse(const LintFacts& facts) : facts_(facts), exported_(exported_names(facts)) {}

    // A name counts as used when it is called, read as a variable, or exported.
    bool name_used(const std::string& name) const {
        return facts_.called_functions.contains(name) || facts_.used_variables.contains(name) ||
               exported_.contains(name);
    }
    bool alias_used(const std::string& alias) const {
        return facts_.used_aliases.contains(alias) || facts_.included_aliases.contains(alias);
    }
    // A merge import may bind any function of its module: assumed used.
    bool binds_used_name(const ImportFact& fact) const {
        // The Alias case dereferences `fact.alias`, so an alias import must carry one.
        switch (fact.form) {
            case ImportFormKind::Alias:
                return alias_used(*fact.alias);
            case ImportFormKind::Merge:
                return true;
            case ImportFormKind::Selective:
                return std::any_of(fact.names.begin(), fact.names.end(),
                                   [&](const std::string& name) { return name_used(name); });
        }
        // Any form not listed above counts as used, which means such an import is never offered as
        // removable because it looks unused.
        return true;
    }

  private:
    const LintFacts& facts_;
    NameSet exported_;
};

// Follows, in document order, which top-level declaration last bound each
// function name (a @define or a selective @import), so that a duplicate can
// tell whether the earlier import's binding is still the one in force.
class TopLevelBinders {
  public:
    // Collects top-level defines and selective imports as binding events and sorts them by offset,
    // so that `advance_to` can replay them in document order.
    explicit TopLevelBinders(const LintFacts& facts) {
        for (const DefineFact& fact : facts.defines) {
            if (fact.top_level) events_.push_back({fact.offset, &fact.name, nullptr});
        }
        for (const ImportFact& fact : facts.imports) {
            if (fact.top_level && fact.form == ImportFormKind::Selective) {
                events_.push_back({fact.offset, nullptr, &fact.names});
            }
        }
        std::sort(events_.begin(), events_.end(),
                  [](const Event& a, const Event& b) { return a.offset < b.offset; });
    }

    // Takes in every binding made before `offset`.
    void advance_to(std::uint64_t offset) {
        // `next_` only moves forward, so calls must come with offsets that never decrease. Only
        // events strictly before `offset` are taken in, so the import at that offset is not
        // counted as its own binder.
        for (; next_ < events_.size() && events_[next_].offset < offset; ++next_) {
            const Event& event = events_[next_];
            // A later event for the same name overwrites an earlier one, so `last_` keeps the
            // binder currently in force.
            if (event.name) last_[*event.name] = event.offset;
            if (event.names) {
                for (const std::string& name : *event.names) last_[name] = event.offset;
            }
        }
    }
    // Nothing is returned when no top-level define or selective import has bound the name yet.
    std::optional<std::uint64_t> last_binder(const std::string& name) const {
        const auto found = last_.find(name);
        if (found == last_.end()) return std::nullopt;
        return found->second;
    }

  private:
    // A define sets only `name`, and a selective import sets only `names`.
    struct Event {
        std::uint64_t offset;
        const std::string* name;
        const std::vector<std::string>* names;
    };
    std::vector<Event> events_;
    std::size_t next_ = 0;
    std::unordered_map<std::string, std::uint64_t> last_;
};

// The form's number is put in front of the path, so the same path imported in different forms gets
// different keys. A form with value 2 and the path "lib/x" give "2lib/x".
std::string form_key(ImportFormKind form, const std::string& path) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(form)));
    key += path;
    return key;
}

struct DuplicateImportCheck {
    const LintFacts& facts;
    ImportUse use;
    TopLevelBinders binders;
    // Latest top-level import of each form and path text seen so far.
    std::unordered_map<std::string, const ImportFact*> latest;

    // An earlier top-level import of the same path text binds everything
    // this one binds, and nothing rebound those names in between.
    bool covered(const ImportFact& fact) {
        // `latest` is keyed on the raw path text rather than the normalized key, so "./a" and "a"
        // never cover each other, even though they are still reported as duplicates.
        const auto found = latest.find(form_key(fact.form, fact.path));
        if (found == latest.end()) return false;
        const ImportFact& earlier = *found->second;
        // An earlier merge import of the same path binds the same functions.
        if (fact.form == ImportFormKind::Merge) return true;
        // An alias import is never treated as covered, so whether it can be removed depends only
        // on whether its alias is used.
        if (fact.form != ImportFormKind::Selective) return false;
        binders.advance_to(fact.offset);
        // Every name must also appear in the earlier import, and the earlier import must still be
        // that name's latest binder. For example, with {a} imported at 10, `@define a` at 20 and
        // {a} imported again at 30, the last binder of a is 20, not 10, so the import at 30 is not
        // covered.
        const NameSet earlier_names(earlier.names.begin(), earlier.names.end());
        for (const std::string& name : fact.names) {
            if (!earlier_names.contains(name)) return false;
            // `prompt` is a text variable either way; no check depends on
            // which module's text it holds.
            if (name != "prompt" && binders.last_binder(name) != earlier.offset) return false;
        }
        return true;
    }

    // Whether deleting the duplicate line leaves every binding in force.
    bool removable(const ImportFact& fact) {
        // A duplicate that is not at the top level binds nothing in force, so deleting it is
        // always offered.
        if (!fact.top_level) return true;
        return covered(fact) || !use.binds_used_name(fact);
    }

    void remember(const ImportFact& fact) {
        // Only top-level imports can cover a later one.
        if (fact.top_level) latest[form_key(fact.form, fact.path)] = &fact;
    }
};

}  // namespace

// Imports are grouped by normalized path. The first import of each path is only remembered; every
// later one is reported.
void lint_duplicate_imports(const LintFacts& facts, std::string_view label, Severity severity,
                            DiagnosticSink& sink) {
    const RuleRun run{RULE_DUPLICATE_IMPORT, severity, label, sink};
    DuplicateImportCheck check{facts, ImportUse(facts), TopLevelBinders(facts), {}};
    NameSet seen;
    for (const ImportFact& fact : facts.imports) {
        if (seen.insert(normalize_import_key(fact.path)).second) {
            check.remember(fact);
            continue;
        }
        std::optional<std::vector<RemovalRange>> removals;
        // Removability is decided before this import is remembered, so `covered` compares it with
        // earlier imports and never with itself.
        if (check.removable(fact))
            removals = std::vector<RemovalRange>{directive_line(fact.offset)};
        check.remember(fact);
        // A refused push means the sink will refuse every later one too, so the rule stops here.
        if (!run.push(
                "Duplicate import: '" + fact.path + "' is imported more than once.",
                "Remove the duplicate import. If different forms are needed (alias vs merge), "
                "consolidate into one import directive.",
                span_at(fact.offset, KEYWORD_LENGTH), std::move(removals))) {
            return;
        }
    }
}

// ---- duplicate-export -----------------------------------------------------

namespace {

// What the top-level exports seen so far bind.
struct TopLevelExports {
    // Names bound by top-level Name and ReExport exports alike, so a plain export of a name is
    // covered by an earlier re-export of that name.
    NameSet names;
    // For each name, the source of its latest top-level re-export.
    std::unordered_map<std::string, std::string> last_reexport_path;
    NameSet wildcard_sources;

    // Deleting the duplicate keeps the export list and the exported
    // functions as they are.
    bool covers(const ExportFact& fact) const {
        // A re-export is covered only when the latest re-export of that name came from the same
        // source. A re-export of the same name from another source changes which function is
        // exported.
        switch (fact.form) {
            case ExportFormKind::Name:
                return names.contains(*fact.name);
            case ExportFormKind::ReExport: {
                const auto found = last_reexport_path.find(*fact.name);
                return found != last_reexport_path.end() && found->second == *fact.source;
            }
            case ExportFormKind::Wildcard:
                return wildcard_sources.contains(*fact.source);
        }
        return false;
    }

    void add(const ExportFact& fact) {
        // Exports below the top level add nothing, so they never cover a later one.
        if (!fact.top_level) return;
        if (fact.form == ExportFormKind::Wildcard) {
            wildcard_sources.insert(*fact.source);
            return;
        }
        names.insert(*fact.name);
        if (fact.form == ExportFormKind::ReExport) last_reexport_path[*fact.name] = *fact.source;
    }
};

std::optional<std::vector<RemovalRange>> export_removal(const ExportFact& fact,
                                                        const TopLevelExports& top) {
    // Top-level duplicates get a removal only when they are covered. Nested ones always get one.
    if (fact.top_level && !top.covers(fact)) return std::nullopt;
    return std::vector<RemovalRange>{directive_line(fact.offset)};
}

}  // namespace

void lint_duplicate_exports(const LintFacts& facts, std::string_view label, Severity severity,
                            DiagnosticSink& sink) {
    const RuleRun run{RULE_DUPLICATE_EXPORT, severity, label, sink};
    // The duplicate check runs over exports at every level and uses one set for both Name and
    // ReExport forms, while `top` decides only whether a removal is offered.
    NameSet names;
    NameSet wildcard_sources;
    TopLevelExports top;
    for (const ExportFact& fact : facts.exports) {
        const bool wildcard = fact.form == ExportFormKind::Wildcard;
        const bool first = wildcard ? wildcard_sources.insert(*fact.source).second
                                    : names.insert(*fact.name).second;
        if (first) {
            top.add(fact);
            continue;
        }
        // The removal is decided before `top` takes in this export, so the export is never counted
        // as covering itself.
        auto removals = export_removal(fact, top);
        top.add(fact);
        const bool stored =
            wildcard
                ? run.push("Duplicate wildcard export from '" + *fact.source +
                               "': already exported above.",
                           "Remove the duplicate @export * from directive.",
                           span_at(fact.offset, KEYWORD_LENGTH), std::move(removals))
                : run.push("Duplicate export: '" + *fact.name + "' is exported more than once.",
                           "Remove the duplicate @export directive.",
                           span_at(fact.offset, KEYWORD_LENGTH), std::move(removals));
        if (!stored) return;
    }
}

// ---- unused-variable ------------------------------------------------------

void lint_unused_variables(const LintFacts& facts, std::string_view label, Severity severity,
                           DiagnosticSink& sink) {
    const RuleRun run{RULE_UNUSED_VARIABLE, severity, label, sink};
    for (const FrontmatterVarFact& var : facts.frontmatter_vars) {
        if (facts.used_variables.contains(var.name)) continue;
        std::optional<Span> span;
        // A variable whose offset was not found is still reported, but without a span.
        if (var.found) span = span_at(var.offset, var.name.size());
        if (!run.push("Variable '" + var.name +
                          "' is defined in frontmatter but never referenced in the body.",
                      "Remove the frontmatter key or reference it in the template body.", span)) {
            return;
        }
    }
}

// ---- unused-import --------------------------------------------------------

namespace {

// Reports each selected name that is unused. It returns false once the sink refuses a push, so the
// caller can stop.
bool push_unused_selective(const ImportFact& fact, const ImportUse& use, const RuleRun& run) {
    for (std::size_t i = 0; i < fact.names.size(); ++i) {
        const std::string& name = fact.names[i];
        if (use.name_used(name)) continue;
        const auto span = i < fact.name_offsets.size() ? span_at(fact.name_offsets[i], name.size())
                                                       : span_at(fact.offset, KEYWORD_LENGTH);
        if (!run.push("Imported name '" + name + "' from '" + fact.path + "' is never used.",
                      "Remove '" + name + "' from the selective import or use it in the body.",
                      span)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void lint_unused_imports(const LintFacts& facts, std::string_view label, Severity severity,
                         DiagnosticSink& sink) {
    const RuleRun run{RULE_UNUSED_IMPORT, severity, label, sink};
    const ImportUse use(facts);
    for (const ImportFact& fact : facts.imports) {
        if (fact.form == ImportFormKind::Selective) {
            if (!push_unused_selective(fact, use, run)) return;
            continue;
        }
        // Merge imports are never reported. Alias imports are reported only when their alias is
        // unused.
        if (fact.form != ImportFormKind::Alias || use.alias_used(*fact.alias)) continue;
        if (!run.push("Import alias '" + *fact.alias + "' from '" + fact.path + "' is never used.",
                      "Remove the @import or use the alias with @include or as a qualified call "
                      "(`alias.func(...)`).",
                      span_at(fact.offset, KEYWORD_LENGTH))) {
            return;
        }
    }
}

// ---- unused-function ------------------------------------------------------

void lint_unused_functions(const LintFacts& facts, std::string_view label, Severity severity,
                           DiagnosticSink& sink) {
    const RuleRun run{RULE_UNUSED_FUNCTION, severity, label, sink};
    const NameSet exported = exported_names(facts);
    // Any define that is neither exported nor called is reported, and the whole range of the
    // definition is offered for removal.
    for (const DefineFact& define : facts.defines) {
        if (exported.contains(define.name) || facts.called_functions.contains(define.name))
            continue;
        if (!run.push("Function '" + define.name + "' is defined but never exported or called.",
                      "Export the function with @export or call it somewhere, or remove the "
                      "definition.",
                      span_at(define.offset, define_length(define.name)),
                      std::vector<RemovalRange>{{define.offset, define.end_offset, true}})) {
            return;
        }
    }
}

// ---- shadow-variable ------------------------------------------------------

void lint_shadowed_variables(const LintFacts& facts, std::string_view label, Severity severity,
                             DiagnosticSink& sink) {
    const RuleRun run{RULE_SHADOW_VARIABLE, severity, label, sink};
    // The message names the inner and the outer kind, and its span covers the name of the
    // shadowing variable.
    for (const ShadowFact& fact : facts.shadowings) {
        std::string message = "Variable '" + fact.name + "' (";
        message += shadow_kind_text(fact.inner);
        message += ") shadows an outer ";
        message += shadow_kind_text(fact.outer);
        message += " with the same name.";
        if (!run.push(std::move(message),
                      "Rename '" + fact.name + "' in the inner scope to avoid shadowing.",
                      span_at(fact.offset, fact.name.size()))) {
            return;
        }
    }
}

}  // namespace zuv::lint
