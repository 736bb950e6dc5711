// TelegramClientGateway against the fake TDLib JSON client, loaded through the real dlopen path.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "corvane/errors.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/gateway/normalize.hpp"
#include "corvane/gateway/td_client.hpp"
#include "corvane/gateway/td_json.hpp"
#include "corvane/gateway/tdlib_gateway.hpp"
#include "corvane/titles.hpp"
#include "corvane/windows.hpp"
#include "support/temp_folder.hpp"

// Checks the gateway from end to end against a fake client library that is steered through files
// in the session folder. A typical test writes fake-world.json, connects a gateway, runs its
// coroutines to completion on the fixture's io_context, and compares the results with the requests
// the fake logged in fake-requests.jsonl. The world has to be written before the connect that
// should see it. Derived fixtures prepare a searchable channel, a long history and a downloadable
// video, and a disabled test acts as the child process for the lock check between processes.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path FAKE_LIBRARY = CORVANE_BUILD_DIR "/tests/libtdjson-fake.so";
constexpr std::int64_t CHANNEL = -1001234567890;
constexpr std::int64_t BASE_DATE = 1714564800;  // 2024-05-01T12:00:00Z
constexpr const char* HOLD_ROOT_VARIABLE = "CORVANE_TEST_HOLD_SESSION_ROOT";

Instant _at(std::int64_t unix_seconds) {
    return Instant(std::chrono::seconds(unix_seconds));
}

json _video(std::int64_t id, std::int64_t date, const std::string& text = "", std::int64_t album = 0,
            std::int64_t size = 1048576, const std::string& kind = "video") {
    json message = {{"id", id},
                    {"date", date},
                    {"text", text},
                    {"media",
                     {{"kind", kind},
                      {"mime", kind == "video" ? "video/mp4" : "video/mp4"},
                      {"name", "v" + std::to_string(id) + ".mp4"},
                      {"size", size},
                      {"duration", 60},
                      {"seed", id % 251}}}};
    // The key is left out for a message without an album, rather than being written as 0.
    if (album != 0) message["album"] = album;
    return message;
}

bool _has_generated_content(const fs::path& path, std::int64_t size, int seed) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Comparing the length first rejects files that are too long or too short, and keeps the index
    // below within bounds.
    if (static_cast<std::int64_t>(bytes.size()) != size) return false;
    for (std::int64_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(bytes[i]) != (i * 131 + seed) % 251) return false;
    }
    return true;
}

// Writes the pattern from byte 0, so a smaller size gives a correct beginning of a longer file, as
// the resume test needs. With seed 3, byte 2 is (262 + 3) % 251 = 14.
void _write_generated(const fs::path& path, std::int64_t size, int seed) {
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + seed) % 251));
}

// Regular files with content below `folder` (TDLib's cache after a download should hold none).
std::vector<fs::path> _files_below(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    // A folder that was never created counts as holding no files.
    if (!fs::exists(folder, error)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.file_size() > 0) found.push_back(entry.path());
    }
    return found;
}

class TdlibGatewayTest : public ::testing::Test {
protected:
    testing::TempFolder folder;
    // Computed from folder, so it has to be declared after it.
    ProjectPaths paths = ProjectPaths::from_root(folder.path());
    Credentials credentials{12345, "0123456789abcdef0123456789abcdef", "+8613800000000"};
    asio::io_context io;
    // The waits the gateway asked for, in order, as recorded by the sleep function in options().
    std::vector<std::chrono::seconds> sleeps;

    void world(json w) {
        fs::create_directories(paths.session);
        // Replaces the whole world, so a test can change it between two connects. The temporary
        // stream is closed at the end of the statement, so the file is complete before a gateway
        // starts.
        std::ofstream(paths.session / "fake-world.json") << w.dump();
    }

    static json authorized_world(json chats = json::array()) {
        return {{"account", {{"authorized", true}}}, {"chats", std::move(chats)}};
    }

    TelegramClientOptions options() {
        TelegramClientOptions o;
        o.library = FAKE_LIBRARY;
        // Records the wait and returns at once, so flood waits cost no real time and a test can
        // compare the durations. It captures the fixture, which therefore has to outlive the
        // gateway.
        o.sleep = [this](std::chrono::seconds duration) -> awaitable<void> {
            sleeps.push_back(duration);
            co_return;
        };
        return o;
    }

    std::unique_ptr<TelegramClientGateway> gateway() {
        return std::make_unique<TelegramClientGateway>(paths, credentials, options());
    }

    // Drives io on the calling thread until the operation has finished. restart() comes before
    // each step because a context that ran out of work stays stopped, and the 20 ms bound makes
    // the loop look at the future again. get() rethrows what the coroutine threw, which
    // _expect_error() builds on. Other work queued on io also moves forward in here, and there is
    // no overall time limit.
    template <class T>
    T run(awaitable<T> operation) {
        auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
        while (result.wait_for(0s) != std::future_status::ready) {
            io.restart();
            io.run_one_for(20ms);
        }
        return result.get();
    }

    // The requests the fake received, in order; only those of `type` when given.
    std::vector<json> requests(const std::string& type = "") const {
        std::vector<json> found;
        std::ifstream in(paths.session / "fake-requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            // An incomplete line gives a discarded value instead of an exception and is skipped.
            const json request = json::parse(line, nullptr, false);
            if (!request.is_discarded() && (type.empty() || request.value("@type", "") == type))
                found.push_back(request);
        }
        return found;
    }

    std::vector<std::int64_t> drain(MessageSequence& sequence, std::size_t at_most = 100000) {
        std::vector<std::int64_t> ids;
        // The count is tested before next() is called, so a limit of 3 takes three messages and
        // does not ask for a fourth. An empty result marks the end of the sequence.
        while (ids.size() < at_most) {
            auto message = run(sequence.next());
            if (!message) break;
            ids.push_back(message->message_id);
        }
        return ids;
    }
};

