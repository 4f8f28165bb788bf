// The three small record classes: `Span`, `Message` and `LintDiagnostic`.

#include <array>
#include <string>

#include "binder.hpp"
#include "class_machinery.hpp"
#include "classes.hpp"
#include "pyjson.hpp"
#include "text_forms.hpp"

namespace zuv::py {
namespace {

// Gives None for an absent value, else a Python int built from the full unsigned 64-bit value, so
// a stored 18446744073709551615 comes back as that number rather than as a negative one.
PyObject* optional_u64(const std::optional<std::uint64_t>& value) {
    if (!value) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*value);
}

// Only an absent string gives None; a present but empty string still goes through `new_str`, so
// `""` and None stay distinct for `help`.
PyObject* optional_str(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    return new_str(*text);
}

// Text used by `span_repr`: the decimal digits, or "None" so the repr reads like a constructor
// call.
std::string optional_number(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("None");
}

// Absent becomes JSON null and present becomes an unsigned integer, keeping the whole 64-bit range
// in `span_json`.
json::Value optional_json(const std::optional<std::uint64_t>& value) {
    return value ? json::Value::unsigned_integer(*value) : json::Value::null();
}

// ---- Span ---------------------------------------------------------------

constexpr std::array SPAN_PARAMS{
    Param{"offset", true}, Param{"length", true}, Param{"line"}, Param{"column"}};
// Only `offset` and `length` carry the `true` flag; `line` and `column` may be left out, as the
// docstring's `line=None, column=None` shows. This order is the positional order, the index order
// of `bound` in `span_new`, and the order of the tuple `span_reduce` packs.
constexpr Signature SPAN_SIGNATURE{"Span.__new__()", SPAN_PARAMS};

// Every key present, null for an absent line or column (unlike the span
// inside a diagnostic object).
json::Value span_json(const SpanRecord& span) {
    // Keys are put in byte order (column, length, line, offset), the same order
    // `diagnostic_to_json` uses for its span fields.
    json::Object members;
    members.emplace("column", optional_json(span.column));
    members.emplace("length", json::Value::unsigned_integer(span.length));
    members.emplace("line", optional_json(span.line));
    members.emplace("offset", json::Value::unsigned_integer(span.offset));
    return json::Value::object(std::move(members));
}

// Binds positional and keyword arguments into `bound` by parameter position, then converts them in
// parameter order. The `||` chain stops at the first failure, so that argument is the one reported
// and the later ones are never looked at. On success the record is copied into a new instance of
// the `type` handed to `tp_new`.
PyObject* span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        // Zero-initialised so an omitted optional argument stays null, and the optional converters
        // then see "absent".
        std::array<PyObject*, SPAN_PARAMS.size()> bound{};
        if (!bind_tuple(SPAN_SIGNATURE, args, kwargs, bound)) return nullptr;
        SpanRecord span;
        if (!convert_u64(bound[0], "offset", span.offset) ||
            !convert_u64(bound[1], "length", span.length) ||
            !convert_optional_u64(bound[2], "line", span.line) ||
            !convert_optional_u64(bound[3], "column", span.column)) {
            return nullptr;
        }
        // `release` hands the new reference over as `tp_new`'s result, so the PyRef does not drop
        // it on return.
        return make_instance(reinterpret_cast<PyObject*>(type), span).release();
    });
}

// Each access builds a fresh Python object from the stored record. `SPAN_GETTERS` gives no setter
// for any of them, so the attributes are read-only.
PyObject* span_offset(const SpanRecord& span) { return PyLong_FromUnsignedLongLong(span.offset); }
PyObject* span_length(const SpanRecord& span) { return PyLong_FromUnsignedLongLong(span.length); }
PyObject* span_line(const SpanRecord& span) { return optional_u64(span.line); }
PyObject* span_column(const SpanRecord& span) { return optional_u64(span.column); }

// Built from the same `span_json` as `to_json`, so the dict always has all four keys, with None
// where line or column is absent.
PyObject* span_to_dict(PyObject*, const SpanRecord& span) {
    return json_to_python(span_json(span)).release();
}
PyObject* span_to_json(PyObject*, const SpanRecord& span) { return json_text(span_json(span)); }

