// Runtime values: construction, display text, equality and truthiness.
#include "value.hpp"

#include "platform/json.hpp"
#include "platform/native_stack.hpp"
#include "platform/number_text.hpp"
#include "platform/ordered_map.hpp"
#include "platform/storage.hpp"
#include "platform/yaml.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace zuv {

// Values from the caller's data nest at most a few levels past
// MAX_VALUE_DEPTH, yet a thread may have as little as 64 KiB of stack:
// destruction hands a payload's nested arrays and objects to a loop when the
// stack runs short, and equality walks an explicit stack.
struct ValueWalk {
    // Whether `value` holds an array or object that no other value shares.
    static bool sole_container(const Value& value) noexcept {
        return (value.kind_ == ValueKind::Array || value.kind_ == ValueKind::Object) &&
               value.payload_ != nullptr && value.payload_.use_count() == 1;
    }

    // Called for every array and object payload just before it is
    // destroyed. Near the end of the stack its nested containers are
    // released by a loop.
    template <class Payload>
    static void destroying(Payload& payload) noexcept {
        if (native_stack_exhausted()) release_nested<ValueWalk, Value>(payload);
    }
};

namespace {

template <class T, class... Args>
std::shared_ptr<T> make_payload(Args&&... args) {
    return std::allocate_shared<T>(ReleasingAllocator<T, ValueWalk>(), std::forward<Args>(args)...);
}

// Containers open at once before the walk of an equality first allocates.
constexpr std::size_t EQUAL_INLINE = 16;

// Containers a comparison opens before it starts remembering the pairs it
// finds equal: a comparison of the usual size allocates nothing for it.
constexpr std::size_t EQUAL_REMEMBER_AFTER = 256;

// A pair of arrays or of objects being compared (their payloads), at the
// next pair of elements or entries; `remember` when the pair, once found
// equal, is kept.
struct EqualFrame {
    const void* left = nullptr;
    const void* right = nullptr;
    std::size_t index = 0;
    bool objects = false;
    bool remember = false;

    static const ValueArray& items(const void* side) {
        return *static_cast<const ValueArray*>(side);
    }
    static const ValueObject& entries(const void* side) {
        return *static_cast<const ValueObject*>(side);
    }
};

// Objects up to these sizes are sorted by insertion and searched by a scan.
constexpr std::size_t INSERTION_SORT_MAX = 16;
constexpr std::size_t FIND_SCAN_MAX = 8;

// std::string compares through char_traits<char>, i.e. as unsigned bytes.
bool key_less(const ObjectEntry& left, const ObjectEntry& right) noexcept {
    return left.first < right.first;
}

// Of each run of equal keys in sorted `entries` the last entry stays.
void keep_last_of_each_key(std::vector<ObjectEntry>& entries) {
    auto kept = entries.begin();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (std::next(entry) != entries.end() && std::next(entry)->first == entry->first) continue;
        if (kept != entry) *kept = std::move(*entry);
        ++kept;
    }
    entries.erase(kept, entries.end());
}

bool strictly_ascending(const std::vector<ObjectEntry>& entries) noexcept {
    return std::ranges::adjacent_find(entries,
                                      [](const ObjectEntry& left, const ObjectEntry& right) {
                                          return !key_less(left, right);
                                      }) == entries.end();
}

// Sorts `entries` by key, entries of equal keys keeping their order; false
// when no key repeats.
bool sort_entries(std::vector<ObjectEntry>& entries) {
    if (entries.size() > INSERTION_SORT_MAX) {
        if (strictly_ascending(entries)) return false;
        std::ranges::stable_sort(entries, key_less);
        return true;
    }
    // Most objects are small: an insertion sort moves few of their entries
    // and, unlike the library's stable sort, allocates no buffer.
    bool repeated = false;
    for (auto next = entries.begin(); next != entries.end(); ++next) {
        auto at = next;
        for (; at != entries.begin(); --at) {
            const int order = compare_keys(std::prev(at)->first, next->first);
            repeated = repeated || order == 0;
            if (order <= 0) break;  // an equal key stays after the earlier one
        }
        if (at == next) continue;
        ObjectEntry moving = std::move(*next);
        std::move_backward(at, next, std::next(next));
        *at = std::move(moving);
    }
    return repeated;
}

