// The legacy-interpolation rule.
//
// Every character the rule gives a meaning to ("{", "}", "$", a backslash
// and the quotes) is ASCII, and no byte of a multi-byte UTF-8 character is
// ASCII, so the scans step through bytes and still see the text as a
// sequence of characters.
#include "lint/rules/legacy_interpolation.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lint/rules/rule_support.hpp"
#include "platform/unicode.hpp"

namespace zuv::lint {

namespace {

bool is_identifier_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_identifier_char(char c) noexcept {
    return is_identifier_start(c) || (c >= '0' && c <= '9');
}

// Length of the identifier that starts at `at`, or 0.
std::size_t identifier_run(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size() || !is_identifier_start(text[at])) return 0;
    std::size_t end = at + 1;
    while (end < text.size() && is_identifier_char(text[end])) ++end;
    return end - at;
}

std::size_t skip_white_space(std::string_view text, std::size_t at) noexcept {
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            // The ASCII White_Space characters: TAB to CR, and the space.
            if (byte != ' ' && (byte < '\t' || byte > '\r')) break;
            ++at;
            continue;
        }
        const auto decoded = unicode::decode_utf8(text, at);
        if (!decoded.valid || !unicode::is_white_space(decoded.code_point)) break;
        at += decoded.length;
    }
    return at;
}

// identifier ("." identifier)* from `at` (a ".") to the end of `t`.
bool dot_path_to_end(std::string_view t, std::size_t at) noexcept {
    while (at < t.size()) {
        if (t[at] != '.') return false;
        const std::size_t run = identifier_run(t, at + 1);
        if (run == 0) return false;
        at += 1 + run;
    }
    return true;
}

// blank* identifier blank* "(" ... ")" over the whole of `rest`.
bool call_shape(std::string_view rest) noexcept {
    std::size_t at = skip_white_space(rest, 0);
    const std::size_t run = identifier_run(rest, at);
    if (run == 0) return false;
    at = skip_white_space(rest, at + run);
    return at < rest.size() && rest[at] == '(' && rest.back() == ')';
}

// The expression test on an already trimmed, non-empty text. It reads only
// the head of the text (the leading name, dots, blanks and the first "(")
// and its last character, so that texts sharing a long tail are cheap:
//   name | name ("." name)+ | name blank* "(" ... ")" | name "." blank* name blank* "(" ... ")"
bool trimmed_is_expression(std::string_view t) noexcept {
    const std::size_t run = identifier_run(t, 0);
    if (run == 0) return false;
    if (run == t.size()) return true;
    if (t[run] == '.') return dot_path_to_end(t, run) || call_shape(t.substr(run + 1));
    // A plain call: the text before the first "(" trims to the name.
    const std::size_t at = skip_white_space(t, run);
    return at < t.size() && t[at] == '(' && t.back() == ')';
}

}  // namespace

bool is_identifier(std::string_view text) noexcept {
    return !text.empty() && identifier_run(text, 0) == text.size();
}

bool looks_like_expression(std::string_view text) noexcept {
    const std::string_view t = unicode::trim(text);
    return !t.empty() && trimmed_is_expression(t);
}

namespace {

constexpr std::size_t NO_CLOSE = std::string_view::npos;

// What a byte means to the scans; every other byte means nothing.
enum class Mark : std::uint8_t { None, Open, Close, DoubleQuote, SingleQuote, Backslash, Dollar };

constexpr std::array<Mark, 256> MARKS = [] {
    std::array<Mark, 256> marks{};
    marks['{'] = Mark::Open;
    marks['}'] = Mark::Close;
    marks['"'] = Mark::DoubleQuote;
    marks['\''] = Mark::SingleQuote;
    marks['\\'] = Mark::Backslash;
    marks['$'] = Mark::Dollar;
    return marks;
}();

Mark mark_of(char c) noexcept {
    return MARKS[static_cast<unsigned char>(c)];
}

// Block scanning: the scans below look at every byte of a text token, so
// they test a block of bytes at a time (std::count and find_first_of go
// byte by byte, and memchr pays a call per brace in brace-dense text).
// `block_mask` sets bit k when byte k of the block is one of `Bytes`.
#if defined(__SSE2__)
constexpr std::size_t BLOCK = 16;

template <char... Bytes>
std::uint32_t block_mask(const char* at) noexcept {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(Bytes)))), ...);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
}
#else
constexpr std::size_t BLOCK = 8;

