// Naming: safe Windows names, collection folders, final paths that never leave the root; series titles.
#include <gtest/gtest.h>

#include <random>

#include "corvane/errors.hpp"
#include "corvane/naming.hpp"
#include "corvane/paths.hpp"
#include "corvane/text.hpp"
#include "corvane/titles.hpp"

namespace corvane {
namespace {

// The count is in pieces, not bytes: repeating one Chinese character 120 times gives 120 code
// points but 360 bytes of UTF-8. The length limits in these tests rely on that difference.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SanitizeWindowsName, Rules) {
    // The order of steps matters here. Trailing dots and spaces go before the device check, so
    // "CON " becomes "_CON". The device name is what stands before the first dot, so "Lpt9.tar.gz"
    // is caught and "x.con" is not. Trimming also follows the cut: 119 letters, a space and ten
    // more letters are cut to 120, which leaves the space last, and the result has 119. Leading
    // spaces stay, and a name with nothing left becomes "_".
    const struct {
        std::string input;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"con.txt", 120, "_con.txt"},
        {"aux", 120, "_aux"},
        {"Lpt9.tar.gz", 120, "_Lpt9.tar.gz"},
        {"CON ", 120, "_CON"},
        {"nul..", 120, "_nul"},
        {"COM0", 120, "COM0"},
        {"CONSOLE", 120, "CONSOLE"},
        {"x.con", 120, "x.con"},
        {"a<b>c:d\"e/f\\g|h?i*j", 120, "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\x01\x1f", 120, "tab_here__"},
        {"...", 120, "_"},
        {"name. . .", 120, "name"},
        {"  lead", 120, "  lead"},
        {"", 120, "_"},
        {" ", 120, "_"},
        {repeat("a", 119) + " " + repeat("b", 10), 120, repeat("a", 119)},
        {repeat("汉", 130), 120, repeat("汉", 120)},
        {"abc", 0, "_"},
        {"../../x", 120, ".._.._x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sanitize_windows_name(c.input, c.max), c.expected);
    }
    // Walks the whole reserved list, so a device added to it is covered without a new row. The
    // length limit is left at its default here.
    for (const auto device : WINDOWS_RESERVED) {
        EXPECT_EQ(sanitize_windows_name(std::string(device) + ".mp4"), "_" + std::string(device) + ".mp4");
    }
}

// The fixed IDs show up in the expected paths below as "_-100123" on the group folder and "42_" on
// the file name. An absent title and an empty one are different inputs, so the parameter is
// optional.
MessageInfo message_at(const char* date, std::optional<std::string> title = std::nullopt) {
    MessageInfo m;
    m.chat_id = -100123;
    m.message_id = 42;
    m.date = parse_utc_text(date);
    m.collection_title = std::move(title);
    return m;
}

TEST(CollectionDirectory, MonthsAndTitles) {
    // Months are taken at UTC+8: 17:00 UTC on 31 December is 01:00 on 1 January, hence 2025-01,
    // while 15:59:59.999999 UTC is still the last instant of April. A title is used as it stands
    // when cleaning leaves it unchanged and it cannot be mistaken for a month folder. Otherwise a
    // ten-character suffix follows, which keeps "a/b" and "a\b" apart although both clean to
    // "a_b". Month-like titles in other digit scripts get the suffix too, but "2024-5" does not.
    const struct {
        const char* date;
        std::optional<std::string> title;
        std::string expected;
    } cases[] = {
        {"2024-12-31T17:00:00+00:00", std::nullopt, "2025-01"},
        {"2024-04-30T20:00:00+00:00", std::nullopt, "2024-05"},
        {"2024-04-30T15:59:59.999999+00:00", std::nullopt, "2024-04"},
        {"2024-04-30T20:00:00+00:00", "", "2024-05"},
        {"2024-04-30T20:00:00+00:00", "正常标题", "正常标题"},
        {"2024-04-30T20:00:00+00:00", "2024-05", "2024-05_049cebe321"},
        {"2024-04-30T20:00:00+00:00", "a/b", "a_b_c14cddc033"},
        {"2024-04-30T20:00:00+00:00", "a\\b", "a_b_c62016d0f8"},
        {"2024-04-30T20:00:00+00:00", "CON", "_CON_a3dbc4b644"},
        {"2024-04-30T20:00:00+00:00", "title.", "title_207fc76a5b"},
        {"2024-04-30T20:00:00+00:00", "٢٠٢٤-٠٥", "٢٠٢٤-٠٥_9d3a22f34d"},
        {"2024-04-30T20:00:00+00:00", "２０２４-０５", "２０２４-０５_a273b713ee"},
        {"2024-04-30T20:00:00+00:00", "2024-5", "2024-5"},
        {"2024-04-30T20:00:00+00:00", "2024_05", "2024_05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.value_or("<absent>"));
        EXPECT_EQ(collection_directory(message_at(c.date, c.title)), c.expected);
    }
    // A long title is cut to 120 code points and then carries the suffix.
    const auto long_dir = collection_directory(message_at("2024-01-01T00:00:00+00:00", repeat("长", 200)));
    // 120 code points of title, one underscore and ten suffix characters make 131.
    EXPECT_EQ(code_point_length(long_dir), 131u);
}

class FinalPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps test runs at the same time out of each other's folders.
        base = fs::temp_directory_path() / ("corvane-naming-" + std::to_string(rd()));
        fs::create_directories(base / "project");
        paths = ProjectPaths::from_root(base / "project");
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the link made in Layout
    // is no problem here.
    void TearDown() override { fs::remove_all(base); }

    fs::path base;
    ProjectPaths paths;
};

TEST_F(FinalPathTest, Layout) {
    MessageInfo m = message_at("2024-04-30T20:00:00+00:00");
    m.original_name = "clip.mp4";
    // Without a root argument the path starts at paths.downloads. Below it come the group title
    // with the chat ID, the collection folder, and the message ID with the original name.
    EXPECT_EQ(build_final_path(paths, "群 A", m),
              paths.downloads / "群 A_-100123" / "2024-05" / "42_clip.mp4");

    // Neither "elsewhere" nor "x" exists, yet "x/.." must still fold away, so resolving the root
    // may not depend on the folders being there.
    const fs::path root = base / "elsewhere" / "x" / "..";
    m.original_name.reset();
    EXPECT_EQ(build_final_path(paths, "群", m, root),
              base / "elsewhere" / "群_-100123" / "2024-05" / "42_video.mp4");
    // An empty original name is treated like a missing one: the name falls back to "video" and the
    // message's own extension is used.
    m.original_name = "";
    m.extension = ".mkv";
    EXPECT_EQ(build_final_path(paths, "群", m, root).filename(), "42_video.mkv");

    // Links in the root are resolved.
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "link");
    // The three parent_path calls strip the file name, the collection folder and the group folder,
    // which leaves the root.
    EXPECT_EQ(build_final_path(paths, "群", m, base / "link").parent_path().parent_path().parent_path(),
              fs::canonical(base / "real"));
}

