#pragma once
// A request queued as background work: one task, or, when the user asks for it to be split,
// up to five independent tasks that a model chose. A model's answer that cannot be read as a
// list of jobs leaves the request whole.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::intent_split {

inline constexpr std::size_t MAX_JOBS = 5;
// A title the caller leaves blank is the start of the request, this many characters at most.
inline constexpr std::size_t TITLE_CHARS = 48;
inline constexpr std::string_view UNKNOWN_WORKSPACE = "The workspace \"{}\" is not registered, so no task was queued.";
inline constexpr std::string_view EMPTY_PROMPT = "There is nothing to queue: the request is empty.";

struct Job {
    std::string title;
    std::string prompt;
};

// The jobs of a model's answer: a JSON list (extracted from prose or a fence) whose entries
// are {title, prompt} objects or plain texts; entries without text are skipped, at most
// MAX_JOBS are kept. Empty when the answer holds no such list.
std::vector<Job> read_jobs(std::string_view answer);

// The title of a job: `title` trimmed, else the first TITLE_CHARS characters of the request.
std::string title_for(std::string_view title, std::string_view prompt);

// queue_background_task {title, prompt, workspaceId?, engine?, split?}: [{title, started, task_id}].
Result<nlohmann::ordered_json> queue_background_task(shell::App& app, const shell::Args& args);

}  // namespace qir::intent_split
