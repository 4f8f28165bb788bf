// Python objects to JSON values and back.

#include "pyjson.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "binder.hpp"
#include "errors.hpp"
#include "platform/storage.hpp"

namespace zuv::py {
namespace {

// An interpreter failure that must reach the caller as it is rather than
// as a description inside an option error.
bool must_propagate(PyObject* error_type) {
    return PyErr_GivenExceptionMatches(error_type, PyExc_RecursionError) ||
           PyErr_GivenExceptionMatches(error_type, PyExc_MemoryError) ||
           !PyErr_GivenExceptionMatches(error_type, PyExc_Exception);
}

ToJsonError invalid(std::string description) {
    return {ToJsonError::Kind::Invalid, std::move(description)};
}

ToJsonError unsupported(PyObject* object) {
    return invalid("unsupported type '" + qualified_type_name(object) + "'");
}

// The pending Python error, as a description or to be propagated.
ToJsonError from_pending() {
    PyObject* pending = PyErr_Occurred();
    if (pending != nullptr && must_propagate(pending)) return {ToJsonError::Kind::Raised, {}};
    return invalid(take_error_display());
}

// What a conversion builds: the JSON model (results, rules, modules and
// the classes' arguments) or the core's values straight away (`vars`, which
// would otherwise be built twice). `Members` gathers a mapping's members
// while it converts; `finish` makes them its object.
struct JsonOut {
    using Node = json::Value;
    using Array = json::Array;
    using Object = json::Object;
    using Members = json::Object;
    static Node null() { return json::Value::null(); }
    static Node boolean(bool b) { return json::Value::boolean(b); }
    static Node integer(long long n) { return json::Value::integer(n); }
    static Node unsigned_integer(unsigned long long n) { return json::Value::unsigned_integer(n); }
    static Node floating(double x) { return json::Value::floating(x); }
    static Node string(std::string_view text) { return json::Value::string(text); }
    static Node array(Array items) { return json::Value::array(std::move(items)); }
    static Node object(Object members) { return json::Value::object(std::move(members)); }
    static void reserve(Members&, std::size_t) {}
    static Object finish(Members members) { return members; }
    // One search, and the key is built once, in its node. A key met twice
    // (keys that differ as objects but not as text) keeps the last value.
    static void add(Members& members, std::string_view key, Node member) {
        auto at = members.lower_bound(key);
        if (at != members.end() && at->first == key) {
            at->second = std::move(member);
        } else {
            members.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple(std::move(member)));
        }
    }
};

// Numbers become doubles as the JSON-to-value conversion makes them.
struct ValueOut {
    using Node = Value;
    using Array = ValueArray;
    using Object = ValueObject;
    using Members = std::vector<ObjectEntry>;
    static Node null() { return Value::null(); }
    static Node boolean(bool b) { return Value::boolean(b); }
    static Node integer(long long n) { return Value::number(static_cast<double>(n)); }
    static Node unsigned_integer(unsigned long long n) {
        return Value::number(static_cast<double>(n));
    }
    static Node floating(double x) { return Value::number(x); }
    // Built in place in its block, without a temporary text; the empty text
    // needs no payload.
    Node string(std::string_view text) {
        if (text.empty()) return Value::string(std::shared_ptr<const std::string>());
        return Value::string(texts.make(text));
    }
    static Node array(Array items) { return Value::array(std::move(items)); }
    static Node object(Object members) { return Value::object(std::move(members)); }
    // Gathered in the mapping's order and sorted once; of a key met twice
    // the last value stays, as for the JSON model.
    static void reserve(Members& members, std::size_t count) { members.reserve(count); }
    static Object finish(Members members) { return ValueObject(std::move(members)); }
    static void add(Members& members, std::string_view key, Node member) {
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::move(member)));
    }

    // A `vars` of many short texts costs an allocation per block of texts.
    SharedBlocks<std::string, 16, 1024> texts;
};

