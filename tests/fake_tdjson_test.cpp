// The fake TDLib JSON client, loaded through dlopen and driven at the JSON level as the adapter drives TDLib.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Supergroups and channels carry their id as -(1000000000000 + id), so this chat has the
// supergroup id 1234567890 that ChatListAndChatKinds expects.
constexpr std::int64_t CHANNEL = -1001234567890;
// 2 to the power of 20, the factor between a server message id and TDLib's: message 41 is 41 *
// 1048576 = 42991616 in requests and answers.
constexpr std::int64_t ID_SHIFT = 1048576;

// The four functions of the library, and everything it has sent so far.
class TdJson {
public:
    TdJson() {
        // CORVANE_BUILD_DIR must be a string literal defined by the build, as it is joined to the
        // path at compile time. RTLD_NOW makes unresolved symbols fail here and not at a later
        // call. Nothing calls dlclose, so the function pointers stay valid.
        handle_ = dlopen(CORVANE_BUILD_DIR "/tests/libtdjson-fake.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(dlerror());
        create_ = reinterpret_cast<int (*)()>(dlsym(handle_, "td_create_client_id"));
        send_ = reinterpret_cast<void (*)(int, const char*)>(dlsym(handle_, "td_send"));
        receive_ = reinterpret_cast<const char* (*)(double)>(dlsym(handle_, "td_receive"));
        execute_ = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle_, "td_execute"));
        // dlsym gives null for a missing name, so one check covers all four before a test can call
        // through a null pointer.
        if (!create_ || !send_ || !receive_ || !execute_) throw std::runtime_error("missing TDLib function");
    }
    // A copy would have its own received_ while draining the same library, so each object would
    // reach just one of the two.
    TdJson(const TdJson&) = delete;
    TdJson& operator=(const TdJson&) = delete;

    int create() { return create_(); }
    // The answer is parsed at once because TDLib promises the returned text only until the next
    // receive or execute call.
    json execute(const json& request) { return json::parse(execute_(request.dump().c_str())); }
    // Touches neither received_ nor next_extra_, which is why ConcurrentSendersGetEveryAnswerOnce
    // can call it from several threads. The dumped text lives until the call returns.
    void send(int client, const json& request) { send_(client, request.dump().c_str()); }

    // Sends a request and waits for the answer carrying its @extra.
    json request(int client, json request, std::chrono::milliseconds timeout = 5s) {
        // The counter is shared by all clients of this object, giving "x1", "x2" and so on. Tests
        // that set their own @extra use other prefixes, such as "stalled" or "t0-5".
        const auto extra = "x" + std::to_string(++next_extra_);
        request["@extra"] = extra;
        send(client, request);
        // Updates carry no @extra and compare as null here, so they are passed over but stay in
        // received_ for later waits. On a timeout the result is null, and a test sees that as a
        // missing "@type".
        return wait(
            client, [&](const json& m) { return m.value("@extra", json()) == extra; }, timeout);
    }

    // The first object of `client` (already received or arriving within `timeout`) that matches, consumed.
    json wait(int client, const std::function<bool(const json&)>& match,
              std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each call scans from the very first object, so something that arrived while another wait
        // was running is still found. Tests may therefore wait for answers and updates in either
        // order.
        for (std::size_t i = 0;; ++i) {
            while (i >= received_.size()) {
                const auto left =
                    std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                // The deadline matters only once the stored objects are used up, so a match that
                // was already received is returned even with no time left.
                if (left <= 0) return json();
                // Waits in slices of at most 0.1 seconds. A null means nothing arrived in that
                // slice, and the loop then checks the deadline again.
                if (const char* text = receive_(std::min(left, 0.1))) received_.push_back(json::parse(text));
            }
            // The reference is taken after the receiving loop because push_back may move the
            // elements. A match function must not receive anything itself for the same reason.
            auto& m = received_[i];
            if (m.value("@client_id", 0) == client && !m.value("@seen", false) && match(m)) {
                // Marked instead of erased, so that all() can still count the object. The mark is
                // stripped from the copy the caller gets.
                m["@seen"] = true;
                auto copy = m;
                copy.erase("@seen");
                return copy;
            }
        }
    }

    // Each update is consumed once, so waiting twice for the same state needs two such updates.
    // ExpiredQrTokenIsReplacedWithANewLink relies on this.
    json wait_state(int client, const std::string& state, std::chrono::milliseconds timeout = 5s) {
        return wait(
            client,
            [&](const json& m) {
                // The type is tested first because other objects have no authorization_state, and
                // indexing a const json with a missing key is not allowed.
                return m["@type"] == "updateAuthorizationState" && m["authorization_state"]["@type"] == state;
            },
            timeout);
    }

    // Everything `client` sent of this @type so far, consumed or not.
    std::vector<json> all(int client, const std::string& type) {
        while (const char* text = receive_(0)) received_.push_back(json::parse(text));
        // The loop above polls without waiting and stops at the first empty poll, so the result is
        // a snapshot of what had been sent by then.
        std::vector<json> out;
        for (const auto& m : received_)
            if (m.value("@client_id", 0) == client && m["@type"] == type) out.push_back(m);
        return out;
    }

private:
    void* handle_ = nullptr;
    int (*create_)() = nullptr;
    void (*send_)(int, const char*) = nullptr;
    const char* (*receive_)(double) = nullptr;
    const char* (*execute_)(const char*) = nullptr;
    // Objects of all clients in order of arrival. It grows and never shrinks, which keeps the
    // indices used in wait() stable.
    std::vector<json> received_;
    int next_extra_ = 0;
};

// Has to agree with the bytes the library generates. With seed 3 the first bytes are 3, 134 and
// 14, the last from (2 * 131 + 3) % 251. The pattern repeats every 251 bytes, which does not
// divide the power-of-two offsets used in the tests, so data written at a wrong offset shows up.
std::uint8_t expected_byte(std::int64_t i, int seed) {
    return static_cast<std::uint8_t>((i * 131 + seed) % 251);
}

