// The process entry: command word, edition, windowed-entry steps and dispatch.
#include "corvane/cli.hpp"

#include <algorithm>
#include <ostream>
#include <system_error>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/windows.hpp"

namespace corvane {
namespace {

// Turns the words after the program name into one command and hands the project paths to the
// matching handler in a table. Parsing yields either a command or an exit code, and a set exit
// code ends the run before any path is built or handler looked up. Locating the project root and
// the steps ahead of a windowed start are separate entry points. The handler wrappers return
// ordinary handlers, so their results fit the same table.
bool _is_help_option(std::string_view word) {
    return word == "--help" || word == "-h";
}

bool _is_command_word(std::string_view word) {
    return std::find(COMMAND_WORDS.begin(), COMMAND_WORDS.end(), word) != COMMAND_WORDS.end();
}

CommandLine _usage_error(std::ostream& err, const std::string& problem) {
    err << problem << "\n" << usage_text();
    err.flush();
    return CommandLine{std::string(DEFAULT_COMMAND), EXIT_USAGE};
}

}  // namespace

std::string usage_text() {
    return "用法: Corvane [gui | service | doctor]\n"
           "  gui      打开配置器（默认）\n"
           "  service  运行后台下载器\n"
           "  doctor   运行自检并写出报告\n"
           "  -h, --help  显示本说明\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CommandLine result;
    bool have_word = false;
    for (const auto& word : args) {
        if (_is_help_option(word)) {
            out << usage_text();
            out.flush();
            return CommandLine{std::string(DEFAULT_COMMAND), 0};
        }
        // A lone "-" has size 1, so it passes this test and is judged as a command word instead.
        if (word.size() > 1 && word.starts_with('-')) return _usage_error(err, "无法识别的选项: " + word);
        // The loop goes on after a valid word, so "gui --help" still shows the help, while "gui
        // service" ends here.
        if (have_word) return _usage_error(err, "多余的参数: " + word);
        // Exact spelling only: "SERVICE" is not "service".
        if (!_is_command_word(word)) return _usage_error(err, "无效的命令: " + word);
        result.command = word;
        have_word = true;
    }
    return result;
}

bool is_source_checkout_root(const fs::path& folder) {
    std::error_code ec;
    // `.git` needs only to exist, because linked Git worktrees have a file there instead of a
    // folder. With `ec`, a failed lookup counts as false instead of throwing.
    return fs::exists(folder / ".git", ec) && fs::is_directory(folder / "src" / "corvane", ec);
}

ProgramLocation locate_program(const fs::path& executable) {
    const fs::path folder = resolve_path(executable).parent_path();
    for (fs::path candidate = folder;; candidate = candidate.parent_path()) {
        if (is_source_checkout_root(candidate)) return ProgramLocation{Edition::SOURCE_CHECKOUT, candidate};
        // The parent of a filesystem root is the root itself, which ends the climb. The nearest
        // matching ancestor wins because the search starts at the executable's folder.
        if (candidate == candidate.parent_path()) break;
    }
    return ProgramLocation{Edition::INSTALLED, folder};
}

int run_main(const std::vector<std::string>& args, const fs::path& root, const CommandTable& commands,
             std::ostream& out, std::ostream& err) {
    const CommandLine line = parse_command_line(args, out, err);
    if (line.exit_code) return *line.exit_code;
    const ProjectPaths paths = ProjectPaths::from_root(root);
    const auto handler = commands.find(line.command);
    // An empty handler counts as a missing one; calling it would throw std::bad_function_call
    // without naming the command.
    if (handler == commands.end() || !handler->second) {
        throw RuntimeError("命令没有处理程序: " + line.command);
    }
    return handler->second(paths);
}

int run_windowed_entry(const std::vector<std::string>& args, const fs::path& root,
                       const std::function<int()>& main_body) {
    // Held, never released, for the whole life of the process: installers look for it.
    const platform::NamedMutex running(RUNNING_MUTEX_NAME);
    if (_file_is_locked(ProjectPaths::from_root(root).installer_update_lock())) {
        if (args.empty()) {
            platform::show_message_box(INSTALLER_UPDATE_RUNNING_TEXT, INSTALLER_UPDATE_CAPTION,
                                       INSTALLER_UPDATE_BOX_STYLE);
        }
        return 1;
    }
    platform::bind_missing_std_streams();
    return main_body();
}

CommandHandler unavailable_command(std::string message, std::ostream& err) {
    // The message is owned by the handler, but `err` is captured by reference and must outlive it.
    return [message = std::move(message), &err](const ProjectPaths&) {
        err << message << "\n";
        err.flush();
        return 1;
    };
}

CommandHandler needs_display(CommandHandler handler, std::ostream& err, std::function<bool()> has_display) {
    return [handler = std::move(handler), &err,
            has_display = std::move(has_display)](const ProjectPaths& paths) {
        // Asked at each run of the command, not when the handler is wrapped.
        if (!has_display()) {
            err << "没有可用的图形显示（未设置 DISPLAY 或 WAYLAND_DISPLAY），无法打开配置器窗口。\n";
            err.flush();
            return 1;
        }
        return handler(paths);
    };
}

}  // namespace corvane
