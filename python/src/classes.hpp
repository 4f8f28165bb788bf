// The seven immutable result classes: the records they hold, their type
// objects (one per process) and the constructors the rest of the binding
// uses to hand results to Python without going through `__new__`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "pyref.hpp"

namespace zuv::py {

struct CompileFields;  // core_run.hpp

struct SpanRecord {
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;
    bool operator==(const SpanRecord&) const = default;
};

struct DiagnosticRecord {
    std::string rule;
    std::string severity;
    std::string message;
    std::optional<std::string> help;
    bool fixable = false;
    std::optional<SpanRecord> span;
    std::optional<json::Array> fix_edits;
    bool operator==(const DiagnosticRecord&) const = default;
};

// New references to the class types, created on first use; null with the
// internal-fault exception pending when the interpreter refuses one.
PyObject* span_type();
PyObject* message_type();
PyObject* check_result_type();
PyObject* compile_result_type();
PyObject* lint_diagnostic_type();
PyObject* lint_file_report_type();
PyObject* lint_result_type();

// Instances built directly from core results (no argument binding, no
// re-escaping). Null with a Python error pending on failure.
PyRef new_span(const SpanRecord& span);
PyRef new_message(std::string role, std::string content);
PyRef new_check_result(std::vector<std::string> warnings);
PyRef new_compile_result(CompileFields&& fields);
PyRef new_lint_diagnostic(DiagnosticRecord record);
PyRef new_lint_file_report(std::string file, std::vector<DiagnosticRecord> diagnostics);
PyRef new_lint_result(json::Value canonical);

// The record of a `LintDiagnostic` instance, or null for any other object.
const DiagnosticRecord* diagnostic_record(PyObject* object);
// The record of a `Span` instance, or null for any other object.
const SpanRecord* span_record(PyObject* object);

// The wire object of a diagnostic ("fix_edits", "fixable", "help",
// "message", "rule", "severity", "span").
json::Value diagnostic_to_json(const DiagnosticRecord& record);

}  // namespace zuv::py
