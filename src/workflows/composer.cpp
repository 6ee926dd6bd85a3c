#include "workflows/composer.hpp"

#include "core/unicode.hpp"
#include "engines/cloud_llm_pipeline.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"

#include <nlohmann/json.hpp>

namespace qir::composer {
namespace {

constexpr std::size_t OUTPUT_PREVIEW_CHARS = 500;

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
    (void)recorder::record_action(*recorder, recorder::RecordedAction{db::rfc3339_utc(rt::clock().now()), "tool_call", "QIR",
                                                                      std::string(seen.tool),
                                                                      details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

}  // namespace qir::composer
