// Normalisation of TDLib messages and the mapping of every failure onto the gateway's error classes.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "corvane/errors.hpp"
#include "corvane/gateway/normalize.hpp"
#include "corvane/titles.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// The same number goes into size and expected_size, so a test that expects it holds whichever of
// the two fields is read.
json _file(std::int64_t size) {
    return {{"@type", "file"}, {"id", 7}, {"size", size}, {"expected_size", size}};
}

// Shifts server_id into TDLib's id space, so the default 41 is sent as 41 * 1048576 = 42991616.
// The album id is a string because TDLib's JSON carries 64-bit integers as strings, and "0" means
// no album. The chat_id of -1009 differs from the chat ids the tests pass to normalize_message,
// which shows which of the two ends up in the result.
json _message(json content, std::int64_t server_id = 41, std::int64_t date = 1714564800,
              std::string album = "0") {
    return {{"@type", "message"}, {"id", server_id * 1048576}, {"chat_id", -1009},
            {"date", date},       {"media_album_id", album},   {"content", std::move(content)}};
}

// Serves both as a media caption and as the body of a messageText, since TDLib uses formattedText
// for both.
json _caption(const std::string& text) {
    return {{"@type", "formattedText"}, {"text", text}, {"entities", json::array()}};
}

// duration is raw json rather than a number, so that the duration tests can also pass a bool, a
// string or NaN through the same builder.
json _video(const std::string& name, const std::string& mime, std::int64_t size, json duration = 12,
            const std::string& caption = "") {
    return {{"@type", "messageVideo"},
            {"video",
             {{"@type", "video"},
              {"duration", duration},
              {"width", 1280},
              {"height", 720},
              {"file_name", name},
              {"mime_type", mime},
              {"supports_streaming", true},
              {"video", _file(size)}}},
            {"caption", _caption(caption)}};
}

// The caption stays empty here, so the rows built on this helper depend on the file name and MIME
// type alone.
json _document(const std::string& name, const std::string& mime, std::int64_t size) {
    return {{"@type", "messageDocument"},
            {"document",
             {{"@type", "document"}, {"file_name", name}, {"mime_type", mime}, {"document", _file(size)}}},
            {"caption", _caption("")}};
}

TEST(NormalizeMessage, TakesIdsDatesAlbumAndCaptionFromTdlibShapes) {
    const std::string caption = "《山河》第 3 集";
    const MessageInfo info = normalize_message(
        _message(_video("shanhe-03.mp4", "video/mp4", 3000000, 1520, caption), 41, 1714564800, "7001"),
        -1001);
    EXPECT_EQ(info.chat_id, -1001);  // from the argument, never from the message
    EXPECT_EQ(info.message_id, 41);
    EXPECT_EQ(info.date, Instant(std::chrono::seconds(1714564800)));
    EXPECT_EQ(info.grouped_id, 7001);
    // The expected title comes from extract_title itself, so a change to the title rules does not
    // break this line. The has_value check that follows keeps the comparison from passing with two
    // empty results.
    EXPECT_EQ(info.collection_title, extract_title(std::string_view(caption)));
    ASSERT_TRUE(info.collection_title.has_value());
    EXPECT_EQ(info.original_name, "shanhe-03.mp4");
    EXPECT_EQ(info.mime_type, "video/mp4");
    EXPECT_EQ(info.extension, ".mp4");
    EXPECT_EQ(info.size, 3000000);
    EXPECT_TRUE(info.is_video);
    EXPECT_TRUE(is_downloadable_video(info));
}

