// Download root rules: what may serve as a root, containment of job paths, and partial-file placement.
#include "corvane/storage.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include <openssl/rand.h>

#include "corvane/errors.hpp"
#include "corvane/platform/platform.hpp"

namespace corvane {
namespace {

// Names are joined to paths.root by parse_download_root, which refuses a download root lying in
// one of these directories.
constexpr std::array<const char*, 6> PROTECTED_PROJECT_DIRECTORIES{".git",   ".venv", ".runtime",
                                                                   ".cache", ".tmp",  "logs"};

bool _is_separator(char c) {
    return c == '/' || c == '\\';
}

bool _is_absolute_text(std::string_view text) {
#ifdef _WIN32
    // A drive letter followed by a root; "C:foo" and "\\foo" depend on the current drive or folder.
    const auto letter = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
    // The length test comes first so that indexes 1 and 2 exist. "D:/x" passes, while "D:x" fails
    // because its third character is no separator.
    return text.size() >= 3 && ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) &&
           text[1] == ':' && _is_separator(text[2]);
#else
    return text.starts_with('/');
#endif
}

// 32 lower-case hex digits of a random version-4 UUID.
std::string _random_uuid_hex() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw RuntimeError("无法生成随机数");
    }
    // The high half of byte 6 becomes the version digit 4: 0xFF turns into 0x4F, so the 13th hex
    // digit is '4'.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10, the UUID variant: 0xFF turns into 0xBF, so the 17th hex digit is
    // 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string hex;
    hex.reserve(32);
    for (const unsigned char b : bytes) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        hex.push_back(DIGITS[b >> 4]);
        hex.push_back(DIGITS[b & 0x0F]);
    }
    return hex;
}

// Removes the probe file on every way out, once it has been created.
class _ProbeFile {
public:
    explicit _ProbeFile(fs::path path) : path_(std::move(path)) {}
    ~_ProbeFile() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (created_) fs::remove(path_, ignored);
    }
    _ProbeFile(const _ProbeFile&) = delete;
    _ProbeFile& operator=(const _ProbeFile&) = delete;

    // A failed write leaves nothing behind (write_new_file removes its own half-written file), and a
    // file that already existed was never ours to delete.
    void write(std::string_view content) {
        platform::write_new_file(path_, content);
        created_ = true;
    }

private:
    fs::path path_;
    bool created_ = false;
};

}  // namespace

fs::path parse_download_root(const ProjectPaths& paths, std::string_view value) {
    const std::string_view text = trim_blank(value);
    // This must precede the absolute-path test: outside Windows, "//server/share" starts with '/'
    // and would pass as absolute.
    if (text.size() >= 2 && _is_separator(text[0]) && _is_separator(text[1])) {
        throw ValidationError("下载目录不支持 UNC 网络共享路径");
    }
    if (!_is_absolute_text(text)) throw ValidationError("下载目录必须是本地磁盘绝对路径");
    const fs::path resolved = resolve_path(path_from_utf8(text));
    for (const char* name : PROTECTED_PROJECT_DIRECTORIES) {
        // Both sides go through resolve_path, so the containment test compares paths in the same
        // form.
        if (path_is_within(resolve_path(paths.root / name), resolved)) {
            throw ValidationError("下载目录不能位于项目运行目录中");
        }
    }
    return resolved;
}

fs::path effective_download_root(const ProjectPaths& paths, const AppConfig& config) {
    return config.download_root.value_or(paths.downloads);
}

// Returns the resolved path rather than the one passed in, so callers go on with exactly what was
// checked.
fs::path assert_download_path(const fs::path& root, const fs::path& path) {
    const fs::path resolved = resolve_path(path);
    if (!path_is_within(resolve_path(root), resolved)) {
        throw ValidationError("任务路径位于下载目录之外: " + path_to_utf8(resolved));
    }
    return resolved;
}

// Only computes the path and creates nothing. The name depends on the two ids alone, so the same
// message gets the same file under a given root: chat -100 and message 7 give "-100_7.part".
fs::path build_part_path(const fs::path& root, std::int64_t chat_id, std::int64_t message_id) {
    const fs::path folder = assert_download_path(root, root / ".corvane" / "partial");
    const std::string name = std::to_string(chat_id) + "_" + std::to_string(message_id) + ".part";
    return assert_download_path(folder, folder / name);
}

fs::path ensure_partial_directory(const fs::path& root) {
    const fs::path hidden_root = assert_download_path(root, root / ".corvane");
    const fs::path folder = assert_download_path(root, hidden_root / "partial");
    // Both containment checks have passed by now, so a path outside the root throws before
    // anything is created. Existing directories are no error, which makes repeated calls fine.
    fs::create_directories(folder);
    platform::ensure_hidden(hidden_root);
    platform::ensure_hidden(folder);
    return folder;
}

fs::path require_writable_download_root(const ProjectPaths& paths, std::string_view value) {
    const fs::path root = parse_download_root(paths, value);
    // A missing root passes here and is created below; only an existing non-directory is refused.
    if (fs::exists(root) && !fs::is_directory(root)) throw ValidationError("下载保存位置不是文件夹");
    fs::create_directories(root);
    const std::string name =
        ".corvane-write-" + std::to_string(platform::current_pid()) + "-" + _random_uuid_hex();
    // The probe outlives the write, and its destructor deletes the file on return. If the write
    // throws, the exception reaches the caller and no root is returned.
    _ProbeFile probe(root / name);
    probe.write("ok");
    return root;
}

}  // namespace corvane
