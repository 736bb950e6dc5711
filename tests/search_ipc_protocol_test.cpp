// The search channel's documents: each kind's accept and refuse cases, encoders, and the endpoint file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "corvane/paths.hpp"
#include "corvane/record.hpp"
#include "corvane/search_ipc_protocol.hpp"
#include "support/temp_folder.hpp"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;
using Change = std::function<void(Json&)>;

// Pins down the JSON texts exchanged on the search channel and the endpoint file that tells a
// client where the service listens. Most tests start from a valid document, apply one change per
// table row and compare the text of the resulting SearchChannelError, where an empty text means
// acceptance. Encoders are checked against exact strings and by decoding their output again. The
// fixture near the end works on real files in a temporary folder and covers writing, reading and
// removal by token. This token is the one the document builders embed and the request tests
// expect.
const std::string TOKEN(43, 'A');

// Builds the expected instants without going through the parser under test. For example, utc(2024,
// 5, 1, 12) is noon UTC on 1 May 2024.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    return Instant{date::sys_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s}};
}

// The what() of the SearchChannelError that `action` throws; "" when it succeeds.
std::string refusal_of(const std::function<void()>& action) {
    // Catches the channel's own error type only. An exception of another type, such as one from
    // the JSON library, escapes and fails the test instead of passing as a refusal.
    try {
        action();
    } catch (const SearchChannelError& error) {
        return error.what();
    }
    // Since "" stands for success, an error thrown with an empty text would look accepted here.
    return "";
}

// One table row: the change is applied to a valid document, and the name is printed when the
// outcome differs from the expected text.
struct Case {
    const char* name;
    Change change;
    std::string expected;  // "" = accepted
};

// A request that decodes without error. Its range runs for exactly 24 hours, so moving the start
// forward by a day and one second puts it past the end.
Json request_document() {
    return Json::parse(
        R"({"schema_version":1,"token":")" + TOKEN +
        R"(","operation":"search_videos","chat_id":-1001234567890,"keyword":"山河",)"
        R"("start_utc":"2024-04-30T16:00:00+00:00","end_utc":"2024-05-01T16:00:00+00:00","limit":20})");
}

// Holds the keys a message may have on the wire. Only collection_title may be left out; grouped_id
// is not among them and is refused as an extra key.
Json message_document() {
    return Json::parse(
        R"({"chat_id":-1001234567890,"message_id":41,"date":"2024-05-01T12:00:00+00:00",)"
        R"("mime_type":"video/mp4","original_name":"shanhe-03.mp4","collection_title":"山河",)"
        R"("extension":".mp4","size":3000000,"is_video":true,"is_animated":false,"is_round":false})");
}

Json result_document() {
    Json result = Json::object();
    result["message"] = message_document();
    result["duration_seconds"] = 1520;
    result["caption"] = "《山河》第 3 集";
    result["queue_state"] = "available";
    return result;
}

// Each call builds a new document. With the default count, results[0] exists, which the table rows
// rely on when they edit it.
Json success_document(std::size_t count = 1) {
    Json document = Json::object();
    document["schema_version"] = 1;
    document["ok"] = true;
    document["results"] = Json::array();
    for (std::size_t i = 0; i < count; ++i) document["results"].push_back(result_document());
    return document;
}

// The decoded counterpart of result_document(), field by field. Change both together, because a
// test compares the decoded document with this value. Fields not set here keep their defaults and
// must match what the decoder leaves.
SelectableVideo sample_item() {
    SelectableVideo item;
    item.result.message.chat_id = -1001234567890;
    item.result.message.message_id = 41;
    item.result.message.date = utc(2024, 5, 1, 12);
    item.result.message.mime_type = "video/mp4";
    item.result.message.original_name = "shanhe-03.mp4";
    item.result.message.collection_title = "山河";
    item.result.message.extension = ".mp4";
    item.result.message.size = 3000000;
    item.result.message.is_video = true;
    item.result.duration_seconds = 1520;
    item.result.caption = "《山河》第 3 集";
    item.queue_state = SearchQueueState::AVAILABLE;
    return item;
}

