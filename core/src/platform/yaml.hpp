// The YAML value layer: the value model of parsed YAML, a reader over
// libyaml's event parser and a writer over libyaml's emitter.
//
// libyaml only tokenizes and lays out; everything with a meaning is decided
// here: YAML 1.2 core-schema resolution of plain scalars, tags, alias replay,
// duplicate keys, nesting and repetition limits, and the scalar styles used
// when writing. The frontmatter component drives the reader with its budgets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuv {

enum class YamlKind : std::uint8_t { Null, Bool, Number, String, Sequence, Mapping, Tagged };

// A YAML number: a non-negative integer (u64), a negative integer (i64) or a
// float. Every NaN is stored as the one canonical quiet NaN.
class YamlNumber {
public:
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };

    static YamlNumber from_unsigned(std::uint64_t value);
    // A value >= 0 is stored as Unsigned, so each integer has one form.
    static YamlNumber from_signed(std::int64_t value);
    static YamlNumber from_float(double value);

    Kind kind() const { return kind_; }
    bool is_integer() const { return kind_ != Kind::Float; }
    std::uint64_t as_unsigned() const { return bits_.u; }
    std::int64_t as_negative() const { return bits_.i; }
    double as_float() const { return bits_.f; }
    // The nearest 64-bit float (integers are rounded).
    double to_double() const;

    // Same kind and value; floats compare NaN equal to NaN and 0 equal to -0,
    // since YAML has one NaN and one zero.
    friend bool operator==(const YamlNumber& a, const YamlNumber& b);

private:
    Kind kind_ = Kind::Unsigned;
    union {
        std::uint64_t u;
        std::int64_t i;
        double f;
    } bits_{0};
};

class YamlValue;
class YamlMapping;
struct YamlTagged;
using YamlSequence = std::vector<YamlValue>;

// One value. Payloads are immutable and shared, so a copy is O(1).
class YamlValue {
public:
    YamlValue() = default;  // null
    static YamlValue null() { return {}; }
    explicit YamlValue(bool value) : data_(value) {}
    explicit YamlValue(YamlNumber value) : data_(value) {}
    explicit YamlValue(std::string value);
    explicit YamlValue(std::string_view value) : YamlValue(std::string(value)) {}
    explicit YamlValue(const char* value) : YamlValue(std::string(value)) {}
    explicit YamlValue(YamlSequence value);
    explicit YamlValue(YamlMapping value);
    YamlValue(std::string tag, YamlValue value);  // a tagged value

    YamlKind kind() const { return static_cast<YamlKind>(data_.index()); }
    bool is_null() const { return kind() == YamlKind::Null; }
    bool is_string() const { return kind() == YamlKind::String; }
    bool is_mapping() const { return kind() == YamlKind::Mapping; }
    bool is_sequence() const { return kind() == YamlKind::Sequence; }

    // Each returns nullptr when the value is of another kind.
    const bool* if_bool() const { return std::get_if<bool>(&data_); }
    const YamlNumber* if_number() const { return std::get_if<YamlNumber>(&data_); }
    const std::string* if_string() const;
    const YamlSequence* if_sequence() const;
    const YamlMapping* if_mapping() const;
    const YamlTagged* if_tagged() const;

    // Each throws std::bad_variant_access when the value is of another kind.
    bool as_bool() const { return std::get<bool>(data_); }
    const YamlNumber& as_number() const { return std::get<YamlNumber>(data_); }
    const std::string& as_string() const;
    // The string's shared payload, for handing the text on without a copy.
    std::shared_ptr<const std::string> shared_string() const;
    const YamlSequence& as_sequence() const;
    const YamlMapping& as_mapping() const;
    const YamlTagged& as_tagged() const;

    // Structural equality; mappings compare as sets of entries.
    friend bool operator==(const YamlValue& a, const YamlValue& b);

    // A hash consistent with ==, under the given seed.
    std::uint64_t hash(std::uint64_t seed) const;

private:
    std::variant<std::monostate, bool, YamlNumber, std::shared_ptr<const std::string>,
                 std::shared_ptr<const YamlSequence>, std::shared_ptr<const YamlMapping>,
                 std::shared_ptr<const YamlTagged>>
        data_;
};

