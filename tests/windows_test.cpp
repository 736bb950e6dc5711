// Lock files: one holder per role across processes and within one, the pid in the file, crash release,
// and a probe that never creates anything.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvane/errors.hpp"
#include "corvane/paths.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/windows.hpp"
#include "support/temp_folder.hpp"
#include "support/text_file.hpp"

namespace corvane {
namespace {

using testing::read_file;

// Expects acquisition of `path` to fail with exactly `message`.
void _expect_refused(const fs::path& path, const std::string& message) {
    try {
        SingleInstance second(path, message);
        FAIL() << "second holder acquired " << path;
    } catch (const RuntimeError& e) {
        // The whole text is compared, because the caller's message must come through unchanged.
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// A forked child that holds the lock until it is killed.
class _Holder {
public:
    // The child reports through a pipe with one byte: '1' once it has the lock, '0' if taking it
    // threw. The constructor waits for that byte, so the lock is held by the time it returns.
    explicit _Holder(const fs::path& path) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            char answer = '0';
            try {
                SingleInstance held(path);
                answer = '1';
                (void)!::write(ready[1], &answer, 1);
                // The loop never leaves the block, so the lock object's destructor does not run
                // and only the end of the process frees the lock.
                for (;;) ::pause();
            } catch (...) {
                (void)!::write(ready[1], &answer, 1);
            }
            ::_exit(1);
        }
        ::close(ready[1]);
        char answer = 0;
        // The parent closed its own write end first; if the child dies without answering, the read
        // then ends with 0 bytes instead of blocking.
        const bool got = ::read(ready[0], &answer, 1) == 1;
        ::close(ready[0]);
        if (!got || answer != '1') throw std::runtime_error("holder process could not take the lock");
    }
    ~_Holder() { kill(); }

    [[nodiscard]] pid_t pid() const { return pid_; }

    void kill() {
        // After the first call the pid is -1, so the destructor does nothing more. Without this
        // test, kill with -1 would signal every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Waiting for the child makes sure it is gone, and its lock with it, before a test probes
        // the file.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

TEST(LockFiles, OneHolderAcrossProcessesAndWithinOne) {
    const testing::TempFolder folder;
    const auto paths = ProjectPaths::from_root(folder.path());
    const fs::path lock = paths.downloader_lock();

    _Holder holder(lock);  // also creates the missing .runtime folder
    const std::string holder_pid = std::to_string(holder.pid());
    EXPECT_EQ(read_file(lock), holder_pid);
    EXPECT_TRUE(_file_is_locked(lock));

    _expect_refused(lock, DOWNLOADER_RUNNING_MESSAGE);
    EXPECT_EQ(read_file(lock), holder_pid) << "a refused start must leave the holder's file alone";
    EXPECT_TRUE(_file_is_locked(lock));

    holder.kill();  // a crash: no release code runs in the holder
    EXPECT_FALSE(_file_is_locked(lock));
    EXPECT_FALSE(_file_is_locked(lock)) << "the probe must not keep the lock";

    {
        SingleInstance mine(lock);
        EXPECT_EQ(read_file(lock), std::to_string(::getpid()));
        EXPECT_TRUE(_file_is_locked(lock)) << "a holder in this very process counts";
        _expect_refused(lock, "配置器已经在运行");
    }
    EXPECT_FALSE(_file_is_locked(lock));
    EXPECT_EQ(read_file(lock), std::to_string(::getpid())) << "the file is kept after release";
}

TEST(LockFiles, ReleaseIsIdempotentAndTheRoleCanBeTakenAgain) {
    const testing::TempFolder folder;
    const fs::path lock = folder.path() / "gui.lock";
    {
        std::ofstream(lock) << "999999999999";  // a longer stale id is cut to the new one
    }
    SingleInstance first(lock, "配置器已经在运行");
    EXPECT_EQ(read_file(lock), std::to_string(::getpid()));
    first.release();
    // The second call has nothing left to give up and must not fail.
    first.release();
    EXPECT_FALSE(_file_is_locked(lock));
    // The first object still exists here; having released is enough for the role to be free.
    SingleInstance second(lock, "配置器已经在运行");
    EXPECT_TRUE(_file_is_locked(lock));
}

TEST(LockFiles, ProbeNeverCreatesTheFile) {
    const testing::TempFolder folder;
    // The second path lacks its parent folder as well, and the probe must create neither folder
    // nor file.
    for (const fs::path& missing : {folder.path() / "supervisor.pid", folder.path() / "absent" / "x.lock"}) {
        EXPECT_FALSE(_file_is_locked(missing));
        EXPECT_FALSE(fs::exists(missing));
    }
    EXPECT_FALSE(fs::exists(folder.path() / "absent"));
    const fs::path plain = folder.path() / "plain.lock";
    std::ofstream(plain) << "12";
    // A file that exists but is not locked counts as free, and its content stays as it was.
    EXPECT_FALSE(_file_is_locked(plain));
    EXPECT_EQ(read_file(plain), "12");
}

TEST(LockFiles, ProbeSeesALockTakenByAShellScript) {
    // The companion scripts hold their files with flock(1); the probe must see that lock.
    const testing::TempFolder folder;
    const fs::path lock = folder.path() / "supervisor.pid";
    const fs::path ready = folder.path() / "ready";
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    // The lock path arrives as $1 and the ready path as $2, since the extra "sh" fills $0. The
    // ready file appears only after flock has succeeded. The last exec turns the shell itself into
    // sleep, with descriptor 9 still open, so killing this one pid frees the lock; a separate
    // sleep process would survive and keep it.
    options.args = {"-c", "exec 9>>\"$1\" && flock -n 9 && : > \"$2\" && exec sleep 60", "sh", lock.string(),
                    ready.string()};
    options.null_std_streams = true;
    const auto script = platform::spawn_process(options);
    while (!fs::exists(ready)) {
        // If a step of the chain fails, the shell ends without the ready file; this check stops
        // the loop from waiting for ever.
        ASSERT_FALSE(script->poll().has_value()) << "the script could not take its lock";
        ::usleep(1000);
    }
    EXPECT_TRUE(_file_is_locked(lock));
    _expect_refused(lock, DOWNLOADER_RUNNING_MESSAGE);
    EXPECT_EQ(read_file(lock), "") << "a refused start must not write into the holder's file";
    ::kill(static_cast<pid_t>(script->pid()), SIGKILL);
    // The process must be gone before the probe, or the lock might still be seen.
    script->wait();
    EXPECT_FALSE(_file_is_locked(lock));
}

}  // namespace
}  // namespace corvane