// The text has to match in full, while the type may also be derived from Error. An exception of
// another type passes through and fails the test in GoogleTest.
template <class Error, class Operation>
void _expect_error(Operation&& operation, const std::string& text) {
    try {
        operation();
        ADD_FAILURE() << "expected an error: " << text;
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST_F(TdlibGatewayTest, ConnectHoldsTheSessionUntilDisconnect) {
    world(authorized_world());
    auto g = gateway();
    run(g->disconnect());  // never connected: nothing to do, nothing raised
    _expect_error<RuntimeError>([&] { run(g->is_authorized()); }, NOT_CONNECTED_MESSAGE);

    run(g->connect());
    EXPECT_TRUE(_file_is_locked(paths.telegram_client_lock()));
    run(g->connect());  // already connected: nothing happens
    EXPECT_TRUE(run(g->is_authorized()));
    // A single parameter request after two connects shows that the second one did not start
    // another client.
    EXPECT_EQ(requests("setTdlibParameters").size(), 1u);

    auto other = gateway();  // the same process counts as another holder
    _expect_error<TelegramSessionInUseError>([&] { run(other->connect()); }, SESSION_IN_USE_MESSAGE);

    run(g->disconnect());
    EXPECT_FALSE(_file_is_locked(paths.telegram_client_lock()));
    run(g->disconnect());
    // The gateway that was refused earlier can take the session once its holder has let go, so a
    // failed connect does not use the object up.
    run(other->connect());
    EXPECT_TRUE(run(other->is_authorized()));
    run(other->disconnect());
}

// A connect cancelled half-way still gives up its client and the session before the cancellation passes on.
TEST_F(TdlibGatewayTest, ACancelledConnectLeavesTheSessionFree) {
    world(authorized_world());
    auto g = gateway();
    asio::cancellation_signal cancel;
    // Has three states: empty while the connect is running, true when it ended with
    // operation_aborted, and false for every other ending, success included.
    std::optional<bool> aborted;
    asio::co_spawn(io, g->connect(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure) {
                       aborted = false;
                       try {
                           if (failure) std::rethrow_exception(failure);
                       } catch (const boost::system::system_error& e) {
                           aborted = e.code() == asio::error::operation_aborted;
                       } catch (...) {
                       }
                   }));
    // poll() runs the handlers that are ready and does not wait, so the connect gets as far as its
    // first real wait. The check below makes sure that there is still something to cancel.
    io.poll();
    ASSERT_FALSE(aborted.has_value());  // still starting TDLib
    cancel.emit(asio::cancellation_type::terminal);
    // run() watches the future of its own operation and cannot see this one, so the context is
    // driven by hand. 500 rounds of up to 20 ms give the cleanup about 10 seconds.
    for (int i = 0; i < 500 && !aborted; ++i) {
        io.restart();
        io.run_one_for(20ms);
    }
    ASSERT_TRUE(aborted.has_value());
    EXPECT_TRUE(*aborted);
    EXPECT_FALSE(_file_is_locked(paths.telegram_client_lock()));
    _expect_error<RuntimeError>([&] { run(g->is_authorized()); }, NOT_CONNECTED_MESSAGE);
    // The same object connects again, so the cancelled attempt must not have left a half-built
    // client behind.
    run(g->connect());
    EXPECT_TRUE(run(g->is_authorized()));
    run(g->disconnect());
}

TEST_F(TdlibGatewayTest, TheSessionParametersKeepTdlibInsideTheSessionStore) {
    world(authorized_world());
    auto g = gateway();
    run(g->connect());
    run(g->disconnect());
    // The log is a file in the session folder and can still be read after the disconnect. at(0)
    // throws, and so fails the test, when no parameters were sent.
    const auto parameters = requests("setTdlibParameters").at(0);
    EXPECT_EQ(fs::path(parameters.value("database_directory", "")), paths.session);
    EXPECT_EQ(fs::path(parameters.value("files_directory", "")), paths.session / "files");
    EXPECT_EQ(parameters.value("api_id", 0), 12345);
}

// Run by SessionLockAcrossProcesses in a child process: holds a connected gateway until told to let go.
TEST(TdlibGatewayChild, DISABLED_HoldSession) {
    const char* root = std::getenv(HOLD_ROOT_VARIABLE);
    // Without the variable there is no folder to work in, so running this test by hand fails here.
    ASSERT_NE(root, nullptr);
    const ProjectPaths paths = ProjectPaths::from_root(root);
    TelegramClientOptions options;
    options.library = FAKE_LIBRARY;
    TelegramClientGateway g(paths, Credentials{12345, "0123456789abcdef0123456789abcdef", ""}, options);
    asio::io_context io;
    auto connected = asio::co_spawn(io, g.connect(), asio::use_future);
    io.run();
    // Rethrows a failed connect, so the marker file below appears only once the session is really
    // held.
    connected.get();
    std::ofstream(paths.root / "held").put('1');
    // Waits up to 30 seconds for the parent and then lets go anyway, so a parent that gave up does
    // not leave this process running for good.
    for (int i = 0; i < 3000 && !fs::exists(paths.root / "release"); ++i) std::this_thread::sleep_for(10ms);
    auto disconnected = asio::co_spawn(io, g.disconnect(), asio::use_future);
    // The earlier run() ended because the context had no work left; without restart() the next
    // run() would return at once and the disconnect would not happen.
    io.restart();
    io.run();
    disconnected.get();
}

TEST_F(TdlibGatewayTest, SessionLockAcrossProcesses) {
    world(authorized_world());
    // The environment list below stores a pointer into this string, so it has to live until the
    // child has been spawned.
    const std::string variable = std::string(HOLD_ROOT_VARIABLE) + "=" + paths.root.string();
    std::vector<char*> environment;
    // Copies the parent's entries and adds one variable, which leaves the parent's own environment
    // unchanged. posix_spawn() expects the list to end with a null pointer.
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    // The child is this same test program, started again with a filter for the one test that holds
    // the session.
    std::string program = fs::canonical("/proc/self/exe").string();
    std::string filter = "--gtest_filter=TdlibGatewayChild.DISABLED_HoldSession";
    // The filter alone is not enough, because GoogleTest skips tests whose name starts with
    // DISABLED_.
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environment.data()), 0);

    // The marker is written after the child has connected, so from here on the lock belongs to
    // another process. The wait is limited to 10 seconds.
    for (int i = 0; i < 1000 && !fs::exists(paths.root / "held"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(paths.root / "held"));
    auto g = gateway();
    _expect_error<TelegramSessionInUseError>([&] { run(g->connect()); }, SESSION_IN_USE_MESSAGE);
    EXPECT_TRUE(_file_is_locked(paths.telegram_client_lock()));  // still the child's
    _expect_error<RuntimeError>([&] { run(g->is_authorized()); }, NOT_CONNECTED_MESSAGE);

    std::ofstream(paths.root / "release").put('1');
    int status = 0;
    // Waiting for the child's exit before connecting makes sure that its lock is gone and that the
    // next connect does not race with its disconnect.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // GoogleTest exits with a non-zero code when a test fails, so this also covers the assertions
    // made inside the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    run(g->connect());
    EXPECT_TRUE(run(g->is_authorized()));
    run(g->disconnect());
}

