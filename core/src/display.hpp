// Display sanitising: keeps control characters and the characters that
// reorder text visually away from terminals and readers.
//
// `escape_for_display` is applied to every text just before it leaves the
// core; `neutralize_source_for_render` builds the `SourceText` an error span
// shows, with each such character replaced by a substitute of the same byte
// length so that every offset into the source stays valid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zuv {

// The display name and the whole text of one source, as an error span shows
// them. Immutable once built; shared by reference count
// (`std::shared_ptr<const SourceText>`) by every span into that source.
struct SourceText {
    std::string name;  // the display name, escaped for display
    std::string text;  // the whole source, neutralised; same byte length as the source
    // The address of the text this was made from, never dereferenced: the
    // texts of two sources alive at once lie apart, so it tells whether a
    // span lies in a source that is still alive, whatever its name.
    std::uintptr_t origin = 0;
};

// Returns `text` itself (moved, no copy) when it holds no unsafe character;
// otherwise a new text in which each unsafe character is written as "\u"
// and four upper-case hexadecimal digits. Pass an owned text with std::move
// to keep the clean path free of copies.
std::string escape_for_display(std::string text);

// True when `escape_for_display` would return its input unchanged.
bool is_display_safe(std::string_view text);

// Builds the `SourceText` of a source: the name escaped for display, the
// text with C0 controls (except TAB and LF) and DEL as "?", C1 controls and
// U+061C as U+00A0, and the bidirectional marks, separators, embeddings,
// overrides, isolates and U+FEFF as U+FFFD.
SourceText neutralize_source_for_render(std::string_view name, std::string_view text);

}  // namespace zuv
