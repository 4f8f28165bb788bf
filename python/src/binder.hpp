// The one argument binder of the binding: it maps a call's positional and
// keyword arguments onto a signature (module functions and the classes'
// `__new__` alike) with the interpreter's own wording, and converts bound
// arguments into the values the bodies work with.
//
// Every failure is a pending Python exception (as a rule `TypeError`); a
// failed conversion also carries the note "while processing '<param>'".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pyref.hpp"

namespace zuv::py {

struct Param {
    const char* name;
    bool required = false;
    bool positional_only = false;
    bool keyword_only = false;
};

// Positional parameters come first, in order, then the keyword-only ones.
struct Signature {
    const char* display_name;  // e.g. "compile()" or "Span.__new__()"
    std::span<const Param> params;
};

// Binds into `bound` (one slot per parameter, borrowed references, null when
// omitted). Returns false with a `TypeError` pending.
bool bind_fast(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, std::span<PyObject*> bound);
bool bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> bound);

// How a place that passes over or describes failures of the caller's code
// treats a shortage of memory or of recursion: the conversions let it
// through, the other places take it as any other failure.
enum class Shortage : bool { AsAnyFailure, Propagates };

// Whether a failure of the caller's code, of type `error_type`, must reach
// the caller as it is rather than be passed over or described in an error
// of ours: an interrupt (anything that is not an `Exception`, such as
// KeyboardInterrupt, SystemExit or GeneratorExit) always, a MemoryError or
// RecursionError where `shortage` says so.
bool must_propagate(PyObject* error_type, Shortage shortage = Shortage::AsAnyFailure);

// Clears the pending error unless it must propagate; false when it is left.
bool clear_unless_propagating();

// The `__qualname__` of the object's type ("?" when it cannot be read). The
// caller's code may run to read it: an interrupt met there is left pending,
// for the caller to let through in place of an error of its own.
std::string qualified_type_name(PyObject* object);

// The name the interpreter's own messages give the object's type: a class's
// bare name, a type made in C with its module unless that is `builtins`
// ("?" when it cannot be read; an interrupt is left pending as above).
std::string interpreter_type_name(PyObject* object);

// Most items set aside for on the word of an object's length alone; past
// it, storage grows as the items come.
inline constexpr std::size_t MAX_LENGTH_HINT = 1024;

// How many items to set storage aside for before iterating `object`: its
// `len()`, taken as a hint only. A length that cannot be had (its error is
// cleared) gives 0, and none gives more than MAX_LENGTH_HINT, so that a
// length that overstates or understates the items only changes how often
// the storage grows, never the result; a true shortage of memory still
// fails as the storage grows. Only an interrupt raised for the length
// gives nothing, with it pending.
std::optional<std::size_t> length_hint(PyObject* object);

// Sets the type-mismatch `TypeError`: "'<type>' object is not an instance of
// '<expected>'", or "'None' is not an instance of '<expected>'" (or leaves
// the interrupt met while reading the type's name).
void raise_type_mismatch(PyObject* object, std::string_view expected);
// The type-mismatch text itself, for errors that embed it (an interrupt met
// while reading the type's name is left pending).
std::string type_mismatch_text(PyObject* object, std::string_view expected);

// Adds "while processing '<param>'" to the pending exception where the
// interpreter has notes (3.11 and later); otherwise leaves it unchanged. An
// interrupt raised by the exception's own code for it replaces it.
void add_param_note(const char* param);

// "<qualified type name>: <str(error)>" of the pending exception, which is
// cleared; ": <exception str() failed>" replaces the text when str() fails.
// Nothing when the exception's own code raises an interrupt for it, which
// is then pending in its place.
std::optional<std::string> take_error_display();

// A `str` argument as UTF-8, viewed in the object's own cached encoding
// (which the reference keeps alive) or, for a long text that is not ASCII,
// in a text made for this call, so the `str` does not keep a UTF-8 copy for
// the rest of its life.
struct TextArg {
    HeldRef owner;
    std::optional<std::string> made;
    std::string_view utf8;

    // The text as a string of its own: the one made for this call, moved out
    // (and `utf8` emptied), or else a copy. Touches no Python object.
    std::string take_text();
};

// A path argument after the file-system-path protocol. A `str` holding lone
// surrogates is accepted without UTF-8 text; the bodies refuse it later.
struct PathArg {
    HeldRef owner;
    std::optional<std::string_view> utf8;  // absent: not valid UTF-8
    bool empty = false;
};

// Conversions of one bound argument; `object` is never null for the
// required kinds. Each returns false with the exception (and note) pending.
bool convert_text(PyObject* object, const char* param, TextArg& out);
bool convert_string(PyObject* object, const char* param, std::string& out);
bool convert_optional_string(PyObject* object, const char* param,
                             std::optional<std::string>& out);
bool convert_path(PyObject* object, const char* param, PathArg& out);
bool convert_optional_path(PyObject* object, const char* param, std::optional<PathArg>& out);
bool convert_flag(PyObject* object, const char* param, bool& out);
bool convert_optional_flag(PyObject* object, const char* param, std::optional<bool>& out);
bool convert_u64(PyObject* object, const char* param, std::uint64_t& out);
bool convert_optional_u64(PyObject* object, const char* param,
                          std::optional<std::uint64_t>& out);

// UTF-8 of a `str`, or nothing with the encoding error pending.
std::optional<std::string_view> str_utf8(PyObject* text);

}  // namespace zuv::py
