// Argument binding and conversion, shared by the ten module functions and
// the seven classes' constructors.

#include "binder.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace zuv::py {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string name_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Separators follow the count: two names get " and ", three or more get ", " and then ",
        // and " before the last, so ["a", "b", "c"] gives "'a', 'b', and 'c'".
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// Counts only the leading run of parameters before the first keyword-only one; for params (x, y,
// *, z) the result is 2, and nothing after z is counted as positional even if it is not marked
// keyword-only.
std::size_t positional_count(const Signature& signature) {
    std::size_t count = 0;
    while (count < signature.params.size() && !signature.params[count].keyword_only) ++count;
    return count;
}

// A key that is not a `str` matches no parameter, so it always ends in raise_unexpected_keyword.
bool is_named(PyObject* name, const char* param) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, param) == 0;
}

// `%U` needs a `str`; any other key object is shown through its str() with `%S`.
void raise_unexpected_keyword(const Signature& signature, PyObject* name) {
    if (PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                     signature.display_name, name);
    } else {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                     signature.display_name, name);
    }
}

// Mirrors the interpreter's message: with 2 accepted and 3 given it reads "takes 2 positional
// arguments but 3 were given".
bool check_positional_count(const Signature& signature, std::size_t given) {
    std::size_t accepted = positional_count(signature);
    if (given <= accepted) return true;
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                 signature.display_name, accepted, given, given == 1 ? "was" : "were");
    return false;
}

// Step 2 for one keyword: fills its slot, sets it aside (positional-only) or
// fails at once.
bool bind_keyword(const Signature& signature, PyObject* name, PyObject* value,
                  std::span<PyObject*> bound, std::vector<const char*>& set_aside) {
    // A linear search over the parameters for each keyword; the first parameter with a matching
    // name decides.
    for (std::size_t i = 0; i < signature.params.size(); ++i) {
        const Param& param = signature.params[i];
        if (!is_named(name, param.name)) continue;
        // A positional-only name is collected instead of failing, so finish can report every such
        // name in one message.
        if (param.positional_only) {
            set_aside.push_back(param.name);
            return true;
        }
        // A slot already filled by a positional argument or an earlier keyword is a duplicate,
        // e.g. f(1, x=2) with x first.
        if (bound[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         signature.display_name, param.name);
            return false;
        }
        bound[i] = value;
        return true;
    }
    raise_unexpected_keyword(signature, name);
    return false;
}

// Missing names are listed in parameter order; the message says "positional" even when a missing
// parameter is keyword-only.
bool check_missing(const Signature& signature, std::span<PyObject*> bound) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < signature.params.size(); ++i) {
        if (signature.params[i].required && bound[i] == nullptr) {
            missing.push_back(signature.params[i].name);
        }
    }
    if (missing.empty()) return true;
    std::string list = name_list(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s",
                 signature.display_name, missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", list.c_str());
    return false;
}

// One call's binding in the interpreter's order, whatever convention
// brought the arguments: the positional ones, each keyword in call order,
// then the checks that need them all. Nothing is copied out of the call.
class Binding {
public:
    // Clearing every slot makes nullptr the mark of an unbound parameter, which bind_keyword and
    // check_missing both rely on. Slots are indexed by parameter position, so the span needs one
    // slot per parameter.
    Binding(const Signature& signature, std::span<PyObject*> bound)
        : signature_(signature), bound_(bound) {
        for (PyObject*& slot : bound_) slot = nullptr;
    }

    bool accepts_positional(std::size_t given) const {
        return check_positional_count(signature_, given);
    }
    // Unchecked index: callers call accepts_positional first, which keeps every index below
    // positional_count.
    void positional(std::size_t index, PyObject* value) { bound_[index] = value; }
    bool keyword(PyObject* name, PyObject* value) {
        return bind_keyword(signature_, name, value, bound_, set_aside_);
    }

    bool finish() {
        // Checked before missing arguments, so f(x=1) with x positional-only reports the keyword
        // misuse rather than x as missing.
        if (!set_aside_.empty()) {
            std::string list = name_list(set_aside_);
            PyErr_Format(PyExc_TypeError,
                         "%s got some positional-only arguments passed as keyword arguments: %s",
                         signature_.display_name, list.c_str());
            return false;
        }
        return check_missing(signature_, bound_);
    }

private:
    const Signature& signature_;
    std::span<PyObject*> bound_;
    std::vector<const char*> set_aside_;
};

std::optional<std::string> text_attribute(PyObject* object, const char* name);

