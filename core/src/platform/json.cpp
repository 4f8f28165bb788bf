// JSON values, the canonical writer and the strict reader.
#include "platform/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/native_stack.hpp"
#include "platform/number_text.hpp"
#include "platform/storage.hpp"
#include "platform/unicode.hpp"

namespace zuv::json {

// ---------------------------------------------------------------- values

namespace {

// Throws std::logic_error naming both kinds, e.g. "json value is string, not array". Since
// kind_name gives "number" for all three numeric kinds, as_float on an Unsigned value reads "json
// value is number, not float".
[[noreturn]] void wrong_kind(std::string_view wanted, Kind actual) {
    throw std::logic_error("json value is " + std::string(kind_name(actual)) + ", not " +
                           std::string(wanted));
}

// Returns the alternative T held in the variant, or throws through wrong_kind. For strings, arrays
// and objects T is the shared_ptr, so callers dereference the result themselves.
template <class T, class Variant>
const T& payload(const Variant& data, std::string_view wanted, Kind actual) {
    const T* held = std::get_if<T>(&data);
    if (held == nullptr) wrong_kind(wanted, actual);
    return *held;
}

// Containers open at once before an explicit walk first allocates.
constexpr std::size_t WALK_INLINE = 16;

}  // namespace

// A value may nest as deep as its maker's data (a result class built from
// Python objects), and a thread may have as little as 64 KiB of stack, so
// nothing here recurses once per level: destruction hands a deep payload to
// a loop when the stack runs short, equality walks an explicit stack.
struct Walk {
    // Whether `value` holds an array or object that no other value shares.
    static bool sole_container(const Value& value) noexcept {
        // True only for a non-null payload pointer whose use_count is exactly 1, meaning this
        // Value is its only owner. Scalars and strings give false.
        if (const auto* items = std::get_if<std::shared_ptr<Array>>(&value.data_)) {
            return *items != nullptr && items->use_count() == 1;
        }
        const auto* members = std::get_if<std::shared_ptr<Object>>(&value.data_);
        return members != nullptr && *members != nullptr && members->use_count() == 1;
    }

    // Called for every array and object just before it is destroyed. Near
    // the end of the stack its nested containers are released by a loop.
    template <class Payload>
    static void destroying(Payload& payload) noexcept {
        // While the stack has room nothing is done here, so nested containers are destroyed by the
        // ordinary recursive destructors. Only once native_stack_exhausted reports the stack short
        // is the payload handed to release_nested.
        if (native_stack_exhausted()) release_nested<Walk, Value>(payload);
    }

