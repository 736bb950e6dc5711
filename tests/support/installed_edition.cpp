// The installed-edition layout used by the end-to-end tests and the service benchmark.
#include "support/installed_edition.hpp"
#include "support/text_file.hpp"

#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/config.hpp"
#include "corvane/observability.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Builds a runnable copy of the program in a temporary folder and drives it from outside, through
// files and child processes. The constructor copies the binaries and prepares a default world in
// memory; the configuration and the world have to be written to disk before a service is spawned.
// While a service runs, messages are appended to the fake's inbox and results are read back from
// the heartbeat, the request log and the database. Those reads give empty values when the data is
// missing, so a test can poll them while the service is still starting.
void _write(const fs::path& path, const std::string& text, std::ios::openmode mode) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | mode);
    out << text;
}

}  // namespace

std::int64_t size_or_minus_one(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A missing file gives -1, which stays distinct from the 0 of an empty one.
    return ec ? -1 : static_cast<std::int64_t>(size);
}

json fake_video(std::int64_t id, const std::string& date, const std::string& text, const std::string& name,
                std::int64_t size) {
    return {{"id", id},
            {"date", date},
            {"text", text},
            {"media",
             {{"kind", "video"},
              {"mime", "video/mp4"},
              {"name", name},
              {"size", size},
              {"duration", 60},
              {"seed", id % 251}}}};
}

bool has_generated_content(const fs::path& path, std::int64_t size, std::int64_t seed) {
    std::ifstream in(path, std::ios::binary);
    // One byte more than expected is asked for, so a file that is too long gives gcount() == size
    // + 1 and is rejected just like a short one.
    std::vector<char> data(static_cast<std::size_t>(size) + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.gcount() != size) return false;
    for (std::int64_t i = 0; i < size; ++i) {
        // The cast matters where char is signed, since bytes above 127 would compare as negative
        // numbers. With seed 41, byte 2 has to be (262 + 41) % 251 = 52.
        if (static_cast<unsigned char>(data[static_cast<std::size_t>(i)]) != (i * 131 + seed) % 251)
            return false;
    }
    return true;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// temp_ is declared before paths_, so the folder exists when its path is read here. Keep that
// member order.
InstalledEdition::InstalledEdition() : paths_(ProjectPaths::from_root(temp_.path())) {
    const fs::path build(CORVANE_BUILD_DIR);
    fs::copy_file(build / "Corvane", paths_.root / "Corvane");
    fs::copy_file(build / "tests" / "libtdjson-fake.so", paths_.root / "libtdjson.so");
    fs::create_directories(paths_.root / "scripts");
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "scripts" / "run-supervisor.sh",
                  paths_.root / "scripts" / "run-supervisor.sh");
    // Stays in memory until publish_world(). messages() indexes chats[0], so the watched channel
    // has to remain the first entry.
    world_ = {{"account", {{"authorized", true}, {"phone", "+8613800000000"}}},
              {"chats", json::array({{{"id", FAKE_CHAT},
                                      {"title", FAKE_CHAT_TITLE},
                                      {"type", "channel"},
                                      {"messages", json::array()}}})},
              {"transfer", {{"bytes_per_second", nullptr}, {"stall_after_bytes", nullptr}}}};
}

// The body runs before the members are destroyed, so the services are killed before temp_ deletes
// the folder they work in.
InstalledEdition::~InstalledEdition() {
    for (auto& process : processes_) {
        if (!process->poll()) {
            ::kill(static_cast<pid_t>(process->pid()), SIGKILL);
            process->wait();
        }
    }
}

void InstalledEdition::save_setup(std::vector<GroupTarget> groups) {
    save_config(std::move(groups));
    ConfigStore(paths_).save_credentials(
        Credentials{12345, "0123456789abcdef0123456789abcdef", "+8613800000000"});
}

void InstalledEdition::save_config(std::vector<GroupTarget> groups) {
    // Starts from a default AppConfig on each call; settings saved earlier are not read back.
    AppConfig config;
    config.groups = std::move(groups);
    config.config_poll_seconds = 1;
    config.prevent_sleep = false;
    ConfigStore(paths_).save_config(config);
}

void InstalledEdition::throttle(std::optional<double> bytes_per_second) {
    // No limit is stored as JSON null, the value the constructor sets. A change has no effect on
    // disk before the next publish_world().
    world_["transfer"]["bytes_per_second"] = bytes_per_second ? json(*bytes_per_second) : json(nullptr);
}

void InstalledEdition::publish_world() {
    _write(paths_.session / "fake-world.json", world_.dump(), std::ios::trunc);
}

void InstalledEdition::post(json message) {
    message["chat"] = FAKE_CHAT;
    // dump() without an indent escapes line feeds, so a message takes exactly one line, and
    // appending keeps the earlier ones.
    _write(paths_.session / "fake-inbox.jsonl", message.dump() + "\n", std::ios::app);
}

platform::Process& InstalledEdition::start_service() {
    platform::SpawnOptions options;
    options.program = paths_.root / "Corvane";
    options.args = {"service"};
    options.working_directory = paths_.root;
    // The vector owns the processes through pointers, so the returned reference stays valid when a
    // later start makes the vector grow.
    processes_.push_back(platform::spawn_process(options));
    return *processes_.back();
}

std::optional<int> InstalledEdition::wait_exit(platform::Process& process, std::chrono::milliseconds limit) {
    std::optional<int> code;
    // The result of wait_until() can be ignored: after a timeout the last poll has left code
    // empty.
    wait_until([&] { return (code = process.poll()).has_value(); }, limit);
    return code;
}

json InstalledEdition::heartbeat() const {
    try {
        return HeartbeatWriter(paths_.heartbeat).read();
    } catch (const std::exception&) {
        return json::object();
    }
}

std::string InstalledEdition::status() const {
    // Without a heartbeat this is an empty string, so a test can wait for a status before the
    // first one is written.
    return heartbeat().value("status", "");
}

fs::path InstalledEdition::video_path(const std::string& folder, const std::string& file) const {
    return paths_.downloads / (std::string(FAKE_CHAT_TITLE) + "_" + std::to_string(FAKE_CHAT)) / folder /
           file;
}

fs::path InstalledEdition::part_path(std::int64_t message_id) const {
    // Message 41 gives the name -1001234567890_41.part.
    return paths_.downloads / ".corvane" / "partial" /
           (std::to_string(FAKE_CHAT) + "_" + std::to_string(message_id) + ".part");
}

std::vector<std::int64_t> InstalledEdition::download_offsets() const {
    std::vector<std::int64_t> offsets;
    std::istringstream lines(read_file(paths_.session / "fake-requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions turns a half-written last line into a discarded value, which
        // is_object() then filters out.
        const json request = json::parse(line, nullptr, false);
        if (request.is_object() && request.value("@type", "") == "downloadFile") {
            // -1 marks a request without an offset, as 0 is a real one.
            offsets.push_back(request.value("offset", std::int64_t{-1}));
        }
    }
    return offsets;
}

std::vector<std::string> InstalledEdition::query(const std::string& sql) const {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    // Read-only mode does not create a missing database; opening it fails and the result is empty.
    if (sqlite3_open_v2(paths_.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            // Whatever is not a row ends the loop, so an error part-way gives the rows read so
            // far.
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(statement, 0);
                rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
        }
        sqlite3_finalize(statement);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close(db);
    return rows;
}

}  // namespace corvane::testing
