// The builtin functions: text builtins (upper ... contains), then array and
// conversion builtins (join ... number), then the table that names them.
//
// In texts a character is a Unicode scalar value; ill-formed UTF-8 bytes are
// read the way the Unicode services read them (one run, one character), so no
// input can make a builtin read out of bounds. Every builtin returns a new
// value and leaves its arguments alone; values share immutable payloads, so
// returning an argument unchanged costs nothing.
#include "builtins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/number_text.hpp"
#include "platform/ordered_map.hpp"
#include "platform/unicode.hpp"

namespace zuv {

namespace {

std::unexpected<CompileError> fail(std::string detail) {
    return std::unexpected(make_error(ErrorKind::Builtin, std::move(detail)));
}

std::unexpected<CompileError> type_fail(std::string_view function, std::string_view expected,
                                        std::optional<std::string_view> label, const Value& got) {
    return std::unexpected(builtin_type_error(function, expected, label, got));
}

std::string size_limit_text(std::string_view function) {
    return std::string(function) + "() output exceeds maximum size of " +
           std::to_string(MAX_OUTPUT_BYTES) + " bytes";
}

// ---- Text helpers ----------------------------------------------------------

// Byte offset after skipping up to `count` characters from `offset`.
std::size_t advance_chars(std::string_view text, std::size_t offset, std::uint64_t count) {
    for (; count > 0 && offset < text.size(); --count) {
        offset += std::max<std::size_t>(1, unicode::decode_utf8(text, offset).length);
    }
    return offset;
}

// Finds the non-overlapping occurrences of one needle, left to right. Short
// needles use the library search (memchr for the first byte, then a compare
// no longer than the needle); long ones use Knuth-Morris-Pratt, so that no
// text and needle together cost more than linear time.
class Searcher {
public:
    explicit Searcher(std::string_view needle) : needle_(needle) {
        if (needle_.size() > SHORT_NEEDLE) build_failure_table();
    }

    // First occurrence starting at or after `from`, or npos.
    std::size_t find(std::string_view hay, std::size_t from) const {
        if (failure_.empty()) return hay.find(needle_, from);
        return find_long(hay, from);
    }

private:
    static constexpr std::size_t SHORT_NEEDLE = 32;

    void build_failure_table() {
        failure_.assign(needle_.size(), 0);
        std::size_t k = 0;
        for (std::size_t i = 1; i < needle_.size(); ++i) {
            while (k > 0 && needle_[i] != needle_[k]) k = failure_[k - 1];
            if (needle_[i] == needle_[k]) ++k;
            failure_[i] = k;
        }
    }

    std::size_t find_long(std::string_view hay, std::size_t from) const {
        const std::size_t m = needle_.size();
        std::size_t matched = 0;
        for (std::size_t i = from; i < hay.size(); ++i) {
            while (matched > 0 && hay[i] != needle_[matched]) matched = failure_[matched - 1];
            if (hay[i] == needle_[matched]) ++matched;
            if (matched == m) return i + 1 - m;
        }
        return std::string_view::npos;
    }

