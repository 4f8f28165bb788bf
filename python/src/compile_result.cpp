// `CompileResult` (the fields of a compile output, or a canonical
// compile-result value given to its constructor) and `CheckResult` (a list
// of warning texts).

#include <array>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binder.hpp"
#include "class_machinery.hpp"
#include "classes.hpp"
#include "core_run.hpp"
#include "pyjson.hpp"
#include "text_forms.hpp"

namespace zuv::py {
namespace {

// ---- CompileResult ------------------------------------------------------

// A result made by a compile holds its fields; one made by
// `CompileResult(canonical)` holds the value it was given, which may be any
// JSON value and reads back unchanged. Both answer to one set of readers,
// and equality is wire equality across the two forms.
struct CompileRecord {
    // The alternative held decides how every reader below answers. `fields_of` is non-null only
    // for the `CompileFields` alternative, and each reader branches on it before falling back to
    // looking up members of the given value.
    std::variant<CompileFields, json::Value> form;
    // The `str` of the output: made with the result when the core run readied
    // its UTF-16 units, else on the first `.output`; kept.
    mutable PyRef output_str;
};

// One parameter, `required` set and neither positional-only nor keyword-only, so
// `CompileResult(x)` and `CompileResult(canonical=x)` both bind, and omitting it fails in the
// binder with a `TypeError`.
constexpr std::array COMPILE_PARAMS{Param{"canonical", true}};
constexpr Signature COMPILE_SIGNATURE{"CompileResult.__new__()", COMPILE_PARAMS};

// Points into `value`, so the pointer is only good while that value lives. It gives null both for
// a missing key and for a member that is not a string, so `{"output": 5}` reads back as no output.
const std::string* member_text(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// Like `member_text`, null for a missing member and for one that is not an array.
const json::Array* member_array(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member && member->is_array() ? &member->as_array() : nullptr;
}

// The string elements of an array member, others skipped.
std::vector<std::string> member_texts(const json::Value& value, std::string_view key) {
    // Copies, so the caller owns the result. For example `["a", 1, "b"]` gives `["a", "b"]`, and a
    // missing or non-array member gives an empty vector.
    std::vector<std::string> texts;
    if (const json::Array* elements = member_array(value, key)) {
        for (const json::Value& element : *elements) {
            if (element.is_string()) texts.push_back(element.as_string());
        }
    }
    return texts;
}

const CompileFields* fields_of(const CompileRecord& record) {
    return std::get_if<CompileFields>(&record.form);
}

// The value given to the constructor; only for a record without fields.
const json::Value& given_value(const CompileRecord& record) {
    // `std::get` throws `std::bad_variant_access` when the record holds fields, so every caller
    // checks `fields_of` first.
    return std::get<json::Value>(record.form);
}

// The canonical value: built from the fields, or the value as given.
json::Value canonical_of(const CompileRecord& record) {
    // Returns by value, so for a fields record the canonical value is built anew on each call
    // (each `to_json`, `to_dict`, pickle or mixed-form comparison).
    if (const CompileFields* fields = fields_of(record)) return canonical_compile_value(*fields);
    return given_value(record);
}

// Two fields records compare field by field. Any comparison involving a given value falls back to
// canonical values, so a result rebuilt from its own `__reduce__` value equals the original. The
// cached `output_str` never takes part.
bool operator==(const CompileRecord& left, const CompileRecord& right) {
    const CompileFields* left_fields = fields_of(left);
    const CompileFields* right_fields = fields_of(right);
    if (left_fields && right_fields) return *left_fields == *right_fields;
    return canonical_of(left) == canonical_of(right);
}

// For a given value only a `"kind"` member equal to the string `"messages"` counts; a missing,
// non-string or other kind is treated as Markdown here and in the repr.
bool is_messages(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) {
        return fields->body.kind() == OutputKind::Messages;
    }
    const std::string* kind = member_text(given_value(record), "kind");
    return kind && *kind == "messages";
}

// The Markdown text, or null when there is none.
const std::string* output_of(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) {
        // A fields body holding its Markdown as `std::string` gives that text; a messages body
        // gives null, which `.output` turns into `None`.
        return std::get_if<std::string>(&fields->body);
    }
    return member_text(given_value(record), "output");
}

// Both branches return a copy; `compile_warnings` avoids this copy for fields by reading them
// directly.
std::vector<std::string> warnings_of(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) return fields->warnings;
    return member_texts(given_value(record), "warnings");
}

