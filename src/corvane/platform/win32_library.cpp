// Run-time loading of shared libraries on Windows.
#include "corvane/platform/win32_common.hpp"

#include <stdexcept>
#include <system_error>

#include "corvane/platform/library.hpp"

namespace corvane::platform {

std::unique_ptr<SharedLibrary> SharedLibrary::load(const fs::path& path) {
    // Dependencies of the library are looked up beside it first, as TDLib's prebuilt DLLs expect.
    HMODULE handle = ::LoadLibraryExW(path.c_str(), nullptr,
                                      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (handle == nullptr) {
        const DWORD error = ::GetLastError();
        throw std::runtime_error(std::system_category().message(static_cast<int>(error)));
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(path, reinterpret_cast<void*>(handle)));
}

void* SharedLibrary::symbol(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

std::string shared_library_file_name(std::string_view base_name) {
    return std::string(base_name) + ".dll";
}

std::string_view prebuilt_tdlib_package() {
    return "win32-x64";
}

}  // namespace corvane::platform
