// The process entry: command words and exit codes, the edition rule, dispatch, and the installer-update
// refusal of the installed edition, in process and through the real executable.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/cli.hpp"
#include "corvane/platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace corvane {
namespace {

// The binary in the build tree. The tests that start it count on it being recognised as a source
// checkout, which keeps the installer-update check of the installed edition out of their way.
const fs::path CORVANE = fs::path(CORVANE_BUILD_DIR) / "Corvane";

TEST(CommandLine, WordsAndExitCodes) {
    // An absent exit_code means that parsing succeeded and the command should run. A value means
    // that the process ends with that code before any handler is called.
    struct Case {
        std::vector<std::string> args;
        std::string command;
        std::optional<int> exit_code;
    };
    // Exactly one lower-case word is accepted. No argument at all means "gui", but an empty
    // argument is a wrong word and gives 2. A help flag gives 0 even after a valid command, as in
    // "service -h".
    const Case cases[] = {
        {{}, "gui", std::nullopt},
        {{"gui"}, "gui", std::nullopt},
        {{"service"}, "service", std::nullopt},
        {{"doctor"}, "doctor", std::nullopt},
        {{"bogus"}, "gui", 2},
        {{"gui", "extra"}, "gui", 2},
        {{"service", "service"}, "gui", 2},
        {{"SERVICE"}, "gui", 2},
        {{"Doctor"}, "gui", 2},
        {{"--verbose"}, "gui", 2},
        {{""}, "gui", 2},
        {{"--help"}, "gui", 0},
        {{"service", "-h"}, "gui", 0},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const CommandLine line = parse_command_line(c.args, out, err);
        const std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(line.exit_code, c.exit_code) << shown;
        // The command has a meaning only when no exit code is set, so the "gui" in the refused and
        // help rows is not compared.
        if (!c.exit_code) {
            EXPECT_EQ(line.command, c.command) << shown;
        }
        // Comparing an optional with a number is false when it is empty, so accepted rows reach
        // the last branch. The usage text belongs on the error stream after a mistake and on the
        // output stream when it was asked for, so that help can be piped.
        if (c.exit_code == 2) {
            EXPECT_NE(err.str().find(usage_text()), std::string::npos) << shown;
            EXPECT_TRUE(out.str().empty()) << shown;
        } else if (c.exit_code == 0) {
            EXPECT_EQ(out.str(), usage_text());
        } else {
            EXPECT_TRUE(out.str().empty() && err.str().empty()) << shown;
        }
    }
    for (const char* word : {"gui", "service", "doctor"}) {
        EXPECT_NE(usage_text().find(word), std::string::npos) << word;
    }
}

TEST(CommandLine, DispatchBuildsPathsFromTheRoot) {
    const testing::TempFolder folder;
    std::vector<std::string> calls;
    // Makes a handler that logs its name and the root it was given. The name and code are captured
    // by value because the returned lambda outlives these parameters; only the shared log is
    // captured by reference.
    const auto handler = [&](std::string name, int code) {
        return [&calls, name, code](const ProjectPaths& paths) {
            calls.push_back(name + " " + paths.root.string());
            return code;
        };
    };
    // Three different codes show that run_main passes on the handler's own result instead of
    // folding it into success or failure.
    const CommandTable commands{
        {"gui", handler("gui", 0)}, {"service", handler("service", 7)}, {"doctor", handler("doctor", 2)}};
    std::ostringstream out, err;
    EXPECT_EQ(run_main({}, folder.path(), commands, out, err), 0);
    // The trailing "." must be gone by the time the handler sees the root, since the log is
    // compared with the plain folder path below.
    EXPECT_EQ(run_main({"service"}, folder.path() / ".", commands, out, err), 7);
    EXPECT_EQ(run_main({"doctor"}, folder.path(), commands, out, err), 2);
    // Returns 2 like the doctor handler, but from the parser: the log below has three entries, so
    // no handler ran for this word.
    EXPECT_EQ(run_main({"nope"}, folder.path(), commands, out, err), 2);
    const std::string root = folder.path().string();
    EXPECT_EQ(calls, (std::vector<std::string>{"gui " + root, "service " + root, "doctor " + root}));
}

TEST(CommandLine, UnavailableAndHeadlessCommandsDoNotPretend) {
    // Only satisfies the handler signature; none of the handlers in this test reads the paths.
    const auto paths = ProjectPaths::from_root(".");
    std::ostringstream err;
    bool ran = false;
    const CommandHandler real = [&](const ProjectPaths&) {
        ran = true;
        return 0;
    };
    // The display probe is passed in, so both answers can be tested whatever the machine offers.
    // Without a display the wrapped handler must not run at all, hence the flag next to the exit
    // code.
    EXPECT_EQ(needs_display(real, err, [] { return false; })(paths), 1);
    EXPECT_FALSE(ran);
    EXPECT_NE(err.str().find("DISPLAY"), std::string::npos);
    EXPECT_EQ(needs_display(real, err, [] { return true; })(paths), 0);
    EXPECT_TRUE(ran);
    std::ostringstream later;
    EXPECT_EQ(unavailable_command("尚未包含", later)(paths), 1);
    EXPECT_EQ(later.str(), "尚未包含\n");
}

TEST(Edition, DecidedByTheWorkingTreeAroundTheExecutable) {
    const testing::TempFolder folder;
    const fs::path checkout = folder.path() / "checkout";
    // A checkout is recognised by two marks together, .git and src/corvane. The folders below
    // carry both, one or neither, to show that a single mark is not enough.
    fs::create_directories(checkout / ".git");
    fs::create_directories(checkout / "src" / "corvane");
    fs::create_directories(checkout / "build" / "deep");
    const fs::path worktree = folder.path() / "worktree";
    fs::create_directories(worktree / "src" / "corvane");
    std::ofstream(worktree / ".git") << "gitdir: elsewhere\n";  // linked worktrees have a .git file
    const fs::path foreign = folder.path() / "other-repo";
    // Someone else's repository has .git but no src/corvane. A program unpacked inside it must
    // count as installed, with the executable's own folder as root rather than the repository's.
    fs::create_directories(foreign / ".git");
    fs::create_directories(foreign / "bin");
    const fs::path installed = folder.path() / "Corvane";
    fs::create_directories(installed);
    // A start through a link has to report the real folder. Otherwise one installation would have
    // two roots, and with them two sets of runtime files and locks.
    fs::create_directory_symlink(installed, folder.path() / "shortcut");

    // The executables are never created, so the decision has to rest on the folders around the
    // path. From build/deep the search climbs two levels to reach the checkout.
    const std::pair<fs::path, ProgramLocation> cases[] = {
        {checkout / "build" / "Corvane", {Edition::SOURCE_CHECKOUT, checkout}},
        {checkout / "build" / "deep" / "Corvane", {Edition::SOURCE_CHECKOUT, checkout}},
        {checkout / "Corvane", {Edition::SOURCE_CHECKOUT, checkout}},
        {worktree / "Corvane", {Edition::SOURCE_CHECKOUT, worktree}},
        {foreign / "bin" / "Corvane", {Edition::INSTALLED, foreign / "bin"}},
        {installed / "Corvane", {Edition::INSTALLED, installed}},
        {folder.path() / "shortcut" / "Corvane", {Edition::INSTALLED, installed}},
    };
    for (const auto& [executable, expected] : cases) {
        EXPECT_EQ(locate_program(executable), expected) << executable;
    }
}

TEST(WindowedEntry, InstallerUpdateLockEndsEveryStart) {
    const testing::TempFolder folder;
    const auto paths = ProjectPaths::from_root(folder.path());
    int runs = 0;
    // The comma operator counts the call and then returns 5, a code that the refusal, which gives
    // 1, cannot be confused with.
    const auto body = [&] { return ++runs, 5; };

    EXPECT_EQ(run_windowed_entry({"service"}, folder.path(), body), 5);
    EXPECT_FALSE(fs::exists(paths.runtime)) << "the probe creates nothing";

    // The lock file needs its folder, and the probe does not create it, so the test has to.
    fs::create_directories(paths.runtime);
    // The lock lasts as long as this object, so it must stay in scope for both refused starts.
    // Holder and probe share one process here, so the lock has to conflict between two handles and
    // not just between two processes.
    const auto held = platform::FileLock::try_acquire(paths.installer_update_lock());
    ASSERT_TRUE(held);
    EXPECT_EQ(run_windowed_entry({"service"}, folder.path(), body), 1);
    EXPECT_EQ(run_windowed_entry({"bogus"}, folder.path(), body), 1) << "refused before the command is read";
    // The single run is the one before the lock was taken; neither refused start reached the body.
    EXPECT_EQ(runs, 1);
}

// The real executable, as users and the companion scripts start it.
TEST(Executable, ExitCodesOfTheSourceCheckoutBuild) {
    // The gui starts below must be refused even on a developer's desktop, so the child may see
    // neither display variable.
    const testing::EnvironmentChanges headless{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    const struct {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {{{"bogus"}, 2}, {{"gui", "extra"}, 2}, {{"SERVICE"}, 2}};
    for (const auto& c : cases) {
        const auto run = testing::run_program(CORVANE, c.args, headless);
        EXPECT_EQ(run.exit_code, c.exit_code) << ::testing::PrintToString(c.args) << run.err;
        EXPECT_FALSE(run.err.empty()) << "every refusal says why";
    }

    const auto help = testing::run_program(CORVANE, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* word : {"gui", "service", "doctor"}) EXPECT_NE(help.out.find(word), std::string::npos);

    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"gui"}}) {
        const auto gui = testing::run_program(CORVANE, args, headless);
        EXPECT_EQ(gui.exit_code, 1);
        // The exit code alone proves little, as the placeholder behind the display check also
        // returns 1. The text shows that the display check was the one that answered.
        EXPECT_NE(gui.err.find("图形显示"), std::string::npos) << gui.err;
    }
}

