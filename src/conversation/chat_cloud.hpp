#pragma once
// One chat turn on a hosted engine, from the interface's message to the saved answer: the
// turn is registered (and refused when the user already stopped it), the provider and model
// are chosen, the system prompt and the tool list are built, and the provider's streaming
// loop runs the turn raced against the user's stop.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::chat_cloud {

inline constexpr std::string_view NO_CLOUD_KEY = "No cloud API key configured. Add one in Settings → Cloud LLM.";
// chat_cloud {message, conversationId, history, siteDomain, siteProducts, turnId?, attachments,
// providerId, minimal?}: the reply text.
Result<nlohmann::json> chat_cloud(shell::App& app, const shell::Args& args);

}  // namespace qir::chat_cloud
