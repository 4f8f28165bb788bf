// Python objects to JSON values and back.

#include "pyjson.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "binder.hpp"
#include "errors.hpp"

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

using Converted = std::expected<json::Value, ToJsonError>;

class ToJson {
public:
    explicit ToJson(std::size_t depth_limit) : depth_limit_(depth_limit) {}

    bool load_abcs() {
        PyRef abc(PyImport_ImportModule("collections.abc"));
        if (!abc) return false;
        mapping_ = PyRef(PyObject_GetAttrString(abc.get(), "Mapping"));
        sequence_ = PyRef(PyObject_GetAttrString(abc.get(), "Sequence"));
        set_ = PyRef(PyObject_GetAttrString(abc.get(), "Set"));
        return mapping_ && sequence_ && set_;
    }

    int is_mapping(PyObject* object) const {
        if (PyDict_Check(object)) return 1;
        return PyObject_IsInstance(object, mapping_.get());
    }

    Converted convert(PyObject* object, std::size_t depth) {
        if (depth > depth_limit_) {
            return std::unexpected(ToJsonError{ToJsonError::Kind::TooDeep, {}});
        }
        if (object == Py_None) return json::Value::null();
        if (PyBool_Check(object)) return json::Value::boolean(object == Py_True);
        if (PyLong_Check(object)) return convert_int(object);
        if (PyFloat_Check(object)) return convert_float(object);
        if (PyUnicode_Check(object)) return convert_str(object);
        if (PyBytes_Check(object) || PyByteArray_Check(object)) {
            return std::unexpected(unsupported(object));
        }
        return convert_container(object, depth);
    }

private:
    static Converted convert_int(PyObject* object) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return json::Value::integer(value);
        if (overflow > 0) {
            unsigned long long big = PyLong_AsUnsignedLongLong(object);
            if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                return json::Value::unsigned_integer(big);
            }
        }
        PyErr_Clear();
        return std::unexpected(invalid("integer out of the 64-bit range"));
    }

    static Converted convert_float(PyObject* object) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return std::unexpected(from_pending());
        if (!std::isfinite(value)) return json::Value::null();
        return json::Value::floating(value);
    }

    static Converted convert_str(PyObject* object) {
        auto utf8 = str_utf8(object);
        if (!utf8) return std::unexpected(from_pending());
        return json::Value::string(*utf8);
    }

    Converted convert_container(PyObject* object, std::size_t depth) {
        int mapping = is_mapping(object);
        if (mapping < 0) return std::unexpected(from_pending());
        if (mapping == 1) return guarded(object, depth, &ToJson::convert_mapping);
        int array_like = is_array_like(object);
        if (array_like < 0) return std::unexpected(from_pending());
        if (array_like == 1) return guarded(object, depth, &ToJson::convert_iterable);
        return std::unexpected(unsupported(object));
    }

    int is_array_like(PyObject* object) const {
        if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) return 1;
        int sequence = PyObject_IsInstance(object, sequence_.get());
        if (sequence != 0) return sequence;
        return PyObject_IsInstance(object, set_.get());
    }

    // Containers are where the recursion happens: the interpreter's limit
    // and our own both apply.
    Converted guarded(PyObject* object, std::size_t depth,
                      Converted (ToJson::*walk)(PyObject*, std::size_t)) {
        if (depth >= MAX_CONVERSION_DEPTH) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while "
                                                  "converting a Python object to JSON");
            return std::unexpected(ToJsonError{ToJsonError::Kind::Raised, {}});
        }
        if (Py_EnterRecursiveCall(" while converting a Python object to JSON") != 0) {
            return std::unexpected(ToJsonError{ToJsonError::Kind::Raised, {}});
        }
        Converted result = (this->*walk)(object, depth);
        Py_LeaveRecursiveCall();
        return result;
    }

    // The items are taken as a list first, so a mapping changed by code that
    // the conversion runs cannot pull its entries away under us.
    Converted convert_mapping(PyObject* object, std::size_t depth) {
        PyRef items(PyMapping_Items(object));
        if (!items) return std::unexpected(from_pending());
        Py_ssize_t count = PyList_Size(items.get());
        if (count < 0) return std::unexpected(from_pending());
        json::Object members;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (auto failed = convert_member(PyList_GetItem(items.get(), i), depth, members)) {
                return std::unexpected(std::move(*failed));
            }
        }
        return json::Value::object(std::move(members));
    }

    // One (key, value) item of a mapping into `members`.
    std::optional<ToJsonError> convert_member(PyObject* item, std::size_t depth,
                                              json::Object& members) {
        if (item == nullptr || !PyTuple_Check(item) || PyTuple_Size(item) != 2) {
            return invalid("mapping items must be (key, value) pairs");
        }
        PyObject* key = PyTuple_GetItem(item, 0);
        if (!PyUnicode_Check(key)) {
            return invalid("mapping keys must be str, got '" + qualified_type_name(key) + "'");
        }
        auto name = str_utf8(key);
        if (!name) return from_pending();
        Converted member = convert(PyTuple_GetItem(item, 1), depth + 1);
        if (!member) return std::move(member.error());
        members.insert_or_assign(std::string(*name), std::move(*member));
        return std::nullopt;
    }

    Converted convert_iterable(PyObject* object, std::size_t depth) {
        PyRef iterator(PyObject_GetIter(object));
        if (!iterator) return std::unexpected(from_pending());
        json::Array elements;
        while (PyRef item{PyIter_Next(iterator.get())}) {
            Converted element = convert(item.get(), depth + 1);
            if (!element) return element;
            elements.push_back(std::move(*element));
        }
        if (PyErr_Occurred()) return std::unexpected(from_pending());
        return json::Value::array(std::move(elements));
    }

    std::size_t depth_limit_;
    PyRef mapping_;
    PyRef sequence_;
    PyRef set_;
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
    ToJson converter(depth_limit);
    if (!converter.load_abcs()) return std::unexpected(ToJsonError{ToJsonError::Kind::Raised, {}});
    return converter.convert(object, 0);
}

int is_mapping(PyObject* object) {
    ToJson converter(SIZE_MAX);
    if (!converter.load_abcs()) return -1;
    return converter.is_mapping(object);
}

PyRef json_to_python(const json::Value& value) {
    PyRef converted(to_python(value));
    if (converted) return converted;
    std::string description = take_error_display();
    raise(make_error("zuv::internal", "failed to serialize result: " + description));
    return {};
}

}  // namespace zuv::py