// 1 or 0, or -1 with an interrupt pending.
int has_type_name(PyObject* type, const char* attribute,
                  std::initializer_list<const char*> names) {
    // text_attribute has already cleared any error that need not propagate, so an error still
    // pending here is an interrupt.
    std::optional<std::string> value = text_attribute(type, attribute);
    if (!value) return PyErr_Occurred() ? -1 : 0;
    for (const char* name : names) {
        if (*value == name) return 1;
    }
    return 0;
}

// numpy's boolean scalar is accepted wherever a `bool` is: 1 or 0, or -1
// with an interrupt pending.
int is_numpy_bool(PyObject* object) {
    // Both tests must hold: the type's module is exactly "numpy" and its name is "bool_" or
    // "bool"; an unreadable attribute counts as no match.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    const int numpy = has_type_name(type, "__module__", {"numpy"});
    if (numpy != 1) return numpy;
    return has_type_name(type, "__name__", {"bool_", "bool"});
}

// From this many characters on, a `str` that is not ASCII is encoded for the
// call alone rather than into the UTF-8 copy that the `str` would keep for
// its own life (an ASCII `str` is its own UTF-8).
constexpr Py_ssize_t TRANSIENT_UTF8_LENGTH = Py_ssize_t{1} << 20;

// 1 or 0, or -1 with an error pending. `str.isascii` reads a flag: O(1);
// called on the type, so a subclass cannot override it.
int wants_transient_utf8(PyObject* text) {
    // The length is in code points, so the threshold is 1,048,576 characters whatever the
    // encoding.
    Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0) return -1;
    if (length < TRANSIENT_UTF8_LENGTH) return 0;
    // Called unbound through `str` itself with the text as its argument, so the flag read is the
    // real one.
    PyRef ascii(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "isascii", "O",
                                    text));
    if (!ascii) return -1;
    return ascii.get() == Py_True ? 0 : 1;
}

// Returns false so callers can fail with the note added in one statement.
bool fail_with_note(const char* param) {
    add_param_note(param);
    return false;
}

}  // namespace

bool bind_fast(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, std::span<PyObject*> bound) {
    // In the vectorcall layout, `args` holds the nargs positional values followed by one value per
    // name in kwnames, in the same order.
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    // A negative size means PyTuple_Size failed and left its error pending.
    if (nkw < 0) return false;
    Binding binding(signature, bound);
    if (!binding.accepts_positional(static_cast<std::size_t>(nargs))) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) binding.positional(static_cast<std::size_t>(i), args[i]);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (!binding.keyword(PyTuple_GetItem(kwnames, i), args[nargs + i])) return false;
    }
    return binding.finish();
}

bool bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> bound) {
    Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    if (nargs < 0) return false;
    Binding binding(signature, bound);
    if (!binding.accepts_positional(static_cast<std::size_t>(nargs))) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        binding.positional(static_cast<std::size_t>(i), PyTuple_GetItem(args, i));
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next walks the dict in insertion order, which for a call's keyword dict is the
        // call order, so errors match bind_fast's.
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            if (!binding.keyword(name, value)) return false;
        }
    }
    return binding.finish();
}

namespace {

// The attribute `name` of `object` when it is text (its error cleared, an
// interrupt aside).
std::optional<std::string> text_attribute(PyObject* object, const char* name) {
    // Any failure, a value that is not a `str`, or one without UTF-8 gives nullopt; the error is
    // cleared unless it must propagate.
    PyRef value(PyObject_GetAttrString(object, name));
    if (value && PyUnicode_Check(value.get())) {
        if (auto utf8 = str_utf8(value.get())) return std::string(*utf8);
    }
    clear_unless_propagating();
    return std::nullopt;
}

}  // namespace

bool must_propagate(PyObject* error_type, Shortage shortage) {
    // Anything outside `Exception`, such as KeyboardInterrupt or SystemExit, always propagates;
    // RecursionError and MemoryError propagate only when the caller passes Shortage::Propagates.
    if (!PyErr_GivenExceptionMatches(error_type, PyExc_Exception)) return true;
    return shortage == Shortage::Propagates &&
           (PyErr_GivenExceptionMatches(error_type, PyExc_RecursionError) ||
            PyErr_GivenExceptionMatches(error_type, PyExc_MemoryError));
}

bool clear_unless_propagating() {
    PyObject* pending = PyErr_Occurred();
    // Returns true also when nothing is pending; false leaves the propagating error in place for
    // the caller to return.
    if (pending != nullptr && must_propagate(pending)) return false;
    PyErr_Clear();
    return true;
}

