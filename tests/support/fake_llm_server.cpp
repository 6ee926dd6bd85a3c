#include "support/fake_llm_server.hpp"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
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
    std::map<std::string, std::deque<ScriptedReply>> path_replies;
    std::vector<RecordedRequest> requests;
    bool holding = false;
    bool released = false;
    bool closing = false;
    std::size_t closed_by_client = 0;

    // The stand-in Ollama server.
    bool ollama = false;
    std::vector<OllamaModel> models;
    std::map<std::string, std::string> pull_failures;

    // The answer of the stand-in Ollama server to one request, when it has its own; the lock is held.
    std::optional<ScriptedReply> ollama_reply(const std::string& method, const std::string& path, const std::string& body);

    // The Anthropic model list.
    bool anthropic_models = false;
    std::vector<nlohmann::json> model_infos;
    std::size_t page_size = 0;
    std::string key;
    std::optional<ScriptedReply> models_reply(const httplib::Request& req);
};

namespace {

using nlohmann::json;

constexpr const char* NDJSON = "application/x-ndjson";
constexpr auto CLOSE_CHECK = std::chrono::milliseconds(20);
constexpr auto TRICKLE_PACE = std::chrono::milliseconds(5);

ScriptedReply json_reply(int status, const json& body) { return ScriptedReply{status, "application/json", {body.dump()}, false, {}}; }

const OllamaModel* find_model(const std::vector<OllamaModel>& models, const std::string& name) {
    for (const OllamaModel& model : models)
        if (model.name == name || model.name == name + ":latest") return &model;
    return nullptr;
}

std::string requested_model(const std::string& body) {
    json request = json::parse(body, nullptr, false);
    if (!request.is_object()) return "";
    for (const char* key : {"model", "name"})
        if (auto it = request.find(key); it != request.end() && it->is_string()) return it->get<std::string>();
    return "";
}

json not_found(const std::string& model) { return json{{"error", "model \"" + model + "\" not found, try pulling it first"}}; }

}  // namespace

std::optional<ScriptedReply> FakeLlmServer::State::ollama_reply(const std::string& method, const std::string& path, const std::string& body) {
    if (!ollama) return std::nullopt;
    if (method == "GET" && path == "/api/tags") {
        json listed = json::array();
        for (const OllamaModel& model : models)
            listed.push_back(json{{"name", model.name},
                                  {"model", model.name},
                                  {"modified_at", model.modified_at},
                                  {"size", model.size},
                                  {"digest", "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72"},
                                  {"details", {{"format", "gguf"}, {"family", "qwen3"}, {"parameter_size", "9B"}, {"quantization_level", "Q4_K_M"}}}});
        return json_reply(200, json{{"models", listed}});
    }
    if (method == "POST" && path == "/api/show") {
        std::string name = requested_model(body);
        const OllamaModel* model = find_model(models, name);
        if (!model) return json_reply(404, json{{"error", "model '" + name + "' not found"}});
        json shown{{"modelfile", "FROM " + model->name}, {"details", {{"format", "gguf"}, {"family", "qwen3"}}}, {"modified_at", model->modified_at}};
        if (model->show_capabilities) shown["capabilities"] = model->capabilities;
        return json_reply(200, shown);
    }
    if (method == "POST" && path == "/api/pull") {
        std::string name = requested_model(body);
        ScriptedReply reply{200, NDJSON, {json{{"status", "pulling manifest"}}.dump() + "\n"}, false, {}};
        if (auto refused = pull_failures.find(name); refused != pull_failures.end()) {
            reply.chunks.push_back(json{{"error", refused->second}}.dump() + "\n");
            return reply;
        }
        const std::uint64_t total = 2'000'000'000;
        const std::string digest = "sha256:6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa";
        for (std::uint64_t done : {std::uint64_t{0}, total / 4, total / 2, total})
            reply.chunks.push_back(json{{"status", "pulling " + digest.substr(7, 12)}, {"digest", digest}, {"total", total}, {"completed", done}}.dump() + "\n");
        for (const char* status : {"verifying sha256 digest", "writing manifest", "success"}) reply.chunks.push_back(json{{"status", status}}.dump() + "\n");
        if (!find_model(models, name)) models.push_back(OllamaModel{name.find(':') == std::string::npos ? name + ":latest" : name});
        return reply;
    }
    if (method == "POST" && (path == "/api/chat" || path == "/api/generate")) {
        std::string name = requested_model(body);
        if (!find_model(models, name)) return json_reply(404, not_found(name));
    }
    return std::nullopt;
}

