#include "engines/cloud_llm_privacy.hpp"

#include "settings.hpp"

#include <nlohmann/json.hpp>

namespace qir::cloud_llm {

std::vector<std::string> enabled_privacy_rules(const nlohmann::json& document) {
    auto rules = document.is_object() ? document.find("privacyRules") : document.end();
    if (!document.is_object() || rules == document.end() || !rules->is_array())
        return {DEFAULT_PRIVACY_RULES.begin(), DEFAULT_PRIVACY_RULES.end()};
    std::vector<std::string> enabled;
    for (const auto& rule : *rules) {
        if (!rule.is_object()) continue;
        auto id = rule.find("id");
        auto on = rule.find("enabled");
        if (id == rule.end() || !id->is_string() || on == rule.end() || !on->is_boolean() || !on->get<bool>()) continue;
        enabled.push_back(id->get<std::string>());
    }
    return enabled;
}

std::vector<std::string> privacy_rules(shell::App& app) { return enabled_privacy_rules(app::read_qir_settings(app)); }

Result<std::vector<std::string>> out_of_scope_paths(shell::App&, std::string_view, std::string_view, const nlohmann::json&) {
    return fail("The folder check of tool-call paths is not available yet.");
}

}  // namespace qir::cloud_llm
