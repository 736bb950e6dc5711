// The installed service against the fake TDLib: time from start to the first "running" heartbeat, and
// resident memory while idle and while a large download runs. One figure per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/windows_process.hpp"
#include "support/installed_edition.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::testing::InstalledEdition;
using Clock = std::chrono::steady_clock;

// Times five starts of one installed service, then samples its memory on the fifth. Each pass
// deletes the heartbeat file, starts the service and polls until the status reads "running"; the
// first four passes stop it again, while the last keeps it alive to be measured idle and during a
// posted download. The figures are printed together at the end of the last pass, so a start or
// download that times out returns 1 and prints none of them.
constexpr int START_RUNS = 5;
constexpr std::int64_t DOWNLOAD_BYTES = 256LL << 20;
constexpr double DOWNLOAD_RATE = 64.0 * (1 << 20);

// A field of /proc/{pid}/status in KiB (VmRSS, VmHWM); -1 when unreadable.
long status_kib(std::int64_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon is part of the match, so a field that merely starts with the same letters is
        // passed over. From "VmRSS:   12345 kB" the stream skips the blanks, reads 12345 and stops
        // at the unit.
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream value(line.substr(field.size() + 1));
            long kib = -1;
            value >> kib;
            return kib;
        }
    }
    return -1;
}

bool stop_service(InstalledEdition& edition, corvane::platform::Process& service) {
    corvane::request_stop(edition.paths());
    const bool ended = InstalledEdition::wait_exit(service, 10s).has_value();
    corvane::clear_stop(edition.paths());
    return ended;
}

}  // namespace

int main() {
    InstalledEdition edition;
    edition.save_setup();
    edition.throttle(DOWNLOAD_RATE);
    edition.publish_world();

    std::vector<double> start_ms;
    for (int run = 0; run < START_RUNS; ++run) {
        // Drops the heartbeat of the previous run, which could otherwise end the wait below before
        // the new process has reported.
        std::filesystem::remove(edition.paths().heartbeat);
        const auto started = Clock::now();
        auto& service = edition.start_service();
        if (!corvane::testing::wait_until([&] { return edition.status() == "running"; }, 10s)) {
            std::fprintf(stderr, "service did not report running\n");
            return 1;
        }
        start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (run + 1 < START_RUNS && !stop_service(edition, service)) return 1;
        if (run + 1 == START_RUNS) {
            std::this_thread::sleep_for(2s);  // settle: start-up scans done, nothing to download
            const long idle = status_kib(service.pid(), "VmRSS");

            edition.post(
                corvane::testing::fake_video(900, "2024-05-01T12:00:00Z", "", "large.mp4", DOWNLOAD_BYTES));
            const auto done = edition.video_path("2024-05", "900_large.mp4");
            long busy = 0;
            const auto deadline = Clock::now() + 60s;
            while (!std::filesystem::exists(done) && Clock::now() < deadline) {
                // Samples taken every 50 ms can miss a short peak; the -1 of a failed read cannot
                // lower the maximum, which starts at 0.
                busy = std::max(busy, status_kib(service.pid(), "VmRSS"));
                std::this_thread::sleep_for(50ms);
            }
            // The kernel's own high-water mark covers the whole life of the process, start-up
            // included. It has to be read before the stop, while /proc still has the entry.
            const long peak = status_kib(service.pid(), "VmHWM");
            if (!std::filesystem::exists(done)) {
                std::fprintf(stderr, "download did not finish\n");
                return 1;
            }
            stop_service(edition, service);

            std::sort(start_ms.begin(), start_ms.end());
            std::printf("start_to_running_heartbeat_ms_median %.1f\n", start_ms[start_ms.size() / 2]);
            std::printf("start_to_running_heartbeat_ms_max %.1f\n", start_ms.back());
            std::printf("rss_idle_kib %ld\n", idle);
            std::printf("rss_downloading_max_kib %ld\n", busy);
            std::printf("rss_peak_kib %ld\n", peak);
            std::printf("download_mib %lld\n", static_cast<long long>(DOWNLOAD_BYTES >> 20));
        }
    }
    return 0;
}
