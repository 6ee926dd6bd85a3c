#pragma once
// A stand-in for the hosted model APIs on the loopback interface. Each test scripts the
// replies in order (status, content type, and the body as the chunks to write one by one
// with chunked transfer encoding) and reads back every request it received (method, path,
// headers, body). A reply can hold its connection open after its chunks until the test
// releases it or the server shuts down, so that a client can be stopped mid-stream. GET
// requests take the scripted replies as well (a content server, a package registry).
//
// The helpers below write the two stream formats as their public documentation shows them:
// Anthropic's messages stream (message_start ... message_stop, ping and error events, usage
// in message_start and message_delta) and OpenAI's chat-completions chunks (usage chunk,
// "data: [DONE]").
//
// It also stands in for a local Ollama server (serve_ollama): "/api/tags" and "/api/show"
// answer from its model list, "/api/pull" streams the documented progress lines as chunked
// NDJSON and adds the model, and "/api/chat" and "/api/generate" answer 404 with Ollama's
// error object for a model that is not pulled; other requests take the scripted replies, for
// which ollama_chat_lines writes the streamed chat format.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string target;  // the path with its query, as sent

    // The first header of that name (letter case ignored), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct ScriptedReply {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::string> chunks;
    // After the chunks, keep the connection open until release(), the client's close or the
    // server's end.
    bool hold = false;
    // After the chunks, keep writing this (when not empty) every few milliseconds until the
    // client closes the connection or the server ends: a stream that never goes quiet.
    std::string trickle{};
    // Before anything (even the status), wait until release() or the server's end: a server
    // that thinks before it answers.
    bool hold_reply = false;
};

// One model of the stand-in Ollama server.
struct OllamaModel {
    std::string name;
    std::uint64_t size = 4'000'000'000;
    std::string modified_at = "2026-03-15T10:00:00.123456789Z";
    std::vector<std::string> capabilities{"completion", "tools"};
    // "/api/show" answers without "capabilities" (an older server).
    bool show_capabilities = true;
};

class FakeLlmServer {
public:
    FakeLlmServer();
    // On that loopback port (the fixed port of a local server, in a network of the test's own;
    // 0: any), answering with that many threads at most (0: the library's default, which may
    // be as few as 8 on a small machine).
    explicit FakeLlmServer(int port, std::size_t workers = 0);
    ~FakeLlmServer();
    FakeLlmServer(const FakeLlmServer&) = delete;
    FakeLlmServer& operator=(const FakeLlmServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port><path>".
    std::string url(std::string_view path) const;

    // Replies are used in the order pushed; a request with none left gets 500. A reply pushed
    // for a path goes before the general ones to the next request for that path.
    void push(ScriptedReply reply);
    void push_for(std::string path, ScriptedReply reply);
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;

    // Waits until a held reply has written its chunks (false after `limit`).
    bool wait_until_holding(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void release();
    // Waits until a client closed a held or trickling reply (false after `limit`); how many did.
    bool wait_until_client_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::size_t closed_by_client() const;

    // ---- the stand-in Ollama server ----
    void serve_ollama(std::vector<OllamaModel> models);
    // How many times "/api/show" was asked about the model.
    std::size_t show_count(const std::string& model) const;
    // A pull of this model streams its first line, then {"error": text}.
    void fail_pull(const std::string& model, std::string error);

    // ---- the Anthropic model list ----
    // GET /v1/models pages through `models` (ModelInfo objects) as the API documents it:
    // "limit" and "after_id" in the query, at most `page_size` a page, {data, has_more,
    // first_id, last_id}; a request without `key` (in "x-api-key", or as "Authorization:
    // Bearer") gets 401 with the API's error object.
    void serve_anthropic_models(std::vector<nlohmann::json> models, std::size_t page_size, std::string key);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// "event: {name}\ndata: {data}\n\n".
std::string sse_event(std::string_view name, const nlohmann::json& data);
// "data: {data}\n\n".
std::string sse_data(std::string_view data);

// A whole Anthropic messages stream that answers `pieces` as text deltas, with a ping after
// the block start and the usage in message_start (input) and message_delta (output).
std::vector<std::string> anthropic_text_stream(const std::vector<std::string>& pieces, std::uint64_t input_tokens,
                                               std::uint64_t output_tokens, std::string_view model = "claude-sonnet-5-5");
// An Anthropic error event as the API sends it mid-stream.
std::string anthropic_error_event(std::string_view type, std::string_view message);
// A whole chat-completions stream: a role chunk, one chunk per piece, the finish chunk, the
// usage chunk, then "data: [DONE]".
std::vector<std::string> openai_text_stream(const std::vector<std::string>& pieces, std::uint64_t prompt_tokens,
                                            std::uint64_t completion_tokens, std::string_view model = "gpt-4o");

// One tool call a scripted reply asks for: the input JSON text as the pieces it streams in.
struct ScriptedToolCall {
    std::string id;
    std::string name;
    std::vector<std::string> input_pieces;
};
// An Anthropic stream that writes `text` (when not empty) and then asks for the tool calls,
// each input over several input_json_delta events; stop_reason "tool_use".
std::vector<std::string> anthropic_tool_stream(const std::string& text, const std::vector<ScriptedToolCall>& calls);
// A chat-completions stream that writes `text` (when not empty) and then the tool calls as
// fragments by index (the first names the call, the rest carry argument pieces); finish
// reason "tool_calls".
std::vector<std::string> openai_tool_stream(const std::string& text, const std::vector<ScriptedToolCall>& calls);

// One entry of the Anthropic model list, as the API writes it.
nlohmann::json anthropic_model_info(std::string_view id, std::string_view display_name, std::string_view created_at = "2026-02-17T00:00:00Z");

// A streamed "/api/chat" reply as Ollama writes it: one chunk per line, the lines in order,
// then the closing line with "done": true.
struct OllamaLine {
    std::string content{};
    std::string thinking{};
    std::vector<std::pair<std::string, nlohmann::json>> tool_calls{};  // name, arguments
};
std::vector<std::string> ollama_chat_lines(const std::vector<OllamaLine>& lines, std::string_view model = "qwen3.5:9b");

// The same bytes cut into pieces of `size` bytes, so that events and lines break anywhere.
std::vector<std::string> rechunk(const std::vector<std::string>& chunks, std::size_t size);

}  // namespace qir::test