template <char... Bytes>
std::uint32_t block_mask(const char* at) noexcept {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    std::uint64_t hits = 0;
    // The high bit of each byte equal to the byte asked for, exactly.
    auto equal = [&](char byte) {
        const std::uint64_t x = word ^ (ONES * static_cast<unsigned char>(byte));
        return ~(((x & LOW7) + LOW7) | x | LOW7);
    };
    ((hits |= equal(Bytes)), ...);
    // Gathers the eight high bits into one byte, byte k to bit k.
    return static_cast<std::uint32_t>(((hits >> 7) * 0x0102040810204080ull) >> 56);
}
#endif

// A superset of the bytes that the backward pass below must step on:
// "{", "}", the two quotes and the backslash. Any other byte it lets through
// is stepped on as the ordinary byte it is, which changes nothing.
#if defined(__SSE2__)
std::uint32_t backward_candidates(const char* at) noexcept {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // "{" and "}" differ in two bits (the mask lets "y" and DEL through too),
    // and so do the quotes (with "#" and "&").
    const __m128i braces =
        _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x06)), _mm_set1_epi8(0x7F));
    const __m128i quotes =
        _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x05)), _mm_set1_epi8(0x27));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(braces, quotes), backslash)));
}
#else
std::uint32_t backward_candidates(const char* at) noexcept {
    return block_mask<'{', '}', '"', '\'', '\\'>(at);
}
#endif

constexpr std::array<std::uint8_t, 256> BIT_COUNTS = [] {
    std::array<std::uint8_t, 256> counts{};
    for (std::size_t i = 0; i < 256; ++i) counts[i] = static_cast<std::uint8_t>(std::popcount(i));
    return counts;
}();

// Number of "{" in [from, to).
std::size_t count_braces(std::string_view text, std::size_t from, std::size_t to) noexcept {
    std::size_t count = 0;
    for (; from + BLOCK <= to; from += BLOCK) {
        const std::uint32_t mask = block_mask<'{'>(text.data() + from);
        count += BIT_COUNTS[mask & 0xFF] + BIT_COUNTS[mask >> 8];
    }
    for (; from < to; ++from) count += text[from] == '{';
    return count;
}

// For each "{" of a text token, in order, the position of the "}" that
// closes it, or NO_CLOSE. A scan from a "{" reads quoted strings (a
// backslash escaping the next character inside them) and stops at the first
// "}" outside quotes. Where that scan stands depends only on its quote state,
// so one backward pass computes, for every position and each of the five
// states, where a scan entering there would stop. Rescanning forward from
// each unclosed "{" would be quadratic.
class BraceCloses {
  public:
    // Without a "}" no scan can close: nothing to compute.
    explicit BraceCloses(std::string_view text) {
        if (text.find('{') == std::string_view::npos ||
            text.find('}') == std::string_view::npos) {
            return;
        }
        // Positions fit 32 bits in any text the system accepts; halving the
        // table matters in brace-dense text.
        if (text.size() < std::numeric_limits<std::uint32_t>::max()) {
            fill(text, narrow_);
        } else {
            fill(text, wide_);
        }
    }