TEST_F(TdlibGatewayTest, RejectedApiCredentialsLeaveTheSessionFree) {
    world({{"account", {{"authorized", true}, {"api_id_valid", false}}}});
    auto g = gateway();
    _expect_error<InvalidApiCredentialsError>([&] { run(g->connect()); }, "API ID 或 API Hash 无效");
    EXPECT_FALSE(_file_is_locked(paths.telegram_client_lock()));
    _expect_error<RuntimeError>([&] { run(g->is_authorized()); }, NOT_CONNECTED_MESSAGE);

    // The same gateway connects once the world accepts the credentials, so the rejection must have
    // been cleaned up completely.
    world(authorized_world());
    run(g->connect());
    EXPECT_TRUE(run(g->is_authorized()));
    run(g->disconnect());
}

TEST_F(TdlibGatewayTest, MissingLibraryIsAClearErrorNamingIt) {
    auto o = options();
    o.library = paths.root / "nowhere" / "libtdjson.so";
    TelegramClientGateway g(paths, credentials, o);
    try {
        run(g.connect());
        FAIL() << "connected without a library";
    } catch (const TransientTelegramError& e) {
        EXPECT_NE(std::string(e.what()).find("libtdjson.so"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(_file_is_locked(paths.telegram_client_lock()));

    // The order is the search order: the folder of the program comes before the development copy
    // below third_party.
    const auto candidates = _tdjson_candidates(paths.root / "bin", paths.root);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], paths.root / "bin" / "libtdjson.so");
    EXPECT_EQ(candidates[1],
              paths.root / "third_party/tdlib/node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so");
    try {
        (void)_find_tdjson(candidates);
        FAIL() << "found a library that is not there";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("找不到 TDLib 运行库 libtdjson.so"), std::string::npos)
            << e.what();
    }
    fs::create_directories(candidates[1].parent_path());
    // One byte is no loadable library, so the search is expected to go by the file's presence and
    // not to open it. The first candidate is still missing, which lets the second be found.
    std::ofstream(candidates[1]).put('x');
    EXPECT_EQ(_find_tdjson(candidates), candidates[1]);
}

TEST_F(TdlibGatewayTest, PhoneLoginWithoutPassword) {
    world({{"account", {{"authorized", false}, {"phone", "+8613800000000"}, {"code", "24680"}}}});
    auto g = gateway();
    run(g->connect());
    EXPECT_FALSE(run(g->is_authorized()));
    // A refused number leaves the login at the same step, so the right one can follow on the same
    // connection. The wrong code further down behaves the same way.
    _expect_error<TransientTelegramError>([&] { run(g->send_login_code("+10000")); }, "PHONE_NUMBER_INVALID");
    run(g->send_login_code("+8613800000000"));
    _expect_error<TransientTelegramError>(
        [&] { run(g->complete_login("+8613800000000", "11111", std::nullopt)); }, "PHONE_CODE_INVALID");
    run(g->complete_login("+8613800000000", "24680", std::nullopt));
    EXPECT_TRUE(run(g->is_authorized()));
    run(g->disconnect());
}

TEST_F(TdlibGatewayTest, PhoneLoginWithPasswordInOneCallOrTwo) {
    world({{"account", {{"authorized", false}, {"code", "12345"}, {"password", "secret"}}}});
    auto g = gateway();
    run(g->connect());
    run(g->send_login_code("+8613800000000"));
    // The code is accepted here and the login moves on to the password step, even though the call
    // itself ends with an error.
    _expect_error<AuthenticationRequiredError>(
        [&] { run(g->complete_login("+8613800000000", "12345", std::nullopt)); }, PASSWORD_NEEDED_MESSAGE);
    // The password is due now: the next calls use only their password.
    _expect_error<AuthenticationRequiredError>(
        [&] { run(g->complete_login("+8613800000000", "x", "wrong")); }, PASSWORD_INVALID_MESSAGE);
    _expect_error<AuthenticationRequiredError>([&] { run(g->complete_password("")); },
                                               PASSWORD_NEEDED_MESSAGE);
    // The code "x" would be wrong, but at the password step it is ignored.
    run(g->complete_login("+8613800000000", "x", "secret"));
    EXPECT_TRUE(run(g->is_authorized()));
    // Three calls to complete_login() led to one code check, because the later two came after the
    // code had been accepted.
    EXPECT_EQ(requests("checkAuthenticationCode").size(), 1u);
    EXPECT_EQ(requests("checkAuthenticationPassword").size(), 2u);  // the empty one never left the program
    run(g->disconnect());

    // A fresh login with the password given at once completes in one call.
    fs::remove_all(paths.session);
    // The session folder was removed after the disconnect, together with the old world and request
    // log, so the world has to be written again before connecting.
    world({{"account", {{"authorized", false}, {"password", "secret"}}}});
    run(g->connect());
    run(g->send_login_code("+8613800000000"));
    run(g->complete_login("+8613800000000", "12345", "secret"));
    EXPECT_TRUE(run(g->is_authorized()));
    run(g->disconnect());
}