std::vector<std::string> dependencies_of(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) return fields->dependencies;
    return member_texts(given_value(record), "dependencies");
}

// For a given value, `find` returns the `"sourceMap"` member whatever its type, so a present
// member of any kind counts as a map here and in the repr.
const json::Value* source_map_of(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) {
        return fields->source_map ? &*fields->source_map : nullptr;
    }
    return given_value(record).find("sourceMap");
}

// `PyList_SetItem` steals each new `str`. On a failure part-way, the list is dropped by `PyRef`
// with its unfilled slots still null, and null is returned with the error pending.
PyObject* text_list(const std::vector<std::string>& texts) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* text = new_str(texts[i]);
        if (text == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
}

// The constructor only accepts a value `python_to_json` can convert. An exception raised by Python
// code during conversion (`Raised`) passes through unchanged; any other refusal becomes an
// invalid-options error prefixed "invalid CompileResult state: ".
PyObject* compile_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        // Zero-initialised, so a slot the binder leaves unset stays null; because the one
        // parameter is required, the binder fails before `bound[0]` could be null.
        std::array<PyObject*, COMPILE_PARAMS.size()> bound{};
        if (!bind_tuple(COMPILE_SIGNATURE, args, kwargs, bound)) return nullptr;
        auto value = python_to_json(bound[0]);
        if (!value) {
            if (value.error().kind == ToJsonError::Kind::Raised) return nullptr;
            return raise(invalid_options_error("invalid CompileResult state: " +
                                               value.error().description));
        }
        // The record starts with an empty `output_str`, so a constructed result makes its `str`
        // lazily on the first `.output`.
        return make_instance(reinterpret_cast<PyObject*>(type),
                             CompileRecord{std::move(*value), {}})
            .release();
    });
}

// A fields record always answers "messages" or "markdown". A given value's kind is returned
// verbatim: `{"kind": "html"}` reads "html", and a missing or non-string kind reads as the empty
// string.
std::string kind_text(const CompileRecord& record) {
    if (fields_of(record)) return is_messages(record) ? "messages" : "markdown";
    const std::string* kind = member_text(given_value(record), "kind");
    return kind ? *kind : std::string();
}

PyObject* compile_kind(const CompileRecord& record) { return new_str(kind_text(record)); }

// The record is const but `output_str` is mutable, so the first read stores the `str` and later
// reads return new references to that same object. A missing output returns `None` without
// caching, so it is looked up again on each read.
PyObject* compile_output(const CompileRecord& record) {
    if (!record.output_str) {
        const std::string* output = output_of(record);
        if (output == nullptr) Py_RETURN_NONE;
        // If `new_str` fails, `output_str` is left null, so the next read tries again instead of
        // keeping a failed state.
        record.output_str = PyRef(new_str(*output));
        if (!record.output_str) return nullptr;
    }
    return Py_NewRef(record.output_str.get());
}

// Messages are built afresh on each read, never cached. Given-value elements lacking a string
// `"role"` or `"content"` get an empty string there; for example `{"role": "user"}` yields a
// message with empty content.
PyObject* compile_messages(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) {
        const auto* messages = std::get_if<std::vector<Message>>(&fields->body);
        if (messages == nullptr) Py_RETURN_NONE;
        PyRef list(PyList_New(static_cast<Py_ssize_t>(messages->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < messages->size(); ++i) {
            PyRef message = new_message((*messages)[i].role, (*messages)[i].content);
            if (!message) return nullptr;
            // `PyList_SetItem` steals the reference, hence `release()`; a failed message leaves
            // the partly filled list to `PyRef`.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), message.release());
        }
        return list.release();
    }
    const json::Array* elements = member_array(given_value(record), "messages");
    if (elements == nullptr) Py_RETURN_NONE;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(elements->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < elements->size(); ++i) {
        const std::string* role = member_text((*elements)[i], "role");
        const std::string* content = member_text((*elements)[i], "content");
        PyRef message =
            new_message(role ? *role : std::string(), content ? *content : std::string());
        if (!message) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), message.release());
    }
    return list.release();
}

