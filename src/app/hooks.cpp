#include "app/hooks.hpp"

#include "conversation/context_tools.hpp"
#include "engines/cloud_llm_approval.hpp"
#include "engines/cloud_llm_pipeline.hpp"
#include "intelligence/cognitive.hpp"
#include "packs/skill_capture.hpp"
#include "workflows/composer.hpp"

namespace qir::app {

void install_hooks() {
    context_tools::install();
    // The skill trace first, then the demonstration, as the calls were recorded before.
    cloud_llm::add_tool_call_observer(skill_capture::observe_tool_call);
    cloud_llm::add_tool_call_observer(composer::observe_tool_call);
    cloud_llm::set_cognitive_state_reader([](shell::App& app) { return cognitive::confident_state(app); });
}

}  // namespace qir::app
