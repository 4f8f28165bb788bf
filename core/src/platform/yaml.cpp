// The YAML value layer: value model, reader and writer.
//
// Reading runs in two steps. The first document's events are loaded from
// libyaml into one flat list (scalar texts in one arena), with each alias
// pointing at the first event of its anchored node; the builder then walks
// the list, replaying an anchored node's events for every alias, so the
// caller's gate sees every replayed node again. A flat mapping of simple
// one-line scalars skips libyaml: its events are read straight off the text.
// Writing hands libyaml's emitter the events of the value and mends the few
// texts where that emitter and the written form of this layer part ways
// (long keys, spaces at the ends of a block's lines, among others).
#include "platform/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/native_stack.hpp"
#include "platform/number_text.hpp"
#include "platform/secret.hpp"

namespace zuv {

__extension__ typedef unsigned __int128 Uint128;

// ---- Numbers --------------------------------------------------------------

namespace {

// Sign clear, exponent all ones, only the highest fraction bit set.
constexpr std::uint64_t CANONICAL_NAN_BITS = 0x7FF8000000000000ULL;

}  // namespace

YamlNumber YamlNumber::from_unsigned(std::uint64_t value) {
    YamlNumber number;
    number.kind_ = Kind::Unsigned;
    number.bits_.u = value;
    return number;
}

YamlNumber YamlNumber::from_signed(std::int64_t value) {
    if (value >= 0) return from_unsigned(static_cast<std::uint64_t>(value));
    YamlNumber number;
    number.kind_ = Kind::Negative;
    number.bits_.i = value;
    return number;
}

YamlNumber YamlNumber::from_float(double value) {
    YamlNumber number;
    number.kind_ = Kind::Float;
    number.bits_.f = std::isnan(value) ? std::bit_cast<double>(CANONICAL_NAN_BITS) : value;
    return number;
}

double YamlNumber::to_double() const {
    switch (kind_) {
        case Kind::Unsigned: return static_cast<double>(bits_.u);
        case Kind::Negative: return static_cast<double>(bits_.i);
        case Kind::Float: break;
    }
    return bits_.f;
}

bool operator==(const YamlNumber& a, const YamlNumber& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case YamlNumber::Kind::Unsigned: return a.bits_.u == b.bits_.u;
        case YamlNumber::Kind::Negative: return a.bits_.i == b.bits_.i;
        case YamlNumber::Kind::Float: break;
    }
    if (std::isnan(a.bits_.f)) return std::isnan(b.bits_.f);
    return a.bits_.f == b.bits_.f;
}

// ---- Hashing --------------------------------------------------------------
// Mapping keys come from untrusted text, so the index uses a keyed hash
// (SipHash-1-3) under a key drawn once per process, mixed with a seed of
// each mapping's own: colliding keys cannot be prepared in advance.

namespace {

std::uint64_t next_mapping_seed() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

std::uint64_t sip_hash(std::uint64_t seed, std::uint64_t domain, std::string_view bytes) {
    const auto& key = process_secret();
    const std::uint64_t k0 = key[0] ^ seed;
    const std::uint64_t k1 = key[1] ^ domain;
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
               k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        s.absorb(word);
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
    for (std::size_t j = 0; i + j < bytes.size(); ++j) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + j])) << (8 * j);
    }
    s.absorb(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t hash_word(std::uint64_t seed, std::uint64_t domain, std::uint64_t word) {
    char bytes[8];
    std::memcpy(bytes, &word, 8);
    return sip_hash(seed, domain, std::string_view(bytes, 8));
}

// Domains keep equal bytes of different kinds apart.
enum HashDomain : std::uint64_t {
    HASH_NULL = 1, HASH_BOOL, HASH_UNSIGNED, HASH_NEGATIVE, HASH_FLOAT, HASH_STRING,
    HASH_SEQUENCE, HASH_MAPPING, HASH_TAGGED,
};

std::uint64_t hash_string(std::uint64_t seed, std::string_view text) {
    return sip_hash(seed, HASH_STRING, text);
}

std::uint64_t hash_number(std::uint64_t seed, const YamlNumber& number) {
    switch (number.kind()) {
        case YamlNumber::Kind::Unsigned:
            return hash_word(seed, HASH_UNSIGNED, number.as_unsigned());
        case YamlNumber::Kind::Negative:
            return hash_word(seed, HASH_NEGATIVE, static_cast<std::uint64_t>(number.as_negative()));
        case YamlNumber::Kind::Float: break;
    }
    double value = number.as_float();
    if (value == 0.0) value = 0.0;  // -0 equals 0, so it must hash alike
    return hash_word(seed, HASH_FLOAT, std::bit_cast<std::uint64_t>(value));
}

}  // namespace

std::uint64_t YamlValue::hash(std::uint64_t seed) const {
    switch (kind()) {
        case YamlKind::Null: return hash_word(seed, HASH_NULL, 0);
        case YamlKind::Bool: return hash_word(seed, HASH_BOOL, as_bool() ? 1 : 0);
        case YamlKind::Number: return hash_number(seed, as_number());
        case YamlKind::String: return hash_string(seed, as_string());
        case YamlKind::Sequence: {
            std::uint64_t h = hash_word(seed, HASH_SEQUENCE, as_sequence().size());
            for (const YamlValue& item : as_sequence()) {
                h = hash_word(seed, HASH_SEQUENCE, h ^ item.hash(seed));
            }
            return h;
        }
        case YamlKind::Mapping: {
            // Entries are summed: equal mappings in another order hash alike.
            std::uint64_t sum = hash_word(seed, HASH_MAPPING, as_mapping().size());
            for (const YamlEntry& entry : as_mapping()) {
                const std::uint64_t pair =
                    entry.key.hash(seed) ^ std::rotl(entry.value.hash(seed), 1);
                sum += hash_word(seed, HASH_MAPPING, pair);
            }
            return sum;
        }
        case YamlKind::Tagged: {
            const YamlTagged& tagged = as_tagged();
            const std::uint64_t pair = hash_string(seed, tagged.tag) ^ tagged.value.hash(seed);
            return hash_word(seed, HASH_TAGGED, pair);
        }
    }
    return 0;
}

// ---- Values ---------------------------------------------------------------

YamlValue::YamlValue(std::string value)
    : data_(std::make_shared<const std::string>(std::move(value))) {}

YamlValue::YamlValue(YamlSequence value)
    : data_(std::make_shared<const YamlSequence>(std::move(value))) {}

YamlValue::YamlValue(YamlMapping value)
    : data_(std::make_shared<const YamlMapping>(std::move(value))) {}

YamlValue::YamlValue(std::string tag, YamlValue value)
    : data_(std::make_shared<const YamlTagged>(YamlTagged{std::move(tag), std::move(value)})) {}

namespace {

template <class T>
const T* payload_if(const auto& data) {
    const auto* shared = std::get_if<std::shared_ptr<const T>>(&data);
    return shared ? shared->get() : nullptr;
}

template <class T>
const T& payload(const auto& data) {
    return *std::get<std::shared_ptr<const T>>(data);
}

}  // namespace