TEST(NormalizeMessage, NamesExtensionsAndKinds) {
    struct Case {
        const char* what;
        json content;
        // An empty file_name in the message has to arrive as nullopt, not as an empty string.
        std::optional<std::string> name;
        std::string extension;
        // The four flags are filled by position in each row below, so a new row has to keep this
        // order.
        bool is_video, is_animated, is_round, downloadable;
    };
    // A video note has neither file_name nor mime_type, so there is nothing to derive an extension
    // from. It counts as video and as round, yet is not downloadable.
    const json note = {
        {"@type", "messageVideoNote"},
        {"video_note", {{"@type", "videoNote"}, {"duration", 9}, {"length", 384}, {"video", _file(10)}}}};
    // Carries the MIME type video/mp4 and an .mp4 name on purpose: the message kind has to
    // outweigh both, leaving is_video and downloadable false.
    const json animation = {{"@type", "messageAnimation"},
                            {"animation",
                             {{"@type", "animation"},
                              {"duration", 3},
                              {"file_name", "a.mp4"},
                              {"mime_type", "video/mp4"},
                              {"animation", _file(5)}}},
                            {"caption", _caption("")}};
    // The extension comes from the name's last path component, with its letter case kept, and from
    // the MIME type only if that component has no suffix. In "a.b\clip" the dot lies before the
    // separator, so "clip" has no suffix and video/webm supplies ".webm". For documents the MIME
    // type decides about downloading, not the extension: "clip.final.mp4" without a type is
    // refused, while video/x-unknown is accepted although its extension stays empty.
    const Case cases[] = {
        {"letter case kept", _document("a.MKV", "video/x-matroska", 9), "a.MKV", ".MKV", false, false, false,
         true},
        {"no name: from the MIME table", _video("", "video/mp4", 9), std::nullopt, ".mp4", true, false, false,
         true},
        {"last dot of the last component", _document("dir.v2/clip.final.mp4", "", 9), "dir.v2/clip.final.mp4",
         ".mp4", false, false, false, false},
        {"backslash ends a component", _document("a.b\\clip", "video/webm", 9), "a.b\\clip", ".webm", false,
         false, false, true},
        {"leading dot is no suffix", _document(".mp4", "video/quicktime", 9), ".mp4", ".mov", false, false,
         false, true},
        {"trailing dot is no suffix", _document("clip.", "", 9), "clip.", "", false, false, false, false},
        {"unknown MIME type", _document("", "video/x-unknown", 9), std::nullopt, "", false, false, false,
         true},
        {"MIME parameters and case", _document("", "Video/MP4; codecs=avc1", 9), std::nullopt, ".mp4", false,
         false, false, true},
        {"animation", animation, "a.mp4", ".mp4", false, true, false, false},
        {"video note", note, std::nullopt, "", true, false, true, false},
    };
    for (const auto& c : cases) {
        // All rows share the same expectations, so the trace is what tells which row failed.
        SCOPED_TRACE(c.what);
        const MessageInfo info = normalize_message(_message(c.content), 1);
        EXPECT_EQ(info.original_name, c.name);
        EXPECT_EQ(info.extension, c.extension);
        EXPECT_EQ(info.is_video, c.is_video);
        EXPECT_EQ(info.is_animated, c.is_animated);
        EXPECT_EQ(info.is_round, c.is_round);
        EXPECT_EQ(is_downloadable_video(info), c.downloadable);
    }
}

