#include "engines/hosted/ollama.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/limited_run.hpp"
#include "core/locked.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engines/hosted/http_stream.hpp"
#include "shell/http_exchange.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <curl/curl.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace qir::ollama {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> PROGRAM_LOCATIONS{"/usr/local/bin/ollama", "/usr/bin/ollama", "/opt/homebrew/bin/ollama"};
constexpr const char* REQUEST_FAILED = "Ollama request failed: {}";
constexpr const char* UNREADABLE = "Failed to parse Ollama response: {}";
constexpr double CHAT_ONCE_TEMPERATURE = 0.1;
constexpr int CHAT_ONCE_TOKENS = 300;
// The unreadable entries of a model list named in the log; the rest are counted.
constexpr std::size_t UNREADABLE_NAMED = 10;

struct CurlCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

// The body is never needed: any reply at all is the answer, so the first byte of it ends the
// transfer (an endless body costs nothing).
std::size_t stop_at_body(char*, std::size_t, std::size_t, void*) { return 0; }

std::string dump(const ordered_json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- the capability cache ----

// Model name -> its capabilities; only grows, for the life of the process.
Locked<std::map<std::string, std::vector<std::string>>>& capability_cache() {
    static auto* cache = new Locked<std::map<std::string, std::vector<std::string>>>();  // never destroyed: lookups may run at exit
    return *cache;
}

// A reply cut at its body limit is a failure: its start is no answer.
Result<shell::http_exchange::Response> whole(Result<shell::http_exchange::Response> reply, std::size_t limit) {
    if (reply && reply->cut) return fail(fmt::format(fmt::runtime(shell::http_exchange::TOO_LARGE), text::size_text(limit)));
    return reply;
}

// The lookup of one model's details. All lookups of one list share the list's limit.
shell::http_exchange::Request show_request(const std::string& base_url, const std::string& model) {
    shell::http_exchange::Request request;
    request.method = "POST";
    request.url = base_url + "/api/show";
    request.json_body = dump(ordered_json{{"model", model}});
    request.time_limit = LIST_LIMIT;
    request.body_limit = SHOW_BODY_LIMIT;
    return request;
}

// The text capabilities of a "/api/show" reply, in order; a non-empty list is kept in the cache.
std::vector<std::string> learn_capabilities(const std::string& model, const Result<shell::http_exchange::Response>& reply) {
    if (!reply || reply->cut) return {};
    json value = json_depth::parse(reply->body);
    std::vector<std::string> capabilities;
    if (value.is_object())
        if (auto listed = value.find("capabilities"); listed != value.end() && listed->is_array())
            for (const json& item : *listed)
                if (item.is_string()) capabilities.push_back(item.get<std::string>());
    if (!capabilities.empty()) (*capability_cache().lock())[model] = capabilities;
    return capabilities;
}

// ---- reading records ----

using json_member::Record;

// The entries of a "/api/tags" reply, each a record of its own.
bool is_list_entry(std::span<const json_strict::Level> open) {
    return open.size() == 3 && open[0].object && open[0].key == "models" && !open[1].object && open[2].object;
}

bool is_top_record(std::span<const json_strict::Level> open) { return open.size() == 1 && open[0].object; }

// A reply read as any JSON value.
bool no_records(std::span<const json_strict::Level>) { return false; }

// The "error" member of a server's reply, as text, cut to a length a message can show.
std::optional<std::string> error_text(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto error = value.find("error");
    if (error == value.end() || error->is_null()) return std::nullopt;
    std::string text = error->is_string() ? error->get<std::string>() : error->dump(-1, ' ', false, json::error_handler_t::replace);
    return unicode::lossy_utf8(unicode::first_chars(text, 500));
}

// The records of a chat stream line: the line, its message, each tool call and its function;
// a call's arguments are any value, passed on as they came.
bool is_chunk_record(std::span<const json_strict::Level> open) {
    auto key_at = [&](std::size_t i) -> const std::string& { return open[i].key; };
    switch (open.size()) {
        case 1: return open[0].object;
        case 2: return key_at(0) == "message" && open[1].object;
        case 4: return key_at(0) == "message" && key_at(1) == "tool_calls" && !open[2].object && open[3].object;
        case 5: return key_at(0) == "message" && key_at(1) == "tool_calls" && !open[2].object && key_at(3) == "function" && open[4].object;
        default: return false;
    }
}

Result<OllamaStreamMessage> read_message(const json& value) {
    Record fields = TRY(Record::of(value, "message"));
    OllamaStreamMessage message;
    message.role = TRY(fields.optional_text("role"));
    message.content = TRY(fields.optional_text("content"));
    message.thinking = TRY(fields.optional_text("thinking"));
    if (const json* calls = fields.optional("tool_calls")) {
        if (!calls->is_array()) return fields.wrong("tool_calls", *calls, "a sequence");
        for (std::size_t i = 0; i < calls->size(); ++i) {
            Record call = TRY(Record::of((*calls)[i], fmt::format("message.tool_calls[{}]", i)));
            Record function = TRY(Record::of(*TRY(call.required("function")), call.name("function")));
            OllamaToolFunction out;
            out.name = TRY(function.text("name"));
            out.arguments = *TRY(function.required("arguments"));
            message.tool_calls.push_back(std::move(out));
        }
    }
    return message;
}

}  // namespace