// A display text being appended to `out`, which it may not grow past
// `end`. A text or a key, of any length, is measured before it is appended,
// a number or a boolean after it, and the separators of elements that add
// nothing themselves when their container is done. So the text stops at the
// limit, whatever the parts a value shares, passing it at most by a number
// or by the separators of one container, which its own elements outweigh.
class DisplayOut {
public:
    DisplayOut(std::string& out, std::size_t limit)
        : out_(out), end_(limit > SIZE_MAX / 2 - out.size() ? SIZE_MAX / 2 : out.size() + limit) {}

    // A scalar is shown in place; only a container costs a call.
    [[gnu::always_inline]] bool value(const Value& value) {
        if (value.is_array()) return array(value.as_array());
        if (value.is_object()) return object(value.as_object());
        return scalar(value);
    }

    // A text, number, boolean or null: no walk, so inlined where it is met.
    [[gnu::always_inline]] bool scalar(const Value& value) {
        switch (value.kind()) {
            case ValueKind::String: return put(value.as_string());
            case ValueKind::Number:
                append_display_number(out_, value.as_number());
                return within();
            case ValueKind::Bool:
                out_ += value.as_bool() ? "true" : "false";
                return within();
            case ValueKind::Array:
            case ValueKind::Object:
            case ValueKind::Null: break;
        }
        return true;
    }

private:
    bool within() const noexcept { return out_.size() <= end_; }

    // `end_` stays far below SIZE_MAX, so the sum cannot wrap.
    bool put(const std::string& text) {
        if (out_.size() + text.size() > end_) return false;
        out_ += text;
        return true;
    }

    [[gnu::noinline]] bool array(const ValueArray& items) {
        bool first = true;
        for (const Value& item : items) {
            if (!first) out_ += ", ";
            first = false;
            if (!value(item)) return false;
        }
        return within();
    }

    [[gnu::noinline]] bool object(const ValueObject& entries) {
        bool first = true;
        for (const auto& [key, item] : entries) {
            if (!first) out_ += ", ";
            first = false;
            if (!put(key)) return false;
            out_ += ": ";
            if (!value(item)) return false;
        }
        return within();
    }

    std::string& out_;
    std::size_t end_;
};

}  // namespace

std::string depth_limit_text() {
    return "value nesting exceeds maximum depth of " + std::to_string(MAX_VALUE_DEPTH);
}

std::string stack_limit_text() {
    return "value nesting too deep (" + std::string(NATIVE_STACK_EXHAUSTED) + ")";
}

namespace {

Result<Value> array_from_json(const json::Array& items, std::size_t depth) {
    ValueArray out;
    out.reserve(items.size());
    for (const json::Value& item : items) {
        auto converted = value_from_json(item, depth + 1);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.push_back(std::move(*converted));
    }
    return Value::array(std::move(out));
}

Result<Value> object_from_json(const json::Object& members, std::size_t depth) {
    std::vector<ObjectEntry> out;
    out.reserve(members.size());
    for (const auto& [key, member] : members) {
        auto converted = value_from_json(member, depth + 1);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.emplace_back(key, std::move(*converted));
    }
    // Members arrive in byte order, each key once.
    return Value::object(ValueObject::from_sorted(std::move(out)));
}

// The kind a refused mapping key is named by.
std::string_view yaml_key_kind(const YamlValue& key) {
    switch (key.kind()) {
        case YamlKind::Null: return "null";
        case YamlKind::Bool: return "boolean";
        case YamlKind::Number: return "integer/float";
        case YamlKind::String: return "string";
        case YamlKind::Sequence: return "sequence";
        case YamlKind::Mapping: return "mapping";
        case YamlKind::Tagged: return "tagged";
    }
    return "tagged";
}

Result<Value> sequence_from_yaml(const YamlSequence& items, std::size_t depth) {
    ValueArray out;
    out.reserve(items.size());
    for (const YamlValue& item : items) {
        auto converted = value_from_yaml(item, depth + 1);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.push_back(std::move(*converted));
    }
    return Value::array(std::move(out));
}

// Entries are visited in document order, each key before its value, so the
// first offending entry in the text is the one reported.
Result<Value> mapping_from_yaml(const YamlMapping& entries, std::size_t depth) {
    std::vector<ObjectEntry> out;
    out.reserve(entries.size());
    for (const YamlEntry& entry : entries) {
        if (!entry.key.is_string()) {
            return std::unexpected(make_error(
                ErrorKind::Yaml, "ZUV only supports string keys in objects; found " +
                                     std::string(yaml_key_kind(entry.key)) +
                                     " key \xe2\x80\x94 use a quoted string key instead"));
        }
        auto converted = value_from_yaml(entry.value, depth + 1);
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.emplace_back(entry.key.as_string(), std::move(*converted));
    }
    return Value::object(ValueObject(std::move(out)));  // a key met twice keeps its last value
}

}  // namespace

