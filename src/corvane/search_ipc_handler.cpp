// Searches for the configurator inside the service; a failed search never stops the service.
#include "corvane/search_ipc_handler.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/gateway/errors.hpp"

namespace corvane {
namespace {

// Runs the gateway's search; the failures a user can act on travel back as their text.
awaitable<std::vector<VideoSearchResult>> _search_gateway(TelegramGateway& gateway,
                                                          const SearchRequest& request) {
    // Holds a copy of the error text, because the caught exception ends with its handler. The
    // throw at the end is reached only after one of the four handlers has filled it: success
    // returns from the try block, and other exceptions pass through unchanged.
    std::optional<std::string> refusal;
    try {
        co_return co_await gateway.search_videos(request.chat_id, request.keyword, request.start_utc,
                                                 request.end_utc, request.limit);
    } catch (const AuthenticationRequiredError& error) {
        refusal = error.what();
    } catch (const GroupAccessError& error) {
        refusal = error.what();
    } catch (const TransientTelegramError& error) {
        refusal = error.what();
    } catch (const ValidationError& error) {
        refusal = error.what();
    }
    throw SearchChannelError(*refusal);
}

awaitable<std::vector<SelectableVideo>> _search(StateStore& state, TelegramGateway& gateway,
                                                CurrentConfig current_config, SearchRequest request) {
    // Asked for once per search, before the gateway is used, so a change of targets counts from
    // the next search on.
    const auto groups = current_config().groups;
    const bool watched = std::any_of(groups.begin(), groups.end(), [&](const GroupTarget& group) {
        return group.chat_id == request.chat_id;
    });
    if (!watched) throw SearchChannelError(UNWATCHED_CHAT_ERROR);

    const auto results = co_await _search_gateway(gateway, request);
    std::vector<JobKey> keys;
    keys.reserve(results.size());
    for (const auto& result : results) keys.emplace_back(result.message.chat_id, result.message.message_id);
    // One lookup covers the whole result list; chat and message id together identify a job.
    const auto statuses = state.job_statuses(keys);

    std::vector<SelectableVideo> items;
    items.reserve(results.size());
    for (const auto& result : results) {
        const auto found = statuses.find({result.message.chat_id, result.message.message_id});
        // A message without a job is passed on as nullopt, and queue_state_for turns that into a
        // state too, so no result is dropped and the gateway's order stays.
        const auto status = found == statuses.end() ? std::nullopt : std::optional<JobStatus>(found->second);
        items.push_back(SelectableVideo{result, queue_state_for(status)});
    }
    co_return items;
}

}  // namespace

SearchHandler make_service_search_handler(StateStore& state, TelegramGateway& gateway,
                                          CurrentConfig current_config) {
    // The coroutine takes current_config and the request by value, so they live in its frame
    // across suspensions, even if this handler object is gone by then. Only state and gateway are
    // held by reference.
    return [&state, &gateway, current_config = std::move(current_config)](SearchRequest request) {
        return _search(state, gateway, current_config, std::move(request));
    };
}

}  // namespace corvane
