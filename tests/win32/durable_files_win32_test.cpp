// The Win32 durable file writes, cross-compiled and run under Wine: atomic replacement, Unicode names,
// and the replacing rename that meets a reader holding the target open.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "corvane/atomic_file.hpp"
#include "corvane/platform/durable_files.hpp"
#include "win32/check.hpp"

namespace fs = std::filesystem;
using win32_check::read_file;
using win32_check::throws;

namespace {

// Opens the file the way a reader without delete sharing does, which refuses a replacing rename.
HANDLE open_as_reader(const fs::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void atomic_replacement(const fs::path& dir) {
    const fs::path target = dir / L"心跳" / "heartbeat.json";
    corvane::write_atomically(target, "one\n", ".new");
    corvane::write_atomically(target, "two\n", ".new");
    CHECK(read_file(target) == "two\n");
    CHECK(corvane::read_file_bytes(target) == "two\n");
    CHECK(!fs::exists(dir / L"心跳" / "heartbeat.json.new"));
}

void rename_meeting_a_reader(const fs::path& dir) {
    const fs::path target = dir / "held.json";
    corvane::write_atomically(target, "old", ".new");

    HANDLE reader = open_as_reader(target);
    CHECK(reader != INVALID_HANDLE_VALUE);
    bool refused = false;
    try {
        corvane::write_atomically(target, "new", ".new");
    } catch (const fs::filesystem_error&) {
        refused = true;
    }
    CHECK(refused);
    CHECK(!fs::exists(dir / "held.json.new"));
    ::CloseHandle(reader);
    CHECK(read_file(target) == "old");

    // The reader lets go after a moment: a writer that retries gets through.
    reader = open_as_reader(target);
    CHECK(reader != INVALID_HANDLE_VALUE);
    std::thread release([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::CloseHandle(reader);
    });
    corvane::AtomicWriteOptions options;
    options.rename_attempts = 40;
    bool written = true;
    try {
        corvane::write_atomically(target, "new", ".new", options);
    } catch (const fs::filesystem_error& e) {
        std::fprintf(stderr, "retrying write failed: %s\n", e.what());
        written = false;
    }
    release.join();
    CHECK(written);
    CHECK(read_file(target) == "new");
}

}  // namespace

int main() {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const fs::path dir = fs::path(temp) / ("corvane-durable-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir);
    atomic_replacement(dir);
    rename_meeting_a_reader(dir);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (win32_check::failures() == 0) std::printf("durable files: all checks passed\n");
    return win32_check::failures() == 0 ? 0 : 1;
}
