// Values whose parts are shared, as the binding makes them of a Python object
// met more than once: a few payloads that stand for a tree of any size.
#pragma once

#include <cstddef>
#include <utility>

#include "value.hpp"

namespace zuv::testing {

// An array holding `leaf`, then `levels` times an array holding the level
// below twice: levels + 1 arrays that stand for 2^levels leaves.
inline Value doubling(std::size_t levels, const Value& leaf) {
    Value node = Value::array(ValueArray{leaf});
    for (std::size_t i = 0; i < levels; ++i) node = Value::array(ValueArray{node, node});
    return node;
}

// The shape of `doubling`, built apart from it, whose last leaf is `last`:
// every comparison with a doubling tree walks all of it before it gets there.
inline Value doubling_ending_in(std::size_t levels, const Value& leaf, const Value& last) {
    Value shared = Value::array(ValueArray{leaf});
    Value spine = Value::array(ValueArray{last});
    for (std::size_t i = 0; i < levels; ++i) {
        spine = Value::array(ValueArray{shared, spine});
        shared = Value::array(ValueArray{shared, shared});
    }
    return spine;
}

// As `doubling`, with objects: each level holds the level below under "a"
// and under "b".
inline Value doubling_objects(std::size_t levels, const Value& leaf) {
    Value node = Value::object(ValueObject{{"a", leaf}});
    for (std::size_t i = 0; i < levels; ++i) {
        node = Value::object(ValueObject{{"a", node}, {"b", node}});
    }
    return node;
}

// `count` places that all hold `item`.
inline Value repeated(std::size_t count, const Value& item) {
    return Value::array(ValueArray(count, item));
}

}  // namespace zuv::testing