    static bool equal(const Value& left, const Value& right) noexcept;
};

namespace {

// Every Array and Object payload in this file is created here: by array, by object, and for the
// private copies in mutable_array and mutable_object. So each one carries a ReleasingAllocator
// parameterised on Walk.
template <class T, class... Args>
std::shared_ptr<T> make_payload(Args&&... args) {
    return std::allocate_shared<T>(ReleasingAllocator<T, Walk>(), std::forward<Args>(args)...);
}

}  // namespace

Value Value::boolean(bool b) noexcept { return Value(Data(std::in_place_type<bool>, b)); }

Value Value::unsigned_integer(std::uint64_t n) noexcept {
    return Value(Data(std::in_place_type<std::uint64_t>, n));
}

// Non-negative values go to the Unsigned alternative, so Negative holds only n < 0. This keeps
// integer(5) and unsigned_integer(5) the same kind, which equal requires since it compares kinds
// first.
Value Value::integer(std::int64_t n) noexcept {
    if (n >= 0) return unsigned_integer(static_cast<std::uint64_t>(n));
    return Value(Data(std::in_place_type<std::int64_t>, n));
}

Value Value::floating(double x) noexcept { return Value(Data(std::in_place_type<double>, x)); }

Value Value::string(std::string text) {
    return Value(Data(std::make_shared<const std::string>(std::move(text))));
}

// A null pointer becomes an empty string, so a String value made here holds a non-null pointer,
// which as_string and equal dereference without a check.
Value Value::string(std::shared_ptr<const std::string> text) noexcept {
    if (!text) return string(std::string());
    return Value(Data(std::move(text)));
}

Value Value::array(Array items) { return Value(Data(make_payload<Array>(std::move(items)))); }

Value Value::object(Object members) {
    return Value(Data(make_payload<Object>(std::move(members))));
}

// Each accessor demands exactly its own alternative: as_float on an Unsigned value throws although
// both are numbers, and as_negative accepts only values below zero. to_double is the converting
// form.
bool Value::as_bool() const { return payload<bool>(data_, "boolean", kind()); }
std::uint64_t Value::as_unsigned() const {
    return payload<std::uint64_t>(data_, "unsigned integer", kind());
}
std::int64_t Value::as_negative() const {
    return payload<std::int64_t>(data_, "negative integer", kind());
}
double Value::as_float() const { return payload<double>(data_, "float", kind()); }

// Converts any of the three numeric kinds; integers beyond 2^53 in magnitude may be rounded by the
// cast to double.
double Value::to_double() const {
    switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(std::get<std::uint64_t>(data_));
    case Kind::Negative: return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::Float: return std::get<double>(data_);
    // wrong_kind is [[noreturn]], so no return is needed after the switch.
    default: wrong_kind("number", kind());
    }
}

const std::string& Value::as_string() const {
    return *payload<std::shared_ptr<const std::string>>(data_, "string", kind());
}
// Unlike as_string, hands out the payload pointer itself, so the caller shares ownership of the
// string.
std::shared_ptr<const std::string> Value::shared_string() const {
    return payload<std::shared_ptr<const std::string>>(data_, "string", kind());
}
const Array& Value::as_array() const {
    return *payload<std::shared_ptr<Array>>(data_, "array", kind());
}
const Object& Value::as_object() const {
    return *payload<std::shared_ptr<Object>>(data_, "object", kind());
}

// Copy-on-write: when other owners share the payload (use_count above 1), it is first replaced by
// a private copy made through make_payload, so the change is not seen through them. A sole owner
// is modified in place.
Array& Value::mutable_array() {
    auto* held = std::get_if<std::shared_ptr<Array>>(&data_);
    if (held == nullptr) wrong_kind("array", kind());
    if (held->use_count() > 1) *held = make_payload<Array>(**held);
    return **held;
}

Object& Value::mutable_object() {
    auto* held = std::get_if<std::shared_ptr<Object>>(&data_);
    if (held == nullptr) wrong_kind("object", kind());
    if (held->use_count() > 1) *held = make_payload<Object>(**held);
    return **held;
}

// Returns nullptr both for a non-object and for a missing key, without throwing.
const Value* Value::find(std::string_view key) const noexcept {
    const auto* held = std::get_if<std::shared_ptr<Object>>(&data_);
    if (held == nullptr) return nullptr;
    const auto found = (*held)->find(key);
    return found == (*held)->end() ? nullptr : &found->second;
}

// Goes through mutable_object, so it throws on a non-object and unshares a shared payload first;
// an existing key has its value replaced.
void Value::set(std::string key, Value member) {
    mutable_object().insert_or_assign(std::move(key), std::move(member));
}

// Like set, but for arrays: throws on a non-array, unshares, then appends.
void Value::push_back(Value element) { mutable_array().push_back(std::move(element)); }

// Kinds must match exactly, so unsigned 1 differs from float 1.0. Floats compare with ==, so NaN
// differs from itself and 0.0 equals -0.0.
bool operator==(const Value& left, const Value& right) noexcept { return Walk::equal(left, right); }