std::string_view type_name(ValueKind kind) noexcept {
    switch (kind) {
        case ValueKind::String: return "string";
        case ValueKind::Number: return "number";
        case ValueKind::Bool: return "boolean";
        case ValueKind::Array: return "array";
        case ValueKind::Object: return "object";
        case ValueKind::Null: return "null";
    }
    return "null";
}

Value Value::string(std::string text) {
    if (text.empty()) return Value(ValueKind::String, std::shared_ptr<const std::string>());
    return Value(ValueKind::String, std::make_shared<const std::string>(std::move(text)));
}

Value Value::array(ValueArray items) {
    if (items.empty()) return Value(ValueKind::Array, std::shared_ptr<const ValueArray>());
    return Value(ValueKind::Array,
                 std::shared_ptr<const ValueArray>(make_payload<ValueArray>(std::move(items))));
}

Value Value::object(ValueObject entries) {
    if (entries.empty()) return Value(ValueKind::Object, std::shared_ptr<const ValueObject>());
    return Value(ValueKind::Object,
                 std::shared_ptr<const ValueObject>(make_payload<ValueObject>(std::move(entries))));
}

void Value::wrong_kind(const char* wanted, ValueKind held) {
    throw std::logic_error(std::string("Value: expected ") + wanted + ", holds " +
                           std::string(zuv::type_name(held)));
}

const std::string& Value::empty_text() noexcept {
    static const std::string empty;
    return empty;
}

const ValueArray& Value::empty_array() noexcept {
    static const ValueArray empty;
    return empty;
}

const ValueObject& Value::empty_object() noexcept {
    static const ValueObject empty;
    return empty;
}

std::shared_ptr<const std::string> Value::shared_string() const {
    if (kind_ != ValueKind::String) wrong_kind("string", kind_);
    if (payload_) return std::static_pointer_cast<const std::string>(payload_);
    return std::make_shared<const std::string>();
}

bool append_display(std::string& out, const Value& value, std::size_t limit) {
    if (value.is_string()) {  // the usual interpolation: one piece to measure
        const std::string& text = value.as_string();
        if (text.size() > limit) return false;
        out += text;
        return true;
    }
    return DisplayOut(out, limit).value(value);
}

std::string display_value(const Value& value) {
    if (value.is_string()) return value.as_string();
    std::string out;
    (void)append_display(out, value, SIZE_MAX);
    return out;
}

