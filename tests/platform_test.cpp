// The POSIX platform layer: process starts, exclusive file creation, free space, owner-only access and
// standard streams of a process that has none.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "corvane/platform/platform.hpp"
#include "support/temp_folder.hpp"
#include "support/text_file.hpp"

namespace corvane::platform {
namespace {

using testing::read_file;

// Overwrites the program and arguments in its own copy of the options, so callers set just the
// folder, the streams and the detaching.
int _run_shell(const std::string& script, const std::vector<std::string>& args, SpawnOptions options = {}) {
    options.program = "sh";  // found on PATH
    // With -c, the argument after the script becomes $0. The extra "sh" fills that place, so the
    // caller's arguments start at $1 and all appear in "$@".
    options.args = {"-c", script, "sh"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return spawn_process(options)->wait();
}

TEST(Platform, SpawnPassesArgumentsFolderAndExitCode) {
    const testing::TempFolder folder;
    const fs::path out = folder.path() / "out";
    SpawnOptions options;
    options.working_directory = folder.path();
    // printf repeats its format for each argument, so the bars show where one ends. The empty
    // argument must survive as "||", and quotes, spaces and $x must arrive unexpanded. The
    // relative name "out" also proves the working folder.
    EXPECT_EQ(_run_shell("printf '%s|' \"$@\" > out; pwd >> out; exit 3", {"a b", "", "\"q\" $x"}, options),
              3);
    EXPECT_EQ(read_file(out), "a b||\"q\" $x|" + folder.path().string() + "\n");

    // One program is missing by full path and one by PATH search. Both must fail in spawn_process
    // itself, not later as an exit code of the child.
    for (const fs::path& missing : {folder.path() / "missing", fs::path("corvane-no-such-program")}) {
        SpawnOptions nothing;
        nothing.program = missing;
        EXPECT_THROW((void)spawn_process(nothing), std::system_error) << missing;
    }
}

TEST(Platform, SpawnDetachedWithNullStreams) {
    const testing::TempFolder folder;
    const fs::path out = folder.path() / "out";
    // Field 6 of /proc/PID/stat is the session id; the shell's own stdout is what the child inherited.
    const std::string script = "echo $$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/1) > \"$1\"";

    SpawnOptions detached;
    detached.null_std_streams = true;
    detached.detached = true;
    EXPECT_EQ(_run_shell(script, {out.string()}, detached), 0);
    std::istringstream fields(read_file(out));
    std::string pid, session, stdout_target;
    fields >> pid >> session >> stdout_target;
    // The first process of a new session gives the session its own process ID, so equal numbers
    // prove the detaching.
    EXPECT_EQ(session, pid) << "a detached child leads its own session";
    EXPECT_EQ(stdout_target, "/dev/null");

    EXPECT_EQ(_run_shell(script, {out.string()}), 0);
    std::istringstream attached(read_file(out));
    attached >> pid >> session;
    // An ordinary child stays in the session of the test process.
    EXPECT_EQ(session, std::to_string(::getsid(0)));
}

TEST(Platform, PollDoesNotBlockAndReportsSignals) {
    SpawnOptions options;
    options.program = "sleep";
    options.args = {"60"};
    const auto child = spawn_process(options);
    // The child sleeps for a minute, so an empty result shows that poll returned while it was
    // still running.
    EXPECT_EQ(child->poll(), std::nullopt);
    ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
    // A death by signal is reported the way shells do it: 128 plus the signal number, here 128 + 9
    // = 137.
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
    // The child has already been reaped, so poll must return the stored result instead of asking
    // the system again.
    EXPECT_EQ(child->poll(), 128 + SIGKILL);
}

TEST(Platform, DroppedHandleLeavesNoZombie) {
    SpawnOptions options;
    options.program = "true";
    // The handle is a temporary that is destroyed at the end of this statement, so nobody here
    // waits for the child.
    const fs::path entry = "/proc/" + std::to_string(spawn_process(options)->pid());
    // A zombie keeps its /proc entry until it is reaped.
    for (int i = 0; i < 5000 && fs::exists(entry); ++i) ::usleep(1000);
    EXPECT_FALSE(fs::exists(entry));
}

TEST(Platform, FilesAndVolumes) {
    const testing::TempFolder folder;
    const fs::path file = folder.path() / "probe";
    write_new_file(file, "ok");
    EXPECT_EQ(read_file(file), "ok");
    try {
        // Creation is exclusive: the second write must fail without truncating, which the read
        // after it confirms.
        write_new_file(file, "again");
        FAIL() << "an existing file was overwritten";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(file), "ok");

    restrict_to_owner(file);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    restrict_to_owner(folder.path());
    // A folder also needs the execute bit for its owner, or the files in it could not be reached.
    EXPECT_EQ(fs::status(folder.path()).permissions(), fs::perms::owner_all);

    const auto expected = fs::space(folder.path()).available;
    const auto free = free_space_bytes(folder.path());
    EXPECT_GT(free, 0u);
    // Other processes may use the disk between the two readings, so 64 MiB of difference is
    // allowed. The smaller value is taken from the larger because both are unsigned.
    EXPECT_LT(free > expected ? free - expected : expected - free, 64u << 20);
    EXPECT_THROW((void)free_space_bytes(folder.path() / "missing"), fs::filesystem_error);

    EXPECT_TRUE(executable_path().is_absolute());
    // Ties the test to the name of its own binary; renaming the build target means changing this
    // line.
    EXPECT_EQ(executable_path().filename(), "platform_test");
    EXPECT_EQ(current_pid(), ::getpid());
}

TEST(Platform, MissingStandardStreamsGoToTheNullDevice) {
    // Closing the streams in a child process leaves those of the test runner alone.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        bind_missing_std_streams();
        char target[64] = {};
        // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is held
        // back. For the error stream it is enough that the descriptor is open again.
        const bool ok = ::readlink("/proc/self/fd/1", target, sizeof target - 1) > 0 &&
                        std::string(target) == "/dev/null" && ::fcntl(STDERR_FILENO, F_GETFD) != -1;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child can report just through its exit code, because a failed check there would not
    // reach this process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace corvane::platform
