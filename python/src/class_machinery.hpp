// What the seven result classes share: an instance is a Python object
// header followed by one C++ record, built once in `__new__` (or by the
// binding) and destroyed with the object; equality compares the records;
// every type is made once per process from a spec, immutable, final and
// unhashable.
#pragma once

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "platform/json.hpp"
#include "pyref.hpp"

namespace zuv::py {

template <class Record>
struct Instance {
    PyObject ob_base;
    Record record;
};

template <class Record>
Record& record_of(PyObject* self) {
    return reinterpret_cast<Instance<Record>*>(self)->record;
}

// A new instance of `type` holding `record`, moved straight into place;
// null with an error pending.
template <class Given>
PyRef make_instance(PyObject* type, Given&& record) {
    using Record = std::remove_cvref_t<Given>;
    auto alloc = reinterpret_cast<allocfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    PyRef self(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
    if (!self) return {};
    new (&record_of<Record>(self.get())) Record(std::forward<Given>(record));
    return self;
}

// Instances of our heap types hold a reference to their type, dropped last.
template <class Record>
void dealloc_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    record_of<Record>(self).~Record();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// `==` and `!=` between two instances of one class compare the records;
// everything else is left to the interpreter.
template <class Record>
PyObject* compare_instances(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool equal = record_of<Record>(self) == record_of<Record>(other);
    return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

// Builds a class type from its spec. A refusal is reported through the
// unraisable hook and becomes the internal fault naming the class.
inline PyObject* create_class_type(PyType_Spec& spec, const char* class_name) {
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        raise_internal_fault(std::string("failed to create type object for `") + class_name + "`");
    }
    return type;
}

// Flags shared by the seven classes: not subclassable, attributes of the
// type itself fixed.
inline constexpr unsigned long CLASS_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// A `str` of the record's JSON text (`to_json()`).
inline PyObject* json_text(const json::Value& value) { return new_str(json::to_text(value)); }

// The `(type, args)` pair of `__reduce__`; steals nothing, `args` must be a tuple.
inline PyObject* reduce_pair(PyObject* self, PyRef args) {
    if (!args) return nullptr;
    return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get());
}

// Adapters from plain functions over a record to the interpreter's getter
// and method signatures, each inside the boundary.
template <class Record, PyObject* (*Get)(const Record&)>
PyObject* getter(PyObject* self, void*) {
    return boundary([&] { return Get(record_of<Record>(self)); });
}

template <class Record, PyObject* (*Call)(PyObject*, const Record&)>
PyObject* method(PyObject* self, PyObject*) {
    return boundary([&] { return Call(self, record_of<Record>(self)); });
}

template <class Record, PyObject* (*Show)(const Record&)>
PyObject* repr_slot(PyObject* self) {
    return boundary([&] { return Show(record_of<Record>(self)); });
}

}  // namespace zuv::py
