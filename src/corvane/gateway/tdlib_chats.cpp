// TelegramClientGateway: the chat list, the manual video search, history and album titles in TDLib terms.
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/gateway/normalize.hpp"
#include "corvane/gateway/tdlib_gateway.hpp"
#include "corvane/record.hpp"
#include "corvane/selective.hpp"
#include "corvane/titles.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// TDLib's largest page for history and search.
constexpr int PAGE_LIMIT = 100;
// An upper bound for one getChats call, which list_groups makes without paging.
constexpr int CHAT_LIST_LIMIT = 100000;
constexpr std::int64_t ALBUM_NEIGHBOURS = 10;
// Every dialog of the account: archived chats live in a list of their own in TDLib.
constexpr std::array<const char*, 2> CHAT_LISTS{"chatListMain", "chatListArchive"};

// Unicode case folding gives "ÄB" and "äb" the same sort key, which byte-wise lowering would not.
// The key serves only for comparing; the title shown stays as it is.
std::string _folded(const std::string& title) {
    std::string folded;
    icu::UnicodeString::fromUTF8(title).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(folded);
    return folded;
}

// The view points into the given optional, so callers keep that in a local variable for as long as
// they use the result.
std::optional<std::string_view> _view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Null entries and messages without an id give 0, which the paging loops skip as not being a
// message.
std::int64_t _id_of(const json& message) {
    return message.is_object() ? message.value("id", std::int64_t{0}) : 0;
}

// only_local is false so that TDLib may ask the server for what it has not cached.
json _history_request(std::int64_t chat_id, std::int64_t from_message_id) {
    return _td("getChatHistory", "chat_id", chat_id, "from_message_id", from_message_id, "offset", 0, "limit",
               PAGE_LIMIT, "only_local", false);
}

// Older messages, newest first, page by page; TDLib may answer any page with fewer messages than asked.
class _OlderMessages final : public MessageSequence {
public:
    // Only stores its arguments; the chat check and the first request wait for next(), because a
    // constructor cannot await.
    _OlderMessages(TelegramClientGateway& gateway, std::int64_t chat_id, std::int64_t cursor)
        : gateway_(gateway), chat_id_(chat_id), cursor_(cursor) {}

    awaitable<std::optional<MessageInfo>> next() override {
        gateway_._require_client();
        try {
            while (buffer_.empty() && !ended_) co_await _fetch();
        } catch (...) {
            _rethrow_mapped(std::current_exception());
        }
        if (buffer_.empty()) co_return std::nullopt;
        // Taken out of the buffer before the await below, so the sequence has already moved on
        // when the album lookup suspends.
        MessageInfo message = std::move(buffer_.front());
        buffer_.pop_front();
        co_return co_await gateway_.resolve_collection(std::move(message));
    }

private:
    // Reads one page and moves the cursor to the lowest id seen. It may add nothing to the buffer
    // without being at the end, which is why next() calls it in a loop.
    awaitable<void> _fetch() {
        if (!chat_checked_) {
            co_await gateway_._ensure_chat(chat_id_);
            chat_checked_ = true;
        }
        const json page = co_await gateway_._call(_history_request(chat_id_, cursor_));
        // With cursor 0 there is no upper bound yet, so the largest value stands in and lets any
        // positive id through.
        std::int64_t lowest = cursor_ == 0 ? std::numeric_limits<std::int64_t>::max() : cursor_;
        for (const json& raw : page.value("messages", json::array())) {
            const std::int64_t id = _id_of(raw);
            // Keeps ids strictly falling. With cursor 500 and a page of 500, 480, 460, the
            // repeated 500 is skipped and the cursor ends at 460, so no message is handed out
            // twice.
            if (id <= 0 || id >= lowest) continue;
            lowest = id;
            // Messages not yet on the server are left out but have already lowered the cursor, so
            // a page made up only of them still brings the reading forward.
            if (_is_server_message(id)) buffer_.push_back(normalize_message(raw, chat_id_));
        }
        // An empty page, or one without anything older, is the start of the chat.
        if (lowest == std::numeric_limits<std::int64_t>::max() || lowest == cursor_)
            ended_ = true;
        else
            cursor_ = lowest;
    }

