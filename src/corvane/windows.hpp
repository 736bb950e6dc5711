// Lock files: one process per role, held with an exclusive lock on byte 0 for the holder's lifetime.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace corvane {

namespace platform {
class FileLock;
}

inline constexpr const char* DOWNLOADER_RUNNING_MESSAGE = "下载器已经在运行";

// Acquired on construction (RuntimeError carrying `already_running_message` when held elsewhere),
// released on destruction. The file holds the holder's pid while held and is never deleted.
class SingleInstance {
public:
    explicit SingleInstance(std::filesystem::path lock_path,
                            std::string already_running_message = DOWNLOADER_RUNNING_MESSAGE);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Releases early; safe to call twice.
    void release();

private:
    std::filesystem::path lock_path_;
    std::string message_;
    std::unique_ptr<platform::FileLock> lock_;
};

// Whether another holder has the lock file; never creates it.
[[nodiscard]] bool _file_is_locked(const std::filesystem::path& path);

}  // namespace corvane
