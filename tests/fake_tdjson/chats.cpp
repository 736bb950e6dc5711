// Chats and messages of a fake TDLib instance: chat list, history and search pages, the inbox.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>

#include "client.hpp"
#include "request_fields.hpp"

namespace corvane::fake_td {

namespace {

// Bounds the offset only: -99 is accepted and -100 refused. A larger limit is not an error; it is
// cut to world_.page_max by the callers.
constexpr int MAX_PAGE = 100;

std::string _ascii_lower(std::string text) {
    // std::tolower is undefined for negative values, hence the cast to unsigned char before the
    // call.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The media kind a search filter keeps; empty for no restriction, nullopt for a filter the fake lacks.
std::optional<std::string> _filter_kind(std::string_view filter) {
    if (filter == "searchMessagesFilterVideo") return "video";
    if (filter == "searchMessagesFilterAnimation") return "animation";
    if (filter == "searchMessagesFilterVideoNote") return "video_note";
    if (filter == "searchMessagesFilterDocument") return "document";
    if (filter == "searchMessagesFilterPhoto") return "photo";
    if (filter == "searchMessagesFilterEmpty") return "";
    return std::nullopt;
}

}  // namespace

// Announces chats through updateNewChat before answering, with chats_loaded_ as the cursor of
// those already announced. With five chats and a limit of 2, successive calls without ids announce
// 2, 2 and 1 chats, and the fourth gets the 404 that ends the list.
void FakeClient::_load_chats(const json& request, bool answer_with_ids) {
    if (_fault(request, "chats", std::nullopt, std::nullopt)) return;
    const auto limit = _int(request, "limit");
    if (limit <= 0) return _answer(request, error_object(400, "Parameter limit must be positive"));
    const auto list = _null_or(request, "chat_list");
    const bool main_list = list.is_null() || list.value("@type", "") == "chatListMain";
    // A list other than the main one counts as empty: no updates, then either a 404 or an empty id
    // array.
    const auto total = main_list ? world_.chats.size() : 0;
    if (!answer_with_ids && chats_loaded_ >= total) return _answer(request, error_object(404, "Not Found"));
    // Adding the limit to the cursor means at least the first min(total, limit) chats are
    // announced by now, so the ids returned below belong to chats the client has already heard of.
    const auto wanted = std::min<std::size_t>(total, chats_loaded_ + static_cast<std::size_t>(limit));
    for (; chats_loaded_ < wanted; ++chats_loaded_) {
        const auto& chat = world_.chats[chats_loaded_];
        _update({{"@type", "updateNewChat"}, {"chat", _chat(chat)}});
    }
    if (!answer_with_ids) return _answer(request, {{"@type", "ok"}});
    // The ids start at the first chat on each call, whatever the cursor says.
    json ids = json::array();
    for (std::size_t i = 0; i < total && i < static_cast<std::size_t>(limit); ++i)
        ids.push_back(world_.chats[i].id);
    _answer(request, {{"@type", "chats"}, {"total_count", total}, {"chat_ids", ids}});
}

void FakeClient::_get_chat(const json& request) {
    const auto chat_id = _int(request, "chat_id");
    auto* chat = _find_chat(chat_id);
    if (!chat) return _answer(request, error_object(400, "Chat not found"));
    // Checked after the lookup, so an unknown chat gets its own error rather than an injected one.
    if (_fault(request, "chats", chat_id, std::nullopt)) return;
    _answer(request, _chat(*chat));
}

void FakeClient::_get_user(const json& request) {
    const auto user_id = _text(request, "@type") == "getMe" ? SELF_USER_ID : _int(request, "user_id");
    if (user_id == SELF_USER_ID) {
        return _answer(request, user_object(SELF_USER_ID, "Corvane", false, _digits(world_.account.phone)));
    }
    for (const auto& chat : world_.chats) {
        // A private or bot chat shares its id with the user behind it, so users are derived from
        // the chat list. Other chat types fall through to the error.
        if (chat.id == user_id && (chat.type == "private" || chat.type == "bot")) {
            return _answer(request, user_object(user_id, chat.title, chat.type == "bot"));
        }
    }
    _answer(request, error_object(400, "User not found"));
}

// ---- messages --------------------------------------------------------------------------------------------

namespace {

// One page of a newest-first list, cut as TDLib cuts history and search pages.
std::vector<const FakeMessage*> _page(const std::vector<const FakeMessage*>& newest_first,
                                      std::int64_t from_id, std::int64_t offset, std::int64_t limit,
                                      bool* more) {
    // Needs descending ids, since the scan stops at the first message older than from_id. That
    // message is the start, so from_id itself is left out unless a negative offset steps back to
    // it. For ids 5 4 3 2 1, from 3, offset -1 and limit 2, start is 3, first is 2 and the page is
    // 3 2, with more set because 1 remains.
    std::size_t start = 0;
    if (from_id != 0) {
        while (start < newest_first.size() && to_tdlib_message_id(newest_first[start]->id) >= from_id)
            ++start;
    }
    // Stepping back past the newest message is clamped to it, which also keeps the later cast to
    // an unsigned index valid.
    const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(start) + offset);
    std::vector<const FakeMessage*> page;
    for (auto i = static_cast<std::size_t>(first);
         i < newest_first.size() && page.size() < static_cast<std::size_t>(limit); ++i) {
        page.push_back(newest_first[i]);
    }
    *more = static_cast<std::size_t>(first) + page.size() < newest_first.size();
    return page;
}

// Callers run this before _page, which casts the limit to unsigned and so relies on it being
// positive. A negative offset needs a limit larger than its size: with -5, a limit of 5 is refused
// and 6 passes.
std::optional<std::string> _page_arguments_error(std::int64_t offset, std::int64_t limit) {
    if (limit <= 0) return "Parameter limit must be positive";
    if (offset > 0) return "Parameter offset must be non-positive";
    if (offset <= -MAX_PAGE) return "Parameter offset must be greater than -100";
    if (offset < 0 && limit <= -offset) return "Parameter limit must be greater than -offset";
    return std::nullopt;
}

}  // namespace

// A request from message 0 marks the chat in history_opened_, so repeating it yields a normal
// page. One with only_local gets an empty list and leaves the mark unset.
void FakeClient::_get_history(const json& request) {
    auto* chat = _chat_for_read(request, "history", std::nullopt);
    if (!chat) return;
    const auto from_id = _int(request, "from_message_id");
    const auto offset = _int(request, "offset");
    auto limit = _int(request, "limit");
    if (auto error = _page_arguments_error(offset, limit)) return _answer(request, error_object(400, *error));
    json messages = json::array();
    if (!request.value("only_local", false)) {
        limit = std::min<std::int64_t>(limit, world_.page_max);
        // Like TDLib with an empty cache, the first look at a chat's newest messages brings only the last
        // one.
        if (from_id == 0 && history_opened_.insert(chat->id).second) limit = 1;
        std::vector<const FakeMessage*> newest_first;
        for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it)
            newest_first.push_back(&*it);
        // _page has to write this somewhere, but the answer here has no field for it.
        bool more = false;
        for (const auto* m : _page(newest_first, from_id, offset, limit, &more))
            messages.push_back(_message(*chat, *m));
    }
    // The count is that of this page, unlike in _search, where it covers all matches.
    _answer(request, {{"@type", "messages"}, {"total_count", messages.size()}, {"messages", messages}});
}

