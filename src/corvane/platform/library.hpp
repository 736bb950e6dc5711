// Shared libraries loaded at run time (dlopen / LoadLibraryW), for clients shipped beside the program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::platform {

namespace fs = std::filesystem;

// A loaded shared library. Never unloaded: libraries such as TDLib keep threads of their own running
// after their last client has gone, and unmapping their code under those threads would crash.
class SharedLibrary {
public:
    // Loads the library at `path`; std::runtime_error with the loader's own text when it cannot.
    [[nodiscard]] static std::unique_ptr<SharedLibrary> load(const fs::path& path);
    ~SharedLibrary() = default;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The exported symbol's address, or nullptr when the library has no such symbol.
    [[nodiscard]] void* symbol(const char* name) const;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    SharedLibrary(fs::path path, void* handle) : path_(std::move(path)), handle_(handle) {}
    fs::path path_;
    void* handle_;
};

// The platform's file name of a shared library: "libtdjson.so" on Linux, "tdjson.dll" on Windows.
[[nodiscard]] std::string shared_library_file_name(std::string_view base_name);

// The folder name of the prebuilt TDLib package that matches this platform ("linux-x64-glibc", "win32-x64").
[[nodiscard]] std::string_view prebuilt_tdlib_package();

}  // namespace corvane::platform
