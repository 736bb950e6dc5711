// Project paths: the layout under the root, containment by whole components and through links, and
// creation of exactly the writable folders.
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "corvane/errors.hpp"
#include "corvane/paths.hpp"
#include "support/temp_folder.hpp"

namespace corvane {
namespace {

// Runs a block with another current directory and restores the old one.
class _CurrentDirectory {
public:
    // The old folder is stored in the initializer list, which runs before the body changes the
    // current one.
    explicit _CurrentDirectory(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
    ~_CurrentDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

// The message has to name the resolved location, not the path that was passed in. FAIL leaves just
// this helper, so the calling test goes on with its next check.
void _expect_outside(const ProjectPaths& paths, const fs::path& path, const fs::path& resolved) {
    try {
        (void)paths.assert_within_root(path);
        FAIL() << path << " was accepted";
    } catch (const ValidationError& e) {
        EXPECT_EQ(std::string(e.what()), "路径位于项目目录之外: " + resolved.string());
    }
}

TEST(ProjectPaths, LayoutUnderAResolvedRoot) {
    const testing::TempFolder folder;
    fs::create_directory(folder.path() / "real");
    fs::create_directory_symlink(folder.path() / "real", folder.path() / "link");
    fs::create_directory(folder.path() / "real" / "sub");

    // Declared after the temporary folder and so destroyed before it: the process has left the
    // folder by the time it is deleted.
    _CurrentDirectory cwd(folder.path() / "link" / "sub");
    // The system stores the current folder with links resolved, so ".." from link/sub means the
    // parent of real/sub. The root must come out as "real", not "link".
    const auto paths = ProjectPaths::from_root("..");
    const fs::path root = folder.path() / "real";
    EXPECT_EQ(paths.root, root);

    // Plain members and accessor functions are checked in one table. Other processes find some of
    // these files by name, so a changed name or folder should show up here.
    const std::pair<fs::path, const char*> fields[] = {
        {paths.runtime, ".runtime"},
        {paths.cache, ".cache"},
        {paths.temp, ".tmp"},
        {paths.logs, "logs"},
        {paths.downloads, "downloads"},
        {paths.config, "config.toml"},
        {paths.credentials, ".runtime/credentials.toml"},
        {paths.session, ".runtime/telegram.session"},
        {paths.database, ".runtime/state.sqlite3"},
        {paths.heartbeat, ".runtime/heartbeat.json"},
        {paths.stop_flag, ".runtime/stop.flag"},
        {paths.gui_lock, ".runtime/gui.lock"},
        {paths.gui_activation, ".runtime/gui-activate.request"},
        {paths.update_request(), ".runtime/update-request.json"},
        {paths.update_result(), ".runtime/update-result.json"},
        {paths.update_log(), "logs/update.log"},
        {paths.search_endpoint(), ".runtime/search-endpoint.json"},
        {paths.telegram_client_lock(), ".runtime/telegram-client.lock"},
    };
    for (const auto& [field, relative] : fields) EXPECT_EQ(field, root / relative);
    EXPECT_TRUE(fs::is_empty(root / "sub")) << "from_root creates nothing";
    EXPECT_EQ(ProjectPaths::from_root(root.string() + "/"), paths) << "a trailing separator changes nothing";
}

TEST(ProjectPaths, ContainmentByWholeComponents) {
    const testing::TempFolder folder;
    const fs::path root = folder.path() / "corvane";
    fs::create_directory(root);
    const auto paths = ProjectPaths::from_root(root);

    // The root counts as being within itself.
    EXPECT_EQ(paths.assert_within_root(root), root);
    EXPECT_EQ(paths.assert_within_root(root / "."), root);
    // Folders that do not exist yet are allowed, and ".." is folded all the same: not/yet/../there
    // becomes not/there.
    EXPECT_EQ(paths.assert_within_root(root / "not" / "yet" / ".." / "there"), root / "not" / "there");
    EXPECT_EQ(paths.assert_within_root(paths.stop_flag), paths.stop_flag);

    // The sibling "corvane2" begins with the same text as the root, so comparing plain strings
    // would accept it. Only a comparison of whole components tells them apart.
    fs::create_directory(folder.path() / "corvane2");
    _expect_outside(paths, folder.path() / "corvane2" / "x", folder.path() / "corvane2" / "x");
    // Starts with the root's components but climbs out to a sibling, so ".." has to be folded
    // before the comparison.
    _expect_outside(paths, root / ".." / "corvane-other", folder.path() / "corvane-other");
    _expect_outside(paths, "/", "/");
}

TEST(ProjectPaths, LinksInsideTheRootThatLeadOutsideAreRefused) {
    const testing::TempFolder folder;
    const fs::path root = folder.path() / "root";
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(root / ".runtime");
    fs::create_directory(outside);
    const auto paths = ProjectPaths::from_root(root);

    fs::create_directory_symlink(outside, root / "logs");
    // The text of this path lies under the root, so the check must follow the link at "logs"
    // before it compares.
    _expect_outside(paths, root / "logs" / "update.log", outside / "update.log");

    // A dangling link: writing through it would create the file outside.
    fs::create_symlink(outside / "flag", paths.stop_flag);
    _expect_outside(paths, paths.stop_flag, outside / "flag");

    // A relative link that climbs out, and one that stays inside.
    fs::create_directory_symlink("../../outside", root / ".runtime" / "escape");
    // A relative link starts at the folder that holds it: from root/.runtime, "../../outside"
    // climbs past the root to its sibling.
    _expect_outside(paths, root / ".runtime" / "escape", outside);
    fs::create_directory_symlink(".runtime", root / ".runtime-alias");
    // An accepted path comes back with its links resolved, so the result names .runtime and not
    // the alias.
    EXPECT_EQ(paths.assert_within_root(root / ".runtime-alias" / "x"), root / ".runtime" / "x");

    fs::create_symlink(root / "loop-b", root / "loop-a");
    fs::create_symlink(root / "loop-a", root / "loop-b");
    // Links that point at each other have no resolved location. This is reported as a file system
    // error, so catching ValidationError alone does not cover every refusal.
    EXPECT_THROW((void)paths.assert_within_root(root / "loop-a" / "x"), fs::filesystem_error);
}

TEST(ProjectPaths, EnsureDirectoriesCreatesExactlyTheWritableFolders) {
    const testing::TempFolder folder;
    // Neither "new" nor "root" exists, so the missing parents have to be created too.
    const auto paths = ProjectPaths::from_root(folder.path() / "new" / "root");
    paths.ensure_directories();
    paths.ensure_directories();  // existing folders are left as they are

    // A set, because directory_iterator gives the entries in no fixed order. Comparing the whole
    // set also catches a folder too many, not just a missing one.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.root)) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{".runtime", ".cache", ".tmp", "logs", "downloads"}));
    EXPECT_FALSE(fs::exists(paths.config));
}

TEST(ProjectPaths, EnsureDirectoriesStopsAtTheFirstProblem) {
    const testing::TempFolder folder;
    const fs::path outside = folder.path() / "outside";
    fs::create_directory(outside);

    const auto linked = ProjectPaths::from_root(folder.path() / "linked");
    fs::create_directory(linked.root);
    // The link's target does not exist. Creating the folder through the link would put "runtime"
    // into outside, which the emptiness check below would reveal.
    fs::create_directory_symlink(outside / "runtime", linked.runtime);
    EXPECT_THROW(linked.ensure_directories(), ValidationError);
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing is written outside the root";
    EXPECT_FALSE(fs::exists(linked.cache)) << "the folders after the refused one are not created";

    const auto blocked = ProjectPaths::from_root(folder.path() / "blocked");
    fs::create_directory(blocked.root);
    // A plain file has the name of the second folder. The location is within the root, so the
    // failure comes from creating the folder and has the other exception type.
    std::ofstream(blocked.cache) << "a file in the way";
    EXPECT_THROW(blocked.ensure_directories(), fs::filesystem_error);
    // The folders are made in the order runtime, cache, temp. The one made before the failure
    // stays, since nothing is rolled back, and the later one is never tried.
    EXPECT_TRUE(fs::is_directory(blocked.runtime));
    EXPECT_FALSE(fs::exists(blocked.temp));
}

}  // namespace
}  // namespace corvane