// All four items are built before a single null check; the PyRefs release whichever ones did
// succeed. The tuple follows `SPAN_PARAMS` order, so unpickling calls `Span(offset, length, line,
// column)`, and `PyTuple_Pack` takes its own references to the items.
PyObject* span_reduce(PyObject* self, const SpanRecord& span) {
    PyRef offset(PyLong_FromUnsignedLongLong(span.offset));
    PyRef length(PyLong_FromUnsignedLongLong(span.length));
    PyRef line(optional_u64(span.line));
    PyRef column(optional_u64(span.column));
    if (!offset || !length || !line || !column) return nullptr;
    return reduce_pair(self, PyRef(PyTuple_Pack(4, offset.get(), length.get(), line.get(),
                                                column.get())));
}

PyObject* span_repr(const SpanRecord& span) {
    std::string text = "Span(offset=" + std::to_string(span.offset) +
                       ", length=" + std::to_string(span.length) +
                       ", line=" + optional_number(span.line) +
                       ", column=" + optional_number(span.column) + ")";
    return new_str(text);
}

// The all-null entry ends the table, as CPython requires.
PyGetSetDef SPAN_GETTERS[] = {
    {"offset", getter<SpanRecord, span_offset>, nullptr, nullptr, nullptr},
    {"length", getter<SpanRecord, span_length>, nullptr, nullptr, nullptr},
    {"line", getter<SpanRecord, span_line>, nullptr, nullptr, nullptr},
    {"column", getter<SpanRecord, span_column>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef SPAN_METHODS[] = {
    {"to_dict", method<SpanRecord, span_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the span as a plain `dict` (`offset`, `length`, `line`, "
     "`column`)."},
    {"to_json", method<SpanRecord, span_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the span as a canonical JSON string."},
    {"__reduce__", method<SpanRecord, span_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `Span(offset, length, line, column)`."},
    {nullptr, nullptr, 0, nullptr},
};

// `PyObject_HashNotImplemented` makes instances unhashable, since equality comes from
// `compare_instances`. The `--` line in the doc gives the text signature.
PyType_Slot SPAN_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Span(offset, length, line=None, column=None)\n--\n\n"
                    "A source span attached to an [`ZuvError`].\n\n"
                    "`offset` and `length` are byte offsets into the source; `line` is 1-based "
                    "and\n`column` is the 1-based character (Unicode scalar) position, or "
                    "`None` when\nunresolved. All values are Python ints, without truncation.")},
    {Py_tp_new, reinterpret_cast<void*>(span_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<SpanRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<SpanRecord, span_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_instances<SpanRecord>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, SPAN_GETTERS},
    {Py_tp_methods, SPAN_METHODS},
    {0, nullptr},
};

// Basic size is that of `Instance<SpanRecord>`, with item size 0. The type is only created when
// `span_type` first runs.
PyType_Spec SPAN_SPEC{"zuvlang.Span", sizeof(Instance<SpanRecord>), 0, CLASS_FLAGS, SPAN_SLOTS};
// Holds the Span type once it has been made, for the rest of the process.
OnceCell span_cell;

// ---- Message ------------------------------------------------------------

struct MessageRecord {
    // Role text, taken unchecked from a Python str or from `new_message`.
    std::string role;
    std::string content;
    // The defaulted equality compares `role` and then `content`, member by member.
    bool operator==(const MessageRecord&) const = default;
};

// Both parameters are required; `message_reduce` packs them in this same order.
constexpr std::array MESSAGE_PARAMS{Param{"role", true}, Param{"content", true}};
constexpr Signature MESSAGE_SIGNATURE{"Message.__new__()", MESSAGE_PARAMS};

// Keys go in byte order, so `content` comes before `role`.
json::Value message_json(const MessageRecord& message) {
    json::Object members;
    members.emplace("content", json::Value::string(message.content));
    members.emplace("role", json::Value::string(message.role));
    return json::Value::object(std::move(members));
}

// Converts `role` before `content`, so a bad `role` is the one reported. The record is then moved
// into the new instance.
PyObject* message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        std::array<PyObject*, MESSAGE_PARAMS.size()> bound{};
        if (!bind_tuple(MESSAGE_SIGNATURE, args, kwargs, bound)) return nullptr;
        MessageRecord message;
        if (!convert_string(bound[0], "role", message.role) ||
            !convert_string(bound[1], "content", message.content)) {
            return nullptr;
        }
        return make_instance(reinterpret_cast<PyObject*>(type), std::move(message)).release();
    });
}

