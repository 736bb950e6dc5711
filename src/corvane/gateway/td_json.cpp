// Loading TDLib's JSON client and routing what td_receive returns to the clients' event loops.
#include "corvane/gateway/td_json.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>

#include "corvane/platform/library.hpp"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// td_receive returns at least this often, so that a stop never waits longer.
constexpr double RECEIVE_TIMEOUT_SECONDS = 1.0;
// 10 × 1024 × 1024 bytes, or 10 MiB, passed to TDLib as the size limit of its log file.
constexpr std::int64_t TDLIB_LOG_MAX_BYTES = 10485760;

// u8string gives char8_t units, which are copied byte for byte, so TDLib and the error texts get
// UTF-8 whatever the system's code page.
std::string _path_text(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string _library_file_name() {
    return platform::shared_library_file_name("tdjson");
}

// Loaded libraries stay loaded for the life of the process (see platform::SharedLibrary).
struct _Registry {
    // Guards both maps; acquire holds it while loading too, so two callers cannot load the same
    // library twice.
    std::mutex mutex;
    std::map<fs::path, std::unique_ptr<platform::SharedLibrary>> libraries;
    // Weak, so that the registry does not keep a runtime and its receiver thread running after the
    // last user has let go.
    std::map<fs::path, std::weak_ptr<TdRuntime>> runtimes;
};

_Registry& _registry() {
    // TDLib allows one td_receive caller per process, so the runtimes are per process by nature.
    static _Registry registry;
    return registry;
}

// Throws at the first function that is missing, so a returned table has no null entries.
TdJsonApi _bind(const platform::SharedLibrary& library) {
    const auto resolve = [&](const char* name) {
        void* address = library.symbol(name);
        if (address == nullptr) {
            throw std::runtime_error("TDLib 运行库 " + _path_text(library.path()) + " 缺少函数 " + name);
        }
        return address;
    };
    TdJsonApi api;
    api.create_client_id = reinterpret_cast<int (*)()>(resolve("td_create_client_id"));
    api.send = reinterpret_cast<void (*)(int, const char*)>(resolve("td_send"));
    api.receive = reinterpret_cast<const char* (*)(double)>(resolve("td_receive"));
    api.execute = reinterpret_cast<const char* (*)(const char*)>(resolve("td_execute"));
    return api;
}

// True only for the authorization state update that ends a client; _receive_loop uses it to decide
// when a client no longer needs td_receive.
bool _is_closed_update(const json& answer) {
    const auto type = answer.find("@type");
    if (type == answer.end() || *type != "updateAuthorizationState") return false;
    const auto state = answer.find("authorization_state");
    return state != answer.end() && state->is_object() &&
           state->value("@type", "") == "authorizationStateClosed";
}

}  // namespace

std::vector<fs::path> _tdjson_candidates(const fs::path& executable_dir, const fs::path& project_root) {
    const std::string name = _library_file_name();
    return {
        executable_dir / name,
        project_root / "third_party" / "tdlib" / "node_modules" / "@prebuilt-tdlib" /
            std::string(platform::prebuilt_tdlib_package()) / name,
    };
}

fs::path _find_tdjson(const std::vector<fs::path>& candidates) {
    std::string looked;
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The overload with an error code does not throw, so a place that cannot be read counts as
        // not found and the search goes on.
        if (fs::is_regular_file(candidate, error)) return candidate;
        looked += (looked.empty() ? "" : "；") + _path_text(candidate);
    }
    throw std::runtime_error("找不到 TDLib 运行库 " + _library_file_name() + "（已查找：" + looked + "）");
}

