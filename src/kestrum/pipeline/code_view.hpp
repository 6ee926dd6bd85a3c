#pragma once
// The bodies of the Code view's pipeline commands. They only read; their failures are
// {kind, message} records, so the view can tell a missing evidence folder from a broken file
// or a refused path.
#include <nlohmann/json_fwd.hpp>

#include <expected>

namespace qir::shell {
class App;
class Args;
}

namespace qir::kestrum::pipeline {

using CodeViewReply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

CodeViewReply kestrum_project_info(shell::App& app, const shell::Args& args);
CodeViewReply kestrum_tickets(shell::App& app, const shell::Args& args);
CodeViewReply kestrum_evidence(shell::App& app, const shell::Args& args);
CodeViewReply kestrum_open_report(shell::App& app, const shell::Args& args);

}  // namespace qir::kestrum::pipeline
