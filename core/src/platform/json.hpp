// The JSON value model of the core: what the `vars` option arrives as, what
// the compile result and the lint report are built as, and what the result
// classes hold.
//
// Numbers keep the form they were made in (unsigned integer, negative
// integer, float) and an integer never equals a float. Object members are
// kept in byte order of their keys, which is the canonical order of every
// report. Texts, arrays and objects are immutable payloads shared by
// reference count, so copying a value is O(1) even for a 50 MB result; the
// mutable accessors copy a payload only while it is shared.
//
// The writer produces the canonical text (compact, keys in byte order, only
// the escapes JSON requires); the reader accepts strict RFC 8259 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuv::json {

// The variant order is the tag order below.
enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
public:
    Value() noexcept = default;  // null

    static Value null() noexcept { return Value(); }
    static Value boolean(bool b) noexcept;
    static Value unsigned_integer(std::uint64_t n) noexcept;
    // A non-negative integer is held as Unsigned, a negative one as Negative.
    static Value integer(std::int64_t n) noexcept;
    // The model is meant to hold finite floats only; the writer writes a
    // non-finite one as null.
    static Value floating(double x) noexcept;
    static Value string(std::string text);
    static Value string(std::string_view text) { return string(std::string(text)); }
    static Value string(const char* text) { return string(std::string(text)); }
    static Value string(std::shared_ptr<const std::string> text) noexcept;
    static Value array(Array items = {});
    static Value object(Object members = {});

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_integer() const noexcept { return kind() == Kind::Unsigned || kind() == Kind::Negative; }
    bool is_number() const noexcept { return is_integer() || kind() == Kind::Float; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Accessors throw std::logic_error when the value is of another kind:
    // callers test the kind first, so the throw marks a broken invariant.
    bool as_bool() const;
    std::uint64_t as_unsigned() const;
    std::int64_t as_negative() const;
    double as_float() const;
    // Any number as the nearest 64-bit float.
    double to_double() const;
    const std::string& as_string() const;
    std::shared_ptr<const std::string> shared_string() const;
    const Array& as_array() const;
    const Object& as_object() const;

    // Mutable access for building a value; copies the payload first when
    // another value shares it. Throw std::logic_error on another kind.
    Array& mutable_array();
    Object& mutable_object();

    // The member named `key` of an object, or nullptr (also for non-objects).
    const Value* find(std::string_view key) const noexcept;
    // Sets an object member (replacing one of the same key).
    void set(std::string key, Value member);
    // Appends an array element.
    void push_back(Value element);

    // Same kind and equal contents; numbers compare within their form only.
    friend bool operator==(const Value& left, const Value& right) noexcept;

private:
    using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                              std::shared_ptr<const std::string>, std::shared_ptr<Array>,
                              std::shared_ptr<Object>>;
    explicit Value(Data data) noexcept : data_(std::move(data)) {}

    // Takes deep values apart and compares them without recursing (json.cpp).
    friend struct Walk;

    Data data_{std::monostate{}};
};

// "null", "boolean", "number" (all three number forms), "string", "array",
// "object".
std::string_view kind_name(Kind kind) noexcept;

// Canonical text: compact, object keys in byte order, strings escaped only as
// JSON requires (`"` and `\` with a backslash, \b \f \n \r \t, other
// characters below U+0020 as \u00xx in lower-case hex; DEL, "/" and
// non-ASCII written raw), integers as digits, floats in the shortest
// positional form. Appends to `out`.
void write(std::string& out, const Value& value);
std::string to_text(const Value& value);
// Appends `text` as a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view text);

// A fault met by the reader: a description and where it was met.
struct ParseError {
    std::string message;
    std::size_t offset = 0;  // byte offset into the text
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in characters
};

// Reads one JSON value surrounded by optional white space. Arrays and
// objects may nest `max_depth` levels (the outermost counted as the first);
// deeper text is refused. Texts must be well-formed UTF-8, escapes may not
// leave lone surrogates, and a number too large for a float is refused; an
// integer beyond the 64-bit range reads as a float, "-0" as the float -0.
// A key met twice keeps its last value. The reader recurses once per level:
// when the thread's stack runs short first it refuses the text with a
// message holding "native stack nearly exhausted". The writer, equality and
// destruction take values of any depth without recursing on them.
std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth);

}  // namespace zuv::json
