// Records: the downloadable-video rule, target and credential checks, copy-with-change, UTC text.
#include <gtest/gtest.h>

#include "corvane/errors.hpp"
#include "corvane/instant.hpp"
#include "corvane/models.hpp"
#include "corvane/record.hpp"

namespace corvane {
namespace {

// Each row isolates one clause. The is_video flag is enough without a MIME type, a video MIME type
// counts in capitals even when the flag is false, and is_round or is_animated rejects a message
// that would otherwise pass.
TEST(Models, DownloadableVideoRule) {
    struct Case {
        bool is_video, is_animated, is_round;
        std::optional<std::string> mime;
        bool expected;
    };
    const Case cases[] = {
        {true, false, false, std::nullopt, true},
        {false, false, false, "VIDEO/MP4", true},
        {false, false, true, "VIDEO/MP4", false},
        {true, true, false, "video/mp4", false},
        {false, false, false, "image/png", false},
        {false, false, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        MessageInfo m;
        m.is_video = c.is_video;
        m.is_animated = c.is_animated;
        m.is_round = c.is_round;
        m.mime_type = c.mime;
        EXPECT_EQ(is_downloadable_video(m), c.expected) << c.mime.value_or("-");
    }
}

TEST(Models, RequireTargetsAndCredentials) {
    AppConfig config;
    // The inner catch checks the text and rethrows, so EXPECT_THROW still sees the exception type.
    // If require_targets returned normally, the inner check would be skipped but the outer one
    // would fail.
    EXPECT_THROW(
        {
            try {
                (void)config.require_targets();
            } catch (const ValidationError& e) {
                EXPECT_STREQ(e.what(), "至少选择一个群组或频道后才能启动下载器");
                throw;
            }
        },
        ValidationError);
    // Duplicates are judged by ID alone: the two entries with ID 1 differ in title and history
    // flag and are still refused.
    config.groups = {{1, "a", true}, {2, "b", true}, {1, "c", false}};
    try {
        (void)config.require_targets();
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "目标白名单包含重复会话 ID");
    }
    EXPECT_THROW((void)(Credentials{0, "hash", ""}.validate_api()), ValidationError);
    EXPECT_THROW((void)(Credentials{1, "   ", ""}.validate_api()), ValidationError);
    // U+3000 is the ideographic space. It must count as blank, so a trim that knows only ASCII
    // spaces would let this phone number through.
    EXPECT_THROW((void)(Credentials{1, "h", "\u3000"}.validate_phone_login()), ValidationError);
    EXPECT_NO_THROW((void)(Credentials{1, "h", "+86"}.validate_phone_login()));
}

TEST(Models, CopyWithChangeKeepsOriginal) {
    const GroupTarget a{5, "t", true};
    const auto b = with(a, [](GroupTarget& g) { g.download_history = false; });
    EXPECT_TRUE(a.download_history);
    EXPECT_FALSE(b.download_history);
    EXPECT_NE(a, b);
    // Compares with a freshly built value, which shows that equality goes by content and that the
    // lambda changed a copy of a.
    EXPECT_EQ(a, (GroupTarget{5, "t", true}));
}

TEST(Instant, UtcTextRoundTrip) {
    const Instant whole = parse_utc_text("2024-05-01T12:00:00+00:00");
    EXPECT_EQ(to_utc_text(whole), "2024-05-01T12:00:00+00:00");
    // The fraction appears when it is not zero, padded to six digits: 1500 microseconds become
    // .001500, while the whole second above has no fraction at all.
    EXPECT_EQ(to_utc_text(whole + std::chrono::microseconds{1500}), "2024-05-01T12:00:00.001500+00:00");
    // 20:00 at +08:00 is 12:00 UTC, so the offset is subtracted. The next two lines show that Z
    // and a missing offset both mean UTC.
    EXPECT_EQ(parse_utc_text("2024-05-01T20:00:00+08:00"), whole);
    EXPECT_EQ(parse_utc_text("2024-05-01T12:00:00Z"), whole);
    EXPECT_EQ(parse_utc_text("2024-05-01T12:00:00"), whole);
    EXPECT_THROW((void)parse_utc_text("2024-13-01T12:00:00"), ValidationError);
    EXPECT_THROW((void)parse_utc_text("yesterday"), ValidationError);
}

}  // namespace
}  // namespace corvane