    std::string_view needle_;
    std::vector<std::size_t> failure_;  // empty for short needles
};

// Number of non-overlapping occurrences. When each replacement grows the
// text, counting stops (returning nullopt) as soon as the result would exceed
// the output limit, so a huge result is refused without being measured.
std::optional<std::size_t> count_replacements(std::string_view text, std::string_view search,
                                              std::size_t replacement_size) {
    const Searcher searcher(search);
    const std::size_t growth =
        replacement_size > search.size() ? replacement_size - search.size() : 0;
    std::size_t count = 0;
    std::size_t grown = text.size();
    for (std::size_t pos = searcher.find(text, 0); pos != std::string_view::npos;
         pos = searcher.find(text, pos + search.size())) {
        ++count;
        if (growth == 0) continue;  // the result is no longer than the text
        grown += growth;            // at most MAX_OUTPUT_BYTES + growth: cannot wrap
        if (grown > MAX_OUTPUT_BYTES) return std::nullopt;
    }
    return count;
}

std::string replace_all(std::string_view text, std::string_view search,
                        std::string_view replacement, std::size_t result_size) {
    std::string out;
    out.reserve(result_size);
    const Searcher searcher(search);
    std::size_t done = 0;
    for (std::size_t pos = searcher.find(text, 0); pos != std::string_view::npos;
         pos = searcher.find(text, done)) {
        out.append(text, done, pos - done);
        out += replacement;
        done = pos + search.size();
    }
    out.append(text, done);
    return out;
}

// ---- Text builtins ---------------------------------------------------------

Result<Value> builtin_upper(std::span<const Value> args) {
    if (!args[0].is_string()) return type_fail("upper", "string", std::nullopt, args[0]);
    return Value::string(unicode::to_upper(args[0].as_string()));
}

Result<Value> builtin_lower(std::span<const Value> args) {
    if (!args[0].is_string()) return type_fail("lower", "string", std::nullopt, args[0]);
    return Value::string(unicode::to_lower(args[0].as_string()));
}

Result<Value> builtin_trim(std::span<const Value> args) {
    if (!args[0].is_string()) return type_fail("trim", "string", std::nullopt, args[0]);
    const std::string& text = args[0].as_string();
    const std::string_view trimmed = unicode::trim(text);
    if (trimmed.size() == text.size()) return args[0];
    return Value::string(trimmed);
}

Result<Value> builtin_replace(std::span<const Value> args) {
    if (!args[0].is_string()) return type_fail("replace", "string", "first", args[0]);
    if (!args[1].is_string()) return type_fail("replace", "string", "second", args[1]);
    if (!args[2].is_string()) return type_fail("replace", "string", "third", args[2]);
    const std::string& text = args[0].as_string();
    const std::string& search = args[1].as_string();
    const std::string& replacement = args[2].as_string();
    if (search.empty()) return fail("replace() search string must not be empty");

    // The size is known before anything is built: one byte for one byte keeps
    // the length; otherwise the occurrences are counted first.
    if (search.size() == 1 && replacement.size() == 1) {
        if (text.size() > MAX_OUTPUT_BYTES) return fail(size_limit_text("replace"));
        std::string out = text;
        std::replace(out.begin(), out.end(), search[0], replacement[0]);
        return Value::string(std::move(out));
    }
    const auto count = count_replacements(text, search, replacement.size());
    if (!count) return fail(size_limit_text("replace"));
    // count * search.size() <= text.size(); the growth was bounded above.
    const std::size_t result_size =
        text.size() - *count * search.size() + *count * replacement.size();
    if (result_size > MAX_OUTPUT_BYTES) return fail(size_limit_text("replace"));
    if (*count == 0) return args[0];
    return Value::string(replace_all(text, search, replacement, result_size));
}

Result<Value> builtin_split(std::span<const Value> args) {
    if (!args[0].is_string()) return type_fail("split", "string", "first", args[0]);
    if (!args[1].is_string()) return type_fail("split", "string", "second", args[1]);
    const std::string_view text = args[0].as_string();
    const std::string_view separator = args[1].as_string();
    if (separator.empty()) return fail("split() separator must not be empty");

    const Searcher searcher(separator);
    ValueArray pieces;
    std::size_t start = 0;
    while (true) {
        if (pieces.size() == MAX_LOOP_ITEMS) {
            return std::unexpected(make_error(ErrorKind::ResourceLimit,
                                              "split() result exceeds maximum of " +
                                                  std::to_string(MAX_LOOP_ITEMS) + " elements"));
        }
        const std::size_t hit = searcher.find(text, start);
        if (hit == std::string_view::npos) {
            pieces.push_back(Value::string(text.substr(start)));
            break;
        }
        pieces.push_back(Value::string(text.substr(start, hit - start)));
        start = hit + separator.size();
    }
    return Value::array(std::move(pieces));
}

Result<Value> builtin_starts_with(std::span<const Value> args) {
    if (!args[0].is_string()) return type_fail("starts_with", "string", "first", args[0]);
    if (!args[1].is_string()) return type_fail("starts_with", "string", "second", args[1]);
    return Value::boolean(std::string_view(args[0].as_string()).starts_with(args[1].as_string()));
}

Result<Value> builtin_ends_with(std::span<const Value> args) {
    if (!args[0].is_string()) return type_fail("ends_with", "string", "first", args[0]);
    if (!args[1].is_string()) return type_fail("ends_with", "string", "second", args[1]);
    return Value::boolean(std::string_view(args[0].as_string()).ends_with(args[1].as_string()));
}

Value slice_string(std::string_view text, std::uint64_t start, std::optional<std::uint64_t> end) {
    const std::size_t from = advance_chars(text, 0, start);
    if (!end) return Value::string(text.substr(from));
    const std::uint64_t count = *end > start ? *end - start : 0;
    const std::size_t to = advance_chars(text, from, count);
    return Value::string(text.substr(from, to - from));
}

Value slice_array(const ValueArray& items, std::uint64_t start, std::optional<std::uint64_t> end) {
    const std::uint64_t n = items.size();
    const std::uint64_t from = std::min(start, n);
    const std::uint64_t to = end ? std::max(std::min(*end, n), from) : n;
    return Value::array(ValueArray(items.begin() + static_cast<std::ptrdiff_t>(from),
                                   items.begin() + static_cast<std::ptrdiff_t>(to)));
}

Result<Value> builtin_slice(std::span<const Value> args) {
    const Value& value = args[0];
    if (!value.is_string() && !value.is_array()) {
        return type_fail("slice", "string or array", "first", value);
    }
    const auto start = slice_index_arg(args[1], "second");
    if (!start) return std::unexpected(start.error());
    std::optional<std::uint64_t> end;
    if (args.size() > 2) {
        const auto parsed = slice_index_arg(args[2], "third");
        if (!parsed) return std::unexpected(parsed.error());
        end = *parsed;
    }
    if (value.is_string()) return slice_string(value.as_string(), *start, end);
    return slice_array(value.as_array(), *start, end);
}

// Payloads met before in one walk over an array's elements, each known by
// its address. Made at the first element worth knowing again, which an
// array of unshared parts and short texts never holds.
class SeenPayloads {
public:
    // False when `value`'s payload was met before.
    bool first_time(const Value& value) {
        if (!worth_knowing_again(value)) return true;
        if (!seen_) seen_.emplace();
        return seen_->insert(value.identity()).second;
    }

private:
    std::optional<std::unordered_set<const void*, SeededHash<const void*>>> seen_;
};

// An element that shares its payload with an earlier one was already found
// unequal to the item: a few shared parts cannot make the search cost more
// than the distinct ones.
bool array_holds(const ValueArray& items, const Value& item) {
    SeenPayloads tried;
    for (const Value& element : items) {
        if (tried.first_time(element) && value_equal(element, item)) return true;
    }
    return false;
}

Result<Value> builtin_contains(std::span<const Value> args) {
    const Value& value = args[0];
    const Value& item = args[1];
    if (value.is_array()) return Value::boolean(array_holds(value.as_array(), item));
    if (!value.is_string()) return type_fail("contains", "string or array", "first", value);
    if (!item.is_string()) return type_fail("contains", "string", "second", item);
    const Searcher searcher(item.as_string());
    return Value::boolean(searcher.find(value.as_string(), 0) != std::string_view::npos);
}

// ---- Array and conversion builtins -----------------------------------------

Result<Value> builtin_join(std::span<const Value> args) {
    if (!args[0].is_array()) return type_fail("join", "array", "first", args[0]);
    if (!args[1].is_string()) return type_fail("join", "string", "second", args[1]);
    const ValueArray& items = args[0].as_array();
    const std::string& separator = args[1].as_string();

    const std::size_t per_item = separator.size() + 10;
    std::string out;
    out.reserve(items.size() > MAX_OUTPUT_BYTES / per_item ? MAX_OUTPUT_BYTES
                                                           : items.size() * per_item);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value& item = items[i];
        if (!item.is_string()) {
            return fail("join() requires an array of strings, but found " +
                        std::string(item.type_name()) + " in array");
        }
        // Tested before appending, which reports the same element as testing
        // after it would, without ever growing past the limit.
        const std::size_t piece = (i > 0 ? separator.size() : 0) + item.as_string().size();
        if (piece > MAX_OUTPUT_BYTES - out.size()) return fail(size_limit_text("join"));
        if (i > 0) out += separator;
        out += item.as_string();
    }
    return Value::string(std::move(out));
}

Result<Value> builtin_length(std::span<const Value> args) {
    const Value& value = args[0];
    if (value.is_string()) {
        return Value::number(static_cast<double>(unicode::count_chars(value.as_string())));
    }
    if (value.is_array()) return Value::number(static_cast<double>(value.as_array().size()));
    return type_fail("length", "string or array", std::nullopt, value);
}

Result<Value> builtin_first(std::span<const Value> args) {
    if (!args[0].is_array()) return type_fail("first", "array", std::nullopt, args[0]);
    const ValueArray& items = args[0].as_array();
    return items.empty() ? Value::null() : items.front();
}

Result<Value> builtin_last(std::span<const Value> args) {
    if (!args[0].is_array()) return type_fail("last", "array", std::nullopt, args[0]);
    const ValueArray& items = args[0].as_array();
    return items.empty() ? Value::null() : items.back();
}

// Each character's bytes land at the mirrored place; a character's own
// bytes keep their order.
std::string reverse_chars(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t length =
            std::max<std::size_t>(1, unicode::decode_utf8(text, offset).length);
        text.copy(out.data() + (text.size() - offset - length), length, offset);
        offset += length;
    }
    return out;
}