TEST(SearchIpcProtocol, RequestDocuments) {
    // Types are strict: true, 1.0 and 1e3 do not count as integers even where the value would fit.
    // An empty keyword and a null start are accepted, and so is a start equal to the end; one
    // second later is refused. A token that is merely a prefix of the right one gets the same
    // answer as a wrong one.
    const Case cases[] = {
        {"valid", [](Json&) {}, ""},
        {"extra key", [](Json& d) { d["extra"] = 1; }, "请求字段无效"},
        {"no end_utc", [](Json& d) { d.erase("end_utc"); }, "请求字段无效"},
        {"schema text", [](Json& d) { d["schema_version"] = "1"; }, "协议版本必须是整数"},
        {"schema float", [](Json& d) { d["schema_version"] = 1.0; }, "协议版本必须是整数"},
        {"schema 2", [](Json& d) { d["schema_version"] = 2; }, "协议版本不受支持"},
        {"operation before token",
         [](Json& d) {
             // Both fields are wrong and the expected text names the operation, which fixes the
             // order of the checks: operation first, then token.
             d["operation"] = "delete";
             d["token"] = 5;
         },
         "检索操作不受支持"},
        {"operation number", [](Json& d) { d["operation"] = 5; }, "检索操作必须是字符串"},
        {"token number", [](Json& d) { d["token"] = 5; }, "令牌必须是字符串"},
        {"token empty", [](Json& d) { d["token"] = ""; }, "令牌不能为空"},
        {"token other", [](Json& d) { d["token"] = std::string(43, 'B'); }, STALE_ENDPOINT_ERROR},
        {"token prefix", [](Json& d) { d["token"] = TOKEN.substr(0, 42); }, STALE_ENDPOINT_ERROR},
        {"chat_id text", [](Json& d) { d["chat_id"] = "-1001"; }, "chat_id必须是整数"},
        {"chat_id bool", [](Json& d) { d["chat_id"] = true; }, "chat_id必须是整数"},
        {"chat_id exponent", [](Json& d) { d["chat_id"] = 1e3; }, "chat_id必须是整数"},
        {"keyword empty", [](Json& d) { d["keyword"] = ""; }, ""},
        {"keyword null", [](Json& d) { d["keyword"] = nullptr; }, "关键词必须是字符串"},
        {"start null", [](Json& d) { d["start_utc"] = nullptr; }, ""},
        {"start without offset", [](Json& d) { d["start_utc"] = "2024-05-01T00:00:00"; },
         "开始日期必须包含时区"},
        {"start date alone", [](Json& d) { d["start_utc"] = "2024-05-01"; }, "开始日期必须包含时区"},
        {"start not a day", [](Json& d) { d["start_utc"] = "2024-02-30T00:00:00Z"; }, "开始日期不是有效日期"},
        {"start garbage", [](Json& d) { d["start_utc"] = "yesterday"; }, "开始日期不是有效日期"},
        {"start empty", [](Json& d) { d["start_utc"] = ""; }, "开始日期不能为空"},
        {"start number", [](Json& d) { d["start_utc"] = 5; }, "开始日期必须是字符串"},
        {"end without offset", [](Json& d) { d["end_utc"] = "2024-05-02 00:00:00"; }, "结束日期必须包含时区"},
        {"end garbage", [](Json& d) { d["end_utc"] = "2024-05-02T25:00:00Z"; }, "结束日期不是有效日期"},
        {"start after end", [](Json& d) { d["start_utc"] = "2024-05-01T16:00:01+00:00"; },
         "开始日期不能晚于结束日期"},
        {"start equals end", [](Json& d) { d["start_utc"] = d["end_utc"]; }, ""},
        {"limit true", [](Json& d) { d["limit"] = true; }, "结果数量必须是 20、50 或 100"},
        {"limit 10", [](Json& d) { d["limit"] = 10; }, "结果数量必须是 20、50 或 100"},
        {"limit float", [](Json& d) { d["limit"] = 20.0; }, "结果数量必须是 20、50 或 100"},
        {"limit 100", [](Json& d) { d["limit"] = 100; }, ""},
    };
    for (const auto& c : cases) {
        // A new document per row keeps one row's change out of the next.
        Json document = request_document();
        c.change(document);
        // The document goes through dump() so that the decoder gets text, as it would from the
        // channel.
        EXPECT_EQ(refusal_of([&] { (void)decode_request(document.dump(), TOKEN); }), c.expected) << c.name;
    }

    // Whole-document rules, with the request's label.
    const std::pair<std::string, std::string> raw_cases[] = {
        {"", "检索请求为空"},
        {"[1,2]", "检索请求必须是 JSON 对象"},
        {"\"text\"", "检索请求必须是 JSON 对象"},
        {"{", "检索请求不是有效 JSON"},
        {R"({"limit":20,"limit":20})", "检索请求不是有效 JSON"},
        {"{\"keyword\":\"\xff\"}", "检索请求不是有效 JSON"},
        {"\xEF\xBB\xBF{}", "检索请求不是有效 JSON"},
        {std::string(MAX_REQUEST_BYTES + 1, ' '), "检索请求过大"},
    };
    // These inputs cannot be made by editing a parsed document. A repeated key is refused even
    // when both values agree, as are ill-formed UTF-8 and a leading byte order mark. The oversized
    // input is all spaces, yet it is reported as too large and not as bad JSON, so the size is
    // checked before parsing.
    for (const auto& [raw, expected] : raw_cases) {
        // The shortened text keeps the oversized case from flooding the failure message.
        EXPECT_EQ(refusal_of([&] { (void)decode_request(raw, TOKEN); }), expected) << raw.substr(0, 40);
    }

    // Offsets are converted to UTC.
    Json shifted = request_document();
    // 08:00 at +08:00 is midnight UTC of the same day, the value expected below.
    shifted["start_utc"] = "2024-05-01T08:00:00+08:00";
    // A null end stands for an open range and decodes to an empty optional.
    shifted["end_utc"] = nullptr;
    const auto request = decode_request(shifted.dump(), TOKEN);
    EXPECT_EQ(request.start_utc, utc(2024, 5, 1));
    EXPECT_EQ(request.end_utc, std::nullopt);
    EXPECT_EQ(request.chat_id, -1001234567890);
    EXPECT_EQ(request.keyword, "山河");
}

