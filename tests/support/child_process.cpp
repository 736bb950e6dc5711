// Whole-program runs for tests: output goes to files in a throwaway folder, read back at the end.
#include "support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/temp_folder.hpp"

// Runs a program with its output sent to files, so the child cannot block on a full pipe while the
// parent waits. run_program builds the environment and argument arrays, spawns the child with its
// standard streams redirected, waits for it, and reads both files back while the temporary folder
// still exists.
extern char** environ;

namespace corvane::testing {
namespace {

std::string _read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The posix_spawn family returns its error number instead of setting errno, so the number is
// passed in; zero means success.
void _check(int error, const char* what) {
    if (error) throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const EnvironmentChanges& environment) {
    TempFolder folder;
    const auto out_path = folder.path() / "out";
    const auto err_path = folder.path() / "err";

    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Drops each variable named in the changes, whether it is to be set or removed, so a set
        // one does not appear twice.
        if (!environment.contains(name)) env.push_back(text);
    }
    for (const auto& [name, value] : environment) {
        if (value) env.push_back(name + "=" + *value);
    }
    // Holds pointers into the strings of env, which must not change until the spawn is done.
    std::vector<char*> envp;
    for (auto& text : env) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    _check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // Comes before the error check so that a failed spawn releases the actions too.
    posix_spawn_file_actions_destroy(&actions);
    _check(error, "posix_spawn");

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs; the loop then waits again.
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    ProgramRun run;
    // Follows the shell convention: a child killed by signal 9 gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = _read_all(out_path);
    run.err = _read_all(err_path);
    return run;
}

}  // namespace corvane::testing