TEST(NormalizeMessage, MessagesWithoutDocument) {
    const json text = {{"@type", "messageText"}, {"text", _caption("【山河】预告")}};
    const MessageInfo plain = normalize_message(_message(text), 1);
    // One assertion covers four fields, all of which must test false. For grouped_id this means
    // that the album id "0" is not taken for a real group.
    EXPECT_FALSE(plain.mime_type || plain.size || plain.original_name || plain.grouped_id);
    EXPECT_EQ(plain.extension, "");
    EXPECT_EQ(plain.collection_title, extract_title(std::string_view("【山河】预告")));
    EXPECT_FALSE(is_downloadable_video(plain));

    // A photo lists several sizes and has no MIME type or name of its own, so image/jpeg and .jpg
    // have to be supplied by the normalisation. The 9000 byte entry is both the last and the
    // largest.
    const json photo = {
        {"@type", "messagePhoto"},
        {"photo",
         {{"@type", "photo"},
          {"sizes", json::array({{{"@type", "photoSize"}, {"type", "s"}, {"photo", _file(100)}},
                                 {{"@type", "photoSize"}, {"type", "y"}, {"photo", _file(9000)}}})}}},
        {"caption", _caption("")}};
    const MessageInfo picture = normalize_message(_message(photo), 1);
    EXPECT_EQ(picture.mime_type, "image/jpeg");
    EXPECT_EQ(picture.extension, ".jpg");
    EXPECT_EQ(picture.size, 9000);
    EXPECT_EQ(picture.collection_title, std::nullopt);  // an empty caption is no text
    // Has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(_media_file(_message(photo)), nullptr);
    // The temporary message lives until the end of the full expression, so a pointer into it can
    // still be read here. Kept in a variable for a later statement, such a pointer would dangle.
    EXPECT_EQ(_media_file(_message(photo))->value("size", 0), 9000);
    EXPECT_EQ(_media_file(_message(text)), nullptr);
}

TEST(VideoDuration, WholeSecondsOfAValidDuration) {
    const json note = {{"@type", "messageVideoNote"},
                       {"video_note", {{"duration", 7.5}, {"video", _file(1)}}}};
    // Fractions are cut off, not rounded: 12.9 gives 12, and 7.5 in the video note below gives 7.
    // Zero is a valid duration and must stay distinct from nullopt.
    EXPECT_EQ(_video_duration(_message(_video("v", "video/mp4", 1, 12.9))), 12);
    EXPECT_EQ(_video_duration(_message(_video("v", "video/mp4", 1, 0))), 0);
    EXPECT_EQ(_video_duration(_message(note)), 7);
    EXPECT_EQ(_video_duration(_message(_video("v", "video/mp4", 1, -1))), std::nullopt);
    // NaN compares false with everything, so a check for negative values alone would let it
    // through, and converting it to an integer is undefined behaviour.
    EXPECT_EQ(
        _video_duration(_message(_video("v", "video/mp4", 1, std::numeric_limits<double>::quiet_NaN()))),
        std::nullopt);
    // A JSON true must not pass as one second, nor the string "12" as twelve.
    EXPECT_EQ(_video_duration(_message(_video("v", "video/mp4", 1, true))), std::nullopt);
    EXPECT_EQ(_video_duration(_message(_video("v", "video/mp4", 1, "12"))), std::nullopt);
    EXPECT_EQ(_video_duration(_message(_document("a.mp4", "video/mp4", 1))), std::nullopt);
}

TEST(MessageIds, ServerIdsConvertBothWays) {
    // The server id is multiplied by 2^20: 41 * 1048576 = 42991616.
    EXPECT_EQ(_tdlib_message_id(41), 42991616);
    EXPECT_EQ(_server_message_id(42991616), 41);
    EXPECT_TRUE(_is_server_message(42991616));
    EXPECT_FALSE(_is_server_message(42991616 + 1));  // a message TDLib has not sent yet
    // Zero is a multiple of 1048576 too, so divisibility alone does not make a server message; the
    // id also has to be non-zero.
    EXPECT_FALSE(_is_server_message(0));
}

// Which class a mapped error is, its text and its retry_after.
struct Mapped {
    // Index of the active alternative in the MappedError variant, compared with the constants
    // below.
    std::size_t alternative;
    std::string text;
    std::optional<std::int64_t> retry_after;
};

// Flattens the variant into plain values that the tables can compare. Only TransientTelegramError
// carries a waiting time, so for the other alternatives get_if yields null and retry_after stays
// nullopt.
Mapped _describe(const MappedError& error) {
    Mapped m{error.index(), std::visit([](const auto& e) { return std::string(e.what()); }, error),
             std::nullopt};
    if (const auto* t = std::get_if<TransientTelegramError>(&error)) m.retry_after = t->retry_after();
    return m;
}

