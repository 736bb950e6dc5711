// Service log (layout, masking, rotation edge, silent failures) and the heartbeat file's text and reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>

#include "corvane/errors.hpp"
#include "corvane/json_text.hpp"
#include "corvane/log_sink.hpp"
#include "corvane/observability.hpp"

namespace corvane {
namespace {

class ObservabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() / ("corvane-observability-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file that cannot be opened, such as a missing one, reads as an empty string, so a check
    // for text in it fails instead of throwing. Binary mode keeps line ends as written.
    [[nodiscard]] static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Counts matches that do not overlap by moving on by the length of part. The part must not be
    // empty, or the search would never advance.
    [[nodiscard]] static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }

    fs::path dir_;
};

TEST(SecretRedaction, LongerSecretsFirstAndEmptyOnesDropped) {
    const SecretRedactionFilter filter({"abc", "", "abcdef", "xyz"});
    EXPECT_EQ(filter.secrets(), (std::vector<std::string>{"abcdef", "abc", "xyz"}));
    // Longest first matters: replacing "abc" before "abcdef" would leave "***def" and reveal the
    // rest of the longer secret. Two secrets side by side give two masks, hence six stars, and a
    // mere piece such as "ab" stays.
    EXPECT_EQ(filter.redact("abcdef|abc|abcabcdef|ab"), "***|***|******|ab");
    // An empty secret would match between any two characters, so it has to be dropped before
    // masking.
    EXPECT_EQ(SecretRedactionFilter({""}).redact("phone:"), "phone:");
}

TEST_F(ObservabilityTest, LogLinesAreMaskedEverywhereIncludingErrorDescriptions) {
    const auto logger = configure_logging(dir_ / "logs", {"abc", "abcdef", ""});
    EXPECT_EQ(logger->name(), "corvane");
    logger->info("恢复了 {} 个中断下载任务 abcdef", 3);
    logger->warn("Telegram 认证失效: {}", "token abc");
    logger->debug("not written");
    try {
        try {
            throw std::runtime_error("inner abcdef");
        } catch (...) {
            // Nests the inner error in the outer one, so log_exception has to follow the chain and
            // mask each description, not just the message it is given.
            std::throw_with_nested(ValidationError("outer abc"));
        }
    } catch (...) {
        log_exception(*logger, "后台服务异常退出", std::current_exception());
    }
    logger->flush();

    const std::string text = read(dir_ / "logs" / "downloader.log");
    // "abc" is also the start of "abcdef", so this one search covers both secrets.
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
    // One mask each for the info line, the warning, the outer error and the inner error.
    EXPECT_EQ(count(text, "***"), 4u) << text;
    EXPECT_EQ(text.find("not written"), std::string::npos);
    // The descriptions follow the error record on lines of their own, outermost first and without
    // a timestamp. A dot does not match a line break in this regex, so each .* stays on its line,
    // and regex_match covers the whole text, so an extra line would fail the test.
    const std::regex layout(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} INFO corvane 恢复了 3 个中断下载任务 \\*\\*\\*\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} WARNING corvane Telegram 认证失效: token "
        "\\*\\*\\*\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} ERROR corvane 后台服务异常退出\n"
        ".*ValidationError: outer \\*\\*\\*\n"
        "caused by .*runtime_error: inner \\*\\*\\*\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(ObservabilityTest, SecondSetUpReplacesTheFirst) {
    const auto logger = configure_logging(dir_, {});
    logger->info("before 12345");
    // Passing the logger in sets up the same object again, so holders of the old pointer get the
    // new secrets as well.
    const auto same = configure_logging(dir_, {"12345"}, logger);
    EXPECT_EQ(same, logger);
    // A second sink beside the first would write each record twice, once without the new mask.
    ASSERT_EQ(logger->sinks().size(), 1u);
    logger->info("after 12345");
    // There is no flush before this read, so a record has to be in the file by the time the
    // logging call returns. The earlier line keeps its 12345 because masking applies when a record
    // is written.
    const std::string text = read(dir_ / "downloader.log");
    EXPECT_NE(text.find("before 12345"), std::string::npos);
    EXPECT_NE(text.find("after ***"), std::string::npos);
    EXPECT_EQ(count(text, "\n"), 2u);
}

#ifndef _WIN32
TEST(LogLayout, TimeIsLocalWithMilliseconds) {
    const char* previous = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    spdlog::details::log_msg record("corvane", spdlog::level::err, "x");
    // 2024-01-02 03:04:05.067 UTC
    record.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1704164645067));
    setenv("TZ", "UTC0", 1);
    // The C library picks up a changed TZ reliably only after tzset, so each change here is
    // followed by one.
    tzset();
    // The text argument is what gets printed, not the record's own "x". Line breaks inside it
    // stay, and one is added at the end.
    EXPECT_EQ(format_log_record(record, "a\nb"), "2024-01-02 03:04:05,067 ERROR corvane a\nb\n");
    // POSIX counts the offset westwards, so CST-8 is eight hours ahead of UTC and 03:04 becomes
    // 11:04.
    setenv("TZ", "CST-8", 1);
    tzset();
    EXPECT_EQ(format_log_record(record, "x"), "2024-01-02 11:04:05,067 ERROR corvane x\n");
    // An unset TZ and an empty one mean different things, so the pointer decides between restoring
    // and unsetting, not the saved text.
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
#endif