TEST_F(TdlibGatewayTest, QrLoginAccepted) {
    world({{"account", {{"authorized", false}, {"qr", "accept"}, {"qr_accept_seconds", 0.2}}}});
    auto o = options();
    // A fixed clock makes the expiry predictable, so it can be compared exactly with BASE_DATE +
    // 30.
    o.utc_clock = [] { return _at(BASE_DATE); };
    TelegramClientGateway g(paths, credentials, o);
    run(g.connect());
    // Waiting and refreshing both need a challenge from start_qr_login(); before that they fail
    // without changing the login, which starts normally afterwards.
    _expect_error<ValidationError>([&] { run(g.wait_qr_login()); }, QR_NOT_STARTED_MESSAGE);
    _expect_error<ValidationError>([&] { run(g.refresh_qr_login()); }, QR_NOT_STARTED_MESSAGE);
    const QrLoginChallenge challenge = run(g.start_qr_login());
    EXPECT_TRUE(challenge.url.starts_with("tg://login?token=")) << challenge.url;
    EXPECT_EQ(challenge.expires_at, _at(BASE_DATE + 30));
    run(g.wait_qr_login());
    EXPECT_TRUE(run(g.is_authorized()));
    run(g.disconnect());
}

TEST_F(TdlibGatewayTest, QrLoginExpiresAndRefreshGivesALaterToken) {
    world({{"account", {{"authorized", false}, {"qr", "expire"}, {"qr_expire_seconds", 0.5}}}});
    auto g = gateway();
    run(g->connect());
    const QrLoginChallenge first = run(g->start_qr_login());
    _expect_error<QrLoginExpiredError>([&] { run(g->wait_qr_login()); }, "二维码已过期");
    // An expired token ends the wait but not the login, so a refresh on the same connection is
    // enough to get a new one.
    const QrLoginChallenge second = run(g->refresh_qr_login());
    EXPECT_NE(second.url, first.url);
    // This test keeps the default clock, so real time passes between the two challenges and the
    // second expiry comes out later.
    EXPECT_GT(second.expires_at, first.expires_at);
    EXPECT_FALSE(run(g->is_authorized()));
    run(g->disconnect());
    // Disconnecting drops the QR login, so a refresh fails as if none had been started.
    _expect_error<ValidationError>([&] { run(g->refresh_qr_login()); }, QR_NOT_STARTED_MESSAGE);
}

TEST_F(TdlibGatewayTest, QrLoginNeedingThePassword) {
    world(
        {{"account",
          {{"authorized", false}, {"qr", "password"}, {"qr_accept_seconds", 0.2}, {"password", "secret"}}}});
    auto g = gateway();
    run(g->connect());
    (void)run(g->start_qr_login());
    try {
        run(g->wait_qr_login());
        FAIL() << "no password asked for";
    } catch (const AuthenticationRequiredError& e) {
        EXPECT_NE(std::string(e.what()).find("二步验证"), std::string::npos);
    }
    // A wrong password keeps the login at the password step. The right one is accepted next
    // without another QR code.
    _expect_error<AuthenticationRequiredError>([&] { run(g->complete_password("nope")); },
                                               PASSWORD_INVALID_MESSAGE);
    run(g->complete_password("secret"));
    EXPECT_TRUE(run(g->is_authorized()));
    run(g->disconnect());
}

TEST_F(TdlibGatewayTest, LogOutKeepsTheGatewayConnected) {
    world(authorized_world());
    auto g = gateway();
    run(g->connect());
    run(g->log_out());
    // Logging out ends the authorization but not the connection, so the lock stays held until
    // disconnect().
    EXPECT_TRUE(_file_is_locked(paths.telegram_client_lock()));
    EXPECT_FALSE(run(g->is_authorized()));
    run(g->disconnect());
    EXPECT_FALSE(_file_is_locked(paths.telegram_client_lock()));
}

TEST_F(TdlibGatewayTest, ListGroupsExcludesPrivateChatsAndSortsByFullCaseFolding) {
    world(authorized_world({
        {{"id", -1001000000001}, {"title", "beta"}, {"type", "supergroup"}},
        {{"id", -1001000000002}, {"title", "Alpha"}, {"type", "channel"}},
        {{"id", 5001}, {"title", "alice"}, {"type", "private"}},
        {{"id", 5002}, {"title", "Aardvark Bot"}, {"type", "bot"}},
        {{"id", -1001000000003}, {"title", "Straße"}, {"type", "channel"}},
        {{"id", -4004}, {"title", "STRASSE"}, {"type", "basic_group"}},
    }));
    auto g = gateway();
    run(g->connect());
    const auto groups = run(g->list_groups());
    // Full folding makes "Straße" and "STRASSE" equal, so they keep the chat list's order.
    const std::vector<GroupTarget> expected{
        {-1001000000002, "Alpha", false},
        {-1001000000001, "beta", false},
        {-1001000000003, "Straße", false},
        {-4004, "STRASSE", false},
    };
    // The private chat and the bot are missing. A bytewise sort would give Alpha, STRASSE, Straße,
    // beta, because capitals come before small letters.
    EXPECT_EQ(groups, expected);
    run(g->disconnect());
}

