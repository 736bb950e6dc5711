// The process entry: the command word, the edition and project root, the windowed-entry steps and
// dispatch to one handler per command.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/paths.hpp"

namespace corvane {

inline constexpr std::array<std::string_view, 3> COMMAND_WORDS{"gui", "service", "doctor"};
inline constexpr std::string_view DEFAULT_COMMAND = "gui";
inline constexpr const wchar_t* RUNNING_MUTEX_NAME = L"Corvane.Running";
inline constexpr int EXIT_USAGE = 2;
inline constexpr const char* INSTALLER_UPDATE_RUNNING_TEXT = "正在安装更新，请等待工具自动重启。";
inline constexpr const char* INSTALLER_UPDATE_CAPTION = "软件更新";
inline constexpr unsigned INSTALLER_UPDATE_BOX_STYLE = 64;  // MB_OK | MB_ICONINFORMATION

// The usage message; it names the three command words and the help option.
[[nodiscard]] std::string usage_text();

// What the command line asks for: the command to run, or, when `exit_code` is set, an end right away
// (help shown, or a usage error reported).
struct CommandLine {
    std::string command{DEFAULT_COMMAND};
    std::optional<int> exit_code;

    bool operator==(const CommandLine&) const = default;
};

// Reads the words after the program name: zero or one command word, or the help option.
// Help goes to `out` (exit code 0), a usage error with the usage to `err` (exit code 2).
[[nodiscard]] CommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                             std::ostream& err);

enum class Edition { INSTALLED, SOURCE_CHECKOUT };

struct ProgramLocation {
    Edition edition = Edition::INSTALLED;
    fs::path root;

    bool operator==(const ProgramLocation&) const = default;
};

// True when `folder` is the root of a Git working tree of this program (a `.git` entry and `src/corvane`).
[[nodiscard]] bool is_source_checkout_root(const fs::path& folder);

// The source checkout when the executable's folder or one of its ancestors is such a working-tree
// root (that folder is the project root); otherwise the installed edition, rooted at the executable's
// folder. `executable` is resolved first.
[[nodiscard]] ProgramLocation locate_program(const fs::path& executable);

using CommandHandler = std::function<int(const ProjectPaths&)>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// main(argv): parses `args`, builds the project paths from `root` and returns the exit code of the
// chosen command's handler.
[[nodiscard]] int run_main(const std::vector<std::string>& args, const fs::path& root,
                           const CommandTable& commands, std::ostream& out, std::ostream& err);

// The installed edition's steps before main: creates the running mutex, refuses to start while an
// installer update holds its lock under `root` (message box only when `args` is empty; exit code 1),
// gives the process standard streams, then returns `main_body()`.
[[nodiscard]] int run_windowed_entry(const std::vector<std::string>& args, const fs::path& root,
                                     const std::function<int()>& main_body);

// A handler for a command this build cannot run yet: writes `message` to `err` and returns 1.
[[nodiscard]] CommandHandler unavailable_command(std::string message, std::ostream& err);

// Wraps a handler that opens windows: without a graphical display it explains why and returns 1.
[[nodiscard]] CommandHandler needs_display(CommandHandler handler, std::ostream& err,
                                           std::function<bool()> has_display);

}  // namespace corvane