// These numbers repeat the order of the alternatives in MappedError and have to change with it.
// Index 2 has no constant because no row expects it.
constexpr std::size_t AUTH = 0, INVALID_API = 1, GROUP = 3, PERMANENT = 4, TRANSIENT = 5;

TEST(MappedError, EveryRowForTdlibErrors) {
    const std::string expired = "Telegram 登录已失效，需要重新登录";
    struct Case {
        // Number of the mapping rule a case belongs to; it is used only in the trace, not in an
        // expectation.
        int row;
        std::int32_t code;
        std::string message;
        std::size_t alternative;
        std::string text;
        // A flood wait without a number gives 0, which is not the same as nullopt: the latter
        // means that the error names no waiting time at all.
        std::optional<std::int64_t> retry_after;
    };
    // Several cases pin down precedence. PASSWORD_HASH_INVALID has code 400 but must not reach the
    // general case of row 8, and code 406 means a lost login unless the name says otherwise, as
    // with CHANNEL_PRIVATE. Waiting times are read from either wording, "retry after 120" or
    // FLOOD_WAIT_30. In rows 7 and 8 the original message is kept and a fixed text is used only if
    // it is empty, a different one for each row.
    const Case cases[] = {
        {1, 400, "API_ID_INVALID", INVALID_API, "API ID 或 API Hash 无效", {}},
        {2, 400, "PASSWORD_HASH_INVALID", AUTH, "二步验证密码错误", {}},
        {3, 429, "Too Many Requests: retry after 120", TRANSIENT, "Telegram 要求等待 120 秒", 120},
        {3, 420, "FLOOD_WAIT_30", TRANSIENT, "Telegram 要求等待 30 秒", 30},
        {3, 420, "FLOOD_WAIT", TRANSIENT, "Telegram 要求等待 0 秒", 0},
        {3, 429, "Too Many Requests", TRANSIENT, "Telegram 要求等待 0 秒", 0},
        {4, 406, "AUTH_KEY_DUPLICATED", AUTH, expired, {}},
        {4, 406, "SOME_NEW_KEY_ERROR", AUTH, expired, {}},
        {4, 401, "Unauthorized", AUTH, expired, {}},
        {4, 401, "AUTH_KEY_UNREGISTERED", AUTH, expired, {}},
        {4, 400, "SESSION_REVOKED", AUTH, expired, {}},
        {4, 403, "USER_DEACTIVATED_BAN", AUTH, expired, {}},
        {5, 400, "CHANNEL_PRIVATE", GROUP, "无法访问该群组或频道", {}},
        {5, 406, "CHANNEL_PRIVATE", GROUP, "无法访问该群组或频道", {}},  // the name wins over the code
        {5, 400, "CHAT_ADMIN_REQUIRED", GROUP, "无法访问该群组或频道", {}},
        {5, 403, "CHAT_WRITE_FORBIDDEN", GROUP, "无法访问该群组或频道", {}},
        {6, 400, "MESSAGE_ID_INVALID", PERMANENT, "消息不存在、已删除或不可下载", {}},
        {7, 500, "Request aborted", TRANSIENT, "Request aborted", {}},
        {7, 500, "", TRANSIENT, "Telegram 临时网络错误", {}},
        {7, 500, "RPC_CALL_FAIL", TRANSIENT, "RPC_CALL_FAIL", {}},
        {7, -503, "Timeout", TRANSIENT, "Timeout", {}},
        {7, -503, "", TRANSIENT, "Telegram 临时网络错误", {}},
        {8, 400, "PHONE_CODE_INVALID", TRANSIENT, "PHONE_CODE_INVALID", {}},
        {8, 400, "PHONE_NUMBER_INVALID", TRANSIENT, "PHONE_NUMBER_INVALID", {}},
        {8, 400, "", TRANSIENT, "Telegram 请求暂时失败", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row) + ": " + std::to_string(c.code) + " " + c.message);
        const Mapped m = _describe(_mapped_error(TdLibError(c.code, c.message)));
        EXPECT_EQ(m.alternative, c.alternative);
        EXPECT_EQ(m.text, c.text);
        EXPECT_EQ(m.retry_after, c.retry_after);
    }
}

