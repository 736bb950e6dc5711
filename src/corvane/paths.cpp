// Project paths: resolution, containment and creation of the runtime folders.
#include "corvane/paths.hpp"

#include <algorithm>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

bool _same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    const auto& x = a.native();
    const auto& y = b.native();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](wchar_t l, wchar_t r) { return towlower(l) == towlower(r); });
#else
    return a == b;
#endif
}

}  // namespace

fs::path resolve_path(const fs::path& path) {
    return fs::weakly_canonical(fs::absolute(path));
}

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
        throw ValidationError("路径位于项目目录之外: " + resolved.string());
    }
    return resolved;
}

void ProjectPaths::ensure_directories() const {
    for (const auto& dir : writable_directories()) {
        fs::create_directories(assert_within_root(dir));
    }
}

}  // namespace corvane