// The seven messages cover the cases a search has to tell apart. Album 7001 has one title for its
// two messages, album 7002 has two different titles among three, message 12 is an animation, and
// message 16 stands alone with untidy blanks in its caption.
class TdlibSearchTest : public TdlibGatewayTest {
protected:
    void SetUp() override {
        json messages = json::array();
        // Newest last in the world file: ids ascend with the dates.
        messages.push_back(_video(10, BASE_DATE + 10, "《山河》第 1 集", 7001));
        messages.push_back(_video(11, BASE_DATE + 11, "", 7001));
        messages.push_back(_video(12, BASE_DATE + 12, "《山河》 animation", 0, 1048576, "animation"));
        messages.push_back(_video(13, BASE_DATE + 13, "《远方》", 7002));
        messages.push_back(_video(14, BASE_DATE + 14, "《山河》", 7002));
        messages.push_back(_video(15, BASE_DATE + 15, "", 7002));
        messages.push_back(_video(16, BASE_DATE + 16, "  other   video\n caption "));
        world(authorized_world(
            {{{"id", CHANNEL}, {"title", "纪录片频道"}, {"type", "channel"}, {"messages", messages}}}));
        g = gateway();
        run(g->connect());
    }
    void TearDown() override { run(g->disconnect()); }

    std::vector<std::int64_t> ids(const std::vector<VideoSearchResult>& results) {
        std::vector<std::int64_t> found;
        for (const auto& r : results) found.push_back(r.message.message_id);
        return found;
    }

    // Belongs to the derived class, so it is destroyed before the io_context and the folder of the
    // base class, which it uses.
    std::unique_ptr<TelegramClientGateway> g;
};

TEST_F(TdlibSearchTest, BlankKeywordFindsEveryVideoNewestFirst) {
    const auto results = run(g->search_videos(CHANNEL, " \t", std::nullopt, std::nullopt, 20));
    // Message 12 is missing because an animation does not count as a video, although its MIME type
    // is the same.
    EXPECT_EQ(ids(results), (std::vector<std::int64_t>{16, 15, 14, 13, 11, 10}));
    // Runs of blanks and the line feed become one blank, and both ends are trimmed.
    EXPECT_EQ(results.at(0).caption, "other video caption");
    EXPECT_EQ(results.at(0).duration_seconds, 60);
    // The fallback "?" tells a missing query apart from an empty one. The blank keyword has to be
    // trimmed before it is sent.
    EXPECT_EQ(requests("searchChatMessages").at(0).value("query", "?"), "");
}

TEST_F(TdlibSearchTest, KeywordDateBoundsAndLimit) {
    // The blanks around the keyword are dropped. The caption of message 12 matches as well, but an
    // animation is left out here too.
    EXPECT_EQ(ids(run(g->search_videos(CHANNEL, " 山河 ", std::nullopt, std::nullopt, 20))),
              (std::vector<std::int64_t>{14, 10}));
    // start ≤ date < end
    EXPECT_EQ(ids(run(g->search_videos(CHANNEL, "", _at(BASE_DATE + 11), _at(BASE_DATE + 15), 20))),
              (std::vector<std::int64_t>{14, 13, 11}));
    EXPECT_EQ(ids(run(g->search_videos(CHANNEL, "", std::nullopt, std::nullopt, 2))),
              (std::vector<std::int64_t>{16, 15}));
    // The end lies before the oldest message, so the whole channel is too new.
    EXPECT_TRUE(run(g->search_videos(CHANNEL, "", std::nullopt, _at(BASE_DATE), 20)).empty());

    // The log keeps growing over the test, so the pages of one search are counted as a difference.
    const auto before = requests("searchChatMessages").size();
    EXPECT_TRUE(run(g->search_videos(CHANNEL, "", _at(BASE_DATE + 100), std::nullopt, 20)).empty());
    EXPECT_EQ(requests("searchChatMessages").size(), before + 1);  // one page, stopped at its first message
}

TEST_F(TdlibSearchTest, AlbumSiblingsLendTheirOneTitle) {
    const auto results = run(g->search_videos(CHANNEL, "", std::nullopt, std::nullopt, 20));
    std::map<std::int64_t, std::optional<std::string>> titles;
    for (const auto& r : results) titles[r.message.message_id] = r.message.collection_title;
    // The expected title comes from extract_title() itself, so this test checks how titles are
    // shared and not how they are cut out of a caption.
    const auto shanhe = extract_title(std::string_view("《山河》第 1 集"));
    ASSERT_TRUE(shanhe.has_value());
    EXPECT_EQ(titles[11], shanhe);                 // one title in its album
    EXPECT_EQ(titles[15], std::nullopt);           // two different titles in its album
    EXPECT_EQ(titles[16], std::nullopt);           // no album
    EXPECT_TRUE(requests("getMessages").empty());  // filled without further requests
}

TEST_F(TdlibGatewayTest, SearchExaminesAtMost500Candidates) {
    json messages = json::array();
    for (int id = 1; id <= 620; ++id) messages.push_back(_video(id, BASE_DATE + id));
    world(authorized_world({{{"id", CHANNEL}, {"title", "c"}, {"type", "channel"}, {"messages", messages}}}));
    auto g = gateway();
    run(g->connect());
    // The limit of 1000 is above both the 620 messages and the cap, so the cap is what ends the
    // search. The newest 500 are the ids from 620 down to 121.
    const auto results = run(g->search_videos(CHANNEL, "", std::nullopt, std::nullopt, 1000));
    ASSERT_EQ(results.size(), 500u);
    EXPECT_EQ(results.front().message.message_id, 620);
    EXPECT_EQ(results.back().message.message_id, 121);
    run(g->disconnect());
}