TEST(SearchIpcProtocol, EncodeRequestValidatesAndKeepsKeyOrder) {
    SearchRequest request;
    request.chat_id = -1001234567890;
    // The line break must leave as the two characters backslash and n; the raw string below spells
    // it that way.
    request.keyword = "山河\n第3集";
    // Five microseconds make the fraction visible: it is written with six digits, as .000005. A
    // whole second is written without a fraction, as the success response further down shows.
    request.start_utc = utc(2024, 4, 30, 16) + std::chrono::microseconds(5);
    request.limit = 50;
    // The comparison is with the exact text, so a change in key order, spacing or the form of a
    // null fails here even if the decoder would still accept it.
    EXPECT_EQ(encode_request(request, TOKEN),
              R"({"schema_version":1,"token":")" + TOKEN +
                  R"(","operation":"search_videos","chat_id":-1001234567890,"keyword":"山河\n第3集",)"
                  R"("start_utc":"2024-04-30T16:00:00.000005+00:00","end_utc":null,"limit":50})");
    // Microseconds, the line break and the missing end must all survive the way there and back.
    EXPECT_EQ(decode_request(encode_request(request, TOKEN), TOKEN), request);

    // with() hands the encoder a changed copy, so the same request serves the cases that follow.
    EXPECT_EQ(refusal_of([&] { (void)encode_request(with(request, [](auto& r) { r.limit = 10; }), TOKEN); }),
              "结果数量必须是 20、50 或 100");
    // The end becomes midnight of 30 April, 16 hours before the start.
    EXPECT_EQ(refusal_of([&] {
                  (void)encode_request(with(request, [](auto& r) { r.end_utc = utc(2024, 4, 30); }), TOKEN);
              }),
              "开始日期不能晚于结束日期");
    EXPECT_EQ(refusal_of([&] { (void)encode_request(request, ""); }), "令牌不能为空");
    // The keyword alone has the permitted size. The keys and other values around it push the
    // document over, so the limit applies to the whole encoded request.
    EXPECT_EQ(refusal_of([&] {
                  (void)encode_request(
                      with(request, [](auto& r) { r.keyword = std::string(MAX_REQUEST_BYTES, 'k'); }), TOKEN);
              }),
              "检索请求过大");
}

