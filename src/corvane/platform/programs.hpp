// Programs on the search path, short runs whose output is read, and the runtime the program runs on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

namespace fs = std::filesystem;

// The executable file `name` names on the search path (PATH; on Windows also PATHEXT), or absent.
[[nodiscard]] std::optional<fs::path> find_program(std::string_view name);

struct ProgramOutput {
    int exit_code = -1;
    std::string output;  // everything written to standard output
};

// Runs `program` (looked up on the search path when it has no folder part) with `args` to its end, without
// a window; standard input and error are the null device. Failures to start are std::system_error.
[[nodiscard]] ProgramOutput run_for_output(const fs::path& program, const std::vector<std::string>& args);

// The system runtime the program depends on (glibc on Linux, Windows itself) and the oldest version of it
// the build supports, both as dotted numbers.
struct RuntimeVersion {
    std::string name;
    std::string version;
    std::string minimum;
};

[[nodiscard]] RuntimeVersion runtime_version();

}  // namespace corvane::platform
