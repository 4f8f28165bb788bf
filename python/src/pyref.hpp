// The small RAII layer over the CPython C API that the whole binding uses:
// an owning reference, the taking back of the interpreter lock after a core
// run, and the once-cell that keeps the process-wide type objects.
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

// Whether the calling thread has lost the interpreter lock for good: the
// interpreter is ending it by unwinding (see `ending_thread`), and the frames
// that unwinding passes must not touch a Python object. Such a thread never
// runs Python code again, so the mark is never cleared. The process-wide
// word is read first: the thread's own mark costs a call in a shared
// library, which no call that returns should pay.
namespace lock_loss {
inline std::atomic<bool> in_process{false};
inline bool& in_thread() noexcept {
    thread_local bool lost = false;
    return lost;
}
}  // namespace lock_loss

inline void mark_lock_lost() noexcept {
    lock_loss::in_thread() = true;
    lock_loss::in_process.store(true, std::memory_order_relaxed);
}

inline bool lock_lost() noexcept {
    return lock_loss::in_process.load(std::memory_order_relaxed) && lock_loss::in_thread();
}

// Inside a `catch (...)`: whether what unwinds is not a C++ exception but
// the interpreter ending the thread, which is then marked as having lost the
// lock. While it finalises, CPython 3.10 to 3.13 end any other thread that
// asks for the lock by unwinding it (`pthread_exit`): as the thread takes
// the lock back after a core run (see `take_lock_back`), or inside Python
// code that the binding runs. Stopping that unwinding aborts the process, so
// every handler on its way must rethrow it. The C++ runtime keeps no
// exception object for it, so it gives no `exception_ptr` (and catching it
// as `abi::__forced_unwind&` would bind that reference to nothing). (3.14
// parks such a thread instead.)
inline bool ending_thread() noexcept {
    if (std::current_exception()) return false;
    mark_lock_lost();
    return true;
}

// Takes the interpreter lock back for `state`, saved when it was released,
// or ends the thread (see `ending_thread`): every frame that the unwinding
// passes must let it pass, so none may be `noexcept`.
inline void take_lock_back(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // nothing else comes out of the interpreter
        mark_lock_lost();
        throw;
    }
}

// A reference that a call holds across its core run (an argument whose text
// the run reads). A thread that loses the lock on its way back from the run
// unwinds through it: it then leaves the reference, as the interpreter
// leaves those of the thread's own frames, instead of releasing it without
// the lock.
class HeldRef {
public:
    HeldRef() noexcept = default;
    HeldRef(PyRef ref) noexcept : ref_(std::move(ref)) {}
    HeldRef(HeldRef&&) noexcept = default;
    HeldRef& operator=(HeldRef&&) noexcept = default;
    ~HeldRef() {
        if (lock_lost()) [[unlikely]] ref_.release();
    }

private:
    PyRef ref_;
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
                take_lock_back(state);
                try {
                    cell_.store(make(), std::memory_order_release);  // keeps the reference
                } catch (...) {
                    if (ending_thread()) throw;  // in Python code that `make` ran
                    fault = std::current_exception();
                }
                state = PyEval_SaveThread();
            }
        }
        take_lock_back(state);
        if (fault) std::rethrow_exception(fault);
    }

    std::atomic<PyObject*> cell_{nullptr};
    std::mutex mutex_;
};

}  // namespace zuv::py