TEST(SearchIpcProtocol, SuccessResponseDocuments) {
    // Returns a reference into the document, so an assignment through it changes the document
    // itself. The rows capture this helper by reference, and it must outlive the table.
    const auto message_of = [](Json& d) -> Json& { return d["results"][0]["message"]; };
    // Besides single faults, three rows carry two faults at once to fix which one is reported.
    // Null is accepted for the duration, the size and the MIME type but not for the extension,
    // which may be empty instead. The limits are tested on both sides: 100 results pass and 101
    // fail, 120 caption characters pass and 121 fail.
    const Case cases[] = {
        {"valid", [](Json&) {}, ""},
        {"no results", [](Json& d) { d["results"] = Json::array(); }, ""},
        {"101 results", [](Json& d) { d = success_document(101); }, "检索结果不能超过 100 条"},
        {"100 results", [](Json& d) { d = success_document(100); }, ""},
        {"no schema", [](Json& d) { d.erase("schema_version"); }, "协议版本必须是整数"},
        {"schema 2", [](Json& d) { d["schema_version"] = 2; }, "协议版本不受支持"},
        {"no ok", [](Json& d) { d.erase("ok"); }, "响应状态必须是布尔值"},
        {"ok text", [](Json& d) { d["ok"] = "true"; }, "响应状态必须是布尔值"},
        {"extra key", [](Json& d) { d["error"] = "x"; }, "响应字段无效"},
        {"results object", [](Json& d) { d["results"] = Json::object(); }, "检索结果必须是列表"},
        {"result not object", [](Json& d) { d["results"][0] = 5; }, "检索结果字段无效"},
        {"result extra key", [](Json& d) { d["results"][0]["x"] = 1; }, "检索结果字段无效"},
        {"caption line break", [](Json& d) { d["results"][0]["caption"] = "第一行\n第二行"; },
         "说明必须是最多 120 字符的单行文本"},
        {"caption 121", [](Json& d) { d["results"][0]["caption"] = std::string(121, 'x'); },
         "说明必须是最多 120 字符的单行文本"},
        {"caption 120 wide",
         [](Json& d) {
             // The character takes three bytes in UTF-8, so this caption has 360 bytes and is
             // still accepted: the limit of 120 counts characters, not bytes.
             std::string text;
             for (int i = 0; i < 120; ++i) text += "山";
             d["results"][0]["caption"] = text;
         },
         ""},
        {"caption leading space", [](Json& d) { d["results"][0]["caption"] = " 山河"; },
         "说明必须是最多 120 字符的单行文本"},
        {"caption number", [](Json& d) { d["results"][0]["caption"] = 5; }, "说明必须是字符串"},
        {"caption before message",
         [](Json& d) {
             // With both values wrong, the caption's error is expected, so the caption is checked
             // before the message is opened.
             d["results"][0]["caption"] = 5;
             d["results"][0]["message"] = 5;
         },
         "说明必须是字符串"},
        {"queue state unknown", [](Json& d) { d["results"][0]["queue_state"] = "done"; }, "队列状态无效"},
        {"queue state number", [](Json& d) { d["results"][0]["queue_state"] = 1; }, "队列状态必须是字符串"},
        {"duration null", [](Json& d) { d["results"][0]["duration_seconds"] = nullptr; }, ""},
        {"duration negative", [](Json& d) { d["results"][0]["duration_seconds"] = -1; }, "视频时长超出范围"},
        {"duration fraction", [](Json& d) { d["results"][0]["duration_seconds"] = 1.5; },
         "视频时长必须是整数"},
        {"message not object", [](Json& d) { d["results"][0]["message"] = Json::array(); }, "消息字段无效"},
        {"no collection_title", [&](Json& d) { message_of(d).erase("collection_title"); }, ""},
        {"title 121", [&](Json& d) { message_of(d)["collection_title"] = std::string(121, 't'); },
         "片名不能超过 120 字符"},
        {"title number before keys",
         [&](Json& d) {
             // The title's type is reported ahead of the unknown key, so this check comes before
             // the one on the message's set of keys.
             message_of(d)["collection_title"] = 5;
             message_of(d)["x"] = 1;
         },
         "片名必须是字符串"},
        {"message extra key", [&](Json& d) { message_of(d)["grouped_id"] = 7; }, "消息字段无效"},
        {"message no is_round", [&](Json& d) { message_of(d).erase("is_round"); }, "消息字段无效"},
        {"message_id 0", [&](Json& d) { message_of(d)["message_id"] = 0; }, "消息 message_id超出范围"},
        {"message_id text", [&](Json& d) { message_of(d)["message_id"] = "41"; },
         "消息 message_id必须是整数"},
        {"chat_id fraction", [&](Json& d) { message_of(d)["chat_id"] = 1.5; }, "消息 chat_id必须是整数"},
        {"date before ids",
         [&](Json& d) {
             // Two faults again: the date is expected to be reported before the message id.
             message_of(d)["date"] = nullptr;
             message_of(d)["message_id"] = 0;
         },
         "消息日期必须是字符串"},
        {"date without offset", [&](Json& d) { message_of(d)["date"] = "2024-05-01T12:00:00"; },
         "消息日期必须包含时区"},
        {"date empty", [&](Json& d) { message_of(d)["date"] = ""; }, "消息日期不能为空"},
        {"date invalid", [&](Json& d) { message_of(d)["date"] = "2024-13-01T00:00:00Z"; },
         "消息日期不是有效日期"},
        {"mime number", [&](Json& d) { message_of(d)["mime_type"] = 5; }, "MIME 类型必须是字符串"},
        {"mime null", [&](Json& d) { message_of(d)["mime_type"] = nullptr; }, ""},
        {"name number", [&](Json& d) { message_of(d)["original_name"] = 5; }, "文件名必须是字符串"},
        {"extension null", [&](Json& d) { message_of(d)["extension"] = nullptr; }, "扩展名必须是字符串"},
        {"extension empty", [&](Json& d) { message_of(d)["extension"] = ""; }, ""},
        {"size -1", [&](Json& d) { message_of(d)["size"] = -1; }, "文件大小超出范围"},
        {"size text", [&](Json& d) { message_of(d)["size"] = "1"; }, "文件大小必须是整数"},
        {"size null", [&](Json& d) { message_of(d)["size"] = nullptr; }, ""},
        {"is_video text", [&](Json& d) { message_of(d)["is_video"] = "true"; }, "视频标记必须是布尔值"},
        {"is_animated number", [&](Json& d) { message_of(d)["is_animated"] = 0; }, "动画标记必须是布尔值"},
        {"is_round null", [&](Json& d) { message_of(d)["is_round"] = nullptr; }, "圆形视频标记必须是布尔值"},
    };
    for (const auto& c : cases) {
        Json document = success_document();
        c.change(document);
        EXPECT_EQ(refusal_of([&] { (void)decode_response(document.dump()); }), c.expected) << c.name;
    }

    // A key repeated inside a nested object.
    auto raw = success_document().dump();
    // A Json object cannot hold the same key twice, so the duplicate is spliced into the text. The
    // 16 characters replaced are exactly the is_round entry, and is_video already stands earlier
    // in the same message.
    raw.replace(raw.find("\"is_round\":false"), 16, "\"is_round\":false,\"is_video\":true");
    EXPECT_EQ(refusal_of([&] { (void)decode_response(raw); }), "检索响应不是有效 JSON");
    EXPECT_EQ(refusal_of([&] { (void)decode_response(""); }), "检索响应为空");
    EXPECT_EQ(refusal_of([&] { (void)decode_response("[]"); }), "检索响应必须是 JSON 对象");

    // What a decoded message carries: instants in UTC, no album id, an absent title when the key is missing.
    Json shifted = success_document();
    // 20:00 at +08:00 is 12:00 UTC, the date sample_item() carries, so the comparison below also
    // checks the conversion.
    shifted["results"][0]["message"]["date"] = "2024-05-01T20:00:00+08:00";
    // A missing title must come back as an empty optional, not as an empty string.
    shifted["results"][0]["message"].erase("collection_title");
    const auto items = decode_response(shifted.dump());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], with(sample_item(), [](auto& i) { i.result.message.collection_title.reset(); }));
}

