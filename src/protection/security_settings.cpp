// Protected settings: keys, built-in addresses, readers, validators, the classification of
// a change, its audit detail, and the plain-write guard.
#include "protection/security_settings.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "protection/fs_scope.hpp"
#include "protection/security_settings_internal.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/clients.hpp"
#include "storage/command_pins.hpp"
#include "storage/model_prices.hpp"
#include "storage/phone_keys.hpp"
#include "storage/settings.hpp"
#include "storage/workspace_list.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>

namespace qir::security_settings {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::security_settings";

constexpr std::string_view CLOUD_PREFIX = "cloud_", CLOUD_SUFFIX = "_base_url";
constexpr std::array<std::string_view, 4> FIXED_ADDRESS_KEYS = {"api_base_url", "fastapi_url", "admin_api_url", "deployer_url"};

constexpr std::string_view NOTE_PLAIN_WRITE = "plain write, no device-owner check";
constexpr std::string_view DEFAULT_DISPLAY = "(default)";
constexpr std::string_view NOT_AN_ADDRESS = "(not an address)";
constexpr std::size_t DISPLAY_MAX_CHARS = 200;

using nlohmann::json;

bool flag_on(std::optional<std::string_view> value, bool absent_means_on) {
    if (!value) return absent_means_on;
    return *value == "true";
}

// An optional leading "+" and decimal digits, without overflow; anything else reads as 0.
std::uint64_t read_minutes(std::optional<std::string_view> value) {
    return value ? qir::text::parse_unsigned(*value).value_or(0) : 0;
}

json parse_or_null(std::optional<std::string_view> text) {
    if (!text) return nullptr;
    auto parsed = json_depth::parse(*text);
    return parsed.is_discarded() ? json() : parsed;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> missing_from(const std::vector<std::string>& from, const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& item : from)
        if (!contains(in, item)) out.push_back(item);
    return out;
}

std::string bracketed(const std::vector<std::string>& items) { return "[" + qir::text::join(items, ", ") + "]"; }

}  // namespace

// ---- URLs ----

std::optional<UrlParts> parse_url(std::string_view text) {
    auto read = url::parse(text, url::Schemes::Any);
    if (!read) return std::nullopt;
    UrlParts parts;
    parts.scheme = std::move(read->scheme);
    parts.host = read->host.value_or("");
    parts.port = std::move(read->port);
    parts.path = read->path.value_or("");
    parts.user = read->user.value_or("");
    parts.has_password = read->password.has_value();
    return parts;
}