std::string selected_model(shell::App& app) {
    std::string model = settings::get_string(app, "ollama_model").value_or("");
    if (unicode::trim_white_space(model).empty()) return std::string(DEFAULT_MODEL);
    return model;
}

std::string find_binary() {
    for (std::string_view location : PROGRAM_LOCATIONS) {
        std::error_code ec;
        if (std::filesystem::exists(location, ec)) return std::string(location);
    }
    return "ollama";
}

bool is_installed() {
    if (find_binary() != "ollama") return true;
    auto which = limited_run::run_with_limit({.program = "which", .args = {"ollama"}}, limited_run::PROBE_LIMIT);
    return which && which->success;
}

bool is_running() { return is_running_at(std::string(BASE_URL)); }

bool is_running_at(const std::string& base_url) { return answers(base_url + "/api/tags", REACH_LIMIT); }

bool answers(const std::string& url, std::chrono::milliseconds limit) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) return false;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");  // the loopback server, never a proxy
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, stop_at_body);
    CURLcode done = curl_easy_perform(handle.get());
    if (done != CURLE_OK && done != CURLE_WRITE_ERROR) return false;
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return status > 0;
}

// ---- models ----

ordered_json model_json(const OllamaModelInfo& model) {
    ordered_json out;
    out["name"] = model.name;
    out["size"] = model.size;
    out["modified_at"] = model.modified_at;
    out["capabilities"] = model.capabilities;
    return out;
}

ordered_json models_json(const std::vector<OllamaModelInfo>& models) {
    ordered_json out = ordered_json::array();
    for (const OllamaModelInfo& model : models) out.push_back(model_json(model));
    return out;
}

std::vector<OllamaModelInfo> list_models() { return list_models_at(std::string(BASE_URL)); }

