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
#include <variant>
#include <vector>

#include "error.hpp"

namespace zuv::json {
class Value;
}

namespace zuv {

class YamlValue;

// Variant order is the tag order: String, Number, Bool, Array, Object, Null.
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

// Deepest nesting accepted when converting JSON or YAML values: guards the
// recursive conversions, display and equality against stack exhaustion.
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
    static Value string(std::shared_ptr<const std::string> text) noexcept;
    static Value number(double x) noexcept;
    static Value boolean(bool b) noexcept;
    static Value array(ValueArray items);
    static Value array(std::shared_ptr<const ValueArray> items) noexcept;
    static Value object(ValueObject entries);
    static Value object(std::shared_ptr<const ValueObject> entries) noexcept;

    ValueKind kind() const noexcept { return static_cast<ValueKind>(data_.index()); }
    std::string_view type_name() const noexcept { return zuv::type_name(kind()); }

    bool is_string() const noexcept { return kind() == ValueKind::String; }
    bool is_number() const noexcept { return kind() == ValueKind::Number; }
    bool is_bool() const noexcept { return kind() == ValueKind::Bool; }
    bool is_array() const noexcept { return kind() == ValueKind::Array; }
    bool is_object() const noexcept { return kind() == ValueKind::Object; }
    bool is_null() const noexcept { return kind() == ValueKind::Null; }

    // Accessors throw std::logic_error when the value holds another variant:
    // callers test the kind first, so reaching the throw is a broken invariant.
    const std::string& as_string() const;
    double as_number() const;
    bool as_bool() const;
    const ValueArray& as_array() const;
    const ValueObject& as_object() const;

    // The shared payload itself, for handing a big text on without a copy.
    std::shared_ptr<const std::string> shared_string() const;

private:
    // An empty pointer stands for the empty text, array or object, so that
    // the many empty values made while rendering allocate nothing.
    using Data = std::variant<std::shared_ptr<const std::string>, double, bool,
                              std::shared_ptr<const ValueArray>,
                              std::shared_ptr<const ValueObject>, std::monostate>;
    explicit Value(Data data) noexcept : data_(std::move(data)) {}

    Data data_{std::monostate{}};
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

// Display text: what interpolation and `string()` produce. Never fails.
std::string display_value(const Value& value);
// Appends the display text to `out`, so renderers fill one growing buffer.
void append_display(std::string& out, const Value& value);

// Structural equality: different variants are unequal, numbers compare as
// IEEE 754 doubles (0 == -0, NaN equals nothing), objects ignore order.
bool value_equal(const Value& left, const Value& right);

// Condition truthiness: the empty text, 0, -0, NaN, the empty array, the empty
// object, false and null are false; everything else (the text "0" too) true.
bool is_truthy(const Value& value) noexcept;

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
