// Rules of a manual search: limits, date ranges, caption normalisation, queue states, selection.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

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

// No job → AVAILABLE; pending/downloading/retry_wait → QUEUED; completed → COMPLETED; permanent_error → RETRYABLE.
[[nodiscard]] SearchQueueState queue_state_for(std::optional<JobStatus> status);

}  // namespace corvane
