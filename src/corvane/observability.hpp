// The service's log (masked secrets, size rotation) and the heartbeat file read by other processes.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

namespace corvane {

namespace fs = std::filesystem;

inline constexpr std::string_view LOGGER_NAME = "corvane";
inline constexpr std::string_view LOG_FILE_NAME = "downloader.log";
inline constexpr std::uint64_t LOG_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr int LOG_BACKUP_COUNT = 5;

// Replaces every occurrence of each secret by "***", longer secrets first, so that a secret containing
// another is masked as a whole. Empty secrets are dropped.
class SecretRedactionFilter {
public:
    SecretRedactionFilter() = default;
    explicit SecretRedactionFilter(std::vector<std::string> secrets);

    [[nodiscard]] std::string redact(std::string_view text) const;
    [[nodiscard]] const std::vector<std::string>& secrets() const { return secrets_; }

private:
    std::vector<std::string> secrets_;
};

// Sets up the logger named "corvane" at INFO with one masked, rotating file sink on
// `log_dir`/downloader.log, creating `log_dir` when missing. Pass the logger of an earlier call as
// `logger` to replace its set-up in place (everyone holding it then writes through the new one); a new,
// unregistered logger is made otherwise. Failures of the log file later lose the record, never throw.
std::shared_ptr<spdlog::logger> configure_logging(const fs::path& log_dir, std::vector<std::string> secrets,
                                                  std::shared_ptr<spdlog::logger> logger = nullptr);

// The error's type and message, then those of the errors nested in it, one per line.
[[nodiscard]] std::string describe_error(const std::exception_ptr& error);

// One ERROR record: `message`, then the error's description on the following lines.
void log_exception(spdlog::logger& logger, std::string_view message, const std::exception_ptr& error);

// Atomic writer and tolerant reader of the heartbeat file.
class HeartbeatWriter {
public:
    explicit HeartbeatWriter(fs::path path) : path_(std::move(path)) {}

    [[nodiscard]] const fs::path& path() const { return path_; }

    // One sorted line with a line feed, through the ".new" sibling and a replacing rename. The snapshot
    // must be an object (else TypeError); file-system failures reach the caller, the old file intact.
    void write(const nlohmann::json& snapshot) const;

    // The object in the file; an empty object when there is no file. Malformed text is ValidationError
    // with the JSON reader's message; a non-object "心跳文件必须包含 JSON 对象".
    [[nodiscard]] nlohmann::json read() const;

private:
    fs::path path_;
};

}  // namespace corvane