// Each access makes a new str from the stored text.
PyObject* message_role(const MessageRecord& message) { return new_str(message.role); }
PyObject* message_content(const MessageRecord& message) { return new_str(message.content); }

PyObject* message_to_dict(PyObject*, const MessageRecord& message) {
    return json_to_python(message_json(message)).release();
}
PyObject* message_to_json(PyObject*, const MessageRecord& message) {
    return json_text(message_json(message));
}

// The tuple (role, content) matches `MESSAGE_PARAMS`, so `Message(role, content)` rebuilds an
// equal record.
PyObject* message_reduce(PyObject* self, const MessageRecord& message) {
    PyRef role(new_str(message.role));
    PyRef content(new_str(message.content));
    if (!role || !content) return nullptr;
    return reduce_pair(self, PyRef(PyTuple_Pack(2, role.get(), content.get())));
}

// The text goes through `debug_quote`, not Python's repr.
PyObject* message_repr(const MessageRecord& message) {
    return new_str("Message(role=" + debug_quote(message.role) +
                   ", content=" + debug_quote(message.content) + ")");
}

PyGetSetDef MESSAGE_GETTERS[] = {
    {"role", getter<MessageRecord, message_role>, nullptr, nullptr, nullptr},
    {"content", getter<MessageRecord, message_content>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef MESSAGE_METHODS[] = {
    {"to_dict", method<MessageRecord, message_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the message as a plain `dict` (`role`, `content`)."},
    {"to_json", method<MessageRecord, message_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the message as a canonical JSON string."},
    {"__reduce__", method<MessageRecord, message_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `Message(role, content)`."},
    {nullptr, nullptr, 0, nullptr},
};

// The same slot pattern as Span: no hash, equality by record, and read-only getters.
PyType_Slot MESSAGE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Message(role, content)\n--\n\n"
                    "A single chat message produced by a `@message`-bearing template.")},
    {Py_tp_new, reinterpret_cast<void*>(message_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<MessageRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<MessageRecord, message_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_instances<MessageRecord>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, MESSAGE_GETTERS},
    {Py_tp_methods, MESSAGE_METHODS},
    {0, nullptr},
};

// Created lazily through `message_cell` by `message_type`.
PyType_Spec MESSAGE_SPEC{"zuvlang.Message", sizeof(Instance<MessageRecord>), 0, CLASS_FLAGS,
                         MESSAGE_SLOTS};
OnceCell message_cell;

// ---- LintDiagnostic -----------------------------------------------------

constexpr std::array DIAGNOSTIC_PARAMS{
    Param{"rule", true}, Param{"severity", true}, Param{"message", true}, Param{"help"},
    Param{"fixable"},    Param{"span"},           Param{"fix_edits_json"}};
// `rule`, `severity` and `message` are required; the other four may be omitted. The order is the
// one `diagnostic_reduce` packs, with `fix_edits_json` last taking JSON text, not a list.
constexpr Signature DIAGNOSTIC_SIGNATURE{"LintDiagnostic.__new__()", DIAGNOSTIC_PARAMS};

// Nesting accepted in `fix_edits_json`, the outer array counted as the first
// level: deeper text is refused rather than recursed into.
constexpr std::size_t MAX_FIX_EDITS_DEPTH = 127;

// `out` is reset first so no earlier span survives. A null (omitted) argument or None means no
// span. Only an object whose exact type is Span is accepted, because `span_record` compares types,
// and its record is copied. Anything else, a Span subclass included, raises a mismatch noted
// against `span`.
bool convert_span_arg(PyObject* object, std::optional<SpanRecord>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    if (const SpanRecord* span = span_record(object)) {
        out = *span;
        return true;
    }
    raise_type_mismatch(object, "Span");
    add_param_note("span");
    return false;
}

// Every failure of `fix_edits_json` comes out as a ValueError with the same prefix, whether the
// text fails to parse or is not an array.
void raise_fix_edits_error(const std::string& description) {
    PyErr_SetString(PyExc_ValueError, ("fix_edits_json is not valid JSON: " + description).c_str());
}

// The argument is first read as optional text; omitted or None leaves `out` empty and succeeds.
// The text is then parsed under the depth cap, and only the top-level value is required to be an
// array; its elements are kept as parsed.
bool parse_fix_edits(PyObject* object, std::optional<json::Array>& out) {
    std::optional<std::string> text;
    if (!convert_optional_string(object, "fix_edits_json", text)) return false;
    out.reset();
    if (!text) return true;
    // With the cap at 127, an outer array holding 126 levels of nested arrays parses, and one more
    // level is refused as a parse error.
    auto parsed = json::parse(*text, MAX_FIX_EDITS_DEPTH);
    if (!parsed) {
        raise_fix_edits_error(parsed.error().message + " at line " +
                              std::to_string(parsed.error().line) + " column " +
                              std::to_string(parsed.error().column));
        return false;
    }
    if (!parsed->is_array()) {
        // For example, the text `{}` fails with "expected an array of fix edits, got " followed by
        // the kind name of an object.
        raise_fix_edits_error("expected an array of fix edits, got " +
                              std::string(json::kind_name(parsed->kind())));
        return false;
    }
    out = parsed->as_array();
    return true;
}

// Arguments are converted in parameter order, and the first failure ends construction with null.
// `fix_edits_json` is checked last, so its JSON errors appear only when every other argument is
// valid.
PyObject* diagnostic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        std::array<PyObject*, DIAGNOSTIC_PARAMS.size()> bound{};
        if (!bind_tuple(DIAGNOSTIC_SIGNATURE, args, kwargs, bound)) return nullptr;
        DiagnosticRecord record;
        if (!convert_string(bound[0], "rule", record.rule) ||
            !convert_string(bound[1], "severity", record.severity) ||
            !convert_string(bound[2], "message", record.message) ||
            !convert_optional_string(bound[3], "help", record.help) ||
            !convert_flag(bound[4], "fixable", record.fixable) ||
            !convert_span_arg(bound[5], record.span) ||
            !parse_fix_edits(bound[6], record.fix_edits)) {
            return nullptr;
        }
        return make_instance(reinterpret_cast<PyObject*>(type), std::move(record)).release();
    });
}

