// Download destination files and ranged reads on Windows.
#include "corvane/platform/win32_common.hpp"

#include <system_error>

#include "corvane/platform/transfer_file.hpp"

namespace corvane::platform {
namespace {

// Writes a download front to back through one open handle and reads ranges of a file by offset.
// OutputFile keeps its position in the handle, so writes follow each other from where open left
// it, while read_file_at opens the path anew on each call. Both split large spans into pieces of
// at most MAX_IO, because the Win32 calls take 32-bit counts.
constexpr DWORD MAX_IO = 1u << 30;

}  // namespace

struct OutputFile::Impl {
    fs::path path;
    _Handle handle;
};

// Sharing only reads keeps a second writer out while the file is open. APPEND keeps existing
// content and creates a missing file; the other mode starts empty.
std::unique_ptr<OutputFile> OutputFile::open(const fs::path& path, Mode mode) {
    _Handle handle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 mode == Mode::APPEND ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    if (!handle.valid()) _throw_path_error("无法打开文件", path);
    // OPEN_ALWAYS leaves the position at 0, where writing would overwrite the kept bytes.
    if (mode == Mode::APPEND) {
        LARGE_INTEGER zero{};
        if (!::SetFilePointerEx(handle.get(), zero, nullptr, FILE_END))
            _throw_path_error("无法打开文件", path);
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->handle = std::move(handle);
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputFile::~OutputFile() = default;

void OutputFile::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const DWORD want = bytes.size() > MAX_IO ? MAX_IO : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(impl_->handle.get(), bytes.data(), want, &written, nullptr))
            _throw_path_error("写入文件失败", impl_->path);
        // Advance by what was really written, so a short write continues with the rest.
        bytes = bytes.subspan(written);
    }
}

void OutputFile::sync() {
    if (!::FlushFileBuffers(impl_->handle.get())) _throw_path_error("同步文件失败", impl_->path);
}

std::size_t read_file_at(const fs::path& path, std::uint64_t offset, std::span<std::byte> buffer) {
    // Write sharing is needed to read a file that an OutputFile still holds open.
    _Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) _throw_path_error("无法打开文件", path);
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED position{};
        // The 64-bit offset is split in two: 0x140000000 gives Offset 0x40000000 and OffsetHigh 1.
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const std::size_t left = buffer.size() - done;
        const DWORD want = left > MAX_IO ? MAX_IO : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data() + done, want, &got, &position)) {
            const DWORD error = ::GetLastError();
            // End of file gives a short count, not an error: 50 bytes wanted at offset 90 of a
            // 100-byte file return 10.
            if (error == ERROR_HANDLE_EOF) break;
            _throw_path_error("读取文件失败", path, error);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace corvane::platform
