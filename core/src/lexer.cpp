// Lexer. One forward scan over the bytes of the template. Every character
// the lexer reacts to ("@", "{", "}", "\", quotes, "-", "`", "~", ">", TAB,
// space, CR, LF) is ASCII, and in UTF-8 an ASCII byte never occurs inside a
// multi-byte character, so scanning bytes meets the same characters at the
// same offsets as scanning decoded characters. Each byte is looked at a
// bounded number of times: a line start is also tested once (twice when it
// closes a fence) for a fence line.
#include "lexer.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/unicode.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zuv {
namespace {

constexpr std::string_view UNCLOSED_FRONTMATTER = "unclosed frontmatter (missing closing ---)";
constexpr std::string_view UNCLOSED_FENCE = "unclosed code fence";
constexpr std::string_view UNCLOSED_INTERPOLATION =
    "unclosed `{{` interpolation \xE2\x80\x94 to include a literal `{{` in output, escape it as "
    "`\\{{`";

// What `detect_code_fence` finds on a fence line.
struct FenceLine {
    char fence_char;
    std::size_t run;
    bool rest_blank;  // only TAB and space after the run, up to the line end
};

struct OpenFence {
    char fence_char;
    std::size_t run;
    std::uint64_t offset;  // of the opening fence's line
};

class Lexer {
public:
    Lexer(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    Result<std::vector<Token>> run() {
        // Templates hold about one token per 64 bytes; reserving that much
        // spares the copies of repeated growth, and a denser text grows as usual.
        tokens_.reserve(text_.size() / 64 + 16);
        if (auto failed = frontmatter()) return std::unexpected(std::move(*failed));
        while (pos_ < text_.size()) {
            if (auto failed = step()) return std::unexpected(std::move(*failed));
        }
        if (fence_) return std::unexpected(error_at(UNCLOSED_FENCE, fence_->offset, 3));
        return std::move(tokens_);
    }

private:
    std::string_view text_;
    std::string_view name_;
    std::size_t pos_ = 0;
    std::optional<OpenFence> fence_;
    std::vector<Token> tokens_;

    char at(std::size_t index) const { return index < text_.size() ? text_[index] : '\0'; }

    // The text from `start` to `end`, both within it.
    std::string_view slice(std::size_t start, std::size_t end) const noexcept {
        return {text_.data() + start, end - start};
    }

    bool is_line_start(std::size_t index) const { return index == 0 || text_[index - 1] == '\n'; }

    bool starts_escaped_brace(std::size_t index) const {
        return at(index) == '\\' && at(index + 1) == '{' && at(index + 2) == '{';
    }

    std::size_t next_line_feed(std::size_t from) const {
        if (from >= text_.size()) return std::string_view::npos;
        return text_.find('\n', from);
    }

    // The rare growth is out of line, so that the common append is a few
    // stores, without the registers the vector's reallocation would save.
    void emit(TokenKind kind, std::size_t offset, std::string_view text = {}) {
        if (tokens_.size() == tokens_.capacity()) [[unlikely]] grow_tokens();
        tokens_.emplace_back(kind, offset, text, nullptr);
    }

    [[gnu::noinline, gnu::cold]] void grow_tokens() { tokens_.reserve(2 * tokens_.capacity()); }

    CompileError error_at(std::string_view message, std::uint64_t offset, std::uint64_t length) {
        return syntax_error_at(std::string(message), name_, text_, offset, length);
    }

    // fence_line := [TAB SP ">"]* ("`"{3,} | "~"{3,}) rest
    std::optional<FenceLine> detect_code_fence(std::size_t line_start) const {
        std::size_t i = line_start;
        while (at(i) == '\t' || at(i) == ' ' || at(i) == '>') ++i;
        const char fence_char = at(i);
        if (fence_char != '`' && fence_char != '~') return std::nullopt;
        const std::size_t run_start = i;
        while (at(i) == fence_char) ++i;
        const std::size_t run = i - run_start;
        if (run < 3) return std::nullopt;
        while (at(i) == '\t' || at(i) == ' ') ++i;
        const bool rest_blank = i >= text_.size() || at(i) == '\n' || at(i) == '\r';
        return FenceLine{fence_char, run, rest_blank};
    }

    // A fence closes only with its own character and a run at least as long
    // as the opening one, so a shorter fence can be shown inside a longer.
    bool closes_open_fence(const std::optional<FenceLine>& line) const {
        return fence_ && line && line->fence_char == fence_->fence_char &&
               line->run >= fence_->run && line->rest_blank;
    }

    // frontmatter := "---" CR? LF body line_start "---" (LF | CR | end)
    std::optional<CompileError> frontmatter() {
        std::size_t body_start = 0;
        if (text_.starts_with("---\n")) {
            body_start = 4;
        } else if (text_.starts_with("---\r\n")) {
            body_start = 5;
        } else {
            return std::nullopt;
        }
        const std::optional<std::size_t> close = closing_frontmatter_line(body_start);
        if (!close) return error_at(UNCLOSED_FRONTMATTER, 0, 3);
        emit(TokenKind::FrontmatterDelimiter, 0);
        emit_frontmatter_body(body_start, *close);
        emit(TokenKind::FrontmatterDelimiter, *close);
        pos_ = *close + 3;
        if (at(pos_) == '\r') ++pos_;
        if (at(pos_) == '\n') ++pos_;
        return std::nullopt;
    }

    std::optional<std::size_t> closing_frontmatter_line(std::size_t from) const {
        for (std::size_t line = from; line < text_.size();) {
            if (text_.substr(line, 3) == "---") {
                const char after = at(line + 3);
                if (line + 3 == text_.size() || after == '\n' || after == '\r') return line;
            }
            const std::size_t feed = next_line_feed(line);
            if (feed == std::string_view::npos) break;
            line = feed + 1;
        }
        return std::nullopt;
    }

    void emit_frontmatter_body(std::size_t start, std::size_t end) {
        const std::string_view body = text_.substr(start, end - start);
        if (body.find('\r') == std::string_view::npos) {
            emit(TokenKind::FrontmatterBody, start, body);
            return;
        }
        std::string cleaned;
        cleaned.reserve(body.size());
        for (char c : body) {
            if (c != '\r') cleaned += c;
        }
        auto owned = std::make_shared<const std::string>(std::move(cleaned));
        tokens_.push_back(Token{TokenKind::FrontmatterBody, start, *owned, owned});
    }

    // One step of the main loop, at `pos_`.
    std::optional<CompileError> step() {
        const bool line_start = is_line_start(pos_);
        if (line_start) {
            const std::optional<FenceLine> line = detect_code_fence(pos_);
            if (!fence_ && line) {
                fence_ = OpenFence{line->fence_char, line->run, pos_};
                fence_line();
                return std::nullopt;
            }
            if (closes_open_fence(line)) {
                fence_.reset();
                fence_line();
                return std::nullopt;
            }
        }
        // `pos_` is inside the text, so its byte is read unchecked.
        const char here = text_[pos_];
        if (fence_) {
            fence_body();
        } else if (line_start && here == '@') {
            directive();
        } else if (here == '{' && at(pos_ + 1) == '{') {
            return interpolation();
        } else if (here == '\\' && starts_escaped_brace(pos_)) {
            emit(TokenKind::EscapedBrace, pos_);
            pos_ += 3;
        } else {
            text_run();
        }
        return std::nullopt;
    }

    // The fence line up to its first CR or LF; then past one CR and one LF.
    void fence_line() {
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != '\r' && text_[end] != '\n') ++end;
        emit(TokenKind::CodeFence, pos_, text_.substr(pos_, end - pos_));
        pos_ = end;
        if (at(pos_) == '\r') ++pos_;
        if (at(pos_) == '\n') ++pos_;
    }

