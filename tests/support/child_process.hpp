// Runs a program to its end and collects what it wrote, for tests of whole executables.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Changes to the inherited environment: a value sets the variable, nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Starts `program` with `args` (stdin from the null device) and waits for it to end.
[[nodiscard]] ProgramRun run_program(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     const EnvironmentChanges& environment = {});

}  // namespace corvane::testing