// Binary mode keeps the bytes unchanged. A missing file gives an empty string, so it fails the
// caller's size or content check instead of throwing here.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TQ==", T is 19 and Q
// is 16, making the 12 bits 1232; 1232 >> 4 is 77, "M", and the 4 bits left are dropped.
std::string base64_decode(const std::string& text) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const auto at = ALPHABET.find(c);
        // Skips the "=" padding, and any other character outside the alphabet.
        if (at == std::string::npos) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // The mask removes bits that were already emitted and still sit above the current
            // byte. No more than 12 bits are pending at a time, so older ones may shift out of the
            // 32 without harm.
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// One message in the form parse_message reads. The duration 12.9 is deliberately not whole:
// HistoryPagesLikeTdlib expects it as 12. The name follows the id, as in "v41.mp4", which the
// download test looks for on disk.
json video(std::int64_t id, const std::string& text, std::int64_t size, int seed,
           const std::string& kind = "video") {
    return {{"id", id},
            {"date", "2024-05-01T12:00:00Z"},
            {"text", text},
            {"media",
             {{"kind", kind},
              {"mime", "video/mp4"},
              {"name", "v" + std::to_string(id) + ".mp4"},
              {"size", size},
              {"duration", 12.9},
              {"seed", seed}}}};
}

// The world most tests start from and then alter. Its first chat holds five messages, of which
// only 41 and 44 are plain videos. Message 41 is the one large file, 3000000 bytes, for partial
// downloads. Tests name these ids, sizes and seeds directly, so changing one here means changing
// their expectations.
json base_world() {
    json messages = json::array();
    messages.push_back(video(41, "《山河》第 3 集", 3000000, 3));
    // back() is message 41 only until the next push_back, so the album has to be set here.
    messages.back()["album"] = 7001;
    // No media makes this a text message. The +08:00 date puts it at midnight UTC, which checks
    // the offset arithmetic of parse_date.
    messages.push_back({{"id", 42}, {"date", "2024-05-02T08:00:00+08:00"}, {"text", "plain text"}});
    messages.push_back(video(43, "cat GIF", 1000, 4, "animation"));
    messages.push_back(video(44, "Trailer of SHANHE", 1000, 5));
    messages.push_back(video(45, "round", 1000, 6, "video_note"));
    // The chats cover each type once, plus a second channel whose error makes reads of its history
    // fail. The ones without "messages" are read as empty chats.
    return {
        {"account", {{"authorized", true}, {"phone", "+8613800000000"}, {"code", "12345"}}},
        {"chats",
         {{{"id", CHANNEL}, {"title", "纪录片频道"}, {"type", "channel"}, {"messages", messages}},
          {{"id", -1009876543210}, {"title", "beta"}, {"type", "supergroup"}, {"messages", json::array()}},
          {{"id", -4242}, {"title", "basic"}, {"type", "basic_group"}},
          {{"id", 555}, {"title", "friend"}, {"type", "private"}},
          {{"id", 777}, {"title", "helper bot"}, {"type", "bot"}},
          {{"id", -1000000000777},
           {"title", "closed"},
           {"type", "channel"},
           {"error", "CHANNEL_PRIVATE"},
           {"messages", {video(1, "x", 10, 1)}}}}}};
}

// Gives each test its own folder and its own TdJson. The "session" folder inside is where a test
// and the library meet: the test writes the world and inbox there, and the library leaves its
// request log and login state.
class FakeTdjsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter separates tests within one process, and the process id separates test
        // processes running side by side.
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("corvane-fake-tdjson-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Must exist before write_world, because an ofstream creates a file but no folders.
        std::filesystem::create_directories(database());
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path database() const { return root_ / "session"; }
    std::filesystem::path files() const { return root_ / "session" / "files"; }
    // Replaces the whole file, and the temporary stream closes at the end of the statement, so the
    // text is written out before the next request. Call it before start(), whose
    // setTdlibParameters tells the library which folder to read.
    void write_world(const json& world) { std::ofstream(database() / "fake-world.json") << world.dump(); }

    // The api_hash value is searched for in RequestLogHoldsEveryRequestWithoutSecrets, so both
    // have to change together.
    json parameters(int api_id = 12345) const {
        return {{"@type", "setTdlibParameters"},
                {"database_directory", database().string()},
                {"files_directory", files().string()},
                {"use_file_database", true},
                {"use_chat_info_database", true},
                {"use_message_database", true},
                {"use_secret_chats", false},
                {"api_id", api_id},
                {"api_hash", "0123456789abcdef"},
                {"system_language_code", "zh-CN"},
                {"device_model", "test"},
                {"system_version", "test"},
                {"application_version", "0.1"},
                {"use_test_dc", false}};
    }

    // A started instance with the world read; `ready` waits for authorizationStateReady.
    int start(bool ready = true) {
        // EXPECT is used here because ASSERT returns without a value, which a function returning
        // int cannot do.
        const int client = td_.create();
        EXPECT_EQ(td_.request(client, parameters())["@type"], "ok");
        if (ready) {
            EXPECT_FALSE(td_.wait_state(client, "authorizationStateReady").is_null());
        }
        return client;
    }

    // Turns TDLib ids back into server ids while keeping their order, so expectations can be
    // written as 45, 44.
    std::vector<std::int64_t> ids(const json& messages) {
        std::vector<std::int64_t> out;
        for (const auto& m : messages) out.push_back(m["id"].get<std::int64_t>() / ID_SHIFT);
        return out;
    }

    TdJson td_;
    std::filesystem::path root_;
};