// Whoever answers on the port decides the nesting; a deep document is refused, never a crash.
TEST(SearchIpcProtocol, DeeplyNestedDocumentsAreRefused) {
    // Fills the size limit except for 400 bytes, half with opening and half with closing brackets.
    // The spare bytes hold the rest of the document, so it stays below the limit and the refusal
    // is due to its depth, not its size.
    const auto nested = [](std::size_t limit) {
        const std::size_t depth = (limit - 400) / 2;
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Swaps one field's value for the nested array. The edit is made on the text, so the test
    // never has to build or dump such a deep value itself.
    const auto deep_answer = [&](const char* key) {
        auto raw = success_document().dump();
        const std::string field = std::string("\"") + key + "\":";
        const auto at = raw.find(field) + field.size();
        // The value ends at the next comma or brace. This works for the two fields used here,
        // since neither value contains one of those characters.
        const auto end = raw.find_first_of(",}", at);
        return raw.replace(at, end - at, nested(MAX_RESPONSE_BYTES));
    };
    // An integer field and an optional text field are both tried, so the refusal does not hang on
    // one field's type check.
    EXPECT_EQ(refusal_of([&] { (void)decode_response(deep_answer("chat_id")); }), "检索响应不是有效 JSON");
    EXPECT_EQ(refusal_of([&] { (void)decode_response(deep_answer("collection_title")); }),
              "检索响应不是有效 JSON");
    // Moderate nesting still reaches the field's own check.
    Json shallow = success_document();
    // Four levels are parsed normally, and the error then comes from the integer check. The depth
    // rule must not hide the more exact message.
    shallow["results"][0]["message"]["chat_id"] = Json::parse("[[[[1]]]]");
    EXPECT_EQ(refusal_of([&] { (void)decode_response(shallow.dump()); }), "消息 chat_id必须是整数");

    auto request = request_document().dump();
    const std::string field = "\"chat_id\":";
    const auto at = request.find(field) + field.size();
    // The request has its own, separate size limit, so the nesting is measured against that one.
    request.replace(at, request.find(',', at) - at, nested(MAX_REQUEST_BYTES));
    EXPECT_EQ(refusal_of([&] { (void)decode_request(request, TOKEN); }), "检索请求不是有效 JSON");
}

TEST(SearchIpcProtocol, EncodeSuccessValidatesBeforeSending) {
    const auto item = with(sample_item(), [](auto& i) {
        // Set on purpose although the wire format has no such key: the exact text below shows that
        // it is left out, and the decoded copy has it empty.
        i.result.message.grouped_id = 7001;
        i.queue_state = SearchQueueState::RETRYABLE;
    });
    const auto encoded = encode_success({item});
    EXPECT_EQ(
        encoded,
        R"({"schema_version":1,"ok":true,"results":[{"message":{"chat_id":-1001234567890,"message_id":41,)"
        R"("date":"2024-05-01T12:00:00+00:00","mime_type":"video/mp4","original_name":"shanhe-03.mp4",)"
        R"("collection_title":"山河","extension":".mp4","size":3000000,"is_video":true,"is_animated":false,)"
        R"("is_round":false},"duration_seconds":1520,"caption":"《山河》第 3 集","queue_state":"retryable"}]})");
    EXPECT_EQ(decode_response(encoded),
              std::vector{with(item, [](auto& i) { i.result.message.grouped_id.reset(); })});

    // Items the decoder would refuse must already fail in the encoder, with the same texts. The
    // last row is valid item by item: 100 names of 11000 bytes make 1100000 bytes, and it is their
    // sum that exceeds the response limit.
    const std::pair<std::function<void(SelectableVideo&)>, std::string> refused[] = {
        {[](auto& i) { i.result.caption = "第一行\n第二行"; }, "说明必须是最多 120 字符的单行文本"},
        {[](auto& i) { i.result.message.message_id = 0; }, "消息 message_id超出范围"},
        {[](auto& i) { i.result.message.size = -1; }, "文件大小超出范围"},
        {[](auto& i) { i.result.message.collection_title = std::string(121, 't'); }, "片名不能超过 120 字符"},
        {[](auto& i) { i.result.message.original_name = std::string(11000, 'n'); }, "检索响应过大"},
    };
    for (const auto& [change, expected] : refused) {
        // A hundred copies are still within the permitted count, so the error must come from the
        // changed field or the total size.
        const std::vector<SelectableVideo> items(100, with(sample_item(), change));
        EXPECT_EQ(refusal_of([&] { (void)encode_success(items); }), expected);
    }
    // Each item is valid here; the count of 101 alone causes the refusal.
    EXPECT_EQ(refusal_of([&] { (void)encode_success(std::vector<SelectableVideo>(101, sample_item())); }),
              "检索结果不能超过 100 条");
}

TEST(SearchIpcProtocol, ErrorResponses) {
    // Encoding: one line, never empty, at most 500 characters.
    EXPECT_EQ(encode_error("第一行\n第二行\u3000 结尾  "),
              R"({"schema_version":1,"ok":false,"error":"第一行 第二行 结尾"})");
    // An empty text would be refused by the decoder, so the internal error text takes its place.
    EXPECT_EQ(encode_error(""),
              std::string(R"({"schema_version":1,"ok":false,"error":")") + INTERNAL_ERROR + "\"}");
    // The replacement is decided after the white space is collapsed: a blank text counts as empty
    // too.
    EXPECT_EQ(encode_error(" \n\t"), encode_error(INTERNAL_ERROR));
    std::string long_text;
    for (int i = 0; i < 600; ++i) long_text += "错";
    // decode_response() throws the text that an error answer carries, so refusal_of() returns what
    // arrived at the other end.
    const auto decoded_long = refusal_of([&] { (void)decode_response(encode_error(long_text)); });
    // Cut after 500 of the 600 characters. At three bytes each that is 1500 bytes, and the cut
    // falls between characters.
    EXPECT_EQ(decoded_long, long_text.substr(0, 500 * 3));
    // Texts from the operating system may hold ill-formed bytes; the answer stays valid JSON.
    EXPECT_EQ(refusal_of([&] { (void)decode_response(encode_error("坏\xff字")); }), "坏\uFFFD字");

    // Decoding: the busy text has its own class; any other text comes back as it is.
    EXPECT_THROW((void)decode_response(encode_error(BUSY_ERROR)), SearchChannelBusyError);
    // The busy class is caught ahead of the general one, so a wrong classification is reported as
    // such instead of passing for an ordinary refusal.
    try {
        (void)decode_response(encode_error("只能检索当前已监听的群组或频道"));
        ADD_FAILURE() << "no error";
    } catch (const SearchChannelBusyError&) {
        ADD_FAILURE() << "not a busy answer";
    } catch (const SearchChannelError& error) {
        EXPECT_STREQ(error.what(), "只能检索当前已监听的群组或频道");
    }

    // The decoder is more lenient than the encoder about length: a text of 2000 characters is
    // returned whole, although encode_error() would cut it at 500. A failed answer must have an
    // error and must not have results beside it.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"schema_version":1,"ok":false,"error":""})", "错误不能为空"},
        {R"({"schema_version":1,"ok":false,"error":5})", "错误必须是字符串"},
        {R"({"schema_version":1,"ok":false})", "响应字段无效"},
        {R"({"schema_version":1,"ok":false,"error":"x","results":[]})", "响应字段无效"},
        {R"({"schema_version":1,"ok":null,"error":"x"})", "响应状态必须是布尔值"},
        {R"({"schema_version":1,"ok":false,"error":")" + std::string(2000, 'e') + "\"}",
         std::string(2000, 'e')},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(refusal_of([&] { (void)decode_response(raw); }), expected) << raw.substr(0, 60);
    }
}

