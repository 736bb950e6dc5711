// The Win32 download files and run-time library loading, cross-compiled and run under Wine: the unbuffered
// destination (emptied or appended), ranged reads of a file another handle is writing, LoadLibrary lookups.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/platform/library.hpp"
#include "corvane/platform/transfer_file.hpp"
#include "win32/check.hpp"

namespace fs = std::filesystem;
using win32_check::read_file;
using win32_check::throws;
using namespace corvane::platform;

namespace {


// Checks the Windows file and library layer from one program and turns the failure count into its
// exit code. The entry point makes a folder named after the process id, passes it to the two file
// groups and removes it at the end. The write group reads the file back after each output object
// has gone out of scope, and the read group works beside a native handle that stays open for
// writing. The library group needs no folder.
std::span<const std::byte> bytes_of(const std::string& text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

void output_file(const fs::path& folder) {
    const fs::path target = folder / L"视频.part";
    // The old content is longer than the new: if truncation did not happen, 97 of these bytes
    // would remain after "abc" and the comparison below would fail.
    std::ofstream(target, std::ios::binary) << std::string(100, 'x');
    {
        auto out = OutputFile::open(target, OutputFile::Mode::TRUNCATE);
        out->write(bytes_of("abc"));
        out->sync();
    }
    CHECK(read_file(target) == "abc");
    {
        auto out = OutputFile::open(target, OutputFile::Mode::APPEND);
        out->write(bytes_of("def"));
        out->write(bytes_of("g"));
        out->sync();
    }
    CHECK(read_file(target) == "abcdefg");
    // Append mode does not create a missing parent folder; it reports the failure as a filesystem
    // error.
    CHECK(throws<fs::filesystem_error>(
        [&] { (void)OutputFile::open(folder / "missing" / "x", OutputFile::Mode::APPEND); }));
}

void ranged_reads(const fs::path& folder) {
    const fs::path source = folder / "cache.bin";
    // Another program's file, still open for writing with the sharing TDLib uses.
    HANDLE writer =
        ::CreateFileW(source.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(writer != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // The writer stays open through the reads that follow, so they succeed only if the reader's
    // own share mode admits an existing writer.
    CHECK(::WriteFile(writer, "0123456789", 10, &written, nullptr) && written == 10);
    std::vector<std::byte> buffer(4);
    // Offset 3 of the ten digits with a 4-byte buffer gives "3456"; offset 8 leaves two bytes, so
    // the count is smaller than the buffer.
    CHECK(read_file_at(source, 3, buffer) == 4);
    CHECK(std::string(reinterpret_cast<const char*>(buffer.data()), 4) == "3456");
    CHECK(read_file_at(source, 8, buffer) == 2);  // short at the end
    ::CloseHandle(writer);
    // Nothing of the reader stays open: the owner may move its file at once.
    CHECK(::MoveFileExW(source.c_str(), (folder / "moved.bin").c_str(), 0));
    CHECK(throws<fs::filesystem_error>([&] { (void)read_file_at(source, 0, buffer); }));
}

void libraries() {
    wchar_t system[MAX_PATH];
    CHECK(::GetSystemDirectoryW(system, MAX_PATH) > 0);
    auto kernel = SharedLibrary::load(fs::path(system) / "kernel32.dll");
    CHECK(kernel->symbol("GetTickCount") != nullptr);
    // An unknown symbol is a null result, while a library that cannot be loaded is an exception.
    CHECK(kernel->symbol("NoSuchFunctionAnywhere") == nullptr);
    CHECK(throws<std::runtime_error>(
        [&] { (void)SharedLibrary::load(fs::path(system) / "no-such-library.dll"); }));
    CHECK(shared_library_file_name("tdjson") == "tdjson.dll");
    CHECK(prebuilt_tdlib_package() == "win32-x64");
}

}  // namespace

int main() {
    const fs::path folder =
        fs::temp_directory_path() / ("corvane-transfer-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(folder);
    output_file(folder);
    ranged_reads(folder);
    libraries();
    // With an error code, a failed clean-up cannot throw and change the test's result.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (win32_check::failures() == 0) std::printf("transfer and library checks passed\n");
    return win32_check::failures() == 0 ? 0 : 1;
}
