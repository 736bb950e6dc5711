// Rules of a manual search: date ranges, limits, captions, queue states, the selection model, display texts.
#include "corvane/selective.hpp"

#include <algorithm>
#include <cmath>

#include <date/tz.h>
#include <fmt/format.h>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"

namespace corvane {
namespace {

// Counted in code points, since the cut is made on a std::u32string; a multi-byte character is
// never split.
constexpr std::size_t MAX_CAPTION_LENGTH = 120;

// Read in both directions by linear scan. A new state needs a row here and a larger array size; a
// size without its row would add an empty text that maps to AVAILABLE.
constexpr std::array<std::pair<SearchQueueState, std::string_view>, 4> STATE_TEXTS{{
    {SearchQueueState::AVAILABLE, "available"},
    {SearchQueueState::QUEUED, "queued"},
    {SearchQueueState::COMPLETED, "completed"},
    {SearchQueueState::RETRYABLE, "retryable"},
}};

// An unknown name makes locate_zone throw, and that reaches the caller; only a failed look-up of
// the machine's own zone falls back to UTC.
const date::time_zone* _zone(const std::optional<std::string>& name) {
    if (name) return date::locate_zone(*name);
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        // A machine without a configured zone (a bare container) counts as UTC.
        return date::locate_zone("UTC");
    }
}

// Blank text gives nullopt, which leaves that side of the range open. The shape is checked
// completely before std::stoi runs, so signs, inner spaces and short fields never get that far.
std::optional<date::year_month_day> _parse_date(std::string_view text, const std::string& label) {
    const std::string trimmed = to_utf8(trim_white_space(to_code_points(text)));
    if (trimmed.empty()) return std::nullopt;
    const auto bad = [&] { return ValidationError(label + "必须使用 YYYY-MM-DD 格式"); };
    // The size test must come first: it makes positions 4 and 7 valid to read. It counts bytes, so
    // full-width digits are refused too.
    if (trimmed.size() != 10 || trimmed[4] != '-' || trimmed[7] != '-') throw bad();
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (trimmed[i] < '0' || trimmed[i] > '9') throw bad();
    }
    const int year = std::stoi(trimmed.substr(0, 4));
    const auto month = static_cast<unsigned>(std::stoi(trimmed.substr(5, 2)));
    const auto day = static_cast<unsigned>(std::stoi(trimmed.substr(8, 2)));
    const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
    // ok() refuses days the calendar lacks, such as 2023-02-29; year 0 is valid to the date
    // library and needs its own test.
    if (year < 1 || !ymd.ok()) throw bad();
    return ymd;
}

// Local midnight of `day` as a UTC instant; refused when the day or the instant leaves years 1..9999.
Instant _midnight(date::local_days day, const date::time_zone* zone, const std::string& label) {
    const auto bad = [&] { return ValidationError(label + "超出可支持的日期范围"); };
    const date::year_month_day local{day};
    // An end date of 9999-12-31 fails here, because the caller passes the following day,
    // 10000-01-01.
    if (local.year() < date::year{1} || local.year() > date::year{9999}) throw bad();
    // choose::earliest: a zone whose clocks skip midnight starts the day at the transition.
    const auto utc = zone->to_sys(day, date::choose::earliest);
    const date::year_month_day utc_day{std::chrono::floor<date::days>(utc)};
    // The conversion can cross the limit by itself: midnight of 0001-01-01 in a zone ahead of UTC
    // falls in year 0.
    if (utc_day.year() < date::year{1} || utc_day.year() > date::year{9999}) throw bad();
    return std::chrono::time_point_cast<std::chrono::microseconds>(utc);
}

bool _invalid_number(const std::optional<double>& value) {
    return !value || !std::isfinite(*value) || *value < 0;
}

}  // namespace

std::string_view to_text(SearchQueueState state) {
    for (const auto& [s, text] : STATE_TEXTS) {
        if (s == state) return text;
    }
    throw RuntimeError("未知枚举值");
}

SearchQueueState search_queue_state_from_text(std::string_view text) {
    for (const auto& [state, t] : STATE_TEXTS) {
        if (t == text) return state;
    }
    throw ValidationError("未知队列状态: " + std::string(text));
}

std::string normalize_search_caption(std::optional<std::string_view> value) {
    if (!value) return {};
    std::u32string text = collapse_white_space(to_code_points(*value));
    // Cutting after the collapse lets runs of white space count as one character. The cut may
    // leave a space at the end, which the last trim removes, so a shortened caption can have 119
    // code points.
    if (text.size() > MAX_CAPTION_LENGTH) text.resize(MAX_CAPTION_LENGTH);
    return to_utf8(trim_white_space(text));
}

SearchQueueState queue_state_for(std::optional<JobStatus> status) {
    if (!status) return SearchQueueState::AVAILABLE;
    switch (*status) {
        case JobStatus::COMPLETED:
            return SearchQueueState::COMPLETED;
        case JobStatus::PERMANENT_ERROR:
            return SearchQueueState::RETRYABLE;
        case JobStatus::PENDING:
        case JobStatus::DOWNLOADING:
        case JobStatus::RETRY_WAIT:
            break;
    }
    // A status not listed in the switch would also end here, and so could not be ticked.
    return SearchQueueState::QUEUED;
}

bool is_selectable(const SelectableVideo& item) {
    return item.queue_state == SearchQueueState::AVAILABLE || item.queue_state == SearchQueueState::RETRYABLE;
}