// "?" when the `__qualname__` cannot be read as text.
std::string qualified_type_name(PyObject* object) {
    return text_attribute(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__")
        .value_or("?");
}

// The limited API does not reach a type's own name field. A class keeps
// its `__name__` there; a type made in C (built in, or immutable) keeps its
// module, a full stop and its `__name__`, the module being left out when it
// is `builtins`.
std::string interpreter_type_name(PyObject* object) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    std::optional<std::string> name = text_attribute(type, "__name__");
    if (!name) return "?";
    // Example: a class defined in Python named Foo gives "Foo"; a C type named T in module m gives
    // "m.T"; `int` gives "int".
    const unsigned long flags = PyType_GetFlags(Py_TYPE(object));
    const bool made_in_c =
        (flags & Py_TPFLAGS_HEAPTYPE) == 0 || (flags & Py_TPFLAGS_IMMUTABLETYPE) != 0;
    if (!made_in_c) return *name;
    std::optional<std::string> module = text_attribute(type, "__module__");
    if (!module || *module == "builtins") return *name;
    return *module + "." + *name;
}

std::optional<std::size_t> length_hint(PyObject* object) {
    const Py_ssize_t length = PyObject_Size(object);
    if (length < 0) {
        // An object without a usable length gets a hint of 0; nullopt means an error that must
        // propagate is pending.
        if (!clear_unless_propagating()) return std::nullopt;
        return 0;
    }
    // The cap keeps a huge claimed length from turning into a huge reservation.
    return std::min(static_cast<std::size_t>(length), MAX_LENGTH_HINT);
}

std::string type_mismatch_text(PyObject* object, std::string_view expected) {
    std::string text;
    if (object == Py_None) {
        text = "'None' is not an instance of '";
    } else {
        // Example: a list passed for a `str` gives "'list' object is not an instance of 'str'".
        text = "'" + qualified_type_name(object) + "' object is not an instance of '";
    }
    text += expected;
    text += '\'';
    return text;
}

void raise_type_mismatch(PyObject* object, std::string_view expected) {
    std::string text = type_mismatch_text(object, expected);
    if (PyErr_Occurred()) return;  // an interrupt met on the way
    PyErr_SetString(PyExc_TypeError, text.c_str());
}

namespace {

// Adds `note` to `exception`; false with an error pending when its
// `add_note` is missing or fails.
bool add_note_to(PyObject* exception, const std::string& note) {
    PyRef method(PyObject_GetAttrString(exception, "add_note"));
    if (!method) return false;
    PyRef text(PyUnicode_FromString(note.c_str()));
    // The temporary PyRef turns the call's result into a success test and drops the result at
    // once.
    return text && PyRef(PyObject_CallFunctionObjArgs(method.get(), text.get(), nullptr));
}

}  // namespace

void add_param_note(const char* param) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the pending error so add_note can be called; nothing pending means nothing
    // to annotate.
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    // Normalizing turns the value into an exception instance, which add_note needs, and the
    // traceback is set back on it so it survives.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    const std::string note = "while processing '" + std::string(param) + "'";
    // The original exception matters more than its note, an interrupt more
    // than either.
    if (value != nullptr && !add_note_to(value, note) && !clear_unless_propagating()) {
        // The note's failure was an interrupt: the original error is dropped and the interrupt
        // stays pending.
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    // Otherwise any failure of add_note has been cleared and the original error, noted or not,
    // becomes pending again.
    PyErr_Restore(type, value, traceback);
}

std::optional<std::string> take_error_display() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The fetch clears the pending error; the PyRefs own the fetched references and release them
    // on every return.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
    std::string display = "?";
    if (type != nullptr) {
        PyRef name(PyObject_GetAttrString(type, "__qualname__"));
        auto utf8 = name ? str_utf8(name.get()) : std::nullopt;
        if (utf8) display = std::string(*utf8);
        // nullopt means an interrupt arose while reading the name and is now pending; the display
        // is discarded.
        if (!clear_unless_propagating()) return std::nullopt;
    }
    display += ": ";
    PyRef text(value ? PyObject_Str(value) : nullptr);
    auto utf8 = text ? str_utf8(text.get()) : std::nullopt;
    // The result is "Type: message", e.g. "ValueError: bad value", with "?" for an unreadable type
    // name.
    display += utf8 ? std::string(*utf8) : std::string("<exception str() failed>");
    if (!clear_unless_propagating()) return std::nullopt;
    return display;
}