PyObject* diagnostic_rule(const DiagnosticRecord& record) { return new_str(record.rule); }
PyObject* diagnostic_severity(const DiagnosticRecord& record) { return new_str(record.severity); }
PyObject* diagnostic_message(const DiagnosticRecord& record) { return new_str(record.message); }
PyObject* diagnostic_help(const DiagnosticRecord& record) { return optional_str(record.help); }
// Gives a Python bool, not an int.
PyObject* diagnostic_fixable(const DiagnosticRecord& record) {
    return PyBool_FromLong(record.fixable ? 1 : 0);
}

// Builds a Span through `new_span` from a copy of the stored span on each access; an absent span
// gives None.
PyObject* diagnostic_span(const DiagnosticRecord& record) {
    if (!record.span) Py_RETURN_NONE;
    return new_span(*record.span).release();
}

// An absent array gives None, while a stored empty array (text `[]`) gives an empty list. The
// stored array is copied into a new value before it is converted.
PyObject* diagnostic_fix_edits(const DiagnosticRecord& record) {
    if (!record.fix_edits) Py_RETURN_NONE;
    return json_to_python(json::Value::array(*record.fix_edits)).release();
}

// Goes through `diagnostic_to_json`, so line and column are left out of the nested span when
// absent, unlike `Span.to_dict`, which writes None.
PyObject* diagnostic_to_dict(PyObject*, const DiagnosticRecord& record) {
    return json_to_python(diagnostic_to_json(record)).release();
}
PyObject* diagnostic_to_json_text(PyObject*, const DiagnosticRecord& record) {
    return json_text(diagnostic_to_json(record));
}

