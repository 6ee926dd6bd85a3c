#pragma once
// The local Ollama engine's client: whether its program is installed and its server answers,
// the model list with each model's capabilities, one-shot generations and chats, and the
// records that the server's replies are read into.
//
// The server is always plain HTTP on 127.0.0.1 port 11434 and never configurable. Inside this
// module its address is a parameter (`base_url`, without a trailing slash), which is how the
// tests reach a stand-in; the functions without it use BASE_URL.
//
// Records are read strictly: a listed member that is missing, repeated or of the wrong type
// makes the whole record unreadable, and the message names the fault ("missing field
// `done`", "duplicate field `size`", "invalid type: string, expected a boolean for `done`").
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::ollama {

inline constexpr std::string_view BASE_URL = "http://127.0.0.1:11434";
inline constexpr std::string_view LOG_TARGET = "qir_desktop_lib::ollama";
// The model of the local engine when the setting "ollama_model" holds none.
inline constexpr std::string_view DEFAULT_MODEL = "qwen3.5:9b";

inline constexpr std::chrono::seconds REACH_LIMIT{2};
// The model list's "/api/tags", and all its capability lookups together: a server that hangs
// must not keep the status, and the first-run screen with it, waiting for ever.
inline constexpr std::chrono::seconds LIST_LIMIT{10};
inline constexpr std::chrono::seconds GENERATE_LIMIT{180};
inline constexpr std::chrono::seconds CHAT_ONCE_LIMIT{30};

// How much of a reply is read. A model list entry is a few hundred bytes (thousands of models
// fit), one model's details a few KiB with its licence; a one-shot reply carries its text and
// the token context of the whole exchange.
inline constexpr std::size_t LIST_BODY_LIMIT = 2 * 1024 * 1024;
inline constexpr std::size_t SHOW_BODY_LIMIT = 2 * 1024 * 1024;
inline constexpr std::size_t ONE_SHOT_BODY_LIMIT = 8 * 1024 * 1024;
// The capability lookups of one list: how many go to the server at once, and how many models
// whose capabilities are not known yet are asked about at most (the next list asks the rest).
inline constexpr std::size_t LOOKUPS_AT_ONCE = 8;
inline constexpr std::size_t LOOKUPS_PER_LIST = 64;

// The model the local engine uses: the setting "ollama_model", else DEFAULT_MODEL.
std::string selected_model(shell::App& app);

// ---- the program and the server ----

// The first of the usual program locations that exists, else the bare name "ollama".
std::string find_binary();
// True when the program is at one of the usual locations, or "which ollama" succeeds.
bool is_installed();
// True when the server answers GET /api/tags within two seconds, whatever its status.
bool is_running();
bool is_running_at(const std::string& base_url);
// True when any HTTP reply to GET `url` arrives within `limit`.
bool answers(const std::string& url, std::chrono::milliseconds limit);

// ---- models ----

// One local model as the interface receives it.
struct OllamaModelInfo {
    std::string name;
    std::uint64_t size = 0;  // bytes
    std::string modified_at;
    std::vector<std::string> capabilities;  // as the server names them, in its order
};
// {name, size, modified_at, capabilities}, in that order.
nlohmann::ordered_json model_json(const OllamaModelInfo& model);
nlohmann::ordered_json models_json(const std::vector<OllamaModelInfo>& models);

// The server's readable models in its order, each with its capabilities (looked up side by side
// on the calling thread, LOOKUPS_AT_ONCE at a time); empty when the server cannot be reached or
// its list cannot be read. An entry that cannot be read is left out and named in the log.
std::vector<OllamaModelInfo> list_models();
std::vector<OllamaModelInfo> list_models_at(const std::string& base_url);
// One model's capabilities from the process-wide cache, else from POST /api/show. Only a
// non-empty list is kept, so a model whose capabilities were not learned is asked again.
std::vector<std::string> model_capabilities(const std::string& base_url, const std::string& model);

// ---- one-shot requests ----

// One completion: POST /api/generate {"model", "prompt", "stream": false}; the "response" text
// trimmed ("" when absent). The status is not looked at: a reply without "done" fails to parse.
// Fails with "Ollama request failed: {}" or "Failed to parse Ollama response: {}".
// `options` adds the request's "options" member (only the ones set) and its own time limit.
struct GenerateOptions {
    std::optional<double> temperature;
    std::optional<int> num_predict;
    std::chrono::seconds limit = GENERATE_LIMIT;  // the whole exchange, on the process clock
};
Result<std::string> generate(const std::string& model, const std::string& prompt, std::stop_token stop = {});
Result<std::string> generate_at(const std::string& base_url, const std::string& model, const std::string& prompt,
                                std::stop_token stop = {}, const GenerateOptions& options = {});

// One chat without streaming: a system and a user message (the user's with `images`, base64
// without a data-URL prefix, when there are any), temperature 0.1, at most 300 tokens; the
// reply's message content unchanged. A reply with an error status or an "error" member fails
// with the server's own text; a reply of another shape answers "{}".
inline constexpr std::string_view CHAT_ONCE_FAILED = "Ollama request failed: {}";
inline constexpr std::string_view CHAT_ONCE_UNREADABLE = "Failed to parse Ollama response: {}";
inline constexpr std::string_view SERVER_ERROR = "Ollama answered with an error: {}";
Result<std::string> chat_once(const std::string& model, const std::string& system, const std::string& user,
                              const std::vector<std::string>& images = {});
Result<std::string> chat_once_at(const std::string& base_url, const std::string& model, const std::string& system,
                                 const std::string& user, const std::vector<std::string>& images = {});

// ---- the records of the server's replies ----

// One entry of "/api/tags".
struct OllamaListModel {
    std::string name;
    std::uint64_t size = 0;
    std::string modified_at;
};
// The reply of "/api/tags": {"models": [...]}, its readable entries in order, and for each
// entry that cannot be read its fault ("missing field `models[2].size`"), with its name when
// it has a readable one. Fails only when the reply as a whole cannot be read.
struct OllamaList {
    std::vector<OllamaListModel> models;
    std::vector<std::string> unreadable;
};
Result<OllamaList> read_list_response(std::string_view body);

// The reply of "/api/generate".
struct OllamaGenerateResponse {
    std::optional<std::string> response;  // absent or null: none
    bool done = false;
};
// Surrounding white space is allowed, nothing else after the object.
Result<OllamaGenerateResponse> read_generate_response(std::string_view body);

// One tool call of a streamed chat reply; the arguments are passed on as they came.
struct OllamaToolFunction {
    std::string name;
    nlohmann::json arguments;
};
struct OllamaStreamMessage {
    std::optional<std::string> role;
    std::optional<std::string> content;
    std::optional<std::string> thinking;  // the model's reasoning, when it gives one
    std::vector<OllamaToolFunction> tool_calls;
};
// One line of a streamed "/api/chat" reply. A line with an "error" member is the server's
// report that the reply failed: its text (cut to 500 characters) is all that is read of it.
struct OllamaStreamChunk {
    std::optional<OllamaStreamMessage> message;
    bool done = false;
    std::optional<std::string> error;
};
Result<OllamaStreamChunk> read_stream_chunk(std::string_view line);

}  // namespace qir::ollama
