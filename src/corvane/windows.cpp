// Lock files: the single-instance guard and the probe behind every one-process role.
#include "corvane/windows.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/platform/platform.hpp"

namespace corvane {

SingleInstance::SingleInstance(std::filesystem::path lock_path, std::string already_running_message)
    : lock_path_(std::move(lock_path)), message_(std::move(already_running_message)) {
    if (lock_path_.has_parent_path()) std::filesystem::create_directories(lock_path_.parent_path());
    try {
        lock_ = platform::FileLock::try_acquire(lock_path_);
        if (lock_) lock_->replace_content(std::to_string(platform::current_pid()));
    } catch (const std::filesystem::filesystem_error&) {
        // The file could not even be opened: that is the system's error, not a held role.
        throw;
    } catch (const std::system_error&) {
        lock_.reset();
        throw RuntimeError(message_);
    }
    if (!lock_) throw RuntimeError(message_);
}

SingleInstance::~SingleInstance() {
    release();
}

void SingleInstance::release() {
    lock_.reset();
}

bool _file_is_locked(const std::filesystem::path& path) {
    return platform::probe_file_locked(path);
}

}  // namespace corvane
