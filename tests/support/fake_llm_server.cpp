#include "support/fake_llm_server.hpp"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qir::test {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

struct FakeLlmServer::State {
    httplib::Server server;
    std::thread serving;
    int port = 0;

    mutable std::mutex lock;  // guards the members below
    std::condition_variable changed;
    std::deque<ScriptedReply> replies;
    std::vector<RecordedRequest> requests;
    bool holding = false;
    bool released = false;
    bool closing = false;
};

FakeLlmServer::FakeLlmServer() : m_state(std::make_shared<State>()) {
    auto state = m_state;
    auto serve = [state](const httplib::Request& req, httplib::Response& res) {
        std::optional<ScriptedReply> reply;
        {
            std::lock_guard guard(state->lock);
            RecordedRequest recorded{req.method, req.path, {}, req.body};
            for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
            state->requests.push_back(std::move(recorded));
            if (!state->replies.empty()) {
                reply = std::move(state->replies.front());
                state->replies.pop_front();
            }
        }
        if (!reply) {
            res.status = 500;
            res.set_content(R"({"error":{"type":"test","message":"no scripted reply"}})", "application/json");
            return;
        }
        res.status = reply->status;
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply->chunks));
        auto next = std::make_shared<std::size_t>(0);
        bool hold = reply->hold;
        res.set_chunked_content_provider(reply->content_type, [state, chunks, next, hold](std::size_t, httplib::DataSink& sink) {
            if (*next < chunks->size()) {
                const std::string& chunk = (*chunks)[(*next)++];
                return sink.write(chunk.data(), chunk.size());
            }
            if (hold) {
                std::unique_lock guard(state->lock);
                state->holding = true;
                state->changed.notify_all();
                state->changed.wait(guard, [&] { return state->released || state->closing; });
                state->holding = false;
            }
            sink.done();
            return true;
        });
    };
    // GETs are served alike, for the other loopback peers that play a download server.
    state->server.Post(".*", serve);
    state->server.Get(".*", serve);
    state->port = state->server.bind_to_any_port("127.0.0.1");
    if (state->port <= 0) throw std::runtime_error("the fake model server could not bind a loopback port");
    state->serving = std::thread([state] { state->server.listen_after_bind(); });
    // stop() only closes a server that has started listening; a stop that came first would
    // leave the thread waiting in accept for ever.
    while (!state->server.is_running()) std::this_thread::yield();
}

FakeLlmServer::~FakeLlmServer() {
    {
        std::lock_guard guard(m_state->lock);
        m_state->closing = true;
    }
    m_state->changed.notify_all();
    m_state->server.stop();
    if (m_state->serving.joinable()) m_state->serving.join();
}

int FakeLlmServer::port() const { return m_state->port; }

std::string FakeLlmServer::url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(path); }

void FakeLlmServer::push(ScriptedReply reply) {
    std::lock_guard guard(m_state->lock);
    m_state->replies.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
    std::lock_guard guard(m_state->lock);
    return m_state->requests;
}

std::size_t FakeLlmServer::request_count() const {
    std::lock_guard guard(m_state->lock);
    return m_state->requests.size();
}

bool FakeLlmServer::wait_until_holding(std::chrono::milliseconds limit) {
    std::unique_lock guard(m_state->lock);
    return m_state->changed.wait_for(guard, limit, [&] { return m_state->holding; });
}

void FakeLlmServer::release() {
    {
        std::lock_guard guard(m_state->lock);
        m_state->released = true;
    }
    m_state->changed.notify_all();
}

