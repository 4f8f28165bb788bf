// Test support for the evaluator: parses a template, prepares its scope the
// way the declaration pass does for a single module (variables first, then
// every top-level `@define` capturing what was declared before it) and runs
// the validator and one of the entry points.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "evaluator.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "scope.hpp"
#include "validator.hpp"

namespace zuv::testing {

class Template {
public:
    explicit Template(std::string source, std::string name = "t.zuv")
        : source_(std::move(source)), name_(std::move(name)),
          origin_(make_source_identity(name_, name_, source_)) {}

    // Frontmatter-like variables; bind them before `declare`.
    Template& var(std::string name, Value value) {
        scope_.set_variable(std::move(name), std::move(value));
        return *this;
    }
    Template& module(std::string alias, ModuleBinding binding) {
        scope_.bind_module(std::move(alias), std::move(binding));
        return *this;
    }

    // Lexes and parses the source, then binds its top-level functions.
    Result<void> prepare() {
        auto tokens = tokenize(source_, name_);
        if (!tokens) return std::unexpected(tokens.error());
        auto doc = parse_document(*tokens, name_, source_);
        if (!doc) return std::unexpected(doc.error());
        doc_ = std::move(*doc);
        for (const Node& node : doc_.body) {
            const auto* def = node.get_if<FunctionDef>();
            if (def == nullptr) continue;
            ScopeSnapshot seen = scope_.snapshot();
            scope_.define_function(def->name,
                                   make_function_ref(UserFunction{def->params, def->body, seen.modules,
                                                                  seen.functions, seen.variables,
                                                                  origin_}));
        }
        prepared_ = true;
        return {};
    }

    Result<void> validate_nodes() {
        if (!prepared_) {
            if (auto ready = prepare(); !ready) return ready;
        }
        return validate(nodes(), scope_, name_, source_);
    }

    Result<std::string> render() {
        if (auto valid = validate_nodes(); !valid) return std::unexpected(valid.error());
        return evaluate(nodes(), scope_, warnings_, name_, source_);
    }

    // Renders without the validator (for errors only the evaluator finds).
    Result<std::string> render_unchecked() {
        if (!prepared_) {
            if (auto ready = prepare(); !ready) return std::unexpected(ready.error());
        }
        return evaluate(nodes(), scope_, warnings_, name_, source_);
    }

    Result<MappedRender> render_mapped() {
        if (auto valid = validate_nodes(); !valid) return std::unexpected(valid.error());
        return evaluate_with_map(nodes(), scope_, warnings_, MapBuilder(origin_));
    }

    Result<std::vector<Message>> messages() {
        if (auto valid = validate_nodes(); !valid) return std::unexpected(valid.error());
        return evaluate_messages(nodes(), scope_, warnings_, name_, source_);
    }

    std::span<const Node> nodes() const { return {doc_.body.begin(), doc_.body.end()}; }
    Scope& scope() { return scope_; }
    std::vector<std::string>& warnings() { return warnings_; }
    const std::string& source() const { return source_; }
    const SourceIdentity& origin() const { return origin_; }

private:
    std::string source_;
    std::string name_;
    SourceIdentity origin_;
    Document doc_;
    Scope scope_;
    std::vector<std::string> warnings_;
    bool prepared_ = false;
};

inline Value S(std::string_view text) { return Value::string(text); }
inline Value N(double x) { return Value::number(x); }
inline Value A(std::vector<Value> items) { return Value::array(std::move(items)); }
inline Value O(std::vector<std::pair<std::string, Value>> entries) {
    return Value::object(ValueObject(std::move(entries)));
}

// The message text of a result's error, or "ok: " and the value.
inline std::string describe(const Result<std::string>& result) {
    return result ? "ok: " + *result : "error: " + error_message(result.error());
}

}  // namespace zuv::testing