    // The close of the "{" with this ordinal (0 for the first of the text).
    std::size_t close_of(std::size_t ordinal) const noexcept {
        if (!narrow_.empty()) {
            if (ordinal >= narrow_.size()) return NO_CLOSE;
            const std::uint32_t close = narrow_[narrow_.size() - 1 - ordinal];
            return close == std::numeric_limits<std::uint32_t>::max() ? NO_CLOSE : close;
        }
        return ordinal < wide_.size() ? wide_[wide_.size() - 1 - ordinal] : NO_CLOSE;
    }

  private:
    // The closes, last "{" first: the pass meets the braces from the end,
    // so the table fills without a separate pass counting them first.
    template <class Offset>
    void fill(std::string_view text, std::vector<Offset>& closes) {
        closes.reserve(text.size() / 64 + 16);
        BackwardPass<Offset> pass{closes};
        // The bytes after the last whole block, then block by block: a
        // block without a marked byte is passed in one test.
        std::size_t p = text.size();
        for (const std::size_t blocks_end = text.size() / BLOCK * BLOCK; p > blocks_end;) {
            --p;
            pass.step(p, mark_of(text[p]));
        }
        while (p > 0) {
            p -= BLOCK;
            std::uint32_t marked = backward_candidates(text.data() + p);
            while (marked != 0) {
                const int bit = 31 - std::countl_zero(marked);
                const std::size_t at = p + static_cast<std::size_t>(bit);
                pass.step(at, mark_of(text[at]));
                marked &= ~(std::uint32_t{1} << bit);
            }
        }
    }

    // Where a scan entering a position in each quote state stops, carried
    // from the end of the text to its start. Only marked bytes need a
    // step: an ordinary byte only makes each escaped state its quote's
    // (the escaped character is passed over whatever it is), which the
    // next step applies when it finds a gap behind it.
    template <class Offset>
    struct BackwardPass {
        static constexpr Offset NONE = std::numeric_limits<Offset>::max();
        std::vector<Offset>& closes;
        Offset out = NONE, in_double = NONE, in_single = NONE;
        Offset escaped_double = NONE, escaped_single = NONE;
        std::size_t last = std::numeric_limits<std::size_t>::max();  // the byte stepped last

        // Plain selects, which compile to conditional moves: brace-dense
        // text would mispredict a branch on nearly every byte.
        void step(std::size_t p, Mark mark) {
            const bool gap = last != p + 1;
            last = p;
            escaped_double = gap ? in_double : escaped_double;
            escaped_single = gap ? in_single : escaped_single;
            // A scan from this "{" enters the next byte outside quotes.
            if (mark == Mark::Open) closes.push_back(out);
            Offset next_out = mark == Mark::Close ? static_cast<Offset>(p) : out;
            next_out = mark == Mark::DoubleQuote ? in_double : next_out;
            next_out = mark == Mark::SingleQuote ? in_single : next_out;
            Offset next_double = mark == Mark::DoubleQuote ? out : in_double;
            next_double = mark == Mark::Backslash ? escaped_double : next_double;
            Offset next_single = mark == Mark::SingleQuote ? out : in_single;
            next_single = mark == Mark::Backslash ? escaped_single : next_single;
            escaped_double = in_double;
            escaped_single = in_single;
            out = next_out;
            in_double = next_double;
            in_single = next_single;
        }
    };

    std::vector<std::uint32_t> narrow_;
    std::vector<std::size_t> wide_;
};

// The next "$", backslash or "{" from `at`, or npos.
std::size_t next_marked(std::string_view text, std::size_t at) noexcept {
    for (; at + BLOCK <= text.size(); at += BLOCK) {
        const std::uint32_t hits = block_mask<'{', '\\', '$'>(text.data() + at);
        if (hits != 0) return at + static_cast<std::size_t>(std::countr_zero(hits));
    }
    for (; at < text.size(); ++at) {
        const Mark mark = mark_of(text[at]);
        if (mark == Mark::Open || mark == Mark::Backslash || mark == Mark::Dollar) return at;
    }
    return std::string_view::npos;
}

