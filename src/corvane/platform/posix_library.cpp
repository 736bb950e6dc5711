// Run-time loading of shared libraries on POSIX systems.
#include <dlfcn.h>

#include <stdexcept>

#include "corvane/platform/library.hpp"

namespace corvane::platform {

// Wraps dlopen and dlsym; RTLD_NOW resolves the library's undefined symbols during load, so a
// missing one fails here and not at some later call.
std::unique_ptr<SharedLibrary> SharedLibrary::load(const fs::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message once read, so it is called a single time and kept.
        const char* why = ::dlerror();
        throw std::runtime_error(why != nullptr ? why : path.string());
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(path, handle));
}

void* SharedLibrary::symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

std::string shared_library_file_name(std::string_view base_name) {
    return "lib" + std::string(base_name) + ".so";
}

std::string_view prebuilt_tdlib_package() {
    return "linux-x64-glibc";
}

}  // namespace corvane::platform
