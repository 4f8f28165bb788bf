// Display paths: the short name under which a source is shown to users.
//
// A module key is a canonical absolute path, a virtual key or `<source>`.
// `normalize_source_path` turns it into a "/"-separated name relative to the
// project root; it works on the texts alone (no file system access), so it
// behaves the same for existing and missing files and for virtual keys. The
// result is the display name of a module's `SourceIdentity`, the name shown
// in loader errors and the `sources` entries of a source map.
//
// The loaders themselves live in source_loader.hpp, included here because
// every user of display names also holds a loader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source_loader.hpp"

namespace zuv {

// Path components, each a view into the text it was split from (or a
// static ".."); valid only while that text lives.
using PathComponents = std::vector<std::string_view>;

// The display name of `path`. `base` and `root` are optional directory
// texts; the name is relative to the base when it lies under the root, else
// relative to the root. Never fails; "source" stands in when no usable
// component exists.
std::string normalize_source_path(std::string_view path, std::optional<std::string_view> base,
                                  std::optional<std::string_view> root);

// The display name of `key` relative to the loader's project root.
std::string display_source_path(const SourceLoader& loader, std::string_view key);

// ---- Building blocks ----------------------------------------------------

// Split at "/", dropping empty and "." components; ".." removes the
// component before it (and is dropped when there is none).
PathComponents split_path_components(std::string_view text);

// Applies `components` to a copy of `start`: empty and "." skipped, ".."
// removes the last entry, anything else appended. Nothing when a ".."
// finds the list empty.
std::optional<PathComponents> apply_components(const PathComponents& start,
                                               const PathComponents& components);

// True when `list` begins with every component of `prefix`, compared with
// ASCII letters folded.
bool components_start_with_ci(const PathComponents& list, const PathComponents& prefix);

// Backslashes become "/", then one extended-length prefix ("//?/UNC/" or
// "//?/") is removed. Nothing when the result is empty.
std::optional<std::string> normalize_optional_root(std::string_view text);

// True for a text holding ":\" or ":/", or beginning with a drive letter and ":".
bool looks_absolute(std::string_view text);

// The last usable component past any trailing ".."; "source" when there is
// none or it is unusable.
std::string fallback_display_name(const PathComponents& components);

}  // namespace zuv
