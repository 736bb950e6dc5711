// Whole-file reads and writes for tests.
#include "support/text_file.hpp"

#include <fstream>
#include <sstream>

namespace corvane::testing {

// Reads and replaces whole files in binary mode, so line ends pass through unchanged.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // When nothing is copied, this sets a fail flag on text, but str() still returns an empty
    // string.
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace corvane::testing
