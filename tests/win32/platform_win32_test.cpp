// The Win32 platform layer, cross-compiled and run under Wine: named mutex, byte-0 lock and its probe,
// exclusive file creation, free space, hidden attribute, owner-only access and process starts.
// A tiny harness of its own: the program re-runs itself for the parts that need a second process.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/platform/platform.hpp"
#include "win32/check.hpp"

namespace fs = std::filesystem;
using win32_check::read_file;
using win32_check::throws;
using namespace corvane::platform;

namespace {

// Replaces existing content. The stream is a temporary that closes at the end of the statement, so
// the file can be reopened as soon as this returns.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Paths travel to child processes as UTF-8 bytes; from_utf8() turns them back on the other side.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Going through u8string marks the bytes as UTF-8; a plain std::string would be read in the
// platform's narrow encoding.
fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Parent and child must use the same name, or the child would look for a different mutex.
const wchar_t* const MUTEX_NAME = L"Corvane.Running";

// --- child modes ---------------------------------------------------------------------------------

int child_echo(const std::vector<std::string>& args) {
    // args: "echo", out, then the words to write back one per line.
    std::string text;
    // Words start at index 2, after the mode and the output path: {"echo", out, "detached"} writes
    // "detached\n".
    for (std::size_t i = 2; i < args.size(); ++i) text += args[i] + "\n";
    write_file(from_utf8(args[1]), text);
    return 0;
}

// Runs while the parent holds the mutex. The exit code tells the outcome: 0 for success, 3 when
// the name does not exist, 4 when NamedMutex throws.
int child_mutex() {
    // OpenMutexW never creates a mutex, so it comes first: success proves that the parent's object
    // is visible from here.
    const HANDLE existing = ::OpenMutexW(SYNCHRONIZE, FALSE, MUTEX_NAME);
    if (!existing) return 3;
    ::CloseHandle(existing);
    try {
        NamedMutex same(MUTEX_NAME);  // opens the existing one, no error
    } catch (...) {
        return 4;
    }
    return 0;
}

// Holds the lock until the release file appears, then drops it on return as the local lock is
// destroyed. Exit code 5 means the lock could not be taken.
int child_hold(const std::vector<std::string>& args) {
    // args: "hold", lock, ready, release
    auto lock = FileLock::try_acquire(from_utf8(args[1]));
    if (!lock) return 5;
    // The parent later compares this content with the pid it knows for the child.
    lock->replace_content(std::to_string(current_pid()));
    // Written only once the lock is held, because the parent starts probing as soon as it sees
    // this file.
    write_file(from_utf8(args[2]), "ready");
    // The bounded wait lets the child end by itself if the release file never comes.
    for (int i = 0; i < 20000 && !fs::exists(from_utf8(args[3])); ++i) ::Sleep(1);
    return 0;
}

// --- checks --------------------------------------------------------------------------------------

fs::path make_scratch() {
    wchar_t buffer[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, buffer);
    // The process id keeps concurrent runs apart; leftovers from an earlier run with the same id
    // are removed next.
    const fs::path folder = fs::path(buffer) / (L"corvane-win32-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Starts this program again in the child mode named by args[0], waits for it and returns its exit
// code, the only way a child's result reaches the failure count here.
int run_self(const std::vector<std::string>& args, bool detached = false) {
    SpawnOptions options;
    options.program = executable_path();
    options.args = args;
    options.null_std_streams = true;
    options.detached = detached;
    return spawn_process(options)->wait();
}

void check_named_mutex() {
    {
        const NamedMutex first(MUTEX_NAME);
        const NamedMutex second(MUTEX_NAME);
        CHECK(run_self({"mutex"}) == 0);
    }
    // Windows drops a named mutex with its last handle, and the child has already exited, so a
    // successful open here would mean a handle was left open.
    const HANDLE gone = ::OpenMutexW(SYNCHRONIZE, FALSE, MUTEX_NAME);
    CHECK(gone == nullptr);
    if (gone) ::CloseHandle(gone);
}

void check_lock(const fs::path& scratch) {
    const fs::path path = scratch / "downloader.lock";
    {
        auto held = FileLock::try_acquire(path);
        CHECK(held != nullptr);
        CHECK(fs::file_size(path) == 1);
        held->replace_content("123456");
        // The shorter text must also cut the file: overwriting alone would leave "789456", six
        // bytes instead of three.
        held->replace_content("789");
        CHECK(fs::file_size(path) == 3);
        CHECK(probe_file_locked(path));
        CHECK(probe_file_locked(path));                 // probes do not disturb one another or the holder
        CHECK(FileLock::try_acquire(path) == nullptr);  // a second handle in the same process
    }
    CHECK(!probe_file_locked(path));
    // Read after the holder is gone, since Windows enforces an exclusive byte-range lock against
    // reads through other handles too.
    CHECK(read_file(path) == "789");  // kept after release
    // The returned lock is a temporary that ends with this statement, which leaves the file free
    // for the child below.
    CHECK(FileLock::try_acquire(path) != nullptr);

    // Another process holds it.
    const fs::path ready = scratch / "ready";
    const fs::path release = scratch / "release";
    SpawnOptions options;
    options.program = executable_path();
    options.args = {"hold", utf8(path), utf8(ready), utf8(release)};
    options.null_std_streams = true;
    const auto holder = spawn_process(options);
    // The poll() test ends the wait early, so a child that quits without writing the ready file
    // does not cost the full wait.
    for (int i = 0; i < 20000 && !fs::exists(ready) && !holder->poll(); ++i) ::Sleep(1);
    CHECK(fs::exists(ready));
    CHECK(probe_file_locked(path));
    CHECK(FileLock::try_acquire(path) == nullptr);
    write_file(release, "go");
    // Waiting for the exit comes before the next probe, because the child gives up the lock only
    // as it returns.
    CHECK(holder->wait() == 0);
    CHECK(!probe_file_locked(path));
    // The child's pid has replaced the "789" left by the first part.
    CHECK(read_file(path) == std::to_string(holder->pid()));

    // Missing files are free and stay missing; a file opened without sharing counts as held.
    const fs::path missing = scratch / "supervisor.pid";
    CHECK(!probe_file_locked(missing));
    CHECK(!fs::exists(missing));
    write_file(missing, "1");
    // Share mode 0 makes every other open of this file fail until the handle is closed.
    const HANDLE exclusive = ::CreateFileW(missing.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(exclusive != INVALID_HANDLE_VALUE);
    CHECK(probe_file_locked(missing));
    ::CloseHandle(exclusive);
    CHECK(!probe_file_locked(missing));
}

void check_files(const fs::path& scratch) {
    const fs::path probe = scratch / ".corvane-write-1-abc";
    write_new_file(probe, "ok");
    CHECK(read_file(probe) == "ok");
    // An existing file must be refused and, as the next check shows, keep its first content.
    CHECK(throws<std::system_error>([&] { write_new_file(probe, "again"); }));
    CHECK(read_file(probe) == "ok");

    CHECK(free_space_bytes(scratch) > 0);
    CHECK(throws<std::system_error>([&] { (void)free_space_bytes(scratch / "missing" / "deeper"); }));

    // Wine already shows dot-folders as hidden; a plain name shows the bit being set.
    for (const fs::path& folder : {scratch / "partial", scratch / ".corvane"}) {
        fs::create_directories(folder);
        const DWORD before = ::GetFileAttributesW(folder.c_str());
        ensure_hidden(folder);
        const DWORD after = ::GetFileAttributesW(folder.c_str());
        // Only the hidden bit may be added: a plain directory goes from 0x10 to 0x12, and other
        // bits stay as they were.
        CHECK(after == (before | FILE_ATTRIBUTE_HIDDEN));
        CHECK((after & FILE_ATTRIBUTE_DIRECTORY) != 0);
        // A second call on an already hidden folder must change nothing.
        ensure_hidden(folder);
        CHECK(::GetFileAttributesW(folder.c_str()) == after);
    }
    CHECK((::GetFileAttributesW((scratch / "partial").c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0);
    CHECK(throws<std::system_error>([&] { ensure_hidden(scratch / "missing"); }));
}

void check_owner_only(const fs::path& scratch) {
    // Wine keeps no per-file access lists, so only the calls' success and the owner's access are checked.
    const fs::path secret = scratch / "credentials.toml";
    write_file(secret, "api_hash = 'x'");
    restrict_to_owner(secret);
    CHECK(read_file(secret) == "api_hash = 'x'");
    const fs::path folder = scratch / "private";
    fs::create_directories(folder);
    restrict_to_owner(folder);
    // Creating a file after the restriction shows that the owner can still write inside the
    // folder.
    write_file(folder / "inside", "y");
    CHECK(read_file(folder / "inside") == "y");
    CHECK(throws<std::system_error>([&] { restrict_to_owner(scratch / "missing"); }));
}

void check_processes(const fs::path& scratch) {
    const fs::path out = scratch / "echo.txt";
    // A Windows process gets its arguments as one command line, so these words try the quoting:
    // spaces, an empty word, an inner quote, a trailing backslash that could swallow a closing
    // quote, a backslash before a quote, a tab and non-ASCII text.
    const std::vector<std::string> words = {"plain",      "two words",     "",          "quote\"inside",
                                            "trailing\\", "back\\\"slash", "tab\there", "中文 路径"};
    std::vector<std::string> args = {"echo", utf8(out)};
    args.insert(args.end(), words.begin(), words.end());
    CHECK(run_self(args) == 0);
    std::string expected;
    for (const auto& word : words) expected += word + "\n";
    CHECK(read_file(out) == expected);

    // A detached child must still report its exit code through wait(), and its output replaces the
    // earlier words.
    CHECK(run_self({"echo", utf8(out), "detached"}, true) == 0);
    CHECK(read_file(out) == "detached\n");
    // main answers an unknown mode with 2, which shows that a nonzero code also comes back intact.
    CHECK(run_self({"unknown-mode"}) == 2);

    SpawnOptions missing;
    missing.program = scratch / "missing.exe";
    CHECK(throws<std::system_error>([&] { (void)spawn_process(missing); }));

    const fs::path self = executable_path();
    // The file name is fixed here, so renaming the built program breaks this check.
    CHECK(self.is_absolute() && self.filename() == "platform_win32_test.exe");
    CHECK(current_pid() == static_cast<std::int64_t>(::GetCurrentProcessId()));
    { const IdleSleepGuard awake; }
}

}  // namespace

// With arguments the program acts as a child and returns that mode's exit code; without them it
// runs the checks.
int main(int argc, char** argv) {
    const std::vector<std::string> args = command_line_arguments(argc, argv);
    if (!args.empty()) {
        if (args[0] == "echo") return child_echo(args);
        if (args[0] == "mutex") return child_mutex();
        if (args[0] == "hold") return child_hold(args);
        // An unknown mode must stop here: falling through would run the whole suite again in the
        // child, which would start further children.
        return 2;
    }
    const fs::path scratch = make_scratch();
    const std::pair<const char*, std::function<void()>> groups[] = {
        {"named mutex", check_named_mutex},
        {"byte-0 lock", [&] { check_lock(scratch); }},
        {"files and volumes", [&] { check_files(scratch); }},
        {"owner-only access", [&] { check_owner_only(scratch); }},
        {"processes", [&] { check_processes(scratch); }},
    };
    for (const auto& [name, check] : groups) {
        const int before = win32_check::failures();
        // An exception escaping one group counts as a failure, while the remaining groups and the
        // cleanup still run.
        try {
            check();
        } catch (const std::exception& e) {
            ++win32_check::failures();
            std::fprintf(stderr, "%s: unexpected exception: %s\n", name, e.what());
        }
        // The count taken before the group decides the word: 2 before and 2 after prints "ok",
        // even though earlier groups failed.
        std::printf("%s: %s\n", name, win32_check::failures() == before ? "ok" : "FAILED");
    }
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing and so from changing the
    // result.
    fs::remove_all(scratch, ignored);
    std::printf("%d failure(s)\n", win32_check::failures());
    return win32_check::failures() == 0 ? 0 : 1;
}