// Written exactly as the encoder writes it, with six fraction digits and the offset +00:00,
// because the test below compares the encoded text with this one.
Json endpoint_document() {
    return Json::parse(R"({"schema_version":1,"host":"127.0.0.1","port":50123,"token":")" + TOKEN +
                       R"(","pid":4242,"started_at":"2024-05-01T12:00:00.250000+00:00"})");
}

TEST(SearchIpcProtocol, EndpointDocuments) {
    const Case cases[] = {
        {"valid", [](Json&) {}, ""},
        {"extra key", [](Json& d) { d["x"] = 1; }, "端点字段无效"},
        {"no pid", [](Json& d) { d.erase("pid"); }, "端点字段无效"},
        {"schema text", [](Json& d) { d["schema_version"] = "1"; }, "协议版本必须是整数"},
        {"schema 2", [](Json& d) { d["schema_version"] = 2; }, "端点协议版本不受支持"},
        {"host any", [](Json& d) { d["host"] = "0.0.0.0"; }, "端点监听地址无效"},
        {"host localhost", [](Json& d) { d["host"] = "localhost"; }, "端点监听地址无效"},
        {"host empty", [](Json& d) { d["host"] = ""; }, "监听地址不能为空"},
        {"host number", [](Json& d) { d["host"] = 1; }, "监听地址必须是字符串"},
        {"port 0", [](Json& d) { d["port"] = 0; }, "端口超出范围"},
        {"port 65536", [](Json& d) { d["port"] = 65536; }, "端口超出范围"},
        {"port 65535", [](Json& d) { d["port"] = 65535; }, ""},
        {"port text", [](Json& d) { d["port"] = "80"; }, "端口必须是整数"},
        {"token 31", [](Json& d) { d["token"] = std::string(31, 'a'); }, "端点令牌无效"},
        {"token 32", [](Json& d) { d["token"] = std::string(32, 'a'); }, ""},
        {"token 128", [](Json& d) { d["token"] = std::string(128, 'a'); }, ""},
        {"token 129", [](Json& d) { d["token"] = std::string(129, 'a'); }, "端点令牌无效"},
        {"token empty", [](Json& d) { d["token"] = ""; }, "令牌不能为空"},
        {"token null", [](Json& d) { d["token"] = nullptr; }, "令牌必须是字符串"},
        {"pid 0", [](Json& d) { d["pid"] = 0; }, "PID超出范围"},
        {"pid float", [](Json& d) { d["pid"] = 1.5; }, "PID必须是整数"},
        {"pid huge", [](Json& d) { d["pid"] = 18446744073709551615ull; }, "PID必须是整数"},
        {"started null", [](Json& d) { d["started_at"] = nullptr; }, "启动时间必须是字符串"},
        {"started empty", [](Json& d) { d["started_at"] = ""; }, "启动时间不能为空"},
        {"started no zone", [](Json& d) { d["started_at"] = "2024-05-01T12:00:00"; }, "启动时间必须包含时区"},
        {"started bad", [](Json& d) { d["started_at"] = "2024-05-01T12:00"; }, "启动时间不是有效日期"},
        {"started Z", [](Json& d) { d["started_at"] = "2024-05-01T12:00:00Z"; }, ""},
    };
    for (const auto& c : cases) {
        Json document = endpoint_document();
        c.change(document);
        EXPECT_EQ(refusal_of([&] { (void)decode_endpoint(document.dump()); }), c.expected) << c.name;
    }
    EXPECT_EQ(refusal_of([&] { (void)decode_endpoint(""); }), "端点记录为空");
    // Only spaces, yet reported as too large: here too the size is checked before the JSON.
    EXPECT_EQ(refusal_of([&] { (void)decode_endpoint(std::string(MAX_ENDPOINT_BYTES + 1, ' ')); }),
              "端点记录过大");

    const auto endpoint = decode_endpoint(endpoint_document().dump());
    // The fraction .250000 is a quarter of a second, which must not be lost in decoding.
    EXPECT_EQ(endpoint.started_at, utc(2024, 5, 1, 12) + std::chrono::milliseconds(250));
    // Decoding and encoding again must give the same text, key order included.
    EXPECT_EQ(encode_endpoint(endpoint), endpoint_document().dump());
}

