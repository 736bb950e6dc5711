// Pieces every Win32 platform file needs: owned handles, UTF-8/UTF-16 conversion, errors from
// GetLastError, and the parts of a child process start. Included only by platform/win32*.cpp.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::platform {

// The default argument reads the error at the call site, before anything else can overwrite it.
inline std::error_code _error_code(DWORD error = ::GetLastError()) {
    return std::error_code(static_cast<int>(error), std::system_category());
}

[[noreturn]] inline void _throw_last_error(const char* what, DWORD error = ::GetLastError()) {
    throw std::system_error(_error_code(error), what);
}

[[noreturn]] inline void _throw_path_error(const char* what, const std::filesystem::path& path,
                                           DWORD error = ::GetLastError()) {
    throw std::filesystem::filesystem_error(what, path, _error_code(error));
}

// UTF-8 to UTF-16. With MB_ERR_INVALID_CHARS malformed input throws std::system_error; with 0 it
// becomes U+FFFD.
inline std::wstring _wide(std::string_view text, DWORD flags = MB_ERR_INVALID_CHARS) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
    if (length <= 0) _throw_last_error("MultiByteToWideChar");
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, flags, text.data(), size, wide.data(), length);
    return wide;
}

inline std::string _utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) _throw_last_error("WideCharToMultiByte");
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

// A kernel handle closed on destruction. Null and INVALID_HANDLE_VALUE both mean "none".
class _Handle {
public:
    explicit _Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~_Handle() { reset(); }
    _Handle(_Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    _Handle& operator=(_Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    [[nodiscard]] HANDLE get() const { return handle_; }
    [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // For calls that hand a new handle back through a pointer.
    [[nodiscard]] HANDLE* out() {
        reset();
        return &handle_;
    }
    // Gives up ownership, for a close whose failure the caller reports.
    [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() {
        if (valid()) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

// One argument as CommandLineToArgvW and the C runtime will split it again: quotes around anything
// with blanks or quotes, backslashes doubled only where they precede a quote.
inline void _append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line.push_back(*it);
    }
    line.push_back(L'"');
}

// The attribute list that limits what a child inherits to the handles named in it.
class _InheritOnly {
public:
    _InheritOnly(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size))
            _throw_last_error("InitializeProcThreadAttributeList");
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         count * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = ::GetLastError();
            ::DeleteProcThreadAttributeList(list_);
            _throw_last_error("UpdateProcThreadAttribute", error);
        }
    }
    ~_InheritOnly() { ::DeleteProcThreadAttributeList(list_); }
    _InheritOnly(const _InheritOnly&) = delete;
    _InheritOnly& operator=(const _InheritOnly&) = delete;
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace corvane::platform
