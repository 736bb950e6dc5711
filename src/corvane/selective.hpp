// Rules of a manual search: limits, date ranges, caption normalisation, queue states, selection.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/models.hpp"

namespace corvane {

inline constexpr std::array<int, 3> SEARCH_LIMITS{20, 50, 100};
inline constexpr int MAX_SEARCH_CANDIDATES = 500;

enum class SearchQueueState { AVAILABLE, QUEUED, COMPLETED, RETRYABLE };

// "available", "queued", "completed", "retryable".
[[nodiscard]] std::string_view to_text(SearchQueueState state);
// ValidationError for an unknown text.
[[nodiscard]] SearchQueueState search_queue_state_from_text(std::string_view text);

struct SelectableVideo {
    VideoSearchResult result;
    SearchQueueState queue_state = SearchQueueState::AVAILABLE;

    bool operator==(const SelectableVideo&) const = default;
};

// One line of at most 120 code points, white space collapsed and trimmed; absent gives "".
[[nodiscard]] std::string normalize_search_caption(std::optional<std::string_view> value);

// No job → AVAILABLE; pending/downloading/retry_wait → QUEUED; completed → COMPLETED; permanent_error →
// RETRYABLE.
[[nodiscard]] SearchQueueState queue_state_for(std::optional<JobStatus> status);

// AVAILABLE and RETRYABLE hits may be ticked.
[[nodiscard]] bool is_selectable(const SelectableVideo& item);

// The user's "YYYY-MM-DD" texts (either may be blank) as a UTC range [start, end): start is midnight of the
// start date, end midnight after the end date, both in `local_timezone` (an IANA name; absent: the
// machine's zone). ValidationError "{label}必须使用 YYYY-MM-DD 格式", "开始日期不能晚于结束日期", or
// "{label}超出可支持的日期范围" when a bound falls outside years 1..9999.
[[nodiscard]] std::pair<std::optional<Instant>, std::optional<Instant>> parse_search_dates(
    std::string_view start_text, std::string_view end_text,
    const std::optional<std::string>& local_timezone = std::nullopt);

void _check_search_limit(std::int64_t value);

// One of SEARCH_LIMITS, returned unchanged; else ValidationError "结果数量必须是 20、50 或 100".
// A boolean is not a count, even where it would convert to one, so it does not compile.
template <std::integral T>
requires(!std::same_as<T, bool>) T validate_search_limit(T value) {
    _check_search_limit(static_cast<std::int64_t>(value));
    return value;
}

// "0 B", "1023 B", "1.5 KiB" … "TiB"; "-" for absent, not finite or negative.
[[nodiscard]] std::string format_search_size(std::optional<double> value);
// "mm:ss" or "h:mm:ss" of whole seconds; "-" as for sizes.
[[nodiscard]] std::string format_search_duration(std::optional<double> value);
// "YYYY-MM-DD HH:MM" in `local_timezone` (absent: the machine's zone).
[[nodiscard]] std::string format_search_date(Instant value,
                                             const std::optional<std::string>& local_timezone = std::nullopt);
// "可加入", "已在队列", "已完成", "可重新排队".
[[nodiscard]] std::string_view queue_state_text(SearchQueueState state);

// The search page's hits and which of them are ticked. Message ids identify hits (one search, one chat).
class SearchSelectionModel {
public:
    void replace(std::vector<SelectableVideo> items);
    void clear() { replace({}); }
    // Ticks or unticks a selectable hit; unknown ids and hits that are not selectable are ignored.
    void toggle(std::int64_t message_id);
    void select_eligible();
    void clear_selection() { selected_.clear(); }
    [[nodiscard]] std::vector<VideoSearchResult> selected_results() const;
    // After the ticked hits went to the queue: they become QUEUED and the selection empties.
    void mark_selected_queued();

    [[nodiscard]] const std::vector<SelectableVideo>& items() const { return items_; }
    [[nodiscard]] const std::set<std::int64_t>& selected_keys() const { return selected_; }
    [[nodiscard]] bool is_selected(std::int64_t message_id) const { return selected_.contains(message_id); }
    // The hit with that message id, or null.
    [[nodiscard]] const SelectableVideo* find(std::int64_t message_id) const;

private:
    std::vector<SelectableVideo> items_;
    std::map<std::int64_t, std::size_t> index_;
    std::set<std::int64_t> selected_;
};

}  // namespace corvane