    // Held by reference, so the gateway must outlive the sequence.
    TelegramClientGateway& gateway_;
    std::int64_t chat_id_;
    std::int64_t cursor_;  // TDLib id; 0: from the newest message
    bool chat_checked_ = false;
    bool ended_ = false;
    std::deque<MessageInfo> buffer_;
};

// Newer messages, oldest first. TDLib's history reads reliably only downwards (a page going upwards may
// skip messages it has not cached yet), so the messages above `min_id` are gathered newest first, then
// handed out from the oldest.
class _NewerMessages final : public MessageSequence {
public:
    // The floor is converted to a TDLib id once, because _gather compares it with the raw ids in
    // the pages.
    _NewerMessages(TelegramClientGateway& gateway, std::int64_t chat_id, std::int64_t min_id)
        : gateway_(gateway), chat_id_(chat_id), floor_(_tdlib_message_id(min_id)) {}

    // The first call reads everything above the floor and may take many requests; later calls only
    // take from the list. Messages that arrive after the gathering are not part of the sequence.
    awaitable<std::optional<MessageInfo>> next() override {
        gateway_._require_client();
        if (!gathered_) {
            try {
                co_await _gather();
            } catch (...) {
                _rethrow_mapped(std::current_exception());
            }
            gathered_ = true;
        }
        if (newest_first_.empty()) co_return std::nullopt;
        // The list was filled newest first, so its back is the oldest: gathered as 30, 20, 10, the
        // messages come out as 10, 20, 30.
        MessageInfo message = std::move(newest_first_.back());
        newest_first_.pop_back();
        co_return co_await gateway_.resolve_collection(std::move(message));
    }

private:
    awaitable<void> _gather() {
        co_await gateway_._ensure_chat(chat_id_);
        std::int64_t cursor = 0;
        // Kept across pages, unlike in _OlderMessages, so an id repeated on a later page is
        // skipped as well.
        std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
        for (;;) {
            const json page = co_await gateway_._call(_history_request(chat_id_, cursor));
            bool reached_floor = false;
            for (const json& raw : page.value("messages", json::array())) {
                const std::int64_t id = _id_of(raw);
                if (id <= 0 || id >= lowest) continue;
                lowest = id;
                // The floor itself is excluded. With floor 20 and a page of 40, 30, 20, the first
                // two are kept and 20 ends the gathering. A lower id does the same, so the floor
                // message need not exist any more.
                if (id <= floor_) {
                    reached_floor = true;
                    break;
                }
                if (_is_server_message(id)) newest_first_.push_back(normalize_message(raw, chat_id_));
            }
            // Besides the floor, two cases end the loop: nothing was ever found, so lowest still
            // has its starting value, or the page held nothing older than the cursor. Without the
            // second, the start of the chat would be requested forever.
            if (reached_floor || lowest == std::numeric_limits<std::int64_t>::max() || lowest == cursor)
                co_return;
            cursor = lowest;
        }
    }

    TelegramClientGateway& gateway_;
    std::int64_t chat_id_;
    std::int64_t floor_;
    bool gathered_ = false;
    std::vector<MessageInfo> newest_first_;
};

// Album siblings inside a result set lend their one title to the untitled ones; no request is made.
void _fill_album_titles(std::vector<VideoSearchResult>& results) {
    // A set per album, so the same title on several siblings counts once, while two different ones
    // make the album ambiguous.
    std::map<std::int64_t, std::set<std::string>> album_titles;
    for (const auto& result : results) {
        const auto& m = result.message;
        if (m.grouped_id && m.collection_title && !m.collection_title->empty()) {
            album_titles[*m.grouped_id].insert(*m.collection_title);
        }
    }
    for (auto& result : results) {
        const auto& m = result.message;
        // A title that is present but empty is kept as it is; it was not counted in the first pass
        // either.
        if (m.collection_title || !m.grouped_id) continue;
        const auto titles = album_titles.find(*m.grouped_id);
        // Titles {"A"} are lent to the untitled siblings; with {"A", "B"} nothing shows which one
        // is the album's, so they stay untitled.
        if (titles != album_titles.end() && titles->second.size() == 1) {
            result.message = with(
                result.message, [&](MessageInfo& copy) { copy.collection_title = *titles->second.begin(); });
        }
    }
}

}  // namespace