// All seven items are built before one null check. The edits go back out as JSON text, because the
// constructor takes `fix_edits_json`; the span comes from the same code as the `span` attribute.
PyObject* diagnostic_reduce(PyObject* self, const DiagnosticRecord& record) {
    PyRef rule(new_str(record.rule));
    PyRef severity(new_str(record.severity));
    PyRef message(new_str(record.message));
    PyRef help(optional_str(record.help));
    PyRef fixable(PyBool_FromLong(record.fixable ? 1 : 0));
    PyRef span(diagnostic_span(record));
    // `borrow(...).release()` yields a new reference to None, so `edits` owns one reference in
    // either branch.
    PyRef edits(record.fix_edits ? json_text(json::Value::array(*record.fix_edits))
                                 : PyRef::borrow(Py_None).release());
    if (!rule || !severity || !message || !help || !fixable || !span || !edits) return nullptr;
    return reduce_pair(self, PyRef(PyTuple_Pack(7, rule.get(), severity.get(), message.get(),
                                                help.get(), fixable.get(), span.get(),
                                                edits.get())));
}

// Shows only rule, severity, message and fixable, with fixable written as lowercase `true` or
// `false`, not as Python's True or False.
PyObject* diagnostic_repr(const DiagnosticRecord& record) {
    return new_str("LintDiagnostic(rule=" + debug_quote(record.rule) +
                   ", severity=" + debug_quote(record.severity) +
                   ", message=" + debug_quote(record.message) +
                   ", fixable=" + (record.fixable ? "true" : "false") + ")");
}

// As with the other classes, there are no setters, so every attribute is read-only.
PyGetSetDef DIAGNOSTIC_GETTERS[] = {
    {"rule", getter<DiagnosticRecord, diagnostic_rule>, nullptr, nullptr, nullptr},
    {"severity", getter<DiagnosticRecord, diagnostic_severity>, nullptr, nullptr, nullptr},
    {"message", getter<DiagnosticRecord, diagnostic_message>, nullptr, nullptr, nullptr},
    {"help", getter<DiagnosticRecord, diagnostic_help>, nullptr, nullptr, nullptr},
    {"fixable", getter<DiagnosticRecord, diagnostic_fixable>, nullptr, nullptr, nullptr},
    {"span", getter<DiagnosticRecord, diagnostic_span>, nullptr, nullptr, nullptr},
    {"fix_edits", getter<DiagnosticRecord, diagnostic_fix_edits>, nullptr,
     "The byte-range replacement edits the fix engine would apply, or `None`.\n\n"
     "Each edit is a `dict` with `start` and `end` (byte offsets into the source) and\n"
     "`new_text` (the replacement text).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef DIAGNOSTIC_METHODS[] = {
    {"to_dict", method<DiagnosticRecord, diagnostic_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the diagnostic as a plain `dict`.\n\n"
     "`help` and `span` are `None` when the rule gives none."},
    {"to_json", method<DiagnosticRecord, diagnostic_to_json_text>, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the diagnostic as a canonical JSON string."},
    {"__reduce__", method<DiagnosticRecord, diagnostic_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `LintDiagnostic(rule, severity, "
     "message, help, fixable, span, fix_edits_json)`."},
    {nullptr, nullptr, 0, nullptr},
};

// The same pattern as the other two classes: unhashable, with equality through
// `compare_instances`.
PyType_Slot DIAGNOSTIC_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "LintDiagnostic(rule, severity, message, help=None, fixable=False, span=None, "
         "fix_edits_json=None)\n--\n\n"
         "A single lint finding within a [`LintFileReport`].\n\n"
         "Maps to the canonical wire-format diagnostic object with `rule`, `severity`,\n"
         "`message`, `help`, `fixable`, `span` and `fix_edits`. `help`, `span` and\n"
         "`fix_edits` are always present as attributes: `None` when the rule gives no\n"
         "hint, no span or no fix edits, and JSON `null` (not absent keys) in the wire\n"
         "format.")},
    {Py_tp_new, reinterpret_cast<void*>(diagnostic_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<DiagnosticRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<DiagnosticRecord, diagnostic_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_instances<DiagnosticRecord>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, DIAGNOSTIC_GETTERS},
    {Py_tp_methods, DIAGNOSTIC_METHODS},
    {0, nullptr},
};

// Created lazily through `diagnostic_cell` by `lint_diagnostic_type`.
PyType_Spec DIAGNOSTIC_SPEC{"zuvlang.LintDiagnostic", sizeof(Instance<DiagnosticRecord>), 0,
                            CLASS_FLAGS, DIAGNOSTIC_SLOTS};
OnceCell diagnostic_cell;

// Takes over `type`, the new reference that the type accessors return, and drops it. If the type
// could not be made, the pending error is cleared and the answer is false, so the callers report
// "not an instance" instead of failing. The check is exact type identity, so subclass instances do
// not match.
bool is_instance_of(PyObject* object, PyObject* type) {
    bool same = type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(object)) == type;
    Py_XDECREF(type);
    if (type == nullptr) PyErr_Clear();
    return same;
}

}  // namespace