class TdlibHistoryTest : public TdlibGatewayTest {
protected:
    void SetUp() override {
        json messages = json::array();
        for (int id = 1; id <= 250; ++id) {
            if (id == 120) continue;  // a deleted message leaves a gap
            // Messages 244 and 245 form one album with the title on the first, so 245 can get a
            // title only from its neighbour.
            messages.push_back(id == 244   ? _video(id, BASE_DATE + id, "《归途》", 9001)
                               : id == 245 ? _video(id, BASE_DATE + id, "", 9001)
                                           : _video(id, BASE_DATE + id));
        }
        world(authorized_world({
            {{"id", CHANNEL}, {"title", "c"}, {"type", "channel"}, {"messages", messages}},
            {{"id", -1002000000000}, {"title", "empty"}, {"type", "supergroup"}},
        }));
        g = gateway();
        run(g->connect());
    }
    void TearDown() override { run(g->disconnect()); }

    // Gives the ids from one end to the other, both included, in either direction and without the
    // deleted 120. For example, range(122, 118) is 122, 121, 119, 118.
    static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> ids;
        for (std::int64_t id = from; from <= to ? id <= to : id >= to; id += from <= to ? 1 : -1) {
            if (id != 120) ids.push_back(id);
        }
        return ids;
    }

    std::unique_ptr<TelegramClientGateway> g;
};

TEST_F(TdlibHistoryTest, LatestMessageId) {
    EXPECT_EQ(run(g->latest_message_id(CHANNEL)), 250);
    // A chat without messages gives 0, not an error.
    EXPECT_EQ(run(g->latest_message_id(-1002000000000)), 0);
}

TEST_F(TdlibHistoryTest, OlderMessagesNewestFirstAcrossShortPages) {
    auto all = g->iter_older_messages(CHANNEL, std::nullopt);
    // Reading has to go on over page borders and over the gap at 120 until message 1 is reached.
    EXPECT_EQ(drain(*all), range(250, 1));
    // The bound is exclusive: message 130 itself is not returned.
    auto below = g->iter_older_messages(CHANNEL, 130);
    EXPECT_EQ(drain(*below), range(129, 1));
}

TEST_F(TdlibHistoryTest, NewerMessagesOldestFirst) {
    // Exclusive as well, so a caller can pass the last id it has handled and gets 111 first.
    auto newer = g->iter_newer_messages(CHANNEL, 110);
    EXPECT_EQ(drain(*newer), range(111, 250));
    auto none = g->iter_newer_messages(CHANNEL, 250);
    EXPECT_EQ(drain(*none), std::vector<std::int64_t>{});
}

TEST_F(TdlibHistoryTest, IteratorsPassMessagesThroughResolveCollection) {
    auto newer = g->iter_newer_messages(CHANNEL, 243);
    std::map<std::int64_t, std::optional<std::string>> titles;
    while (auto m = run(newer->next())) titles[m->message_id] = m->collection_title;
    // at() throws when a message was not delivered, so a missing 245 cannot pass as an untitled
    // one. Message 246 belongs to no album and stays without a title.
    EXPECT_EQ(titles.at(245), extract_title(std::string_view("《归途》")));
    EXPECT_EQ(titles.at(246), std::nullopt);
}

TEST_F(TdlibHistoryTest, AbandonedIteratorsLeaveTheGatewayUsable) {
    {
        auto older = g->iter_older_messages(CHANNEL, std::nullopt);
        // Stopping after three messages leaves the sequence unfinished; it is destroyed at the end
        // of the block, before the requests are counted.
        EXPECT_EQ(drain(*older, 3), (std::vector<std::int64_t>{250, 249, 248}));
        auto newer = g->iter_newer_messages(CHANNEL, 0);
        EXPECT_EQ(drain(*newer, 2), (std::vector<std::int64_t>{1, 2}));
    }
    // latest_message_id() costs one history request, so a larger difference would mean that an
    // abandoned sequence had gone on reading.
    const auto pages = requests("getChatHistory").size();
    EXPECT_EQ(run(g->latest_message_id(CHANNEL)), 250);
    EXPECT_EQ(requests("getChatHistory").size(), pages + 1);  // nothing kept reading after abandonment
}

TEST_F(TdlibHistoryTest, ResolveCollectionAsksForTheTwentyOneNeighbours) {
    MessageInfo early;
    early.chat_id = CHANNEL;
    early.message_id = 5;
    early.grouped_id = 1;
    // None of the messages around 5 belongs to album 1, so there is no title to take over and the
    // message comes back unchanged.
    EXPECT_EQ(run(g->resolve_collection(early)), early);
    const auto lookups = requests("getMessages");
    ASSERT_EQ(lookups.size(), 1u);
    std::vector<std::int64_t> asked;
    for (const auto& id : lookups[0]["message_ids"])
        asked.push_back(_server_message_id(id.get<std::int64_t>()));
    // Ten ids on each side and the message itself make 21, here -5 to 15. Ids below 1 do not exist
    // and are left out, which leaves 1 to 15. They are converted back first because the request
    // carries TDLib's own form of the ids.
    EXPECT_EQ(asked, range(1, 15));

    MessageInfo untitled = early;
    untitled.message_id = 245;
    untitled.grouped_id = 9001;
    EXPECT_EQ(run(g->resolve_collection(untitled)).collection_title,
              extract_title(std::string_view("《归途》")));
    MessageInfo titled = untitled;
    titled.collection_title = "已有";
    EXPECT_EQ(run(g->resolve_collection(titled)), titled);
    // One lookup was for message 5 and one for the untitled 245.
    EXPECT_EQ(requests("getMessages").size(), 2u);  // a titled message needs no lookup
}

