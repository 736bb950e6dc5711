// Reading fake-world.json and inbox lines into the fake's records.
#include "world.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::fake_td {

namespace {

using nlohmann::json;

// An absent key and an explicit null both give the fallback. A value of the wrong JSON type is not
// replaced by it: get throws a json exception, which load_world rewraps.
template <typename T>
T _get_or(const json& object, const char* key, T fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    return it->get<T>();
}

// Every kind other than photo and document falls through to video/mp4, so animation, video_note
// and an unknown kind get it too.
std::string _default_mime(const std::string& kind) {
    if (kind == "photo") return "image/jpeg";
    if (kind == "document") return "application/octet-stream";
    return "video/mp4";
}

// The kind is read first because the defaults for the mime type and the dimensions depend on it.
FakeMedia _parse_media(const json& value, std::int64_t message_id) {
    FakeMedia media;
    media.kind = _get_or<std::string>(value, "kind", "video");
    media.mime = _get_or<std::string>(value, "mime", _default_mime(media.kind));
    media.name = _get_or<std::string>(value, "name", "");
    media.size = _get_or<std::int64_t>(value, "size", 1048576);
    media.duration = _get_or<double>(value, "duration", 0.0);
    // Without a seed, the message id picks one, so files of neighbouring messages differ: id 300
    // gives 300 % 251 = 49. The id was checked to be positive before this call, so the result
    // stays within 0..250.
    media.seed = _get_or<int>(value, "seed", static_cast<int>(message_id % 251));
    // Video notes default to a 384x384 square, the other kinds to 1280x720.
    media.width = _get_or<int>(value, "width", media.kind == "video_note" ? 384 : 1280);
    media.height = _get_or<int>(value, "height", media.kind == "video_note" ? 384 : 720);
    // Zero is allowed. This is not a json exception, so it leaves load_world without the
    // "fake-world.json: " prefix.
    if (media.size < 0) throw std::runtime_error("media size must not be negative");
    return media;
}

FakeChat _parse_chat(const json& value) {
    FakeChat chat;
    chat.id = value.at("id").get<std::int64_t>();
    chat.title = _get_or<std::string>(value, "title", "");
    chat.type = _get_or<std::string>(value, "type", "channel");
    chat.error = _get_or<std::string>(value, "error", "");
    // Going through insert_message lets the file list messages in any order. For a repeated id the
    // first entry stays and the later one is dropped silently.
    for (const auto& item : _get_or<json>(value, "messages", json::array())) {
        insert_message(chat, parse_message(item));
    }
    return chat;
}

// "on" and "error" are required and throw when absent. Chat, message and code stay unset when
// absent or null, which keeps "not given" distinct from a real 0.
FakeFault _parse_fault(const json& value) {
    FakeFault fault;
    fault.on = value.at("on").get<std::string>();
    if (auto it = value.find("chat"); it != value.end() && !it->is_null())
        fault.chat = it->get<std::int64_t>();
    if (auto it = value.find("message"); it != value.end() && !it->is_null()) {
        fault.message = it->get<std::int64_t>();
    }
    fault.error = value.at("error").get<std::string>();
    if (auto it = value.find("code"); it != value.end() && !it->is_null()) fault.code = it->get<int>();
    fault.times = _get_or<int>(value, "times", 1);
    return fault;
}

}  // namespace

std::int64_t parse_date(const json& value) {
    // A number is taken as unix seconds as it stands; a fractional one loses its fraction.
    if (value.is_number()) return value.get<std::int64_t>();
    if (!value.is_string()) throw std::runtime_error("message date must be a text or a number");
    const auto text = value.get<std::string>();
    std::tm parts{};
    int consumed = 0;
    // %n stores how many characters were read and does not count towards the 6. For
    // "2024-05-01T12:00:00Z" consumed is 19, so the rest is "Z".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6) {
        throw std::runtime_error("bad message date: " + text);
    }
    // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift them by the time zone of the machine.
    std::int64_t seconds = timegm(&parts);
    auto rest = text.substr(static_cast<std::size_t>(consumed));
    // Fractions of a second are dropped: ".250+08:00" leaves "+08:00". The search starts at 1 to
    // step over the dot.
    if (!rest.empty() && rest[0] == '.') {
        auto end = rest.find_first_not_of("0123456789", 1);
        rest = end == std::string::npos ? "" : rest.substr(end);
    }
    // A time without a zone counts as UTC.
    if (rest.empty() || rest == "Z") return seconds;
    int hours = 0;
    int minutes = 0;
    if ((rest[0] == '+' || rest[0] == '-') &&
        std::sscanf(rest.c_str() + 1, "%2d:%2d", &hours, &minutes) == 2) {
        // Local time is ahead of UTC for a plus sign, so the offset is subtracted: 20:00:00+08:00
        // minus 28800 seconds is 12:00:00Z. The colon is required; "+0800" yields one number and
        // ends in the throw below.
        const std::int64_t offset = hours * 3600 + minutes * 60;
        return rest[0] == '+' ? seconds - offset : seconds + offset;
    }
    throw std::runtime_error("bad message date: " + text);
}