std::optional<ScriptedReply> FakeLlmServer::State::models_reply(const httplib::Request& req) {
    if (!anthropic_models || req.method != "GET" || req.path != "/v1/models") return std::nullopt;
    // The key as a header of its own or as a bearer token (newer SDKs send the latter).
    if (req.get_header_value("x-api-key") != key && req.get_header_value("authorization") != "Bearer " + key)
        return json_reply(401, json{{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}});
    std::size_t limit = 20;
    if (req.has_param("limit")) limit = std::stoul(req.get_param_value("limit"));
    std::size_t start = 0;
    if (req.has_param("after_id")) {
        std::string after = req.get_param_value("after_id");
        while (start < model_infos.size() && model_infos[start]["id"] != after) ++start;
        ++start;
    }
    json data = json::array();
    for (std::size_t i = start; i < model_infos.size() && data.size() < std::min(limit, page_size); ++i) data.push_back(model_infos[i]);
    bool more = start + data.size() < model_infos.size();
    json page{{"data", data},
              {"has_more", more},
              {"first_id", data.empty() ? json(nullptr) : data.front()["id"]},
              {"last_id", data.empty() ? json(nullptr) : data.back()["id"]}};
    return json_reply(200, page);
}

FakeLlmServer::FakeLlmServer() : FakeLlmServer(0) {}

FakeLlmServer::FakeLlmServer(int port, std::size_t workers) : m_state(std::make_shared<State>()) {
    auto state = m_state;
    auto handle = [state](const httplib::Request& req, httplib::Response& res) {
        std::optional<ScriptedReply> reply;
        {
            std::lock_guard guard(state->lock);
            RecordedRequest recorded{req.method, req.path, {}, req.body, req.target};
            for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
            state->requests.push_back(std::move(recorded));
            if (auto own = state->path_replies.find(req.path); own != state->path_replies.end() && !own->second.empty()) {
                reply = std::move(own->second.front());
                own->second.pop_front();
            } else if (auto answered = state->ollama_reply(req.method, req.path, req.body)) {
                reply = std::move(answered);
            } else if (auto listed = state->models_reply(req)) {
                reply = std::move(listed);
            } else if (!state->replies.empty()) {
                reply = std::move(state->replies.front());
                state->replies.pop_front();
            }
        }
        if (!reply) {
            res.status = 500;
            res.set_content(R"({"error":{"type":"test","message":"no scripted reply"}})", "application/json");
            return;
        }
        if (reply->hold_reply) {
            std::unique_lock guard(state->lock);
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait(guard, [&] { return state->released || state->closing; });
            state->holding = false;
        }
        res.status = reply->status;
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply->chunks));
        auto next = std::make_shared<std::size_t>(0);
        bool hold = reply->hold;
        std::string trickle = std::move(reply->trickle);
        res.set_chunked_content_provider(reply->content_type, [state, chunks, next, hold, trickle](std::size_t, httplib::DataSink& sink) {
            auto client_closed = [&] {
                std::lock_guard guard(state->lock);
                ++state->closed_by_client;
                state->changed.notify_all();
                return false;
            };
            if (*next < chunks->size()) {
                const std::string& chunk = (*chunks)[(*next)++];
                return sink.write(chunk.data(), chunk.size()) || client_closed();
            }
            if (!trickle.empty()) {
                std::unique_lock guard(state->lock);
                while (!state->closing) {
                    guard.unlock();
                    if (!sink.write(trickle.data(), trickle.size())) return client_closed();
                    guard.lock();
                    state->changed.wait_for(guard, TRICKLE_PACE, [&] { return state->closing; });
                }
            }
            if (hold) {
                std::unique_lock guard(state->lock);
                state->holding = true;
                state->changed.notify_all();
                // The client's close is looked for now and then: a stopped turn closes it.
                while (!state->released && !state->closing) {
                    if (state->changed.wait_for(guard, CLOSE_CHECK, [&] { return state->released || state->closing; })) break;
                    guard.unlock();
                    bool open = sink.is_writable();
                    guard.lock();
                    if (!open) {
                        state->holding = false;
                        ++state->closed_by_client;
                        state->changed.notify_all();
                        return false;
                    }
                }
                state->holding = false;
            }
            sink.done();
            return true;
        });
    };
    if (workers > 0) state->server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // GETs are served alike, for the other loopback peers that play a download server.
    state->server.Post(".*", handle);
    state->server.Get(".*", handle);
    if (port == 0) {
        state->port = state->server.bind_to_any_port("127.0.0.1");
    } else if (state->server.bind_to_port("127.0.0.1", port)) {
        state->port = port;
    }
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