namespace {

// ---- classification by key ----

ChangeDirection classify_folders(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto old_list = parse_folder_list(old_value);
    auto new_list = parse_folder_list(new_value);
    if (!old_list || !new_list) return ChangeDirection::weaken;
    std::vector<std::string> old_keys, new_keys;
    for (const auto& folder : *old_list) old_keys.push_back(folder_key(folder));
    for (const auto& folder : *new_list) new_keys.push_back(folder_key(folder));
    if (!missing_from(new_keys, old_keys).empty()) return ChangeDirection::weaken;
    if (!missing_from(old_keys, new_keys).empty()) return ChangeDirection::strengthen;
    return ChangeDirection::unchanged;
}

ChangeDirection classify_lists(const std::vector<std::string>& old_items, const std::vector<std::string>& new_items) {
    if (!missing_from(new_items, old_items).empty()) return ChangeDirection::weaken;
    if (!missing_from(old_items, new_items).empty()) return ChangeDirection::strengthen;
    return ChangeDirection::unchanged;
}

ChangeDirection classify_phones(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto new_list = parse_phones(new_value);
    if (!new_list) return ChangeDirection::weaken;
    auto old_list = parse_phones(old_value);
    if (!old_list) return new_list->empty() ? ChangeDirection::strengthen : ChangeDirection::weaken;
    if (!phones_added(*old_list, *new_list).empty()) return ChangeDirection::weaken;
    if (!phones_removed(*old_list, *new_list).empty()) return ChangeDirection::strengthen;
    return ChangeDirection::unchanged;
}

ChangeDirection classify_document(std::optional<std::string_view> old_value, std::string_view new_value) {
    if (!redaction_rules_off(old_value, new_value).empty()) return ChangeDirection::weaken;
    if (!mcp_servers_on_or_changed(old_value, new_value).empty()) return ChangeDirection::weaken;
    if (!redaction_rules_off(new_value, old_value).empty()) return ChangeDirection::strengthen;
    if (!mcp_servers_off_or_changed(old_value, new_value).empty()) return ChangeDirection::strengthen;
    return ChangeDirection::unchanged;
}

bool cheaper(std::string_view old_model, std::string_view new_model) {
    auto old_price = tier_price(old_model);
    auto new_price = tier_price(new_model);
    if (!old_price || !new_price) return false;
    return new_price->first <= old_price->first && new_price->second <= old_price->second && *new_price != *old_price;
}

ChangeDirection classify_models(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto old_tiers = kestrum_lite_model_tiers(old_value);
    auto new_tiers = kestrum_lite_model_tiers(new_value);
    bool any_differs = false;
    for (auto tier : {&ModelTiers::heavy, &ModelTiers::standard}) {
        if (old_tiers.*tier == new_tiers.*tier) continue;
        any_differs = true;
        if (!cheaper(old_tiers.*tier, new_tiers.*tier)) return ChangeDirection::weaken;
    }
    return any_differs ? ChangeDirection::strengthen : ChangeDirection::unchanged;
}

ChangeDirection classify_pins(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto new_pins = command_pins::parse_pins(new_value);
    if (!new_pins) return ChangeDirection::weaken;
    auto old_pins = command_pins::parse_pins(old_value).value_or(command_pins::Pins{});
    for (const auto& [workspace, pin] : *new_pins) {
        if (command_pins::pin_differs(old_pins, workspace, pin)) return ChangeDirection::weaken;
    }
    for (const auto& entry : old_pins)
        if (!new_pins->contains(entry.first)) return ChangeDirection::strengthen;
    return ChangeDirection::unchanged;
}

ChangeDirection classify_address(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value) {
    if (old_value && *old_value == new_value) return ChangeDirection::unchanged;
    bool new_default = is_default_endpoint(key, new_value);
    if (is_default_endpoint(key, old_value) && new_default) return ChangeDirection::unchanged;
    return new_default ? ChangeDirection::strengthen : ChangeDirection::weaken;
}

// ---- audit details by key ----

std::string phone_written(const PinnedPhone& phone) {
    return phone_keys::key_fingerprint(phone.public_key).value_or("") + " " + phone.label;
}

std::string phones_detail(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto new_list = parse_phones(new_value);
    if (!new_list) return "unreadable phone list";
    auto old_list = parse_phones(old_value).value_or(std::vector<PinnedPhone>{});
    std::vector<std::string> trusted, removed, new_written;
    for (const auto& phone : phones_added(old_list, *new_list)) trusted.push_back(phone_written(phone));
    for (const auto& phone : *new_list) new_written.push_back(phone_written(phone));
    for (const auto& phone : old_list)
        if (!contains(new_written, phone_written(phone))) removed.push_back(phone_written(phone));
    return "phones trusted: " + bracketed(trusted) + " removed: " + bracketed(removed);
}

std::string folders_detail(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto old_list = parse_folder_list(old_value);
    auto new_list = parse_folder_list(new_value);
    if (!old_list || !new_list) return "unreadable folder list";
    std::vector<std::string> old_keys, new_keys, added, removed;
    for (const auto& folder : *old_list) old_keys.push_back(folder_key(folder));
    for (const auto& folder : *new_list) new_keys.push_back(folder_key(folder));
    for (const auto& folder : *new_list)
        if (!contains(old_keys, folder_key(folder))) added.push_back(folder);
    for (const auto& folder : *old_list)
        if (!contains(new_keys, folder_key(folder))) removed.push_back(folder);
    return "added: " + bracketed(added) + " removed: " + bracketed(removed);
}

std::string document_detail(ChangeDirection direction, std::optional<std::string_view> old_value, std::string_view new_value) {
    if (direction == ChangeDirection::weaken)
        return "redaction rules off: " + qir::text::join(redaction_rules_off(old_value, new_value), ", ") +
               "; MCP servers on or changed: " + bracketed(mcp_servers_on_or_changed(old_value, new_value));
    return "redaction rules on or unchanged; MCP servers off or changed: " +
           bracketed(mcp_servers_off_or_changed(old_value, new_value));
}

std::string pins_detail(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto new_pins = command_pins::parse_pins(new_value);
    if (!new_pins) return "unreadable command pins";
    auto old_pins = command_pins::parse_pins(old_value).value_or(command_pins::Pins{});
    std::vector<std::string> changed, removed;
    for (const auto& [workspace, pin] : *new_pins) {
        if (command_pins::pin_differs(old_pins, workspace, pin)) changed.push_back(workspace);
    }
    for (const auto& entry : old_pins)
        if (!new_pins->contains(entry.first)) removed.push_back(entry.first);
    return "command pins added or changed: " + bracketed(changed) + " removed: " + bracketed(removed);
}

}  // namespace

