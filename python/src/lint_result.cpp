// `LintResult` (backed by the canonical lint report) and `LintFileReport`
// (one file's label and diagnostic records).

#include <array>
#include <string>
#include <vector>

#include "binder.hpp"
#include "class_machinery.hpp"
#include "classes.hpp"
#include "display.hpp"
#include "pyjson.hpp"
#include "text_forms.hpp"

namespace zuv::py {
namespace {

// Returns null both when the key is absent and when it holds another kind. Callers therefore treat
// a wrong-typed member as missing.
const json::Value* member_of_kind(const json::Value& value, std::string_view key, json::Kind kind) {
    const json::Value* member = value.find(key);
    return member && member->kind() == kind ? member : nullptr;
}

// A number or null under `key` yields "", just as a missing key does.
std::string text_or_empty(const json::Value& value, std::string_view key) {
    const json::Value* member = member_of_kind(value, key, json::Kind::String);
    return member ? member->as_string() : std::string();
}

// Non-negative integers are always held in the unsigned form.
std::optional<std::uint64_t> unsigned_member(const json::Value& value, std::string_view key) {
    // Only the Unsigned kind is accepted. By the comment above, a member stored in any other kind
    // reads as missing here.
    const json::Value* member = member_of_kind(value, key, json::Kind::Unsigned);
    if (member == nullptr) return std::nullopt;
    return member->as_unsigned();
}

// ---- Reading a report ---------------------------------------------------

std::optional<SpanRecord> read_span(const json::Value& diagnostic) {
    // The whole span is dropped if it is not an object or if offset or length is missing. By
    // contrast, `line` and `column` may each be absent on their own.
    const json::Value* span = member_of_kind(diagnostic, "span", json::Kind::Object);
    if (span == nullptr) return std::nullopt;
    auto offset = unsigned_member(*span, "offset");
    auto length = unsigned_member(*span, "length");
    if (!offset || !length) return std::nullopt;
    return SpanRecord{*offset, *length, unsigned_member(*span, "line"),
                      unsigned_member(*span, "column")};
}

// Never fails: missing or wrong-typed strings become "", `fixable` is false unless it is a true
// Bool, and `help` stays unset unless it is a String. `fix_edits` is copied as it stands.
DiagnosticRecord read_diagnostic(const json::Value& diagnostic) {
    DiagnosticRecord record;
    record.rule = text_or_empty(diagnostic, "rule");
    record.severity = text_or_empty(diagnostic, "severity");
    record.message = text_or_empty(diagnostic, "message");
    if (const json::Value* help = member_of_kind(diagnostic, "help", json::Kind::String)) {
        record.help = help->as_string();
    }
    const json::Value* fixable = member_of_kind(diagnostic, "fixable", json::Kind::Bool);
    record.fixable = fixable && fixable->as_bool();
    record.span = read_span(diagnostic);
    if (const json::Value* edits = member_of_kind(diagnostic, "fix_edits", json::Kind::Array)) {
        record.fix_edits = edits->as_array();
    }
    return record;
}

// One element of "files"; elements of any kind are read, missing parts
// defaulting to empty.
PyRef read_file_report(const json::Value& element) {
    // Records are collected first and then handed over whole to new_lint_file_report.
    std::vector<DiagnosticRecord> records;
    if (const json::Value* list = member_of_kind(element, "diagnostics", json::Kind::Array)) {
        records.reserve(list->as_array().size());
        for (const json::Value& diagnostic : list->as_array()) {
            records.push_back(read_diagnostic(diagnostic));
        }
    }
    return new_lint_file_report(text_or_empty(element, "file"), std::move(records));
}

// ---- Re-escaping in the constructor ---------------------------------------

void escape_text_member(json::Value& object, const char* key) {
    // Non-string members and texts that is_display_safe already accepts are left as they are. Only
    // unsafe text is replaced with its escaped form.
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_string() || is_display_safe(member->as_string())) return;
    object.set(key, json::Value::string(escape_for_display(member->as_string())));
}

// Texts a caller hands in are escaped as the report writer would have, so a
// hand-built result shows what a linted one shows.
void escape_report(json::Value& report) {
    // A report that is not an object is stored unchanged; the getters then fall back to their
    // defaults.
    if (!report.is_object()) return;
    if (const json::Value* files = report.find("files"); files && files->is_array()) {
        // find() gives only const access. The mutable path re-reaches the same member, and `at`
        // cannot miss because the key was just found.
        json::Array& elements = report.mutable_object().at("files").mutable_array();
        for (json::Value& file : elements) {
            // Only `file`, `message`, `help` and string `lint_warnings` are escaped. Rule,
            // severity, spans and fix edits are kept verbatim.
            if (!file.is_object()) continue;
            escape_text_member(file, "file");
            const json::Value* list = file.find("diagnostics");
            if (list == nullptr || !list->is_array()) continue;
            json::Array& diagnostics = file.mutable_object().at("diagnostics").mutable_array();
            for (json::Value& diagnostic : diagnostics) {
                if (!diagnostic.is_object()) continue;
                escape_text_member(diagnostic, "message");
                escape_text_member(diagnostic, "help");
            }
        }
    }
    const json::Value* warnings = report.find("lint_warnings");
    if (warnings != nullptr && warnings->is_array()) {
        for (json::Value& warning : report.mutable_object().at("lint_warnings").mutable_array()) {
            if (warning.is_string() && !is_display_safe(warning.as_string())) {
                warning = json::Value::string(escape_for_display(warning.as_string()));
            }
        }
    }
}

// ---- LintResult ---------------------------------------------------------

struct LintRecord {
    // The canonical report this class is built on. The defaulted `==` compares whole JSON values,
    // and compare_instances uses it for `__eq__`.
    json::Value value;
    bool operator==(const LintRecord&) const = default;
};

constexpr std::array LINT_PARAMS{Param{"canonical", true}};
constexpr Signature LINT_SIGNATURE{"LintResult.__new__()", LINT_PARAMS};

// Any JSON-convertible value is accepted, with no schema check. Missing or wrong-typed members
// only change what the getters fall back to.
PyObject* lint_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        std::array<PyObject*, LINT_PARAMS.size()> bound{};
        if (!bind_tuple(LINT_SIGNATURE, args, kwargs, bound)) return nullptr;
        auto value = python_to_json(bound[0]);
        if (!value) {
            // A Raised error already has a Python exception pending, so it propagates as-is. Any
            // other kind is turned into `invalid_options`, with its description appended.
            if (value.error().kind == ToJsonError::Kind::Raised) return nullptr;
            return raise(invalid_options_error("invalid LintResult state: " +
                                               value.error().description));
        }
        // Escaping happens only here, in the constructor. new_lint_result stores lint output as
        // the core produced it.
        escape_report(*value);
        return make_instance(reinterpret_cast<PyObject*>(type), LintRecord{std::move(*value)})
            .release();
    });
}