void FakeLlmServer::push_for(std::string path, ScriptedReply reply) {
    std::lock_guard guard(m_state->lock);
    m_state->path_replies[std::move(path)].push_back(std::move(reply));
}

bool FakeLlmServer::wait_until_client_closed(std::chrono::milliseconds limit) {
    std::unique_lock guard(m_state->lock);
    return m_state->changed.wait_for(guard, limit, [&] { return m_state->closed_by_client > 0; });
}

std::size_t FakeLlmServer::closed_by_client() const {
    std::lock_guard guard(m_state->lock);
    return m_state->closed_by_client;
}

void FakeLlmServer::serve_ollama(std::vector<OllamaModel> models) {
    std::lock_guard guard(m_state->lock);
    m_state->ollama = true;
    m_state->models = std::move(models);
}

std::size_t FakeLlmServer::show_count(const std::string& model) const {
    std::lock_guard guard(m_state->lock);
    std::size_t n = 0;
    for (const RecordedRequest& request : m_state->requests) n += request.path == "/api/show" && requested_model(request.body) == model;
    return n;
}

void FakeLlmServer::fail_pull(const std::string& model, std::string error) {
    std::lock_guard guard(m_state->lock);
    m_state->pull_failures[model] = std::move(error);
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

void FakeLlmServer::serve_anthropic_models(std::vector<nlohmann::json> models, std::size_t page_size, std::string key) {
    std::lock_guard guard(m_state->lock);
    m_state->anthropic_models = true;
    m_state->model_infos = std::move(models);
    m_state->page_size = page_size;
    m_state->key = std::move(key);
}

nlohmann::json anthropic_model_info(std::string_view id, std::string_view display_name, std::string_view created_at) {
    return json{{"type", "model"}, {"id", id}, {"display_name", display_name}, {"created_at", created_at}};
}

std::vector<std::string> ollama_chat_lines(const std::vector<OllamaLine>& lines, std::string_view model) {
    std::vector<std::string> out;
    std::uint64_t at = 0;
    auto stamp = [&] { return "2026-03-15T10:00:" + std::to_string(10 + (at++ % 50)) + ".000000000Z"; };
    for (const OllamaLine& line : lines) {
        json message{{"role", "assistant"}, {"content", line.content}};
        if (!line.thinking.empty()) message["thinking"] = line.thinking;
        if (!line.tool_calls.empty()) {
            json calls = json::array();
            for (std::size_t i = 0; i < line.tool_calls.size(); ++i)
                calls.push_back(json{{"function", {{"index", i}, {"name", line.tool_calls[i].first}, {"arguments", line.tool_calls[i].second}}}});
            message["tool_calls"] = std::move(calls);
        }
        out.push_back(json{{"model", model}, {"created_at", stamp()}, {"message", std::move(message)}, {"done", false}}.dump() + "\n");
    }
    out.push_back(json{{"model", model},
                       {"created_at", stamp()},
                       {"message", {{"role", "assistant"}, {"content", ""}}},
                       {"done_reason", "stop"},
                       {"done", true},
                       {"total_duration", 4883583458},
                       {"load_duration", 1334875},
                       {"prompt_eval_count", 26},
                       {"prompt_eval_duration", 342546000},
                       {"eval_count", 282},
                       {"eval_duration", 4535599000}}
                      .dump() +
                  "\n");
    return out;
}

std::vector<std::string> rechunk(const std::vector<std::string>& chunks, std::size_t size) {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size(); at += size) out.push_back(all.substr(at, size));
    return out;
}

}  // namespace qir::test