// Every hostile text is used as group title, as file name, and as collection title or none: 13 x
// 13 x 2 = 338 combinations, each built twice.
TEST_F(FinalPathTest, NeverOutsideTheRootNorTooLong) {
    std::string every_forbidden = "<>:\"/\\|?*";
    // Starts at 1, so the control characters 0x01 to 0x1F are included and the NUL is left out.
    for (char c = 1; c < 0x20; ++c) every_forbidden.push_back(c);
    const std::vector<std::string> hostile = {"../../x",
                                              "..",
                                              ".",
                                              "CON",
                                              "con.mp4",
                                              every_forbidden,
                                              repeat("x", 300),
                                              repeat("汉", 300),
                                              repeat("../", 100),
                                              "/etc/passwd",
                                              "C:\\Windows\\x",
                                              " . . ",
                                              repeat("a", 299) + "/"};
    // Resolved beforehand because the comparisons below are exact. If the temporary folder were
    // reached through a link, an unresolved root would never match the results.
    const fs::path root = resolve_path(base / "dl");
    for (const auto& group : hostile) {
        for (const auto& name : hostile) {
            // Without a title the collection folder is the month. With one, the same hostile text
            // fills both the folder and the file name.
            for (const auto& title : std::vector<std::optional<std::string>>{std::nullopt, name}) {
                MessageInfo m = message_at("2024-04-30T20:00:00+00:00", title);
                m.original_name = name;
                const fs::path result = build_final_path(paths, group, m, root);
                SCOPED_TRACE(path_to_utf8(result));
                // Exactly three levels below the root: nothing climbed out or collapsed a level.
                EXPECT_EQ(result.parent_path().parent_path().parent_path(), root);
                EXPECT_TRUE(path_is_within(root, result));
                for (const auto& part : result.lexically_relative(root)) {
                    EXPECT_NE(part, "..");
                    EXPECT_NE(part, ".");
                    EXPECT_LE(code_point_length(path_to_utf8(part)), 180u);
                }
                EXPECT_LE(code_point_length(path_to_utf8(result.filename())), 180u);
                const auto parent_length = code_point_length(path_to_utf8(result.parent_path()));
                // The 240 limit holds when the parent leaves room for a separator and 32
                // characters. For a longer parent the 32-character minimum wins and the whole path
                // may pass 240, so nothing is asserted then.
                if (parent_length + 1 + 32 <= 240) {
                    EXPECT_LE(code_point_length(path_to_utf8(result)), 240u);
                }
                EXPECT_TRUE(path_to_utf8(result.filename()).starts_with("42_"));

                // The extension of a message without a file name is outside data too.
                m.original_name.reset();
                m.extension = name;
                const fs::path bare = build_final_path(paths, group, m, root);
                // A separator in the extension must not add a level, so the parent has to equal
                // the one built from the original name.
                EXPECT_EQ(bare.parent_path(), result.parent_path());
                EXPECT_TRUE(path_to_utf8(bare.filename()).starts_with("42_video"));
            }
        }
    }
}

