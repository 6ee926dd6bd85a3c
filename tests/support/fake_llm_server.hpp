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

    // The first header of that name (letter case ignored), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct ScriptedReply {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::string> chunks;
    // After the chunks, keep the connection open until release() or the server's end.
    bool hold = false;
};

class FakeLlmServer {
public:
    FakeLlmServer();
    ~FakeLlmServer();
    FakeLlmServer(const FakeLlmServer&) = delete;
    FakeLlmServer& operator=(const FakeLlmServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port><path>".
    std::string url(std::string_view path) const;

    // Replies are used in the order pushed; a request with none left gets 500.
    void push(ScriptedReply reply);
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;

    // Waits until a held reply has written its chunks (false after `limit`).
    bool wait_until_holding(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void release();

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

// The same bytes cut into pieces of `size` bytes, so that events and lines break anywhere.
std::vector<std::string> rechunk(const std::vector<std::string>& chunks, std::size_t size);

}  // namespace qir::test
