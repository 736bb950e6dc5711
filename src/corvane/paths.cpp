// Project paths: resolution, containment and creation of the runtime folders.
#include "corvane/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <system_error>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// Brings paths into an absolute form without links and tests whether they lie under a root.
// from_root resolves the root once and derives the other fields from it. assert_within_root
// resolves a candidate the same way before path_is_within compares the two, since an unresolved
// link or ".." would make a comparison by component meaningless. ensure_directories sends each
// folder through that check before creating it.
bool _same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    const auto& x = a.native();
    const auto& y = b.native();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](wchar_t l, wchar_t r) { return std::towlower(l) == std::towlower(r); });
#else
    return a == b;
#endif
}

// "a/b/" ends in an empty file name, which parent_path drops. A bare root such as "/" has no
// relative part and stays as it is.
fs::path _without_trailing_separator(fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
    return path;
}

#ifndef _WIN32
// The same bound as the kernel's, so a cycle of links fails instead of looping.
constexpr int MAX_LINK_HOPS = 40;

// Walks the path one component at a time and follows every link, dangling ones included, so a link
// inside a root can never carry a later write outside it.
fs::path _resolve_links(const fs::path& absolute) {
    // Used as a stack with the next component at the back, so a link's target can be put in front
    // of what is still to be walked.
    std::vector<fs::path> pending;
    for (const auto& part : absolute.relative_path()) pending.push_back(part);
    std::reverse(pending.begin(), pending.end());
    fs::path result = absolute.root_path();
    int hops = 0;
    while (!pending.empty()) {
        const fs::path part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // result has its links resolved already, so its parent is the real one. At the root
            // parent_path returns the root itself.
            result = result.parent_path();
            continue;
        }
        fs::path next = result / part;
        std::error_code ec;
        const auto status = fs::symlink_status(next, ec);
        // A component that does not exist is not a link and is kept as written, which lets paths
        // not yet created resolve.
        if (ec || !fs::is_symlink(status)) {
            result = std::move(next);
            continue;
        }
        if (++hops > MAX_LINK_HOPS) {
            throw fs::filesystem_error("resolve", absolute, std::error_code(ELOOP, std::generic_category()));
        }
        const fs::path target = fs::read_symlink(next);
        // A relative target continues from the folder holding the link, which result still names.
        if (target.is_absolute()) result = target.root_path();
        const fs::path relative = target.relative_path();
        std::vector<fs::path> parts(relative.begin(), relative.end());
        // Reversed so that the target's first component is popped next. For /data/in/x with "in"
        // linking to "../store", the walk goes from /data to /, then /store, then /store/x.
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    return result;
}
#endif

}  // namespace

fs::path path_from_utf8(std::string_view text) {
    // The char8_t string makes the library read the bytes as UTF-8; plain char would mean the
    // native narrow encoding, which can differ on Windows.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

fs::path resolve_path(const fs::path& path) {
#ifdef _WIN32
    // Junctions and links of existing prefixes are resolved by the system's own final-path query.
    return _without_trailing_separator(fs::weakly_canonical(fs::absolute(path)));
#else
    return _without_trailing_separator(_resolve_links(fs::absolute(path)));
#endif
}

// Whole components keep /srv/app2 out of /srv/app, which a plain text prefix test would let in.
bool path_is_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator yields an empty last component
        if (p == path.end() || !_same_component(*r, *p)) return false;
    }
    return true;
}

ProjectPaths ProjectPaths::from_root(const fs::path& root) {
    ProjectPaths p;
    p.root = resolve_path(root);
    p.runtime = p.root / ".runtime";
    p.cache = p.root / ".cache";
    p.temp = p.root / ".tmp";
    p.logs = p.root / "logs";
    p.downloads = p.root / "downloads";
    p.config = p.root / "config.toml";
    p.credentials = p.runtime / "credentials.toml";
    p.session = p.runtime / "telegram.session";
    p.database = p.runtime / "state.sqlite3";
    p.heartbeat = p.runtime / "heartbeat.json";
    p.stop_flag = p.runtime / "stop.flag";
    p.gui_lock = p.runtime / "gui.lock";
    p.gui_activation = p.runtime / "gui-activate.request";
    return p;
}

fs::path ProjectPaths::assert_within_root(const fs::path& path) const {
    const fs::path resolved = resolve_path(path);
    if (!path_is_within(root, resolved)) {
        throw ValidationError("路径位于项目目录之外: " + path_to_utf8(resolved));
    }
    return resolved;
}

void ProjectPaths::ensure_directories() const {
    for (const auto& dir : writable_directories()) {
        // Creates the resolved path that the check returned. A folder linked to somewhere outside
        // the root throws here, leaving the earlier ones created and the later ones not.
        fs::create_directories(assert_within_root(dir));
    }
}

}  // namespace corvane