FakeMessage parse_message(const json& value) {
    FakeMessage message;
    message.id = value.at("id").get<std::int64_t>();
    // Checked before the media is parsed, since the id seeds the default file content.
    if (message.id <= 0) throw std::runtime_error("message ids must be positive");
    message.date = value.contains("date") ? parse_date(value.at("date")) : 0;
    message.text = _get_or<std::string>(value, "text", "");
    message.album = _get_or<std::int64_t>(value, "album", 0);
    if (auto it = value.find("media"); it != value.end() && !it->is_null()) {
        message.media = _parse_media(*it, message.id);
    }
    return message;
}

bool insert_message(FakeChat& chat, FakeMessage message) {
    // lower_bound needs the ids already ascending and gives the first one not below the new id.
    // Adding 43 to 41, 45 lands before 45; adding 45 lands on the existing 45, which the next line
    // turns into false.
    auto at = std::lower_bound(chat.messages.begin(), chat.messages.end(), message.id,
                               [](const FakeMessage& m, std::int64_t id) { return m.id < id; });
    if (at != chat.messages.end() && at->id == message.id) return false;
    chat.messages.insert(at, std::move(message));
    return true;
}

FakeWorld load_world(const std::filesystem::path& file) {
    FakeWorld world;
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened is no error: the defaults of FakeWorld apply.
    if (!in) return world;
    std::stringstream text;
    text << in.rdbuf();
    json root;
    try {
        root = json::parse(text.str());
        if (auto it = root.find("account"); it != root.end() && !it->is_null()) {
            const auto& a = *it;
            world.account.authorized = _get_or<bool>(a, "authorized", false);
            world.account.phone = _get_or<std::string>(a, "phone", "");
            world.account.code = _get_or<std::string>(a, "code", "12345");
            // The password stays unset when absent or null, while an empty string would still
            // count as a password.
            if (auto p = a.find("password"); p != a.end() && !p->is_null()) {
                world.account.password = p->get<std::string>();
            }
            world.account.qr = _get_or<std::string>(a, "qr", "expire");
            world.account.api_id_valid = _get_or<bool>(a, "api_id_valid", true);
            world.account.qr_expire_seconds = _get_or<double>(a, "qr_expire_seconds", 30.0);
            world.account.qr_accept_seconds = _get_or<double>(a, "qr_accept_seconds", 0.5);
        }
        for (const auto& chat : _get_or<json>(root, "chats", json::array())) {
            world.chats.push_back(_parse_chat(chat));
        }
        if (auto it = root.find("transfer"); it != root.end() && !it->is_null()) {
            if (auto b = it->find("bytes_per_second"); b != it->end() && !b->is_null()) {
                world.transfer.bytes_per_second = b->get<double>();
            }
            if (auto s = it->find("stall_after_bytes"); s != it->end() && !s->is_null()) {
                world.transfer.stall_after_bytes = s->get<std::int64_t>();
            }
        }
        world.faults_json = _get_or<json>(root, "faults", json::array());
        for (const auto& fault : world.faults_json) world.faults.push_back(_parse_fault(fault));
        // Keeps a page between 1 and 100 messages: 0 becomes 1, and 500 becomes 100.
        world.page_max = std::clamp(_get_or<int>(root, "page_max", 100), 1, 100);
    } catch (const json::exception& error) {
        // Parse errors, missing required keys and wrong types all arrive here and leave as the one
        // exception type that callers have to handle.
        throw std::runtime_error(std::string("fake-world.json: ") + error.what());
    }
    return world;
}

}  // namespace corvane::fake_td