TEST_F(TdlibGatewayTest, NewMessagesReachTheHandlerNormalised) {
    world(authorized_world({{{"id", CHANNEL},
                             {"title", "c"},
                             {"type", "channel"},
                             {"messages", json::array({_video(1, BASE_DATE)})}}}));
    auto g = gateway();
    // The handler is attached to a connected client, so setting it earlier is an error and the
    // handler is not kept for later.
    _expect_error<RuntimeError>(
        [&] { g->set_new_message_handler([](MessageInfo) -> awaitable<void> { co_return; }); },
        NOT_CONNECTED_MESSAGE);
    run(g->connect());
    std::vector<MessageInfo> received;
    // Captures received by reference, so the vector has to exist until the gateway is
    // disconnected.
    g->set_new_message_handler([&](MessageInfo m) -> awaitable<void> {
        received.push_back(std::move(m));
        co_return;
    });
    json line = _video(2, BASE_DATE + 5, "《新片》", 0, 2000);
    line["chat"] = CHANNEL;
    std::ofstream(paths.session / "fake-inbox.jsonl", std::ios::app) << line.dump() << "\n";
    asio::steady_timer poll(io);
    // The handler runs on io, which makes progress only while run() drives it; a plain thread
    // sleep would not deliver anything. The loop gives up after 300 waits of 10 ms, about 3
    // seconds.
    for (int i = 0; i < 300 && received.empty(); ++i) {
        poll.expires_after(10ms);
        run(poll.async_wait(asio::use_awaitable));
    }
    // Exactly one message arrives: message 1 was already in the chat at the connect and is not
    // reported as new.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].chat_id, CHANNEL);
    EXPECT_EQ(received[0].message_id, 2);
    EXPECT_EQ(received[0].size, 2000);
    EXPECT_EQ(received[0].collection_title, extract_title(std::string_view("《新片》")));
    run(g->disconnect());
}

class TdlibDownloadTest : public TdlibGatewayTest {
protected:
    // 3146962 bytes. The extra 1234 bytes keep the size off a whole number of MiB.
    static constexpr std::int64_t SIZE = 3 * 1048576 + 1234;
    static constexpr int SEED = 3;

    // Called by the tests instead of a SetUp(), because the speed limit and the planned errors
    // have to be in the world before the gateway connects.
    void start(json transfer = json::object(), json faults = json::array()) {
        json video = _video(41, BASE_DATE, "", 0, SIZE);
        // Replaces the seed 41 that _video() derived from the message id.
        video["media"]["seed"] = SEED;
        const json text = {{"id", 42}, {"date", BASE_DATE}, {"text", "只是文字"}};
        json w = authorized_world({
            {{"id", CHANNEL}, {"title", "c"}, {"type", "channel"}, {"messages", json::array({video, text})}},
            {{"id", -1003000000000},
             {"title", "closed"},
             {"type", "channel"},
             {"error", "CHANNEL_PRIVATE"},
             {"messages", json::array({_video(1, BASE_DATE)})}},
        });
        w["transfer"] = transfer;
        w["faults"] = faults;
        world(w);
        g = gateway();
        run(g->connect());
    }
    void TearDown() override {
        // A test that fails before start() has created the gateway has nothing to disconnect.
        if (g) run(g->disconnect());
    }

    std::unique_ptr<TelegramClientGateway> g;
    // Neither folder exists at first. Several tests do not create them and so expect the download
    // to do it.
    fs::path destination = folder.path() / "out" / "deep" / "41.part";
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> progress;
    // The callback stores into the fixture's progress list and must not be called after the
    // fixture is gone.
    DownloadProgressCallback record() {
        return [this](std::int64_t done, std::optional<std::int64_t> total) {
            progress.emplace_back(done, total);
        };
    }
};

TEST_F(TdlibDownloadTest, FromTheStartIntoAFreshOrEmptiedFile) {
    start();
    fs::create_directories(destination.parent_path());
    std::ofstream(destination) << std::string(5000000, 'x');  // longer than the video: must be emptied
    EXPECT_EQ(run(g->download_message(CHANNEL, 41, destination, 0, record())), destination);
    EXPECT_TRUE(_has_generated_content(destination, SIZE, SEED));
    // Six whole chunks and the remainder give seven calls. The loop leaves out the last one, which
    // is not a multiple of the chunk size.
    ASSERT_EQ(progress.size(), 7u);
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_EQ(progress[i].first, static_cast<std::int64_t>(i + 1) * DOWNLOAD_CHUNK_SIZE);
    }
    EXPECT_EQ(progress.back().first, SIZE);
    EXPECT_EQ(progress.back().second, SIZE);
    EXPECT_EQ(_files_below(g->files_directory()), std::vector<fs::path>{});  // TDLib's copy is gone
    const auto downloads = requests("downloadFile");
    // TDLib is asked once for the whole file, not once per chunk.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].value("offset", -1), 0);
}

TEST_F(TdlibDownloadTest, ResumesFromAnOffsetByAppending) {
    start();
    fs::create_directories(destination.parent_path());
    // Writes the correct first MiB, so the check of the full content after the download shows both
    // that the old bytes were kept and that the new ones follow at the right place.
    _write_generated(destination, 1048576, SEED);
    run(g->download_message(CHANNEL, 41, destination, 1048576, record()));
    EXPECT_TRUE(_has_generated_content(destination, SIZE, SEED));
    ASSERT_FALSE(progress.empty());
    // Progress counts from the start of the file, not from the point of resumption, so the first
    // report already includes the 1048576 bytes that were there.
    EXPECT_EQ(progress.front().first, 1048576 + DOWNLOAD_CHUNK_SIZE);
    EXPECT_EQ(progress.back().first, SIZE);
    EXPECT_EQ(requests("downloadFile").at(0).value("offset", -1), 1048576);
    EXPECT_EQ(_files_below(g->files_directory()), std::vector<fs::path>{});
}

