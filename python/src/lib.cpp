// The extension module `_zuvlang` (published as `zuvlang._zuvlang`): its
// definition and the exec slot that adds the exception type, the seven
// result classes and the ten functions, in that order, each listed in
// `__all__`.

#include "classes.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "pyref.hpp"

namespace zuv::py {
namespace {

// `__all__` first (created when missing), then the attribute; `object` is a
// new reference or null with the error pending.
int add_name(PyObject* module, const char* name, PyRef object) {
    if (!object) return -1;
    PyRef all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyRef(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    PyRef text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, object.get());
}

int add_classes(PyObject* module) {
    struct Entry {
        const char* name;
        PyObject* (*type)();
    };
    const Entry classes[] = {
        {"Span", span_type},
        {"Message", message_type},
        {"CheckResult", check_result_type},
        {"CompileResult", compile_result_type},
        {"LintDiagnostic", lint_diagnostic_type},
        {"LintFileReport", lint_file_report_type},
        {"LintResult", lint_result_type},
    };
    for (const Entry& entry : classes) {
        if (add_name(module, entry.name, PyRef(entry.type())) < 0) return -1;
    }
    return 0;
}

int add_functions(PyObject* module) {
    PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef& def : module_functions()) {
        PyRef function(PyCFunction_NewEx(&def, module, module_name.get()));
        if (add_name(module, def.ml_name, std::move(function)) < 0) return -1;
    }
    return 0;
}

int populate_module(PyObject* module) {
    return boundary([&]() -> int {
        if (add_name(module, "ZuvError", PyRef(zuv_error_type())) < 0) return -1;
        if (add_classes(module) < 0) return -1;
        return add_functions(module);
    });
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(populate_module)},
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_zuvlang",
    "The native extension module — registered as `zuvlang._zuvlang`.\n\n"
    "`gil_used = false` marks the module free-threading ready: the result classes are\n"
    "frozen, there is no mutable global state, and the GIL is released around every\n"
    "core call.",
    0,
    nullptr,
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zuv::py

PyMODINIT_FUNC PyInit__zuvlang(void) { return PyModuleDef_Init(&zuv::py::MODULE_DEF); }