// The abstract container classes, imported only when an object is not one
// of the built-in types: a plain dict of plain values never needs them.
class Abcs {
public:
    // 1 or 0, or -1 with an error pending.
    int is_mapping(PyObject* object) {
        if (PyDict_Check(object)) return 1;
        if (is_builtin_non_mapping(object)) return 0;
        if (!load()) return -1;
        return PyObject_IsInstance(object, mapping_.get());
    }

    int is_array_like(PyObject* object) {
        if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) return 1;
        if (!load()) return -1;
        int sequence = PyObject_IsInstance(object, sequence_.get());
        if (sequence != 0) return sequence;
        return PyObject_IsInstance(object, set_.get());
    }

private:
    // Exact built-in types that no registration can make a mapping in
    // practice; subclasses still take the isinstance road.
    static bool is_builtin_non_mapping(PyObject* object) {
        return PyList_CheckExact(object) || PyTuple_CheckExact(object) ||
               PyUnicode_CheckExact(object) || PyLong_CheckExact(object) ||
               PyFloat_CheckExact(object) || PyBool_Check(object) || object == Py_None ||
               PyAnySet_CheckExact(object);
    }

    bool load() {
        if (mapping_) return true;
        PyRef abc(PyImport_ImportModule("collections.abc"));
        if (!abc) return false;
        PyRef mapping(PyObject_GetAttrString(abc.get(), "Mapping"));
        sequence_ = PyRef(PyObject_GetAttrString(abc.get(), "Sequence"));
        set_ = PyRef(PyObject_GetAttrString(abc.get(), "Set"));
        if (!mapping || !sequence_ || !set_) return false;
        mapping_ = std::move(mapping);
        return true;
    }

    PyRef mapping_;
    PyRef sequence_;
    PyRef set_;
};

template <typename Out>
class Converter {
public:
    using Node = typename Out::Node;
    using Converted = std::expected<Node, ToJsonError>;
    using Members = std::expected<typename Out::Object, ToJsonError>;

    explicit Converter(std::size_t depth_limit) : depth_limit_(depth_limit) {
        held_.reserve(HELD_RESERVE);
    }

    Converted convert(PyObject* object, std::size_t depth) {
        if (depth > depth_limit_) {
            return std::unexpected(ToJsonError{ToJsonError::Kind::TooDeep, {}});
        }
        // The exact built-in types by type identity first: the common values
        // never reach a type-flag lookup or an abstract protocol.
        const PyTypeObject* type = Py_TYPE(object);
        if (type == &PyUnicode_Type) return convert_str(object);
        if (type == &PyLong_Type) return convert_int(object);
        if (type == &PyFloat_Type) return convert_float(object);
        if (type == &PyDict_Type) return guarded(object, depth, &Converter::convert_mapping);
        if (type == &PyList_Type || type == &PyTuple_Type) {
            return guarded(object, depth, &Converter::convert_sequence);
        }
        if (object == Py_None) return Out::null();
        if (PyBool_Check(object)) return Out::boolean(object == Py_True);
        if (PyLong_Check(object)) return convert_int(object);
        if (PyFloat_Check(object)) return convert_float(object);
        if (PyUnicode_Check(object)) return convert_str(object);
        if (PyBytes_Check(object) || PyByteArray_Check(object)) {
            return std::unexpected(unsupported(object));
        }
        return convert_container(object, depth);
    }

    // The members of a mapping at `depth`, under the same guards as any
    // container.
    Members convert_members(PyObject* object, std::size_t depth) {
        if (depth > depth_limit_) {
            return std::unexpected(ToJsonError{ToJsonError::Kind::TooDeep, {}});
        }
        return guarded(object, depth, &Converter::mapping_members);
    }