class TextScan {
  public:
    TextScan(const Token& token, const RuleRun& run)
        : text_(token.text), base_(token.offset), run_(run), closes_(text_) {}

    void scan();

  private:
    bool deletion_joins_braces(std::size_t at) const noexcept;
    bool report_escape(std::size_t at);
    bool report_braces(std::size_t open, std::size_t close);
    bool content_is_expression(std::size_t open, std::size_t close);

    std::string_view text_;
    std::uint64_t base_;
    const RuleRun& run_;
    BraceCloses closes_;
    // End of the trimmed text before a "}": every "{" whose scan stops at
    // one "}" shares that tail, so its blanks are read once. The scans of
    // all "{" before a position stand there in one of five quote states, so
    // at most five closes lie ahead at any time: a few slots suffice, and
    // the ones behind the scan are dropped first.
    struct TrimmedEnd {
        std::size_t close;
        std::size_t end;
    };
    std::array<TrimmedEnd, 8> trimmed_ends_{};
    std::size_t trimmed_count_ = 0;
    std::size_t trimmed_next_ = 0;

    std::size_t trimmed_end(std::size_t open, std::size_t close);
};

std::size_t TextScan::trimmed_end(std::size_t open, std::size_t close) {
    for (std::size_t k = 0; k < trimmed_count_; ++k) {
        if (trimmed_ends_[k].close == close) return trimmed_ends_[k].end;
    }
    const TrimmedEnd fresh{close, unicode::trim_end(text_.substr(0, close)).size()};
    for (std::size_t k = 0; k < trimmed_count_; ++k) {
        if (trimmed_ends_[k].close < open) {
            trimmed_ends_[k] = fresh;
            return fresh.end;
        }
    }
    if (trimmed_count_ < trimmed_ends_.size()) {
        trimmed_ends_[trimmed_count_++] = fresh;
    } else {
        trimmed_ends_[trimmed_next_] = fresh;
        trimmed_next_ = (trimmed_next_ + 1) % trimmed_ends_.size();
    }
    return fresh.end;
}

bool TextScan::content_is_expression(std::size_t open, std::size_t close) {
    const std::size_t start = skip_white_space(text_.substr(0, close), open + 1);
    const std::size_t end = trimmed_end(open, close);
    if (end <= start) return false;
    return trimmed_is_expression(text_.substr(start, end - start));
}

// Deleting the backslash of "\{" at `at` puts its brace next to the text
// around it. A "{" just before, or the "{" of a following escape (whose
// backslash the fix deletes too), would join it into "{{", which opens an
// interpolation: "{\{literal\}" would become "{{literal}". A brace just
// before the backslash in an earlier token can only end an escaped "\{{",
// which keeps its meaning, and "\{" is never followed directly by "{" in a
// text token (that is the escaped "\{{"). Joined "}}" are plain text.
bool TextScan::deletion_joins_braces(std::size_t at) const noexcept {
    if (text_[at + 1] != '{') return false;
    const bool brace_before = at > 0 && text_[at - 1] == '{';
    const bool brace_after =
        at + 2 < text_.size() &&
        (text_[at + 2] == '{' ||
         (text_[at + 2] == '\\' && at + 3 < text_.size() && text_[at + 3] == '{'));
    return brace_before || brace_after;
}

bool TextScan::report_escape(std::size_t at) {
    const std::uint64_t position = base_ + at;
    std::string message = "legacy escape `\\";
    message += text_[at + 1];
    message += "` — single-brace escapes are no longer needed; remove the backslash";
    // Without its edit the finding is still reported, only not fixable.
    std::optional<std::vector<FixEdit>> edits;
    if (!deletion_joins_braces(at)) edits = std::vector<FixEdit>{{"", position, position + 1}};
    return run_.push(std::move(message),
                     "Run `zuv lint --fix` to remove the backslash automatically.",
                     span_at(position, 2), std::nullopt, std::move(edits));
}

