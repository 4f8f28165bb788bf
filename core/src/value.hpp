// Runtime values of the template language.
//
// A `Value` is what a variable holds, what an expression evaluates to and what
// a builtin takes and returns; frontmatter and the `vars` option are turned
// into values here. Values behave as owned trees ("copied when bound"), but
// their payloads (texts, arrays, objects) are immutable and shared by
// reference count, so copying a value is O(1) whatever its size: a copy can
// never be told apart from a deep one because nobody can change a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace zuv::json {
class Value;
}

namespace zuv {

class YamlValue;

// The kinds of value, in the order the language lists its types.
enum class ValueKind : std::uint8_t { String, Number, Bool, Array, Object, Null };

class Value;
class ValueObject;
using ValueArray = std::vector<Value>;
using ObjectEntry = std::pair<std::string, Value>;

// The byte order of two keys or names (<0, 0, >0), as unsigned bytes, the
// order `std::string` compares in. They mostly differ in their first byte,
// which is told apart here without a call to compare the rest.
[[gnu::always_inline]] inline int compare_keys(std::string_view left,
                                             std::string_view right) noexcept {
    if (!left.empty() && !right.empty() && left.front() != right.front()) {
        return static_cast<unsigned char>(left.front()) < static_cast<unsigned char>(right.front())
                   ? -1
                   : 1;
    }
    return left.compare(right);
}

// Deepest nesting accepted when converting JSON or YAML values: bounds the
// recursive conversions and display. The conversions also stop, with an
// error of their kind, when the thread's stack runs short first; equality
// and destruction take values of any depth without recursing.
inline constexpr std::size_t MAX_VALUE_DEPTH = 64;

// "string", "number", "boolean", "array", "object" or "null".
std::string_view type_name(ValueKind kind) noexcept;

class Value {
public:
    Value() noexcept = default;  // Null

    static Value null() noexcept { return Value(); }
    static Value string(std::string text);
    static Value string(std::string_view text) { return string(std::string(text)); }
    static Value string(const char* text) { return string(std::string(text)); }
    static Value string(std::shared_ptr<const std::string> text) noexcept {
        if (text && text->empty()) text.reset();  // the empty text has one form
        return Value(ValueKind::String, std::move(text));
    }
    static Value number(double x) noexcept {
        Value value;
        value.kind_ = ValueKind::Number;
        value.number_ = x;
        return value;
    }
    static Value boolean(bool b) noexcept {
        Value value;
        value.kind_ = ValueKind::Bool;
        value.boolean_ = b;
        return value;
    }
    static Value array(ValueArray items);
    static Value array(std::shared_ptr<const ValueArray> items) noexcept {
        return Value(ValueKind::Array, std::move(items));
    }
    static Value object(ValueObject entries);
    static Value object(std::shared_ptr<const ValueObject> entries) noexcept {
        return Value(ValueKind::Object, std::move(entries));
    }

    ValueKind kind() const noexcept { return kind_; }
    std::string_view type_name() const noexcept { return zuv::type_name(kind()); }

    bool is_string() const noexcept { return kind() == ValueKind::String; }
    bool is_number() const noexcept { return kind() == ValueKind::Number; }
    bool is_bool() const noexcept { return kind() == ValueKind::Bool; }
    bool is_array() const noexcept { return kind() == ValueKind::Array; }
    bool is_object() const noexcept { return kind() == ValueKind::Object; }
    bool is_null() const noexcept { return kind() == ValueKind::Null; }

    // Accessors throw std::logic_error when the value holds another kind:
    // callers test the kind first, so reaching the throw is a broken invariant.
    const std::string& as_string() const {
        const auto* text = payload_as<std::string>(ValueKind::String, "string");
        return text ? *text : empty_text();
    }
    double as_number() const {
        if (kind_ != ValueKind::Number) wrong_kind("number", kind_);
        return number_;
    }
    bool as_bool() const {
        if (kind_ != ValueKind::Bool) wrong_kind("boolean", kind_);
        return boolean_;
    }
    const ValueArray& as_array() const {
        const auto* items = payload_as<ValueArray>(ValueKind::Array, "array");
        return items ? *items : empty_array();
    }
    inline const ValueObject& as_object() const;

    // The shared payload itself, for handing a big text on without a copy.
    std::shared_ptr<const std::string> shared_string() const;

    // The payload's address, the same for every value that shares it: one
    // per distinct text, array or object. Null for a scalar or an empty one.
    const void* identity() const noexcept { return payload_.get(); }
    // Whether another value may hold the payload too. Only then can one
    // part of a value be met more than once.
    bool shared() const noexcept { return payload_.use_count() > 1; }

private:
    // One owner of whichever payload the kind names (a text, an array or an
    // object; empty for the empty one, so that the many empty values made
    // while rendering allocate nothing), and the scalar of a number or a
    // boolean beside it. Unlike a variant of owners, a value moves and
    // copies without a dispatch on its kind.
    template <class Payload>
    Value(ValueKind kind, std::shared_ptr<const Payload> payload) noexcept
        : payload_(std::move(payload)), kind_(kind) {}

