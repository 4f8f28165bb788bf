// The identity of one loaded source: its module key, the name shown for it
// and its whole text.
//
// The resolver builds one per module it loads; the evaluation keeps it as the
// origin of a user function and registers its texts as a source-map source
// when that function's output is mapped. The three texts are immutable and
// shared by reference count, so copying an identity never copies a source.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zuv {

// An immutable text shared by reference count; a null pointer reads as empty.
using SharedText = std::shared_ptr<const std::string>;

inline SharedText share_text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

inline std::string_view text_view(const SharedText& text) noexcept {
    return text ? std::string_view(*text) : std::string_view();
}

struct SourceIdentity {
    SharedText key;           // the module key
    SharedText display_name;  // the short name shown to users
    SharedText text;          // the whole source text
};

inline SourceIdentity make_source_identity(std::string key, std::string display_name,
                                           std::string text) {
    return {share_text(std::move(key)), share_text(std::move(display_name)),
            share_text(std::move(text))};
}

}  // namespace zuv