bool TextScan::report_braces(std::size_t open, std::size_t close) {
    const std::string_view content = text_.substr(open + 1, close - open - 1);
    std::string message = "legacy single-brace interpolation `{";
    message += content;
    message += "}` — use `{{";
    message += content;
    message += "}}` (double braces)";
    std::string replacement = "{{";
    replacement += content;
    replacement += "}}";
    return run_.push(
        std::move(message), "Run `zuv lint --fix` to migrate to `{{x}}` syntax automatically.",
        span_at(base_ + open, close - open + 1), std::nullopt,
        std::vector<FixEdit>{{std::move(replacement), base_ + open, base_ + close + 1}});
}

void TextScan::scan() {
    std::size_t i = 0;
    // Number of "{" before i: the ordinal of a "{" at i.
    std::size_t braces = 0;
    auto move_to = [&](std::size_t next) {
        braces += count_braces(text_, i, next);
        i = next;
    };
    while (true) {
        // Nothing before the next mark is a "{", so `braces` still holds.
        i = next_marked(text_, i);
        if (i == std::string_view::npos) return;
        const char c = text_[i];
        const char next = i + 1 < text_.size() ? text_[i + 1] : '\0';
        if (c == '$' && next == '{') {
            // ${...} is another template syntax, passed over as a whole.
            const std::size_t end = text_.find('}', i + 2);
            if (end == std::string_view::npos) return;
            move_to(end + 1);
        } else if (c == '\\' && (next == '{' || next == '}')) {
            if (!report_escape(i)) return;
            move_to(i + 2);
        } else if (c == '{') {
            const std::size_t close = closes_.close_of(braces);
            if (close != NO_CLOSE && content_is_expression(i, close)) {
                if (!report_braces(i, close)) return;
                move_to(close + 1);
            } else {
                // Braces inside a non-expression are looked at again.
                ++braces;
                ++i;
            }
        } else {
            ++i;
        }
    }
}

// @message {role}: -> @message {{role}}:
void check_message_role(const Token& token, std::string_view source, const RuleRun& run) {
    constexpr std::string_view KEYWORD = "@message ";
    const std::string_view directive = unicode::trim(token.text);
    if (!directive.starts_with(KEYWORD)) return;
    const std::string_view rest = unicode::trim(directive.substr(KEYWORD.size()));
    if (!rest.ends_with(':')) return;
    const std::string_view role = unicode::trim(rest.substr(0, rest.size() - 1));
    if (!role.starts_with('{') || role.starts_with("{{") || !role.ends_with('}') ||
        role.ends_with("}}") || role.size() <= 2) {
        return;
    }
    const std::string_view inner = role.substr(1, role.size() - 2);
    if (!looks_like_expression(inner)) return;
    const std::size_t position = source.find(role, token.offset);
    if (position == std::string_view::npos) return;
    std::string message = "legacy single-brace `@message` role `";
    message += role;
    message += "` — use `{{";
    message += inner;
    message += "}}` (double braces)";
    std::string replacement = "{{";
    replacement += inner;
    replacement += "}}";
    run.push(std::move(message), "Run `zuv lint --fix` to update to `{{expr}}` syntax.",
             span_at(position, role.size()), std::nullopt,
             std::vector<FixEdit>{{std::move(replacement), position, position + role.size()}});
}

}  // namespace

void lint_legacy_tokens(std::span<const Token> tokens, std::string_view source,
                        std::string_view label, Severity severity, DiagnosticSink& sink) {
    const RuleRun run{RULE_LEGACY_INTERPOLATION, severity, label, sink};
    for (const Token& token : tokens) {
        // Once the sink is full every later push is refused: nothing more
        // can be observed.
        if (run.full()) return;
        if (token.kind == TokenKind::Directive) {
            check_message_role(token, source, run);
        } else if (token.kind == TokenKind::Text) {
            TextScan(token, run).scan();
        }
    }
}

}  // namespace zuv::lint