// A new list on every read, so mutating it does not change the result.
PyObject* compile_warnings(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) return text_list(fields->warnings);
    return text_list(member_texts(given_value(record), "warnings"));
}

PyObject* compile_dependencies(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) return text_list(fields->dependencies);
    return text_list(member_texts(given_value(record), "dependencies"));
}

// Converted to Python on each read, so every call returns a new object; null from `json_to_python`
// passes on with its error pending.
PyObject* compile_source_map(const CompileRecord& record) {
    const json::Value* map = source_map_of(record);
    if (map == nullptr) Py_RETURN_NONE;
    return json_to_python(*map).release();
}

// Unlike the wire form, the dict always names the source map.
PyObject* compile_to_dict(PyObject*, const CompileRecord& record) {
    json::Value canonical = canonical_of(record);
    if (canonical.is_object() && canonical.find("sourceMap") == nullptr) {
        canonical.set("sourceMap", json::Value());
    }
    return json_to_python(canonical).release();
}

// Uses the canonical value unchanged, so `"sourceMap"` appears only when the value has it.
PyObject* compile_to_json(PyObject*, const CompileRecord& record) {
    return json_text(canonical_of(record));
}

// Unpickling calls `CompileResult(canonical)`, which always yields the given-value form. The
// mixed-form branch of `operator==` is what makes the rebuilt instance equal a pickled fields
// record.
PyObject* compile_reduce(PyObject* self, const CompileRecord& record) {
    PyRef canonical = json_to_python(canonical_of(record));
    if (!canonical) return nullptr;
    return reduce_pair(self, PyRef(PyTuple_Pack(1, canonical.get())));
}

// For fields, `std::get` throws unless the body holds messages, so this must only be called once
// `is_messages` is true, as `compile_repr` does.
std::size_t message_count(const CompileRecord& record) {
    if (const CompileFields* fields = fields_of(record)) {
        return std::get<std::vector<Message>>(fields->body).size();
    }
    const json::Array* messages = member_array(given_value(record), "messages");
    return messages ? messages->size() : 0;
}

// The repr names only whether a source map exists, never its content. Messages are shown as a
// count, so `kind='messages', messages=<3 item(s)>` stands for three messages.
PyObject* compile_repr(const CompileRecord& record) {
    std::string suffix = source_map_of(record) ? ", source_map=<present>" : "";
    std::string lists = ", warnings=" + debug_list(warnings_of(record)) +
                        ", dependencies=" + debug_list(dependencies_of(record)) + suffix + ")";
    if (is_messages(record)) {
        return new_str("CompileResult(kind='messages', messages=<" +
                       std::to_string(message_count(record)) + " item(s)>" + lists);
    }
    const std::string* output = output_of(record);
    // A Markdown-kind record without output text shows the quoted empty text.
    return new_str("CompileResult(kind='markdown', output=" + debug_quote(output ? *output : "") +
                   lists);
}