// A missing or non-Unsigned `version` reads as 1.
std::uint64_t version_of(const json::Value& value) {
    return unsigned_member(value, "version").value_or(1);
}

// Anything but a true Bool, including a missing member, reads as false.
bool truncated_of(const json::Value& value) {
    const json::Value* member = member_of_kind(value, "truncated", json::Kind::Bool);
    return member && member->as_bool();
}

PyObject* lint_version(const LintRecord& record) {
    return PyLong_FromUnsignedLongLong(version_of(record.value));
}

PyObject* lint_truncated(const LintRecord& record) {
    return PyBool_FromLong(truncated_of(record.value) ? 1 : 0);
}

// A fresh list of new LintFileReport objects is built on every access. Elements of any kind are
// read, so a non-object element becomes an empty report with file "".
PyObject* lint_files(const LintRecord& record) {
    const json::Value* files = member_of_kind(record.value, "files", json::Kind::Array);
    std::size_t count = files ? files->as_array().size() : 0;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        PyRef report = read_file_report(files->as_array()[i]);
        if (!report) return nullptr;
        // SetItem steals the reference that release() gives up. If an earlier element failed, the
        // list is dropped with its empty slots.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), report.release());
    }
    return list.release();
}

// Non-string elements are skipped, so the list can be shorter than the stored array. A missing or
// wrong-typed member gives an empty list.
PyObject* lint_lint_warnings(const LintRecord& record) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    const json::Value* warnings = member_of_kind(record.value, "lint_warnings", json::Kind::Array);
    if (warnings == nullptr) return list.release();
    for (const json::Value& warning : warnings->as_array()) {
        if (!warning.is_string()) continue;
        PyRef text(new_str(warning.as_string()));
        if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
    }
    return list.release();
}