TEST_F(ObservabilityTest, RotatesBeforeARecordWouldReachTheLimit) {
    const fs::path path = dir_ / "downloader.log";
    // Every record here is "record-" and two digits, so one measured line gives the size of all of
    // them. This holds while there are at most 100 records.
    const auto line_size =
        format_log_record(spdlog::details::log_msg("corvane", spdlog::level::info, ""), "record-00").size();
    // Three records of one size: the third reaches the limit exactly and so starts a new file first.
    for (const auto& [max_bytes, per_file] :
         {std::pair{3 * line_size, 2u}, std::pair{3 * line_size + 1, 3u}}) {
        // The second limit starts from an empty folder; files left by the first would upset the
        // counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        spdlog::logger logger("corvane",
                              std::make_shared<RotatingLogSink>(path, SecretRedactionFilter(), max_bytes, 5));
        // Fills seven files and puts one record in an eighth. With five old files kept, the two
        // oldest must have been deleted.
        const int records = static_cast<int>(per_file) * 7 + 1;
        for (int i = 0; i < records; ++i) logger.info("record-{:02}", i);
        logger.flush();

        EXPECT_EQ(count(read(path), "\n"), 1u);
        EXPECT_NE(read(path).find(fmt::format("record-{:02}", records - 1)), std::string::npos);
        for (int n = 1; n <= 5; ++n) {
            const std::string old = read(path.string() + "." + std::to_string(n));
            EXPECT_EQ(count(old, "\n"), per_file) << n;
            EXPECT_LT(old.size(), max_bytes);
            // .1 is the newest: it ends with the record just before the current file's.
            const int last = records - 2 - (n - 1) * static_cast<int>(per_file);
            EXPECT_NE(old.find(fmt::format("record-{:02}", last)), std::string::npos) << n;
        }
        EXPECT_FALSE(fs::exists(path.string() + ".6"));
    }
}

TEST_F(ObservabilityTest, OversizedRecordIsWrittenWholeAndAnEmptyFileNeverRotates) {
    const fs::path path = dir_ / "downloader.log";
    spdlog::logger logger("corvane", std::make_shared<RotatingLogSink>(path, SecretRedactionFilter(), 50, 5));
    const std::string big(200, 'x');
    logger.info(big);
    // The record is four times the limit, but rotating an empty file would gain nothing, so the
    // first one is written in place.
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
    logger.info(big);
    logger.flush();
    EXPECT_NE(read(path).find(big + "\n"), std::string::npos);
    EXPECT_NE(read(path.string() + ".1").find(big + "\n"), std::string::npos);
    // Two records must cause exactly one rotation; a .2 file would mean that an empty file had
    // been moved aside.
    EXPECT_FALSE(fs::exists(path.string() + ".2"));
}

TEST_F(ObservabilityTest, RealLimitIsTenMebibytes) {
    const fs::path path = dir_ / "downloader.log";
    std::ofstream(path, std::ios::binary).put('x');
    fs::resize_file(path, LOG_MAX_BYTES - 100);  // sparse: nothing near 10 MiB is really written
    const auto logger = configure_logging(dir_, {});
    // This line takes 42 bytes: 23 for the time and 19 for the rest. It fits in the 100 that are
    // left, and the next record, with 100 letters plus its prefix, does not.
    logger->info("fits");
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
    logger->info("{}", std::string(100, 'y'));
    logger->flush();
    EXPECT_EQ(LOG_MAX_BYTES, 10485760u);
    ASSERT_TRUE(fs::exists(path.string() + ".1"));
    EXPECT_LT(fs::file_size(path.string() + ".1"), LOG_MAX_BYTES);
    EXPECT_EQ(count(read(path), "\n"), 1u);
    EXPECT_NE(read(path).find(std::string(100, 'y')), std::string::npos);
}

