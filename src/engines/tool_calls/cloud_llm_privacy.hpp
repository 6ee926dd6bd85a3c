#pragma once
// What a hosted engine may see: the privacy rules that redact outgoing text, and the path
// arguments of a tool call that lie outside the folders the assistant may touch.
#include "protection/redaction.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::cloud_llm {

// The enabled privacy rule ids of the interface's settings document ("qir_settings"), read
// with security_settings::enabled_privacy_rules (the default eight when it is absent or
// unreadable). Never fails.
std::vector<std::string> privacy_rules(shell::App& app);

// The hits of one redaction as the interface reads them: [{"rule": id, "count": n}, ...] in
// list order.
nlohmann::ordered_json redaction_hits_json(const std::vector<redaction::RedactionHit>& hits);

// The path arguments of a tool call that lie outside the folders the filesystem server may
// serve, as collected, in collection order (server: empty for a tool without one). Built-in
// tools are exempt (their paths go through fs_scope::resolve_in_roots); "github" and the
// WordPress-site servers are judged leniently, every other tool strictly. Never fails.
std::vector<std::string> out_of_scope_paths(shell::App& app, std::string_view server, std::string_view tool,
                                            const nlohmann::json& arguments);

}  // namespace qir::cloud_llm