// Gives each test an empty root folder and a valid endpoint record with a new token. No server
// runs: the port and PID are plain numbers, and the tests exercise the file functions directly.
class SearchEndpointFile : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint.port = 50123;
        endpoint.token = new_search_token();
        endpoint.pid = 4242;
        endpoint.started_at = utc(2024, 5, 1, 12);
    }
    // Writes the bytes as they are, past the checks of write_search_endpoint(), so that tests can
    // plant broken records. The folder is created first because a test may call this before
    // anything has been written.
    void put(const std::string& bytes) const {
        fs::create_directories(paths.runtime);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a test reads the file.
        std::ofstream(paths.search_endpoint(), std::ios::binary) << bytes;
    }
    // Lists names without their folder. The order of a directory listing is unspecified, so
    // compare the result only where a single file is expected.
    [[nodiscard]] std::vector<fs::path> runtime_files() const {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(paths.runtime))
            names.push_back(entry.path().filename());
        return names;
    }

    testing::TempFolder folder;
    // Needs the folder, so it has to stay declared after it.
    ProjectPaths paths = ProjectPaths::from_root(folder.path());
    SearchEndpoint endpoint;
};

TEST_F(SearchEndpointFile, WrittenAtomicallyForItsOwnerAndReadBack) {
    // A missing file has its own text, different from the one for a file that is there but
    // invalid.
    EXPECT_EQ(refusal_of([&] { (void)read_search_endpoint(paths); }), ENDPOINT_ERROR);
    write_search_endpoint(paths, endpoint);
    EXPECT_EQ(read_search_endpoint(paths), endpoint);
    // The exact list shows that no temporary file is left beside the record.
    EXPECT_EQ(runtime_files(), std::vector<fs::path>{"search-endpoint.json"});
#ifndef _WIN32
    // Group and others must have no rights at all, since the file holds the token that requests
    // must present. The check is left out on Windows, where these permission bits do not describe
    // access.
    const auto permissions = fs::status(paths.search_endpoint()).permissions();
    EXPECT_EQ(permissions & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
    // An invalid record is refused with its own text before anything is written.
    const auto previous = encode_endpoint(endpoint);
    EXPECT_EQ(refusal_of(
                  [&] { write_search_endpoint(paths, with(endpoint, [](auto& e) { e.host = "0.0.0.0"; })); }),
              "端点监听地址无效");
    // The refused write has neither replaced the earlier record nor left a second file.
    EXPECT_EQ(read_search_endpoint(paths), endpoint);
    EXPECT_EQ(runtime_files(), std::vector<fs::path>{"search-endpoint.json"});
}

TEST_F(SearchEndpointFile, InvalidFilesReadAsStale) {
    const std::string invalid[] = {
        "",
        "{",
        R"({"schema_version":1,"host":"0.0.0.0","port":50123,"token":")" + TOKEN +
            R"(","pid":4242,"started_at":"2024-05-01T12:00:00+00:00"})",
        R"({"schema_version":1,"host":"127.0.0.1","port":50123,"token":")" + std::string(31, 'a') +
            R"(","pid":4242,"started_at":"2024-05-01T12:00:00+00:00"})",
        R"({"schema_version":1,"host":"127.0.0.1","port":0,"token":")" + TOKEN +
            R"(","pid":4242,"started_at":"2024-05-01T12:00:00+00:00"})",
        encode_endpoint(endpoint) + std::string(MAX_ENDPOINT_BYTES, ' '),
    };
    // Each put() overwrites the file before it. Whatever is wrong inside, the reader gives one
    // text and not the decoder's detailed one. The last entry is a valid record followed by spaces
    // that take it over the size limit.
    for (const auto& bytes : invalid) {
        put(bytes);
        EXPECT_EQ(refusal_of([&] { (void)read_search_endpoint(paths); }), STALE_ENDPOINT_ERROR)
            << bytes.substr(0, 60);
    }
    fs::remove(paths.search_endpoint());
    // A directory under the file's name exists but cannot be read as a record, and it too must
    // give the stale text instead of a file system error. The file has to be removed first to free
    // the name.
    fs::create_directory(paths.search_endpoint());
    EXPECT_EQ(refusal_of([&] { (void)read_search_endpoint(paths); }), STALE_ENDPOINT_ERROR);
}

