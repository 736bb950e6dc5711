// The adapter on the real TDLib JSON library, offline: it loads, starts a session store and stays logged out.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/gateway/td_json.hpp"
#include "corvane/gateway/tdlib_gateway.hpp"
#include "corvane/windows.hpp"
#include "support/temp_folder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// CORVANE_SOURCE_DIR has to expand to a string literal, since the rest of the path is joined to it
// at compile time.
const fs::path REAL_LIBRARY =
    CORVANE_SOURCE_DIR "/third_party/tdlib/node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so";

// Drives io from the calling thread until the coroutine's future is ready; get() then returns its
// value or rethrows what it threw.
template <class T>
T _run(boost::asio::io_context& io, awaitable<T> operation) {
    auto result = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
    while (result.wait_for(0s) != std::future_status::ready) {
        // An io_context that ran out of work is stopped and would return at once without running
        // later handlers, so it is restarted before each slice.
        io.restart();
        // The 20 ms limit brings the loop back to the future even when no handler arrives.
        io.run_one_for(20ms);
    }
    return result.get();
}

TEST(TdlibSmoke, RealLibraryOfflineStaysLoggedOutAndWritesNoSecret) {
    if (!fs::exists(REAL_LIBRARY)) GTEST_SKIP() << "TDLib is not installed: run the setup script";
    const std::string api_hash = "5e1ec7edc0ffee5e1ec7edc0ffee5e1e";
    const std::string phone = "+8613912345678";
    testing::TempFolder folder;
    const ProjectPaths paths = ProjectPaths::from_root(folder.path());

    const auto runtime = TdRuntime::acquire(REAL_LIBRARY, paths.logs / "tdlib.log");
    EXPECT_TRUE(runtime->version().starts_with("1.")) << runtime->version();

    TelegramClientOptions options;
    options.library = REAL_LIBRARY;
    TelegramClientGateway gateway(paths, Credentials{94575, api_hash, phone}, options);
    boost::asio::io_context io;
    _run(io, gateway.connect());
    // The lock must be held between connect() and disconnect(), and free again after the latter.
    EXPECT_TRUE(_file_is_locked(paths.telegram_client_lock()));
    EXPECT_FALSE(_run(io, gateway.is_authorized()));
    _run(io, gateway.disconnect());
    EXPECT_FALSE(_file_is_locked(paths.telegram_client_lock()));
    EXPECT_TRUE(fs::exists(paths.session / "td.binlog"));

    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(paths.root)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content.find(api_hash), std::string::npos) << entry.path();
        EXPECT_EQ(content.find(phone), std::string::npos) << entry.path();
        // The digits without the leading plus are searched too, because a file holding only that
        // form would pass the check above.
        EXPECT_EQ(content.find(phone.substr(1)), std::string::npos) << entry.path();
    }
    // Without this floor, an empty folder would pass the search without a single file being read.
    EXPECT_GE(files, 3u);  // TDLib's database files and the lock file were looked into
}

}  // namespace
}  // namespace corvane