// Every setter is null, so each attribute is read-only and assigning to it raises.
PyGetSetDef COMPILE_GETTERS[] = {
    {"kind", getter<CompileRecord, compile_kind>, nullptr,
     "The output kind, `\"markdown\"` or `\"messages\"`: the intrinsic output shape of the "
     "template.",
     nullptr},
    {"output", getter<CompileRecord, compile_output>, nullptr,
     "The rendered Markdown string, or `None` when the result is `messages`.", nullptr},
    {"messages", getter<CompileRecord, compile_messages>, nullptr,
     "The structured messages, or `None` when the result is `markdown`.", nullptr},
    {"warnings", getter<CompileRecord, compile_warnings>, nullptr,
     "Warnings emitted during compilation (never printed to stderr).", nullptr},
    {"dependencies", getter<CompileRecord, compile_dependencies>, nullptr,
     "Imported module keys in depth-first resolution order (entry excluded).", nullptr},
    {"source_map", getter<CompileRecord, compile_source_map>, nullptr,
     "The Source Map v3 document as a plain `dict`, or `None` when not generated.\n\n"
     "The map is present only when `source_map=True` was passed and the result is\n"
     "Markdown (a `messages` result has `None`). Its wire key in `to_dict()` and\n"
     "`to_json()` is `\"sourceMap\"`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `METH_NOARGS` matches the `method` adapter, which ignores its second argument.
PyMethodDef COMPILE_METHODS[] = {
    {"to_dict", method<CompileRecord, compile_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the result as a plain `dict`.\n\n"
     "Unlike `to_json()`, the dict always has the key `\"sourceMap\"` (`None` when no map\n"
     "was requested); `to_json()` omits it and is the canonical wire form."},
    {"to_json", method<CompileRecord, compile_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the result as a canonical JSON string (the wire form)."},
    {"__reduce__", method<CompileRecord, compile_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `CompileResult(canonical_dict)` from "
     "the raw\nbacking value, so that the rebuilt `value` equals the value of the instance "
     "pickled."},
    {nullptr, nullptr, 0, nullptr},
};

// `PyObject_HashNotImplemented` makes `hash()` raise `TypeError`. Because `compare_instances`
// answers only `==` and `!=` between two `CompileResult`s, ordering and comparison with other
// types fall back to the interpreter.
PyType_Slot COMPILE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "CompileResult(canonical)\n--\n\n"
                    "The result of [`compile`], [`compile_file`], or [`compile_virtual`].\n\n"
                    "The canonical value is the single backing store: the getters, `to_dict()` "
                    "and\n`to_json()` all read it, so they can never diverge. `__eq__` is wire "
                    "equality\nand instances are unhashable.")},
    {Py_tp_new, reinterpret_cast<void*>(compile_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CompileRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<CompileRecord, compile_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_instances<CompileRecord>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, COMPILE_GETTERS},
    {Py_tp_methods, COMPILE_METHODS},
    {0, nullptr},
};

// The basic size covers the object header plus the record that `make_instance` constructs in
// place.
PyType_Spec COMPILE_SPEC{"zuvlang.CompileResult", sizeof(Instance<CompileRecord>), 0,
                         CLASS_FLAGS, COMPILE_SLOTS};
// Holds the type after its first creation through `compile_result_type`, so the spec is turned
// into a type only then.
OnceCell compile_cell;

// ---- CheckResult --------------------------------------------------------

struct CheckRecord {
    std::vector<std::string> warnings;
    bool operator==(const CheckRecord&) const = default;
};

// Required, and bindable by position or by keyword.
constexpr std::array CHECK_PARAMS{Param{"warnings", true}};
constexpr Signature CHECK_SIGNATURE{"CheckResult.__new__()", CHECK_PARAMS};

// Attaches "while processing 'warnings'" to whatever exception is pending, so each failure path in
// `convert_warnings` ends in one line.
bool fail_warnings() {
    add_param_note("warnings");
    return false;
}

// A sequence of `str`, but not a `str` itself (which would split into
// characters).
bool convert_warnings(PyObject* object, std::vector<std::string>& out) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return fail_warnings();
    }
    if (!PySequence_Check(object)) {
        raise_type_mismatch(object, "Sequence");
        return fail_warnings();
    }
    // Only an interrupt raised for `len()` gives nothing; any other length failure is cleared and
    // gives a hint of 0, so the loop still runs.
    const std::optional<std::size_t> hint = length_hint(object);
    if (!hint) return fail_warnings();
    out.reserve(*hint);
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) return fail_warnings();
    // `PyIter_Next` returns null both at the end and on error, which is why `PyErr_Occurred` is
    // checked once the loop ends.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        if (!PyUnicode_Check(item.get())) {
            raise_type_mismatch(item.get(), "str");
            return fail_warnings();
        }
        auto utf8 = str_utf8(item.get());
        if (!utf8) return fail_warnings();
        // Copies the UTF-8 into an owned string, since the view belongs to `item`, which is
        // released at the end of each pass.
        out.emplace_back(*utf8);
    }
    return PyErr_Occurred() ? fail_warnings() : true;
}

// Builds `{"warnings": [...]}` in record order; `to_dict` and `to_json` both derive from it.
json::Value check_json(const CheckRecord& record) {
    json::Array warnings;
    warnings.reserve(record.warnings.size());
    for (const std::string& warning : record.warnings) {
        warnings.push_back(json::Value::string(warning));
    }
    json::Object members;
    members.emplace("warnings", json::Value::array(std::move(warnings)));
    return json::Value::object(std::move(members));
}

