// TDLib's JSON client library: finding it, loading it, and the one receiver thread a process may have.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace corvane {

namespace platform {
class SharedLibrary;
}

// The four C functions of TDLib's JSON interface, as the library exports them.
struct TdJsonApi {
    int (*create_client_id)() = nullptr;
    void (*send)(int client_id, const char* request) = nullptr;
    const char* (*receive)(double timeout) = nullptr;
    const char* (*execute)(const char* request) = nullptr;
};

// Where to look for the library, in order: beside the executable, then where the setup script installs it
// under the project root.
[[nodiscard]] std::vector<std::filesystem::path> _tdjson_candidates(
    const std::filesystem::path& executable_dir, const std::filesystem::path& project_root);

// The first candidate that exists; a Chinese runtime error naming the library and the places looked at
// when none does.
[[nodiscard]] std::filesystem::path _find_tdjson(const std::vector<std::filesystem::path>& candidates);

// Receives every answer and update of the process's TDLib clients on one thread and posts each, parsed, to
// the event loop of the client it belongs to. Shared by all gateways using the same library file; the
// thread stops when the last user lets go.
class TdRuntime {
public:
    using Deliver = std::function<void(nlohmann::json)>;

    // The process's runtime for the library at `library`, loading it on first use. `log_file`, when not
    // empty, receives TDLib's own log (errors only); otherwise TDLib logs nowhere. Failures to load are
    // Chinese runtime errors naming the file.
    [[nodiscard]] static std::shared_ptr<TdRuntime> acquire(const std::filesystem::path& library,
                                                            const std::filesystem::path& log_file);
    ~TdRuntime();
    TdRuntime(const TdRuntime&) = delete;
    TdRuntime& operator=(const TdRuntime&) = delete;

    // Synchronous requests TDLib answers without a client (options, log settings).
    [[nodiscard]] nlohmann::json execute(const nlohmann::json& request) const;
    [[nodiscard]] std::string version() const;

    // A new TDLib client whose answers go to `deliver` on `executor` until `forget`.
    [[nodiscard]] int create_client(boost::asio::any_io_executor executor, Deliver deliver);
    void send(int client_id, const nlohmann::json& request) const;
    // No further deliveries for the client (answers still on their way are dropped).
    void forget(int client_id);

    [[nodiscard]] const std::filesystem::path& library_path() const { return library_path_; }

    struct Route {
        boost::asio::any_io_executor executor;
        Deliver deliver;
    };

private:
    TdRuntime(std::filesystem::path library_path, TdJsonApi api);
    void _receive_loop();

    std::filesystem::path library_path_;
    TdJsonApi api_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<int, Route> routes_;
    std::set<int> open_clients_;  // created and not yet reported closed by TDLib
    bool stopping_ = false;
    std::thread receiver_;
};

}  // namespace corvane
