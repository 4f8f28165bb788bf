// Display paths. Pure text work: separators are tested as bytes, and the
// case-insensitive comparisons fold ASCII letters only.
#include "source_path.hpp"

#include <algorithm>
#include <cstddef>

namespace zuv {
namespace {

constexpr std::string_view FALLBACK_NAME = "source";
constexpr std::string_view PARENT = "..";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

bool has_drive_prefix(std::string_view text) {
    return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

bool holds_drive_separator(std::string_view text) {
    return text.find(":\\") != std::string_view::npos || text.find(":/") != std::string_view::npos;
}

// Calls `visit` with every piece of `text` between "/" separators, empty
// pieces included.
template <class Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        visit(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// Backslashes become "/" and one extended-length prefix is removed; the
// UNC form leaves "server/share/..." which then reads as a relative path.
std::string normalize_separators(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    constexpr std::string_view UNC_PREFIX = "//?/UNC/";
    constexpr std::string_view LONG_PREFIX = "//?/";
    if (out.starts_with(UNC_PREFIX)) {
        out.erase(0, UNC_PREFIX.size());
    } else if (out.starts_with(LONG_PREFIX)) {
        out.erase(0, LONG_PREFIX.size());
    }
    return out;
}

bool is_absolute_text(std::string_view text) {
    return text.starts_with('/') || holds_drive_separator(text) || has_drive_prefix(text);
}

// Like split_path_components, but a ".." that finds nothing to remove (or
// only other ".." entries) stays, so that leading ".." components survive.
PathComponents split_relative_components(std::string_view text) {
    PathComponents list;
    for_each_piece(text, [&](std::string_view piece) {
        if (piece.empty() || piece == ".") return;
        if (piece == PARENT && !list.empty() && list.back() != PARENT) {
            list.pop_back();
            return;
        }
        list.push_back(piece);
    });
    return list;
}

std::string join_components(const PathComponents& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += '/';
        out += list[i];
    }
    return out;
}

std::string name_without_root(const PathComponents& components, bool absolute) {
    if (absolute || (!components.empty() && components.front() == PARENT)) {
        return fallback_display_name(components);
    }
    if (components.empty()) return std::string(FALLBACK_NAME);
    return join_components(components);
}

std::size_t common_prefix_ci(const PathComponents& a, const PathComponents& b) {
    std::size_t shared = 0;
    while (shared < a.size() && shared < b.size() && equal_ci(a[shared], b[shared])) ++shared;
    return shared;
}

// The relative text leads back to `full` only when applying it to the
// anchor gives exactly the same components (byte for byte: a match that
// holds only with case folded is not shown as relative).
bool reverses_to(const PathComponents& anchor, std::string_view relative,
                 const PathComponents& full) {
    PathComponents pieces;
    for_each_piece(relative, [&](std::string_view piece) { pieces.push_back(piece); });
    const std::optional<PathComponents> rebuilt = apply_components(anchor, pieces);
    return rebuilt && *rebuilt == full && !relative.starts_with('/') && !looks_absolute(relative);
}

std::string name_relative_to(const PathComponents& anchor, const PathComponents& full) {
    const std::size_t shared = common_prefix_ci(anchor, full);
    PathComponents relative_list(anchor.size() - shared, PARENT);
    relative_list.insert(relative_list.end(), full.begin() + static_cast<std::ptrdiff_t>(shared),
                         full.end());
    std::string relative =
        relative_list.empty() ? std::string(".") : join_components(relative_list);
    if (!reverses_to(anchor, relative, full)) return fallback_display_name(full);
    return relative;
}

}  // namespace

PathComponents split_path_components(std::string_view text) {
    PathComponents list;
    for_each_piece(text, [&](std::string_view piece) {
        if (piece.empty() || piece == ".") return;
        if (piece == PARENT) {
            if (!list.empty()) list.pop_back();
            return;
        }
        list.push_back(piece);
    });
    return list;
}

std::optional<PathComponents> apply_components(const PathComponents& start,
                                               const PathComponents& components) {
    PathComponents list = start;
    for (std::string_view component : components) {
        if (component.empty() || component == ".") continue;
        if (component == PARENT) {
            if (list.empty()) return std::nullopt;
            list.pop_back();
            continue;
        }
        list.push_back(component);
    }
    return list;
}

bool components_start_with_ci(const PathComponents& list, const PathComponents& prefix) {
    if (list.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), list.begin(), equal_ci);
}

std::optional<std::string> normalize_optional_root(std::string_view text) {
    std::string normalized = normalize_separators(text);
    if (normalized.empty()) return std::nullopt;
    return normalized;
}

bool looks_absolute(std::string_view text) {
    return holds_drive_separator(text) || has_drive_prefix(text);
}

std::string fallback_display_name(const PathComponents& components) {
    auto last = components.rbegin();
    while (last != components.rend() && *last == PARENT) ++last;
    if (last == components.rend()) return std::string(FALLBACK_NAME);
    const std::string_view name = *last;
    const bool unusable = name.empty() || name == "." || name.find('/') != std::string_view::npos ||
                          holds_drive_separator(name) || has_drive_prefix(name);
    return std::string(unusable ? FALLBACK_NAME : name);
}

// Steps: keep <...> names; normalise separators; split into components;
// without a root show the components themselves; with one, show the path
// relative to the base (when it lies under the root) or the root, falling
// back to the file name whenever the relative form would not lead back.
std::string normalize_source_path(std::string_view path, std::optional<std::string_view> base,
                                  std::optional<std::string_view> root) {
    if (path.starts_with('<') && path.ends_with('>')) return std::string(path);

    const std::string normalized = normalize_separators(path);
    if (normalized.empty()) return std::string(FALLBACK_NAME);
    const bool absolute = is_absolute_text(normalized);
    const PathComponents components =
        absolute ? split_path_components(normalized) : split_relative_components(normalized);

    if (!root) return name_without_root(components, absolute);
    const std::optional<std::string> root_text = normalize_optional_root(*root);
    if (!root_text) return fallback_display_name(components);
    const PathComponents root_list = split_path_components(*root_text);

    const std::optional<std::string> base_text =
        base ? normalize_optional_root(*base) : std::nullopt;
    std::optional<PathComponents> base_list;
    if (base_text) base_list = split_path_components(*base_text);

    PathComponents full = components;
    if (!absolute) {
        std::optional<PathComponents> applied =
            apply_components(base_list ? *base_list : root_list, components);
        if (!applied) return fallback_display_name(components);
        full = std::move(*applied);
    }
    if (!components_start_with_ci(full, root_list)) return fallback_display_name(full);

    const bool base_anchors = base_list && components_start_with_ci(*base_list, root_list);
    return name_relative_to(base_anchors ? *base_list : root_list, full);
}

std::string display_source_path(const SourceLoader& loader, std::string_view key) {
    // A "<...>" name shows as it is, whatever the root: no need to ask for it.
    if (key.starts_with('<') && key.ends_with('>')) return std::string(key);
    const std::optional<std::string> root = loader.project_root();
    return normalize_source_path(key, std::nullopt,
                                 root ? std::optional<std::string_view>(*root) : std::nullopt);
}

}  // namespace zuv