namespace {

// Two values of one kind that is not a container. One payload is one text.
bool scalars_equal(const Value& a, const Value& b) {
    switch (a.kind()) {
        case ValueKind::String: {
            const std::string& x = a.as_string();
            const std::string& y = b.as_string();
            return &x == &y || x == y;
        }
        case ValueKind::Number: return a.as_number() == b.as_number();
        case ValueKind::Bool: return a.as_bool() == b.as_bool();
        case ValueKind::Null: return true;
        case ValueKind::Array:
        case ValueKind::Object: break;
    }
    return false;
}

// Two payloads compared, left first.
using PayloadPair = std::pair<const void*, const void*>;

struct PayloadPairHash {
    SeededHash<std::uintptr_t> seeded;
    std::size_t operator()(const PayloadPair& pair) const noexcept {
        return seeded(seeded(reinterpret_cast<std::uintptr_t>(pair.first)) ^
                      reinterpret_cast<std::uintptr_t>(pair.second));
    }
};

// Pairs of arrays or of objects are opened on an explicit stack and their
// elements compared in order, so the first difference ends the walk as a
// recursive comparison would. A part that another value may hold can be met
// again beside the same partner, along every path to it: a pair of such
// parts found equal is remembered and answered at once when met again, so
// the walk follows the distinct pairs. A part compared with itself is no
// exception: its numbers are still compared, and a NaN in it still makes it
// unequal. Remembering starts only in a big comparison, and only for parts
// that are shared.
class EqualWalk {
public:
    bool run(const Value& left, const Value& right) {
        if (!meet(left, right)) return false;
        while (!open_.empty()) {
            EqualFrame& top = open_.back();
            const Value* a = nullptr;
            const Value* b = nullptr;
            if (!top.objects) {
                const ValueArray& x = top.items(top.left);
                if (top.index == x.size()) {
                    close();
                    continue;
                }
                a = &x[top.index];
                b = &top.items(top.right)[top.index];
            } else {
                const ValueObject& x = top.entries(top.left);
                if (top.index == x.size()) {
                    close();
                    continue;
                }
                const ObjectEntry& left_entry = x.entries()[top.index];
                const ObjectEntry& right_entry = top.entries(top.right).entries()[top.index];
                if (left_entry.first != right_entry.first) return false;
                a = &left_entry.second;
                b = &right_entry.second;
            }
            ++top.index;
            if (!meet(*a, *b)) return false;  // may open a frame: `top` is not used after
        }
        return true;
    }

private:
    // False when the pair differs; opens it when it holds containers.
    [[gnu::always_inline]] bool meet(const Value& a, const Value& b) {
        if (a.kind() != b.kind()) return false;
        switch (a.kind()) {
            case ValueKind::Array: {
                const ValueArray& x = a.as_array();
                const ValueArray& y = b.as_array();
                if (x.size() != y.size()) return false;
                return open(a, b, EqualFrame{.left = &x, .right = &y});
            }
            case ValueKind::Object: {
                const ValueObject& x = a.as_object();
                const ValueObject& y = b.as_object();
                if (x.size() != y.size()) return false;
                return open(a, b, EqualFrame{.left = &x, .right = &y, .objects = true});
            }
            case ValueKind::String: return texts_equal(a, b);
            case ValueKind::Number:
            case ValueKind::Bool:
            case ValueKind::Null: return scalars_equal(a, b);
        }
        return false;
    }

    static PayloadPair pair_of(const EqualFrame& frame) noexcept {
        return {frame.left, frame.right};
    }

    // True: the pair is known equal or opened.
    [[gnu::always_inline]] bool open(const Value& a, const Value& b, const EqualFrame& frame) {
        if (++opened_ > EQUAL_REMEMBER_AFTER && (a.shared() || b.shared())) {
            return open_remembered(frame);
        }
        open_.push_back(frame);
        return true;
    }

    [[gnu::noinline]] bool open_remembered(EqualFrame frame) {
        if (known_equal(pair_of(frame))) return true;
        frame.remember = true;
        open_.push_back(frame);
        return true;
    }

    // The pair on top has matched in every element.
    void close() {
        if (open_.back().remember) remember(pair_of(open_.back()));
        open_.pop_back();
    }

    [[gnu::always_inline]] bool texts_equal(const Value& a, const Value& b) {
        const std::string& x = a.as_string();
        const std::string& y = b.as_string();
        if (&x == &y) return true;
        if (x.size() != y.size()) return false;
        if (x.size() >= LONG_TEXT_BYTES && (a.shared() || b.shared())) {
            return long_texts_equal(x, y);
        }
        return std::char_traits<char>::compare(x.data(), y.data(), x.size()) == 0;
    }

    // A long text costs its length each time it is compared, so a pair of
    // them found equal is remembered at once.
    [[gnu::noinline]] bool long_texts_equal(const std::string& x, const std::string& y) {
        const PayloadPair pair{&x, &y};
        if (known_equal(pair)) return true;
        if (x != y) return false;
        remember(pair);
        return true;
    }

    bool known_equal(const PayloadPair& pair) const { return equal_ && equal_->contains(pair); }
    [[gnu::noinline]] void remember(const PayloadPair& pair) {
        if (!equal_) equal_ = std::make_unique<std::unordered_set<PayloadPair, PayloadPairHash>>();
        equal_->insert(pair);
    }

    SmallVector<EqualFrame, EQUAL_INLINE> open_;
    std::size_t opened_ = 0;
    std::unique_ptr<std::unordered_set<PayloadPair, PayloadPairHash>> equal_;
};

// Out of line, so that a comparison of scalars does not set up the walk's
// frame.
[[gnu::noinline]] bool containers_equal(const Value& left, const Value& right) {
    EqualWalk walk;  // not `EqualWalk()`, which would zero its inline frames first
    return walk.run(left, right);
}

}  // namespace