    // Verbatim lines up to the line that closes the fence, or the end.
    void fence_body() {
        const std::size_t start = pos_;
        while (pos_ < text_.size()) {
            const std::size_t feed = next_line_feed(pos_);
            if (feed == std::string_view::npos) {
                pos_ = text_.size();
                break;
            }
            pos_ = feed + 1;
            if (pos_ < text_.size() && closes_open_fence(detect_code_fence(pos_))) break;
        }
        if (pos_ > start) emit(TokenKind::CodeFenceBody, start, text_.substr(start, pos_ - start));
    }

    // directive := "@" [^LF]* (LF | end), trailing CRs dropped
    void directive() {
        const std::size_t feed = next_line_feed(pos_);
        const std::size_t end = feed == std::string_view::npos ? text_.size() : feed;
        std::string_view line = text_.substr(pos_, end - pos_);
        while (line.ends_with('\r')) line.remove_suffix(1);
        emit(TokenKind::Directive, pos_, line);
        pos_ = feed == std::string_view::npos ? text_.size() : feed + 1;
    }

    // interpolation := "{{" (quoted | [^}] | "}" [^}])* "}}"
    // quoted := '"' ([^"\\] | "\\" any)* '"' | "'" ([^'\\] | "\\" any)* "'"
    std::optional<CompileError> interpolation() {
        const std::size_t open = pos_;
        for (std::size_t i = open + 2; i < text_.size();) {
            i = first_marked(i, [](auto here, auto next) {
                return ((here == '}') & (next == '}')) | (here == '"') | (here == '\'');
            });
            if (i == text_.size()) break;
            if (text_[i] == '}') {
                const std::string_view inner = slice(open + 2, i);
                emit(TokenKind::Interpolation, open, trim_expression(inner));
                pos_ = i + 2;
                return std::nullopt;
            }
            i = after_quoted(i);
        }
        return error_at(UNCLOSED_INTERPOLATION, open, 2);
    }

