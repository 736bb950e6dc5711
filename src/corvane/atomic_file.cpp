// Atomic replacement through a synced sibling file, and checked whole-file reads.
#include "corvane/atomic_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "corvane/platform/durable_files.hpp"

namespace corvane {
namespace {

// Removes the temporary file when the write leaves its scope, whatever happened.
class _TemporaryFile {
public:
    explicit _TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~_TemporaryFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    _TemporaryFile(const _TemporaryFile&) = delete;
    _TemporaryFile& operator=(const _TemporaryFile&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

void write_atomically(const fs::path& path, std::string_view bytes, std::string_view temp_suffix,
                      const AtomicWriteOptions& options) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    fs::path temp_name = path;
    temp_name += fs::path(std::u8string(temp_suffix.begin(), temp_suffix.end()));
    _TemporaryFile temp(std::move(temp_name));
    if (options.prepare) {
        platform::write_file_synced(temp.path(), {});
        options.prepare(temp.path());
    }
    platform::write_file_synced(temp.path(), bytes);
    platform::replace_file(temp.path(), path, options.rename_attempts);
}

std::string read_file_bytes(const fs::path& path) {
    // An ifstream opens a folder on some systems and then reads nothing; refuse it with the proper error.
    std::error_code status_error;
    if (fs::is_directory(path, status_error)) {
        throw fs::filesystem_error("无法读取文件", path, std::make_error_code(std::errc::is_a_directory));
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int code = errno != 0 ? errno : static_cast<int>(std::errc::io_error);
        throw fs::filesystem_error("无法读取文件", path, std::error_code(code, std::generic_category()));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw fs::filesystem_error("无法读取文件", path, std::make_error_code(std::errc::io_error));
    }
    return bytes;
}

}  // namespace corvane
