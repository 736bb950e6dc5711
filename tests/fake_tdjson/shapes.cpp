// Builds TDLib's JSON object shapes; field names and types follow TDLib's own schema.
#include "shapes.hpp"

#include <array>
#include <string_view>

namespace corvane::fake_td {

namespace {

// Supergroup and channel chat ids are the negated sum of this base and the bare id; peer_entity_id
// undoes that.
constexpr std::int64_t CHANNEL_PEER_BASE = 1000000000000;
// Stands as the sender of all messages in chats that are neither channels nor one-to-one.
constexpr std::int64_t GROUP_MEMBER_USER_ID = 10001;

// Gives the code for an error name when the caller supplies none. Matching is exact and
// case-sensitive, and a name found in no list, such as PHONE_CODE_INVALID, gets 400.
int _known_error_code(std::string_view name) {
    static constexpr std::array<std::string_view, 8> UNAUTHORIZED = {
        "AUTH_KEY_UNREGISTERED", "AUTH_KEY_INVALID",     "USER_DEACTIVATED",        "SESSION_REVOKED",
        "SESSION_EXPIRED",       "USER_DEACTIVATED_BAN", "SESSION_PASSWORD_NEEDED", "UNAUTHORIZED"};
    static constexpr std::array<std::string_view, 3> FORBIDDEN = {"CHAT_WRITE_FORBIDDEN",
                                                                  "USER_BANNED_IN_CHANNEL", "CHAT_FORBIDDEN"};
    static constexpr std::array<std::string_view, 3> SERVER = {"RPC_CALL_FAIL", "INTERNAL_SERVER_ERROR",
                                                               "RPC_MCGET_FAIL"};
    for (auto n : UNAUTHORIZED)
        if (n == name) return 401;
    for (auto n : FORBIDDEN)
        if (n == name) return 403;
    for (auto n : SERVER)
        if (n == name) return 500;
    if (name == "AUTH_KEY_DUPLICATED") return 406;
    if (name == "Timeout") return -503;
    return 400;
}

// The entity list is left empty, so texts and captions carry no formatting.
json _formatted_text(const std::string& text) {
    return {{"@type", "formattedText"}, {"text", text}, {"entities", json::array()}};
}

// A channel post is sent by the chat itself. In a private or bot chat the chat id doubles as the
// user id of the other side, so it can be used as the sender directly; groups share one fixed
// member.
json _sender(const FakeChat& chat) {
    if (chat.type == "channel") return {{"@type", "messageSenderChat"}, {"chat_id", chat.id}};
    if (chat.type == "private" || chat.type == "bot")
        return {{"@type", "messageSenderUser"}, {"user_id", chat.id}};
    return {{"@type", "messageSenderUser"}, {"user_id", GROUP_MEMBER_USER_ID}};
}

json _content(const FakeMessage& message, const json& file) {
    // Without media the file argument is unused.
    if (!message.media) {
        return {{"@type", "messageText"}, {"text", _formatted_text(message.text)}};
    }
    const auto& m = *message.media;
    // TDLib gives media durations as whole seconds.
    const auto duration = static_cast<int>(m.duration);
    const auto caption = _formatted_text(message.text);
    if (m.kind == "animation") {
        return {{"@type", "messageAnimation"},
                {"animation",
                 {{"@type", "animation"},
                  {"duration", duration},
                  {"width", m.width},
                  {"height", m.height},
                  {"file_name", m.name},
                  {"mime_type", m.mime},
                  {"has_stickers", false},
                  {"animation", file}}},
                {"caption", caption},
                {"show_caption_above_media", false},
                {"has_spoiler", false},
                {"is_secret", false}};
    }
    // A video note is square, so the width alone is sent as its length. It has no caption field,
    // so text on such a message does not reach the application.
    if (m.kind == "video_note") {
        return {{"@type", "messageVideoNote"},
                {"video_note",
                 {{"@type", "videoNote"},
                  {"duration", duration},
                  {"waveform", ""},
                  {"length", m.width},
                  {"video", file}}},
                {"is_viewed", false},
                {"is_secret", false}};
    }
    if (m.kind == "document") {
        return {{"@type", "messageDocument"},
                {"document",
                 {{"@type", "document"}, {"file_name", m.name}, {"mime_type", m.mime}, {"document", file}}},
                {"caption", caption}};
    }
    if (m.kind == "photo") {
        // The photo is offered in a single size. json::array makes the one-element list explicit,
        // since bare braces around one value can be read as the value itself.
        json size = {{"@type", "photoSize"}, {"type", "y"},        {"photo", file},
                     {"width", m.width},     {"height", m.height}, {"progressive_sizes", json::array()}};
        return {{"@type", "messagePhoto"},
                {"photo", {{"@type", "photo"}, {"has_stickers", false}, {"sizes", json::array({size})}}},
                {"caption", caption},
                {"show_caption_above_media", false},
                {"has_spoiler", false},
                {"is_secret", false}};
    }
    // Reached by kind "video" and also by a kind that none of the tests above matched.
    return {{"@type", "messageVideo"},
            {"video",
             {{"@type", "video"},
              {"duration", duration},
              {"width", m.width},
              {"height", m.height},
              {"file_name", m.name},
              {"mime_type", m.mime},
              {"has_stickers", false},
              {"supports_streaming", true},
              {"video", file}}},
            {"alternative_videos", json::array()},
            {"storyboards", json::array()},
            {"start_timestamp", 0},
            {"caption", caption},
            {"show_caption_above_media", false},
            {"has_spoiler", false},
            {"is_secret", false}};
}

}  // namespace

// For errors whose code and wording the caller already knows; rpc_error builds on it to derive
// both from a server error name.
json error_object(int code, const std::string& message) {
    return {{"@type", "error"}, {"code", code}, {"message", message}};
}

// Turns a server error name into the error object an application would see. FLOOD_WAIT_30 becomes
// code 429 with "Too Many Requests: retry after 30"; other names are passed on unchanged as the
// message. An explicit code overrides the derived one in both cases.
json rpc_error(const std::string& name, std::optional<int> code) {
    static constexpr std::string_view FLOOD = "FLOOD_WAIT_";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (name.rfind(FLOOD, 0) == 0) {
        return error_object(code.value_or(429),
                            "Too Many Requests: retry after " + name.substr(FLOOD.size()));
    }
    return error_object(code.value_or(_known_error_code(name)), name);
}

// Size, expected size and uploaded size all come from the one known size, as the remote copy is
// presented as complete. A file counts as deletable once it has a local path, which includes one
// that is only partly downloaded if the view gives its path.
json file_object(const FileView& f) {
    return {{"@type", "file"},
            {"id", f.id},
            {"size", f.size},
            {"expected_size", f.size},
            {"local",
             {{"@type", "localFile"},
              {"path", f.path},
              {"can_be_downloaded", true},
              {"can_be_deleted", !f.path.empty()},
              {"is_downloading_active", f.is_downloading_active},
              {"is_downloading_completed", f.is_downloading_completed},
              {"download_offset", f.download_offset},
              {"downloaded_prefix_size", f.downloaded_prefix_size},
              {"downloaded_size", f.downloaded_size}}},
            {"remote",
             {{"@type", "remoteFile"},
              {"id", f.remote_id},
              {"unique_id", f.unique_id},
              {"is_uploading_active", false},
              {"is_uploading_completed", true},
              {"uploaded_size", f.size}}}};
}

// The message id passes through to_tdlib_message_id, so code that compares ids from these objects
// with the ids in FakeMessage must convert first. The file argument goes unchanged into the
// content and matters only for messages with media.
json message_object(const FakeChat& chat, const FakeMessage& message, const json& file) {
    return {{"@type", "message"},
            {"id", to_tdlib_message_id(message.id)},
            {"sender_id", _sender(chat)},
            {"chat_id", chat.id},
            {"is_outgoing", false},
            {"is_pinned", false},
            {"is_from_offline", false},
            {"can_be_saved", true},
            {"has_timestamped_media", true},
            {"is_channel_post", chat.type == "channel"},
            {"contains_unread_mention", false},
            {"date", message.date},
            {"edit_date", 0},
            {"unread_reactions", json::array()},
            {"self_destruct_in", 0},
            {"auto_delete_in", 0},
            {"via_bot_user_id", 0},
            {"sender_business_bot_user_id", 0},
            {"sender_boost_count", 0},
            {"paid_message_star_count", 0},
            {"author_signature", ""},
            // int64 values travel as strings in TDLib's JSON.
            {"media_album_id", std::to_string(message.album)},
            {"effect_id", "0"},
            {"content", _content(message, file)}};
}

// Recovers the bare id from a chat id. Channel or supergroup -1001234567890 gives 1234567890,
// basic group -4567 gives 4567, and a private or bot chat keeps its id. A supergroup id must lie
// below -1000000000000, or the result is not positive.
std::int64_t peer_entity_id(const FakeChat& chat) {
    if (chat.type == "channel" || chat.type == "supergroup") return -chat.id - CHANNEL_PEER_BASE;
    if (chat.type == "basic_group") return -chat.id;
    return chat.id;
}

// Expects last_message to be null or an object from message_object, because its id is read from
// there. The order is sent as a string, as TDLib does with int64 values.
json chat_object(const FakeChat& chat, const json& last_message, std::int64_t order) {
    json type;
    // Channels and supergroups share one TDLib type and differ only in is_channel.
    if (chat.type == "channel" || chat.type == "supergroup") {
        type = {{"@type", "chatTypeSupergroup"},
                {"supergroup_id", peer_entity_id(chat)},
                {"is_channel", chat.type == "channel"}};
    } else if (chat.type == "basic_group") {
        type = {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", peer_entity_id(chat)}};
    } else {
        // Bot chats land here too: TDLib treats them as private chats, and the bot flag belongs to
        // the user object.
        type = {{"@type", "chatTypePrivate"}, {"user_id", chat.id}};
    }
    // The id is already in TDLib's form. Marking the last message as read agrees with the unread
    // count of 0 below; an empty chat uses 0.
    const auto last_id = last_message.is_null() ? json(0) : last_message.at("id");
    // Used for both the position and chat_lists, so the two name the same list.
    json chat_list = {{"@type", "chatListMain"}};
    return {{"@type", "chat"},
            {"id", chat.id},
            {"type", type},
            {"title", chat.title},
            {"accent_color_id", 0},
            {"background_custom_emoji_id", "0"},
            {"profile_accent_color_id", -1},
            {"profile_background_custom_emoji_id", "0"},
            {"last_message", last_message},
            {"positions", json::array({{{"@type", "chatPosition"},
                                        {"list", chat_list},
                                        {"order", std::to_string(order)},
                                        {"is_pinned", false}}})},
            {"chat_lists", json::array({chat_list})},
            {"has_protected_content", false},
            {"is_translatable", false},
            {"is_marked_as_unread", false},
            {"view_as_topics", false},
            {"has_scheduled_messages", false},
            {"can_be_deleted_only_for_self", false},
            {"can_be_deleted_for_all_users", false},
            {"can_be_reported", false},
            {"default_disable_notification", false},
            {"unread_count", 0},
            {"last_read_inbox_message_id", last_id},
            {"last_read_outbox_message_id", 0},
            {"unread_mention_count", 0},
            {"unread_reaction_count", 0},
            {"message_auto_delete_time", 0},
            {"reply_markup_message_id", 0},
            {"client_data", ""}};
}

// The whole name goes into first_name and last_name stays empty, so a name with spaces is not
// split.
json user_object(std::int64_t user_id, const std::string& name, bool is_bot, const std::string& phone) {
    json type = {{"@type", "userTypeRegular"}};
    // The bot type replaces the regular one entirely, since its extra fields belong to userTypeBot
    // alone.
    if (is_bot) {
        type = {{"@type", "userTypeBot"},
                {"can_be_edited", false},
                {"can_join_groups", true},
                {"can_read_all_group_messages", false},
                {"has_main_web_app", false},
                {"is_inline", false},
                {"inline_query_placeholder", ""},
                {"need_location", false},
                {"can_connect_to_business", false},
                {"can_be_added_to_attachment_menu", false},
                {"active_user_count", 0}};
    }
    return {{"@type", "user"},
            {"id", user_id},
            {"first_name", name},
            {"last_name", ""},
            {"phone_number", phone},
            {"status", {{"@type", "userStatusEmpty"}}},
            {"accent_color_id", 0},
            {"background_custom_emoji_id", "0"},
            {"profile_accent_color_id", -1},
            {"profile_background_custom_emoji_id", "0"},
            {"is_contact", false},
            {"is_mutual_contact", false},
            {"is_close_friend", false},
            {"is_premium", false},
            {"is_support", false},
            {"restricts_new_chats", false},
            {"paid_message_star_count", 0},
            {"have_access", true},
            {"type", type},
            {"language_code", ""},
            {"added_to_attachment_menu", false}};
}

}  // namespace corvane::fake_td
