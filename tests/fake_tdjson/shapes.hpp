// TDLib's JSON objects as the fake hands them out: messages, chats, users, files, errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "world.hpp"

namespace corvane::fake_td {

using nlohmann::json;

// TDLib's message identifiers are server message ids shifted left by 20 bits.
constexpr std::int64_t MESSAGE_ID_SHIFT = 20;
inline std::int64_t to_tdlib_message_id(std::int64_t server_id) {
    return server_id << MESSAGE_ID_SHIFT;
}

// What the fake knows of one downloadable file while it serves it.
struct FileView {
    int id = 0;
    std::int64_t size = 0;
    std::string path;
    bool is_downloading_active = false;
    bool is_downloading_completed = false;
    std::int64_t download_offset = 0;
    std::int64_t downloaded_prefix_size = 0;
    std::int64_t downloaded_size = 0;
    std::string remote_id;
    std::string unique_id;
};

json error_object(int code, const std::string& message);

// An RPC error by name as TDLib reports it: FLOOD_WAIT_N becomes 429 "Too Many Requests: retry after N",
// others keep their name with the code Telegram sends for it (or the given one).
json rpc_error(const std::string& name, std::optional<int> code = std::nullopt);

json file_object(const FileView& file);
json message_object(const FakeChat& chat, const FakeMessage& message, const json& file);
// `order` places the chat in the main list: higher comes first, as TDLib's chatPosition.order.
json chat_object(const FakeChat& chat, const json& last_message, std::int64_t order);
json user_object(std::int64_t user_id, const std::string& name, bool is_bot, const std::string& phone = "");

// The supergroup, basic group or user id that a signed peer id stands for.
std::int64_t peer_entity_id(const FakeChat& chat);

}  // namespace corvane::fake_td