// Each loadChats call loads a further part of the list and its answer is not needed; error 404 is
// the only normal way out of the inner loop. Other errors leave both loops.
awaitable<void> TelegramClientGateway::_load_all_chats() {
    for (const char* list : CHAT_LISTS) {
        for (;;) {
            try {
                co_await _call(_td("loadChats", "chat_list", _td(list), "limit", PAGE_LIMIT));
            } catch (const TdLibError& e) {
                if (e.code() == 404) break;  // every chat of this list is loaded
                throw;
            }
        }
    }
}

awaitable<void> TelegramClientGateway::_ensure_chat(std::int64_t chat_id) {
    // list_groups adds the groups it finds to this set too, so opening one of them later costs no
    // request here.
    if (known_chats_.contains(chat_id)) co_return;
    // TDLib reads a chat only once it knows it: from its own cache, or else from the loaded chat list.
    bool unknown = false;
    try {
        co_await _call(_td("getChat", "chat_id", chat_id));
    } catch (const TdLibError& e) {
        // Code 400 is taken to mean that TDLib does not know the chat; anything else, such as a
        // lost connection, goes to the caller. The handler only sets a flag because co_await is
        // not allowed inside a catch block.
        if (e.code() != 400) throw;
        unknown = true;
    }
    if (unknown) {
        co_await _load_all_chats();
        try {
            co_await _call(_td("getChat", "chat_id", chat_id));
        } catch (const TdLibError& e) {
            if (e.code() != 400) throw;
            unknown = true;
        }
    }
    if (unknown) throw GroupAccessError("无法访问该群组或频道");
    known_chats_.insert(chat_id);
}