Result<Value> builtin_reverse(std::span<const Value> args) {
    const Value& value = args[0];
    if (value.is_string()) return Value::string(reverse_chars(value.as_string()));
    if (value.is_array()) {
        const ValueArray& items = value.as_array();
        return Value::array(ValueArray(items.rbegin(), items.rend()));
    }
    return type_fail("reverse", "string or array", std::nullopt, value);
}

// std::string compares through char_traits<char>: unsigned bytes.
constexpr auto text_less = [](const Value& a, const Value& b) {
    return a.as_string() < b.as_string();
};

// Comparing two texts costs their common prefix, and a sort compares each
// element many times: where the array holds one long text in many places,
// each distinct text is sorted once and its other places follow it.
Value sort_distinct_texts(const ValueArray& items) {
    std::unordered_map<const void*, std::size_t, SeededHash<const void*>> group_of;
    std::vector<std::pair<Value, std::size_t>> groups;  // a text and its count
    for (const Value& item : items) {
        const auto [at, fresh] = group_of.try_emplace(item.identity(), groups.size());
        if (fresh) groups.emplace_back(item, 0);
        ++groups[at->second].second;
    }
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return text_less(a.first, b.first); });
    ValueArray sorted;
    sorted.reserve(items.size());
    for (const auto& [text, count] : groups) sorted.insert(sorted.end(), count, text);
    return Value::array(std::move(sorted));
}

