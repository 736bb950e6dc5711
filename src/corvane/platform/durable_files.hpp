// Whole-file writes that reach the disk, and the one-step replacing rename behind atomic file updates.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::platform {

namespace fs = std::filesystem;

// Opens `path` for writing (creating it, keeping an existing file's permissions), replaces its content by
// `bytes` and forces it to disk before returning. Failures are std::filesystem::filesystem_error.
void write_file_synced(const fs::path& path, std::string_view bytes);

// Renames `from` over `to` in one step, replacing `to`. On Windows a rename refused because another process
// has `to` open is tried again, up to `attempts` times in all, a few milliseconds apart; POSIX renames are
// never refused for that reason. Failures are std::filesystem::filesystem_error.
void replace_file(const fs::path& from, const fs::path& to, int attempts = 1);

}  // namespace corvane::platform