// Converts the whole stored value, including any members the getters do not read.
PyObject* lint_to_dict(PyObject*, const LintRecord& record) {
    return json_to_python(record.value).release();
}
PyObject* lint_to_json(PyObject*, const LintRecord& record) { return json_text(record.value); }

// The value is passed back as the single constructor argument. Unpickling therefore runs lint_new
// again, including its escaping.
PyObject* lint_reduce(PyObject* self, const LintRecord& record) {
    PyRef canonical = json_to_python(record.value);
    if (!canonical) return nullptr;
    return reduce_pair(self, PyRef(PyTuple_Pack(1, canonical.get())));
}

// For example, version 1, two file entries and no truncation give "LintResult(version=1, files=<2
// file(s)>, truncated=false)", with lowercase true/false.
PyObject* lint_repr(const LintRecord& record) {
    const json::Value* files = member_of_kind(record.value, "files", json::Kind::Array);
    return new_str("LintResult(version=" + std::to_string(version_of(record.value)) +
                   ", files=<" + std::to_string(files ? files->as_array().size() : 0) +
                   " file(s)>, truncated=" + (truncated_of(record.value) ? "true" : "false") +
                   ")");
}

// Each setter is null, so every attribute is read-only.
PyGetSetDef LINT_GETTERS[] = {
    {"version", getter<LintRecord, lint_version>, nullptr,
     "Wire schema version — currently always `1`.", nullptr},
    {"files", getter<LintRecord, lint_files>, nullptr,
     "Per-file finding groups as a list of typed [`LintFileReport`] objects.\n\n"
     "Each report's `file` is the path key and its `diagnostics` a list of typed\n"
     "`LintDiagnostic` instances. Callers wanting plain dicts use `to_dict()`.",
     nullptr},
    {"truncated", getter<LintRecord, lint_truncated>, nullptr,
     "`True` when the per-file diagnostic cap was hit; re-run after fixing.", nullptr},
    {"lint_warnings", getter<LintRecord, lint_lint_warnings>, nullptr,
     "Warnings produced during linting — for example, unknown rule names in `rules`.\n\n"
     "The attribute is an empty list when no warnings occurred; the backing key is then\n"
     "omitted from `to_dict()`, unlike the optional members inside a diagnostic, which\n"
     "are always present and null.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef LINT_METHODS[] = {
    {"to_dict", method<LintRecord, lint_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the canonical lint result as a plain Python `dict`.\n\n"
     "It matches the other bindings' lint surfaces byte for byte."},
    {"to_json", method<LintRecord, lint_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the canonical lint result as a JSON string."},
    {"__reduce__", method<LintRecord, lint_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `LintResult(canonical_dict)`."},
    {nullptr, nullptr, 0, nullptr},
};

// `__eq__` compares values while hashing is set to PyObject_HashNotImplemented, so instances are
// unhashable.
PyType_Slot LINT_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "LintResult(canonical)\n--\n\n"
                    "The result of [`lint`], [`lint_file`], or [`lint_virtual`].\n\n"
                    "The canonical value is the single backing store of the getters, "
                    "`to_dict()` and\n`to_json()`; `__eq__` is wire equality and instances "
                    "are unhashable.")},
    {Py_tp_new, reinterpret_cast<void*>(lint_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<LintRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<LintRecord, lint_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_instances<LintRecord>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, LINT_GETTERS},
    {Py_tp_methods, LINT_METHODS},
    {0, nullptr},
};

// The instance size covers the record stored in each object.
PyType_Spec LINT_SPEC{"zuvlang.LintResult", sizeof(Instance<LintRecord>), 0, CLASS_FLAGS,
                      LINT_SLOTS};
// Filled by lint_result_type on its first call, so the type is created once and reused.
OnceCell lint_cell;

// ---- LintFileReport -----------------------------------------------------

struct FileReportRecord {
    // Holds its own copies of the diagnostic records; no LintDiagnostic objects are kept.
    std::string file;
    std::vector<DiagnosticRecord> diagnostics;
    bool operator==(const FileReportRecord&) const = default;
};

// Both parameters are required; they match the pair that report_reduce packs.
constexpr std::array REPORT_PARAMS{Param{"file", true}, Param{"diagnostics", true}};
constexpr Signature REPORT_SIGNATURE{"LintFileReport.__new__()", REPORT_PARAMS};

// Copies the records of any iterable of `LintDiagnostic`; an exception of
// the iterator itself propagates unchanged, and so does an interrupt where
// no iterator comes: it is no fault of the object's.
bool collect_diagnostics(PyObject* iterable, std::vector<DiagnosticRecord>& out) {
    // Any iterable is accepted, not only a list. A failure to get an iterator is turned into
    // `invalid_options` unless must_propagate says the pending error passes through unchanged.
    PyRef iterator(PyObject_GetIter(iterable));
    if (!iterator) {
        if (must_propagate(PyErr_Occurred())) return false;
        std::optional<std::string> display = take_error_display();
        if (display) raise(invalid_options_error("diagnostics must be iterable: " + *display));
        return false;
    }
    // PyIter_Next returns null both at exhaustion and on error, so the loop alone cannot tell
    // which. The final PyErr_Occurred check decides.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        // Returns null for anything that is not a LintDiagnostic. The mismatch text then names
        // what was found instead.
        const DiagnosticRecord* record = diagnostic_record(item.get());
        if (record == nullptr) {
            std::string mismatch = type_mismatch_text(item.get(), "LintDiagnostic");
            if (PyErr_Occurred()) return false;  // an interrupt met on the way
            raise(invalid_options_error("diagnostics must be a list of LintDiagnostic: " +
                                        mismatch));
            return false;
        }
        // Copies the record, so the report does not depend on the LintDiagnostic object after
        // construction.
        out.push_back(*record);
    }
    return PyErr_Occurred() == nullptr;
}

