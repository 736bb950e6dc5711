// Installer-based updates of the installed edition.
#include "corvane/installer_update.hpp"

#include <string>

namespace corvane {

fs::path asset_folder(const ProjectPaths& paths) {
    return paths.root / "assets";
}

fs::path helper_source(const ProjectPaths& paths) {
    return asset_folder(paths) / std::string(INSTALLER_HELPER_NAME);
}

}  // namespace corvane