TEST_F(FakeTdjsonTest, ExecuteAnswersVersionAndLogSettingsSynchronously) {
    // No client exists at this point: execute works without one. The numeric @extra checks that it
    // comes back as given and not as text.
    const auto version = td_.execute({{"@type", "getOption"}, {"name", "version"}, {"@extra", 7}});
    EXPECT_EQ(version["@type"], "optionValueString");
    // rfind with position 0 tests for a prefix, so every 1.8.x version passes.
    EXPECT_EQ(version["value"].get<std::string>().rfind("1.8.", 0), 0u);
    EXPECT_EQ(version["@extra"], 7);
    EXPECT_EQ(td_.execute({{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", 1}})["@type"], "ok");
    EXPECT_EQ(
        td_.execute({{"@type", "setLogStream"}, {"log_stream", {{"@type", "logStreamEmpty"}}}})["@type"],
        "ok");
    // A request that needs a client is refused when sent through execute.
    EXPECT_EQ(td_.execute({{"@type", "getChats"}})["code"], 400);
}

TEST_F(FakeTdjsonTest, RequestsNeedParametersThenAuthorization) {
    json world = base_world();
    world["account"]["authorized"] = false;
    write_world(world);
    const int client = td_.create();
    // As in TDLib, an instance starts with its first request.
    EXPECT_EQ(td_.request(client, {{"@type", "getAuthorizationState"}})["@type"],
              "authorizationStateWaitTdlibParameters");
    // The same state also arrives as an update, apart from the direct answer above.
    EXPECT_FALSE(td_.wait_state(client, "authorizationStateWaitTdlibParameters").is_null());
    // The error code tells the stages apart: 400 before the parameters are set, 401 once they are
    // set but nobody is logged in.
    const auto early = td_.request(client, {{"@type", "getChats"}, {"limit", 10}});
    EXPECT_EQ(early["code"], 400);
    // Errors name their client as well; without that, request() could not match them.
    EXPECT_EQ(early["@client_id"], client);
    ASSERT_EQ(td_.request(client, parameters())["@type"], "ok");
    EXPECT_FALSE(td_.wait_state(client, "authorizationStateWaitPhoneNumber").is_null());
    const auto unauthorized = td_.request(client, {{"@type", "getChats"}, {"limit", 10}});
    EXPECT_EQ(unauthorized["code"], 401);
    EXPECT_EQ(unauthorized["message"], "Unauthorized");
}

TEST_F(FakeTdjsonTest, WrongApiIdFailsSetTdlibParameters) {
    json world = base_world();
    world["account"]["api_id_valid"] = false;
    write_world(world);
    const int client = td_.create();
    // Calls request directly, because start() expects "ok" from setTdlibParameters.
    const auto answer = td_.request(client, parameters());
    EXPECT_EQ(answer["@type"], "error");
    EXPECT_EQ(answer["code"], 400);
    EXPECT_EQ(answer["message"], "API_ID_INVALID");
    EXPECT_EQ(td_.request(td_.create(), parameters(0))["code"], 400);
}

TEST_F(FakeTdjsonTest, PhoneLoginWithPasswordPersistsUntilLogOut) {
    json world = base_world();
    world["account"]["authorized"] = false;
    world["account"]["password"] = "secret";
    write_world(world);
    // start(false) because the world begins logged out, so waiting for the ready state would time
    // out.
    int client = start(false);
    EXPECT_FALSE(td_.wait_state(client, "authorizationStateWaitPhoneNumber").is_null());
    // A refused number leaves the state as it was, so the next request can try again. The code and
    // the password below follow the same pattern.
    EXPECT_EQ(td_.request(client, {{"@type", "setAuthenticationPhoneNumber"},
                                   {"phone_number", "+8613900000000"}})["message"],
              "PHONE_NUMBER_INVALID");
    // Spaces do not matter: this matches the "+8613800000000" of the world.
    ASSERT_EQ(td_.request(client, {{"@type", "setAuthenticationPhoneNumber"},
                                   {"phone_number", "+86 138 0000 0000"}})["@type"],
              "ok");
    const auto wait_code = td_.wait_state(client, "authorizationStateWaitCode");
    // The length comes from the code itself, "12345".
    EXPECT_EQ(wait_code["authorization_state"]["code_info"]["type"]["length"], 5);
    EXPECT_EQ(td_.request(client, {{"@type", "checkAuthenticationCode"}, {"code", "00000"}})["message"],
              "PHONE_CODE_INVALID");
    // A correct code is not enough here, since the account has a password; the next state asks for
    // it.
    ASSERT_EQ(td_.request(client, {{"@type", "checkAuthenticationCode"}, {"code", "12345"}})["@type"], "ok");
    EXPECT_FALSE(td_.wait_state(client, "authorizationStateWaitPassword").is_null());
    const auto wrong = td_.request(client, {{"@type", "checkAuthenticationPassword"}, {"password", "nope"}});
    EXPECT_EQ(wrong["code"], 400);
    EXPECT_EQ(wrong["message"], "PASSWORD_HASH_INVALID");
    ASSERT_EQ(
        td_.request(client, {{"@type", "checkAuthenticationPassword"}, {"password", "secret"}})["@type"],
        "ok");
    EXPECT_FALSE(td_.wait_state(client, "authorizationStateReady").is_null());

    // The login lives in the session folder: a new instance starts logged in, until it logs out.
    ASSERT_EQ(td_.request(client, {{"@type", "close"}})["@type"], "ok");
    EXPECT_FALSE(td_.wait_state(client, "authorizationStateClosed").is_null());
    // A closed instance stays closed and refuses even the state query, so going on takes a new
    // client.
    EXPECT_EQ(td_.request(client, {{"@type", "getAuthorizationState"}})["message"], "Request aborted");
    // The world file still says "authorized": false, so reaching the ready state shows that the
    // stored login was used.
    client = start(true);
    // Logging out ends in the closed state too, but it also drops the stored login: the next
    // instance asks for a phone number again.
    ASSERT_EQ(td_.request(client, {{"@type", "logOut"}})["@type"], "ok");
    EXPECT_FALSE(td_.wait_state(client, "authorizationStateClosed").is_null());
    client = start(false);
    EXPECT_FALSE(td_.wait_state(client, "authorizationStateWaitPhoneNumber").is_null());
    td_.request(client, {{"@type", "close"}});
    // A world rewritten with another login state wins over what earlier instances left behind.
    world["account"]["authorized"] = true;
    write_world(world);
    // The check is inside start(), which expects the ready state.
    start(true);
}

TEST_F(FakeTdjsonTest, QrLoginOutcomes) {
    struct Case {
        const char* qr;
        const char* password;
        const char* after_link;
    };
    // "accept" leads straight to the ready state only without a password. With one, "accept" and
    // "password" end up in the same state.
    for (const Case c : {Case{"accept", nullptr, "authorizationStateReady"},
                         Case{"password", "secret", "authorizationStateWaitPassword"},
                         Case{"accept", "secret", "authorizationStateWaitPassword"}}) {
        SCOPED_TRACE(std::string(c.qr) + (c.password ? " with password" : ""));
        json world = base_world();
        world["account"]["authorized"] = false;
        world["account"]["qr"] = c.qr;
        // Shortens the default of 0.5 seconds to keep the three rounds quick.
        world["account"]["qr_accept_seconds"] = 0.05;
        // json() is null, which load_world reads as an account without a password.
        world["account"]["password"] = c.password ? json(c.password) : json();
        write_world(world);
        // All rounds share one folder. Without this, the login of the round before could carry
        // over and the QR state would not be reached.
        std::filesystem::remove(database() / "fake-session.json");
        const int client = start(false);
        ASSERT_EQ(td_.request(client, {{"@type", "requestQrCodeAuthentication"},
                                       {"other_user_ids", json::array()}})["@type"],
                  "ok");
        const auto link = td_.wait_state(client, "authorizationStateWaitOtherDeviceConfirmation");
        // The token after this prefix is left open; only the form of the link is checked.
        EXPECT_EQ(link["authorization_state"]["link"].get<std::string>().rfind("tg://login?token=", 0), 0u);
        EXPECT_FALSE(td_.wait_state(client, c.after_link).is_null());
        if (c.password) {
            EXPECT_EQ(td_.request(client, {{"@type", "checkAuthenticationPassword"},
                                           {"password", c.password}})["@type"],
                      "ok");
            EXPECT_FALSE(td_.wait_state(client, "authorizationStateReady").is_null());
        }
        td_.request(client, {{"@type", "close"}});
    }
}

TEST_F(FakeTdjsonTest, ExpiredQrTokenIsReplacedWithANewLink) {
    json world = base_world();
    world["account"]["authorized"] = false;
    world["account"]["qr"] = "expire";
    // Lets the first token run out well within the 5 seconds that wait() allows.
    world["account"]["qr_expire_seconds"] = 0.1;
    write_world(world);
    const int client = start(false);
    td_.request(client, {{"@type", "requestQrCodeAuthentication"}, {"other_user_ids", json::array()}});
    const auto first = td_.wait_state(client, "authorizationStateWaitOtherDeviceConfirmation");
    // The first update is already consumed, so this one can only match the replacement.
    const auto second = td_.wait_state(client, "authorizationStateWaitOtherDeviceConfirmation");
    ASSERT_FALSE(second.is_null());
    EXPECT_NE(first["authorization_state"]["link"], second["authorization_state"]["link"]);
    // The client still waits for the confirmation, and a second request in that state is refused.
    EXPECT_EQ(td_.request(client, {{"@type", "requestQrCodeAuthentication"},
                                   {"other_user_ids", json::array()}})["message"],
              "Call to requestQrCodeAuthentication unexpected");
    // The refused request must not have moved the client out of its state.
    EXPECT_EQ(td_.request(client, {{"@type", "getAuthorizationState"}})["@type"],
              "authorizationStateWaitOtherDeviceConfirmation");
}

TEST_F(FakeTdjsonTest, ChatListAndChatKinds) {
    write_world(base_world());
    const int client = start();
    int loads = 0;
    // With a limit of 4 and six chats, the first call loads 4 and the second 2, and the third
    // answers 404 because nothing is left. The break skips the increment, so loads ends at 2.
    for (;; ++loads) {
        const auto answer = td_.request(
            client, {{"@type", "loadChats"}, {"chat_list", {{"@type", "chatListMain"}}}, {"limit", 4}});
        if (answer["@type"] == "error") {
            EXPECT_EQ(answer["code"], 404);
            break;
        }
        // Ends the loop with a failure if the 404 never comes.
        ASSERT_LT(loads, 5);
    }
    EXPECT_EQ(loads, 2);
    // One update per chat: a chat must not be announced again by the second load.
    EXPECT_EQ(td_.all(client, "updateNewChat").size(), 6u);
    const auto chats = td_.request(
        client, {{"@type", "getChats"}, {"chat_list", {{"@type", "chatListMain"}}}, {"limit", 100}});
    EXPECT_EQ(chats["total_count"], 6);
    // The first chat of the world file is also the first of the list.
    EXPECT_EQ(chats["chat_ids"][0], CHANNEL);

    const auto channel = td_.request(client, {{"@type", "getChat"}, {"chat_id", CHANNEL}});
    EXPECT_EQ(channel["title"], "纪录片频道");
    // The supergroup id is the chat id without its sign and the leading 100. The next chat differs
    // only in is_channel.
    EXPECT_EQ(channel["type"],
              json({{"@type", "chatTypeSupergroup"}, {"supergroup_id", 1234567890}, {"is_channel", true}}));
    EXPECT_EQ(td_.request(client, {{"@type", "getChat"}, {"chat_id", -1009876543210}})["type"]["is_channel"],
              false);
    // A basic group's id is the chat id with the sign turned: -4242 becomes 4242.
    EXPECT_EQ(td_.request(client, {{"@type", "getChat"}, {"chat_id", -4242}})["type"],
              json({{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 4242}}));
    // A bot chat looks like any private chat; only the user object tells a bot from a person.
    const auto bot_chat = td_.request(client, {{"@type", "getChat"}, {"chat_id", 777}});
    EXPECT_EQ(bot_chat["type"]["@type"], "chatTypePrivate");
    EXPECT_EQ(td_.request(client, {{"@type", "getUser"}, {"user_id", 777}})["type"]["@type"], "userTypeBot");
    EXPECT_EQ(td_.request(client, {{"@type", "getUser"}, {"user_id", 555}})["type"]["@type"],
              "userTypeRegular");
    EXPECT_EQ(td_.request(client, {{"@type", "getChat"}, {"chat_id", -1}})["message"], "Chat not found");
    // TDLib reads 64-bit integers from numbers and from decimal strings; other JSON types are refused.
    EXPECT_EQ(td_.request(client, {{"@type", "getChat"}, {"chat_id", std::to_string(CHANNEL)}})["id"],
              CHANNEL);
    EXPECT_EQ(
        td_.request(
            client,
            {{"@type", "getChatHistory"}, {"chat_id", CHANNEL}, {"limit", 1}, {"only_local", "no"}})["code"],
        400);
}

TEST_F(FakeTdjsonTest, HistoryPagesLikeTdlib) {
    json world = base_world();
    // Far below the limit of 100 used in the calls, so the lengths of the answers show the cap at
    // work.
    world["page_max"] = 2;
    write_world(world);
    const int client = start();
    auto history = [&](std::int64_t from, std::int64_t offset, std::int64_t limit) {
        return td_.request(client, {{"@type", "getChatHistory"},
                                    {"chat_id", CHANNEL},
                                    {"from_message_id", from},
                                    {"offset", offset},
                                    {"limit", limit},
                                    {"only_local", false}});
    };
    // The first look at the newest messages brings one; later pages are capped by page_max.
    EXPECT_EQ(ids(history(0, 0, 100)["messages"]), std::vector<std::int64_t>({45}));
    // The identical call now gives a full page, so a caller must not take one short page as the
    // end of the history.
    EXPECT_EQ(ids(history(0, 0, 100)["messages"]), std::vector<std::int64_t>({45, 44}));
    // With offset 0 the starting message is left out: from 44 the page is 43, 42. Passing the last
    // id received therefore continues without a repeat.
    EXPECT_EQ(ids(history(44 * ID_SHIFT, 0, 100)["messages"]), std::vector<std::int64_t>({43, 42}));
    // Offset -1 moves the window one message towards the newer side, so 42 itself is included.
    EXPECT_EQ(ids(history(42 * ID_SHIFT, -1, 2)["messages"]), std::vector<std::int64_t>({42, 41}));
    // Message 41 is the oldest, and an empty page marks the end.
    EXPECT_TRUE(history(41 * ID_SHIFT, 0, 100)["messages"].empty());
    // A server id passed where TDLib's id belongs finds nothing: the conversion is the caller's job.
    EXPECT_TRUE(history(44, 0, 100)["messages"].empty());
    // A positive offset is refused. A negative one must stay above -limit: -1 with limit 2 worked,
    // while -5 with limit 5 fails.
    EXPECT_EQ(history(0, 1, 10)["code"], 400);
    EXPECT_EQ(history(0, -5, 5)["code"], 400);

    const auto message =
        td_.request(client, {{"@type", "getMessage"}, {"chat_id", CHANNEL}, {"message_id", 41 * ID_SHIFT}});
    EXPECT_EQ(message["chat_id"], CHANNEL);
    // 2024-05-01T12:00:00Z in unix seconds.
    EXPECT_EQ(message["date"], 1714564800);
    // A decimal string, as TDLib's JSON writes such 64-bit values; "0" further down stands for no
    // album.
    EXPECT_EQ(message["media_album_id"], "7001");
    const auto& content = message["content"];
    EXPECT_EQ(content["@type"], "messageVideo");
    EXPECT_EQ(content["caption"]["text"], "《山河》第 3 集");
    // The 12.9 seconds of the world arrive as a whole number, cut and not rounded.
    EXPECT_EQ(content["video"]["duration"], 12);
    EXPECT_EQ(content["video"]["file_name"], "v41.mp4");
    EXPECT_EQ(content["video"]["mime_type"], "video/mp4");
    EXPECT_EQ(content["video"]["video"]["size"], 3000000);
    EXPECT_EQ(content["video"]["video"]["local"]["is_downloading_completed"], false);
    const auto text =
        td_.request(client, {{"@type", "getMessage"}, {"chat_id", CHANNEL}, {"message_id", 42 * ID_SHIFT}});
    // 08:00 at +08:00 is 2024-05-02T00:00:00Z, twelve hours or 43200 seconds after message 41.
    EXPECT_EQ(text["date"], 1714608000);
    EXPECT_EQ(text["content"]["@type"], "messageText");
    EXPECT_EQ(text["media_album_id"], "0");
    const auto missing =
        td_.request(client, {{"@type", "getMessage"}, {"chat_id", CHANNEL}, {"message_id", 46 * ID_SHIFT}});
    EXPECT_EQ(missing["code"], 404);
    const auto several = td_.request(
        client,
        {{"@type", "getMessages"}, {"chat_id", CHANNEL}, {"message_ids", {41 * ID_SHIFT, 46 * ID_SHIFT}}});
    // The answer keeps the order and length of the request, with null in the place of a message
    // that does not exist, so callers can match by position.
    EXPECT_EQ(several["messages"][0]["id"], 41 * ID_SHIFT);
    EXPECT_TRUE(several["messages"][1].is_null());
}

TEST_F(FakeTdjsonTest, SearchKeepsVideosAndPages) {
    json world = base_world();
    // One message per page, so the two videos need two pages.
    world["page_max"] = 1;
    write_world(world);
    const int client = start();
    auto search = [&](const std::string& query, std::int64_t from) {
        return td_.request(client, {{"@type", "searchChatMessages"},
                                    {"chat_id", CHANNEL},
                                    {"query", query},
                                    {"sender_id", nullptr},
                                    {"from_message_id", from},
                                    {"offset", 0},
                                    {"limit", 100},
                                    {"filter", {{"@type", "searchMessagesFilterVideo"}}}});
    };
    auto first = search("", 0);
    EXPECT_EQ(first["@type"], "foundChatMessages");
    EXPECT_EQ(first["total_count"], 2);  // the animation and the video note are not videos
    EXPECT_EQ(ids(first["messages"]), std::vector<std::int64_t>({44}));
    // The id of the last message on the page. Passed back as from_message_id it is left out, so
    // the next page starts below it.
    EXPECT_EQ(first["next_from_message_id"], 44 * ID_SHIFT);
    auto second = search("", first["next_from_message_id"]);
    EXPECT_EQ(ids(second["messages"]), std::vector<std::int64_t>({41}));
    // Zero says that no further page exists. A caller has to stop here, because 0 as a starting
    // point means the newest message again.
    EXPECT_EQ(second["next_from_message_id"], 0);
    // The caption reads "Trailer of SHANHE", so Latin letters match in either case and within the
    // text.
    EXPECT_EQ(ids(search("shanhe", 0)["messages"]), std::vector<std::int64_t>({44}));
    EXPECT_EQ(ids(search("山河", 0)["messages"]), std::vector<std::int64_t>({41}));
    EXPECT_TRUE(search("nothing like it", 0)["messages"].empty());
}

TEST_F(FakeTdjsonTest, DownloadWritesGeneratedBytesIntoTheFilesDirectory) {
    write_world(base_world());
    const int client = start();
    const int file_id =
        td_.request(client, {{"@type", "getMessage"},
                             {"chat_id", CHANNEL},
                             {"message_id", 41 * ID_SHIFT}})["content"]["video"]["video"]["id"];
    // synchronous makes the answer wait until the requested part is there, so the file can be
    // checked right after it.
    auto download = [&](std::int64_t offset, std::int64_t limit) {
        return td_.request(client, {{"@type", "downloadFile"},
                                    {"file_id", file_id},
                                    {"priority", 1},
                                    {"offset", offset},
                                    {"limit", limit},
                                    {"synchronous", true}});
    };
    // Starts 1 MiB into the file and asks for 512 KiB, leaving the beginning missing.
    const auto part = download(1048576, 524288);
    ASSERT_EQ(part["@type"], "file");
    EXPECT_EQ(part["local"]["download_offset"], 1048576);
    EXPECT_EQ(part["local"]["downloaded_prefix_size"], 524288);
    EXPECT_EQ(part["local"]["is_downloading_completed"], false);
    const std::filesystem::path partial = part["local"]["path"].get<std::string>();
    // An unfinished file lies in a subfolder of the files directory, hence two parents up.
    EXPECT_EQ(partial.parent_path().parent_path(), files());
    const auto bytes = read_file(partial);
    // Bytes stand at their real offsets even though the start is missing, so the file reaches at
    // least 1572864 bytes.
    ASSERT_GE(bytes.size(), 1048576u + 524288u);
    // The first two bytes of the part and its last one.
    for (std::int64_t i :
         {std::int64_t{1048576}, std::int64_t{1048576 + 1}, std::int64_t{1048576 + 524287}}) {
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]), expected_byte(i, 3)) << i;
    }
    // Reads bytes 1048676 to 1048975, inside the downloaded part but off its start, so an offset
    // counted from the part instead of the file would show.
    const auto chunk = td_.request(
        client, {{"@type", "readFilePart"}, {"file_id", file_id}, {"offset", 1048576 + 100}, {"count", 300}});
    ASSERT_EQ(chunk["@type"], "data");
    const auto decoded = base64_decode(chunk["data"]);
    ASSERT_EQ(decoded.size(), 300u);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        ASSERT_EQ(static_cast<std::uint8_t>(decoded[i]),
                  expected_byte(1048576 + 100 + static_cast<std::int64_t>(i), 3));
    }
    // The start has not been downloaded yet, so reading it is an error and not a run of zeros.
    EXPECT_EQ(
        td_.request(client,
                    {{"@type", "readFilePart"}, {"file_id", file_id}, {"offset", 0}, {"count", 10}})["code"],
        400);

    // Without a limit TDLib goes on past the end with the missing start, until the whole file is there.
    const auto whole = download(2097152, 0);
    ASSERT_EQ(whole["local"]["is_downloading_completed"], true);
    const std::filesystem::path done = whole["local"]["path"].get<std::string>();
    // A finished file moves to a folder for its kind under its own name. The path from the partial
    // answer must not be reused.
    EXPECT_EQ(done, files() / "videos" / "v41.mp4");
    const auto content = read_file(done);
    ASSERT_EQ(content.size(), 3000000u);
    // Every byte is compared because the file was put together from several ranges, and a mistake
    // would sit where they join.
    for (std::size_t i = 0; i < content.size(); ++i) {
        ASSERT_EQ(static_cast<std::uint8_t>(content[i]), expected_byte(static_cast<std::int64_t>(i), 3)) << i;
    }
    EXPECT_FALSE(td_.all(client, "updateFile").empty());
    EXPECT_EQ(td_.request(client, {{"@type", "deleteFile"}, {"file_id", file_id}})["@type"], "ok");
    EXPECT_FALSE(std::filesystem::exists(done));
    // Deleting removes the data but not the file's entry: the id still resolves, with nothing
    // downloaded.
    EXPECT_EQ(td_.request(client, {{"@type", "getFile"}, {"file_id", file_id}})["local"]["downloaded_size"],
              0);
    // Priority 0 is refused.
    EXPECT_EQ(td_.request(client, {{"@type", "downloadFile"}, {"file_id", file_id}, {"priority", 0}})["code"],
              400);
}

