// Copy-with-change for immutable value records: `with(job, [](auto& j) { j.attempts = 2; })`.
#pragma once

#include <utility>

namespace corvane {

template <class Record, class Change>
[[nodiscard]] Record with(Record copy, Change&& change) {
    std::forward<Change>(change)(copy);
    return copy;
}

}  // namespace corvane
