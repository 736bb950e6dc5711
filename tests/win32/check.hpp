// The small assertion harness shared by the cross-compiled Win32 test programs (no GoogleTest there).
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace win32_check {

// The static inside an inline function gives one counter to the whole program; CHECK raises it and
// main turns it into the exit code.
inline int& failures() {
    static int count = 0;
    return count;
}

// True only for Error or a type derived from it; a normal return and any other exception both give
// false.
template <class Error>
bool throws(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Binary mode keeps line endings as stored. A file that cannot be opened reads as empty text.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace win32_check

// A failed check is counted and printed, then execution goes on, so later lines must cope with it.
#define CHECK(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            ++win32_check::failures();                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
        }                                                                                      \
    } while (false)