bool value_equal(const Value& left, const Value& right) {
    if (left.kind() != right.kind()) return false;
    if (left.is_array() || left.is_object()) return containers_equal(left, right);
    return scalars_equal(left, right);
}

bool is_truthy(const Value& value) noexcept {
    switch (value.kind()) {
        case ValueKind::String: return !value.as_string().empty();
        case ValueKind::Number: {
            const double x = value.as_number();
            return x != 0.0 && !std::isnan(x);
        }
        case ValueKind::Bool: return value.as_bool();
        case ValueKind::Array: return !value.as_array().empty();
        case ValueKind::Object: return !value.as_object().empty();
        case ValueKind::Null: return false;
    }
    return false;
}

Result<Value> value_from_json(const json::Value& json, std::size_t depth) {
    if (depth > MAX_VALUE_DEPTH) {
        return std::unexpected(make_error(ErrorKind::Json, depth_limit_text()));
    }
    if ((json.is_array() || json.is_object()) && native_stack_exhausted()) {
        return std::unexpected(make_error(ErrorKind::Json, stack_limit_text()));
    }
    switch (json.kind()) {
        case json::Kind::Null: return Value::null();
        case json::Kind::Bool: return Value::boolean(json.as_bool());
        case json::Kind::Unsigned:
        case json::Kind::Negative:
        case json::Kind::Float: return Value::number(json.to_double());
        case json::Kind::String: return Value::string(json.shared_string());
        case json::Kind::Array: return array_from_json(json.as_array(), depth);
        case json::Kind::Object: return object_from_json(json.as_object(), depth);
    }
    return Value::null();
}

Result<Value> value_from_yaml(const YamlValue& yaml, std::size_t depth) {
    if (depth > MAX_VALUE_DEPTH) {
        return std::unexpected(make_error(ErrorKind::Yaml, depth_limit_text()));
    }
    const YamlKind kind = yaml.kind();
    if ((kind == YamlKind::Sequence || kind == YamlKind::Mapping || kind == YamlKind::Tagged) &&
        native_stack_exhausted()) {
        return std::unexpected(make_error(ErrorKind::Yaml, stack_limit_text()));
    }
    switch (kind) {
        case YamlKind::Null: return Value::null();
        case YamlKind::Bool: return Value::boolean(yaml.as_bool());
        case YamlKind::Number: return Value::number(yaml.as_number().to_double());
        case YamlKind::String: return Value::string(yaml.shared_string());  // shared, not copied
        case YamlKind::Sequence: return sequence_from_yaml(yaml.as_sequence(), depth);
        case YamlKind::Mapping: return mapping_from_yaml(yaml.as_mapping(), depth);
        case YamlKind::Tagged: return value_from_yaml(yaml.as_tagged().value, depth + 1);
    }
    return Value::null();
}

void sort_object_entries(std::vector<ObjectEntry>& entries) { (void)sort_entries(entries); }

ValueObject::ValueObject(std::initializer_list<ObjectEntry> entries)
    : ValueObject(std::vector<ObjectEntry>(entries)) {}

ValueObject::ValueObject(std::vector<ObjectEntry> entries) : entries_(std::move(entries)) {
    if (sort_entries(entries_)) keep_last_of_each_key(entries_);
}

ValueObject ValueObject::from_sorted(std::vector<ObjectEntry> entries) noexcept {
    ValueObject object;
    object.entries_ = std::move(entries);
    return object;
}

ValueObject::const_iterator ValueObject::find(std::string_view key) const noexcept {
    // A few entries are scanned: most keys differ in length, which is
    // cheaper to test than their order.
    if (entries_.size() <= FIND_SCAN_MAX) {
        return std::ranges::find_if(entries_, [key](const ObjectEntry& entry) {
            return std::string_view(entry.first) == key;
        });
    }
    const auto at = std::ranges::partition_point(entries_, [key](const ObjectEntry& entry) {
        return std::string_view(entry.first) < key;
    });
    return at != entries_.end() && at->first == key ? at : entries_.end();
}

const Value& ValueObject::at(std::string_view key) const {
    const auto found = find(key);
    if (found == end()) throw std::out_of_range("ValueObject: no entry '" + std::string(key) + "'");
    return found->second;
}

}  // namespace zuv
