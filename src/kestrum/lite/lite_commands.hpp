#pragma once
// The bodies of the Kestrum Lite commands: the settings, the pre-flight, the start of a run,
// the runs list, the owner's answer to a plan, the cancel, and the push and request of a
// committed run. A refusal is the command's failure sentence.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}

namespace qir::kestrum::lite {

Result<nlohmann::ordered_json> kestrum_lite_settings(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> kestrum_lite_preflight(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> kestrum_lite_start(shell::App& app, const shell::Args& args);
// The runs since launch, newest first, then the committed runs of the records file that are
// not among them.
Result<nlohmann::ordered_json> kestrum_lite_runs(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> kestrum_lite_approve_plan(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> kestrum_lite_reject_plan(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> kestrum_lite_cancel(shell::App& app, const shell::Args& args);
// The push and the request answer with the run's view afterwards.
Result<nlohmann::ordered_json> kestrum_lite_push(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> kestrum_lite_open_request(shell::App& app, const shell::Args& args);

}  // namespace qir::kestrum::lite
