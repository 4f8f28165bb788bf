// Conversion between Python objects and the JSON value model: how `vars`,
// `rules`, `modules` and the JSON-backed classes' constructor arguments come
// in, and how stored results go out as plain Python data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/json.hpp"
#include "pyref.hpp"
#include "value.hpp"

namespace zuv::py {

// Nesting at which the conversion stops with `RecursionError` even when the
// interpreter's own recursion limit is set higher: the converters and the
// JSON model recurse on the C stack.
inline constexpr std::size_t MAX_CONVERSION_DEPTH = 512;

struct ToJsonError {
    enum class Kind {
        Invalid,         // the object cannot be a JSON value; `description` says why
        TooDeep,         // nesting passed the caller's `depth_limit`
        StackExhausted,  // the thread's stack ran short within the caller's `depth_limit`
        Raised,          // a Python exception that must propagate is pending
    };
    Kind kind;
    std::string description;
};

// None -> null, bool -> boolean, int -> integer (64-bit), float -> number
// (non-finite -> null, which the model cannot hold otherwise), str -> string,
// mappings with str keys -> objects, lists, tuples, sets and other sequences
// -> arrays. `depth_limit` (the top object at depth 0) makes any deeper
// container or value fail as TooDeep, so cyclic objects end there; without
// it they end in `RecursionError` (Raised). Nesting that the thread's stack
// cannot take fails alike: as StackExhausted under a `depth_limit`, else as
// a `RecursionError` whose text holds "native stack nearly exhausted".
//
// Under a `depth_limit` neither of those two ends the conversion where it
// is met: what lies past it is left out, unlooked at, and everything else
// is still converted, so that an Invalid or Raised failure of any value
// within the limit is the one reported, whatever the order of the members.
// Only when there is none does the conversion fail as TooDeep, or, when
// nothing lay past the limit, as StackExhausted; it fails so at once, too,
// where the caller's code would go on making containers afresh below the
// cut (the walk after a cut lets it run only a bounded number of times).
std::expected<json::Value, ToJsonError> python_to_json(PyObject* object,
                                                       std::size_t depth_limit = SIZE_MAX);

// The members of `mapping` (an object `is_mapping` accepts) converted
// straight to core values, with the checks, errors and their order of
// `python_to_json` on the same object; numbers become doubles as the JSON
// values would. `depth_limit` counts from the mapping at depth 0. An object
// met again within the conversion (a long text, a list, tuple or dict)
// shares the value made for it the first time wherever converting it anew
// would give the same, so memory follows the distinct objects.
std::expected<ValueObject, ToJsonError> python_mapping_to_values(PyObject* mapping,
                                                                 std::size_t depth_limit);

// Whether the conversion would make `object` a JSON object (a dict or any
// other mapping). Where asking fails, the failure is the conversion's own
// for the object: Invalid with its description, or Raised.
std::expected<bool, ToJsonError> is_mapping(PyObject* object);

// A new Python object for a JSON value: None, bool, int, float, str, list,
// dict (keys inserted in byte order). On failure a `ZuvError` with code
// "zuv::internal" ("failed to serialize result: ...") is pending; nesting
// too deep for the thread's stack fails so, with "native stack nearly
// exhausted" in its text.
PyRef json_to_python(const json::Value& value);

}  // namespace zuv::py
