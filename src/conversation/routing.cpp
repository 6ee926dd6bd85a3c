#include "conversation/routing.hpp"

#include "core/text.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/ollama.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace qir::routing {
namespace {

// Words that mark work beyond a quick answer: code, analysis, several steps.
constexpr std::array<std::string_view, 28> WORK_WORDS{
    "code",     "function", "refactor", "debug",    "implement", "architecture", "algorithm", "analyze", "analyse", "analysis",
    "compare",  "strategy", "plan",     "research", "report",    "migrate",      "optimize",  "optimise", "design", "review",
    "build",    "deploy",   "write a",  "step by step", "and then", "explain why", "proof",  "campaign",
};
constexpr std::size_t LONG_MESSAGE = 300;
constexpr std::size_t VERY_LONG_MESSAGE = 800;

bool starts_with_prefix(std::string_view message, std::string_view prefix) {
    if (!message.starts_with(prefix)) return false;
    return message.size() == prefix.size() || message[prefix.size()] == ' ';
}

}  // namespace

Difficulty difficulty_of(std::string_view message) {
    std::string text = qir::text::ascii_lower(message);
    int score = 0;
    for (std::string_view word : WORK_WORDS)
        if (text.find(word) != std::string::npos) ++score;
    if (text.find("```") != std::string::npos) score += 2;
    if (text.size() > LONG_MESSAGE) ++score;
    if (text.size() > VERY_LONG_MESSAGE) ++score;
    if (std::ranges::count(text, '\n') >= 5) ++score;
    if (score >= 3) return Difficulty::Hard;
    if (score >= 1) return Difficulty::Moderate;
    return Difficulty::Easy;
}

std::string_view difficulty_name(Difficulty difficulty) {
    switch (difficulty) {
        case Difficulty::Easy: return "easy";
        case Difficulty::Moderate: return "moderate";
        case Difficulty::Hard: return "hard";
    }
    return "easy";
}

std::string_view strip_route_prefix(std::string_view message) {
    for (std::string_view prefix : {std::string_view("@quick "), std::string_view("@cloud ")})
        if (message.starts_with(prefix)) return message.substr(prefix.size());
    return message;
}

Tier tier_of(std::string_view message, bool preferred_only, bool cloud_key, bool local_reachable) {
    if (!cloud_key || starts_with_prefix(message, "@quick")) return Tier::Local;
    if (starts_with_prefix(message, "@cloud") || preferred_only || !local_reachable) return Tier::Cloud;
    return difficulty_of(message) == Difficulty::Easy ? Tier::Local : Tier::Cloud;
}

namespace {

bool preferred_only(shell::App& app) { return settings::get_string(app, "llm_routing_mode").value_or("") == "preferred_only"; }

Tier tier_for(shell::App& app, std::string_view message) { return tier_of(message, preferred_only(app), cloud_llm::any_cloud_key()); }

}  // namespace

Result<nlohmann::ordered_json> analyze_request(shell::App& app, const shell::Args& args) {
    auto message = TRY(args.text("message"));
    Difficulty difficulty = difficulty_of(strip_route_prefix(message));
    nlohmann::ordered_json out;
    bool key = cloud_llm::any_cloud_key();
    Tier tier = tier_of(message, preferred_only(app), key);
    // The local engine is asked only when the answer depends on it: a first run without it
    // (or with it stopped) must not send every easy message to an engine that cannot answer.
    if (tier == Tier::Local && key && !ollama::is_running()) tier = tier_of(message, preferred_only(app), key, false);
    out["tier"] = tier == Tier::Cloud ? "cloud" : "local";
    out["difficulty"] = difficulty_name(difficulty);
    out["delegate"] = difficulty == Difficulty::Hard;
    return out;
}

Result<nlohmann::json> classify_message(shell::App& app, const shell::Args& args) {
    auto message = TRY(args.text("message"));
    return nlohmann::json(tier_for(app, message) == Tier::Cloud ? "cloud" : "local");
}

}  // namespace qir::routing