std::shared_ptr<TdRuntime> TdRuntime::acquire(const fs::path& library, const fs::path& log_file) {
    auto& registry = _registry();
    std::lock_guard lock(registry.mutex);
    std::error_code error;
    // Different spellings of one path, such as "lib/../tdjson" and "tdjson", must give the same
    // key, or one library would get two runtimes.
    fs::path key = fs::weakly_canonical(fs::absolute(library), error);
    if (error) key = library;
    if (auto existing = registry.runtimes[key].lock()) return existing;

    // A new key gets an empty slot here. Empty slots count as not loaded, so a later call tries
    // again after a failure.
    auto& loaded = registry.libraries[key];
    if (!loaded) {
        if (!fs::is_regular_file(key, error)) {
            throw std::runtime_error("找不到 TDLib 运行库 " + _path_text(key));
        }
        try {
            loaded = platform::SharedLibrary::load(key);
        } catch (const std::exception& e) {
            registry.libraries.erase(key);
            throw std::runtime_error("无法加载 TDLib 运行库 " + _path_text(key) + "：" + e.what());
        }
    }
    const TdJsonApi api = _bind(*loaded);
    // The receiver thread starts now but waits until create_client adds a client, so the log
    // settings below come before any td_receive.
    std::shared_ptr<TdRuntime> runtime(new TdRuntime(key, api));
    // Before any client exists, so that TDLib never writes its default, verbose log to the console.
    (void)runtime->execute({{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", 1}});
    json stream = log_file.empty() ? json{{"@type", "logStreamEmpty"}}
                                   : json{{"@type", "logStreamFile"},
                                          {"path", _path_text(log_file)},
                                          {"max_file_size", TDLIB_LOG_MAX_BYTES},
                                          {"redirect_stderr", false}};
    (void)runtime->execute({{"@type", "setLogStream"}, {"log_stream", std::move(stream)}});
    registry.runtimes[key] = runtime;
    return runtime;
}

// receiver_ is the last member declared, so the mutex, condition and sets exist before the thread
// that uses them starts.
TdRuntime::TdRuntime(fs::path library_path, TdJsonApi api)
    : library_path_(std::move(library_path)), api_(api), receiver_([this] { _receive_loop(); }) {}

// The flag is set under the mutex so that the wake-up cannot slip in between the loop's test and
// its wait. If td_receive is running, join waits for its timeout or next result.
TdRuntime::~TdRuntime() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    receiver_.join();
}

// A null answer becomes a JSON null and malformed text a discarded value, so parsing does not
// throw.
json TdRuntime::execute(const json& request) const {
    const char* answer = api_.execute(request.dump().c_str());
    if (answer == nullptr) return json();
    return json::parse(answer, nullptr, false);
}

std::string TdRuntime::version() const {
    const json answer = execute({{"@type", "getOption"}, {"name", "version"}});
    if (answer.value("@type", "") == "optionValueString") return answer.value("value", "");
    return "";
}

int TdRuntime::create_client(boost::asio::any_io_executor executor, Deliver deliver) {
    const int id = api_.create_client_id();
    {
        std::lock_guard lock(mutex_);
        routes_[id] = Route{std::move(executor), std::move(deliver)};
        open_clients_.insert(id);
    }
    // The receiver may be asleep because no client was open.
    wake_.notify_all();
    return id;
}

void TdRuntime::send(int client_id, const json& request) const {
    api_.send(client_id, request.dump().c_str());
}

// Only the route is removed. The client stays in open_clients_ until TDLib reports it closed, so
// the loop goes on receiving for it and drops what arrives.
void TdRuntime::forget(int client_id) {
    std::lock_guard lock(mutex_);
    routes_.erase(client_id);
}

// Sleeps while no client is open, otherwise blocks in td_receive without holding the mutex, so
// create_client and forget are not held up by it.
void TdRuntime::_receive_loop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !open_clients_.empty(); });
            if (stopping_) return;
        }
        const char* raw = api_.receive(RECEIVE_TIMEOUT_SECONDS);
        if (raw == nullptr) continue;
        // The text is only valid until the next td_receive: parse it here, then hand the copy over.
        json answer = json::parse(raw, nullptr, false);
        if (answer.is_discarded() || !answer.is_object()) continue;
        const auto client = answer.find("@client_id");
        if (client == answer.end() || !client->is_number_integer()) continue;
        const int client_id = client->get<int>();
        std::optional<Route> route;
        {
            std::lock_guard lock(mutex_);
            // Closing is recorded even when the route is already gone; otherwise a forgotten
            // client would keep the loop polling.
            if (_is_closed_update(answer)) open_clients_.erase(client_id);
            // Copied under the lock, because forget may erase the entry as soon as the lock is
            // released.
            if (const auto it = routes_.find(client_id); it != routes_.end()) route = it->second;
        }
        if (route) {
            boost::asio::post(route->executor,
                              [deliver = std::move(route->deliver), answer = std::move(answer)]() mutable {
                                  deliver(std::move(answer));
                              });
        }
    }
}

}  // namespace corvane