TEST_F(ObservabilityTest, UnwritableLogLosesTheRecordQuietlyAndRecovers) {
    const fs::path path = dir_ / "downloader.log";
    // Opening a folder for writing fails, which stands in for any log file that cannot be opened.
    fs::create_directories(path);  // the log's name taken by a folder
    const auto logger = configure_logging(dir_, {});
    EXPECT_NO_THROW(logger->error("lost"));
    // fs::remove deletes a folder only when it is empty. With the name free again, the sink has to
    // try to open the file anew for the next record.
    fs::remove(path);
    logger->info("kept");
    logger->flush();
    const std::string text = read(path);
    // The failed record is gone for good; it is not kept and written later.
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST(JsonText, SortedSpacedShortestAndUnescaped) {
    using nlohmann::json;
    EXPECT_EQ(dump_sorted_json(json{{"title", "纪录片"}, {"a", 0.1}}), "{\"a\": 0.1, \"title\": \"纪录片\"}");
    // Code-point order, also across the BMP boundary (UTF-16 order would put the emoji first).
    const json keys{{"\xef\xbc\x81", 1}, {"\xf0\x9f\x98\x80", 2}, {"z", 3}, {"Z", 4}, {"\xc3\xa9", 5}};
    // The same order results from comparing the UTF-8 bytes: the last three keys begin with C3, EF
    // and F0.
    EXPECT_EQ(dump_sorted_json(keys), "{\"Z\": 4, \"z\": 3, \"é\": 5, \"！\": 1, \"😀\": 2}");
    // Whole doubles keep ".0" so they stay apart from integers, exponents have at least two
    // digits, and the 64-bit extremes must not pass through a double. The control character 0x01
    // is escaped, while 0x7F is written as it is.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "{}"},
        {json::array(), "[]"},
        {json{{"b", {{"y", nullptr}, {"x", json::array({true, false, 1})}}}, {"a", json::object()}},
         "{\"a\": {}, \"b\": {\"x\": [true, false, 1], \"y\": null}}"},
        {json(100.0), "100.0"},
        {json(1.0 / 3.0), "0.3333333333333333"},
        {json(1.5e-7), "1.5e-07"},
        {json(-0.0), "-0.0"},
        {json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json(std::string("q\"b\\n\n\x01\x7f")), "\"q\\\"b\\\\n\\n\\u0001\x7f\""},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(dump_sorted_json(value), text);
        // NaN is written as null and cannot come back as a number, so this one row is left out of
        // the round trip.
        if (text != "null") {
            EXPECT_EQ(json::parse(text), value) << text;
        }
    }
}

TEST_F(ObservabilityTest, HeartbeatIsOneSortedLineReplacedAtomically) {
    const HeartbeatWriter writer(dir_ / ".runtime" / "heartbeat.json");
    // A heartbeat that was never written reads as an empty object, not as an error. Here even its
    // folder is missing, so the write below has to create it.
    EXPECT_EQ(writer.read(), nlohmann::json::object());

    const nlohmann::json snapshot = {
        {"status", "running"},
        {"pid", 42},
        {"groups", {{{"title", "纪录片"}, {"chat_id", -100}, {"access_error", nullptr}}}},
        {"progress", {{"percent", 0.1}, {"total_bytes", nullptr}}},
    };
    writer.write(snapshot);
    EXPECT_EQ(
        read(writer.path()),
        "{\"groups\": [{\"access_error\": null, \"chat_id\": -100, \"title\": \"纪录片\"}], \"pid\": 42, "
        "\"progress\": {\"percent\": 0.1, \"total_bytes\": null}, \"status\": \"running\"}\n");
    // The text goes to a ".new" file first and is then renamed over the target, so nothing with
    // that name may remain after a write.
    EXPECT_FALSE(fs::exists(writer.path().string() + ".new"));
    EXPECT_EQ(writer.read(), snapshot);

    // Anything but an object is refused before the file is touched, so the earlier snapshot must
    // still be readable.
    EXPECT_THROW(writer.write(nlohmann::json::array()), TypeError);
    EXPECT_EQ(writer.read(), snapshot);
}

TEST_F(ObservabilityTest, HeartbeatReaderRefusesWhatIsNotAnObject) {
    const HeartbeatWriter writer(dir_ / "heartbeat.json");
    // A null message means that the wording comes from the JSON parser and only the exception type
    // is checked. The last row shows that an empty file is an error, unlike a missing one.
    const std::pair<const char*, const char*> cases[] = {
        {"[1, 2]\n", "心跳文件必须包含 JSON 对象"},
        {"\"text\"", "心跳文件必须包含 JSON 对象"},
        {"{\"a\": ", nullptr},
        {"", nullptr},
    };
    for (const auto& [text, message] : cases) {
        std::ofstream(writer.path(), std::ios::binary) << text;
        try {
            (void)writer.read();
            ADD_FAILURE() << text;
        } catch (const ValidationError& e) {
            if (message) {
                EXPECT_STREQ(e.what(), message) << text;
            }
        }
    }
}

TEST_F(ObservabilityTest, FailedHeartbeatWriteKeepsThePreviousFile) {
    // The heartbeat's folder is a file: nothing can be written, and the error reaches the caller.
    std::ofstream(dir_ / "blocked").put('x');
    const HeartbeatWriter blocked(dir_ / "blocked" / "heartbeat.json");
    // Unlike the log sink, which swallows its failures, the writer lets this error through to the
    // caller.
    EXPECT_THROW(blocked.write({{"status", "running"}}), fs::filesystem_error);
    EXPECT_EQ(read(dir_ / "blocked"), "x");
}

}  // namespace
}  // namespace corvane
