// How failures reach Python: the `ZuvError` type and `make_error`, the
// mapping of core errors onto it, the binding's internal-fault exception and
// the boundary that keeps C++ exceptions out of the interpreter.
//
// Functions returning a `PyRef` exception give the instance, not a pending
// error; `raise` makes it the pending exception. A null `PyRef` means the
// interpreter refused to build it and its own error is pending instead.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "pyref.hpp"

namespace zuv::py {

// New reference to the process-wide `ZuvError` type, created on first use.
PyObject* zuv_error_type();

// A `ZuvError` with the four attributes `code`, `message`, `help` = None and
// `span` = None.
PyRef make_error(std::string_view code, std::string_view message);

PyRef invalid_options_error(std::string_view message);  // "zuv::invalid_options"
PyRef resource_limit_error(std::string_view message);   // "zuv::resource_limit"
PyRef module_count_error(std::size_t count);
// "zuv::internal" with "internal compiler error": a fault caught in a core run.
PyRef internal_error();

// The `ZuvError` for a core error: code, escaped message and help, and a
// `Span` with line and column computed from the span's source text. When
// the core marked the span as lying in another module than the entry, the
// exception gets a note naming that module by its display name with the
// line and column, for the span's position reads as one in the entry
// (Python 3.11 and later: before it an exception has no notes, and none is
// added).
PyRef core_error_to_exception(const CompileError& error);

// Makes `exception` the pending error. Always returns null, for `return
// raise(...)` in functions the interpreter calls.
std::nullptr_t raise(PyRef exception);

// Sets the binding layer's internal-fault exception (a `BaseException`
// subclass, never `ZuvError`) with `text`.
void raise_internal_fault(std::string_view text);

// A broken invariant of the binding itself, while the interpreter lock is
// held; `boundary` turns it into the internal-fault exception.
class InternalFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Runs `body` (which returns a pointer or an int the interpreter expects) so
// that no C++ exception crosses into the interpreter: allocation failure
// becomes `MemoryError`, anything else the internal-fault exception. Only
// the interpreter's ending of the thread passes (see `ending_thread`): from
// Python code that `body` runs it unwinds the interpreter's frames and these
// alike.
template <class Body>
auto boundary(Body&& body) -> decltype(body()) {
    using Ret = decltype(body());
    static_assert(std::is_pointer_v<Ret> || std::is_same_v<Ret, int>);
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
    } catch (...) {
        if (ending_thread()) throw;
        raise_internal_fault("unknown fault in the binding layer");
    }
    if constexpr (std::is_pointer_v<Ret>) {
        return nullptr;
    } else {
        return -1;
    }
}

// New reference to a `str` from UTF-8 text; ill-formed bytes (which the core
// never produces) become U+FFFD rather than failing.
PyObject* new_str(std::string_view text);

// A `str` from UTF-16 units (see `str_units`).
PyObject* new_str(std::u16string_view units);

}  // namespace zuv::py