std::string sse_event(std::string_view name, const nlohmann::json& data) {
    return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

std::string sse_data(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

std::vector<std::string> anthropic_text_stream(const std::vector<std::string>& pieces, std::uint64_t input_tokens,
                                               std::uint64_t output_tokens, std::string_view model) {
    using nlohmann::json;
    std::vector<std::string> events;
    events.push_back(sse_event("message_start", json{{"type", "message_start"},
                                                     {"message", {{"id", "msg_fake"},
                                                                  {"type", "message"},
                                                                  {"role", "assistant"},
                                                                  {"content", json::array()},
                                                                  {"model", model},
                                                                  {"stop_reason", nullptr},
                                                                  {"stop_sequence", nullptr},
                                                                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}}));
    events.push_back(sse_event("content_block_start",
                               json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    events.push_back(sse_event("ping", json{{"type", "ping"}}));
    for (const std::string& piece : pieces)
        events.push_back(sse_event("content_block_delta",
                                   json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    events.push_back(sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}}));
    events.push_back(sse_event("message_delta", json{{"type", "message_delta"},
                                                     {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                                     {"usage", {{"output_tokens", output_tokens}}}}));
    events.push_back(sse_event("message_stop", json{{"type", "message_stop"}}));
    return events;
}

std::string anthropic_error_event(std::string_view type, std::string_view message) {
    return sse_event("error", nlohmann::json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

std::vector<std::string> openai_text_stream(const std::vector<std::string>& pieces, std::uint64_t prompt_tokens,
                                            std::uint64_t completion_tokens, std::string_view model) {
    using nlohmann::json;
    auto chunk = [&](json delta, json finish) {
        return json{{"id", "chatcmpl-fake"},
                    {"object", "chat.completion.chunk"},
                    {"created", 1773576000},
                    {"model", model},
                    {"choices", json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})},
                    {"usage", nullptr}};
    };
    std::vector<std::string> events;
    events.push_back(sse_data(chunk(json{{"role", "assistant"}, {"content", ""}}, nullptr).dump()));
    for (const std::string& piece : pieces) events.push_back(sse_data(chunk(json{{"content", piece}}, nullptr).dump()));
    events.push_back(sse_data(chunk(json::object(), "stop").dump()));
    events.push_back(sse_data(json{{"id", "chatcmpl-fake"},
                                   {"object", "chat.completion.chunk"},
                                   {"created", 1773576000},
                                   {"model", model},
                                   {"choices", json::array()},
                                   {"usage",
                                    {{"prompt_tokens", prompt_tokens},
                                     {"completion_tokens", completion_tokens},
                                     {"total_tokens", prompt_tokens + completion_tokens}}}}
                              .dump()));
    events.push_back(sse_data("[DONE]"));
    return events;
}

std::vector<std::string> anthropic_tool_stream(const std::string& text, const std::vector<ScriptedToolCall>& calls) {
    using nlohmann::json;
    std::vector<std::string> events;
    events.push_back(sse_event("message_start", json{{"type", "message_start"},
                                                     {"message", {{"id", "msg_tools"}, {"type", "message"}, {"role", "assistant"},
                                                                  {"content", json::array()}, {"model", "claude-sonnet-5-5"},
                                                                  {"usage", {{"input_tokens", 100}, {"output_tokens", 1}}}}}}));
    int index = 0;
    if (!text.empty()) {
        events.push_back(sse_event("content_block_start",
                                   json{{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
        events.push_back(sse_event("content_block_delta",
                                   json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}}));
        events.push_back(sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    }
    for (const ScriptedToolCall& call : calls) {
        events.push_back(sse_event("content_block_start",
                                   json{{"type", "content_block_start"},
                                        {"index", index},
                                        {"content_block", {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", json::object()}}}}));
        for (const std::string& piece : call.input_pieces)
            events.push_back(sse_event("content_block_delta", json{{"type", "content_block_delta"},
                                                                   {"index", index},
                                                                   {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
        events.push_back(sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    }
    events.push_back(sse_event("message_delta", json{{"type", "message_delta"},
                                                     {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                                                     {"usage", {{"output_tokens", 40}}}}));
    events.push_back(sse_event("message_stop", json{{"type", "message_stop"}}));
    return events;
}

std::vector<std::string> openai_tool_stream(const std::string& text, const std::vector<ScriptedToolCall>& calls) {
    using nlohmann::json;
    auto chunk = [](json delta, json finish) {
        return sse_data(json{{"id", "chatcmpl-tools"},
                             {"object", "chat.completion.chunk"},
                             {"model", "gpt-4o"},
                             {"choices", json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}}
                            .dump());
    };
    std::vector<std::string> events;
    events.push_back(chunk(json{{"role", "assistant"}, {"content", nullptr}}, nullptr));
    if (!text.empty()) events.push_back(chunk(json{{"content", text}}, nullptr));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ScriptedToolCall& call = calls[i];
        json first{{"index", i}, {"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", ""}}}};
        events.push_back(chunk(json{{"tool_calls", json::array({first})}}, nullptr));
        for (const std::string& piece : call.input_pieces)
            events.push_back(chunk(json{{"tool_calls", json::array({json{{"index", i}, {"function", {{"arguments", piece}}}}})}}, nullptr));
    }
    events.push_back(chunk(json::object(), "tool_calls"));
    events.push_back(sse_data(json{{"id", "chatcmpl-tools"}, {"object", "chat.completion.chunk"}, {"model", "gpt-4o"}, {"choices", json::array()},
                                   {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 40}, {"total_tokens", 140}}}}
                                  .dump()));
    events.push_back(sse_data("[DONE]"));
    return events;
}

std::vector<std::string> rechunk(const std::vector<std::string>& chunks, std::size_t size) {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size(); at += size) out.push_back(all.substr(at, size));
    return out;
}

}  // namespace qir::test