// ---- text helpers ----

namespace text {

std::optional<double> read_amount(std::string_view value) {
    auto trimmed_char = [](char c) { return c == '"' || c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!value.empty() && trimmed_char(value.front())) value.remove_prefix(1);
    while (!value.empty() && trimmed_char(value.back())) value.remove_suffix(1);
    return qir::text::parse_decimal(value);
}

}  // namespace text

namespace {
std::mutex GUARD_LOCK;
}  // namespace

GuardHold hold_guard() { return GuardHold(std::unique_lock(GUARD_LOCK)); }

std::optional<GuardHold> try_hold_guard() {
    std::unique_lock hold(GUARD_LOCK, std::try_to_lock);
    if (!hold.owns_lock()) return std::nullopt;
    return GuardHold(std::move(hold));
}

// ---- keys and addresses ----

std::optional<std::string_view> cloud_provider_of(std::string_view key) {
    if (key.size() <= CLOUD_PREFIX.size() + CLOUD_SUFFIX.size() || !key.starts_with(CLOUD_PREFIX) || !key.ends_with(CLOUD_SUFFIX))
        return std::nullopt;
    return key.substr(CLOUD_PREFIX.size(), key.size() - CLOUD_PREFIX.size() - CLOUD_SUFFIX.size());
}

bool is_protected_key(std::string_view key) {
    return std::find(PROTECTED_KEYS.begin(), PROTECTED_KEYS.end(), key) != PROTECTED_KEYS.end() ||
           cloud_provider_of(key).has_value();
}

bool is_address_key(std::string_view key) {
    return std::find(FIXED_ADDRESS_KEYS.begin(), FIXED_ADDRESS_KEYS.end(), key) != FIXED_ADDRESS_KEYS.end() ||
           cloud_provider_of(key).has_value();
}

bool is_default_endpoint(std::string_view key, std::optional<std::string_view> value) {
    if (!value || value->empty()) return true;
    if (key == "api_base_url") return *value == DEFAULT_API_BASE_URL;
    if (key == "fastapi_url") return *value == DEFAULT_FASTAPI_URL;
    if (auto provider = cloud_provider_of(key)) {
        // Anthropic's own address only: an OpenAI address taken as its default would let an
        // unguarded write send the Anthropic key to another vendor.
        if (*provider == "anthropic") return *value == ANTHROPIC_MESSAGES_URL;
        return *value == (*provider == "gemini" ? GEMINI_CHAT_URL : OPENAI_CHAT_URL);
    }
    return false;
}

std::string endpoint_display(std::string_view value) {
    if (unicode::trim_white_space(value).empty()) return std::string(DEFAULT_DISPLAY);
    auto url = parse_url(value);
    if (!url) return std::string(NOT_AN_ADDRESS);
    std::string display = url->scheme + "://" + url->host + (url->port ? ":" + *url->port : "") + url->path;
    return std::string(unicode::first_chars(display, DISPLAY_MAX_CHARS));
}

std::string endpoint_phrase(std::string_view key) {
    if (auto provider = cloud_provider_of(key)) return "send your AI prompts and your '" + std::string(*provider) + "' API key to";
    if (key == "fastapi_url") return "send AI and admin requests to";
    if (key == "admin_api_url") return "send admin requests and your admin key to";
    if (key == "api_base_url") return "send your Torvan sign-in, access token and data to";
    if (key == "deployer_url") return "send deploy requests and your deploy token to";
    return "send requests to";
}

// ---- Kestrum Lite readers ----