const std::string* YamlValue::if_string() const { return payload_if<std::string>(data_); }
const YamlSequence* YamlValue::if_sequence() const { return payload_if<YamlSequence>(data_); }
const YamlMapping* YamlValue::if_mapping() const { return payload_if<YamlMapping>(data_); }
const YamlTagged* YamlValue::if_tagged() const { return payload_if<YamlTagged>(data_); }
const std::string& YamlValue::as_string() const { return payload<std::string>(data_); }
std::shared_ptr<const std::string> YamlValue::shared_string() const {
    return std::get<std::shared_ptr<const std::string>>(data_);
}
const YamlSequence& YamlValue::as_sequence() const { return payload<YamlSequence>(data_); }
const YamlMapping& YamlValue::as_mapping() const { return payload<YamlMapping>(data_); }
const YamlTagged& YamlValue::as_tagged() const { return payload<YamlTagged>(data_); }

namespace {

bool mappings_equal(const YamlMapping& a, const YamlMapping& b) {
    if (a.size() != b.size()) return false;
    for (const YamlEntry& entry : a) {
        const YamlValue* other = b.find(entry.key);
        if (!other || !(*other == entry.value)) return false;
    }
    return true;
}

}  // namespace

bool operator==(const YamlValue& a, const YamlValue& b) {
    if (a.kind() != b.kind()) return false;
    if (a.data_ == b.data_) return true;  // also the same shared payload
    switch (a.kind()) {
        case YamlKind::Null: return true;
        case YamlKind::Bool: return a.as_bool() == b.as_bool();
        case YamlKind::Number: return a.as_number() == b.as_number();
        case YamlKind::String: return a.as_string() == b.as_string();
        case YamlKind::Sequence: return a.as_sequence() == b.as_sequence();
        case YamlKind::Mapping: return mappings_equal(a.as_mapping(), b.as_mapping());
        case YamlKind::Tagged:
            return a.as_tagged().tag == b.as_tagged().tag &&
                   a.as_tagged().value == b.as_tagged().value;
    }
    return false;
}

// ---- Mappings -------------------------------------------------------------

const YamlEntry* YamlMapping::scan(std::string_view text) const {
    for (const YamlEntry& entry : entries_) {
        const std::string* other = entry.key.if_string();
        if (other && *other == text) return &entry;
    }
    return nullptr;
}

const YamlEntry* YamlMapping::scan(const YamlValue& key) const {
    // Most keys are strings: compare texts without the general equality.
    if (const std::string* text = key.if_string()) return scan(std::string_view(*text));
    for (const YamlEntry& entry : entries_) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

std::size_t YamlMapping::find_slot(const YamlValue& key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = slots_[slot];
        if (held == 0) return slot;
        if (hashes_[held - 1] == hash && entries_[held - 1].key == key) return slot;
    }
}

const YamlValue* YamlMapping::find(const YamlValue& key) const {
    if (!indexed()) {
        const YamlEntry* entry = scan(key);
        return entry ? &entry->value : nullptr;
    }
    const std::uint32_t held = slots_[find_slot(key, key.hash(seed_))];
    return held == 0 ? nullptr : &entries_[held - 1].value;
}

const YamlValue* YamlMapping::find(std::string_view key) const {
    if (!indexed()) {
        const YamlEntry* entry = scan(key);
        return entry ? &entry->value : nullptr;
    }
    const std::uint64_t hash = hash_string(seed_, key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = slots_[slot];
        if (held == 0) return nullptr;
        const YamlEntry& entry = entries_[held - 1];
        const std::string* text = entry.key.if_string();
        if (hashes_[held - 1] == hash && text && *text == key) return &entry.value;
    }
}

// The entries so far were scanned; from now on they are hashed.
void YamlMapping::build_index() {
    seed_ = next_mapping_seed();
    hashes_.reserve(entries_.capacity());
    for (const YamlEntry& entry : entries_) hashes_.push_back(entry.key.hash(seed_));
    grow();
}

