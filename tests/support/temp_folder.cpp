// Throwaway test folders under the system's temp folder.
#include "support/temp_folder.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace corvane::testing {

// Creates a uniquely named folder and removes its whole tree on destruction.
TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so pattern then names the real folder.
    if (!::mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = std::filesystem::canonical(pattern);
}

TempFolder::~TempFolder() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace corvane::testing