TEST_F(FakeTdjsonTest, StalledDownloadStaysActiveUntilCancelled) {
    json world = base_world();
    // The file stalls after 64 KiB, which takes about 16 milliseconds at 4 MiB per second.
    world["transfer"] = {{"bytes_per_second", 4194304}, {"stall_after_bytes", 65536}};
    write_world(world);
    const int client = start();
    const auto file = td_.request(client, {{"@type", "getMessage"},
                                           {"chat_id", CHANNEL},
                                           {"message_id", 41 * ID_SHIFT}})["content"]["video"]["video"];
    const int file_id = file["id"];
    // Sent without waiting, because the answer to this synchronous download is held back while it
    // stalls. The fixed @extra lets the test pick it up later.
    td_.send(client, {{"@type", "downloadFile"},
                      {"file_id", file_id},
                      {"priority", 1},
                      {"offset", 0},
                      {"limit", 524288},
                      {"synchronous", true},
                      {"@extra", "stalled"}});
    // Seeing exactly 65536 bytes shows that the stall point is reached, so the cancel below hits a
    // download that is standing still.
    const auto stalled = td_.wait(client, [](const json& m) {
        return m["@type"] == "updateFile" && m["file"]["local"]["downloaded_size"] == 65536;
    });
    ASSERT_FALSE(stalled.is_null());
    EXPECT_EQ(stalled["file"]["local"]["is_downloading_active"], true);
    // Throttled: the bytes came in several steps.
    EXPECT_GT(td_.all(client, "updateFile").size(), 2u);
    EXPECT_EQ(td_.request(client, {{"@type", "cancelDownloadFile"},
                                   {"file_id", file_id},
                                   {"only_if_pending", false}})["@type"],
              "ok");
    // Cancelling releases the held answer, now as an error. It belongs to the download request;
    // the cancel itself was answered with "ok".
    const auto answer =
        td_.wait(client, [](const json& m) { return m.value("@extra", json()) == "stalled"; });
    EXPECT_EQ(answer["code"], 400);
    EXPECT_EQ(answer["message"], "File download has failed or was canceled");
}