namespace {

// One pair of arrays or objects being compared, at the next pair of
// elements or members.
struct EqualFrame {
    // An array frame has left_items set; an object frame leaves both item pointers null and uses
    // the member iterators, which is how the walk tells them apart. No right end is kept because
    // the two sizes were checked equal before the frame was pushed.
    const Array* left_items = nullptr;
    const Array* right_items = nullptr;
    std::size_t index = 0;
    Object::const_iterator left_member{};
    Object::const_iterator left_end{};
    Object::const_iterator right_member{};
};

}  // namespace

// Scalars compare at once; a pair of containers of equal size is opened
// on the stack and its elements compared in order, so the first difference
// in document order ends the walk.
bool Walk::equal(const Value& left, const Value& right) noexcept {
    // Holds the container pairs still being compared; the first WALK_INLINE frames live inline, so
    // only deeper nesting allocates.
    SmallVector<EqualFrame, WALK_INLINE> open;
    // False when the pair differs; opens it when it holds containers.
    auto meet = [&open](const Value& a, const Value& b) {
        // Kind first: a mismatch ends the comparison before any payload is read.
        if (a.kind() != b.kind()) return false;
        switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return std::get<bool>(a.data_) == std::get<bool>(b.data_);
        case Kind::Unsigned:
            return std::get<std::uint64_t>(a.data_) == std::get<std::uint64_t>(b.data_);
        case Kind::Negative:
            return std::get<std::int64_t>(a.data_) == std::get<std::int64_t>(b.data_);
        case Kind::Float: return std::get<double>(a.data_) == std::get<double>(b.data_);
        case Kind::String: {
            const auto& x = std::get<std::shared_ptr<const std::string>>(a.data_);
            const auto& y = std::get<std::shared_ptr<const std::string>>(b.data_);
            // The same shared string counts as equal without comparing bytes.
            return x == y || *x == *y;
        }
        case Kind::Array: {
            const auto& x = std::get<std::shared_ptr<Array>>(a.data_);
            const auto& y = std::get<std::shared_ptr<Array>>(b.data_);
            // Two values sharing one payload are equal, and no frame is opened.
            if (x == y) return true;
            // Sizes are checked before the frame is pushed, so the loop can index and advance the
            // right side without its own bounds checks.
            if (x->size() != y->size()) return false;
            open.push_back(EqualFrame{.left_items = x.get(), .right_items = y.get()});
            return true;
        }
        case Kind::Object: {
            const auto& x = std::get<std::shared_ptr<Object>>(a.data_);
            const auto& y = std::get<std::shared_ptr<Object>>(b.data_);
            if (x == y) return true;
            if (x->size() != y->size()) return false;
            open.push_back(EqualFrame{.left_member = x->begin(),
                                      .left_end = x->end(),
                                      .right_member = y->begin()});
            return true;
        }
        }
        // Reached only for a Kind outside the enumerators.
        return false;
    };
    if (!meet(left, right)) return false;
    while (!open.empty()) {
        EqualFrame& top = open.back();
        const Value* a = nullptr;
        const Value* b = nullptr;
        // Pairs the next elements of an array frame, or the next members of an object frame. An
        // exhausted frame is popped and its parent resumes.
        if (top.left_items != nullptr) {
            if (top.index == top.left_items->size()) {
                open.pop_back();
                continue;
            }
            a = &(*top.left_items)[top.index];
            b = &(*top.right_items)[top.index];
            // The index moves before meet, so if meet pushes a child frame, this frame resumes at
            // the following element once the child is popped.
            ++top.index;
        } else {
            if (top.left_member == top.left_end) {
                open.pop_back();
                continue;
            }
            // Members are paired by position, so two objects are equal only when their iteration
            // sequences match key for key as well as value for value.
            if (top.left_member->first != top.right_member->first) return false;
            a = &top.left_member->second;
            b = &top.right_member->second;
            ++top.left_member;
            ++top.right_member;
        }
        if (!meet(*a, *b)) return false;  // may open a frame: `top` is not used after
    }
    return true;
}