std::optional<std::string_view> str_utf8(PyObject* text) {
    Py_ssize_t size = 0;
    // The view points into the `str`'s own UTF-8 buffer and lives as long as the `str`; text with
    // lone surrogates fails with an error pending.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(size));
}

bool convert_text(PyObject* object, const char* param, TextArg& out) {
    if (!PyUnicode_Check(object)) {
        raise_type_mismatch(object, "str");
        return fail_with_note(param);
    }
    int transient = wants_transient_utf8(object);
    if (transient < 0) return fail_with_note(param);
    // The borrowed reference keeps the `str` alive for as long as `out` views its buffer.
    out.owner = PyRef::borrow(object);
    if (transient == 1) {
        // The bytes object is gone before the core run starts.
        PyRef bytes(PyUnicode_AsUTF8String(object));
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
            return fail_with_note(param);
        }
        // The view points into `made`, so `utf8` stays valid only while `out` keeps that string.
        out.utf8 = out.made.emplace(data, static_cast<std::size_t>(size));
        return true;
    }
    auto utf8 = str_utf8(object);
    if (!utf8) return fail_with_note(param);
    out.utf8 = *utf8;
    return true;
}

std::string TextArg::take_text() {
    // Without an own copy the view is copied; with one, the view is emptied first so it does not
    // point into the moved-out string.
    if (!made) return std::string(utf8);
    utf8 = {};
    return std::move(*made);
}

bool convert_string(PyObject* object, const char* param, std::string& out) {
    TextArg text;
    if (!convert_text(object, param, text)) return false;
    out.assign(text.utf8);
    return true;
}

bool convert_optional_string(PyObject* object, const char* param,
                             std::optional<std::string>& out) {
    out.reset();
    // Absent and None both give an empty optional.
    if (object == nullptr || object == Py_None) return true;
    return convert_string(object, param, out.emplace());
}

bool convert_path(PyObject* object, const char* param, PathArg& out) {
    // PyOS_FSPath accepts `str`, `bytes` and os.PathLike; a `bytes` path is refused just below.
    PyRef path(PyOS_FSPath(object));
    if (!path) return fail_with_note(param);
    if (!PyUnicode_Check(path.get())) {
        raise_type_mismatch(path.get(), "str");
        return fail_with_note(param);
    }
    Py_ssize_t length = PyUnicode_GetLength(path.get());
    if (length < 0) return fail_with_note(param);
    // Emptiness is taken from the code-point length, which stays known when the UTF-8 read fails.
    out.empty = length == 0;
    out.utf8 = str_utf8(path.get());
    if (!out.utf8) PyErr_Clear();  // lone surrogates: refused by the body, not here
    out.owner = std::move(path);
    return true;
}

bool convert_optional_path(PyObject* object, const char* param, std::optional<PathArg>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    return convert_path(object, param, out.emplace());
}

bool convert_flag(PyObject* object, const char* param, bool& out) {
    // An absent flag is false.
    if (object == nullptr) {
        out = false;
        return true;
    }
    if (PyBool_Check(object)) {
        out = object == Py_True;
        return true;
    }
    // Only real bools and numpy's boolean pass; ints and None are refused, and None skips the
    // attribute reads.
    const int numpy = object == Py_None ? 0 : is_numpy_bool(object);
    if (numpy < 0) return fail_with_note(param);
    if (numpy == 1) {
        int truth = PyObject_IsTrue(object);
        if (truth < 0) return fail_with_note(param);
        out = truth == 1;
        return true;
    }
    raise_type_mismatch(object, "bool");
    return fail_with_note(param);
}

bool convert_optional_flag(PyObject* object, const char* param, std::optional<bool>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    return convert_flag(object, param, out.emplace());
}

bool convert_u64(PyObject* object, const char* param, std::uint64_t& out) {
    // `bool` is an int subclass, so True converts to 1.
    if (!PyLong_Check(object)) {
        raise_type_mismatch(object, "int");
        return fail_with_note(param);
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // 2**64-1 is a valid result, so the -1 sentinel counts as failure only with an error pending,
    // e.g. OverflowError for a negative or too large int.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return fail_with_note(param);
    }
    out = value;
    return true;
}

bool convert_optional_u64(PyObject* object, const char* param,
                          std::optional<std::uint64_t>& out) {
    out.reset();
    // Absent and None both give an empty optional.
    if (object == nullptr || object == Py_None) return true;
    return convert_u64(object, param, out.emplace());
}

}  // namespace zuv::py
