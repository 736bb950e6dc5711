// Installer-based updates of the installed edition: where the installer helper script is shipped.
#pragma once

#include <filesystem>
#include <string_view>

#include "corvane/paths.hpp"

namespace corvane {

// The helper script that applies a downloaded installer, as this platform runs it.
#if defined(_WIN32)
inline constexpr std::string_view INSTALLER_HELPER_NAME = "install-update.ps1";
#else
inline constexpr std::string_view INSTALLER_HELPER_NAME = "install-update.sh";
#endif

// The program's asset folder: `assets` beside the executable in the installed layout, and at the root of
// a source checkout.
[[nodiscard]] fs::path asset_folder(const ProjectPaths& paths);

// The path of the installer helper script in the asset folder (it need not exist).
[[nodiscard]] fs::path helper_source(const ProjectPaths& paths);

}  // namespace corvane