TEST_F(FinalPathTest, FileNameLimitFollowsTheParentLength) {
    MessageInfo m = message_at("2024-04-30T20:00:00+00:00");
    // The name has 204 characters. The cut to 150 takes them from the end, so the extension is
    // lost as well.
    m.original_name = repeat("n", 200) + ".mp4";
    // A short root: the original name is first cut to 150, so the file name is "42_" and 150 characters.
    const fs::path short_root = resolve_path(base / "r");
    const auto a = build_final_path(paths, "g", m, short_root);
    // Guards the premise: 153 is "42_" plus 150 characters, and the 1 is the separator. With a
    // parent over 86 characters the total limit would shorten the name and the next check would
    // test something else.
    ASSERT_LE(code_point_length(path_to_utf8(a.parent_path())), 240u - 1 - 153);
    EXPECT_EQ(path_to_utf8(a.filename()), "42_" + repeat("n", 150));
    // A root that leaves 60 characters: the name takes exactly what is left.
    const auto shorter = [&](std::size_t left) {
        // Measures the parent folder with the shortest root name, "p". Padding that name with q
        // then makes the parent exactly 240 - left characters long.
        const fs::path probe = resolve_path(base / "p") / "g_-100123" / "2024-05";
        const std::size_t used = code_point_length(path_to_utf8(probe));
        return resolve_path(base / ("p" + repeat("q", static_cast<int>(240 - left - used))));
    };
    const auto c = build_final_path(paths, "g", m, shorter(60));
    // The 60 characters left include the separator: a parent of 180, one separator and a name of
    // 59 make 240.
    EXPECT_EQ(code_point_length(path_to_utf8(c.filename())), 59u);
    EXPECT_EQ(code_point_length(path_to_utf8(c)), 240u);
    // A root so long that less than 32 are left: the name keeps 32 characters.
    const fs::path long_root = resolve_path(base / repeat("d", 200));
    const auto b = build_final_path(paths, "g", m, long_root);
    EXPECT_EQ(code_point_length(path_to_utf8(b.filename())), 32u);
    // "42_" takes 3 of the 32 characters, which leaves 29 for the original name.
    EXPECT_EQ(path_to_utf8(b.filename()), "42_" + repeat("n", 29));
}

TEST(ExtractTitle, Patterns) {
    // The bracket pairs 《》 are tried first, then 【】, then a line starting with 片名. The first
    // pattern that matches decides, even if its text is then rejected as blank. An empty pair or
    // more than 120 characters is no match, so the next pattern gets its turn. Two different
    // titles from one pattern give nothing, while the same title twice is fine. Runs of whitespace
    // shrink to one space, and a 片名 value ends at punctuation, # or the line end, or is taken from
    // the next line when its own is empty.
    const struct {
        std::optional<std::string> caption;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"没有标题", std::nullopt},
        {"《流浪地球》第一集 《流浪地球》", "流浪地球"},
        {"《甲》《乙》", std::nullopt},
        {"【高清】", std::nullopt},
        {"《甲》【乙】", "甲"},
        {"《  》", std::nullopt},
        {"《 \u3000 》【乙】", std::nullopt},  // the first pattern matched, its only text is blank
        {"《》【乙】", "乙"},                  // an empty pair is no match at all
        {"《a\nb》", std::nullopt},
        {"《《A》", "A"},
        {"《 多  个\u3000空格 》", "多 个 空格"},
        {"《" + repeat("长", 121) + "》【短】", "短"},
        {"《" + repeat("长", 120) + "》", repeat("长", 120)},
        {"片名：标题，更多内容", "标题"},
        {"简介\n  片名 : 剧名#标签", "剧名"},
        {"片名：  多  个\u3000空格 ;后面", "多 个 空格"},
        {"片名：\n下一行标题\n其他", "下一行标题"},
        {"说明 片名：不在行首", std::nullopt},
        {"片名：同一个\n片名：同一个", "同一个"},
        {"片名：甲\n片名：乙", std::nullopt},
        {"片名：甲《乙》", "乙"},
        {"片名：" + repeat("长", 121), std::nullopt},
        {"片名：，", std::nullopt},
        {"片名:合集", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption.value_or("<absent>"));
        EXPECT_EQ(extract_title(c.caption), c.expected);
    }
    for (const auto word : TITLE_STOP_WORDS) {
        EXPECT_EQ(extract_title("《" + std::string(word) + "》"), std::nullopt) << word;
        // A stop word is refused only as the whole title. One more character, as in a sequel
        // number, makes it a title again.
        EXPECT_EQ(extract_title("《" + std::string(word) + "2》"), std::string(word) + "2");
    }
}

}  // namespace
}  // namespace corvane