Result<Value> sort_strings(const ValueArray& items) {
    bool repeats_long = false;
    for (const Value& item : items) {
        if (!item.is_string()) {
            return fail("sort() requires a homogeneous array; found " +
                        std::string(item.type_name()) + " mixed with string");
        }
        repeats_long = repeats_long || worth_knowing_again(item);
    }
    if (repeats_long) return sort_distinct_texts(items);
    ValueArray sorted = items;
    std::sort(sorted.begin(), sorted.end(), text_less);
    return Value::array(std::move(sorted));
}

Result<Value> sort_numbers(const ValueArray& items) {
    for (const Value& item : items) {
        if (!item.is_number()) {
            return fail("sort() requires a homogeneous array; found " +
                        std::string(item.type_name()) + " mixed with number");
        }
        if (!std::isfinite(item.as_number())) {
            return fail("sort() cannot sort non-finite number: " + format_shortest(item.as_number()));
        }
    }
    ValueArray sorted = items;
    // IEEE 754 total order on finite values: -0 before +0.
    std::sort(sorted.begin(), sorted.end(), [](const Value& a, const Value& b) {
        const double x = a.as_number();
        const double y = b.as_number();
        return x < y || (x == y && std::signbit(x) && !std::signbit(y));
    });
    return Value::array(std::move(sorted));
}

