// Download root rules: accepted and refused roots, job-path containment, partial files and the
// writability probe.
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "corvane/errors.hpp"
#include "corvane/storage.hpp"
#include "support/temp_folder.hpp"

namespace corvane {
namespace {

// Checks how download roots and job paths are parsed, contained and probed, working on real
// folders and symbolic links below a throwaway folder. Each test gets its own fixture, which holds
// that folder and a project layout inside it. Refusals are compared by their exact message through
// _refusal, which turns a ValidationError into its text and lets other exceptions escape. _entries
// takes a sorted listing, and equal listings before and after a call show that it neither added
// nor removed a path.
std::string _refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const ValidationError& e) {
        return e.what();
    }
    // An unexpected acceptance then fails the comparison with a readable text instead of passing
    // unnoticed.
    return "(accepted)";
}

// Directory iteration has no fixed order, so the names are sorted to make two listings comparable.
// Paths alone are listed: a change of file contents would not show.
std::vector<std::string> _entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DownloadRoot : public ::testing::Test {
protected:
    // Must stay above paths, whose initializer reads it: members are initialized in declaration
    // order.
    testing::TempFolder folder;
    ProjectPaths paths = ProjectPaths::from_root(folder.path() / "project");
};

TEST_F(DownloadRoot, ParseAcceptsAndRefuses) {
    const std::string root = paths.root.string();
    const std::string elsewhere = (folder.path() / "videos").string();
    struct Case {
        std::string value;
        std::optional<fs::path> accepted;  // else the refusal below
        const char* refusal;
    };
    // The near misses matter most. ".runtimes" is accepted while ".runtime" is refused, so names
    // must be compared as whole path components and not as text prefixes. "downloads/../logs/x" is
    // refused only if the dots are resolved before the check. The first two rows need trimming of
    // ASCII whitespace and of the ideographic space U+3000.
    const Case cases[] = {
        {"  " + elsewhere + "\t\n", folder.path() / "videos", nullptr},
        {"\u3000" + elsewhere + "/sub/../other/", folder.path() / "videos" / "other", nullptr},
        {root, paths.root, nullptr},
        {root + "/downloads", paths.downloads, nullptr},
        {root + "/.runtimes", paths.root / ".runtimes", nullptr},
        {"//server/share/videos", std::nullopt, "下载目录不支持 UNC 网络共享路径"},
        {"  \\\\server\\share", std::nullopt, "下载目录不支持 UNC 网络共享路径"},
        {"videos", std::nullopt, "下载目录必须是本地磁盘绝对路径"},
        {"./videos", std::nullopt, "下载目录必须是本地磁盘绝对路径"},
        {"", std::nullopt, "下载目录必须是本地磁盘绝对路径"},
        {"   ", std::nullopt, "下载目录必须是本地磁盘绝对路径"},
        {root + "/.runtime", std::nullopt, "下载目录不能位于项目运行目录中"},
        {root + "/.runtime/videos", std::nullopt, "下载目录不能位于项目运行目录中"},
        {root + "/downloads/../logs/x", std::nullopt, "下载目录不能位于项目运行目录中"},
        {root + "/.git", std::nullopt, "下载目录不能位于项目运行目录中"},
        {root + "/.venv/x", std::nullopt, "下载目录不能位于项目运行目录中"},
        {root + "/.cache", std::nullopt, "下载目录不能位于项目运行目录中"},
        {root + "/.tmp/a", std::nullopt, "下载目录不能位于项目运行目录中"},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_EQ(parse_download_root(paths, c.value), *c.accepted) << c.value;
        } else {
            EXPECT_EQ(_refusal([&] { (void)parse_download_root(paths, c.value); }), c.refusal) << c.value;
        }
    }
    EXPECT_FALSE(fs::exists(folder.path() / "videos")) << "parsing creates nothing";
}

// The path is outside the project by its text, and its last part "v" does not exist. It is refused
// only if the existing part is resolved through the link first.
TEST_F(DownloadRoot, ParseResolvesLinksIntoProtectedFolders) {
    fs::create_directories(paths.runtime);
    fs::create_directory_symlink(paths.runtime, folder.path() / "innocent");
    EXPECT_EQ(
        _refusal([&] { (void)parse_download_root(paths, (folder.path() / "innocent" / "v").string()); }),
        "下载目录不能位于项目运行目录中");
}

TEST_F(DownloadRoot, EffectiveRoot) {
    AppConfig config;
    EXPECT_EQ(effective_download_root(paths, config), paths.downloads);
    config.download_root = folder.path() / "videos";
    EXPECT_EQ(effective_download_root(paths, config), folder.path() / "videos");
}