TEST_F(TdlibDownloadTest, MissingMessagesAndMessagesWithoutMedia) {
    start();
    // Message 99 is not in the channel and message 42 is plain text. Both are permanent errors,
    // but with different texts.
    _expect_error<PermanentMessageError>(
        [&] { run(g->download_message(CHANNEL, 99, destination, 0, nullptr)); }, "消息不存在或已被删除");
    _expect_error<PermanentMessageError>(
        [&] { run(g->download_message(CHANNEL, 42, destination, 0, nullptr)); }, "消息没有可下载的媒体");
    _expect_error<GroupAccessError>(
        [&] { run(g->download_message(-1003000000000, 1, destination, 0, nullptr)); },
        "无法访问该群组或频道");
    // A chat the world does not contain gives the same error as one that refuses access.
    _expect_error<GroupAccessError>(
        [&] { run(g->download_message(-1009999999999, 1, destination, 0, nullptr)); },
        "无法访问该群组或频道");
}

TEST_F(TdlibDownloadTest, LongFloodWaitsReachTheCaller) {
    start(json::object(), json::array({{{"on", "download"},
                                        {"chat", CHANNEL},
                                        {"message", 41},
                                        {"error", "FLOOD_WAIT_90"},
                                        {"times", 1}}}));
    try {
        run(g->download_message(CHANNEL, 41, destination, 0, nullptr));
        FAIL() << "no flood wait";
    } catch (const TransientTelegramError& e) {
        EXPECT_EQ(std::string(e.what()), "Telegram 要求等待 90 秒");
        EXPECT_EQ(e.retry_after(), 90);
    }
    // An empty list shows that the 90 seconds were handed to the caller through retry_after() and
    // not waited out inside the gateway.
    EXPECT_TRUE(sleeps.empty());
    run(g->download_message(CHANNEL, 41, destination, 0, nullptr));  // the fault is spent
    EXPECT_TRUE(_has_generated_content(destination, SIZE, SEED));
}

TEST_F(TdlibDownloadTest, ShortFloodWaitsAreWaitedOut) {
    start(json::object(), json::array({{{"on", "download"},
                                        {"chat", CHANNEL},
                                        {"message", 41},
                                        {"error", "FLOOD_WAIT_20"},
                                        {"times", 1}},
                                       {{"on", "get_message"},
                                        {"chat", CHANNEL},
                                        {"message", 41},
                                        {"error", "FLOOD_WAIT_5"},
                                        {"times", 1}}}));
    run(g->download_message(CHANNEL, 41, destination, 0, record()));
    EXPECT_TRUE(_has_generated_content(destination, SIZE, SEED));
    // The order follows the calls and not the list of faults: the message is fetched before its
    // file is downloaded, so the 5 seconds come first. Both waits were recorded by the fixture and
    // took no real time.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{5s, 20s}));
}

TEST_F(TdlibDownloadTest, CancellationStopsPromptlyAndKeepsTheBytesWritten) {
    // At 2 MiB per second the video of about 3 MiB needs about 1.5 seconds, so the timer at 700 ms
    // ends the download roughly half-way.
    start({{"bytes_per_second", 2 * 1048576}});
    asio::steady_timer timer(io, 700ms);
    const auto began = std::chrono::steady_clock::now();
    // The || operator cancels the losing side and waits until it has finished, so the file is no
    // longer written to when the checks below run.
    const auto outcome = run(g->download_message(CHANNEL, 41, destination, 0, record()) ||
                             timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.back().first, SIZE);
    // The last reported value equals the file's size, so a caller can resume from it without
    // losing or repeating bytes.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(destination)), progress.back().first);
    // The cut falls between two chunks; no partly written chunk is left at the end.
    EXPECT_EQ(fs::file_size(destination) % DOWNLOAD_CHUNK_SIZE, 0u);
    asio::steady_timer poll(io);
    // TDLib's own copy may be removed a little after the cancelled call has returned, so the test
    // waits up to 2 seconds and keeps io running meanwhile.
    for (int i = 0; i < 200 && !_files_below(g->files_directory()).empty(); ++i) {
        poll.expires_after(10ms);
        run(poll.async_wait(asio::use_awaitable));
    }
    EXPECT_EQ(_files_below(g->files_directory()), std::vector<fs::path>{});
    EXPECT_FALSE(requests("cancelDownloadFile").empty());
}

TEST_F(TdlibGatewayTest, ACancelledRequestFreesItsSlot) {
    world(authorized_world());
    // Works on the client below the gateway, because the number of open requests is visible there.
    auto runtime = TdRuntime::acquire(FAKE_LIBRARY, {});
    EXPECT_FALSE(runtime->version().empty());
    auto client = TdClient::create(runtime, io.get_executor(), nullptr);
    asio::cancellation_signal cancel;
    // Stays empty until the handler has run; a normal answer would leave an error code of zero.
    std::optional<boost::system::error_code> outcome;
    client->async_request(_td("getAuthorizationState"),
                          asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, json) {
                              try {
                                  if (failure) std::rethrow_exception(failure);
                                  outcome = boost::system::error_code();
                              } catch (const boost::system::system_error& e) {
                                  outcome = e.code();
                              }
                          }));
    // Counted before io has run at all, so the request is registered during the call itself.
    EXPECT_EQ(client->pending_requests(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    // Cancelling frees the slot at once, without waiting for the library's answer.
    EXPECT_EQ(client->pending_requests(), 0u);
    io.run_for(300ms);  // the real answer arrives meanwhile and is dropped
    EXPECT_EQ(outcome, boost::system::error_code(asio::error::operation_aborted));
    // The client still works, and the late answer to the first request is not mistaken for this
    // one. No parameters were sent to this client, so its state is still the first one.
    const json answer = run(client->request(_td("getAuthorizationState")));
    EXPECT_EQ(answer.value("@type", ""), "authorizationStateWaitTdlibParameters");
    client->send(_td("close"));
}

}  // namespace
}  // namespace corvane