void YamlMapping::grow() {
    const std::size_t capacity = slots_.empty() ? 4 * MAX_SCANNED_ENTRIES : slots_.size() * 2;
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = hashes_[i] & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

bool YamlMapping::insert(YamlValue key, YamlValue value) {
    if (entries_.size() >= UINT32_MAX - 1) throw std::length_error("YAML mapping too large");
    if (!indexed()) {
        if (scan(key)) return false;
        if (entries_.size() < MAX_SCANNED_ENTRIES) {
            if (entries_.empty()) entries_.reserve(MAX_SCANNED_ENTRIES / 2);
            entries_.push_back(YamlEntry{std::move(key), std::move(value)});
            return true;
        }
        build_index();
    }
    // Keep the table at most half full so that probes stay short.
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = key.hash(seed_);
    const std::size_t slot = find_slot(key, hash);
    if (slots_[slot] != 0) return false;
    entries_.push_back(YamlEntry{std::move(key), std::move(value)});
    hashes_.push_back(hash);
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    return true;
}

// ---- Scalar resolution ----------------------------------------------------
// The YAML 1.2 core schema, with the forms the reader accepts for integers
// (0x, 0o, 0b; a leading "+") and floats (.inf, .nan, any finite decimal).

namespace {

constexpr std::string_view CORE_TAG_PREFIX = "tag:yaml.org,2002:";
constexpr std::string_view EXPECTED_ANY = "any YAML value";

bool is_null_word(std::string_view text) {
    return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_bool_word(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    return std::nullopt;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// YAML 1.2 reads digits with a leading zero (after an optional sign) as a
// string, not as an octal or decimal number.
bool digits_with_leading_zero(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    return text.size() > 1 && text[0] == '0' &&
           std::all_of(text.begin() + 1, text.end(), is_ascii_digit);
}

std::string uint128_text(Uint128 value) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Digits of one base, at least one; nothing when a digit is foreign or the
// magnitude does not fit 128 bits.
std::optional<Uint128> parse_magnitude(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    const Uint128 max = ~Uint128{0};
    Uint128 value = 0;
    const auto radix = static_cast<unsigned>(base);
    for (char c : digits) {
        const int digit = digit_value(c);
        if (digit >= base) return std::nullopt;
        const auto unit = static_cast<unsigned>(digit);
        if (value > (max - unit) / radix) return std::nullopt;
        value = value * radix + unit;
    }
    return value;
}

// unsigned := ("0x" hex+ | "0o" oct+ | "0b" bin+ | decimal)   decimal without a leading zero
std::optional<Uint128> parse_unsigned_form(std::string_view text) {
    if (text.size() > 2 && text[0] == '0') {
        if (text[1] == 'x') return parse_magnitude(text.substr(2), 16);
        if (text[1] == 'o') return parse_magnitude(text.substr(2), 8);
        if (text[1] == 'b') return parse_magnitude(text.substr(2), 2);
    }
    if (digits_with_leading_zero(text)) return std::nullopt;
    return parse_magnitude(text, 10);
}

struct ParsedInteger {
    bool negative = false;
    Uint128 magnitude = 0;
};

// integer := "+"? unsigned | "-" unsigned
std::optional<ParsedInteger> parse_integer_form(std::string_view text) {
    ParsedInteger parsed;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        parsed.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parse_unsigned_form(text);
    if (!magnitude) return std::nullopt;
    parsed.magnitude = *magnitude;
    return parsed;
}

using Resolved = std::expected<YamlValue, std::string>;

// An integer that fits 64 bits, or the refusal of one that fits only 128.
// Nothing when the text is no integer or fits neither.
std::optional<Resolved> resolve_integer(std::string_view text) {
    const auto parsed = parse_integer_form(text);
    if (!parsed) return std::nullopt;
    const Uint128 magnitude = parsed->magnitude;
    if (!parsed->negative || magnitude == 0) {
        if (magnitude <= UINT64_MAX) {
            return YamlValue(YamlNumber::from_unsigned(static_cast<std::uint64_t>(magnitude)));
        }
        return std::unexpected("invalid type: integer `" + uint128_text(magnitude) +
                               "` as u128, expected " + std::string(EXPECTED_ANY));
    }
    constexpr Uint128 int64_limit = Uint128{1} << 63;
    if (magnitude <= int64_limit) {
        const auto value =
            magnitude == int64_limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return YamlValue(YamlNumber::from_signed(value));
    }
    if (magnitude <= (Uint128{1} << 127)) {
        return std::unexpected("invalid type: integer `-" + uint128_text(magnitude) +
                               "` as i128, expected " + std::string(EXPECTED_ANY));
    }
    return std::nullopt;
}

std::optional<double> parse_float_form(std::string_view text) {
    std::string_view unsigned_text = text;
    if (!unsigned_text.empty() && unsigned_text[0] == '+') {
        unsigned_text.remove_prefix(1);
        if (!unsigned_text.empty() && (unsigned_text[0] == '+' || unsigned_text[0] == '-')) {
            return std::nullopt;
        }
    }
    if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
        return INFINITY;
    }
    if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -INFINITY;
    if (text == ".nan" || text == ".NaN" || text == ".NAN") return NAN;
    const auto parsed = parse_number(unsigned_text);
    if (!parsed || parsed->range == NumberRange::Overflow || !std::isfinite(parsed->value)) {
        return std::nullopt;
    }
    return parsed->value;
}

// Every integer and float form starts with a digit, a sign or a dot (the
// words "inf" and "nan" that the number reader knows are not YAML floats).
bool may_be_number(std::string_view text) {
    const char first = text.front();
    return is_ascii_digit(first) || first == '+' || first == '-' || first == '.';
}

// A plain scalar without a tag.
Resolved resolve_plain(std::string_view text) {
    if (text.empty() || is_null_word(text)) return YamlValue();
    if (const auto flag = parse_bool_word(text)) return YamlValue(*flag);
    if (!may_be_number(text)) return YamlValue(text);
    if (auto integer = resolve_integer(text)) return std::move(*integer);
    if (!digits_with_leading_zero(text)) {
        if (const auto number = parse_float_form(text)) {
            return YamlValue(YamlNumber::from_float(*number));
        }
    }
    return YamlValue(text);
}

// Shows a text as a double-quoted literal with escapes, for messages.
std::string quoted_for_message(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (byte >= 0x10) out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string invalid_value(std::string_view text, std::string_view expected) {
    return "invalid value: string " + quoted_for_message(text) + ", expected " +
           std::string(expected);
}

// A scalar with a core-schema tag must read as the tagged type.
Resolved resolve_core_tagged(std::string_view suffix, std::string_view text) {
    if (suffix == "bool") {
        if (const auto flag = parse_bool_word(text)) return YamlValue(*flag);
        return std::unexpected(invalid_value(text, "a boolean"));
    }
    if (suffix == "int") {
        if (auto integer = resolve_integer(text)) return std::move(*integer);
        return std::unexpected(invalid_value(text, "an integer"));
    }
    if (suffix == "float") {
        if (const auto number = parse_float_form(text)) {
            return YamlValue(YamlNumber::from_float(*number));
        }
        return std::unexpected(invalid_value(text, "a float"));
    }
    if (suffix == "null") {
        if (text.empty() || is_null_word(text)) return YamlValue();
        return std::unexpected(invalid_value(text, "null"));
    }
    return YamlValue(text);
}

// Quoted and block scalars, and those with a tag outside the core schema,
// are strings.
Resolved resolve_scalar(std::string_view tag, bool plain, std::string_view text) {
    if (tag.starts_with(CORE_TAG_PREFIX)) {
        return resolve_core_tagged(tag.substr(CORE_TAG_PREFIX.size()), text);
    }
    if (tag.empty() && plain) return resolve_plain(text);
    return YamlValue(text);
}

// Shortest text that reads back as the same float; an integral value keeps a
// ".0" so that it reads back as a float, not an integer.
std::string float_text(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string number_text(const YamlNumber& number) {
    switch (number.kind()) {
        case YamlNumber::Kind::Unsigned: return std::to_string(number.as_unsigned());
        case YamlNumber::Kind::Negative: return std::to_string(number.as_negative());
        case YamlNumber::Kind::Float: break;
    }
    return float_text(number.as_float());
}

// ---- Loading the events of the first document -------------------------------

struct Mark {
    std::size_t line = 0;  // from 0, as libyaml counts
    std::size_t column = 0;
};

bool operator==(const Mark& a, const Mark& b) { return a.line == b.line && a.column == b.column; }

std::string at_place(Mark mark) {
    return " at line " + std::to_string(mark.line + 1) + " column " +
           std::to_string(mark.column + 1);
}

enum class EventType : std::uint8_t {
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
    Alias,
};

struct Event {
    EventType type = EventType::Scalar;
    bool plain = false;    // a scalar written without quotes or block indicator
    bool has_tag = false;
    std::size_t text_offset = 0;  // scalar text in the document's texts
    std::size_t text_length = 0;
    std::size_t tag_offset = 0;   // tag in the document's texts
    std::size_t tag_length = 0;
    std::size_t target = 0;       // alias: index of the anchored node's first event
    Mark mark;
};

struct LoadedDocument {
    std::vector<Event> events;
    std::string arena;        // the texts copied out of libyaml's events
    std::string_view source;  // or, from the shortcut, the read text itself
    std::optional<YamlError> error;  // a parse error met inside the first document
    bool more_documents = false;

    std::string_view texts() const { return source.empty() ? std::string_view(arena) : source; }
};

const char* as_chars(const yaml_char_t* text) { return reinterpret_cast<const char*>(text); }

class LibyamlParser {
public:
    explicit LibyamlParser(std::string_view text) {
        if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~LibyamlParser() { yaml_parser_delete(&parser_); }
    LibyamlParser(const LibyamlParser&) = delete;
    LibyamlParser& operator=(const LibyamlParser&) = delete;

    // The next event (owned by the caller), or nothing after a parse error.
    bool next(yaml_event_t& event) {
        if (yaml_parser_parse(&parser_, &event)) return true;
        if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        return false;
    }

    YamlError error() const {
        std::string text = parser_.problem ? parser_.problem : "unknown YAML error";
        const Mark problem{parser_.problem_mark.line, parser_.problem_mark.column};
        if (parser_.error == YAML_READER_ERROR) {
            text += " at position " + std::to_string(parser_.problem_offset);
        } else {
            text += at_place(problem);
        }
        if (parser_.context) {
            text += ", ";
            text += parser_.context;
            const Mark context{parser_.context_mark.line, parser_.context_mark.column};
            if (!(context == problem)) text += at_place(context);
        }
        return YamlError{std::move(text)};
    }

private:
    yaml_parser_t parser_;
};

struct EventGuard {
    yaml_event_t event;
    ~EventGuard() { yaml_event_delete(&event); }
};

class DocumentLoader {
public:
    explicit DocumentLoader(std::string_view text) : parser_(text) {
        // Scalar texts and tags are at most a few times the source.
        document_.arena.reserve(text.size());
    }

    LoadedDocument load() {
        load_first_document();
        if (!document_.error && !stream_ended_) check_for_more_documents();
        return std::move(document_);
    }

private:
    void load_first_document() {
        for (;;) {
            EventGuard guard{};
            if (!parser_.next(guard.event)) {
                document_.error = parser_.error();
                return;
            }
            const yaml_event_t& event = guard.event;
            const Mark mark{event.start_mark.line, event.start_mark.column};
            switch (event.type) {
                case YAML_STREAM_END_EVENT: stream_ended_ = true; return;
                case YAML_DOCUMENT_END_EVENT: return;
                case YAML_ALIAS_EVENT:
                    if (!add_alias(as_chars(event.data.alias.anchor), mark)) return;
                    break;
                case YAML_SCALAR_EVENT: add_scalar(event, mark); break;
                case YAML_SEQUENCE_START_EVENT:
                    add_node(EventType::SequenceStart, event.data.sequence_start.anchor,
                             event.data.sequence_start.tag, mark);
                    break;
                case YAML_MAPPING_START_EVENT:
                    add_node(EventType::MappingStart, event.data.mapping_start.anchor,
                             event.data.mapping_start.tag, mark);
                    break;
                case YAML_SEQUENCE_END_EVENT: add_end(EventType::SequenceEnd, mark); break;
                case YAML_MAPPING_END_EVENT: add_end(EventType::MappingEnd, mark); break;
                default: break;  // stream and document starts carry nothing
            }
        }
    }

    // Whatever follows the first document but the end of the stream is a
    // second document, even one that fails to parse.
    void check_for_more_documents() {
        EventGuard guard{};
        if (!parser_.next(guard.event) || guard.event.type != YAML_STREAM_END_EVENT) {
            document_.more_documents = true;
        }
    }

    std::size_t add_text(const char* text, std::size_t length) {
        const std::size_t offset = document_.arena.size();
        document_.arena.append(text, length);
        return offset;
    }

    Event& add_node(EventType type, const yaml_char_t* anchor, const yaml_char_t* tag, Mark mark) {
        Event node;
        node.type = type;
        node.mark = mark;
        if (tag) {
            const char* text = as_chars(tag);
            node.has_tag = true;
            node.tag_length = std::strlen(text);
            node.tag_offset = add_text(text, node.tag_length);
        }
        // A later anchor of the same name hides the earlier one from then on.
        if (anchor) anchors_[as_chars(anchor)] = document_.events.size();
        document_.events.push_back(node);
        return document_.events.back();
    }

    void add_scalar(const yaml_event_t& event, Mark mark) {
        const auto& scalar = event.data.scalar;
        Event& node = add_node(EventType::Scalar, scalar.anchor, scalar.tag, mark);
        node.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node.text_length = scalar.length;
        node.text_offset = add_text(as_chars(scalar.value), scalar.length);
    }

    void add_end(EventType type, Mark mark) {
        Event node;
        node.type = type;
        node.mark = mark;
        document_.events.push_back(node);
    }

    bool add_alias(const char* anchor, Mark mark) {
        const auto found = anchors_.find(anchor);
        if (found == anchors_.end()) {
            document_.error = YamlError{"unknown anchor" + at_place(mark)};
            return false;
        }
        Event node;
        node.type = EventType::Alias;
        node.mark = mark;
        node.target = found->second;
        document_.events.push_back(node);
        return true;
    }

    LibyamlParser parser_;
    LoadedDocument document_;
    std::unordered_map<std::string, std::size_t> anchors_;
    bool stream_ended_ = false;
};

// ---- The shortcut for flat mappings -------------------------------------------
// Most frontmatter is a few `key: value` lines, and setting up libyaml and
// running its scanner costs several times what building the value does. Such
// a text is turned here into the very events libyaml would give, marks
// included, and goes to the same builder, so resolution, limits and error
// texts stay one. The subset is kept narrow on purpose: a text with any byte
// outside it goes to libyaml whole.
//
// flat  := line ("\n" line)* "\n"?
// line  := key ":" " "+ value                     starting in column 0
// key   := name | '"' name '"'                    a double-quoted name has no escapes
// name  := [A-Za-z_] [A-Za-z0-9_.-]*              at most MAX_FLAT_KEY bytes
// value := printable ASCII without "#[]{}", not starting with a space or an
//          indicator ("-" before a non-space is fine), no ":" before a space or
//          the line end, no space at the end

// Far below libyaml's reach of 1024 bytes between a key and its ":".
constexpr std::size_t MAX_FLAT_KEY = 256;

constexpr std::size_t FLAT_EVENTS_RESERVED = 64;

constexpr std::string_view YAML_INDICATORS = "-?:,[]{}#&*!|>'\"%@`";

bool is_flat_key_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_flat_key_byte(char c) {
    return is_flat_key_start(c) || is_ascii_digit(c) || c == '.' || c == '-';
}

// The length of the key that starts the line; 0 when it does not start with one.
std::size_t flat_key_length(std::string_view line) {
    if (line.empty() || !is_flat_key_start(line[0])) return 0;
    std::size_t length = 1;
    while (length < line.size() && is_flat_key_byte(line[length])) ++length;
    return length;
}

bool is_flat_value(std::string_view value) {
    if (value.empty() || value.back() == ' ') return false;
    const char first = value[0];
    if (YAML_INDICATORS.find(first) != std::string_view::npos &&
        !(first == '-' && value.size() > 1 && value[1] != ' ')) {
        return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c < 0x20 || c > 0x7E || c == '#' || c == '[' || c == ']' || c == '{' || c == '}') {
            return false;
        }
        if (c == ':' && (i + 1 == value.size() || value[i + 1] == ' ')) return false;
    }
    return true;
}

class FlatMappingLoader {
public:
    explicit FlatMappingLoader(std::string_view text) : text_(text) {}

    // The events of the text, or nothing when it is outside the subset.
    std::optional<LoadedDocument> load() {
        if (text_.empty()) return std::move(document_);  // no document, as libyaml sees it
        document_.source = text_;
        // Room for typical frontmatter; a text that turns out not to be flat
        // must not have cost a big allocation.
        document_.events.reserve(FLAT_EVENTS_RESERVED);
        add_event(EventType::MappingStart, Mark{});
        std::size_t line = 0;
        for (std::size_t start = 0; start < text_.size(); ++line) {
            std::size_t end = text_.find('\n', start);
            if (end == std::string_view::npos) end = text_.size();
            if (!add_entry(start, text_.substr(start, end - start), line)) return std::nullopt;
            start = end + 1;
        }
        // libyaml ends the last line, then closes the mapping at its start.
        add_event(EventType::MappingEnd, Mark{line, 0});
        return std::move(document_);
    }

private:
    // The line of the entry starts at `start` of the text.
    bool add_entry(std::size_t start, std::string_view text, std::size_t line) {
        const bool quoted = text.starts_with('"');
        const std::size_t quotes = quoted ? 2 : 0;
        const std::size_t key_length = flat_key_length(text.substr(quoted ? 1 : 0));
        const std::size_t key_end = key_length + quotes;
        if (key_length == 0 || key_length > MAX_FLAT_KEY || key_end + 2 > text.size() ||
            (quoted && text[key_end - 1] != '"') || text[key_end] != ':' ||
            text[key_end + 1] != ' ') {
            return false;
        }
        std::size_t column = key_end + 2;
        while (column < text.size() && text[column] == ' ') ++column;
        const std::string_view value = text.substr(column);
        if (!is_flat_value(value)) return false;
        add_scalar(start + quotes / 2, key_length, Mark{line, 0}, !quoted);
        add_scalar(start + column, value.size(), Mark{line, column}, true);
        return true;
    }

    void add_event(EventType type, Mark mark) {
        Event event;
        event.type = type;
        event.mark = mark;
        document_.events.push_back(event);
    }

    void add_scalar(std::size_t offset, std::size_t length, Mark mark, bool plain) {
        Event event;
        event.plain = plain;
        event.text_offset = offset;
        event.text_length = length;
        event.mark = mark;
        document_.events.push_back(event);
    }

    std::string_view text_;
    LoadedDocument document_;
};

// ---- Building the value -------------------------------------------------------

constexpr std::string_view GATE_REFUSED = "build stopped: budget exhausted";

std::string duplicate_key_message(const YamlValue& key) {
    switch (key.kind()) {
        case YamlKind::Null: return "duplicate entry with null key";
        case YamlKind::Bool:
            return std::string("duplicate entry with key `") + (key.as_bool() ? "true" : "false") +
                   "`";
        case YamlKind::Number:
            return "duplicate entry with key " + number_text(key.as_number());
        case YamlKind::String:
            return "duplicate entry with key " + quoted_for_message(key.as_string());
        default: return "duplicate entry in YAML map";
    }
}

// A collection nested deeper than this thread's stack can follow, however
// far below the nesting limit.
const std::string NESTED_TOO_DEEP =
    "collections nested too deep for this thread (" + std::string(NATIVE_STACK_EXHAUSTED) + ")";

// Builds recursively, one call of `node` and one of `sequence` or `mapping`
// per level of nesting, so frames are kept small: values are built in place
// and every failure is kept in `error_` and made out of line.
class DocumentBuilder {
public:
    DocumentBuilder(const LoadedDocument& document, YamlBuildGate& gate)
        : document_(document), gate_(gate),
          expansion_limit_(document.events.size() * YAML_ALIAS_REPEAT_FACTOR) {}

    std::expected<YamlValue, YamlError> build() {
        YamlValue value;
        if (document_.events.empty() && !document_.error) {
            // No document at all reads as null.
            if (!gate_.admit_node()) return std::unexpected(YamlError{std::string(GATE_REFUSED)});
            return value;
        }
        if (!node(value)) return std::unexpected(std::move(error_));
        return value;
    }

private:
    // Each step below returns false once it has failed; the error is kept.
    [[gnu::cold, gnu::noinline]] bool fail(std::string message) {
        error_ = YamlError{std::move(message)};
        return false;
    }

    [[gnu::cold, gnu::noinline]] bool fail_at(std::string_view problem, Mark mark) {
        return fail(std::string(problem) + at_place(mark));
    }

    [[gnu::cold, gnu::noinline]] bool refused() { return fail(std::string(GATE_REFUSED)); }

    // Reached the end of the loaded events: the document stopped at its error.
    [[gnu::cold, gnu::noinline]] bool truncated() {
        error_ = document_.error.value_or(YamlError{"EOF while parsing a value"});
        return false;
    }

    [[gnu::cold, gnu::noinline]] bool duplicate_key(const YamlValue& key, Mark mark) {
        return fail(duplicate_key_message(key) + at_place(mark));
    }

    std::string_view arena_text(std::size_t offset, std::size_t length) const {
        return document_.texts().substr(offset, length);
    }

    // Builds the node whose first event is at the cursor into `out`; the
    // cursor moves past it.
    bool node(YamlValue& out) {
        if (cursor_ >= document_.events.size()) return truncated();
        const Event* event = &document_.events[cursor_++];
        std::size_t resume = 0;  // where the cursor goes on after an alias; 0 for none
        if (event->type == EventType::Alias) {
            // Every expansion walks the anchored node again, so its nodes count again.
            if (++expansions_ > expansion_limit_) return fail("repetition limit exceeded");
            resume = cursor_;
            cursor_ = event->target;
            event = &document_.events[cursor_++];
        }
        if (event->type == EventType::SequenceEnd || event->type == EventType::MappingEnd) {
            return fail_at("unexpected end of a collection", event->mark);
        }
        const std::string_view tag = arena_text(event->tag_offset, event->tag_length);
        const bool local_tag = event->has_tag && tag.starts_with('!');
        // A local tag wraps the node, which is built as if it had none.
        if (local_tag && !gate_.admit_node()) return refused();
        bool built = false;
        switch (event->type) {
            case EventType::SequenceStart: built = sequence(*event, out); break;
            case EventType::MappingStart: built = mapping(*event, out); break;
            default:
                built = scalar(*event, event->has_tag && !local_tag ? tag : std::string_view(), out);
        }
        if (!built) return false;
        if (local_tag) wrap_in_tag(tag, out);
        if (resume != 0) cursor_ = resume;
        return true;
    }

    [[gnu::noinline]] static void wrap_in_tag(std::string_view tag, YamlValue& value) {
        std::string name(tag.size() > 1 ? tag.substr(1) : tag);
        value = YamlValue(std::move(name), std::move(value));
    }

    // The gate is asked before any work on the node, so that a refusal wins
    // over whatever the node itself would fail with.
    [[gnu::noinline]] bool scalar(const Event& event, std::string_view tag, YamlValue& out) {
        const std::string_view text = arena_text(event.text_offset, event.text_length);
        if (!gate_.admit_node() || !gate_.admit_scalar_bytes(text.size())) return refused();
        Resolved resolved = resolve_scalar(tag, event.plain, text);
        if (!resolved) return fail(resolved.error() + at_place(event.mark));
        out = std::move(*resolved);
        return true;
    }

    // Guards the nesting of collections (replays included).
    bool enter(const Event& event) {
        if (!gate_.admit_node()) return refused();
        if (depth_left_ == 0) return fail_at("recursion limit exceeded", event.mark);
        if (native_stack_exhausted()) return fail_at(NESTED_TOO_DEEP, event.mark);
        --depth_left_;
        return true;
    }

    bool at(EventType type) const {
        return cursor_ < document_.events.size() && document_.events[cursor_].type == type;
    }

    // Both collections keep on their frames only what lives across the
    // recursive calls; the rest is done out of line.
    [[gnu::noinline]] bool sequence(const Event& event, YamlValue& out) {
        if (!enter(event)) return false;
        YamlSequence items;
        while (!at(EventType::SequenceEnd)) {
            if (!node(items.emplace_back())) return false;
        }
        close_sequence(items, out);
        return true;
    }

    [[gnu::noinline]] bool mapping(const Event& event, YamlValue& out) {
        if (!enter(event)) return false;
        YamlMapping entries;
        YamlValue key;
        YamlValue value;
        while (!at(EventType::MappingEnd)) {
            if (cursor_ >= document_.events.size()) return truncated();
            const std::size_t key_event = cursor_;
            if (!node(key)) return false;
            if (holds(entries, key)) return duplicate_key(key, document_.events[key_event].mark);
            if (!node(value)) return false;
            add_entry(entries, key, value);
        }
        close_mapping(entries, out);
        return true;
    }

    [[gnu::noinline]] static bool holds(const YamlMapping& entries, const YamlValue& key) {
        return entries.find(key) != nullptr;
    }

    [[gnu::noinline]] static void add_entry(YamlMapping& entries, YamlValue& key, YamlValue& value) {
        entries.insert(std::move(key), std::move(value));
    }

    [[gnu::noinline]] void close_sequence(YamlSequence& items, YamlValue& out) {
        ++cursor_;
        ++depth_left_;
        out = YamlValue(std::move(items));
    }

    [[gnu::noinline]] void close_mapping(YamlMapping& entries, YamlValue& out) {
        ++cursor_;
        ++depth_left_;
        out = YamlValue(std::move(entries));
    }

    const LoadedDocument& document_;
    YamlBuildGate& gate_;
    std::size_t cursor_ = 0;
    std::size_t depth_left_ = YAML_MAX_NESTING;
    std::size_t expansions_ = 0;
    std::size_t expansion_limit_;
    YamlError error_;
};

std::expected<YamlValue, YamlError> build_document(const LoadedDocument& document,
                                                   YamlBuildGate& gate) {
    auto value = DocumentBuilder(document, gate).build();
    if (!value) return value;
    if (document.error) return std::unexpected(*document.error);
    if (document.more_documents) {
        return std::unexpected(YamlError{
            "deserializing from YAML containing more than one document is not supported"});
    }
    return value;
}

}  // namespace

std::optional<std::size_t> flat_yaml_entries(std::string_view text) {
    const std::optional<LoadedDocument> document = FlatMappingLoader(text).load();
    if (!document) return std::nullopt;
    // A key and a value for each entry, inside the mapping's start and end.
    return document->events.empty() ? 0 : (document->events.size() - 2) / 2;
}

std::optional<std::expected<YamlValue, YamlError>> parse_flat_yaml(std::string_view text,
                                                                   YamlBuildGate& gate) {
    std::optional<LoadedDocument> document = FlatMappingLoader(text).load();
    if (!document) return std::nullopt;
    return build_document(*document, gate);
}

std::expected<YamlValue, YamlError> parse_yaml_with_libyaml(std::string_view text,
                                                            YamlBuildGate& gate) {
    return build_document(DocumentLoader(text).load(), gate);
}

std::expected<YamlValue, YamlError> parse_yaml(std::string_view text, YamlBuildGate& gate) {
    if (auto flat = parse_flat_yaml(text, gate)) return std::move(*flat);
    return parse_yaml_with_libyaml(text, gate);
}

// ---- Writing ----------------------------------------------------------------

namespace {

// A string that the reader would not give back as this same string.
bool reads_back_as_other(std::string_view text) {
    if (digits_with_leading_zero(text)) return true;
    const Resolved resolved = resolve_plain(text);
    return !resolved || !resolved->is_string();
}

// Two placeholders stand in for texts that libyaml's emitter would write
// otherwise than this layer does; both are restored in the finished text.
// PLACEHOLDER is a private-use character: printable to libyaml, written
// unescaped in every scalar style and percent-encoded in tags.
constexpr std::string_view PLACEHOLDER = "\xEE\x80\x80";
// The tag "!" followed by PLACEHOLDER, as the emitter writes it; restored to
// the bare tag "!", which libyaml would write as "!<%21>".
constexpr std::string_view BARE_TAG_MARKER = "!\xEE\x80\x80";
constexpr std::string_view BARE_TAG_WRITTEN = "!%EE%80%80";

struct Restore {
    std::string text;           // what replaces the placeholder
    bool swallow_next = false;  // the placeholder is followed by one filler byte
    // `text` is a string to be written as a literal block in place of the
    // block "|-" that libyaml wrote around the placeholder.
    bool literal_block = false;
};

struct Decoded {
    char32_t code_point;
    std::size_t length;  // 0 for malformed bytes
};

Decoded decode_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    const std::size_t length = lead < 0x80   ? 1
                               : lead >= 0xF8 ? 0
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC0 ? 2
                                              : 0;
    if (length == 0 || i + length > text.size()) return {lead, 0};
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {lead, 0};
        code_point = (code_point << 6) | (byte(i + k) & 0x3F);
    }
    return {code_point, length};
}

// Printable as this layer writes it: libyaml's set plus TAB and the
// characters outside the Basic Multilingual Plane.
bool is_printable_for_block(char32_t c) {
    return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Who writes a text of several lines as a literal block.
enum class LiteralBlock {
    Libyaml,  // libyaml, once TAB counts as printable
    Own,      // this layer: libyaml would double-quote it for its spaces alone
    None,     // nobody: left to libyaml's double quotes
};

// A block keeps every space as it is, but libyaml refuses one at the very
// end or before a line break; those blocks this layer writes itself. Texts
// with characters that no block can hold, or with a line break other than
// LF, get no block. Nor does a TAB first: a block without an indentation
// hint (libyaml gives one only for a space or a line break first) whose
// first line starts with TAB does not read back.
LiteralBlock literal_block_of(std::string_view text) {
    if (text.starts_with('\t')) return LiteralBlock::None;
    bool after_space = false;
    bool space_before_break = false;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        if (d.length == 0 || !is_printable_for_block(d.code_point)) return LiteralBlock::None;
        if (d.code_point == 0x2028 || d.code_point == 0x2029) return LiteralBlock::None;
        if (after_space && d.code_point == '\n') space_before_break = true;
        after_space = d.code_point == ' ';
        i += d.length;
    }
    return space_before_break || text.ends_with(' ') ? LiteralBlock::Own : LiteralBlock::Libyaml;
}

// The literal block of `text` as it follows the key: the header ("|", the
// indentation indicator when the first line begins with a space or is empty,
// the chomping indicator the final line feeds ask for), then every line
// indented, empty lines left empty. The final line break is the emitter's.
std::string literal_block_text(std::string_view text, std::size_t indent) {
    std::size_t final_breaks = 0;
    while (final_breaks < text.size() && text[text.size() - 1 - final_breaks] == '\n') ++final_breaks;
    std::string out = "|";
    if (text.starts_with(' ') || text.starts_with('\n')) out += '2';  // libyaml's indentation
    if (final_breaks == 0) out += '-';
    if (final_breaks > 1) out += '+';
    out.reserve(out.size() + text.size() + indent * 4 + 1);
    bool line_start = true;
    out += '\n';
    for (const char c : text) {
        if (c == '\n') {
            out += '\n';
            line_start = true;
            continue;
        }
        if (line_start) out.append(indent, ' ');
        line_start = false;
        out += c;
    }
    if (final_breaks > 0) out.pop_back();
    return out;
}

// Implicit keys, which stand on the line of their value, are at most this
// many characters long (tag included); a longer key keeps libyaml's explicit
// form ("? key" and ": value" on the next line).
constexpr std::size_t MAX_IMPLICIT_KEY_CHARACTERS = 1024;
// libyaml writes a scalar key of more bytes than this (tag included), or
// one holding a line break, in its explicit form.
constexpr std::size_t LIBYAML_MAX_SIMPLE_KEY_BYTES = 128;

bool is_separator_at(std::string_view text, std::size_t at) {
    return text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0;
}

// CR, LF, U+0085, U+2028, U+2029. Keys are short and mostly ASCII: one
// look at each byte settles most.
bool holds_libyaml_break(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte > '\r' && byte < 0xC2) continue;
        if (byte == '\r' || byte == '\n' || text.compare(at, 2, "\xC2\x85") == 0 ||
            is_separator_at(text, at)) {
            return true;
        }
    }
    return false;
}

// U+2028 and U+2029 break lines for libyaml but are plain characters for
// YAML 1.2: only their escapes in double quotes read alike everywhere.
bool holds_line_separator(std::string_view text) {
    for (std::size_t at = text.find('\xE2'); at != std::string_view::npos;
         at = text.find('\xE2', at + 1)) {
        if (is_separator_at(text, at)) return true;
    }
    return false;
}

std::size_t count_code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

class LibyamlEmitter {
public:
    LibyamlEmitter() {
        if (!yaml_emitter_initialize(&emitter_)) throw std::bad_alloc();
        yaml_emitter_set_output(&emitter_, &LibyamlEmitter::write, &out_);
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_indent(&emitter_, 2);
        yaml_emitter_set_width(&emitter_, -1);
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    }
    ~LibyamlEmitter() { yaml_emitter_delete(&emitter_); }
    LibyamlEmitter(const LibyamlEmitter&) = delete;
    LibyamlEmitter& operator=(const LibyamlEmitter&) = delete;

    // Emits an event made by an initializer (which reports false on failure).
    std::optional<YamlError> emit(bool initialized, yaml_event_t& event) {
        if (!initialized) return YamlError{"invalid YAML event (text is not valid UTF-8)"};
        const bool emitted = yaml_emitter_emit(&emitter_, &event);
        if (out_.failed || (!emitted && emitter_.error == YAML_MEMORY_ERROR)) {
            throw std::bad_alloc();
        }
        if (emitted) return std::nullopt;
        return YamlError{emitter_.problem ? emitter_.problem : "unknown YAML emitter error"};
    }

    std::string& output() { return out_.text; }

private:
    struct Output {
        std::string text;
        bool failed = false;
    };

    // Called from C: nothing may be thrown through libyaml.
    static int write(void* data, unsigned char* buffer, std::size_t size) noexcept {
        auto* out = static_cast<Output*>(data);
        try {
            out->text.append(reinterpret_cast<const char*>(buffer), size);
            return 1;
        } catch (...) {
            out->failed = true;
            return 0;
        }
    }

    yaml_emitter_t emitter_;
    Output out_;
};

const yaml_char_t* as_yaml(const char* text) { return reinterpret_cast<const yaml_char_t*>(text); }

// The writer recurses once per level of nesting (`value`, then `sequence`
// or `mapping`), so those frames hold nothing else: events are made and
// failures kept out of line.
class ValueWriter {
public:
    std::expected<std::string, YamlError> write_document(const YamlValue& root) {
        if (!document(root)) return std::unexpected(std::move(failure_));
        std::string text = restore(emitter_.output());
        drop_end_marker(text);
        return text;
    }

private:
    // Each step below returns false once it has failed; the error is kept.
    [[gnu::noinline]] bool emit(bool initialized, yaml_event_t& event) {
        std::optional<YamlError> failure = emitter_.emit(initialized, event);
        if (!failure) return true;
        failure_ = std::move(*failure);
        return false;
    }

    bool document(const YamlValue& root) {
        yaml_event_t event;
        const bool implicit = true;  // no "---" and no "..."
        return emit(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING), event) &&
               emit(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr,
                                                         implicit),
                    event) &&
               value(root) && emit(yaml_document_end_event_initialize(&event, implicit), event) &&
               emit(yaml_stream_end_event_initialize(&event), event);
    }

    bool value(const YamlValue& node) {
        if (node.if_tagged()) return tagged(node);
        return untagged(node, nullptr);
    }

    // A nested tag cannot be written: the outermost one stands for all.
    [[gnu::noinline]] bool tagged(const YamlValue& node) {
        const std::string tag = emitted_tag(node.as_tagged().tag);
        const YamlValue* inner = &node;
        while (const YamlTagged* wrapped = inner->if_tagged()) inner = &wrapped->value;
        return untagged(*inner, tag.c_str());
    }

    bool untagged(const YamlValue& node, const char* tag) {
        switch (node.kind()) {
            case YamlKind::Sequence: return sequence(node.as_sequence(), tag);
            case YamlKind::Mapping: return mapping(node.as_mapping(), tag);
            case YamlKind::String: return string_scalar(node.as_string(), tag);
            case YamlKind::Null: return plain_scalar("null", tag);
            case YamlKind::Bool: return plain_scalar(node.as_bool() ? "true" : "false", tag);
            case YamlKind::Number: return number_scalar(node.as_number(), tag);
            case YamlKind::Tagged: break;
        }
        return true;
    }

    [[gnu::noinline]] bool sequence(const YamlSequence& items, const char* tag) {
        if (!start_collection(YAML_SEQUENCE_START_EVENT, tag)) return false;
        for (const YamlValue& item : items) {
            if (!value(item)) return false;
        }
        return end_collection(YAML_SEQUENCE_END_EVENT);
    }

    [[gnu::noinline]] bool mapping(const YamlMapping& entries, const char* tag) {
        if (!start_collection(YAML_MAPPING_START_EVENT, tag)) return false;
        for (const YamlEntry& entry : entries) {
            if (!key(entry.key) || !value(entry.value)) return false;
        }
        return end_collection(YAML_MAPPING_END_EVENT);
    }

    // Guards the nesting: a value nested deeper than this thread's stack can
    // follow is not written.
    [[gnu::noinline]] bool start_collection(yaml_event_type_t type, const char* tag) {
        if (native_stack_exhausted()) {
            failure_ = YamlError{"value nested too deep to write on this thread (" +
                                 std::string(NATIVE_STACK_EXHAUSTED) + ")"};
            return false;
        }
        yaml_event_t event;
        const bool implicit = tag == nullptr;
        if (type == YAML_SEQUENCE_START_EVENT) {
            return emit(yaml_sequence_start_event_initialize(&event, nullptr, as_yaml(tag), implicit,
                                                             YAML_BLOCK_SEQUENCE_STYLE),
                        event);
        }
        return emit(yaml_mapping_start_event_initialize(&event, nullptr, as_yaml(tag), implicit,
                                                        YAML_BLOCK_MAPPING_STYLE),
                    event);
    }

    [[gnu::noinline]] bool end_collection(yaml_event_type_t type) {
        yaml_event_t event;
        if (type == YAML_SEQUENCE_END_EVENT) {
            return emit(yaml_sequence_end_event_initialize(&event), event);
        }
        return emit(yaml_mapping_end_event_initialize(&event), event);
    }

    // A string key that libyaml would write in its explicit form (too long,
    // or holding a line break) is written here on the line of its value, as
    // libyaml would write it there, when it fits an implicit key.
    bool key(const YamlValue& node) {
        const YamlValue* inner = &node;
        std::size_t tag_bytes = 0;
        while (const YamlTagged* wrapped = inner->if_tagged()) {
            if (tag_bytes == 0) tag_bytes = wrapped->tag.size() + 1;
            inner = &wrapped->value;
        }
        const std::string* text = inner->if_string();
        if (text && (text->size() + tag_bytes > LIBYAML_MAX_SIMPLE_KEY_BYTES ||
                     holds_libyaml_break(*text))) {
            return one_line_key(node);
        }
        return value(node);
    }

    [[gnu::noinline]] bool one_line_key(const YamlValue& node) {
        std::optional<std::string> written = written_as_key(node);
        if (!written) return value(node);
        restores_.push_back(Restore{std::move(*written)});
        return plain_scalar(PLACEHOLDER, nullptr);
    }

    // The key as libyaml writes a scalar on the line of a key (a value with
    // a line break double-quoted), when that fits an implicit key.
    static std::optional<std::string> written_as_key(const YamlValue& node) {
        ValueWriter writer;
        writer.keys_style_ = true;
        YamlMapping entry;
        entry.insert(YamlValue("k"), node);
        auto written = writer.write_document(YamlValue(std::move(entry)));
        if (!written || !written->starts_with("k: ") || !written->ends_with('\n')) {
            return std::nullopt;
        }
        std::string text = written->substr(3, written->size() - 4);
        if (text.find('\n') != std::string::npos ||
            count_code_points(text) > MAX_IMPLICIT_KEY_CHARACTERS) {
            return std::nullopt;
        }
        return text;
    }

    // "!" and the tag, unless it already begins with "!"; the bare tag "!"
    // goes out as its marker.
    std::string emitted_tag(const std::string& tag) {
        std::string written = tag.starts_with('!') ? tag : "!" + tag;
        if (written == "!") {
            bang_restores_.push_back(true);
            return std::string(BARE_TAG_MARKER);
        }
        if (written.starts_with(BARE_TAG_MARKER)) bang_restores_.push_back(false);
        return written;
    }

    // A tagged scalar shows its tag; an untagged one resolves by its text.
    [[gnu::noinline]] bool scalar(std::string_view text, const char* tag,
                                  yaml_scalar_style_t style) {
        if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
            failure_ = YamlError{"string too long to write"};
            return false;
        }
        yaml_event_t event;
        const bool implicit = tag == nullptr;
        return emit(
            yaml_scalar_event_initialize(&event, nullptr, as_yaml(tag), as_yaml(text.data()),
                                         static_cast<int>(text.size()), implicit, implicit, style),
            event);
    }

    bool plain_scalar(std::string_view text, const char* tag) {
        return scalar(text, tag, YAML_PLAIN_SCALAR_STYLE);
    }

    [[gnu::noinline]] bool number_scalar(const YamlNumber& number, const char* tag) {
        return plain_scalar(number_text(number), tag);
    }

    [[gnu::noinline]] bool string_scalar(const std::string& text, const char* tag) {
        const bool multiline = text.find('\n') != std::string::npos;
        yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
        LiteralBlock block = LiteralBlock::None;
        if ((keys_style_ && holds_libyaml_break(text)) || holds_line_separator(text)) {
            style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        } else if (multiline) {
            block = literal_block_of(text);
            if (block == LiteralBlock::Own) {
                // libyaml writes "|-" around the placeholder; the block replaces it.
                restores_.push_back(Restore{text, false, true});
                return scalar(PLACEHOLDER, tag, YAML_LITERAL_SCALAR_STYLE);
            }
            style = YAML_LITERAL_SCALAR_STYLE;
        } else if (reads_back_as_other(text)) {
            style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        }
        const bool tab_in_block = block == LiteralBlock::Libyaml;
        const std::string emitted = substitute(text, tab_in_block);
        for (std::size_t n = count_occurrences(emitted, BARE_TAG_WRITTEN); n > 0; --n) {
            bang_restores_.push_back(false);
        }
        return scalar(emitted, tag, style);
    }

    // Characters outside the BMP (which libyaml would escape) become the
    // placeholder and one filler byte, keeping the byte length the emitter
    // measures; TAB in a literal block (which libyaml would double-quote)
    // becomes the placeholder. A genuine placeholder character stays itself.
    std::string substitute(const std::string& text, bool tab_in_block) {
        // Lead bytes of the placeholder's block and of 4-byte characters.
        const char* triggers =
            tab_in_block ? "\t\xEE\xF0\xF1\xF2\xF3\xF4" : "\xEE\xF0\xF1\xF2\xF3\xF4";
        if (text.find_first_of(triggers) == std::string::npos) return text;
        std::string out;
        out.reserve(text.size() + 8);
        for (std::size_t i = 0; i < text.size();) {
            const Decoded d = decode_at(text, i);
            const std::size_t length = d.length == 0 ? 1 : d.length;
            const std::string_view piece(text.data() + i, length);
            if (d.length == 4) {
                restores_.push_back(Restore{std::string(piece), true});
                out += PLACEHOLDER;
                out += 'a';
            } else if (tab_in_block && d.code_point == '\t') {
                restores_.push_back(Restore{"\t", false});
                out += PLACEHOLDER;
            } else {
                if (piece == PLACEHOLDER) {
                    restores_.push_back(Restore{std::string(PLACEHOLDER), false});
                }
                out += piece;
            }
            i += length;
        }
        return out;
    }

    // Placeholders appear in the output in the order the events carried them.
    std::string restore(const std::string& emitted) const {
        const auto put_tag = [&](std::size_t k, std::string& out) {
            const bool bare = k < bang_restores_.size() && bang_restores_[k];
            out += bare ? std::string_view("!") : BARE_TAG_WRITTEN;
            return std::size_t{0};
        };
        const std::string unbanged = replace_in_order(emitted, BARE_TAG_WRITTEN, put_tag);
        return replace_in_order(unbanged, PLACEHOLDER, [&](std::size_t k, std::string& out) {
            if (k >= restores_.size()) {
                out += PLACEHOLDER;
                return std::size_t{0};
            }
            if (restores_[k].literal_block) {
                put_literal_block(restores_[k].text, out);
                return std::size_t{0};
            }
            out += restores_[k].text;
            return std::size_t{restores_[k].swallow_next ? 1u : 0u};
        });
    }

    // The output ends in the "|-", the line break and the indentation that
    // libyaml wrote before the placeholder: they give way to the block.
    static void put_literal_block(std::string_view text, std::string& out) {
        const std::size_t line = out.rfind('\n');
        if (line == std::string::npos || line < 2 || out.compare(line - 2, 2, "|-") != 0) {
            out += text;  // not reached: libyaml writes every such block so
            return;
        }
        const std::size_t indent = out.size() - line - 1;
        out.resize(line - 2);
        out += literal_block_text(text, indent);
    }

    // Copies the text, handing the k-th occurrence of the needle to `put`,
    // which writes its replacement and says how many following bytes to skip.
    template <class Put>
    static std::string replace_in_order(const std::string& text, std::string_view needle, Put put) {
        if (text.find(needle) == std::string::npos) return text;
        std::string out;
        out.reserve(text.size());
        std::size_t from = 0;
        std::size_t k = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, from)) {
            out.append(text, from, at - from);
            from = at + needle.size();
            from += put(k++, out);
        }
        out.append(text, std::min(from, text.size()));
        return out;
    }

    // libyaml closes a document that ends in a kept block scalar ("|+") with
    // a "..." line; the written document has no markers.
    static void drop_end_marker(std::string& text) {
        if (text == "...\n") {
            text.clear();
        } else if (text.ends_with("\n...\n")) {
            text.resize(text.size() - 4);
        }
    }

    LibyamlEmitter emitter_;
    std::vector<Restore> restores_;
    std::vector<bool> bang_restores_;
    YamlError failure_;
    bool keys_style_ = false;  // writing a key's text as the value of a scratch entry
};

}  // namespace

std::expected<std::string, YamlError> emit_yaml(const YamlValue& value) {
    return ValueWriter().write_document(value);
}

}  // namespace zuv