double cost_cap_or_default(std::optional<std::string_view> value) {
    auto cap = value ? text::read_amount(*value) : std::nullopt;
    if (!cap || !std::isfinite(*cap) || !(*cap > 0)) return DEFAULT_COST_CAP_USD;
    return *cap;
}

std::string dollars(double amount) {
    // The shortest digits that read back as the same number, always in plain decimal form
    // (the exponent form is no way to show an amount of money). Room for the longest double.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, amount, std::chars_format::fixed);
    return "$" + std::string(buffer, error == std::errc() ? end : buffer);
}

ModelTiers default_model_tiers() { return ModelTiers{"opus", "sonnet"}; }

ModelTiers kestrum_lite_model_tiers(std::optional<std::string_view> value) {
    ModelTiers tiers = default_model_tiers();
    auto doc = parse_or_null(value);
    if (!doc.is_object()) return tiers;
    auto take = [&](const char* name, std::string& slot) {
        auto member = doc.find(name);
        if (member == doc.end() || !member->is_string()) return;
        auto model = unicode::trim_white_space(member->get_ref<const std::string&>());
        if (!model.empty() && !model.starts_with('-')) slot = std::string(model);
    };
    take("heavy", tiers.heavy);
    take("standard", tiers.standard);
    return tiers;
}

std::optional<std::pair<double, double>> tier_price(std::string_view model) {
    if (!is_valid_model_name(model)) return std::nullopt;
    auto lower = qir::text::ascii_lower(model);
    if (lower != "fable" && lower != "opus" && lower != "sonnet" && lower != "haiku") return std::nullopt;
    auto price = model_prices::model_price(model);
    return std::pair{price.input, price.output};
}

// ---- privacy rules ----

std::vector<std::string> enabled_privacy_rules(const json& document) {
    auto rules = document.is_object() ? document.find("privacyRules") : document.end();
    if (!document.is_object() || rules == document.end() || !rules->is_array())
        return {DEFAULT_PRIVACY_RULES.begin(), DEFAULT_PRIVACY_RULES.end()};
    std::vector<std::string> enabled;
    for (const auto& rule : *rules) {
        if (!rule.is_object()) continue;
        auto id = rule.find("id");
        auto on = rule.find("enabled");
        if (id == rule.end() || !id->is_string() || on == rule.end() || !on->is_boolean() || !on->get<bool>()) continue;
        enabled.push_back(id->get<std::string>());
    }
    return enabled;
}

std::vector<std::string> redaction_rules_off(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc) {
    return missing_from(enabled_privacy_rules(parse_or_null(old_doc)), enabled_privacy_rules(parse_or_null(new_doc)));
}

// ---- validators ----

bool is_valid_identifier(std::string_view text) {
    if (text.empty() || text.size() > 96) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '@';
    });
}

bool is_valid_model_name(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.starts_with('-')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(".-_:/@[]").find(c) != std::string_view::npos;
    });
}

bool is_valid_server_id(std::string_view id) {
    if (is_valid_identifier(id)) return true;
    constexpr std::string_view prefix = "wordpress-site@";
    if (id.size() > 96 || !id.starts_with(prefix)) return false;
    auto domain = id.substr(prefix.size());
    auto canonical = clients::normalize_site_domain(domain);
    return canonical && *canonical == domain;
}

bool is_plain_http_address(std::string_view address) {
    if (!qir::text::is_visible_text(address) || unicode::char_count(address) > 200) return false;
    if (unicode::trim_white_space(address) != address) return false;
    auto url = parse_url(address);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
    return !url->host.empty() && url->user.empty() && !url->has_password;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad (curl hands hosts back in that form).
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

std::string platform_base_url(shell::App& app) {
    if (auto stored = settings::get_string(app, "api_base_url")) return *stored;
    return std::string(DEFAULT_API_BASE_URL);
}

bool is_safe_platform_address(std::string_view address) {
    auto parts = url::parse(address, url::Schemes::Fetchable);
    if (!parts || !parts->host) return false;
    return parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(*parts->host));
}

Result<std::string> safe_platform_base_url(shell::App& app) {
    std::string base = platform_base_url(app);
    if (!is_safe_platform_address(base)) return fail(fmt::format(fmt::runtime(PLATFORM_ADDRESS_REFUSED), endpoint_display(base)));
    return base;
}

