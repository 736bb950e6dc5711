// Search selection rules: date ranges, limits, captions, queue states, the selection model and display texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/errors.hpp"
#include "corvane/selective.hpp"
#include "corvane/text.hpp"

namespace corvane {
namespace {

// Checks the search selection rules in memory, mostly from tables of inputs and expected results
// that one loop runs through. Date cases compare against instants built by at(), and refusal cases
// go through error_of(), which turns a ValidationError into its message so that the exact wording
// can be compared. The selection model is fed with items from hit() and read back through ids(),
// so its test follows one model through a sequence in which each step depends on the state the
// earlier ones left. The display tests fix the texts for sizes, durations and dates, including
// those for missing or impossible values.
Instant at(const char* text) {
    return parse_utc_text(text);
}

// Satisfied when the call compiles for a T, so a refused argument type becomes a false value that
// a static_assert can test, where a direct call would stop the build.
template <class T>
concept LimitArgument = requires(T value) {
    validate_search_limit(value);
};

// Only ValidationError is turned into text; another exception type passes through and fails the
// test. A call that throws nothing gives "<no error>", which matches none of the expected
// messages.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "<no error>";
}

// A blank side stays unbounded. Otherwise the range runs from midnight of the start day to
// midnight of the day after the end day, in the given zone: 2024-05-01 in Shanghai (UTC+8) runs
// from 16:00 UTC on April 30 to 16:00 UTC on May 1.
TEST(SearchDates, RangesInAZone) {
    using Range = std::pair<std::optional<Instant>, std::optional<Instant>>;
    // Blanks around a date are trimmed, the ideographic space included. The leap day row ends on
    // March 1, and the last row uses 9999-12-30 because its end is already the last day of year
    // 9999.
    const struct {
        const char *start, *end, *zone;
        Range expected;
    } cases[] = {
        {"", "  ", "Asia/Shanghai", {std::nullopt, std::nullopt}},
        {"2024-05-01",
         "2024-05-01",
         "Asia/Shanghai",
         {at("2024-04-30T16:00:00+00:00"), at("2024-05-01T16:00:00+00:00")}},
        {"", "2024-05-01", "Asia/Shanghai", {std::nullopt, at("2024-05-01T16:00:00+00:00")}},
        {" \u30002024-05-01\t", "", "UTC", {at("2024-05-01T00:00:00+00:00"), std::nullopt}},
        {"2024-02-28",
         "2024-02-29",
         "America/New_York",
         {at("2024-02-28T05:00:00+00:00"), at("2024-03-01T05:00:00+00:00")}},
        // Daylight saving time: the day after the end date starts at 04:00 UTC in summer.
        {"2024-03-09",
         "2024-03-10",
         "America/New_York",
         {at("2024-03-09T05:00:00+00:00"), at("2024-03-11T04:00:00+00:00")}},
        // A zone whose clocks skipped midnight: the day starts at the transition.
        {"2024-09-08", "", "America/Santiago", {at("2024-09-08T04:00:00+00:00"), std::nullopt}},
        {"0001-01-01",
         "9999-12-30",
         "UTC",
         {at("0001-01-01T00:00:00+00:00"), at("9999-12-31T00:00:00+00:00")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.end + " @ " + c.zone);
        EXPECT_EQ(parse_search_dates(c.start, c.end, std::string(c.zone)), c.expected);
    }
}

TEST(SearchDates, Refusals) {
    // The range errors come from the computed instants: an end of 9999-12-31 would need the first
    // day of year 10000, and 0001-01-01 in Shanghai begins at 16:00 UTC on the day before year 1.
    // Year 0000 and full-width digits count as format errors instead.
    const struct {
        const char *start, *end, *zone, *error;
    } cases[] = {
        {"2024/05/01", "", "UTC", "开始日期必须使用 YYYY-MM-DD 格式"},
        {"2024-5-1", "", "UTC", "开始日期必须使用 YYYY-MM-DD 格式"},
        {"", "2024-5-1", "UTC", "结束日期必须使用 YYYY-MM-DD 格式"},
        {"", "2024-02-30", "UTC", "结束日期必须使用 YYYY-MM-DD 格式"},
        {"0000-01-01", "", "UTC", "开始日期必须使用 YYYY-MM-DD 格式"},
        {"２０２４-05-01", "", "UTC", "开始日期必须使用 YYYY-MM-DD 格式"},
        {"2024-05-01x", "", "UTC", "开始日期必须使用 YYYY-MM-DD 格式"},
        {"2024-05-02", "2024-05-01", "UTC", "开始日期不能晚于结束日期"},
        // The format is checked for both before the order.
        {"2024-05-02", "bad", "UTC", "结束日期必须使用 YYYY-MM-DD 格式"},
        {"", "9999-12-31", "UTC", "结束日期超出可支持的日期范围"},
        {"", "9999-12-31", "America/New_York", "结束日期超出可支持的日期范围"},
        {"0001-01-01", "", "Asia/Shanghai", "开始日期超出可支持的日期范围"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.end);
        EXPECT_EQ(error_of([&] { (void)parse_search_dates(c.start, c.end, std::string(c.zone)); }), c.error);
    }
}

TEST(SearchDates, MachineZoneIsTheDefault) {
    const auto local = parse_search_dates("2024-05-01", "2024-05-01");
    // Both ends must be present before they are dereferenced below, so this check has to end the
    // test.
    ASSERT_TRUE(local.first && local.second);
    // Whatever the machine's zone, one calendar day lasts 23 to 25 hours.
    const auto length = *local.second - *local.first;
    EXPECT_GE(length, std::chrono::hours(23));
    EXPECT_LE(length, std::chrono::hours(25));
}

TEST(SearchLimits, OnlyTheThreeCounts) {
    for (int ok : {20, 50, 100}) EXPECT_EQ(validate_search_limit(ok), ok);
    EXPECT_EQ(validate_search_limit(std::int64_t{50}), 50);
    // 21 and 101 sit one above an accepted count, so a check by range or by rounding would let
    // them through.
    for (int bad : {10, 0, 101, -20, 21}) {
        EXPECT_EQ(error_of([&] { (void)validate_search_limit(bad); }), "结果数量必须是 20、50 或 100");
    }
    // A bool converts implicitly to an integer, so a plain integer parameter would take it. Both
    // outcomes are settled when the test is compiled.
    static_assert(LimitArgument<int>);
    static_assert(!LimitArgument<bool>, "true must not count as 1");
}

// Runs of white space become one space, the ends are trimmed and the result is cut to 120 code
// points. A zero-width space is not white space and stays, while U+0085 turns into a space.
TEST(SearchCaption, Normalisation) {
    const std::string long_line(130, 'a');
    // Collapsing leaves 119 letters, one space and "c", 121 in all. The cut at 120 then ends on
    // the space, which has to go too, so 119 letters remain. The row with 121 leading spaces shows
    // that trimming comes before the cut, or "x" would be lost.
    std::string cut_at_space = std::string(119, 'b') + "  c";
    const struct {
        std::optional<std::string> input;
        std::string expected;
    } cases[] = {
        {std::nullopt, ""},
        {"第一行\n第二行\u3000 结尾  ", "第一行 第二行 结尾"},
        {long_line, std::string(120, 'a')},
        {cut_at_space, std::string(119, 'b')},
        {"\u200b零宽\u0085分隔\u001c", "\u200b零宽 分隔"},
        {std::string(121, ' ') + "x", "x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto once = normalize_search_caption(c.input);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(normalize_search_caption(once), once);  // idempotent
        EXPECT_LE(code_point_length(once), 120u);
    }
    // 120 code points, not bytes.
    std::string chinese;
    // Each character takes three bytes in UTF-8, so the input has 390 bytes. A cut at 120 bytes
    // would leave only 40 characters.
    for (int i = 0; i < 130; ++i) chinese += "汉";
    EXPECT_EQ(code_point_length(normalize_search_caption(chinese)), 120u);
}

TEST(SearchCaption, WhiteSpaceIsTheUnicodeSet) {
    std::u32string spaces = U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000";
    // Adds the eleven code points from U+2000 to U+200A to the eighteen listed above, which gives
    // the 29 asserted next.
    for (char32_t c = 0x2000; c <= 0x200a; ++c) spaces.push_back(c);
    ASSERT_EQ(spaces.size(), 29u);
    for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    int count = 0;
    // Walks the whole Unicode range. As the 29 known characters have already been accepted, a
    // total of 29 proves that no other code point is.
    for (char32_t c = 0; c < 0x110000; ++c) count += is_space(c) ? 1 : 0;
    EXPECT_EQ(count, 29);
    EXPECT_FALSE(is_space(U'\u200b'));
}

// No job at all means AVAILABLE, and three different unfinished statuses share QUEUED. Only
// AVAILABLE and RETRYABLE can be selected, so a permanently failed video can be queued again but a
// finished one cannot.
TEST(QueueStates, MappingSelectabilityAndTexts) {
    const struct {
        std::optional<JobStatus> status;
        SearchQueueState state;
        bool selectable;
        const char* text;
    } cases[] = {
        {std::nullopt, SearchQueueState::AVAILABLE, true, "可加入"},
        {JobStatus::PENDING, SearchQueueState::QUEUED, false, "已在队列"},
        {JobStatus::DOWNLOADING, SearchQueueState::QUEUED, false, "已在队列"},
        {JobStatus::RETRY_WAIT, SearchQueueState::QUEUED, false, "已在队列"},
        {JobStatus::COMPLETED, SearchQueueState::COMPLETED, false, "已完成"},
        {JobStatus::PERMANENT_ERROR, SearchQueueState::RETRYABLE, true, "可重新排队"},
    };
    for (const auto& c : cases) {
        const auto state = queue_state_for(c.status);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(is_selectable(SelectableVideo{{}, state}), c.selectable);
        EXPECT_EQ(queue_state_text(state), c.text);
        // The table reaches four states, and each has to survive the trip to text and back.
        EXPECT_EQ(search_queue_state_from_text(to_text(state)), state);
    }
    EXPECT_EQ(to_text(SearchQueueState::RETRYABLE), "retryable");
    EXPECT_THROW((void)search_queue_state_from_text("Queued"), ValidationError);
}

// The chat is the same for each item, so the message id alone tells them apart, and it is also the
// key that the model's toggle and find take.
SelectableVideo hit(std::int64_t id, SearchQueueState state) {
    SelectableVideo v;
    v.result.message.chat_id = 7;
    v.result.message.message_id = id;
    v.result.caption = "hit " + std::to_string(id);
    v.queue_state = state;
    return v;
}

// Keeps the order of the results, so comparing the vector checks the order as well as the members.
std::vector<std::int64_t> ids(const std::vector<VideoSearchResult>& results) {
    std::vector<std::int64_t> out;
    for (const auto& r : results) out.push_back(r.message.message_id);
    return out;
}

TEST(SelectionModel, TogglingSelectingAndQueueing) {
    SearchSelectionModel model;
    // The ids are deliberately out of numeric order: 2 and then 9 get toggled, yet 9 must come out
    // first because it stands earlier in this list.
    model.replace({hit(5, SearchQueueState::AVAILABLE), hit(3, SearchQueueState::QUEUED),
                   hit(9, SearchQueueState::RETRYABLE), hit(1, SearchQueueState::COMPLETED),
                   hit(2, SearchQueueState::AVAILABLE)});

    model.toggle(3);   // queued: ignored
    model.toggle(1);   // completed: ignored
    model.toggle(42);  // unknown: ignored
    EXPECT_TRUE(model.selected_keys().empty());
    model.toggle(5);
    model.toggle(5);
    EXPECT_TRUE(model.selected_keys().empty());

    model.toggle(2);
    model.toggle(9);
    EXPECT_EQ(ids(model.selected_results()), (std::vector<std::int64_t>{9, 2}));  // in the items' order

    // Adds 5 to the 2 and 9 already chosen and passes over the queued 3 and the completed 1.
    model.select_eligible();
    EXPECT_EQ(model.selected_keys(), (std::set<std::int64_t>{2, 5, 9}));
    // Moves the selected items to QUEUED and empties the selection in one step. After it no item
    // is selectable, so the next select_eligible finds nothing.
    model.mark_selected_queued();
    EXPECT_TRUE(model.selected_keys().empty());
    for (const auto& item : model.items())
        EXPECT_FALSE(is_selectable(item)) << item.result.message.message_id;
    // find returns a pointer, null for an unknown id as the last check shows. Dereferencing it
    // here relies on 9 and 1 being in the list.
    EXPECT_EQ(model.find(9)->queue_state, SearchQueueState::QUEUED);
    EXPECT_EQ(model.find(1)->queue_state, SearchQueueState::COMPLETED);
    model.select_eligible();
    EXPECT_TRUE(model.selected_keys().empty());

    model.replace({hit(8, SearchQueueState::AVAILABLE)});
    model.toggle(8);
    // The same id comes back in the new list, yet its selection must not carry over.
    model.replace({hit(8, SearchQueueState::AVAILABLE)});
    EXPECT_TRUE(model.selected_keys().empty());
    model.toggle(8);
    model.clear_selection();
    EXPECT_TRUE(model.selected_keys().empty());
    model.toggle(8);
    model.clear();
    EXPECT_TRUE(model.items().empty());
    EXPECT_TRUE(model.selected_keys().empty());
    EXPECT_EQ(model.find(8), nullptr);
}

TEST(SearchFormatters, SizesDurationsDates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Below 1024 the value is cut to whole bytes, above it one decimal is shown. TiB is the
    // largest unit, so 2048 TiB stays in TiB. Negative, NaN, infinite and missing values all give
    // a dash.
    const struct {
        std::optional<double> value;
        const char* text;
    } sizes[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1023.9, "1023 B"},
                 {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},
                 {1073741824, "1.0 GiB"},
                 {1024.0 * 1024 * 1024 * 1024 * 2048, "2048.0 TiB"},
                 {1126.4, "1.1 KiB"},  // 1.1 exactly on the binary value
                 {1075.2, "1.1 KiB"},  // 1.05 rounds half to even on the binary value (1.05000000000000004)
                 {-1, "-"},
                 {nan, "-"},
                 {inf, "-"},
                 {std::nullopt, "-"}};
    for (const auto& c : sizes) EXPECT_EQ(format_search_size(c.value), c.text) << c.text;
    // Sizes and durations arrive as optional integers from the records.
    EXPECT_EQ(format_search_size(std::optional<std::int64_t>(1536)), "1.5 KiB");
    EXPECT_EQ(format_search_duration(std::optional<std::int64_t>(65)), "01:05");
    EXPECT_EQ(format_search_duration(std::optional<std::int64_t>()), "-");

    // Fractions of a second are cut, so 59.9 shows 59. Hours appear from 3600 seconds on and never
    // turn into days: 90061 is 25 × 3600 + 61, hence 25:01:01.
    const struct {
        std::optional<double> value;
        const char* text;
    } durations[] = {{0, "00:00"},      {65, "01:05"},       {59.9, "00:59"},     {3599, "59:59"},
                     {3600, "1:00:00"}, {36000, "10:00:00"}, {90061, "25:01:01"}, {-1, "-"},
                     {nan, "-"},        {std::nullopt, "-"}};
    for (const auto& c : durations) EXPECT_EQ(format_search_duration(c.value), c.text) << c.text;

    // Seconds are dropped, not rounded: 16:00:59.999999 UTC is 00:00:59.999999 in Shanghai and
    // shows as 00:00 of the next day.
    EXPECT_EQ(format_search_date(at("2024-04-30T16:00:59.999999+00:00"), std::string("Asia/Shanghai")),
              "2024-05-01 00:00");
    EXPECT_EQ(format_search_date(at("2024-07-01T03:05:00+00:00"), std::string("America/New_York")),
              "2024-06-30 23:05");
    EXPECT_EQ(format_search_date(at("2024-07-01T03:05:00+00:00"), std::string("UTC")), "2024-07-01 03:05");
}

}  // namespace
}  // namespace corvane
