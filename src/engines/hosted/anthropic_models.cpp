#include "engines/hosted/anthropic_models.hpp"

#include "core/json_member.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "core/util.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "shell/http_exchange.hpp"
#include "shell/ipc.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::anthropic_models {
namespace {

using json_member::Record;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
constexpr std::string_view PAGE_SIZE = "1000";
constexpr std::size_t FINGERPRINT_DIGITS = 16;

// One page of the model list; keys not named are ignored, and only a model without an id
// makes the page unreadable.
struct ModelsPage {
    std::vector<AnthropicModelEntry> models;
    bool has_more = false;
    std::optional<std::string> last_id;
};

bool page_record(std::span<const json_strict::Level> open) {
    if (open.size() == 1) return open[0].object;
    return open.size() == 3 && open[0].key == "data" && !open[1].object && open[2].object;
}

Result<ModelsPage> read_page(std::string_view body) {
    json value = TRY(json_member::parse_strict(body, page_record));
    Record page = TRY(Record::of(value));
    ModelsPage out;
    if (const json* data = page.optional("data")) {
        if (!data->is_array()) return page.wrong("data", *data, "a sequence");
        for (std::size_t i = 0; i < data->size(); ++i) {
            Record model = TRY(Record::of((*data)[i], fmt::format("data[{}]", i)));
            std::string id = TRY(model.text("id"));
            std::string name = TRY(model.optional_text("display_name")).value_or("");
            std::string created = TRY(model.optional_text("created_at")).value_or("");
            if (unicode::trim_white_space(id).empty()) continue;
            if (name.empty()) name = id;
            out.models.push_back(AnthropicModelEntry{std::move(id), std::move(name), std::move(created)});
        }
    }
    if (const json* more = page.optional("has_more")) {
        if (!more->is_boolean()) return page.wrong("has_more", *more, "a boolean");
        out.has_more = more->get<bool>();
    }
    out.last_id = TRY(page.optional_text("last_id"));
    return out;
}

AnthropicModelList failed(std::optional<std::string> fingerprint, std::string error) {
    return AnthropicModelList{std::move(fingerprint), {}, std::move(error)};
}

}  // namespace

ordered_json to_json(const AnthropicModelList& list) {
    ordered_json out;
    out["keyFingerprint"] = list.key_fingerprint ? ordered_json(*list.key_fingerprint) : ordered_json(nullptr);
    ordered_json models = ordered_json::array();
    for (const AnthropicModelEntry& model : list.models) {
        ordered_json entry;
        entry["id"] = model.id;
        entry["displayName"] = model.display_name;
        entry["createdAt"] = model.created_at;
        models.push_back(std::move(entry));
    }
    out["models"] = std::move(models);
    out["error"] = list.error ? ordered_json(*list.error) : ordered_json(nullptr);
    return out;
}

std::string key_fingerprint(std::string_view key) { return util::sha256_hex(key).substr(0, FINGERPRINT_DIGITS); }

AnthropicModelList list_models_at(const std::string& models_url, const std::optional<std::string>& key) {
    if (!key || key->empty()) return failed(std::nullopt, std::string(NO_KEY));
    std::string fingerprint = key_fingerprint(*key);
    AnthropicModelList out{fingerprint, {}, std::nullopt};
    std::optional<std::string> after;
    for (std::size_t page = 0; page < MAX_PAGES; ++page) {
        shell::http_exchange::Request request;
        request.url = fmt::format("{}?limit={}", models_url, PAGE_SIZE);
        if (after) request.url += "&after_id=" + url::percent_encode(*after);
        request.headers = {{"x-api-key", *key}, {"anthropic-version", std::string(ANTHROPIC_VERSION)}};
        request.time_limit = PAGE_LIMIT;
        // The key rides in a header of its own, which a redirect elsewhere would carry along.
        request.follow_redirects = false;
        auto reply = shell::http_exchange::send(request);
        if (!reply) return failed(fingerprint, fmt::format(fmt::runtime(UNREACHABLE), reply.error()));
        if (reply->status == 401 || reply->status == 403) return failed(fingerprint, std::string(KEY_REJECTED));
        if (!reply->success()) return failed(fingerprint, fmt::format(fmt::runtime(HTTP_STATUS), reply->status));
        auto read = read_page(reply->body);
        if (!read) return failed(fingerprint, fmt::format(fmt::runtime(UNEXPECTED_PAGE), read.error()));
        for (AnthropicModelEntry& model : read->models) out.models.push_back(std::move(model));
        if (!read->has_more || !read->last_id) break;
        after = std::move(read->last_id);
    }
    return out;
}

AnthropicModelList list_anthropic_models(shell::App& app) {
    auto key = cloud_llm::provider_api_key("anthropic");
    if (!key || key->empty()) return failed(std::nullopt, std::string(NO_KEY));
    auto endpoint = cloud_llm::provider_endpoint(app, "anthropic");
    if (!endpoint) return failed(key_fingerprint(*key), fmt::format(fmt::runtime(CLIENT_FAILED), endpoint.error()));
    // The provider's address in front of the list's own path.
    auto models_url = url::resolve(*endpoint, "/v1/models");
    if (!models_url) return failed(key_fingerprint(*key), fmt::format(fmt::runtime(CLIENT_FAILED), models_url.error()));
    return list_models_at(*models_url, key);
}

Result<ordered_json> anthropic_list_models(shell::App& app, const shell::Args&) { return to_json(list_anthropic_models(app)); }

}  // namespace qir::anthropic_models