awaitable<std::vector<GroupTarget>> TelegramClientGateway::list_groups() {
    _require_client();
    std::vector<GroupTarget> groups;
    try {
        // Comes before getChats, so that both lists are complete when their ids are read.
        co_await _load_all_chats();
        std::vector<std::int64_t> ids;
        for (const char* list : CHAT_LISTS) {
            const json chats =
                co_await _call(_td("getChats", "chat_list", _td(list), "limit", CHAT_LIST_LIMIT));
            for (const json& id : chats.value("chat_ids", json::array())) {
                // A chat may turn up in both lists, for instance when it is archived between the
                // two requests. The first occurrence is kept, which leaves main-list chats ahead
                // of archived ones.
                if (id.is_number_integer() &&
                    std::find(ids.begin(), ids.end(), id.get<std::int64_t>()) == ids.end()) {
                    ids.push_back(id.get<std::int64_t>());
                }
            }
        }
        for (const std::int64_t id : ids) {
            const json chat = co_await _call(_td("getChat", "chat_id", id));
            const std::string type = chat.value("type", json::object()).value("@type", "");
            // Private chats (users and bots alike) and secret chats are not groups.
            if (type != "chatTypeSupergroup" && type != "chatTypeBasicGroup") continue;
            groups.push_back(GroupTarget{chat.value("id", std::int64_t{0}), chat.value("title", ""), false});
            known_chats_.insert(groups.back().chat_id);
        }
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
    std::vector<std::pair<std::string, GroupTarget>> keyed;
    keyed.reserve(groups.size());
    // The key is computed before the pair is built, and std::move by itself moves nothing, so
    // _folded still reads the full title.
    for (auto& group : groups) keyed.emplace_back(_folded(group.title), std::move(group));
    // Stable, so groups whose folded titles are equal keep the order in which the lists gave them.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    groups.clear();
    for (auto& [key, group] : keyed) groups.push_back(std::move(group));
    co_return groups;
}

// Walks from newer to older videos and keeps those dated from `start` up to but not including
// `end`. It stops at the result limit, at the first message before `start`, after
// MAX_SEARCH_CANDIDATES messages, or when TDLib has no further page.
awaitable<std::vector<VideoSearchResult>> TelegramClientGateway::search_videos(std::int64_t chat_id,
                                                                               std::string keyword,
                                                                               std::optional<Instant> start,
                                                                               std::optional<Instant> end,
                                                                               std::int64_t result_limit) {
    _require_client();
    std::vector<VideoSearchResult> results;
    try {
        co_await _ensure_chat(chat_id);
        const std::string query(trim_blank(keyword));
        std::int64_t from = 0;
        int offset = 0;
        // A limit of zero or less gives an empty result, though the chat is still checked first.
        bool done = result_limit <= 0;
        if (!done && end) {
            // The search starts with the newest message sent before `end`: TDLib finds it by date, and a
            // search from it with offset −1 includes it.
            const auto seconds = std::chrono::floor<std::chrono::seconds>(end->time_since_epoch()).count();
            std::optional<json> anchor;
            try {
                anchor = co_await _call(_td("getChatMessageByDate", "chat_id", chat_id, "date", seconds));
            } catch (const TdLibError& e) {
                // 404 means there is no message that early, so the anchor stays empty and the
                // search ends below without a request.
                if (e.code() != 404) throw;
            }
            if (anchor && _id_of(*anchor) > 0) {
                from = _id_of(*anchor);
                offset = -1;
            } else {
                done = true;  // nothing was sent before `end`
            }
        }
        std::int64_t candidates = 0;
        while (!done) {
            const json page =
                co_await _call(_td("searchChatMessages", "chat_id", chat_id, "query", query, "sender_id",
                                   nullptr, "from_message_id", from, "offset", offset, "limit", PAGE_LIMIT,
                                   "filter", _td("searchMessagesFilterVideo")));
            const json messages = page.value("messages", json::array());
            if (messages.empty()) break;
            for (const json& raw : messages) {
                if (!_is_server_message(_id_of(raw))) continue;
                // Counted before the filters, so messages that are rejected also use up the budget
                // and a search with few matches still ends.
                ++candidates;
                MessageInfo message = normalize_message(raw, chat_id);
                // A message dated exactly `start` is kept. The break leaves only this page; `done`
                // is what ends the outer loop.
                if (start && message.date < *start) {
                    done = true;  // every further message is older
                    break;
                }
                // The anchor was found by whole seconds, so it can fall on `end` itself: for an
                // end of 12:00:00 it may be a message sent at 12:00:00, which is dropped here.
                if (!(end && message.date >= *end) && is_downloadable_video(message)) {
                    const auto text = _message_text(raw);
                    // The message is moved away first, so the duration and caption are read from
                    // the raw JSON instead.
                    results.push_back(VideoSearchResult{std::move(message), _video_duration(raw),
                                                        normalize_search_caption(_view(text))});
                    if (static_cast<std::int64_t>(results.size()) >= result_limit) done = true;
                }
                if (done || candidates >= MAX_SEARCH_CANDIDATES) {
                    done = true;
                    break;
                }
            }
            const std::int64_t next = page.value("next_from_message_id", std::int64_t{0});
            // The same position with offset 0 would fetch the same page again. After the anchor
            // page it is still allowed: from 500 with offset −1 and a next id of 500, the
            // following request uses offset 0 and so differs.
            if (next == 0 || (next == from && offset == 0)) break;
            from = next;
            offset = 0;
        }
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }

    // Done once the search is over, since an album's titled message may come after its untitled
    // siblings or on another page.
    _fill_album_titles(results);
    co_return results;
}

// Goes down one message at a time until it meets one that is on the server, and returns its server
// id, not TDLib's. A chat without such a message gives 0.
awaitable<std::int64_t> TelegramClientGateway::latest_message_id(std::int64_t chat_id) {
    _require_client();
    try {
        co_await _ensure_chat(chat_id);
        std::int64_t cursor = 0;
        for (;;) {
            const json page = co_await _call(_td("getChatHistory", "chat_id", chat_id, "from_message_id",
                                                 cursor, "offset", 0, "limit", 1, "only_local", false));
            const json messages = page.value("messages", json::array());
            std::int64_t lowest = cursor;
            for (const json& raw : messages) {
                const std::int64_t id = _id_of(raw);
                if (_is_server_message(id)) co_return _server_message_id(id);
                // Remembers how far down to go on: if the newest message is still being sent, its
                // id becomes the next cursor and the message below it is read.
                if (id > 0 && (lowest == 0 || id < lowest)) lowest = id;
            }
            // Only messages not yet on the server so far: look further down.
            if (messages.empty() || lowest == cursor) co_return 0;
            cursor = lowest;
        }
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
}

// No request is made here; a chat that cannot be accessed shows up at the first next().
std::unique_ptr<MessageSequence> TelegramClientGateway::iter_newer_messages(std::int64_t chat_id,
                                                                            std::int64_t min_id) {
    return std::make_unique<_NewerMessages>(*this, chat_id, min_id);
}

std::unique_ptr<MessageSequence> TelegramClientGateway::iter_older_messages(
    std::int64_t chat_id, std::optional<std::int64_t> offset_id) {
    // No offset, zero or a negative one starts at the newest message. A positive one is exclusive,
    // because _fetch accepts only ids below the cursor.
    const std::int64_t cursor = offset_id && *offset_id > 0 ? _tdlib_message_id(*offset_id) : 0;
    return std::make_unique<_OlderMessages>(*this, chat_id, cursor);
}

// Looks for the album's title among the neighbouring messages. The title is an extra: on a timeout
// or an error the message comes back unchanged, so one failed lookup does not break off a whole
// sequence.
awaitable<MessageInfo> TelegramClientGateway::resolve_collection(MessageInfo message) {
    if ((message.collection_title && !message.collection_title->empty()) || !message.grouped_id)
        co_return message;
    // Outside the try block, so that its error reaches the caller instead of being swallowed with
    // the lookup's failures.
    _require_client();
    std::exception_ptr failure;
    std::optional<std::string> title;
    try {
        json ids = json::array();
        // Server ids around the message, itself included: for 105 these are 95 to 115, for 5 they
        // are 1 to 15, as ids start at 1.
        for (std::int64_t id = std::max<std::int64_t>(1, message.message_id - ALBUM_NEIGHBOURS);
             id <= message.message_id + ALBUM_NEIGHBOURS; ++id) {
            ids.push_back(_tdlib_message_id(id));
        }
        asio::steady_timer deadline(co_await asio::this_coro::executor,
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(COLLECTION_LOOKUP_TIMEOUT)));
        // Whichever succeeds first cancels the other. Index 0 is the answer; index 1 means the
        // deadline passed, and the title stays unknown.
        auto outcome =
            co_await (_call(_td("getMessages", "chat_id", message.chat_id, "message_ids", std::move(ids))) ||
                      deadline.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) {
            std::set<std::string> titles;
            for (const json& raw : std::get<0>(outcome).value("messages", json::array())) {
                if (!raw.is_object()) continue;  // ids that do not exist come back as null
                const json album = raw.value("media_album_id", json());
                // TDLib writes 64-bit integers as JSON strings, so the album id normally arrives
                // as text; a plain number is accepted too. Without the field the result is 0, for
                // no album.
                const std::int64_t album_id = album.is_string()   ? std::stoll(album.get<std::string>())
                                              : album.is_number() ? album.get<std::int64_t>()
                                                                  : 0;
                // Neighbouring ids may belong to other albums or to none, and their titles must
                // not be used.
                if (album_id != *message.grouped_id) continue;
                const auto text = _message_text(raw);
                if (auto found = extract_title(_view(text)); found && !found->empty()) titles.insert(*found);
            }
            // The same rule as in _fill_album_titles: two different titles leave the album without
            // one.
            if (titles.size() == 1) title = *titles.begin();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation is the one failure passed on; swallowed, it would let a cancelled caller carry
    // on as if the lookup had merely found nothing.
    if (failure && _is_cancellation(failure)) std::rethrow_exception(failure);
    if (title) message.collection_title = title;
    co_return message;
}

}  // namespace corvane