// The three numeric kinds share "number", which is the word wrong_kind messages use.
std::string_view kind_name(Kind kind) noexcept {
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Unsigned:
    case Kind::Negative:
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    }
    return "null";
}

// ---------------------------------------------------------------- writer

namespace {

// Bytes that must be escaped inside a JSON string.
constexpr bool needs_escape(unsigned char byte) noexcept {
    // Matches control bytes below 0x20, the quote and the backslash. Bytes from 0x80 up pass
    // through as they are, so UTF-8 text is written unchanged.
    return byte < 0x20 || byte == '"' || byte == '\\';
}

// The first byte at or after `from` that needs an escape, or the end.
// Prose has long clean runs: they are skipped sixteen bytes at a time.
std::size_t next_escape(std::string_view text, std::size_t from) noexcept {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    constexpr std::size_t WIDTH = sizeof(Bytes);
    // Only whole 16-byte chunks are tested here; the shorter tail, and the chunk that hit, are
    // scanned byte by byte below. Example: a clean 40-byte text checks chunks at 0 and 16, stops
    // at 32, and the byte loop walks 32 to 39 and returns 40.
    for (; from + WIDTH <= text.size(); from += WIDTH) {
        Bytes chunk;
        std::memcpy(&chunk, text.data() + from, WIDTH);
        // Each comparison sets a lane to all ones where it holds. The bytes are unsigned, so 0x80
        // and above never count as below 0x20.
        const Bytes hits = (chunk < 0x20) | (chunk == '"') | (chunk == '\\');
        std::uint64_t halves[2];
        // Reading the 16 result bytes as two 64-bit words tests every lane with one OR.
        std::memcpy(halves, &hits, WIDTH);
        if ((halves[0] | halves[1]) != 0) break;  // the loop below finds it among these
    }
    while (from < text.size() && !needs_escape(static_cast<unsigned char>(text[from]))) ++from;
    return from;
}

void write_escape(std::string& out, unsigned char byte) {
    switch (byte) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
        out.append(escape, sizeof escape);
    }
    }
}

template <class Integer>
void write_integer(std::string& out, Integer n) {
    // 24 bytes hold any 64-bit value in decimal (at most 20 digits and a sign), so to_chars cannot
    // run out of room and result.ptr marks the end of the digits.
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    out.append(digits.data(), result.ptr);
}

// Shortest positional digits; an integral float keeps a ".0" so that the
// text reads back as a float, not as an integer of another kind.
void write_float(std::string& out, double x) {
    // JSON has no NaN or infinity, so they are written as null, which reads back as a Null value,
    // not a Float.
    if (!std::isfinite(x)) {
        out.append("null");
        return;
    }
    const std::size_t start = out.size();
    append_shortest(out, x);
    // Only the text appended for this number is searched. For example, 3.0 written as "3" becomes
    // "3.0", so parse returns a Float rather than Unsigned 3.
    if (out.find('.', start) == std::string::npos) out.append(".0");
}

}  // namespace

// Copies each clean run in one append and escapes only the bytes next_escape stops at. For a"b,
// the first stop is 1: "a" is copied, \" written and run_start set to 2. The next search from 2
// returns 3, the end, and the final append copies "b". Bytes are not checked as UTF-8 here.
void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
        out.append(text.substr(run_start, i - run_start));
        write_escape(out, static_cast<unsigned char>(text[i]));
        run_start = i + 1;
    }
    out.append(text.substr(run_start));
    out.push_back('"');
}

namespace {

// An array or object being written, at its next element or member.
struct WriteFrame {
    // Arrays set items; objects leave it null and use member and end. index counts what has been
    // written and decides whether a comma comes first.
    const Array* items = nullptr;
    std::size_t index = 0;  // elements or members written
    Object::const_iterator member{};
    Object::const_iterator end{};
};

}  // namespace

