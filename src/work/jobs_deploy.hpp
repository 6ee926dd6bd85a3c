#pragma once
// Deploy jobs: the config id the job names, the request to the local deploy service and the
// following of that deploy to its end, and the deployer settings the interface shows.
#include "work/jobs.hpp"

namespace qir::jobs {

// The config id of a deploy job: the plan's "config_id" and the prompt's mention must agree.
Result<std::int64_t> deploy_config_id(const QIRJob& job);
// The one config id the text names ("config 12", "config #12", "config_id=12", "Config ID: 12").
std::optional<std::int64_t> config_id_from_text(std::string_view text);
// The last 40 lines, cut to their last 4,000 characters behind "…".
std::string log_tail(std::string_view text);
// Queues the deploy with the deploy service and follows it to its end.
Result<std::string> run_deploy(shell::App& app, const QIRJob& job);
// {"url", "has_token"}: the configured address (empty when none, no default) and whether a
// token is kept.
nlohmann::ordered_json deployer_config(shell::App& app);

}  // namespace qir::jobs