TEST_F(FakeTdjsonTest, InboxLinesBecomeNewMessages) {
    write_world(base_world());
    // Written before the client starts, to check that old lines do not come back as updates.
    std::ofstream(database() / "fake-inbox.jsonl")
        << json({{"chat", CHANNEL}, {"id", 50}, {"text", "before"}}).dump() << "\n";
    const int client = start();
    {
        // Append mode keeps the first line. The block closes the stream, so the text is written
        // out before the wait begins.
        std::ofstream inbox(database() / "fake-inbox.jsonl", std::ios::app);
        // One complete line for message 51, then the beginning of a line for 52 that breaks off
        // inside its text and has no newline.
        inbox << json({{"chat", CHANNEL},
                       {"id", 51},
                       {"date", 1714608000},
                       {"text", "《新片》"},
                       {"media", {{"kind", "video"}, {"size", 2048}}}})
                     .dump()
              << "\n"
              << R"({"chat": )" << CHANNEL << R"(, "id": 52, "text": "half)";
    }
    const auto update = td_.wait(client, [](const json& m) { return m["@type"] == "updateNewMessage"; });
    ASSERT_FALSE(update.is_null());
    // 51 and not 50: the line from before the start produced no update.
    EXPECT_EQ(update["message"]["id"], 51 * ID_SHIFT);
    EXPECT_EQ(update["message"]["chat_id"], CHANNEL);
    EXPECT_EQ(update["message"]["content"]["video"]["video"]["size"], 2048);
    // The line already there is history only; the unfinished line waits for its end.
    EXPECT_TRUE(td_.wait(
                       client, [](const json& m) { return m["@type"] == "updateNewMessage"; }, 200ms)
                    .is_null());
    // Closes the open string and object of message 52 and ends the line, which makes it readable.
    std::ofstream(database() / "fake-inbox.jsonl", std::ios::app) << "\"}\n";
    EXPECT_EQ(
        td_.wait(client, [](const json& m) { return m["@type"] == "updateNewMessage"; })["message"]["id"],
        52 * ID_SHIFT);
    // Starts from 53, which does not exist, and gets what lies below it. Message 50 appears here
    // although it was never announced.
    const auto history = td_.request(client, {{"@type", "getChatHistory"},
                                              {"chat_id", CHANNEL},
                                              {"from_message_id", 53 * ID_SHIFT},
                                              {"offset", 0},
                                              {"limit", 3},
                                              {"only_local", false}});
    EXPECT_EQ(ids(history["messages"]), std::vector<std::int64_t>({52, 51, 50}));
}