struct YamlTagged {
    std::string tag;  // without its leading "!", except the bare tag "!"
    YamlValue value;
};

struct YamlEntry {
    YamlValue key;
    YamlValue value;
};

// Entries in document order, no two keys equal. A small mapping (most are)
// is searched entry by entry; a bigger one finds keys through a seeded hash
// index, so building or probing a mapping is linear overall.
class YamlMapping {
public:
    YamlMapping() = default;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const YamlEntry& operator[](std::size_t index) const { return entries_[index]; }

    const YamlValue* find(const YamlValue& key) const;
    const YamlValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Appends the entry unless an equal key is present; returns whether it did.
    bool insert(YamlValue key, YamlValue value);

private:
    // Up to this many entries a scan is cheaper than hashing every key.
    static constexpr std::size_t MAX_SCANNED_ENTRIES = 8;

    bool indexed() const { return !slots_.empty(); }
    const YamlEntry* scan(const YamlValue& key) const;
    const YamlEntry* scan(std::string_view text) const;  // the entry of a string key
    std::size_t find_slot(const YamlValue& key, std::uint64_t hash) const;
    void build_index();
    void grow();

    std::vector<YamlEntry> entries_;
    // The index, empty up to MAX_SCANNED_ENTRIES entries.
    std::vector<std::uint64_t> hashes_;  // hash of each entry's key
    std::vector<std::uint32_t> slots_;   // open addressing: entry index + 1, 0 = empty
    std::uint64_t seed_ = 0;             // drawn when the index is built
};

// An error of the layer: the text names the problem and, where known, its
// place ("at line L column C", both from 1, or "at position N").
struct YamlError {
    std::string message;
};

// What the reader asks before it builds each node and each scalar text; a
// refusal stops the build (the reader then reports "budget exhausted" and
// the caller, which knows why it refused, reports its own error).
class YamlBuildGate {
public:
    virtual ~YamlBuildGate() = default;
    virtual bool admit_node() = 0;
    virtual bool admit_scalar_bytes(std::size_t bytes) = 0;
};

// The reader's own limits.
inline constexpr std::size_t YAML_MAX_NESTING = 128;  // sequences and mappings inside each other
inline constexpr std::size_t YAML_ALIAS_REPEAT_FACTOR = 100;  // alias expansions per event

// Builds the first document of the text (null when there is none). Fails on
// a syntax error, a duplicate key, a badly tagged scalar, a 128-bit integer,
// the nesting and repetition limits, a refusal of the gate, a second
// document, and collections nested deeper than this thread's stack can follow.
std::expected<YamlValue, YamlError> parse_yaml(std::string_view text, YamlBuildGate& gate);

// The two readers behind parse_yaml, open so that tests and the fuzzer can
// hold them to the same results. The shortcut reads only flat mappings of
// one-line plain scalars (`key: value` lines) and gives nothing for any other
// text; libyaml reads every text.
std::optional<std::expected<YamlValue, YamlError>> parse_flat_yaml(std::string_view text,
                                                                   YamlBuildGate& gate);
std::expected<YamlValue, YamlError> parse_yaml_with_libyaml(std::string_view text,
                                                            YamlBuildGate& gate);

// The number of entries of a text that the shortcut reads, without building
// them; nothing for any other text. Each line of such a text is one whole
// entry in column 0 that opens nothing running on to another line.
std::optional<std::size_t> flat_yaml_entries(std::string_view text);

// Writes the value as one block-style YAML document without markers,
// indentation 2, no line-width limit, Unicode unescaped; strings that would
// read back as another kind are single-quoted, strings holding a line feed are
// literal blocks (but a TAB first, a character no block holds, U+2028 or
// U+2029 double-quote them), and every scalar key of up to 1,024 characters
// stands on the line of its value. The text is as the emitter leaves it (not
// trimmed). Error: the emitter's, or a value nested deeper than this
// thread's stack can follow.
std::expected<std::string, YamlError> emit_yaml(const YamlValue& value);

}  // namespace zuv