// The first call makes the type through the cell; every call returns a new reference or null.
PyObject* span_type() {
    return span_cell.get([] { return create_class_type(SPAN_SPEC, "Span"); });
}

PyObject* message_type() {
    return message_cell.get([] { return create_class_type(MESSAGE_SPEC, "Message"); });
}

PyObject* lint_diagnostic_type() {
    return diagnostic_cell.get([] { return create_class_type(DIAGNOSTIC_SPEC, "LintDiagnostic"); });
}

// Holds the type reference only for the `make_instance` call. If the type cannot be made, this
// returns an empty PyRef, with the error from `create_class_type` left pending by the cell.
PyRef new_span(const SpanRecord& span) {
    PyRef type(span_type());
    if (!type) return {};
    return make_instance(type.get(), span);
}

// The strings are taken by value and moved into the record, so callers can hand theirs over
// without copying.
PyRef new_message(std::string role, std::string content) {
    PyRef type(message_type());
    if (!type) return {};
    return make_instance(type.get(), MessageRecord{std::move(role), std::move(content)});
}

PyRef new_lint_diagnostic(DiagnosticRecord record) {
    PyRef type(lint_diagnostic_type());
    if (!type) return {};
    return make_instance(type.get(), std::move(record));
}

// Returns null for anything that is not exactly a LintDiagnostic, including when the type cannot
// be created.
const DiagnosticRecord* diagnostic_record(PyObject* object) {
    if (!is_instance_of(object, lint_diagnostic_type())) return nullptr;
    return &record_of<DiagnosticRecord>(object);
}

const SpanRecord* span_record(PyObject* object) {
    if (!is_instance_of(object, span_type())) return nullptr;
    return &record_of<SpanRecord>(object);
}

json::Value diagnostic_to_json(const DiagnosticRecord& record) {
    json::Object members;
    members.emplace("fix_edits", record.fix_edits ? json::Value::array(*record.fix_edits)
                                                  : json::Value::null());
    members.emplace("fixable", json::Value::boolean(record.fixable));
    members.emplace("help", record.help ? json::Value::string(*record.help) : json::Value::null());
    members.emplace("message", json::Value::string(record.message));
    members.emplace("rule", json::Value::string(record.rule));
    members.emplace("severity", json::Value::string(record.severity));
    json::Value span;
    if (record.span) {
        json::Object fields;
        const SpanRecord& at = *record.span;
        if (at.column) fields.emplace("column", json::Value::unsigned_integer(*at.column));
        fields.emplace("length", json::Value::unsigned_integer(at.length));
        if (at.line) fields.emplace("line", json::Value::unsigned_integer(*at.line));
        fields.emplace("offset", json::Value::unsigned_integer(at.offset));
        span = json::Value::object(std::move(fields));
    }
    members.emplace("span", std::move(span));
    return json::Value::object(std::move(members));
}

}  // namespace zuv::py