// Has no text at all, which forces the mapping to fall back on the type's name.
class _Silent : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

TEST(MappedError, SystemFailuresAndEverythingElse) {
    const std::filesystem::filesystem_error full("写入文件失败", std::filesystem::path("x.part"),
                                                 std::make_error_code(std::errc::no_space_on_device));
    const std::system_error reset(std::make_error_code(std::errc::connection_reset));
    const boost::system::system_error refused(boost::asio::error::connection_refused);
    struct Case {
        // A reference keeps the dynamic type, which a copy into std::exception would slice away.
        // The temporaries in the table live as long as the array because brace initialisation of
        // an aggregate extends their lifetime; a constructor taking the reference would not do
        // that.
        const std::exception& failure;
        std::string text;
    };
    // Expected texts are taken from what() where the library composes the message, since its
    // wording varies by platform.
    const Case cases[] = {
        {full, full.what()},                          // row 7: a write failure of the destination
        {reset, reset.what()},                        // row 7: the network
        {refused, refused.what()},                    // row 7
        {TimeoutError(""), "Telegram 临时网络错误"},  // row 7: a time-out without text
        {std::logic_error("坏了"), "坏了"},           // row 9
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Mapped m = _describe(_mapped_error(c.failure));
        EXPECT_EQ(m.alternative, TRANSIENT);
        EXPECT_EQ(m.text, c.text);
        EXPECT_EQ(m.retry_after, std::nullopt);
    }
    const Mapped unnamed = _describe(_mapped_error(_Silent()));
    // Only a part of the name is searched for, because the spelling of a type name depends on the
    // compiler.
    EXPECT_NE(unnamed.text.find("_Silent"), std::string::npos) << unnamed.text;
    // The cast hides the static type, so this passes only if the mapping recognises a TdLibError
    // by its runtime type.
    EXPECT_EQ(_describe(_mapped_error(static_cast<const std::exception&>(TdLibError(400, "CHANNEL_PRIVATE"))))
                  .alternative,
              GROUP);
}

TEST(MappedError, RaisedWithTheFailureAsCauseWhileCancellationsAndOwnClassesPassThrough) {
    try {
        _rethrow_mapped(std::make_exception_ptr(TdLibError(429, "Too Many Requests: retry after 7")));
        FAIL() << "nothing raised";
    } catch (const TransientTelegramError& e) {
        EXPECT_EQ(e.retry_after(), 7);
        try {
            // Does nothing if the exception carries no nested one, in which case the FAIL below is
            // reached. The outer catch has to take a reference, as a copy would lose the nested
            // part.
            std::rethrow_if_nested(e);
            FAIL() << "no cause attached";
        } catch (const TdLibError& cause) {
            EXPECT_EQ(cause.code(), 429);
        }
    }
    // Asio reports a cancelled operation as operation_aborted, in the same exception class as the
    // refused connection above that becomes transient. The error code therefore decides, not the
    // type.
    const auto aborted =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    EXPECT_TRUE(_is_cancellation(aborted));
    EXPECT_THROW(_rethrow_mapped(aborted), boost::system::system_error);
    // An error that already belongs to the gateway's own classes keeps its type instead of falling
    // into the transient catch-all of row 9.
    EXPECT_THROW(_rethrow_mapped(std::make_exception_ptr(GroupAccessError("无法访问该群组或频道"))),
                 GroupAccessError);
    try {
        _rethrow_mapped(std::make_exception_ptr(TdLibError(400, "API_ID_INVALID")));
        FAIL() << "nothing raised";
    } catch (const ValidationError& e) {  // the invalid-value family catches it
        EXPECT_STREQ(e.what(), "API ID 或 API Hash 无效");
    }
}

}  // namespace
}  // namespace corvane
