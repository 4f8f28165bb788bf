// `ZuvError`, the binding's internal-fault exception and the mapping of core
// errors onto them.

#include "errors.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "classes.hpp"
#include "display.hpp"
#include "platform/unicode.hpp"
#include "text_forms.hpp"

namespace zuv::py {
namespace {

constexpr const char* ZUV_ERROR_DOC =
    "Raised for every ZUV compilation failure.\n\n"
    "Carries structured attributes: `code` (str), `message` (str), `help` (str | None),\n"
    "and `span` (Span | None). `str(err) == err.message`.";

constexpr const char* INTERNAL_FAULT_DOC =
    "An internal fault of the zuvlang binding layer (a bug, not a template error).";

OnceCell zuv_error_cell;
OnceCell internal_fault_cell;

PyObject* internal_fault_type() {
    return internal_fault_cell.get([]() -> PyObject* {
        return PyErr_NewExceptionWithDoc("_zuvlang.InternalFault", INTERNAL_FAULT_DOC,
                                         PyExc_BaseException, nullptr);
    });
}

// Sets one attribute of a fresh exception. A failure is dropped (the
// attribute stays unset) and its pending error cleared, so the exception is
// still handed on and later calls do not run with a stray error.
void set_attribute(PyObject* exception, const char* name, PyRef value) {
    if (!value) {
        PyErr_Clear();
        return;
    }
    if (PyObject_SetAttrString(exception, name, value.get()) < 0) PyErr_Clear();
}

PyRef none() { return PyRef::borrow(Py_None); }

// Builds the instance from its message, then sets the four attributes in
// their order.
PyRef build_error(std::string_view code, std::string_view message, PyRef help, PyRef span) {
    PyRef type(zuv_error_type());
    if (!type) return {};
    PyRef text(new_str(message));
    if (!text) return {};
    PyRef exception(PyObject_CallFunctionObjArgs(type.get(), text.get(), nullptr));
    if (!exception) return {};
    set_attribute(exception.get(), "code", PyRef(new_str(code)));
    set_attribute(exception.get(), "message", std::move(text));
    set_attribute(exception.get(), "help", std::move(help));
    set_attribute(exception.get(), "span", std::move(span));
    return exception;
}

// The span's source, or null when the error names none.
const SourceText* located_source(const CompileError& error) noexcept {
    if (!kind_has_span(error.kind) || !error.span) return nullptr;
    return error.span->source.get();
}

// The line and column of the error's span, when it has its source.
std::optional<LineColumn> position_of(const CompileError& error) {
    const SourceText* source = located_source(error);
    if (source == nullptr) return std::nullopt;
    return line_column_at(source->text, error.span->offset);
}

PyRef span_of(const CompileError& error, const std::optional<LineColumn>& position) {
    if (!kind_has_span(error.kind) || !error.span) return none();
    SpanRecord record{error.span->offset, error.span->length, std::nullopt, std::nullopt};
    if (position) {
        record.line = position->line;
        record.column = position->column;
    }
    PyRef span = new_span(record);
    if (!span) {
        PyErr_Clear();  // a span that cannot be built is left out
        return none();
    }
    return span;
}

// "in {source}, line {}, column {}" for an error whose span lies in another
// module than the entry, else nothing. The name is the span's display name,
// which is escaped for display already.
std::optional<std::string> location_note(const CompileError& error,
                                         const std::optional<LineColumn>& position) {
    const SourceText* source = located_source(error);
    if (source == nullptr || !error.outside_entry) return std::nullopt;
    std::string note = "in " + source->name;
    if (position) {
        note += ", line " + std::to_string(position->line) + ", column " +
                std::to_string(position->column);
    }
    return note;
}

// Adds a note as `add_note` does. Exceptions have no `add_note` before Python
// 3.11, and then nothing is added; a failure is dropped, as for attributes.
void add_note(PyObject* exception, std::string_view text) {
    PyRef method(PyObject_GetAttrString(exception, "add_note"));
    PyRef note(method ? new_str(text) : nullptr);
    PyRef added(note ? PyObject_CallFunctionObjArgs(method.get(), note.get(), nullptr) : nullptr);
    if (!added) PyErr_Clear();
}

PyRef help_of(const CompileError& error) {
    std::optional<std::string> help = error_help(error);
    if (!help) return none();
    return PyRef(new_str(escape_for_display(std::move(*help))));
}

}  // namespace

PyObject* new_str(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* new_str(std::u16string_view units) {
    int order = std::endian::native == std::endian::little ? -1 : 1;  // no BOM is taken off
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units.data()),
                                 static_cast<Py_ssize_t>(units.size() * sizeof(char16_t)),
                                 nullptr, &order);
}

PyObject* zuv_error_type() {
    PyObject* type = zuv_error_cell.get([]() -> PyObject* {
        return PyErr_NewExceptionWithDoc("_zuvlang.ZuvError", ZUV_ERROR_DOC, nullptr, nullptr);
    });
    if (type == nullptr) {
        PyErr_Clear();
        raise_internal_fault("Failed to initialize new exception type.");
    }
    return type;
}

PyRef make_error(std::string_view code, std::string_view message) {
    return build_error(code, message, none(), none());
}

PyRef invalid_options_error(std::string_view message) {
    return make_error("zuv::invalid_options", message);
}

PyRef resource_limit_error(std::string_view message) {
    return make_error("zuv::resource_limit", message);
}

PyRef module_count_error(std::size_t count) {
    return resource_limit_error("modules exceeds maximum module count of 256 (" +
                                std::to_string(count) + " provided)");
}

PyRef internal_error() { return make_error("zuv::internal", "internal compiler error"); }

PyRef core_error_to_exception(const CompileError& error) {
    std::string message = escape_for_display(error_message(error));
    PyRef help = help_of(error);
    const std::optional<LineColumn> position = position_of(error);
    PyRef span = span_of(error, position);
    PyRef exception =
        build_error(error_code(error.kind), message, std::move(help), std::move(span));
    if (exception) {
        if (auto note = location_note(error, position)) {
            add_note(exception.get(), *note);
        }
    }
    return exception;
}

std::nullptr_t raise(PyRef exception) {
    if (exception) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    }
    return nullptr;
}

void raise_internal_fault(std::string_view text) {
    PyRef type(internal_fault_type());
    if (!type) {
        PyErr_Clear();
        type = PyRef::borrow(PyExc_SystemError);
    }
    PyRef message(new_str(text));
    if (!message) return;
    PyErr_SetObject(type.get(), message.get());
}

}  // namespace zuv::py