// Filters the whole chat first and cuts the page afterwards, so offsets and the total count refer
// to matches, not to messages of the chat.
void FakeClient::_search(const json& request) {
    auto* chat = _chat_for_read(request, "search", std::nullopt);
    if (!chat) return;
    const auto from_id = _int(request, "from_message_id");
    const auto offset = _int(request, "offset");
    auto limit = _int(request, "limit");
    if (auto error = _page_arguments_error(offset, limit)) return _answer(request, error_object(400, *error));
    limit = std::min<std::int64_t>(limit, world_.page_max);
    const auto filter = _null_or(request, "filter").is_null() ? std::string("searchMessagesFilterEmpty")
                                                              : request["filter"].value("@type", "");
    const auto kind = _filter_kind(filter);
    if (!kind) return _answer(request, error_object(400, "The fake TDLib does not search with " + filter));
    const auto query = _ascii_lower(_text(request, "query"));
    std::vector<const FakeMessage*> matches;
    for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
        const auto& m = *it;
        // With a kind set, messages without media are dropped too.
        if (!kind->empty() && (!m.media || m.media->kind != *kind)) continue;
        if (!query.empty() && _ascii_lower(m.text).find(query) == std::string::npos) continue;
        matches.push_back(&m);
    }
    bool more = false;
    const auto page = _page(matches, from_id, offset, limit, &more);
    json messages = json::array();
    for (const auto* m : page) messages.push_back(_message(*chat, *m));
    // The oldest message of the page is the next starting point; as _page leaves out from_id
    // itself, nothing is repeated. For matches 9 7 4 and a limit of 2, the first page is 9 7 and
    // continues from 7, the second is 4 and reports 0 for the end.
    const std::int64_t next = more && !page.empty() ? to_tdlib_message_id(page.back()->id) : 0;
    _answer(request, {{"@type", "foundChatMessages"},
                      {"total_count", matches.size()},
                      {"messages", messages},
                      {"next_from_message_id", next}});
}