// Built from the records on each to_dict() or to_json() call; diagnostics are converted in their
// stored order.
json::Value report_json(const FileReportRecord& record) {
    json::Array diagnostics;
    diagnostics.reserve(record.diagnostics.size());
    for (const DiagnosticRecord& diagnostic : record.diagnostics) {
        diagnostics.push_back(diagnostic_to_json(diagnostic));
    }
    json::Object members;
    members.emplace("diagnostics", json::Value::array(std::move(diagnostics)));
    members.emplace("file", json::Value::string(record.file));
    return json::Value::object(std::move(members));
}

// The file text is stored as converted. The escaping that LintResult's constructor applies to
// `file` is not applied here.
PyObject* report_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        std::array<PyObject*, REPORT_PARAMS.size()> bound{};
        if (!bind_tuple(REPORT_SIGNATURE, args, kwargs, bound)) return nullptr;
        FileReportRecord record;
        if (!convert_string(bound[0], "file", record.file) ||
            !collect_diagnostics(bound[1], record.diagnostics)) {
            return nullptr;
        }
        return make_instance(reinterpret_cast<PyObject*>(type), std::move(record)).release();
    });
}

PyObject* report_file(const FileReportRecord& record) { return new_str(record.file); }

// New LintDiagnostic objects are built from the records on every call. The getter and
// report_reduce each get their own list.
PyObject* diagnostic_list(const std::vector<DiagnosticRecord>& records) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyRef diagnostic = new_lint_diagnostic(records[i]);
        if (!diagnostic) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), diagnostic.release());
    }
    return list.release();
}

