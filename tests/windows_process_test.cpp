// Process control: stop request, stop wait, supervisor launch and the POSIX supervisor script's policy.
#include "corvane/windows_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "corvane/errors.hpp"
#include "corvane/windows.hpp"
#include "support/text_file.hpp"

namespace corvane {
namespace {

using testing::read_file;
using testing::write_file;

class ProcessControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        base_ = fs::temp_directory_path() / ("corvane-process-" + std::to_string(random()));
        // The root is one level below the base, which leaves a place outside the root for the
        // symlink target and for the supervisor's working directory.
        fs::create_directories(base_ / "root");
        paths_ = ProjectPaths::from_root(base_ / "root");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // A supervisor script of our own under the root, to drive start_hidden_supervisor.
    void install_script(const std::string& body) {
        // The script first changes to the parent of its own folder, so relative names in a body,
        // such as release, mean files under the root.
        write_file(supervisor_script(paths_.root), "#!/bin/sh\ncd \"$(dirname \"$0\")/..\"\n" + body + "\n");
    }

    fs::path base_;
    ProjectPaths paths_;
};

// A clock that only moves when the code under test sleeps.
struct FakeTime {
    MonotonicTime start{std::chrono::hours(1)};
    // Initialised from start, which must therefore stay declared before it.
    MonotonicTime now = start;
    int sleeps = 0;
    MonotonicClock clock() {
        // Both returned functions hold a pointer to this object, so it must outlive them and stay
        // where it is.
        return [this] { return now; };
    }
    double elapsed() const { return seconds_between(start, now); }
    SleepFunction sleep(std::function<void()> on_sleep = {}) {
        return [this, on_sleep](Seconds duration) {
            // Time and count move before the callback runs, so a callback that compares sleeps
            // with 3 acts during the third sleep.
            now += std::chrono::duration_cast<MonotonicTime::duration>(duration);
            ++sleeps;
            if (on_sleep) on_sleep();
        };
    }
};

TEST_F(ProcessControlTest, StopRequestLifecycle) {
    EXPECT_FALSE(is_stop_requested(paths_));
    EXPECT_NO_THROW(clear_stop(paths_));  // nothing to clear

    request_stop(paths_);  // creates .runtime itself
    EXPECT_TRUE(is_stop_requested(paths_));
    EXPECT_EQ(read_file(paths_.stop_flag), std::to_string(platform::current_pid()));

    clear_stop(paths_);
    EXPECT_FALSE(is_stop_requested(paths_));
    EXPECT_FALSE(fs::exists(paths_.stop_flag));

    fs::create_directories(paths_.stop_flag);  // only a regular file counts
    EXPECT_FALSE(is_stop_requested(paths_));
}

TEST_F(ProcessControlTest, StopRequestRefusesRuntimeLinkedOutsideRoot) {
    fs::create_directories(base_ / "elsewhere");
    // The runtime folder now leads out of the root. The request must be refused before anything is
    // written through the link, which the last check confirms.
    fs::create_directory_symlink(base_ / "elsewhere", paths_.runtime);
    EXPECT_THROW(request_stop(paths_), ValidationError);
    EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "stop.flag"));
}

TEST_F(ProcessControlTest, WaitReturnsAtOnceWhenNothingHoldsALock) {
    FakeTime time;
    wait_for_downloader_stop(paths_, 30.0, time.clock(), time.sleep());
    EXPECT_EQ(time.sleeps, 0);
}

TEST_F(ProcessControlTest, WaitTimesOutWhileEitherLockIsHeld) {
    for (const fs::path& lock : {paths_.downloader_lock(), paths_.supervisor_pid()}) {
        SCOPED_TRACE(lock.filename().string());
        // One lock is held per pass, so each of the two is enough by itself to keep the wait
        // going. The holder is this very process.
        SingleInstance holder(lock);
        FakeTime time;
        try {
            // The message names 30 s whatever time-out was asked for.
            wait_for_downloader_stop(paths_, 2.0, time.clock(), time.sleep());
            FAIL() << "no time-out";
        } catch (const TimeoutError& error) {
            EXPECT_STREQ(error.what(), "后台下载器未在 30 秒内停止");
        }
        // Twenty polls of 0.1 s make up the 2.0 s; the limit of 21 leaves room for one more when
        // the added steps fall just short.
        EXPECT_GE(time.elapsed(), 2.0);
        EXPECT_LE(time.sleeps, 21);  // polls every 0.1 s
    }
}

