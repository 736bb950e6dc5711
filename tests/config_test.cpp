// config.toml and credentials.toml: type rules, rule order, exact layout, round trips and change watching.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "corvane/config.hpp"
#include "corvane/errors.hpp"

namespace corvane {
namespace {

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The project sits one level below the temporary folder, which leaves room beside it for
        // paths outside the project root, such as the download root in the round-trip test.
        base_ = fs::temp_directory_path() / ("corvane-config-" + std::to_string(std::random_device{}()));
        fs::create_directories(base_ / "project");
        paths_ = ProjectPaths::from_root(base_ / "project");
    }
    void TearDown() override { fs::remove_all(base_); }

    void write_config(const std::string& text) const {
        std::ofstream(paths_.config, std::ios::binary) << text;
    }
    // Binary mode keeps line endings as they are on disk, so the layout comparisons are exact on
    // every platform.
    [[nodiscard]] static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path base_;
    ProjectPaths paths_;
};

// Tells the three error classes apart in the tables: a bad value, a missing key and an entry of
// the wrong type.
enum class Kind { VALUE, KEY, TYPE };

// Runs `action` and returns the kind and message of the corvane error it threw.
std::pair<Kind, std::string> _failure(const std::function<void()>& action) {
    // An exception of another type is not caught here; it leaves the helper and fails the calling
    // test.
    try {
        action();
    } catch (const ValidationError& e) {
        return {Kind::VALUE, e.what()};
    } catch (const KeyError& e) {
        return {Kind::KEY, e.what()};
    } catch (const TypeError& e) {
        return {Kind::TYPE, e.what()};
    }
    // FAIL cannot be used in a function that returns a value, so the failure is recorded without
    // stopping. The returned pair has an empty message, so a comparison with an expected text
    // fails too.
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST_F(ConfigStoreTest, FirstBrokenRuleIsReportedWithItsKindAndText) {
    struct Case {
        const char* toml;
        Kind kind;
        const char* message;
    };
    // The poll interval takes real integers only: true, 5.0 and "5" are refused, and 0 and 61 lie
    // just outside the range of 1 to 60. A chat_id may be converted, so its rows hold what cannot
    // become a 64-bit integer, such as 1e19, which is above the maximum of about 9.22e18. A
    // missing key is reported as the quoted key name. "[groups]" with single brackets is one
    // table, not a list, and is refused as such.
    const Case cases[] = {
        {"config_poll_seconds = true", Kind::VALUE, "配置轮询秒数必须是整数"},
        {"config_poll_seconds = 5.0", Kind::VALUE, "配置轮询秒数必须是整数"},
        {"config_poll_seconds = \"5\"", Kind::VALUE, "配置轮询秒数必须是整数"},
        {"config_poll_seconds = 61", Kind::VALUE, "配置轮询秒数必须在 1 到 60 之间"},
        {"config_poll_seconds = 0", Kind::VALUE, "配置轮询秒数必须在 1 到 60 之间"},
        {"prevent_sleep = 1", Kind::VALUE, "prevent_sleep 必须是布尔值"},
        {"download_root = 5", Kind::VALUE, "download_root 必须是路径字符串"},
        {"groups = 3", Kind::VALUE, "groups 必须是群组/频道列表"},
        {"[groups]\nchat_id = 1\ntitle = \"a\"", Kind::VALUE, "groups 必须是群组/频道列表"},
        {"groups = [1]", Kind::TYPE, "groups 中的每一项都必须是表"},
        {"[[groups]]\ntitle = \"a\"", Kind::KEY, "'chat_id'"},
        {"[[groups]]\nchat_id = 1", Kind::KEY, "'title'"},
        {"[[groups]]\nchat_id = 1\ntitle = \"a\"\ndownload_history = \"yes\"", Kind::VALUE,
         "download_history 必须是布尔值"},
        {"[[groups]]\nchat_id = \"12a\"\ntitle = \"a\"", Kind::VALUE, "chat_id 必须是整数"},
        {"[[groups]]\nchat_id = nan\ntitle = \"a\"", Kind::VALUE, "chat_id 必须是整数"},
        {"[[groups]]\nchat_id = -inf\ntitle = \"a\"", Kind::VALUE, "chat_id 必须是整数"},
        {"[[groups]]\nchat_id = 1e19\ntitle = \"a\"", Kind::VALUE, "chat_id 必须是整数"},
        {"[[groups]]\nchat_id = \"99999999999999999999\"\ntitle = \"a\"", Kind::VALUE, "chat_id 必须是整数"},
        {"[[groups]]\nchat_id = \"+-1\"\ntitle = \"a\"", Kind::VALUE, "chat_id 必须是整数"},
        {"[[groups]]\nchat_id = \" \"\ntitle = \"a\"", Kind::VALUE, "chat_id 必须是整数"},
        {"[[groups]]\nchat_id = [1]\ntitle = \"a\"", Kind::VALUE, "chat_id 必须是整数"},
        // Order: top-level keys in table order, then groups in file order, then keys within a group.
        {"groups = 3\nconfig_poll_seconds = 0\nprevent_sleep = 1", Kind::VALUE,
         "配置轮询秒数必须在 1 到 60 之间"},
        {"groups = 3\nprevent_sleep = 1", Kind::VALUE, "prevent_sleep 必须是布尔值"},
        {"[[groups]]\ndownload_history = 1\ntitle = \"a\"\n[[groups]]\ntitle = \"b\"", Kind::KEY,
         "'chat_id'"},
        {"[[groups]]\nchat_id = 1\ntitle = \"a\"\ndownload_history = 1\n[[groups]]\ntitle = \"b\"",
         Kind::VALUE, "download_history 必须是布尔值"},
    };
    // parse_config works on the text it is given, so no row needs a file on disk.
    const ConfigStore store(paths_);
    for (const auto& c : cases) {
        const auto [kind, message] = _failure([&] { (void)store.parse_config(c.toml); });
        EXPECT_EQ(kind, c.kind) << c.toml;
        EXPECT_EQ(message, c.message) << c.toml;
    }
}

TEST_F(ConfigStoreTest, ReadsDefaultsAndConvertsGroupValues) {
    const ConfigStore store(paths_);
    // An unknown key is ignored rather than refused, and every absent setting takes its default.
    const AppConfig defaults = store.parse_config("unknown = 1\n");
    EXPECT_EQ(defaults, AppConfig{});

    // Fractions are cut toward zero, so -5.9 becomes -5 and 2.5 becomes 2, while true counts as 1.
    // Text is trimmed and may carry one sign: the tab and spaces around -42 vanish, and "+7" gives
    // 7. Titles that are not strings are turned into text, so 12 becomes "12". The unknown key
    // "extra" inside a group is ignored too.
    const AppConfig config = store.parse_config(
        "config_poll_seconds = 60\nprevent_sleep = false\n"
        "[[groups]]\nchat_id = -100123\ntitle = \"a\"\nextra = 1\n"
        "[[groups]]\nchat_id = -5.9\ntitle = 12\ndownload_history = false\n"
        "[[groups]]\nchat_id = true\ntitle = true\n"
        "[[groups]]\nchat_id = \" \\t-42 \"\ntitle = 1.5\n"
        "[[groups]]\nchat_id = \"+7\"\ntitle = \"\"\n"
        "[[groups]]\nchat_id = 2.5\ntitle = \"x\"\n");
    EXPECT_EQ(config.config_poll_seconds, 60);
    EXPECT_FALSE(config.prevent_sleep);
    EXPECT_FALSE(config.download_root.has_value());
    // Only the second group sets download_history; the others show that a missing key means true.
    const std::vector<GroupTarget> expected{
        {-100123, "a", true}, {-5, "12", false}, {1, "true", true},
        {-42, "1.5", true},   {7, "", true},     {2, "x", true},
    };
    EXPECT_EQ(config.groups, expected);
}

TEST_F(ConfigStoreTest, SyntaxErrorAndMissingFile) {
    const ConfigStore store(paths_);
    const auto [kind, message] = _failure([&] { (void)store.parse_config("groups = [\n"); });
    EXPECT_EQ(kind, Kind::VALUE);
    // The rest of the text is the TOML parser's own wording, so the test only asks that the
    // message points to a line.
    EXPECT_NE(message.find("line"), std::string::npos) << message;

    try {
        (void)store.load_config();
        FAIL() << "a missing file must not be replaced by defaults";
    } catch (const fs::filesystem_error& e) {
        // The system's code has to come through unchanged, so that a caller can tell a missing
        // file from one that cannot be read.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(ConfigStoreTest, SaveWritesTheExactLayout) {
    AppConfig config;
    config.config_poll_seconds = 7;
    config.prevent_sleep = false;
    // The C++ literal holds a single backslash. It is doubled in the file because a TOML basic
    // string treats a backslash as the start of an escape.
    config.download_root = fs::path("D:\\Videos");
    config.groups = {{-1001, "纪录片 \"A\"", true}, {42, "b\\c", false}};
    // Settings come first and each group opens with a blank line. In TOML a key after a [[groups]]
    // header belongs to that group, so writing a setting later would move it into the group.
    EXPECT_EQ(render_config(config),
              "config_poll_seconds = 7\n"
              "prevent_sleep = false\n"
              "download_root = \"D:\\\\Videos\"\n"
              "\n[[groups]]\nchat_id = -1001\ntitle = \"纪录片 \\\"A\\\"\"\ndownload_history = true\n"
              "\n[[groups]]\nchat_id = 42\ntitle = \"b\\\\c\"\ndownload_history = false\n");

    const ConfigStore store(paths_);
    store.save_config(AppConfig{});
    // With no download root the key is left out instead of being written empty, since an empty
    // string would read back as a path.
    EXPECT_EQ(read(paths_.config), "config_poll_seconds = 5\nprevent_sleep = true\n");
    EXPECT_FALSE(fs::exists(paths_.config.string() + ".tmp"));

    // A group read without download_history is written with the key spelled out.
    store.save_config(store.parse_config("[[groups]]\nchat_id = 3\ntitle = \"t\"\n"));
    EXPECT_EQ(read(paths_.config),
              "config_poll_seconds = 5\nprevent_sleep = true\n\n[[groups]]\nchat_id = 3\ntitle = \"t\"\n"
              "download_history = true\n");
}

TEST(ConfigQuoting, EscapesLikeJsonAndKeepsNonAscii) {
    EXPECT_EQ(quote_toml_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quote_toml_string("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
    // The length 4 keeps the leading NUL in the string. JSON would allow 0x7f as it is, but TOML
    // forbids it unescaped, so it is escaped with the other control characters.
    EXPECT_EQ(quote_toml_string(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\\u007f\"");
    EXPECT_EQ(quote_toml_string("纪录片 é"), "\"纪录片 é\"");
}

TEST_F(ConfigStoreTest, TitlesAndDownloadRootSurviveARoundTrip) {
    // A name with quotes, a space and non-ASCII letters. The folder is never created, so neither
    // saving nor loading may depend on the download root existing.
    const fs::path videos = base_ / "视频 \"x\"";
    AppConfig config;
    config.config_poll_seconds = 1;
    config.download_root = videos;
    // The first id does not fit in 32 bits, so any narrowing on the way to the file or back would
    // change it. An empty title is a valid value and must not turn into a missing one.
    config.groups = {
        {-1001234567890, "系列 \"引号\" \\ 反斜杠", true},
        {2, std::string("控制\x01\x7f字符\n\t\r\b\f", 21), false},
        {3, "", true},
    };
    const ConfigStore store(paths_);
    store.save_config(config);
    // Compares the whole configuration, so a new field that is compared but not written to the
    // file shows up here once the test gives it a value other than its default.
    EXPECT_EQ(store.load_config(), config);
}

TEST_F(ConfigStoreTest, CredentialsRoundTripOwnerOnlyAndConversions) {
    const ConfigStore store(paths_);
    const Credentials credentials{123456, "hash\"\\秘密", ""};
    store.save_credentials(credentials);
    // The empty phone is still written as a key, so the file has the same three lines whether or
    // not a number was given.
    EXPECT_EQ(read(paths_.credentials), "api_id = 123456\napi_hash = \"hash\\\"\\\\秘密\"\nphone = \"\"\n");
    EXPECT_EQ(store.load_credentials(), credentials);
    EXPECT_FALSE(fs::exists(paths_.credentials.string() + ".tmp"));
#ifndef _WIN32
    // The permissions are compared as a whole, so any extra bit for group or others fails the
    // test. Windows does not express access rights through these bits, hence the guard.
    EXPECT_EQ(fs::status(paths_.credentials).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

    // Written by hand to test what loading accepts: padded text becomes the number 99, a numeric
    // hash becomes the text "12345", and a missing phone becomes an empty one.
    std::ofstream(paths_.credentials, std::ios::binary) << "api_id = \" 99 \"\napi_hash = 12345\n";
    EXPECT_EQ(store.load_credentials(), (Credentials{99, "12345", ""}));

    // A missing key and a blank value are different errors. An api_id of 0 and a hash of spaces
    // only both count as empty, although each has the right type.
    const std::pair<const char*, std::pair<Kind, std::string>> broken[] = {
        {"api_hash = \"h\"", {Kind::KEY, "'api_id'"}},
        {"api_id = 1", {Kind::KEY, "'api_hash'"}},
        {"api_id = \"x\"\napi_hash = \"h\"", {Kind::VALUE, "api_id 必须是整数"}},
        {"api_id = 0\napi_hash = \"h\"", {Kind::VALUE, "API ID 和 API Hash 均不能为空"}},
        {"api_id = 1\napi_hash = \"  \"", {Kind::VALUE, "API ID 和 API Hash 均不能为空"}},
    };
    for (const auto& [text, expected] : broken) {
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before the next line loads it.
        std::ofstream(paths_.credentials, std::ios::binary) << text;
        EXPECT_EQ(_failure([&] { (void)store.load_credentials(); }), expected) << text;
    }
}

TEST_F(ConfigStoreTest, RefusedCredentialsLeaveTheFileAsItWas) {
    const ConfigStore store(paths_);
    store.save_credentials({1, "good", "+8613800000000"});
    const std::string before = read(paths_.credentials);
    EXPECT_EQ(_failure([&] {
                  // A hash of three spaces is refused. The check has to come before the file is
                  // opened for writing, or the good credentials saved above would be lost.
                  store.save_credentials({1, "   ", "x"});
              }),
              std::make_pair(Kind::VALUE, std::string("API ID 和 API Hash 均不能为空")));
    EXPECT_EQ(read(paths_.credentials), before);
}

// One look of the reloader and what it must answer.
struct ReloadStep {
    const char* what;
    // An empty function means that the file stays as the previous step left it, which is how the
    // repeated looks are written.
    std::function<void(const ProjectPaths&)> change;
    std::optional<AppConfig> expected;  // nullopt: the reloader answers "absent"
    const char* error_contains;         // nullptr: no error
};

TEST_F(ConfigStoreTest, ReloaderFollowsChangesFailuresAndRecoveries) {
    AppConfig first;
    first.groups = {{1, "一", true}};
    AppConfig second;
    second.groups = {{2, "二", false}};
    // The text is captured by value because the returned function runs later, in the loop, long
    // after this parameter is gone.
    const auto put = [](std::string text) {
        return [text](const ProjectPaths& p) { std::ofstream(p.config, std::ios::binary) << text; };
    };
    // A folder in place of the file makes reading fail even for a user whom file permissions would
    // not stop.
    const auto unreadable = [](const ProjectPaths& p) {
        fs::remove(p.config);
        fs::create_directory(p.config);
    };
    // Removes the folder that the unreadable step left behind; without that, a file could not be
    // opened for writing under the same name.
    const auto readable = [](std::string text) {
        return [text](const ProjectPaths& p) {
            fs::remove(p.config);
            std::ofstream(p.config, std::ios::binary) << text;
        };
    };
    const std::string first_text = "[[groups]]\nchat_id = 1\ntitle = \"一\"\n";
    const std::string broken_text = "[[groups]\n";
    // The steps share one reloader and build on each other, so their order matters. New bytes that
    // fail to parse bring back the last valid configuration with an error; the same bytes again
    // give no answer but keep the error. A read failure answers at every look. When the file
    // returns with bytes already seen, it is not parsed again, so the read error stays. The last
    // step shows that bytes are compared, not values: changing the quotes alone is reported as a
    // change.
    const std::vector<ReloadStep> steps = {
        {"missing before any valid load", nullptr, std::nullopt, "无法读取文件"},
        {"first readable load", put(first_text), first, nullptr},
        {"unchanged", nullptr, std::nullopt, nullptr},
        {"invalid TOML", put(broken_text), first, "line"},
        {"same invalid TOML", nullptr, std::nullopt, "line"},
        {"unreadable", unreadable, first, "无法读取文件"},
        {"still unreadable", nullptr, first, "无法读取文件"},
        {"readable again with the bytes seen before", readable(broken_text), std::nullopt, "无法读取文件"},
        {"invalid value", put("config_poll_seconds = 0\n"), first, "配置轮询秒数必须在 1 到 60 之间"},
        {"valid again", put("[[groups]]\nchat_id = 2\ntitle = \"二\"\ndownload_history = false\n"), second,
         nullptr},
        {"same values, other layout",
         put("[[groups]]\nchat_id = 2\ntitle = '二'\ndownload_history = false\n"), second, nullptr},
    };
    // The store is a temporary that is gone after this line, so the reloader must own what it
    // needs and may not refer back to it.
    ConfigReloader reloader = ConfigStore(paths_).reloader();
    for (const auto& step : steps) {
        if (step.change) step.change(paths_);
        const std::optional<AppConfig> result = reloader.load_if_changed();
        EXPECT_EQ(result, step.expected) << step.what;
        if (step.error_contains == nullptr) {
            EXPECT_FALSE(reloader.last_error().has_value())
                << step.what << ": " << reloader.last_error().value_or("");
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the optional.
            ASSERT_TRUE(reloader.last_error().has_value()) << step.what;
            EXPECT_NE(reloader.last_error()->find(step.error_contains), std::string::npos)
                << step.what << ": " << *reloader.last_error();
        }
    }
}

}  // namespace
}  // namespace corvane