TEST_F(FakeTdjsonTest, FaultsAndChatErrors) {
    json world = base_world();
    // A fault without "chat" or "message" applies to any. The first hits one download of message
    // 41, the second two history reads of the channel, and the third, with times 0, every search.
    world["faults"] = {
        {{"on", "download"}, {"chat", CHANNEL}, {"message", 41}, {"error", "FLOOD_WAIT_30"}, {"times", 1}},
        {{"on", "history"}, {"chat", CHANNEL}, {"error", "AUTH_KEY_UNREGISTERED"}, {"times", 2}},
        {{"on", "search"}, {"error", "RPC_CALL_FAIL"}, {"times", 0}}};
    write_world(world);
    int client = start();
    const int file_id =
        td_.request(client, {{"@type", "getMessage"},
                             {"chat_id", CHANNEL},
                             {"message_id", 41 * ID_SHIFT}})["content"]["video"]["video"]["id"];
    const json download = {{"@type", "downloadFile"}, {"file_id", file_id}, {"priority", 1}, {"offset", 0},
                           {"limit", 524288},         {"synchronous", true}};
    // The seconds at the end of FLOOD_WAIT_30 reappear in the message, where a client reads how
    // long to wait.
    const auto flood = td_.request(client, download);
    EXPECT_EQ(flood["code"], 429);
    EXPECT_EQ(flood["message"], "Too Many Requests: retry after 30");
    // The same request succeeds now, as the single use of the fault is spent.
    EXPECT_EQ(td_.request(client, download)["@type"], "file");
    const json history = {{"@type", "getChatHistory"},
                          {"chat_id", CHANNEL},
                          {"from_message_id", 0},
                          {"offset", 0},
                          {"limit", 10},
                          {"only_local", false}};
    // The first of the two uses; the second is left for the next instance.
    EXPECT_EQ(td_.request(client, history)["code"], 401);
    const json search = {{"@type", "searchChatMessages"},
                         {"chat_id", CHANNEL},
                         {"query", ""},
                         {"from_message_id", 0},
                         {"offset", 0},
                         {"limit", 10},
                         {"filter", {{"@type", "searchMessagesFilterVideo"}}}};
    // Asked twice to show that this fault is not used up.
    EXPECT_EQ(td_.request(client, search)["code"], 500);
    EXPECT_EQ(td_.request(client, search)["code"], 500);

    // Spent faults stay spent for the next instance on the same session.
    td_.request(client, {{"@type", "close"}});
    client = start();
    // The second use. Had the count started afresh, the request after it would fail as well.
    EXPECT_EQ(td_.request(client, history)["code"], 401);
    EXPECT_EQ(td_.request(client, history)["@type"], "messages");

    const auto denied = td_.request(client, {{"@type", "getChatHistory"},
                                             {"chat_id", -1000000000777},
                                             {"from_message_id", 0},
                                             {"offset", 0},
                                             {"limit", 10}});
    EXPECT_EQ(denied["code"], 400);
    EXPECT_EQ(denied["message"], "CHANNEL_PRIVATE");
    // The chat's error concerns reading its messages; the chat object itself is still served.
    EXPECT_EQ(td_.request(client, {{"@type", "getChat"}, {"chat_id", -1000000000777}})["title"], "closed");
}

