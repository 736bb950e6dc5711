// Whole-file reads and writes for tests that check or prepare files byte for byte.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

// The file's bytes; empty when it cannot be opened.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Replaces the file's content by `text`, creating missing parent folders first.
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace corvane::testing