std::pair<std::optional<Instant>, std::optional<Instant>> parse_search_dates(
    std::string_view start_text, std::string_view end_text,
    const std::optional<std::string>& local_timezone) {
    const std::string START = "开始日期";
    const std::string END = "结束日期";
    const auto start = _parse_date(start_text, START);
    const auto end = _parse_date(end_text, END);
    // Compares calendar dates before any zone is involved; equal dates are allowed and give a
    // range of one day.
    if (start && end && *start > *end) throw ValidationError("开始日期不能晚于结束日期");
    const date::time_zone* zone = _zone(local_timezone);
    std::pair<std::optional<Instant>, std::optional<Instant>> range;
    if (start) range.first = _midnight(date::local_days{*start}, zone, START);
    // The day is added to the local date, not as 24 hours to the instant. For 2024-03-10 in
    // America/New_York the range runs from 05:00 UTC to 04:00 UTC the next day, 23 hours.
    if (end) range.second = _midnight(date::local_days{*end} + date::days{1}, zone, END);
    return range;
}

void _check_search_limit(std::int64_t value) {
    if (std::find(SEARCH_LIMITS.begin(), SEARCH_LIMITS.end(), value) == SEARCH_LIMITS.end()) {
        throw ValidationError("结果数量必须是 20、50 或 100");
    }
}

std::string format_search_size(std::optional<double> value) {
    if (_invalid_number(value)) return "-";
    static constexpr std::array<const char*, 5> UNITS{"B", "KiB", "MiB", "GiB", "TiB"};
    double amount = *value;
    std::size_t unit = 0;
    // Stops at the last unit, so 2048 TiB stays "2048.0 TiB"; 1536 is divided once and gives "1.5
    // KiB".
    while (amount >= 1024 && unit + 1 < UNITS.size()) {
        amount /= 1024;
        ++unit;
    }
    if (unit == 0) return fmt::format("{} B", static_cast<long long>(amount));
    return fmt::format("{:.1f} {}", amount, UNITS[unit]);
}

std::string format_search_duration(std::optional<double> value) {
    if (_invalid_number(value)) return "-";
    // Stays in double throughout, so a huge value cannot overflow an integer. 3725.9 becomes 3725:
    // 1 hour, rest 125, 2 minutes, 5 seconds, shown as "1:02:05".
    const double seconds = std::floor(*value);
    const double hours = std::floor(seconds / 3600);
    const double rest = seconds - hours * 3600;
    const double minutes = std::floor(rest / 60);
    const double secs = rest - minutes * 60;
    if (hours > 0) return fmt::format("{:.0f}:{:02.0f}:{:02.0f}", hours, minutes, secs);
    return fmt::format("{:02.0f}:{:02.0f}", minutes, secs);
}

std::string format_search_date(Instant value, const std::optional<std::string>& local_timezone) {
    const date::zoned_time<std::chrono::microseconds> local{_zone(local_timezone), value};
    // floor goes to the earlier minute even before 1970, where truncation would move the time
    // forward.
    return date::format("%Y-%m-%d %H:%M", std::chrono::floor<std::chrono::minutes>(local.get_local_time()));
}

std::string_view queue_state_text(SearchQueueState state) {
    switch (state) {
        case SearchQueueState::AVAILABLE:
            return "可加入";
        case SearchQueueState::QUEUED:
            return "已在队列";
        case SearchQueueState::COMPLETED:
            return "已完成";
        case SearchQueueState::RETRYABLE:
            return "可重新排队";
    }
    throw RuntimeError("未知枚举值");
}

void SearchSelectionModel::replace(std::vector<SelectableVideo> items) {
    items_ = std::move(items);
    index_.clear();
    // Stores positions, so items_ must not be reordered without rebuilding the index. If an id
    // occurs twice, the later hit is the one found.
    for (std::size_t i = 0; i < items_.size(); ++i) index_[items_[i].result.message.message_id] = i;
    selected_.clear();
}

// The pointer refers into items_ and must not be kept across replace() or mark_selected_queued().
const SelectableVideo* SearchSelectionModel::find(std::int64_t message_id) const {
    const auto it = index_.find(message_id);
    return it == index_.end() ? nullptr : &items_[it->second];
}

void SearchSelectionModel::toggle(std::int64_t message_id) {
    const SelectableVideo* item = find(message_id);
    if (item == nullptr || !is_selectable(*item)) return;
    // erase returns 0 when the id was not ticked, and only then is it inserted.
    if (!selected_.erase(message_id)) selected_.insert(message_id);
}

void SearchSelectionModel::select_eligible() {
    selected_.clear();
    for (const auto& item : items_) {
        if (is_selectable(item)) selected_.insert(item.result.message.message_id);
    }
}

std::vector<VideoSearchResult> SearchSelectionModel::selected_results() const {
    std::vector<VideoSearchResult> results;
    // Walks items_ rather than selected_, so the results keep the order of the hits instead of
    // ascending ids.
    for (const auto& item : items_) {
        if (selected_.contains(item.result.message.message_id)) results.push_back(item.result);
    }
    return results;
}

void SearchSelectionModel::mark_selected_queued() {
    // The states are changed in a copy while selected_ is still filled; replace() then installs
    // it, rebuilds the index and empties the selection. Clearing the selection earlier would leave
    // no hit marked.
    std::vector<SelectableVideo> items = items_;
    for (auto& item : items) {
        if (selected_.contains(item.result.message.message_id)) item.queue_state = SearchQueueState::QUEUED;
    }
    replace(std::move(items));
}

}  // namespace corvane
