// Files a download moves bytes through: the unbuffered destination and ranged reads of another program's
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace corvane::platform {

namespace fs = std::filesystem;

// A file written without user-space buffering: every write goes straight to the operating system.
class OutputFile {
public:
    enum class Mode { TRUNCATE, APPEND };

    // Creates the file when missing; TRUNCATE empties it, APPEND writes after its end.
    // Failures are std::filesystem::filesystem_error.
    [[nodiscard]] static std::unique_ptr<OutputFile> open(const fs::path& path, Mode mode);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const std::byte> bytes);
    // Forces what was written to the storage device.
    void sync();

    struct Impl;

private:
    explicit OutputFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Reads up to `buffer.size()` bytes at `offset` of the file at `path` and returns how many were read (fewer
// only at the end of the file). The file is opened for this read alone, sharing everything, so that its
// owner may write, rename or delete it meanwhile. Failures are std::filesystem::filesystem_error.
[[nodiscard]] std::size_t read_file_at(const fs::path& path, std::uint64_t offset,
                                       std::span<std::byte> buffer);

}  // namespace corvane::platform
