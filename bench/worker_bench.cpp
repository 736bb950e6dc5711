// Worker end to end (claim → fake gateway → partial file → rename) against a plain write of the same bytes
// with the same piece size and sync cadence on the same disk; prints throughput, their ratio and CPU per GiB.
// Usage: worker_bench [folder on the disk to measure] (default: beside the build tree).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/paths.hpp"
#include "corvane/platform/transfer_file.hpp"
#include "corvane/state.hpp"
#include "corvane/worker.hpp"
#include "support/fake_gateway.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t CHAT = -1001234567890;
constexpr std::int64_t GiB = 1ll << 30;
constexpr int JOBS = 8;
constexpr std::int64_t JOB_SIZE = 2 * GiB / JOBS;
constexpr int ROUNDS = 5;

struct Cpu {
    double user = 0;
    double system = 0;
};

Cpu _cpu_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

struct Sample {
    double wall = 0;
    double user = 0;    // CPU seconds in the program itself
    double system = 0;  // CPU seconds in the kernel on its behalf (copies into the page cache, syncs)
    double cpu = 0;
};

Sample _sample(Clock::time_point start, Cpu before) {
    const Cpu after = _cpu_now();
    const double user = after.user - before.user;
    const double system = after.system - before.system;
    return {std::chrono::duration<double>(Clock::now() - start).count(), user, system, user + system};
}

// Settles earlier writes so that one run does not pay for the previous one's dirty pages.
void _settle() {
    ::sync();
}

// The same bytes as the fake gateway generates, in the same pieces, written unbuffered and forced to disk
// as often (every SYNC_BYTES and at the end), then renamed.
Sample _plain_write(const fs::path& folder) {
    fs::create_directories(folder);
    const std::int64_t piece = DOWNLOAD_CHUNK_SIZE;
    _settle();
    const Cpu cpu = _cpu_now();
    const auto start = Clock::now();
    for (int job = 0; job < JOBS; ++job) {
        const std::int64_t seed = job + 1;
        std::vector<char> pattern(static_cast<std::size_t>(251 + piece));
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<char>(fakes::FakeGateway::byte_at(static_cast<std::int64_t>(i), seed));
        }
        const fs::path part = folder / (std::to_string(job) + ".part");
        {
            const auto out = platform::OutputFile::open(part, platform::OutputFile::Mode::TRUNCATE);
            std::int64_t synced = 0;
            for (std::int64_t pos = 0; pos < JOB_SIZE; pos += piece) {
                const std::int64_t n = std::min(piece, JOB_SIZE - pos);
                out->write(std::as_bytes(std::span(pattern.data() + pos % 251, static_cast<std::size_t>(n))));
                if (pos + n - synced >= SYNC_BYTES) {
                    out->sync();
                    synced = pos + n;
                }
            }
            out->sync();
        }
        fs::rename(part, folder / (std::to_string(job) + ".mp4"));
    }
    return _sample(start, cpu);
}

Sample _worker_run(const fs::path& root) {
    const ProjectPaths paths = ProjectPaths::from_root(root);
    paths.ensure_directories();
    StateStore state(paths.database);
    state.reconcile_targets({{CHAT, "基准频道", true}});
    fakes::FakeGateway gateway;
    gateway.add_chat(CHAT, "基准频道");
    for (int job = 0; job < JOBS; ++job) {
        state.upsert_job(gateway.add_video(CHAT, job + 1, JOB_SIZE, job + 1), "基准频道", JobSource::LIVE);
    }
    DownloadWorker worker(paths, state, gateway);
    asio::io_context io;

    _settle();
    const Cpu cpu = _cpu_now();
    const auto start = Clock::now();
    auto done = asio::co_spawn(
        io,
        [](DownloadWorker& w) -> awaitable<int> {
            int completed = 0;
            for (;;) {
                const std::string outcome = co_await w.run_one();
                if (outcome != OUTCOME_COMPLETED) break;
                ++completed;
            }
            co_return completed;
        }(worker),
        asio::use_future);
    io.run();
    const int completed = done.get();
    const Sample sample = _sample(start, cpu);
    if (completed != JOBS) {
        std::fprintf(stderr, "worker completed %d of %d jobs\n", completed, JOBS);
        std::exit(1);
    }
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    std::random_device random;
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(CORVANE_BUILD_DIR);
    const fs::path folder = base / ("worker-bench-" + std::to_string(random()));
    std::vector<Sample> plain;
    std::vector<Sample> worker;
    // Alternating which goes first, so that neither always pays for the other's deleted files.
    for (int round = 0; round < ROUNDS; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                plain.push_back(_plain_write(folder / "plain"));
                fs::remove_all(folder / "plain");
            } else {
                worker.push_back(_worker_run(folder / "project"));
                fs::remove_all(folder / "project");
            }
        }
    }
    fs::remove_all(folder);

    const auto median = [](std::vector<Sample> samples, double Sample::*field) {
        std::sort(samples.begin(), samples.end(),
                  [field](const Sample& a, const Sample& b) { return a.*field < b.*field; });
        return samples[samples.size() / 2].*field;
    };
    const double gib = static_cast<double>(JOBS * JOB_SIZE) / static_cast<double>(GiB);
    const double plain_wall = median(plain, &Sample::wall);
    const double worker_wall = median(worker, &Sample::wall);
    std::printf("job_set_gib %.2f (%d jobs, median of %d rounds)\n", gib, JOBS, ROUNDS);
    std::printf("plain_write_mib_per_s %.1f\n", gib * 1024 / plain_wall);
    std::printf("worker_mib_per_s %.1f\n", gib * 1024 / worker_wall);
    // Neighbouring runs share the disk's condition best, so the ratio is the median of each round's own.
    std::vector<double> ratios;
    for (int i = 0; i < ROUNDS; ++i) {
        std::printf("round_%d_seconds plain %.2f worker %.2f\n", i, plain[i].wall, worker[i].wall);
        ratios.push_back(plain[i].wall / worker[i].wall);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("worker_to_plain_ratio %.3f (rounds %.3f … %.3f)\n", ratios[ratios.size() / 2],
                ratios.front(), ratios.back());
    std::printf("worker_cpu_s_per_gib %.3f (user %.3f, system %.3f)\n", median(worker, &Sample::cpu) / gib,
                median(worker, &Sample::user) / gib, median(worker, &Sample::system) / gib);
    std::printf("plain_cpu_s_per_gib %.3f (user %.3f, system %.3f)\n", median(plain, &Sample::cpu) / gib,
                median(plain, &Sample::user) / gib, median(plain, &Sample::system) / gib);
    return 0;
}