Result<Value> builtin_sort(std::span<const Value> args) {
    if (!args[0].is_array()) return type_fail("sort", "array", std::nullopt, args[0]);
    const ValueArray& items = args[0].as_array();
    if (items.empty()) return args[0];
    const Value& head = items.front();
    if (head.is_string()) return sort_strings(items);
    if (head.is_number()) return sort_numbers(items);
    return fail("sort() requires an array of strings or numbers, got array of " +
                std::string(head.type_name()));
}

// The key `unique` tells elements apart by. Arrays and objects go by their
// display text, so the array of "a" and "b" and the array of the one text
// "a, b" count as the same. Those texts count against `budget`, the display
// bytes left to the whole call: together they are the argument's own
// display, element by element, which a few shared parts can make of any
// length. A payload met again is not keyed again (`builtin_unique`).
Result<std::string> unique_key(const Value& value, std::size_t& budget) {
    switch (value.kind()) {
        case ValueKind::Number: return "n:" + format_shortest(value.as_number());
        case ValueKind::Bool: return value.as_bool() ? "b:true" : "b:false";
        case ValueKind::Array:
        case ValueKind::Object: {
            std::string key = value.is_array() ? "a:" : "o:";
            if (!append_display(key, value, budget)) return std::unexpected(output_too_large());
            budget -= key.size() - 2;
            return key;
        }
        case ValueKind::String: return "s:" + value.as_string();
        case ValueKind::Null: break;
    }
    return "null:";
}

Result<Value> builtin_unique(std::span<const Value> args) {
    if (!args[0].is_array()) return type_fail("unique", "array", std::nullopt, args[0]);
    const ValueArray& items = args[0].as_array();
    // Texts are keyed by a view of their payload, which the argument keeps
    // alive for the call, so no text is copied to be remembered.
    std::unordered_set<std::string_view, SeededHash<std::string_view>> seen_texts;
    std::unordered_set<std::string, SeededHash<std::string>> seen_others;
    // An element sharing its payload with an earlier one has its key: it is
    // a duplicate, known without making the key again.
    SeenPayloads seen_payloads;
    std::size_t budget = MAX_OUTPUT_BYTES;
    ValueArray result;
    for (const Value& item : items) {
        if (!seen_payloads.first_time(item)) continue;
        bool fresh = false;
        if (item.is_string()) {
            fresh = seen_texts.insert(std::string_view(item.as_string())).second;
        } else {
            auto key = unique_key(item, budget);
            if (!key) return std::unexpected(std::move(key.error()));
            fresh = seen_others.insert(std::move(*key)).second;
        }
        if (fresh) result.push_back(item);
    }
    return Value::array(std::move(result));
}

Result<Value> builtin_string(std::span<const Value> args) {
    if (args[0].is_string()) return args[0];
    std::string text;
    if (!append_display(text, args[0], MAX_OUTPUT_BYTES)) {
        return std::unexpected(output_too_large());
    }
    return Value::string(std::move(text));
}

