#include "engines/tool_calls/cloud_llm_privacy.hpp"

#include "mcp/mcp.hpp"
#include "protection/fs_scope.hpp"
#include "protection/security_settings.hpp"
#include "storage/settings.hpp"
#include "tools/tool_policy.hpp"

#include <nlohmann/json.hpp>

namespace qir::cloud_llm {

std::vector<std::string> privacy_rules(shell::App& app) { return security_settings::enabled_privacy_rules(settings::read_qir_settings(app)); }

nlohmann::ordered_json redaction_hits_json(const std::vector<redaction::RedactionHit>& hits) { return redaction::hits_json(hits); }

namespace {

enum class PathCheck { Exempt, Lenient, Strict };

// These servers take repository and site paths that are not local files, so only forms that
// can only be local paths (home-relative, "file:", drive letters, UNC) are judged.
PathCheck path_check_for(std::string_view server, std::string_view tool) {
    if (server.empty() && tool_policy::is_builtin_tool(tool)) return PathCheck::Exempt;
    constexpr std::string_view SITE = "wordpress-site";
    if (server == "github" || server == SITE || (server.starts_with(SITE) && server.size() > SITE.size() + 1 && server[SITE.size()] == '@'))
        return PathCheck::Lenient;
    return PathCheck::Strict;
}

}  // namespace

std::vector<std::string> out_of_scope_paths(shell::App& app, std::string_view server, std::string_view tool, const nlohmann::json& arguments) {
    PathCheck check = path_check_for(server, tool);
    if (check == PathCheck::Exempt) return {};
    auto collected = fs_scope::collect_path_arguments(arguments, check == PathCheck::Strict);
    if (collected.empty()) return {};
    return fs_scope::paths_outside(collected, mcp::filesystem_roots(app));
}

}  // namespace qir::cloud_llm