TEST_F(DownloadRoot, JobPathsStayInsideTheirRoot) {
    const fs::path root = folder.path() / "videos";
    fs::create_directories(root / "chat");
    EXPECT_EQ(assert_download_path(root, root), root);
    // The root is given as "chat/.." and must be normalized before the comparison; the target's
    // month folder does not exist and need not.
    EXPECT_EQ(assert_download_path(root / "chat/..", root / "chat" / "2024-05" / "1.mp4"),
              root / "chat" / "2024-05" / "1.mp4");

    // "videos-old" begins with the text "videos", so a plain string prefix test would take it for
    // a path inside the root.
    fs::create_directory(folder.path() / "videos-old");
    fs::create_directory_symlink(folder.path() / "videos-old", root / "chat" / "linked");
    // Each pair holds the path passed in and the resolved path that the message must name: dots
    // are folded and links followed, so the linked file is reported under videos-old.
    const std::pair<fs::path, fs::path> outside[] = {
        {folder.path() / "videos-old" / "1.mp4", folder.path() / "videos-old" / "1.mp4"},
        {root / ".." / "x.mp4", folder.path() / "x.mp4"},
        {root / "chat" / "linked" / "1.mp4", folder.path() / "videos-old" / "1.mp4"},
    };
    for (const auto& [path, resolved] : outside) {
        EXPECT_EQ(_refusal([&] { (void)assert_download_path(root, path); }),
                  "任务路径位于下载目录之外: " + resolved.string());
    }
}

TEST_F(DownloadRoot, PartialFiles) {
    const fs::path root = folder.path() / "videos";
    // The name joins chat id and message id with an underscore and keeps the minus sign of the
    // chat id.
    EXPECT_EQ(build_part_path(root, -1001234567890, 41),
              root / ".corvane" / "partial" / "-1001234567890_41.part");
    EXPECT_FALSE(fs::exists(root)) << "building the path creates nothing";

    EXPECT_EQ(ensure_partial_directory(root), root / ".corvane" / "partial");
    EXPECT_TRUE(fs::is_directory(root / ".corvane" / "partial"));
    // Stands for a download in progress, which a repeated call must leave in place.
    std::ofstream(root / ".corvane" / "partial" / "1_2.part") << "resumable";
    const auto before = _entries(root);
    EXPECT_EQ(ensure_partial_directory(root), root / ".corvane" / "partial");
    EXPECT_EQ(_entries(root), before) << "a second call changes nothing";

    // A partial folder that is a link out of the root is never used.
    const fs::path other = folder.path() / "other";
    fs::create_directories(other / ".corvane");
    // The link target does not exist. Code that followed the link while creating folders would
    // make it, which the last check of this test would catch.
    fs::create_directory_symlink(folder.path() / "elsewhere", other / ".corvane" / "partial");
    EXPECT_THROW((void)ensure_partial_directory(other), ValidationError);
    EXPECT_THROW((void)build_part_path(other, 1, 2), ValidationError);
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
}

TEST_F(DownloadRoot, WritableRootIsCreatedAndLeftWithoutProbe) {
    // Neither "new" nor "videos" exists yet, so the missing parent has to be created as well.
    const fs::path root = folder.path() / "new" / "videos";
    EXPECT_EQ(require_writable_download_root(paths, " " + root.string() + " "), root);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root)) << "the probe file is removed";
    EXPECT_EQ(require_writable_download_root(paths, root.string()), root) << "an existing folder is fine";
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(DownloadRoot, WritableRootRefusesFilesAndReportsSystemErrors) {
    const fs::path file = folder.path() / "movie.mp4";
    std::ofstream(file) << "x";
    const auto before = _entries(folder.path());
    EXPECT_EQ(_refusal([&] { (void)require_writable_download_root(paths, file.string()); }),
              "下载保存位置不是文件夹");
    // A folder cannot be created below a regular file. That failure comes from the system and
    // passes through as filesystem_error, unlike the rule above, which gives a ValidationError.
    EXPECT_THROW((void)require_writable_download_root(paths, (file / "sub").string()), fs::filesystem_error);
    EXPECT_EQ(_entries(folder.path()), before) << "a refused root creates nothing";
    EXPECT_EQ(_refusal([&] { (void)require_writable_download_root(paths, (paths.root / "logs").string()); }),
              "下载目录不能位于项目运行目录中");
    // The rule check has to come before any folder is created, or the refused folder would be left
    // behind.
    EXPECT_FALSE(fs::exists(paths.logs));
}

}  // namespace
}  // namespace corvane
