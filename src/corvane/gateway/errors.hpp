// The gateway's error classes: the only Telegram failures that callers ever see.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane/errors.hpp"

namespace corvane {

// Gives each kind of gateway failure its own class, so that callers choose by catch clause and not
// by message text. InvalidApiCredentialsError descends from std::invalid_argument through
// ValidationError; the others derive from std::runtime_error, so catching that base misses the
// credentials error. The MappedError variant and the casts in normalize.cpp name these classes one
// by one and must follow any addition.
class AuthenticationRequiredError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InvalidApiCredentialsError : public ValidationError {
public:
    using ValidationError::ValidationError;
};

class QrLoginExpiredError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GroupAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PermanentMessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TransientTelegramError : public std::runtime_error {
public:
    // An absent wait and a wait of 0 differ: 0 marks a flood wait whose length could not be read,
    // nullopt any other transient failure.
    explicit TransientTelegramError(const std::string& message,
                                    std::optional<std::int64_t> retry_after = std::nullopt)
        : std::runtime_error(message), retry_after_(retry_after) {}

    // Whole seconds Telegram asked to wait; set only by a flood wait.
    [[nodiscard]] std::optional<std::int64_t> retry_after() const noexcept { return retry_after_; }

private:
    std::optional<std::int64_t> retry_after_;
};

class TelegramSessionInUseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* SESSION_IN_USE_MESSAGE = "Telegram 会话正在由后台使用";
inline constexpr const char* NOT_CONNECTED_MESSAGE = "Telegram 客户端尚未连接";
inline constexpr const char* QR_NOT_STARTED_MESSAGE = "请先开始二维码登录";
inline constexpr const char* PASSWORD_NEEDED_MESSAGE = "需要二步验证密码";
inline constexpr const char* PASSWORD_INVALID_MESSAGE = "二步验证密码错误";

}  // namespace corvane