TEST_F(FakeTdjsonTest, RequestLogHoldsEveryRequestWithoutSecrets) {
    json world = base_world();
    world["account"]["authorized"] = false;
    world["account"]["password"] = "hunter2";
    write_world(world);
    // Created directly and not through start(), so that the log begins with a request sent before
    // the parameters.
    const int client = td_.create();
    // At this point the library has not been told the folder yet, but the request must still turn
    // up as the first line of the log.
    td_.request(client, {{"@type", "getAuthorizationState"}});
    td_.request(client, parameters());
    td_.request(client, {{"@type", "setAuthenticationPhoneNumber"}, {"phone_number", "+8613800000000"}});
    td_.request(client, {{"@type", "checkAuthenticationCode"}, {"code", "12345"}});
    td_.request(client, {{"@type", "checkAuthenticationPassword"}, {"password", "hunter2"}});
    std::vector<json> lines;
    // The client is still open, so each line has to be on disk by the time its request is
    // answered.
    std::ifstream in(database() / "fake-requests.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    // ASSERT, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["@type"], "getAuthorizationState");
    EXPECT_EQ(lines[1]["@type"], "setTdlibParameters");
    EXPECT_EQ(lines[1]["api_id"], 12345);
    EXPECT_EQ(lines[1]["api_hash"], "***");
    // The phone number is kept as sent, while the hash above and the password below are masked.
    EXPECT_EQ(lines[2]["phone_number"], "+8613800000000");
    EXPECT_EQ(lines[4]["password"], "***");
    for (const auto& line : lines) EXPECT_EQ(line["@client_id"], client);
    // The stored login is searched along with the log, so a secret must not slip into either file.
    const auto text =
        read_file(database() / "fake-requests.jsonl") + read_file(database() / "fake-session.json");
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST_F(FakeTdjsonTest, InstancesAnswerIndependently) {
    write_world(base_world());
    const int first = start();
    const int second = td_.create();
    EXPECT_NE(first, second);
    EXPECT_EQ(td_.request(second, {{"@type", "getAuthorizationState"}})["@client_id"], second);
    EXPECT_EQ(td_.request(first, {{"@type", "getAuthorizationState"}})["@type"], "authorizationStateReady");
    // The second client still waits for its parameters although the first is ready: the state
    // belongs to the client, not to the library.
    EXPECT_EQ(td_.request(second, {{"@type", "getAuthorizationState"}})["@type"],
              "authorizationStateWaitTdlibParameters");
    // An id that was never created still gets an answer under that id; otherwise request() would
    // run into its timeout.
    EXPECT_EQ(td_.request(9999, {{"@type", "getAuthorizationState"}})["code"], 400);
}

TEST_F(FakeTdjsonTest, ConcurrentSendersGetEveryAnswerOnce) {
    write_world(base_world());
    // Both instances run on the same folder. Threads 0 and 2 send to the first, 1 and 3 to the
    // second.
    const int clients[2] = {start(), start()};
    constexpr int THREADS = 4;
    constexpr int EACH = 100;
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                td_.send(clients[t % 2], {{"@type", "getAuthorizationState"},
                                          {"@extra", "t" + std::to_string(t) + "-" + std::to_string(i)}});
            }
        });
    }
    // Joined before the first wait, so received_ is touched by the main thread alone.
    for (auto& sender : senders) sender.join();
    std::set<std::string> answered;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < EACH; ++i) {
            // Matches by the thread's prefix and not by the exact number, so answers may come in
            // any order.
            const auto answer = td_.wait(clients[t % 2], [&](const json& m) {
                // Objects without @extra fall back to an empty string, since get<std::string>
                // would throw on null.
                return m.value("@extra", json(""))
                           .get<std::string>()
                           .rfind("t" + std::to_string(t) + "-", 0) == 0;
            });
            // Stops at the first timeout instead of waiting 5 seconds for each missing answer; the
            // count below then fails.
            if (answer.is_null()) break;
            EXPECT_EQ(answer["@type"], "authorizationStateReady");
            // insert reports false for a value already in the set, which would mean a request was
            // answered twice.
            EXPECT_TRUE(answered.insert(answer["@extra"].get<std::string>()).second);
        }
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(THREADS * EACH));
    // Every answer has been consumed by now, so another object with an @extra on this client would
    // be a surplus one.
    EXPECT_TRUE(td_.wait(
                       clients[0], [](const json& m) { return m.contains("@extra"); }, 100ms)
                    .is_null());
}

}  // namespace