TEST_F(SearchEndpointFile, RemovedOnlyWithItsToken) {
    write_search_endpoint(paths, endpoint);
    // A different token means the record belongs to another server, and the call must leave it in
    // place without an error.
    remove_search_endpoint(paths, new_search_token());
    EXPECT_EQ(read_search_endpoint(paths), endpoint);
    // The first 42 of the 43 characters do not suffice: the whole token must match.
    remove_search_endpoint(paths, endpoint.token.substr(0, 42));
    EXPECT_TRUE(fs::exists(paths.search_endpoint()));
    remove_search_endpoint(paths, endpoint.token);
    EXPECT_FALSE(fs::exists(paths.search_endpoint()));
    remove_search_endpoint(paths, endpoint.token);  // nothing left: no failure
    // A file that cannot be read is not this server's to delete.
    put("{");
    // Even the right token does not help here, because the broken record holds none to compare it
    // with.
    remove_search_endpoint(paths, endpoint.token);
    EXPECT_TRUE(fs::exists(paths.search_endpoint()));
}

TEST(SearchIpcProtocol, TokensAreRandomUrlSafeAndComparedWhole) {
    const auto first = new_search_token();
    const auto second = new_search_token();
    // The length lies within the 32 to 128 characters that the endpoint decoder accepts.
    EXPECT_EQ(first.size(), 43u);
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(first, second);
    // The copy makes sure that equality rests on the characters and not on both arguments being
    // one object.
    EXPECT_TRUE(search_tokens_equal(first, std::string(first)));
    EXPECT_FALSE(search_tokens_equal(first, second));
    // The longer token begins with the whole of the first one, so a comparison that stopped at the
    // shorter length would wrongly call them equal.
    EXPECT_FALSE(search_tokens_equal(first, first + "x"));
}

}  // namespace
}  // namespace corvane