PyObject* report_diagnostics(const FileReportRecord& record) {
    return diagnostic_list(record.diagnostics);
}

PyObject* report_to_dict(PyObject*, const FileReportRecord& record) {
    return json_to_python(report_json(record)).release();
}
PyObject* report_to_json(PyObject*, const FileReportRecord& record) {
    return json_text(report_json(record));
}

// Both values are built before either is checked for failure. Reconstruction goes through
// report_new, which takes the list as its iterable.
PyObject* report_reduce(PyObject* self, const FileReportRecord& record) {
    PyRef file(new_str(record.file));
    PyRef diagnostics(diagnostic_list(record.diagnostics));
    if (!file || !diagnostics) return nullptr;
    return reduce_pair(self, PyRef(PyTuple_Pack(2, file.get(), diagnostics.get())));
}

// The file is quoted with debug_quote, and the diagnostics appear only as a count, e.g. "<3
// item(s)>".
PyObject* report_repr(const FileReportRecord& record) {
    return new_str("LintFileReport(file=" + debug_quote(record.file) + ", diagnostics=<" +
                   std::to_string(record.diagnostics.size()) + " item(s)>)");
}

PyGetSetDef REPORT_GETTERS[] = {
    {"file", getter<FileReportRecord, report_file>, nullptr, nullptr, nullptr},
    {"diagnostics", getter<FileReportRecord, report_diagnostics>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef REPORT_METHODS[] = {
    {"to_dict", method<FileReportRecord, report_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the file report as a plain `dict` (matching the canonical "
     "wire shape)."},
    {"to_json", method<FileReportRecord, report_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the file report as a canonical JSON string."},
    {"__reduce__", method<FileReportRecord, report_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `LintFileReport(file, "
     "diagnostics_list)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot REPORT_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("LintFileReport(file, diagnostics)\n--\n\n"
                                  "A per-file findings group from [`LintResult::files`].\n\n"
                                  "Holds the file path and a typed list of findings.")},
    {Py_tp_new, reinterpret_cast<void*>(report_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<FileReportRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<FileReportRecord, report_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_instances<FileReportRecord>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, REPORT_GETTERS},
    {Py_tp_methods, REPORT_METHODS},
    {0, nullptr},
};

PyType_Spec REPORT_SPEC{"zuvlang.LintFileReport", sizeof(Instance<FileReportRecord>), 0,
                        CLASS_FLAGS, REPORT_SLOTS};
OnceCell report_cell;

}  // namespace

// Each call returns a new reference, which callers wrap in a PyRef. The OnceCell makes sure the
// type is created only once.
PyObject* lint_result_type() {
    return lint_cell.get([] { return create_class_type(LINT_SPEC, "LintResult"); });
}

PyObject* lint_file_report_type() {
    return report_cell.get([] { return create_class_type(REPORT_SPEC, "LintFileReport"); });
}

// Stores the canonical value without escape_report. Only values passed in through LintResult(...)
// are escaped.
PyRef new_lint_result(json::Value canonical) {
    PyRef type(lint_result_type());
    if (!type) return {};
    return make_instance(type.get(), LintRecord{std::move(canonical)});
}

// The records are moved in as they are, with no escaping and no iterable conversion, unlike
// report_new.
PyRef new_lint_file_report(std::string file, std::vector<DiagnosticRecord> diagnostics) {
    PyRef type(lint_file_report_type());
    if (!type) return {};
    return make_instance(type.get(), FileReportRecord{std::move(file), std::move(diagnostics)});
}

}  // namespace zuv::py
