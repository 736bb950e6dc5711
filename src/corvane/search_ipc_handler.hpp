// The service's search handler: searches a watched chat with the service's gateway and adds queue states.
#pragma once

#include <functional>

#include "corvane/gateway/contract.hpp"
#include "corvane/models.hpp"
#include "corvane/search_ipc_server.hpp"
#include "corvane/state.hpp"

namespace corvane {

inline constexpr const char* UNWATCHED_CHAT_ERROR = "只能检索当前已监听的群组或频道";

// The configuration in force when a search arrives (the service replaces it while running).
using CurrentConfig = std::function<AppConfig()>;

// Refuses chats outside the current targets without contacting Telegram; the gateway's expected
// failures become SearchChannelError with the same text. `state` and `gateway` must outlive the handler.
[[nodiscard]] SearchHandler make_service_search_handler(StateStore& state, TelegramGateway& gateway,
                                                        CurrentConfig current_config);

}  // namespace corvane