Result<Value> number_from_text(const std::string& text) {
    const auto parsed = parse_number(unicode::trim(text));
    if (!parsed) return fail("number() cannot convert string '" + text + "' to a number");
    if (!std::isfinite(parsed->value)) {
        return fail("number() produced a non-finite value from '" + text + "'");
    }
    return Value::number(parsed->value);
}

Result<Value> builtin_number(std::span<const Value> args) {
    const Value& value = args[0];
    switch (value.kind()) {
        case ValueKind::Number: return value;
        case ValueKind::Bool: return Value::number(value.as_bool() ? 1.0 : 0.0);
        case ValueKind::Null: return Value::number(0.0);
        case ValueKind::String: return number_from_text(value.as_string());
        case ValueKind::Array:
        case ValueKind::Object: break;
    }
    return fail("number() cannot convert " + std::string(value.type_name()) + " to a number");
}

// ---- The table -------------------------------------------------------------

constexpr BuiltinEntry BUILTINS[] = {
    {"upper", &builtin_upper, 1, 1},
    {"lower", &builtin_lower, 1, 1},
    {"trim", &builtin_trim, 1, 1},
    {"replace", &builtin_replace, 3, 3},
    {"split", &builtin_split, 2, 2},
    {"starts_with", &builtin_starts_with, 2, 2},
    {"ends_with", &builtin_ends_with, 2, 2},
    {"slice", &builtin_slice, 2, 3},
    {"contains", &builtin_contains, 2, 2},
    {"join", &builtin_join, 2, 2},
    {"length", &builtin_length, 1, 1},
    {"first", &builtin_first, 1, 1},
    {"last", &builtin_last, 1, 1},
    {"reverse", &builtin_reverse, 1, 1},
    {"sort", &builtin_sort, 1, 1},
    {"unique", &builtin_unique, 1, 1},
    {"string", &builtin_string, 1, 1},
    {"number", &builtin_number, 1, 1},
};

// 2^64, the first index magnitude that no 64-bit position can hold.
constexpr double TWO_POW_64 = 18446744073709551616.0;

}  // namespace

CompileError output_too_large() {
    return make_error(ErrorKind::ResourceLimit, "output exceeds maximum size of " +
                                                    std::to_string(MAX_OUTPUT_BYTES) + " bytes");
}

std::span<const BuiltinEntry> builtin_table() noexcept { return BUILTINS; }

const BuiltinEntry* lookup_builtin(std::string_view name) noexcept {
    for (const BuiltinEntry& entry : BUILTINS) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

Result<Value> call_builtin(const BuiltinEntry& entry, std::span<const Value> args) {
    const std::uint64_t count = args.size();
    if (count < entry.min_args || count > entry.max_args) {
        return std::unexpected(
            arity_error(std::string(entry.name), entry.min_args, entry.max_args, count));
    }
    return entry.func(args);
}

CompileError builtin_type_error(std::string_view function, std::string_view expected,
                                std::optional<std::string_view> label, const Value& got) {
    std::string detail(function);
    detail += "() requires a ";
    detail += expected;
    detail += " argument";
    if (label) {
        detail += " for ";
        detail += *label;
    }
    detail += ", got ";
    detail += got.type_name();
    return make_error(ErrorKind::Builtin, std::move(detail));
}

Result<std::uint64_t> slice_index_arg(const Value& value, std::string_view label) {
    if (!value.is_number()) return type_fail("slice", "number", label, value);
    const double x = value.as_number();
    if (!std::isfinite(x)) {
        return fail("slice() " + std::string(label) + " argument must be a finite number, got " +
                    format_shortest(x));
    }
    const double position = std::floor(std::max(x, 0.0));
    if (position > TWO_POW_64) {
        return fail("slice() " + std::string(label) + " argument is too large: " +
                    format_shortest(x));
    }
    if (position == TWO_POW_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(position);
}

}  // namespace zuv
