#pragma once
// One chat turn on the local engine (Ollama), from the interface's message to the answer: the
// turn is registered (and refused when the user already stopped it), the server must answer,
// the model is the selected one, the system prompt, the last earlier messages, the message
// with its attachments and the tool list are prepared, and the local tool loop runs the turn
// raced against the user's stop.
#include "core/result.hpp"
#include "engines/hosted/cloud_llm_wire.hpp"
#include "engines/hosted/ollama_chat.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::chat_local {

inline constexpr std::string_view NOT_RUNNING = "Ollama is not running.";
inline constexpr std::string_view PDF_REFUSED =
    "The attachment \"{}\" is a PDF, which the local engine can't read. Attach its text instead, or send it with a cloud engine.";

// The messages as the local engine takes them: text documents fenced into their message's
// text, images as base64 without a data-URL prefix. A PDF, or any attachment that cannot be
// sent, is refused with a sentence.
Result<std::vector<ollama::OllamaChatMessage>> local_messages(std::vector<cloud_llm::ChatMessage> messages);

// chat_local {message, conversationId, history, siteDomain, siteProducts, attachments,
// minimal?, turnId?}: the reply text.
Result<nlohmann::json> chat_local(shell::App& app, const shell::Args& args);

}  // namespace qir::chat_local