// Containers are written from an explicit stack: a value may nest deeper
// than the thread's stack would take one call per level.
void write(std::string& out, const Value& value) {
    SmallVector<WriteFrame, WALK_INLINE> open;
    // The value to write on this turn. nullptr after a container closes means nothing new to
    // write, and the loop goes on with the enclosing frame. Tracing [1,[2]]: "[" opens frame A and
    // "1" is written. A writes "," and takes [2], which writes "[" and opens B. "2" is written, B
    // writes "]" and pops, A writes "]" and pops, and the empty stack ends the loop.
    const Value* next = &value;
    while (true) {
        if (next != nullptr) {
            switch (next->kind()) {
            case Kind::Null: out.append("null"); break;
            case Kind::Bool: out.append(next->as_bool() ? "true" : "false"); break;
            case Kind::Unsigned: write_integer(out, next->as_unsigned()); break;
            case Kind::Negative: write_integer(out, next->as_negative()); break;
            case Kind::Float: write_float(out, next->as_float()); break;
            case Kind::String: write_string(out, next->as_string()); break;
            case Kind::Array:
                out.push_back('[');
                // The elements come on later turns from this frame, not by a recursive call.
                open.push_back(WriteFrame{.items = &next->as_array()});
                break;
            case Kind::Object: {
                out.push_back('{');
                const Object& members = next->as_object();
                open.push_back(WriteFrame{.member = members.begin(), .end = members.end()});
                break;
            }
            }
        }
        // A scalar root, or a closed outermost container, ends the writing here.
        if (open.empty()) return;
        // open only grows in the switch above, before this reference is taken, so it stays valid
        // for the rest of the turn.
        WriteFrame& top = open.back();
        if (top.items != nullptr) {
            if (top.index == top.items->size()) {
                out.push_back(']');
                open.pop_back();
                next = nullptr;
                continue;
            }
            if (top.index != 0) out.push_back(',');
            next = &(*top.items)[top.index++];
        } else {
            if (top.member == top.end) {
                out.push_back('}');
                open.pop_back();
                next = nullptr;
                continue;
            }
            // Key and value are written on the same turn, with a comma before every member but the
            // first.
            if (top.index++ != 0) out.push_back(',');
            // Keys get the same escaping as string values, and members come out in Object's
            // iteration order.
            write_string(out, top.member->first);
            out.push_back(':');
            next = &top.member->second;
            ++top.member;
        }
    }
}

