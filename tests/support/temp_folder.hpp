// A throwaway folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>

namespace corvane::testing {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Absolute and resolved (the system's temp folder may itself be a link).
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corvane::testing