void FakeClient::_get_message(const json& request) {
    const auto message_id = _int(request, "message_id");
    // The shift turns the TDLib id into the small number faults are looked up by. The loop below
    // compares the full id, so low bits that do not belong still lead to a 404.
    auto* chat = _chat_for_read(request, "get_message", message_id >> MESSAGE_ID_SHIFT);
    if (!chat) return;
    for (const auto& m : chat->messages) {
        if (to_tdlib_message_id(m.id) == message_id) return _answer(request, _message(*chat, m));
    }
    _answer(request, error_object(404, "Not Found"));
}

void FakeClient::_get_messages(const json& request) {
    const auto ids = _null_or(request, "message_ids");
    if (!ids.is_array()) return _answer(request, error_object(400, "Parameter message_ids must be an array"));
    auto* chat = _find_chat(_int(request, "chat_id"));
    if (!chat) return _answer(request, error_object(400, "Chat not found"));
    // Faults for all ids are tried before anything is collected, so one hit replaces the entire
    // answer. An id that is not an integer is looked up as message 0.
    for (const auto& id : ids) {
        if (_fault(request, "get_message", chat->id, _as_int(id).value_or(0) >> MESSAGE_ID_SHIFT)) return;
    }
    if (!chat->error.empty()) return _answer(request, rpc_error(chat->error));
    json messages = json::array();
    for (const auto& id : ids) {
        // Stays null when no message matches, and is pushed all the same, so the answer lines up
        // with the requested ids one to one.
        json found;
        for (const auto& m : chat->messages) {
            if (to_tdlib_message_id(m.id) == _as_int(id)) found = _message(*chat, m);
        }
        messages.push_back(found);
    }
    _answer(request, {{"@type", "messages"}, {"total_count", messages.size()}, {"messages", messages}});
}

void FakeClient::_get_message_by_date(const json& request) {
    auto* chat = _chat_for_read(request, "history", std::nullopt);
    if (!chat) return;
    const auto date = _int(request, "date");
    for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
        // Walking from the newest end, the first message not later than the date wins: with dates
        // 100, 200 and 300, asking for 250 gives the one from 200.
        if (it->date <= date) return _answer(request, _message(*chat, *it));
    }
    _answer(request, error_object(404, "Not Found"));
}

// Reads what was appended to the inbox file since the last poll and adds each line to its chat.
// With deliver false the messages are stored without any updates being sent.
void FakeClient::_poll_inbox(bool deliver) {
    const auto path = database_directory_ / "fake-inbox.jsonl";
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A missing file and one that has not grown past the offset both mean there is nothing to do.
    if (error || size <= inbox_offset_) return;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(inbox_offset_));
    std::string chunk(static_cast<std::size_t>(size - inbox_offset_), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Drops the zero padding if fewer bytes came back than the size promised.
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t start = 0;
    // Only lines closed by a newline are taken; start ends up just behind the last of them.
    for (auto end = chunk.find('\n'); end != std::string::npos;
         start = end + 1, end = chunk.find('\n', start)) {
        auto line = json::parse(chunk.substr(start, end - start), nullptr, false);
        // The parser is told not to throw and returns a discarded value for bad input, which fails
        // this test. A skipped line still counts as consumed.
        if (!line.is_object()) continue;
        auto* chat = _find_chat(line.value("chat", std::int64_t{0}));
        if (!chat) continue;
        // Numbering continues from the last stored message, and an empty chat starts at 1.
        if (!line.contains("id")) line["id"] = chat->messages.empty() ? 1 : chat->messages.back().id + 1;
        if (!line.contains("date")) line["date"] = static_cast<std::int64_t>(std::time(nullptr));
        FakeMessage message;
        try {
            message = parse_message(line);
        } catch (const std::exception&) {
            continue;
        }
        if (message.media) message.file_id = files_->add(chat->id, message.id, *message.media);
        // Copied now because the message is moved from on the next line; the stored one is then
        // found again by this id.
        const auto id = message.id;
        if (!insert_message(*chat, std::move(message)) || !deliver) continue;
        for (const auto& m : chat->messages) {
            if (m.id != id) continue;
            const auto object = _message(*chat, m);
            _update({{"@type", "updateNewMessage"}, {"message", object}});
            _update({{"@type", "updateChatLastMessage"},
                     {"chat_id", chat->id},
                     {"last_message", _last_message(*chat)},
                     {"positions", json::array()}});
        }
    }
    // Moves past complete lines only. If 120 bytes were read and the last newline is at index 99,
    // the offset grows by 100 and the 20 bytes of the unfinished line are read again next time.
    inbox_offset_ += start;
}

}  // namespace corvane::fake_td