bool is_secure_provider_address(std::string_view address) {
    if (!is_plain_http_address(address)) return false;
    auto url = parse_url(address);
    return url && (url->scheme == "https" || is_loopback_host(url->host));
}

namespace {
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}
}  // namespace

bool same_folder(std::string_view a, std::string_view b) {
    return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

std::string folder_display(std::string_view path) {
    std::error_code error;
    auto real = std::filesystem::canonical(std::filesystem::path(std::string(path)), error);
    if (error || real.empty()) return std::string(path);
    std::string real_text = real.string();
    if (same_folder(path, real_text)) return std::string(path);
    return std::string(path) + " (really " + real_text + ")";
}

bool is_plain_folder_path(std::string_view path) {
    if (path.empty() || !path.starts_with('/')) return false;
    for (auto part : components(path))
        if (part == "." || part == "..") return false;
    if (!same_folder(path, fs_scope::normalize_lexically(path))) return false;
    if (!qir::text::is_visible_text(path) || unicode::char_count(path) > 200) return false;
    auto display = folder_display(path);
    return qir::text::is_visible_text(display) && unicode::char_count(display) <= 410;
}

// ---- folder lists ----

Result<std::vector<std::string>> parse_folder_list(std::optional<std::string_view> value) {
    if (!value) return std::vector<std::string>{};
    auto doc = json_depth::parse(*value);
    if (!doc.is_array()) return fail("The folder list wasn't readable.");
    std::vector<std::string> folders;
    for (const auto& item : doc) {
        if (!item.is_string()) return fail("The folder list wasn't readable.");
        auto folder = unicode::trim_white_space(item.get_ref<const std::string&>());
        if (!folder.empty()) folders.emplace_back(folder);
    }
    return folders;
}

std::string folder_key(std::string_view path) { return fs_scope::folder_key(path); }

// ---- classification ----

std::string_view direction_word(ChangeDirection direction) {
    switch (direction) {
        case ChangeDirection::unchanged: return "unchanged";
        case ChangeDirection::strengthen: return "strengthen";
        case ChangeDirection::weaken: return "weaken";
        case ChangeDirection::not_protected: break;
    }
    return "not protected";
}

std::optional<std::string> current_value(shell::App& app, const std::string& key) {
    if (key == "granted_file_roots") {
        auto store = app.stores().open(settings::SETTINGS_FILE);
        if (!store) return std::nullopt;
        auto value = (*store)->get(key);
        if (!value) return std::nullopt;
        if (!value->is_array()) return "[]";
        return value->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return settings::get_string(app, key);
}

ChangeDirection classify_change(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value) {
    using enum ChangeDirection;
    auto flag = [&](bool absent_means_on, bool on_is_weaker) {
        bool was = flag_on(old_value, absent_means_on), is = flag_on(new_value, false);
        if (was == is) return unchanged;
        return (is == on_is_weaker) ? weaken : strengthen;
    };
    if (key == "sensitive_auth_enabled") return flag(true, false);
    if (key == "voice_auth_enabled" || key == "adversarial_audit_enabled" || key == "e2e_legacy_disabled") return flag(false, false);
    if (key == "phone_approves_desktop") return flag(false, true);
    if (key == "auto_lock_minutes") {
        auto was = read_minutes(old_value), is = read_minutes(new_value);
        if (was == 0) return is == 0 ? unchanged : strengthen;
        if (is == 0 || is > was) return weaken;
        return is == was ? unchanged : strengthen;
    }
    if (key == "granted_file_roots") return classify_folders(old_value, new_value);
    if (key == "qir_workspaces") return classify_lists(workspace_list::registered_paths(old_value), workspace_list::registered_paths(new_value));
    if (key == "workspace_path") {
        std::string_view was = old_value.value_or(""), is = new_value;
        return was == is ? unchanged : weaken;
    }
    if (key == "phone_approval_keys") return classify_phones(old_value, new_value);
    if (key == "qir_settings") return classify_document(old_value, new_value);
    if (key == "kestrum_lite_models") return classify_models(old_value, new_value);
    if (key == "kestrum_lite_cost_cap_usd") {
        double was = cost_cap_or_default(old_value), is = cost_cap_or_default(new_value);
        return is > was ? weaken : is < was ? strengthen : unchanged;
    }
    if (key == "kestrum_command_pins") return classify_pins(old_value, new_value);
    if (is_address_key(key)) return classify_address(key, old_value, new_value);
    return not_protected;
}

std::string describe_for_audit(std::string_view key, ChangeDirection direction, std::optional<std::string_view> old_value,
                               std::string_view new_value, std::string_view note) {
    std::string details;
    if (key == "qir_workspaces") {
        auto old_paths = workspace_list::registered_paths(old_value), new_paths = workspace_list::registered_paths(new_value);
        details = "workspaces added: " + bracketed(missing_from(new_paths, old_paths)) +
                  " removed: " + bracketed(missing_from(old_paths, new_paths));
    } else if (key == "granted_file_roots") {
        details = folders_detail(old_value, new_value);
    } else if (is_address_key(key)) {
        details = (old_value ? endpoint_display(*old_value) : std::string(DEFAULT_DISPLAY)) + " -> " + endpoint_display(new_value);
    } else if (key == "qir_settings") {
        details = document_detail(direction, old_value, new_value);
    } else if (key == "kestrum_lite_models") {
        details = "Kestrum Lite models: " + model_changes(old_value, new_value);
    } else if (key == "phone_approval_keys") {
        details = phones_detail(old_value, new_value);
    } else if (key == "kestrum_command_pins") {
        details = pins_detail(old_value, new_value);
    } else if (key == "kestrum_lite_cost_cap_usd") {
        details = "Kestrum Lite cap " + dollars(cost_cap_or_default(old_value)) + " -> " + dollars(cost_cap_or_default(new_value));
    } else {
        details = (old_value ? std::string(*old_value) : std::string(DEFAULT_DISPLAY)) + " -> " + std::string(unicode::first_chars(new_value, 200));
    }
    return std::string(direction_word(direction)) + ": " + details + " (" + std::string(note) + ")";
}

std::string model_changes(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto old_tiers = kestrum_lite_model_tiers(old_value), new_tiers = kestrum_lite_model_tiers(new_value);
    std::vector<std::string> parts;
    auto part = [&](const char* tier, const std::string& was, const std::string& is) {
        parts.push_back(was == is ? std::string(tier) + " " + was + " (unchanged)" : std::string(tier) + " " + was + " → " + is);
    };
    part("heavy", old_tiers.heavy, new_tiers.heavy);
    part("standard", old_tiers.standard, new_tiers.standard);
    return qir::text::join(parts, ", ");
}

// ---- the plain-write guard ----

Result<void> guard_plain_write(shell::App& app, const std::string& key, const std::string& value) {
    auto old = current_value(app, key);
    auto direction = classify_change(key, old, value);
    if (direction == ChangeDirection::strengthen) {
        // A row the audit cannot write is logged there.
        (void)audit::record(app, "security_setting", key, describe_for_audit(key, direction, old, value, NOTE_NO_CHECK), "changed");
        return {};
    }
    if (direction != ChangeDirection::weaken) return {};
    // A row the audit cannot write is logged there.
    (void)audit::record(app, "security_setting", key, describe_for_audit(key, direction, old, value, NOTE_PLAIN_WRITE), "refused");
    log::warn(LOG, "[security_settings] refused a plain write that weakens '{}'", key);
    return fail(std::string(SECURITY_AUTH_REQUIRED) + ": weakening '" + key +
                "' needs your device password. Change it in Settings → Security.");
}

Result<void> write_guarded(shell::App& app, const std::string& key, const std::string& value,
                           const std::function<Result<void>()>& write) {
    GuardHold held = hold_guard();
    TRY_VOID(guard_plain_write(app, key, value));
    return write();
}

Result<void> apply_protected_write(shell::App& app, const std::string& key, const std::string& value) {
    if (key != "granted_file_roots") return settings::write_string(app, key, value);
    auto doc = json_depth::parse(value);
    if (!doc.is_array()) return fail("The folder list wasn't readable.");
    std::vector<std::string> folders;
    for (const auto& item : doc) {
        if (!item.is_string()) return fail("The folder list wasn't readable.");
        folders.push_back(item.get<std::string>());
    }
    return fs_scope::store_granted_roots(app, folders);
}

}  // namespace qir::security_settings