std::vector<OllamaModelInfo> list_models_at(const std::string& base_url) {
    shell::http_exchange::Request request;
    request.url = base_url + "/api/tags";
    request.time_limit = LIST_LIMIT;
    request.body_limit = LIST_BODY_LIMIT;
    auto reply = whole(shell::http_exchange::send(request), LIST_BODY_LIMIT);
    if (!reply) {
        log::warn(LOG_TARGET, "[ollama] the model list could not be fetched: {}", reply.error());
        return {};
    }
    auto listed = read_list_response(reply->body);
    if (!listed) {
        log::warn(LOG_TARGET, "[ollama] the model list cannot be read: {}", listed.error());
        return {};
    }
    for (std::size_t i = 0; i < listed->unreadable.size() && i < UNREADABLE_NAMED; ++i)
        log::warn(LOG_TARGET, "[ollama] an entry of the model list cannot be read and is left out: {}", listed->unreadable[i]);
    if (listed->unreadable.size() > UNREADABLE_NAMED)
        log::warn(LOG_TARGET, "[ollama] {} more entries of the model list cannot be read", listed->unreadable.size() - UNREADABLE_NAMED);

    std::vector<OllamaModelInfo> models;
    for (OllamaListModel& entry : listed->models) models.push_back(OllamaModelInfo{std::move(entry.name), entry.size, std::move(entry.modified_at), {}});
    // Known models from the cache; the others asked about side by side, a bounded number of them.
    std::map<std::string, std::vector<std::string>> learned;
    std::vector<std::string> asked;
    {
        auto cache = capability_cache().lock();
        for (const OllamaModelInfo& model : models) {
            if (learned.contains(model.name)) continue;
            if (auto found = cache->find(model.name); found != cache->end()) learned.emplace(model.name, found->second);
            else if (asked.size() < LOOKUPS_PER_LIST && std::ranges::find(asked, model.name) == asked.end()) asked.push_back(model.name);
        }
    }
    std::vector<shell::http_exchange::Request> lookups;
    for (const std::string& name : asked) lookups.push_back(show_request(base_url, name));
    auto replies = shell::http_exchange::send_all(lookups, LOOKUPS_AT_ONCE);
    for (std::size_t i = 0; i < asked.size(); ++i) learned[asked[i]] = learn_capabilities(asked[i], replies[i]);
    for (OllamaModelInfo& model : models)
        if (auto found = learned.find(model.name); found != learned.end()) model.capabilities = found->second;
    return models;
}

std::vector<std::string> model_capabilities(const std::string& base_url, const std::string& model) {
    {
        auto cache = capability_cache().lock();
        if (auto found = cache->find(model); found != cache->end()) return found->second;
    }
    return learn_capabilities(model, shell::http_exchange::send(show_request(base_url, model)));
}

// ---- one-shot requests ----

Result<std::string> generate(const std::string& model, const std::string& prompt, std::stop_token stop) {
    return generate_at(std::string(BASE_URL), model, prompt, stop);
}

Result<std::string> generate_at(const std::string& base_url, const std::string& model, const std::string& prompt,
                                std::stop_token stop, const GenerateOptions& options) {
    http_stream::Request request;
    request.url = base_url + "/api/generate";
    request.headers = {"Content-Type: application/json"};
    ordered_json fields{{"model", model}, {"prompt", prompt}, {"stream", false}};
    if (options.temperature || options.num_predict) {
        ordered_json sampling = ordered_json::object();
        if (options.temperature) sampling["temperature"] = *options.temperature;
        if (options.num_predict) sampling["num_predict"] = *options.num_predict;
        fields["options"] = std::move(sampling);
    }
    request.body = dump(fields);
    request.idle_limit = options.limit;
    request.total_limit = options.limit;
    std::string body;
    bool too_large = false;
    auto sent = http_stream::post(request, stop, [&](std::string_view chunk) {
        if (body.size() + chunk.size() > ONE_SHOT_BODY_LIMIT) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    });
    if (!sent) return fail(fmt::format(REQUEST_FAILED, sent.error().message));
    if (too_large)
        return fail(fmt::format(REQUEST_FAILED, fmt::format(fmt::runtime(shell::http_exchange::TOO_LARGE), text::size_text(ONE_SHOT_BODY_LIMIT))));
    // Any reply is read as a generation reply, whatever its status.
    if (sent->status < 200 || sent->status > 299) body = std::move(sent->error_body);
    auto reply = read_generate_response(body);
    if (!reply) return fail(fmt::format(UNREADABLE, reply.error()));
    return std::string(unicode::trim_white_space(reply->response.value_or("")));
}

Result<std::string> chat_once(const std::string& model, const std::string& system, const std::string& user,
                              const std::vector<std::string>& images) {
    return chat_once_at(std::string(BASE_URL), model, system, user, images);
}

