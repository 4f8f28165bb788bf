// The small RAII layer over the CPython C API that the whole binding uses:
// an owning reference, a guard that hands the interpreter lock back for a
// core run, and the once-cell that keeps the process-wide type objects.
//
// Every file of the binding includes this header instead of <Python.h>, so
// the limited API (stable ABI, 3.10) is chosen in one place.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace zuv::py {

// Owns one strong reference (or nothing) and releases it on scope exit.
class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference; a null pointer stands for a failed call.
    explicit PyRef(PyObject* owned) noexcept : ptr_(owned) {}
    static PyRef borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }

    PyRef(const PyRef& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(ptr_); }

    PyObject* get() const noexcept { return ptr_; }
    // Hands the reference to the caller (for returning it to the interpreter).
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    PyObject* ptr_ = nullptr;
};

// Inside a `catch (...)`: whether what unwinds is not a C++ exception but
// the interpreter ending the thread. While it finalises, CPython 3.10 to 3.13
// end any other thread that asks for the lock by unwinding it
// (`pthread_exit`), which also happens inside Python code that the binding
// runs; stopping that unwinding aborts the process, so every handler on its
// way must rethrow it. The C++ runtime keeps no exception object for it, so it
// gives no `exception_ptr` (and catching it as `abi::__forced_unwind&` would
// bind that reference to nothing). (3.14 parks such a thread instead.)
inline bool ending_thread() noexcept { return !std::current_exception(); }

// Releases the interpreter lock for its lifetime and takes it back when it
// ends, on every path (a return, an exception). Nothing inside its scope may
// touch a Python object.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// A cell filled at most once per process with an object that then lives
// until the process ends (the exception and class types). The first caller
// releases the interpreter lock while it waits for or performs the filling,
// so no thread ever blocks on the cell's mutex while holding the lock; the
// filling itself runs with the lock taken back. A failed filling leaves the
// cell empty (with the Python error pending) so a later call may try again.
class OnceCell {
public:
    // `make` runs with the interpreter lock held and returns a new reference
    // or null with a Python error set. Returns a new reference or null.
    template <class Make>
    PyObject* get(Make&& make) {
        if (PyObject* filled = cell_.load(std::memory_order_acquire)) {
            Py_INCREF(filled);
            return filled;
        }
        fill(std::forward<Make>(make));
        PyObject* filled = cell_.load(std::memory_order_acquire);
        Py_XINCREF(filled);
        return filled;
    }

private:
    template <class Make>
    void fill(Make&& make) {
        PyThreadState* state = PyEval_SaveThread();
        std::exception_ptr fault;
        {
            std::lock_guard lock(mutex_);
            if (cell_.load(std::memory_order_acquire) == nullptr) {
                PyEval_RestoreThread(state);
                try {
                    cell_.store(make(), std::memory_order_release);  // keeps the reference
                } catch (...) {
                    if (ending_thread()) throw;  // in Python code that `make` ran
                    fault = std::current_exception();
                }
                state = PyEval_SaveThread();
            }
        }
        PyEval_RestoreThread(state);
        if (fault) std::rethrow_exception(fault);
    }

    std::atomic<PyObject*> cell_{nullptr};
    std::mutex mutex_;
};

}  // namespace zuv::py
