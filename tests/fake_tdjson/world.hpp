// The fake Telegram account, chats and rules that one fake TDLib client serves, read from fake-world.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::fake_td {

struct FakeMedia {
    std::string kind = "video";  // video | animation | video_note | document | photo
    std::string mime;
    std::string name;
    std::int64_t size = 0;
    double duration = 0;
    int seed = 0;
    int width = 1280;
    int height = 720;
};

struct FakeMessage {
    std::int64_t id = 0;    // server message id
    std::int64_t date = 0;  // unix seconds
    std::string text;
    std::int64_t album = 0;  // 0: not in an album
    std::optional<FakeMedia> media;
    int file_id = 0;  // assigned by the client that serves it
};

struct FakeChat {
    std::int64_t id = 0;
    std::string title;
    std::string type = "channel";       // channel | supergroup | basic_group | private | bot
    std::string error;                  // RPC error name returned for every read, or empty
    std::vector<FakeMessage> messages;  // ascending by id
};

struct FakeAccount {
    bool authorized = false;
    std::string phone;  // empty: any phone number is accepted
    std::string code = "12345";
    std::optional<std::string> password;
    std::string qr = "expire";  // accept | expire | password
    bool api_id_valid = true;
    double qr_expire_seconds = 30.0;
    double qr_accept_seconds = 0.5;
};

struct FakeFault {
    std::string on;  // download | history | search | get_message | chats | auth
    std::optional<std::int64_t> chat;
    std::optional<std::int64_t> message;
    std::string error;
    std::optional<int> code;
    int times = 1;  // <= 0: every time
};

struct FakeTransfer {
    std::optional<double> bytes_per_second;
    std::optional<std::int64_t> stall_after_bytes;
};

struct FakeWorld {
    FakeAccount account;
    std::vector<FakeChat> chats;
    FakeTransfer transfer;
    std::vector<FakeFault> faults;
    nlohmann::json faults_json = nlohmann::json::array();  // as written, to notice a changed fault list
    int page_max = 100;                                    // most messages one history or search page returns
};

// Missing file: an empty, logged-out world. Malformed content throws std::runtime_error.
FakeWorld load_world(const std::filesystem::path& file);

// One message of the world or of an inbox line (which also names its "chat").
FakeMessage parse_message(const nlohmann::json& value);

// "2024-05-01T12:00:00Z", "2024-05-01T20:00:00+08:00" or a number of unix seconds.
std::int64_t parse_date(const nlohmann::json& value);

// Adds a message to its chat keeping ids ascending; a message whose id exists already is ignored.
bool insert_message(FakeChat& chat, FakeMessage message);

}  // namespace corvane::fake_td
