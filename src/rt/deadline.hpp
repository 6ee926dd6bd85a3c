#pragma once
// Work raced against a limit on the process clock: the caller waits for the work's answer until
// the limit passes or the caller's stop comes first; the work is then told to stop through its
// own token and its answer, should it still come, is dropped.
#include "rt/runtime.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace qir::rt {

// Runs `work(stop_token)` on the task pool and answers its result, or none when `limit` passed
// or `stop` was requested before it answered. The work's token is requested in both cases.
template <class Work>
auto within(Duration limit, Work work, std::stop_token stop = {}) -> std::optional<std::invoke_result_t<Work, std::stop_token>> {
    using T = std::invoke_result_t<Work, std::stop_token>;
    struct Shared {
        std::mutex lock;  // guards value
        std::optional<T> value;
        std::stop_source answered;  // requested once the work answered (or the caller stopped)
        std::stop_source cancel;    // the work's own stop
    };
    auto shared = std::make_shared<Shared>();
    spawn([shared, work = std::move(work)]() mutable {
        auto result = work(shared->cancel.get_token());
        {
            std::lock_guard guard(shared->lock);
            shared->value.emplace(std::move(result));
        }
        shared->answered.request_stop();
    });
    {
        std::stop_callback on_stop(stop, [shared] { shared->answered.request_stop(); });
        // Answered, stopped or out of time: the answer, if any, is read below.
        (void)sleep_for(limit, shared->answered.get_token());
    }
    std::optional<T> answer;
    {
        std::lock_guard guard(shared->lock);
        answer = std::exchange(shared->value, std::nullopt);
    }
    if (!answer) shared->cancel.request_stop();
    return answer;
}

}  // namespace qir::rt