    Abcs& abcs() { return abcs_; }

private:
    static Converted convert_int(PyObject* object) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return Out::integer(value);
        if (overflow > 0) {
            unsigned long long big = PyLong_AsUnsignedLongLong(object);
            if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                return Out::unsigned_integer(big);
            }
        }
        PyErr_Clear();
        return std::unexpected(invalid("integer out of the 64-bit range"));
    }

    static Converted convert_float(PyObject* object) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return std::unexpected(from_pending());
        if (!std::isfinite(value)) return Out::null();
        return Out::floating(value);
    }

    Converted convert_str(PyObject* object) {
        auto utf8 = str_utf8(object);
        if (!utf8) return std::unexpected(from_pending());
        return out_.string(*utf8);
    }

    Converted convert_container(PyObject* object, std::size_t depth) {
        int mapping = abcs_.is_mapping(object);
        if (mapping < 0) return std::unexpected(from_pending());
        if (mapping == 1) return guarded(object, depth, &Converter::convert_mapping);
        int array_like = abcs_.is_array_like(object);
        if (array_like < 0) return std::unexpected(from_pending());
        if (array_like == 1) return guarded(object, depth, &Converter::convert_iterable);
        return std::unexpected(unsupported(object));
    }

    // Containers are where the recursion happens: the interpreter's limit
    // and our own both apply.
    template <typename Walked>
    Walked guarded(PyObject* object, std::size_t depth,
                   Walked (Converter::*walk)(PyObject*, std::size_t)) {
        if (depth >= MAX_CONVERSION_DEPTH) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while "
                                                  "converting a Python object to JSON");
            return std::unexpected(ToJsonError{ToJsonError::Kind::Raised, {}});
        }
        if (Py_EnterRecursiveCall(" while converting a Python object to JSON") != 0) {
            return std::unexpected(ToJsonError{ToJsonError::Kind::Raised, {}});
        }
        Walked result = (this->*walk)(object, depth);
        Py_LeaveRecursiveCall();
        return result;
    }

    Converted convert_mapping(PyObject* object, std::size_t depth) {
        Members members = mapping_members(object, depth);
        if (!members) return std::unexpected(std::move(members.error()));
        return Out::object(std::move(*members));
    }

    // The entries are taken first (as `items()` would give them), so a
    // mapping changed by code that the conversion runs cannot pull its
    // entries away under us.
    Members mapping_members(PyObject* object, std::size_t depth) {
        if (PyDict_CheckExact(object)) return dict_members(object, depth);
        PyRef items(PyMapping_Items(object));
        if (!items) return std::unexpected(from_pending());
        Py_ssize_t count = PyList_Size(items.get());
        if (count < 0) return std::unexpected(from_pending());
        typename Out::Members members;
        Out::reserve(members, static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyList_GetItem(items.get(), i);
            if (item == nullptr || !PyTuple_Check(item) || PyTuple_Size(item) != 2) {
                return std::unexpected(invalid("mapping items must be (key, value) pairs"));
            }
            if (auto failed = convert_member(PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1),
                                             depth, members)) {
                return std::unexpected(std::move(*failed));
            }
        }
        return Out::finish(std::move(members));
    }

    // A plain dict's snapshot is strong references on `held_` rather than a
    // list with a tuple per entry; each nesting level pushes its own run and
    // drops it when done.
    Members dict_members(PyObject* dict, std::size_t depth) {
        const std::size_t first = held_.size();
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            held_.push_back(PyRef::borrow(key));
            held_.push_back(PyRef::borrow(value));
        }
        const std::size_t end = held_.size();
        typename Out::Members members;
        Out::reserve(members, (end - first) / 2);
        std::optional<ToJsonError> failed;
        // By index: deeper levels may grow (and move) the vector meanwhile.
        for (std::size_t i = first; i < end && !failed; i += 2) {
            failed = convert_member(held_[i].get(), held_[i + 1].get(), depth, members);
        }
        held_.resize(first);
        if (failed) return std::unexpected(std::move(*failed));
        return Out::finish(std::move(members));
    }

    // One entry of a mapping into `members`.
    std::optional<ToJsonError> convert_member(PyObject* key, PyObject* value, std::size_t depth,
                                              typename Out::Members& members) {
        if (!PyUnicode_CheckExact(key) && !PyUnicode_Check(key)) {
            return invalid("mapping keys must be str, got '" + qualified_type_name(key) + "'");
        }
        auto name = str_utf8(key);
        if (!name) return from_pending();
        Converted member = convert(value, depth + 1);
        if (!member) return std::move(member.error());
        Out::add(members, *name, std::move(*member));
        return std::nullopt;
    }

    // An exact list or tuple, by index as its iterator walks it: an element
    // that code run by the conversion appends to a list is still met. Each
    // element is held while it converts, in case that code removes it.
    Converted convert_sequence(PyObject* sequence, std::size_t depth) {
        const bool is_list = PyList_CheckExact(sequence);
        auto size = [&] { return is_list ? PyList_Size(sequence) : PyTuple_Size(sequence); };
        typename Out::Array elements;
        elements.reserve(static_cast<std::size_t>(size()));
        for (Py_ssize_t i = 0; i < size(); ++i) {
            PyRef item = PyRef::borrow(is_list ? PyList_GetItem(sequence, i)
                                               : PyTuple_GetItem(sequence, i));
            Converted element = convert(item.get(), depth + 1);
            if (!element) return element;
            elements.push_back(std::move(*element));
        }
        return Out::array(std::move(elements));
    }

    Converted convert_iterable(PyObject* object, std::size_t depth) {
        PyRef iterator(PyObject_GetIter(object));
        if (!iterator) return std::unexpected(from_pending());
        typename Out::Array elements;
        while (PyRef item{PyIter_Next(iterator.get())}) {
            Converted element = convert(item.get(), depth + 1);
            if (!element) return element;
            elements.push_back(std::move(*element));
        }
        if (PyErr_Occurred()) return std::unexpected(from_pending());
        return Out::array(std::move(elements));
    }

    // Room for a few small dicts' entries before `held_` first grows.
    static constexpr std::size_t HELD_RESERVE = 64;

    std::size_t depth_limit_;
    Out out_;
    Abcs abcs_;
    std::vector<PyRef> held_;
};