    template <class Payload>
    const Payload* payload_as(ValueKind wanted, const char* wanted_name) const {
        if (kind_ != wanted) wrong_kind(wanted_name, kind_);
        return static_cast<const Payload*>(payload_.get());
    }
    [[noreturn, gnu::cold]] static void wrong_kind(const char* wanted, ValueKind held);
    static const std::string& empty_text() noexcept;
    static const ValueArray& empty_array() noexcept;
    static const ValueObject& empty_object() noexcept;

    // Takes deep values apart and compares them without recursing (value.cpp).
    friend struct ValueWalk;

    std::shared_ptr<const void> payload_;
    union {
        double number_ = 0;
        bool boolean_;
    };
    ValueKind kind_ = ValueKind::Null;
};

// An object's entries in one array, ascending by the unsigned bytes of their
// keys (char_traits<char>), which is the canonical entry order wherever an
// object's order shows; each key once. Built whole and read only after, so
// it costs two allocations whatever its size and a lookup scans or bisects
// contiguous entries.
class ValueObject {
public:
    using value_type = ObjectEntry;
    using const_iterator = std::vector<ObjectEntry>::const_iterator;
    using iterator = const_iterator;

    ValueObject() noexcept = default;
    // Entries in any order; of a key given more than once the last one stays.
    ValueObject(std::initializer_list<ObjectEntry> entries);
    explicit ValueObject(std::vector<ObjectEntry> entries);
    // Entries whose keys already ascend strictly, taken as they are.
    static ValueObject from_sorted(std::vector<ObjectEntry> entries) noexcept;

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    const std::vector<ObjectEntry>& entries() const noexcept { return entries_; }

    // The entry of `key`, or end().
    const_iterator find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != end(); }
    // Throws std::out_of_range when `key` is absent.
    const Value& at(std::string_view key) const;

private:
    std::vector<ObjectEntry> entries_;
};

inline const ValueObject& Value::as_object() const {
    const auto* entries = payload_as<ValueObject>(ValueKind::Object, "object");
    return entries ? *entries : empty_object();
}

// Texts at least this long are known by their payload wherever the parts
// of a value may repeat: comparing or hashing them again costs more than
// remembering them.
inline constexpr std::size_t LONG_TEXT_BYTES = 4096;

// Whether a part met again is worth knowing by its payload (`identity`):
// it may be held more than once and comparing, hashing or showing it costs
// more than a lookup (an array, an object or a long text).
inline bool worth_knowing_again(const Value& value) noexcept {
    if (value.is_array() || value.is_object()) return value.shared();
    return value.is_string() && value.as_string().size() >= LONG_TEXT_BYTES && value.shared();
}

// Display text: what interpolation and `string()` produce. Never fails. Its
// length is that of the whole tree, which shared parts can make far larger
// than the value's memory: the evaluator and the builtins use the bounded
// form below.
std::string display_value(const Value& value);
// Appends the display text to `out`, so renderers fill one growing buffer,
// while it stays within `limit` bytes; false as soon as it would pass them,
// with only a part appended. A few shared parts can stand for a text of any
// length, so a display is never built past the limit its user has.
[[nodiscard]] bool append_display(std::string& out, const Value& value, std::size_t limit);

// Structural equality: different variants are unequal, numbers compare as
// IEEE 754 doubles (0 == -0, NaN equals nothing), objects ignore order.
// Its cost follows the distinct pairs of parts compared, not every path to
// them: a pair of shared parts found equal is not compared again.
bool value_equal(const Value& left, const Value& right);

// Condition truthiness: the empty text, 0, -0, NaN, the empty array, the empty
// object, false and null are false; everything else (the text "0" too) true.
bool is_truthy(const Value& value) noexcept;

// What a conversion into values reports for a value nested past
// MAX_VALUE_DEPTH, and for one deeper than the thread's stack can take.
std::string depth_limit_text();
std::string stack_limit_text();

// Converts a JSON value (the `vars` option). `depth` is 0 for the top value;
// a value more than MAX_VALUE_DEPTH levels below it is a Json error. Texts
// share the JSON value's payload.
Result<Value> value_from_json(const json::Value& json, std::size_t depth);

// Converts a YAML value (frontmatter). `depth` is 0 for the top value; a
// value more than MAX_VALUE_DEPTH levels below it (a tag counts as a level)
// or a mapping key that is not a string is a Yaml error. Tags are dropped.
Result<Value> value_from_yaml(const YamlValue& yaml, std::size_t depth);

// Sorts entries ascending by the unsigned bytes of their keys, in place;
// entries of equal keys keep their order.
void sort_object_entries(std::vector<ObjectEntry>& entries);

}  // namespace zuv