    // Expressions are mostly written "{{ name }}": their spaces are dropped
    // here, so the general trim, which knows every White_Space character,
    // mostly finds nothing left to do.
    static std::string_view trim_expression(std::string_view inner) noexcept {
        while (inner.starts_with(' ')) inner.remove_prefix(1);
        while (inner.ends_with(' ')) inner.remove_suffix(1);
        return unicode::trim(inner);
    }

    // Index past the quote that closes the one at `open`, or the end.
    std::size_t after_quoted(std::size_t open) const {
        const char quote = text_[open];
        for (std::size_t i = open + 1; i < text_.size(); ++i) {
            if (text_[i] == '\\') {
                ++i;  // the escaped character, whatever it is
            } else if (text_[i] == quote) {
                return i + 1;
            }
        }
        return text_.size();
    }

    // A run of plain text; it stops before "\{{", "{{", and a line start
    // holding "@" or a fence line. Its first character is known to start
    // none of these, so the search may begin on it.
    void text_run() {
        const std::size_t start = pos_;
        pos_ = text_run_end(start);
        emit(TokenKind::Text, start, slice(start, pos_));
    }

    std::size_t text_run_end(std::size_t start) const {
        std::size_t from = start;
        while (true) {
            const std::size_t stop = first_marked(from, [](auto here, auto next) {
                return (here == '\n') | ((here == '{') & (next == '{'));
            });
            if (stop == text_.size()) return stop;
            if (text_[stop] == '{') {
                // A backslash before it that is not the run's first character
                // makes it an escaped brace, which ends the run first.
                return stop > start + 1 && text_[stop - 1] == '\\' ? stop - 1 : stop;
            }
            const std::size_t line = stop + 1;
            if (line < text_.size() && (text_[line] == '@' || detect_code_fence(line))) return line;
            from = line;
        }
    }

    // Index of the first byte in memory order of a word whose bytes are
    // 0x00 or 0xFF; `word` is not zero.
    static std::size_t first_marked_byte(std::uint64_t word) noexcept {
        const int bit = std::endian::native == std::endian::little ? __builtin_ctzll(word)
                                                                   : __builtin_clzll(word);
        return static_cast<std::size_t>(bit / 8);
    }

    // The first index at or after `from` whose byte, with the byte after it
    // ('\0' past the end), `mark` accepts, or the end. Prose and expressions
    // hold few of the bytes searched for, so the text is tested sixteen bytes
    // at a time: `mark` compares whole vectors there (lanes of 0 or -1) and
    // single bytes in the tail, with the same operators.
    template <class Mark>
    std::size_t first_marked(std::size_t from, Mark mark) const {
        using Bytes = char __attribute__((vector_size(16)));
        constexpr std::size_t WIDTH = sizeof(Bytes);
        const char* base = text_.data();
        for (; from + WIDTH < text_.size(); from += WIDTH) {
            Bytes here;
            Bytes next;
            std::memcpy(&here, base + from, WIDTH);
            std::memcpy(&next, base + from + 1, WIDTH);
            const auto hits = mark(here, next);
            static_assert(sizeof(hits) == WIDTH);
#if defined(__SSE2__)
            // One bit per lane, in memory order.
            const int lanes = _mm_movemask_epi8(std::bit_cast<__m128i>(hits));
            if (lanes != 0) return from + static_cast<std::size_t>(__builtin_ctz(lanes));
#else
            std::uint64_t halves[2];
            std::memcpy(halves, &hits, WIDTH);
            if (halves[0] != 0) return from + first_marked_byte(halves[0]);
            if (halves[1] != 0) return from + 8 + first_marked_byte(halves[1]);
#endif
        }
        for (; from < text_.size(); ++from) {
            if (mark(text_[from], at(from + 1))) return from;
        }
        return text_.size();
    }
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text, std::string_view display_name) {
    return Lexer(text, display_name).run();
}

}  // namespace zuv
