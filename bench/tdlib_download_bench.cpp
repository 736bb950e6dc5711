// TDLib adapter download throughput through the fake TDLib (no throttle) against a plain write of the same
// bytes with the same step size and sync cadence to the same disk; prints both, their ratio and the bytes
// TDLib's cache held at the end. Usage: tdlib_download_bench [folder on the disk to measure] (default: the
// system's temp folder).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "corvane/clock.hpp"
#include "corvane/gateway/tdlib_gateway.hpp"
#include "corvane/platform/transfer_file.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Measures how fast the gateway brings one 512 MiB video to disk compared with writing that many
// bytes straight from memory. Main writes a world file describing one chat with one video,
// connects the gateway to the fake library, and runs seven rounds of one download followed by one
// plain write. Each round yields two speeds and their ratio, and the results are sorted only after
// the last round. The world file and the optional link for the library's files must exist before
// the gateway connects.
constexpr std::int64_t CHAT = -1001234567890;
constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t VIDEO_SIZE = 512 * MiB;
constexpr int SEED = 7;
constexpr int ROUNDS = 7;  // interleaved with the baseline, medians reported: shared disks are noisy

// Drives one coroutine to its end on the calling thread and returns its result, or rethrows its
// exception through the future. An io_context that has run out of work stays stopped until
// restart(), so without that call later rounds of the loop would run nothing. The 20 ms limit lets
// the loop look at the future again even when no handler is ready.
template <class T>
T _run(asio::io_context& io, awaitable<T> operation) {
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    while (result.wait_for(0s) != std::future_status::ready) {
        io.restart();
        io.run_one_for(20ms);
    }
    return result.get();
}

// Decimal megabytes, not MiB: 512 MiB is 536,870,912 bytes, so two seconds give 268.4 MB/s.
double _mb_per_s(std::int64_t bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// The baseline: the same bytes, already in memory, written in the same steps with the same flush rule.
double _plain_write(const fs::path& target, const std::vector<std::byte>& bytes) {
    fs::remove(target);
    const auto began = Clock::now();
    auto out = platform::OutputFile::open(target, platform::OutputFile::Mode::TRUNCATE);
    std::int64_t unsynced = 0;
    auto last_sync = Clock::now();
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(bytes.size()); at += DOWNLOAD_CHUNK_SIZE) {
        // The last step is cut to what is left, so the span never reaches past the buffer.
        const auto count =
            std::min<std::int64_t>(DOWNLOAD_CHUNK_SIZE, static_cast<std::int64_t>(bytes.size()) - at);
        out->write(std::span<const std::byte>(bytes.data() + at, static_cast<std::size_t>(count)));
        unsynced += count;
        if (unsynced >= SYNC_BYTES || seconds_between(last_sync, Clock::now()) >= SYNC_SECONDS) {
            out->sync();
            unsynced = 0;
            last_sync = Clock::now();
        }
    }
    // Forces out what the loop left unsynced; the file is then closed before the clock is read, so
    // both count towards the time.
    out->sync();
    out.reset();
    return _mb_per_s(static_cast<std::int64_t>(bytes.size()), Clock::now() - began);
}

std::int64_t _bytes_below(const fs::path& folder) {
    std::int64_t total = 0;
    std::error_code error;
    // A folder that does not exist counts as 0 bytes; iterating over it would throw.
    if (!fs::exists(folder, error)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += static_cast<std::int64_t>(entry.file_size());
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path root = base / ("corvane-tdlib-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const ProjectPaths paths = ProjectPaths::from_root(root);
    paths.ensure_directories();

    const json video = {{"id", 41},
                        {"date", 1714564800},
                        {"media",
                         {{"kind", "video"},
                          {"mime", "video/mp4"},
                          {"name", "big.mp4"},
                          {"size", VIDEO_SIZE},
                          {"seed", SEED}}}};
    const json world = {
        {"account", {{"authorized", true}}},
        {"chats",
         json::array(
             {{{"id", CHAT}, {"title", "bench"}, {"type", "channel"}, {"messages", json::array({video})}}})},
        {"transfer", {{"bytes_per_second", nullptr}}}};
    fs::create_directories(paths.session);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(paths.session / "fake-world.json") << world.dump();
    // An optional second argument puts the session's "files" folder somewhere else, through a
    // symbolic link. The link needs the session folder created above.
    const fs::path elsewhere = argc > 2 ? fs::path(argv[2]) / root.filename() : fs::path();
    if (!elsewhere.empty()) {
        fs::create_directories(elsewhere);
        fs::create_directory_symlink(elsewhere, paths.session / "files");
    }

    // Prepared once, outside the timed part, so the baseline pays for writing only. The pattern
    // repeats every 251 bytes and starts 7, 138, 18 (269 % 251). The index has to be 64 bits wide,
    // since i * 131 reaches about 70 billion.
    std::vector<std::byte> bytes(static_cast<std::size_t>(VIDEO_SIZE));
    for (std::int64_t i = 0; i < VIDEO_SIZE; ++i)
        bytes[static_cast<std::size_t>(i)] = std::byte((i * 131 + SEED) % 251);

    TelegramClientOptions options;
    options.library = CORVANE_BUILD_DIR "/tests/libtdjson-fake.so";
    TelegramClientGateway gateway(paths, Credentials{12345, "0123456789abcdef0123456789abcdef", ""}, options);
    asio::io_context io;
    _run(io, gateway.connect());

    const fs::path destination = paths.downloads / "big.mp4.part";
    std::vector<double> adapter, plain, ratios;
    std::int64_t cache_left = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        fs::remove(destination);
        const auto began = Clock::now();
        _run(io, gateway.download_message(CHAT, 41, destination, 0, nullptr));
        adapter.push_back(_mb_per_s(VIDEO_SIZE, Clock::now() - began));
        // Measured after each download, outside its timing; the largest value of all rounds is
        // reported.
        cache_left = std::max(cache_left, _bytes_below(gateway.files_directory()));
        plain.push_back(_plain_write(paths.downloads / "plain.bin", bytes));
        // Paired here because the sorting below breaks the link between a download and its own
        // baseline.
        ratios.push_back(adapter.back() / plain.back());
    }
    _run(io, gateway.disconnect());
    fs::remove_all(root);
    // Removing the root deletes only the link and not the folder it points to, so that one is
    // removed separately.
    if (!elsewhere.empty()) fs::remove_all(elsewhere);

    std::sort(adapter.begin(), adapter.end());
    std::sort(plain.begin(), plain.end());
    std::sort(ratios.begin(), ratios.end());
    // Index 3 of seven sorted values is the median; an even number of rounds would give the upper
    // of the two middle ones.
    const double a = adapter[ROUNDS / 2];
    const double p = plain[ROUNDS / 2];
    std::printf("video_bytes %lld\n", static_cast<long long>(VIDEO_SIZE));
    std::printf("adapter_download_mb_per_s %.1f\n", a);
    std::printf("plain_write_mb_per_s %.1f\n", p);
    // Divides two medians that may come from different rounds, while the next figure is the median
    // of the ratios taken within each round.
    std::printf("ratio %.2f\n", a / p);
    std::printf("ratio_per_round_median %.2f\n", ratios[ROUNDS / 2]);
    std::printf("ratio_per_round_min %.2f\n", ratios.front());
    std::printf("ratio_per_round_max %.2f\n", ratios.back());
    std::printf("tdlib_cache_bytes_left %lld\n", static_cast<long long>(cache_left));
    return 0;
}