PyObject* to_python(const json::Value& value);

PyObject* array_to_python(const json::Array& elements) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(elements.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        PyObject* element = to_python(elements[i]);
        if (element == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element);  // steals
    }
    return list.release();
}

PyObject* object_to_python(const json::Object& members) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, member] : members) {
        PyRef name(new_str(key));
        PyRef converted(to_python(member));
        if (!name || !converted || PyDict_SetItem(dict.get(), name.get(), converted.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

PyObject* to_python(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::Null: Py_RETURN_NONE;
        case json::Kind::Bool: return PyBool_FromLong(value.as_bool() ? 1 : 0);
        case json::Kind::Unsigned: return PyLong_FromUnsignedLongLong(value.as_unsigned());
        case json::Kind::Negative: return PyLong_FromLongLong(value.as_negative());
        case json::Kind::Float: return PyFloat_FromDouble(value.as_float());
        case json::Kind::String: return new_str(value.as_string());
        case json::Kind::Array: return array_to_python(value.as_array());
        case json::Kind::Object: return object_to_python(value.as_object());
    }
    throw InternalFault("unknown JSON value kind");
}

}  // namespace

std::expected<json::Value, ToJsonError> python_to_json(PyObject* object, std::size_t depth_limit) {
    return Converter<JsonOut>(depth_limit).convert(object, 0);
}

std::expected<ValueObject, ToJsonError> python_mapping_to_values(PyObject* mapping,
                                                                 std::size_t depth_limit) {
    return Converter<ValueOut>(depth_limit).convert_members(mapping, 0);
}

int is_mapping(PyObject* object) { return Abcs().is_mapping(object); }

PyRef json_to_python(const json::Value& value) {
    PyRef converted(to_python(value));
    if (converted) return converted;
    std::string description = take_error_display();
    raise(make_error("zuv::internal", "failed to serialize result: " + description));
    return {};
}

}  // namespace zuv::py