TEST_F(ProcessControlTest, WaitEndsWhenTheLocksAreReleased) {
    auto service = std::make_unique<SingleInstance>(paths_.downloader_lock());
    auto supervisor = std::make_unique<SingleInstance>(paths_.supervisor_pid());
    FakeTime time;
    // The locks go at the third and the sixth sleep. Ending after exactly six shows that the wait
    // needs both to be free and looks again straight after a sleep.
    wait_for_downloader_stop(paths_, 30.0, time.clock(), time.sleep([&] {
        if (time.sleeps == 3) service.reset();
        if (time.sleeps == 6) supervisor.reset();
    }));
    EXPECT_EQ(time.sleeps, 6);
}

TEST_F(ProcessControlTest, SupervisorEndingEarlyIsReportedWithItsCode) {
    install_script("exit 1");
    // No fake time is passed here, so real time is measured: an early exit must be noticed before
    // a full two-second observation has passed.
    const auto started = std::chrono::steady_clock::now();
    try {
        auto process = start_hidden_supervisor(paths_.root);
        FAIL() << "no failure";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "后台启动器提前退出，退出码 1");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(ProcessControlTest, SupervisorWithoutSignOfLifeIsReturnedAfterTheObservation) {
    install_script("while [ ! -f release ]; do sleep 0.05; done");
    FakeTime time;
    // The short real pause gives the shell a chance to run while simulated time passes much
    // faster.
    auto process = start_hidden_supervisor(paths_.root, time.clock(), time.sleep([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
    EXPECT_GE(time.elapsed(), 2.0);
    // Silence is not a failure: a child that is still alive is handed back to the caller.
    EXPECT_FALSE(process->poll().has_value());
    write_file(paths_.root / "release", "");
    EXPECT_EQ(process->wait(), 0);
}

TEST_F(ProcessControlTest, SupervisorSignOfLifeEndsTheObservation) {
    for (const char* ready :
         {".runtime/supervisor.pid", ".runtime/downloader.lock", ".runtime/heartbeat.json"}) {
        SCOPED_TRACE(ready);
        // A ready file left by an earlier run must change, not merely exist.
        write_file(paths_.root / ready, "old");
        // Set back by an hour so that the script's write changes the time stamp beyond doubt; the
        // length changes too, from three bytes to five.
        fs::last_write_time(paths_.root / ready, fs::file_time_type::clock::now() - std::chrono::hours(1));
        // The delay puts the write after the start of the observation. Removing release at the end
        // matters for the next pass, whose script would otherwise find it and end at once.
        install_script(std::string("sleep 0.2; printf 12345 > ") + ready +
                       "; while [ ! -f release ]; do sleep 0.05; done; rm release");
        FakeTime time;
        // The script needs about 0.2 s of real time before it writes, which four of these pauses
        // cover; without them the simulated two seconds could run out first.
        auto process = start_hidden_supervisor(paths_.root, time.clock(), time.sleep([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }));
        EXPECT_LT(time.elapsed(), 2.0);
        EXPECT_EQ(read_file(paths_.root / ready), "12345");
        EXPECT_FALSE(process->poll().has_value());
        write_file(paths_.root / "release", "");
        EXPECT_EQ(process->wait(), 0);
    }
}

TEST_F(ProcessControlTest, RunningSupervisorIsNotObserved) {
    install_script("exit 1");
    // With the lock already held, the same script that counts as an early failure above is
    // returned without one sleep, and its exit code 1 is left to the caller.
    SingleInstance running(paths_.supervisor_pid());
    FakeTime time;
    auto process = start_hidden_supervisor(paths_.root, time.clock(), time.sleep());
    EXPECT_EQ(time.sleeps, 0);
    EXPECT_EQ(process->wait(), 1);
}

TEST_F(ProcessControlTest, UpdateExecutorGetsRootAndRequest) {
    const fs::path executor = paths_.temp / "update-x" / "apply-update.sh";
    // Each argument is written with a bar after it, so the comparison below fixes their number,
    // order and exact text. Both output files land beside the script, whatever the working
    // directory is.
    write_file(executor,
               "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\npwd -P > \"$(dirname \"$0\")/cwd\"\n");
    auto process = launch_update_executor(paths_.root, executor, paths_.update_request());
    EXPECT_EQ(process->wait(), 0);
    EXPECT_EQ(
        read_file(executor.parent_path() / "args"),
        "-ProjectRoot|" + paths_.root.string() + "|-RequestPath|" + paths_.update_request().string() + "|");
    EXPECT_EQ(read_file(executor.parent_path() / "cwd"), paths_.root.string() + "\n");
}

// The shipped POSIX supervisor, driven with a stand-in for the executable that logs each start and
// ends with the next code of a list.
class SupervisorScriptTest : public ProcessControlTest {
protected:
    // The base set-up must come first, since it creates the root that the script is copied into.
    void SetUp() override {
        ProcessControlTest::SetUp();
        fs::create_directories(paths_.root / "scripts");
        fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "scripts" / "run-supervisor.sh",
                      supervisor_script(paths_.root));
    }

    // `codes`: one exit code per line, consumed in order. `extra` runs before exiting.
    void install_program(const std::string& codes, const std::string& extra = "") {
        write_file(paths_.root / "codes", codes);
        const fs::path program = paths_.root / "Corvane";
        // Each start appends its arguments and working directory to starts, and a second line if
        // descriptor 9 was inherited. It then takes the first line of codes as its exit code and
        // deletes it, so "1\n0\n" gives 1 on the first start and 0 on the second.
        write_file(program,
                   "#!/bin/sh\n"
                   "echo \"$* $(pwd -P)\" >> starts\n"
                   "[ -e /proc/$$/fd/9 ] && echo leaked >> starts\n" +
                       extra + "\ncode=$(head -n 1 codes); sed -i 1d codes\nexit \"$code\"\n");
        fs::permissions(program, fs::perms::owner_all);
    }

    std::unique_ptr<platform::Process> spawn_supervisor() {
        platform::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {supervisor_script(paths_.root).string()};
        options.working_directory = base_;  // the script must find its root by itself
        return platform::spawn_process(options);
    }
    int run_supervisor() { return spawn_supervisor()->wait(); }

    std::string starts() { return read_file(paths_.root / "starts"); }
};

TEST_F(SupervisorScriptTest, EndsWithTheServiceForRequestLoginOrConfiguration) {
    for (const int code : {0, 2}) {
        SCOPED_TRACE(code);
        // The log is appended to, so the first pass's line would otherwise still be there in the
        // second. Removing a file that does not exist is not an error.
        fs::remove(paths_.root / "starts");
        install_program(std::to_string(code) + "\n");
        EXPECT_EQ(run_supervisor(), code);
        // Exactly one line means one start; a restart would have added another.
        EXPECT_EQ(starts(), "service " + paths_.root.string() + "\n");
        EXPECT_FALSE(supervisor_is_running(paths_));
    }
}

TEST_F(SupervisorScriptTest, HoldsItsLockWhileTheServiceRuns) {
    install_program("0\n", "while [ ! -f release ]; do sleep 0.05; done");
    auto supervisor = spawn_supervisor();
    // Waits up to 200 times 10 ms, two seconds, for the log line that shows the service has been
    // started.
    for (int i = 0; i < 200 && !fs::exists(paths_.root / "starts"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(supervisor_is_running(paths_));
    EXPECT_EQ(read_file(paths_.supervisor_pid()), std::to_string(supervisor->pid()));
    write_file(paths_.root / "release", "");
    EXPECT_EQ(supervisor->wait(), 0);
    // The stand-in did not inherit the supervisor's lock descriptor, and the lock went with the script.
    EXPECT_EQ(starts(), "service " + paths_.root.string() + "\n");
    EXPECT_FALSE(supervisor_is_running(paths_));
}

TEST_F(SupervisorScriptTest, UnexpectedEndWithStopRequestedIsNotRestarted) {
    // The program sets the stop flag itself and then fails with 1. A restart would use up the 0
    // and leave a second line in the log.
    install_program("1\n0\n", "printf 1 > .runtime/stop.flag");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_supervisor(), 0);
    EXPECT_EQ(starts(), "service " + paths_.root.string() + "\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(SupervisorScriptTest, SecondSupervisorLeavesTheFirstAlone) {
    install_program("0\n");
    SingleInstance first(paths_.supervisor_pid());
    // Read while the lock is held, to show later that the second supervisor did not put its own
    // pid there.
    const std::string holder = read_file(paths_.supervisor_pid());
    EXPECT_EQ(run_supervisor(), 0);
    EXPECT_FALSE(fs::exists(paths_.root / "starts"));
    EXPECT_EQ(read_file(paths_.supervisor_pid()), holder);
}

TEST_F(SupervisorScriptTest, MissingProgramFailsBeforeTakingTheLock) {
    // No program was installed, so the script must fail before it creates the lock file.
    EXPECT_EQ(run_supervisor(), 1);
    EXPECT_FALSE(fs::exists(paths_.supervisor_pid()));
}

}  // namespace
}  // namespace corvane