TEST(Executable, InstalledLayoutRefusesToStartDuringAnInstallerUpdate) {
    const testing::TempFolder folder;
    const fs::path installed = folder.path() / "Corvane";
    // Installs the existing build into a temporary prefix, so the test runs the same layout that
    // users get. Everything after it depends on this step, hence the ASSERT.
    const auto install = testing::run_program(
        CORVANE_CMAKE_COMMAND, {"--install", CORVANE_BUILD_DIR, "--prefix", installed.string()});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    for (const char* entry : {"Corvane", "libtdjson.so", "assets", "scripts"}) {
        EXPECT_TRUE(fs::exists(installed / entry)) << entry;
    }
    // A link could lead back into the build tree and would break once the installed folder is
    // moved or the build is deleted.
    EXPECT_FALSE(fs::is_symlink(installed / "libtdjson.so"));
    EXPECT_EQ(locate_program(installed / "Corvane"), (ProgramLocation{Edition::INSTALLED, installed}));

    const auto paths = ProjectPaths::from_root(installed);
    fs::create_directories(paths.runtime);
    const testing::EnvironmentChanges headless{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};

    {
        // The block limits the lock's lifetime: it is released at the closing brace, and the
        // starts after it must get through.
        const auto held = platform::FileLock::try_acquire(paths.installer_update_lock());
        ASSERT_TRUE(held);
        // The child is a separate process that opens the lock file itself, so this covers the
        // conflict between processes that a real update causes.
        const auto service = testing::run_program(installed / "Corvane", {"service"}, headless);
        EXPECT_EQ(service.exit_code, 1);
        EXPECT_EQ(service.err, "") << "a start with arguments shows nothing";
        EXPECT_EQ(service.out, "");

        // Without arguments the start counts as made by a person, so the refusal has to be
        // explained. With no display available, the text must arrive on the error stream.
        const auto bare = testing::run_program(installed / "Corvane", {}, headless);
        EXPECT_EQ(bare.exit_code, 1);
        EXPECT_NE(bare.err.find("正在安装更新，请等待工具自动重启。"), std::string::npos) << bare.err;
        EXPECT_EQ(bare.err.find("图形显示"), std::string::npos) << "refused before the command runs";
    }
    const auto help = testing::run_program(installed / "Corvane", {"--help"});
    EXPECT_EQ(help.exit_code, 0) << "the lock is gone with its holder";

    // The real service runs here, in a throwaway root, never against the developer's own checkout.
    const auto service = testing::run_program(installed / "Corvane", {"service"}, headless);
    EXPECT_EQ(service.exit_code, 2) << "no config.toml yet: needs_config";
}

}  // namespace
}  // namespace corvane