Result<std::string> chat_once_at(const std::string& base_url, const std::string& model, const std::string& system,
                                 const std::string& user, const std::vector<std::string>& images) {
    ordered_json user_message{{"role", "user"}, {"content", user}};
    if (!images.empty()) user_message["images"] = images;
    ordered_json body{{"model", model},
                      {"messages", ordered_json::array({ordered_json{{"role", "system"}, {"content", system}}, std::move(user_message)})},
                      {"stream", false},
                      {"options", ordered_json{{"temperature", CHAT_ONCE_TEMPERATURE}, {"num_predict", CHAT_ONCE_TOKENS}}}};
    shell::http_exchange::Request request;
    request.method = "POST";
    request.url = base_url + "/api/chat";
    request.json_body = dump(body);
    request.time_limit = CHAT_ONCE_LIMIT;
    request.body_limit = ONE_SHOT_BODY_LIMIT;
    auto reply = whole(shell::http_exchange::send(request), ONE_SHOT_BODY_LIMIT);
    if (!reply) return fail(fmt::format(fmt::runtime(CHAT_ONCE_FAILED), reply.error()));

    auto value = json_member::parse_strict(reply->body, no_records);
    // Its callers read "{}" as an empty analysis, so a refusal must not look like one.
    if (!reply->success()) {
        std::string text = shell::http_exchange::status_text(reply->status);
        if (value)
            if (auto said = error_text(*value)) text = *said;
        return fail(fmt::format(fmt::runtime(SERVER_ERROR), text));
    }
    if (!value) return fail(fmt::format(fmt::runtime(CHAT_ONCE_UNREADABLE), value.error()));
    if (auto said = error_text(*value)) return fail(fmt::format(fmt::runtime(SERVER_ERROR), *said));
    if (value->is_object())
        if (auto message = value->find("message"); message != value->end() && message->is_object())
            if (auto content = message->find("content"); content != message->end() && content->is_string()) return content->get<std::string>();
    return std::string("{}");
}

// ---- records ----

Result<OllamaList> read_list_response(std::string_view body) {
    json value = TRY(json_member::parse_strict(body, is_top_record));
    Record reply = TRY(Record::of(value));
    const json* models = TRY(reply.array("models"));
    // An entry that lists a member twice is unreadable like one that lacks a member.
    std::map<std::size_t, std::string> repeated;
    json_strict::each_repeat(body, is_list_entry, [&](std::span<const json_strict::Level> at, const std::string& name) {
        repeated.emplace(at[1].index, name);
    });
    OllamaList out;
    for (std::size_t i = 0; i < models->size(); ++i) {
        const json& item = (*models)[i];
        std::string path = fmt::format("models[{}]", i);
        Result<OllamaListModel> entry = [&]() -> Result<OllamaListModel> {
            if (auto twice = repeated.find(i); twice != repeated.end()) return fail(fmt::format("duplicate field `{}.{}`", path, twice->second));
            Record fields = TRY(Record::of(item, path));
            OllamaListModel model;
            model.name = TRY(fields.text("name"));
            model.size = TRY(fields.unsigned_number("size"));
            model.modified_at = TRY(fields.text("modified_at"));
            return model;
        }();
        if (entry) {
            out.models.push_back(std::move(*entry));
            continue;
        }
        std::optional<std::string> name = json_member::text(item, "name");
        out.unreadable.push_back(name ? fmt::format("\"{}\" ({})", unicode::lossy_utf8(unicode::first_chars(*name, 200)), entry.error()) : entry.error());
    }
    return out;
}

Result<OllamaGenerateResponse> read_generate_response(std::string_view body) {
    json value = TRY(json_member::parse_strict(body, is_top_record));
    Record reply = TRY(Record::of(value));
    OllamaGenerateResponse out;
    out.response = TRY(reply.optional_text("response"));
    out.done = TRY(reply.boolean("done"));
    return out;
}

Result<OllamaStreamChunk> read_stream_chunk(std::string_view line) {
    json value = TRY(json_member::parse_strict(line, is_chunk_record));
    Record chunk = TRY(Record::of(value));
    OllamaStreamChunk out;
    if ((out.error = error_text(value))) return out;
    if (const json* message = chunk.optional("message")) out.message = TRY(read_message(*message));
    out.done = TRY(chunk.boolean("done"));
    return out;
}

}  // namespace qir::ollama
