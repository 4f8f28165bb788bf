// The core run of a module function: everything the run needs has been
// copied out of Python objects, the interpreter lock is released, any fault
// that unwinds out of the core is caught, and the lock is back before the
// outcome is looked at.
#pragma once

#include <new>
#include <utility>
#include <variant>

#include "error.hpp"
#include "errors.hpp"
#include "pyref.hpp"

namespace zuv::py {

// A fault caught in the core run. Its payload is dropped: Python sees
// "internal compiler error", or `MemoryError` when an allocation failed.
struct Panicked {
    bool out_of_memory = false;
};

// ok (the core's result), the first core error, or a caught fault.
template <class T>
using CallOutcome = std::variant<T, CompileError, Panicked>;

// Runs `core` (returning `Result<T>`) and catches any fault that unwinds out
// of it, except an unwinding that ends the thread (see `ending_thread`).
template <class T, class Core>
CallOutcome<T> run_caught(Core&& core) {
    try {
        Result<T> result = std::forward<Core>(core)();
        if (result) return CallOutcome<T>(std::in_place_index<0>, std::move(*result));
        return CallOutcome<T>(std::in_place_index<1>, std::move(result.error()));
    } catch (const std::bad_alloc&) {
        return CallOutcome<T>(std::in_place_index<2>, Panicked{true});
    } catch (...) {
        if (ending_thread()) throw;
        return CallOutcome<T>(std::in_place_index<2>, Panicked{false});
    }
}

// Runs `core` without the interpreter lock and takes the lock back after
// it, whatever it gave. `core` must not touch any Python object. Not
// `noexcept`: the interpreter may end the thread as it takes the lock back
// (see `take_lock_back`).
template <class T, class Core>
CallOutcome<T> run_unlocked(Core&& core) {
    PyThreadState* state = PyEval_SaveThread();
    CallOutcome<T> outcome = run_caught<T>(std::forward<Core>(core));
    take_lock_back(state);
    return outcome;
}

// The ok payload, or nothing with the `ZuvError` for the failure pending.
template <class T>
T* outcome_to_python(CallOutcome<T>& outcome) {
    if (T* ok = std::get_if<0>(&outcome)) return ok;
    if (const CompileError* error = std::get_if<1>(&outcome)) {
        raise(core_error_to_exception(*error));
    } else if (std::get<2>(outcome).out_of_memory) {
        PyErr_NoMemory();
    } else {
        raise(internal_error());
    }
    return nullptr;
}

}  // namespace zuv::py
