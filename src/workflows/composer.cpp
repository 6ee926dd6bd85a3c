#include "workflows/composer.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"

#include <nlohmann/json.hpp>

namespace qir::composer {
namespace {

constexpr std::size_t OUTPUT_PREVIEW_CHARS = 500;
constexpr std::string_view LOG_TARGET = "qir_desktop_lib::composer";

using nlohmann::json;
using nlohmann::ordered_json;

}  // namespace

std::shared_ptr<ComposerState> composer_state(shell::App& app) { return app.state().try_get<ComposerState>(); }

bool is_recording(ComposerState& state) { return *state.recording.lock(); }

void observe_tool_call(shell::App& app, const cloud_llm::ToolCallSeen& seen) {
    auto composer = composer_state(app);
    if (!composer || !is_recording(*composer)) return;
    auto recorder = recorder::recorder_state(app);
    if (!recorder) return;
    nlohmann::json details{{"input", seen.input},
                           {"output_preview", unicode::lossy_utf8(unicode::first_chars(seen.result, OUTPUT_PREVIEW_CHARS))},
                           {"tool_name", seen.tool}};
    // Nothing is recorded when no session is open.
    (void)recorder::record_action(*recorder, recorder::RecordedAction{rt::now_text(), "tool_call", "QIR",
                                                                      std::string(seen.tool),
                                                                      details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

ordered_json session_json(const ComposerSession& s) {
    ordered_json actions = ordered_json::array();
    for (const auto& step : s.actions) actions.push_back(recorder::action_json(step));
    ordered_json narration = ordered_json::array();
    for (const auto& n : s.narration_segments)
        narration.push_back(ordered_json{{"timestamp", n.timestamp},
                                         {"transcript", n.transcript},
                                         {"action_index", n.action_index ? ordered_json(*n.action_index) : ordered_json()}});
    return ordered_json{{"id", s.id},
                        {"name", s.name},
                        {"started_at", s.started_at},
                        {"ended_at", s.ended_at ? ordered_json(*s.ended_at) : ordered_json()},
                        {"actions", std::move(actions)},
                        {"narration_segments", std::move(narration)}};
}

Result<json> composer_start(shell::App& app, const shell::Args& args) {
    auto name = TRY(args.text("name"));
    auto state = composer_state(app);
    auto recorder = recorder::recorder_state(app);
    if (!state || !recorder) return fail(std::string("The composer is not available yet."));
    ComposerSession session{util::uuid_v4(), name, rt::now_text(), std::nullopt, {}, {}};
    std::string id = session.id;
    *state->session.lock() = std::move(session);
    *state->recording.lock() = true;
    // The recorder's session and capture loop stay as they are: the composer captures nothing itself.
    *recorder->recording.lock() = true;
    log::info(LOG_TARGET, "[composer] recording session started: {}", id);
    return id;
}

Result<json> composer_add_narration(shell::App& app, const shell::Args& args) {
    auto transcript = TRY(args.text("transcript"));
    auto state = composer_state(app);
    if (!state) return nullptr;
    auto session = state->session.lock();
    if (!*session) return nullptr;
    std::optional<std::uint64_t> index;
    if (!(*session)->actions.empty()) index = (*session)->actions.size() - 1;
    (*session)->narration_segments.push_back(NarrationSegment{rt::now_text(), transcript, index});
    app.emit("composer-narration", json{{"action_index", index ? json(*index) : json()}, {"transcript", transcript}});
    return nullptr;
}

Result<ordered_json> composer_stop(shell::App& app, const shell::Args&) {
    auto state = composer_state(app);
    auto recorder = recorder::recorder_state(app);
    if (!state || !recorder) return fail(std::string("No active session"));
    *state->recording.lock() = false;
    *recorder->recording.lock() = false;
    std::vector<RecordedStep> copied;
    {
        auto held = recorder->session.lock();
        if (*held) copied = (*held)->actions;
    }
    auto session = state->session.lock();
    if (!*session) return fail(std::string("No active session"));
    (*session)->ended_at = rt::now_text();
    for (auto& step : copied) (*session)->actions.push_back(std::move(step));
    ComposerSession copy = **session;
    log::info(LOG_TARGET, "[composer] session stopped: {} actions, {} narration segments", copy.actions.size(),
              copy.narration_segments.size());
    return session_json(copy);
}

}  // namespace qir::composer
