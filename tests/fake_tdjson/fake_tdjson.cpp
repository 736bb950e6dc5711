// The four C functions of TDLib's JSON interface, served by fake instances for tests.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "shapes.hpp"

namespace corvane::fake_td {

namespace {

constexpr const char* FAKE_VERSION = "1.8.67";

// TDLib's JSON interface is a set of free C functions over process-wide instances, so the fake keeps its
// instances and their shared answer queue in one object that lives as long as the library.
class Hub {
public:
    int create() {
        std::lock_guard lock(mutex_);
        const int id = ++last_id_;
        clients_.emplace(
            id, std::make_unique<FakeClient>(id, [this](std::string answer) { push(std::move(answer)); }));
        return id;
    }

    void send(int client_id, const char* request) {
        FakeClient* client = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (auto it = clients_.find(client_id); it != clients_.end()) client = it->second.get();
        }
        if (client) return client->send(request ? request : "");
        auto parsed = nlohmann::json::parse(request ? request : "", nullptr, false);
        auto error = error_object(400, "Invalid TDLib instance specified");
        if (parsed.is_object() && parsed.contains("@extra")) error["@extra"] = parsed["@extra"];
        error["@client_id"] = client_id;
        push(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    void push(std::string answer) {
        {
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(answer));
        }
        ready_.notify_one();
    }

    const char* receive(double timeout) {
        // As in TDLib, the text stays valid until the next td_receive on the same thread.
        thread_local std::string last;
        std::unique_lock lock(mutex_);
        const auto wait = std::chrono::duration<double>(timeout > 0 ? timeout : 0.0);
        if (!ready_.wait_for(lock, wait, [this] { return !answers_.empty(); })) return nullptr;
        last = std::move(answers_.front());
        answers_.pop_front();
        return last.c_str();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> answers_;
    std::map<int, std::unique_ptr<FakeClient>> clients_;
    int last_id_ = 0;
};

Hub& _hub() {
    // Never destroyed: an application's receiver thread may still sit in td_receive while the process
    // exits, and this library's statics go before the application's.
    static Hub* hub = new Hub;
    return *hub;
}

nlohmann::json _execute(const nlohmann::json& request) {
    const auto type = request.value("@type", "");
    if (type == "getOption") {
        if (request.value("name", "") == "version")
            return {{"@type", "optionValueString"}, {"value", FAKE_VERSION}};
        return error_object(400, "The option can't be get synchronously");
    }
    if (type == "setLogVerbosityLevel" || type == "setLogStream") return {{"@type", "ok"}};
    if (type == "getLogVerbosityLevel") return {{"@type", "logVerbosityLevel"}, {"verbosity_level", 1}};
    return error_object(400, "The method can't be executed synchronously");
}

}  // namespace

}  // namespace corvane::fake_td

extern "C" {

__attribute__((visibility("default"))) int td_create_client_id() {
    return corvane::fake_td::_hub().create();
}

__attribute__((visibility("default"))) void td_send(int client_id, const char* request) {
    corvane::fake_td::_hub().send(client_id, request);
}

__attribute__((visibility("default"))) const char* td_receive(double timeout) {
    return corvane::fake_td::_hub().receive(timeout);
}

__attribute__((visibility("default"))) const char* td_execute(const char* request) {
    thread_local std::string last;
    auto parsed = nlohmann::json::parse(request ? request : "", nullptr, false);
    nlohmann::json answer;
    if (!parsed.is_object()) {
        answer = corvane::fake_td::error_object(400, "Failed to parse request as JSON object");
    } else {
        answer = corvane::fake_td::_execute(parsed);
        if (parsed.contains("@extra")) answer["@extra"] = parsed["@extra"];
    }
    last = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return last.c_str();
}

}  // extern "C"
