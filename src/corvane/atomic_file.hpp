// Whole-file reads, and atomic replacement of files that other processes read.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

namespace fs = std::filesystem;

struct AtomicWriteOptions {
    // Runs on the still-empty temporary file before any byte is written (e.g. to make it owner-only).
    std::function<void(const fs::path&)> prepare;
    // How often a replacing rename that meets a reader is tried in all (matters on Windows only).
    int rename_attempts = 1;
};

// Writes `bytes` to the sibling `path` + `temp_suffix`, forces it to disk and renames it over `path`.
// Creates the parent folder when missing. The temporary file is gone afterwards on every path; on failure
// the previous file is untouched and the operating system's error is passed on.
void write_atomically(const fs::path& path, std::string_view bytes, std::string_view temp_suffix,
                      const AtomicWriteOptions& options = {});

// The whole file as bytes; failures (a missing file included) are std::filesystem::filesystem_error.
[[nodiscard]] std::string read_file_bytes(const fs::path& path);

}  // namespace corvane