// Starts from an empty string; write itself only appends to what out already holds.
std::string to_text(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

// ---------------------------------------------------------------- reader

namespace {

// A failure with its byte offset into the text; located turns the offset into line and column only
// once parsing has stopped.
struct Fault {
    std::string message;
    std::size_t offset;
};

template <class T>
using Read = std::expected<T, Fault>;

// Recursive descent over text_ with one cursor, at_. Each array and object is one recursive call,
// so enter bounds both the declared depth and the use of the thread's stack.
class Reader {
public:
    // Keeps only a view of text, so the text must outlive the Reader; parse builds and uses it
    // within one expression.
    Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    // document := ws value ws
    Read<Value> document() {
        skip_white_space();
        auto value = read_value(0);
        if (!value) return value;
        skip_white_space();
        // Example: "1 2" reads the 1, skips the space and faults at offset 2.
        if (at_ != text_.size()) return fault("trailing characters after the JSON value");
        return value;
    }

private:
    std::unexpected<Fault> fault(std::string message) const { return fault_at(std::move(message), at_); }
    static std::unexpected<Fault> fault_at(std::string message, std::size_t offset) {
        return std::unexpected(Fault{std::move(message), offset});
    }

    bool at_end() const noexcept { return at_ >= text_.size(); }
    // Unchecked; each caller tests at_end first.
    char peek() const noexcept { return text_[at_]; }

    // ws := (" " | TAB | LF | CR)*
    void skip_white_space() noexcept {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }

    // substr stops at the end, so a truncated word such as "tru" compares unequal and the cursor
    // does not move.
    bool consume_word(std::string_view word) noexcept {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // value := object | array | string | number | "true" | "false" | "null"
    Read<Value> read_value(std::size_t depth) {
        // Containers take depth + 1 while their elements are read at the container's own depth, so
        // in "[[1]]" the outer array has depth 1 and the inner one 2.
        if (at_end()) return fault("unexpected end of input, expected a value");
        switch (peek()) {
        case '{': return read_object(depth + 1);
        case '[': return read_array(depth + 1);
        case '"': {
            auto text = read_string();
            if (!text) return std::unexpected(std::move(text.error()));
            return Value::string(std::move(*text));
        }
        // A word that does not match in full falls through to "expected a value" at its first
        // byte, since consume_word left the cursor there.
        case 't': if (consume_word("true")) return Value::boolean(true); break;
        case 'f': if (consume_word("false")) return Value::boolean(false); break;
        case 'n': if (consume_word("null")) return Value::null(); break;
        default:
            // Only "-" or a digit starts a number, so "+1" and ".5" are refused.
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number();
        }
        return fault("expected a value");
    }

    // Each array or object costs a level of this thread's stack as well.
    Read<void> enter(std::size_t depth) const {
        // With max_depth 1, "[1]" is read but "[[1]]" faults at the inner bracket. With max_depth
        // 0, every array and object is refused while scalars still read.
        if (depth > max_depth_) {
            return fault("nesting exceeds the maximum depth of " + std::to_string(max_depth_));
        }
        if (native_stack_exhausted()) {
            return fault("nesting too deep (" + std::string(NATIVE_STACK_EXHAUSTED) + ")");
        }
        return {};
    }

    // array := "[" ws (value ws ("," ws value ws)*)? "]"
    Read<Value> read_array(std::size_t depth) {
        // enter runs before the bracket is consumed, so its fault points at the bracket.
        if (auto entered = enter(depth); !entered) return std::unexpected(entered.error());
        ++at_;
        Array items;
        skip_white_space();
        // An empty array is handled here. A "]" after a comma instead reaches read_value and
        // faults with "expected a value", so trailing commas are refused.
        if (!at_end() && peek() == ']') {
            ++at_;
            return Value::array(std::move(items));
        }
        while (true) {
            auto element = read_value(depth);
            // The partly built items are dropped along with the fault.
            if (!element) return element;
            items.push_back(std::move(*element));
            skip_white_space();
            if (at_end()) return fault("unexpected end of input, expected ',' or ']'");
            if (peek() == ']') break;
            if (peek() != ',') return fault("expected ',' or ']'");
            ++at_;
            skip_white_space();
        }
        ++at_;
        return Value::array(std::move(items));
    }

    // object := "{" ws (member ws ("," ws member ws)*)? "}"
    // member := string ws ":" ws value
    Read<Value> read_object(std::size_t depth) {
        if (auto entered = enter(depth); !entered) return std::unexpected(entered.error());
        ++at_;
        Object members;
        skip_white_space();
        if (!at_end() && peek() == '}') {
            ++at_;
            return Value::object(std::move(members));
        }
        while (true) {
            if (at_end()) return fault("unexpected end of input, expected a key");
            // Keys must be strings; an unquoted key, or a "}" right after a comma, faults here.
            if (peek() != '"') return fault("expected a string key");
            auto key = read_string();
            if (!key) return std::unexpected(std::move(key.error()));
            skip_white_space();
            if (at_end()) return fault("unexpected end of input, expected ':'");
            if (peek() != ':') return fault("expected ':'");
            ++at_;
            skip_white_space();
            auto member = read_value(depth);
            if (!member) return member;
            // A repeated key keeps its last value: {"a":1,"a":2} reads as {"a":2}.
            members.insert_or_assign(std::move(*key), std::move(*member));
            skip_white_space();
            if (at_end()) return fault("unexpected end of input, expected ',' or '}'");
            if (peek() == '}') break;
            if (peek() != ',') return fault("expected ',' or '}'");
            ++at_;
            skip_white_space();
        }
        ++at_;
        return Value::object(std::move(members));
    }

    // string := '"' (char | escape)* '"'
    Read<std::string> read_string() {
        // The opening quote's offset is kept so that "unterminated string" points at where the
        // string began.
        const std::size_t opening = at_++;
        std::string text;
        while (true) {
            const std::size_t run_start = at_;
            while (!at_end() && plain_byte(static_cast<unsigned char>(peek()))) ++at_;
            text.append(text_.substr(run_start, at_ - run_start));
            if (at_end()) return fault_at("unterminated string", opening);
            const auto byte = static_cast<unsigned char>(peek());
            if (byte == '"') {
                ++at_;
                return text;
            }
            if (byte == '\\') {
                if (auto escaped = read_escape(text); !escaped) return std::unexpected(escaped.error());
            } else if (byte < 0x20) {
                // Raw bytes below 0x20 must be written as escapes inside a string.
                return fault("control character in string");
            } else {
                // A non-ASCII byte starts a UTF-8 sequence that is checked as a whole and copied
                // byte for byte; a malformed sequence faults at its first byte.
                const unicode::Decoded ch = unicode::decode_utf8(text_, at_);
                if (!ch.valid) return fault("invalid UTF-8 in string");
                text.append(text_.substr(at_, ch.length));
                at_ += ch.length;
            }
        }
    }

    static bool plain_byte(unsigned char byte) noexcept {
        return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    }

    // escape := "\" ( ["\/bfnrt] | "u" hex hex hex hex )
    Read<void> read_escape(std::string& text) {
        // start is the backslash, so each fault of the escape points at it.
        const std::size_t start = at_++;
        if (at_end()) return fault_at("unterminated string", start);
        const char letter = peek();
        ++at_;
        switch (letter) {
        case '"': text.push_back('"'); return {};
        case '\\': text.push_back('\\'); return {};
        // "\/" is accepted on reading, though write_string leaves "/" unescaped.
        case '/': text.push_back('/'); return {};
        case 'b': text.push_back('\b'); return {};
        case 'f': text.push_back('\f'); return {};
        case 'n': text.push_back('\n'); return {};
        case 'r': text.push_back('\r'); return {};
        case 't': text.push_back('\t'); return {};
        case 'u': return read_unicode_escape(text, start);
        default: return fault_at("invalid escape in string", start);
        }
    }

    // Reads exactly four hex digits of either case; "00e9" gives 0xE9. On any failure the cursor
    // stays where it was, which the fault offsets in read_unicode_escape rely on.
    std::optional<char32_t> hex4() noexcept {
        if (text_.size() - at_ < 4) return std::nullopt;
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_ + static_cast<std::size_t>(i)];
            unit <<= 4;
            if (c >= '0' && c <= '9') unit |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') unit |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') unit |= static_cast<char32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        at_ += 4;
        return unit;
    }

    // A high surrogate must be followed by an escaped low surrogate: the
    // texts of the core are UTF-8, which cannot hold a lone surrogate.
    Read<void> read_unicode_escape(std::string& text, std::size_t start) {
        const auto unit = hex4();
        if (!unit) return fault_at("invalid \\u escape in string", start);
        // A low surrogate cannot come first.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fault_at("lone surrogate in \\u escape", start);
        // Anything outside the surrogate ranges is a whole code point and is appended as UTF-8.
        if (*unit < 0xD800 || *unit > 0xDBFF) {
            unicode::append_utf8(text, *unit);
            return {};
        }
        if (!consume_word("\\u")) return fault_at("lone surrogate in \\u escape", start);
        const auto low = hex4();
        if (!low) return fault_at("invalid \\u escape in string", at_ - 2);
        if (*low < 0xDC00 || *low > 0xDFFF) return fault_at("lone surrogate in \\u escape", start);
        unicode::append_utf8(text, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        return {};
    }

    void skip_digits() noexcept {
        while (!at_end() && peek() >= '0' && peek() <= '9') ++at_;
    }

    bool at_digit() const noexcept { return !at_end() && peek() >= '0' && peek() <= '9'; }

    // number := "-"? ("0" | [1-9] digit*) ("." digit+)? ([eE] [+-]? digit+)?
    Read<Value> read_number() {
        const std::size_t start = at_;
        if (peek() == '-') ++at_;
        if (!at_digit()) return fault("invalid number");
        // A leading zero is consumed alone, so in "01" the number ends after the 0 and the caller
        // faults on the "1". In "[01]", for instance, it faults with "expected ',' or ']'".
        if (peek() == '0') {
            ++at_;
        } else {
            skip_digits();
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++at_;
            // A fraction needs digits after the point, so "1." and "1.e5" are refused.
            if (!at_digit()) return fault("invalid number");
            skip_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++at_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++at_;
            // An exponent needs at least one digit after its optional sign.
            if (!at_digit()) return fault("invalid number");
            skip_digits();
        }
        const std::string_view token = text_.substr(start, at_ - start);
        if (integral) {
            // Plain integers keep their exact 64-bit value when it fits; any other token goes to
            // the float path.
            if (auto exact = integer_value(token)) return *exact;
        }
        const auto parsed = parse_number(token);
        // A result flagged Overflow, or no result at all, is refused; any other result is kept as
        // a Float.
        if (!parsed || parsed->range == NumberRange::Overflow) {
            return fault_at("number out of range", start);
        }
        return Value::floating(parsed->value);
    }

    // An integer token that fits its 64-bit form; "-0" and integers beyond
    // the range are left to the float path.
    static std::optional<Value> integer_value(std::string_view token) noexcept {
        const bool negative = token.front() == '-';
        const std::string_view digits = negative ? token.substr(1) : token;
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
        if (!negative) return Value::unsigned_integer(magnitude);
        // 2^63 is the magnitude of the int64 minimum. It cannot be negated from a positive int64,
        // so it is returned directly below.
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        if (magnitude == 0 || magnitude > min_magnitude) return std::nullopt;
        if (magnitude == min_magnitude) return Value::integer(std::numeric_limits<std::int64_t>::min());
        // magnitude is now between 1 and 2^63 - 1, so it fits an int64 before negation.
        return Value::integer(-static_cast<std::int64_t>(magnitude));
    }

    std::string_view text_;
    std::size_t max_depth_;
    // Next byte to read. It stays at most text_.size(), which the substr calls and hex4's size
    // check rely on.
    std::size_t at_ = 0;
};

// 1-based line and character column of a byte offset.
ParseError located(Fault fault, std::string_view text) {
    // Line and column start at 1 and grow below. The offset is clamped to the text, so a fault at
    // the end of input is placed just after its last character.
    ParseError error{std::move(fault.message), fault.offset, 1, 1};
    const std::string_view before = text.substr(0, std::min(fault.offset, text.size()));
    std::size_t line_start = 0;
    // Each newline before the offset adds a line and moves line_start past it.
    for (std::size_t at = before.find('\n'); at != std::string_view::npos;
         at = before.find('\n', at + 1)) {
        ++error.line;
        line_start = at + 1;
    }
    error.column = 1 + unicode::count_chars(before.substr(line_start));
    return error;
}

}  // namespace

// The public reader: it uses a fresh Reader per call and turns its Fault into a ParseError with
// line and column. max_depth is the caller's bound on array and object nesting.
std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth) {
    auto value = Reader(text, max_depth).document();
    if (!value) return std::unexpected(located(std::move(value.error()), text));
    return std::move(*value);
}

}  // namespace zuv::json