PyObject* check_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        std::array<PyObject*, CHECK_PARAMS.size()> bound{};
        if (!bind_tuple(CHECK_SIGNATURE, args, kwargs, bound)) return nullptr;
        CheckRecord record;
        if (!convert_warnings(bound[0], record.warnings)) return nullptr;
        return make_instance(reinterpret_cast<PyObject*>(type), std::move(record)).release();
    });
}

PyObject* check_warnings(const CheckRecord& record) { return text_list(record.warnings); }

PyObject* check_to_dict(PyObject*, const CheckRecord& record) {
    return json_to_python(check_json(record)).release();
}
PyObject* check_to_json(PyObject*, const CheckRecord& record) {
    return json_text(check_json(record));
}

// Pickles as a list of `str`, which `convert_warnings` accepts on unpickle, so the rebuilt record
// compares equal.
PyObject* check_reduce(PyObject* self, const CheckRecord& record) {
    PyRef warnings(text_list(record.warnings));
    if (!warnings) return nullptr;
    return reduce_pair(self, PyRef(PyTuple_Pack(1, warnings.get())));
}

PyObject* check_repr(const CheckRecord& record) {
    return new_str("CheckResult(warnings=" + debug_list(record.warnings) + ")");
}

PyGetSetDef CHECK_GETTERS[] = {
    {"warnings", getter<CheckRecord, check_warnings>, nullptr,
     "Warnings emitted during the check (never printed to stderr).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef CHECK_METHODS[] = {
    {"to_dict", method<CheckRecord, check_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the result as a plain `dict` with the key `\"warnings\"`."},
    {"to_json", method<CheckRecord, check_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the result as a canonical JSON string."},
    {"__reduce__", method<CheckRecord, check_reduce>, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `CheckResult(warnings)`."},
    {nullptr, nullptr, 0, nullptr},
};

// As for `CompileResult`, hashing raises and only `==`/`!=` between two `CheckResult`s compare the
// records.
PyType_Slot CHECK_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "CheckResult(warnings)\n--\n\n"
                    "The result of [`check`], [`check_file`], or [`check_virtual`].\n\n"
                    "Holds the warnings of the check in the order they were produced.")},
    {Py_tp_new, reinterpret_cast<void*>(check_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CheckRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<CheckRecord, check_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_instances<CheckRecord>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_getset, CHECK_GETTERS},
    {Py_tp_methods, CHECK_METHODS},
    {0, nullptr},
};

PyType_Spec CHECK_SPEC{"zuvlang.CheckResult", sizeof(Instance<CheckRecord>), 0, CLASS_FLAGS,
                       CHECK_SLOTS};
OnceCell check_cell;

}  // namespace

// The caller gets a new reference and owns it. If the interpreter refuses the spec, null is
// returned with the internal fault pending.
PyObject* compile_result_type() {
    return compile_cell.get([] { return create_class_type(COMPILE_SPEC, "CompileResult"); });
}

PyObject* check_result_type() {
    return check_cell.get([] { return create_class_type(CHECK_SPEC, "CheckResult"); });
}

// When the core run prepared UTF-16 units, the `str` is made now and the units are moved out, so
// the record does not keep them too. With no units, `.output` makes the `str` from the Markdown on
// its first read.
PyRef new_compile_result(CompileFields&& fields) {
    PyRef type(compile_result_type());
    if (!type) return {};
    PyRef output_str;
    if (!fields.output_units.empty()) {
        output_str = PyRef(new_str(std::exchange(fields.output_units, {})));
        if (!output_str) return {};
    }
    return make_instance(type.get(), CompileRecord{std::move(fields), std::move(output_str)});
}

// Builds the instance straight from the vector, with none of the sequence checks that
// `CheckResult(...)` applies to Python input.
PyRef new_check_result(std::vector<std::string> warnings) {
    PyRef type(check_result_type());
    if (!type) return {};
    return make_instance(type.get(), CheckRecord{std::move(warnings)});
}

}  // namespace zuv::py
