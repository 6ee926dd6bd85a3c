#include "update/app_update_install.hpp"

#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/minisign.hpp"
#include "core/unicode.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <vector>

namespace qir::app_update {
namespace {

constexpr std::string_view TARGET = "qir_desktop_lib::app_update";
constexpr std::string_view PRODUCT = "qir-desktop";
constexpr std::uint64_t SCHEMA = 1;

constexpr const char* NOT_SIGNED = "the update manifest is not signed (no qir_manifest); refusing it";
constexpr const char* BLOCK_MALFORMED = "the manifest's qir_manifest block is malformed";
constexpr const char* PAYLOAD_NOT_BASE64 = "the signed manifest payload is not base64";
constexpr const char* PINNED_KEY_FAULT = "pinned key: {}";
constexpr const char* PINNED_KEY_NOT_TEXT = "pinned key is not text";
constexpr const char* SIGNATURE_NOT_BASE64 = "manifest signature is not base64";
constexpr const char* SIGNATURE_NOT_TEXT = "manifest signature is not text";
constexpr const char* SIGNATURE_MALFORMED = "manifest signature is malformed";
constexpr const char* SIGNATURE_FAILED = "manifest signature does not verify against the pinned updater key";
constexpr const char* PAYLOAD_MALFORMED = "the signed manifest payload is malformed: {}";
constexpr const char* UNSUPPORTED_SCHEMA = "unsupported signed manifest schema {}";
constexpr const char* WRONG_PRODUCT = "the signed manifest is for \"{}\", not {}";
constexpr const char* VERSION_MISMATCH = "the manifest advertises {} but its signed payload says {}";
constexpr const char* BAD_DOWNLOAD_URL = "download URL: {}";
constexpr const char* NOT_NAMED = "the download URL or bundle signature is not the one the signed manifest names";
constexpr const char* MINIMUM_ABOVE_RELEASE = "the signed manifest's min_version {} is above its own release {}";
constexpr const char* ROLLBACK = "the update manifest offers {} but {} was already verified; refusing an older manifest";

constexpr const char* NO_DATA_FOLDER = "no app data folder for the update policy";
constexpr const char* NOT_PENDING = "no verified update is pending; check for updates first";
constexpr const char* NOT_DOWNLOADED = "the update has not been downloaded yet";
constexpr const char* NO_UPDATER_STATE = "the updater is not running";

constexpr const char* REFUSED_LOG = "[updater] refused the update manifest for {}: {}";
constexpr const char* ROLLBACK_LOG = "[updater] {}";
constexpr const char* SAVE_FAILED_LOG = "[updater] could not save the update policy: {}";
constexpr const char* INSTALLED_LOG = "[updater] installed {} over {}; it runs from the next launch";

struct PayloadPlatform {
    std::string url;
    std::string signature;
};

struct Payload {
    std::uint32_t schema = 0;
    std::string product;
    std::string version;
    std::optional<std::string> min_version;
    bool security = false;
    std::vector<PayloadPlatform> platforms;
};

// The payload's own members and those of each platform entry may each appear once; a
// second copy would let two readers of the same bytes see different releases.
class DuplicateWatch {
public:
    bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                m_frames.push_back({event == E::object_start, m_frames.empty() || !m_frames.back().object ? "" : m_frames.back().key, {}, {}});
                break;
            case E::object_end:
            case E::array_end:
                if (!m_frames.empty()) m_frames.pop_back();
                break;
            case E::key: {
                auto& frame = m_frames.back();
                frame.key = parsed.get<std::string>();
                if (!frame.seen.insert(frame.key).second && !duplicate && checked(frame.key)) duplicate = frame.key;
                break;
            }
            case E::value:
                break;
        }
        return true;
    }

    std::optional<std::string> duplicate;

private:
    struct Frame {
        bool object;
        std::string via;  // the member of the enclosing object that holds this one
        std::string key;  // the member being read
        std::set<std::string> seen;
    };

    bool checked(const std::string& key) const {
        static const std::set<std::string> payload{"schema", "product", "version", "min_version", "security", "platforms"};
        static const std::set<std::string> platform{"url", "signature"};
        if (m_frames.size() == 1) return payload.contains(key);
        return m_frames.size() == 3 && m_frames[0].object && m_frames[1].object && m_frames[1].via == "platforms" && m_frames[2].object &&
               platform.contains(key);
    }

    std::vector<Frame> m_frames;
};

Result<Payload> parse_payload(std::string_view bytes) {
    DuplicateWatch watch;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(bytes, std::ref(watch));
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string(e.what()));
    }
    if (watch.duplicate) return fail(fmt::format("duplicate field `{}`", *watch.duplicate));
    if (!doc.is_object()) return fail(std::string("invalid type: expected an object"));

    auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    };
    auto missing = [](const char* key) { return fail(fmt::format("missing field `{}`", key)); };
    auto wrong = [](const char* key, const char* expected) { return fail(fmt::format("invalid type for `{}`: expected {}", key, expected)); };

    Payload payload;
    auto schema = member("schema");
    if (!schema) return missing("schema");
    if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > UINT32_MAX)
        return wrong("schema", "an unsigned 32-bit integer");
    payload.schema = schema->get<std::uint32_t>();

    for (auto [key, slot] : {std::pair{"product", &payload.product}, std::pair{"version", &payload.version}}) {
        auto value = member(key);
        if (!value) return missing(key);
        if (!value->is_string()) return wrong(key, "a string");
        *slot = value->get<std::string>();
    }
    if (auto value = member("min_version"); value && !value->is_null()) {
        if (!value->is_string()) return wrong("min_version", "a string");
        payload.min_version = value->get<std::string>();
    }
    if (auto value = member("security")) {
        if (!value->is_boolean()) return wrong("security", "a boolean");
        payload.security = value->get<bool>();
    }
    auto platforms = member("platforms");
    if (!platforms) return missing("platforms");
    if (!platforms->is_object()) return wrong("platforms", "an object");
    for (const auto& [name, entry] : platforms->items()) {
        if (!entry.is_object()) return wrong("platforms", "an object of {url, signature} objects");
        PayloadPlatform platform;
        for (auto [key, slot] : {std::pair{"url", &platform.url}, std::pair{"signature", &platform.signature}}) {
            auto it = entry.find(key);
            if (it == entry.end()) return missing(key);
            if (!it->is_string()) return wrong(key, "a string");
            *slot = it->get<std::string>();
        }
        payload.platforms.push_back(std::move(platform));
    }
    return payload;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A URL in one canonical spelling: scheme and host in lower case, the scheme's default
// port left out, dot segments resolved and an empty path written "/", so that two
// spellings of one address compare equal.
Result<std::string> normalized_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return fail(std::string("out of memory"));
    std::string input(text);
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return fail(std::string(curl_url_strerror(rc)));
    auto part = [&](CURLUPart which, unsigned int flags = 0) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host) return fail(std::string("no scheme or host"));
    std::string out = lower(*scheme) + "://";
    if (auto user = part(CURLUPART_USER)) {
        out += *user;
        if (auto password = part(CURLUPART_PASSWORD)) out += ":" + *password;
        out += "@";
    }
    out += lower(*host);
    if (auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out += ":" + *port;
    auto path = part(CURLUPART_PATH).value_or("/");
    out += path.empty() ? "/" : path;
    if (auto query = part(CURLUPART_QUERY)) out += "?" + *query;
    if (auto fragment = part(CURLUPART_FRAGMENT)) out += "#" + *fragment;
    return out;
}

Result<minisign::PublicKey> decode_pinned_key(std::string_view pinned_key) {
    auto text = encoding::base64_decode(unicode::trim_white_space(pinned_key));
    if (!text) return fail(fmt::format(PINNED_KEY_FAULT, text.error()));
    if (!unicode::valid_utf8(*text)) return fail(std::string(PINNED_KEY_NOT_TEXT));
    auto key = minisign::parse_public_key(*text);
    if (!key) return fail(fmt::format(PINNED_KEY_FAULT, key.error()));
    return *key;
}

Result<minisign::Signature> decode_manifest_signature(std::string_view signature) {
    auto text = encoding::base64_decode(unicode::trim_white_space(signature));
    if (!text) return fail(std::string(SIGNATURE_NOT_BASE64));
    if (!unicode::valid_utf8(*text)) return fail(std::string(SIGNATURE_NOT_TEXT));
    auto parsed = minisign::parse_signature(*text);
    if (!parsed) return fail(std::string(SIGNATURE_MALFORMED));
    return *parsed;
}

std::shared_ptr<UpdaterState> updater_state(shell::App& app) { return app.state().try_get<UpdaterState>(); }

}  // namespace

Result<VerifiedManifest> verify_signed_manifest(const nlohmann::json& manifest, std::string_view version, std::string_view download_url,
                                                std::string_view bundle_signature, std::string_view pinned_key) {
    if (!manifest.is_object() || !manifest.contains("qir_manifest")) return fail(std::string(NOT_SIGNED));
    const auto& block = manifest.at("qir_manifest");
    if (!block.is_object() || !block.contains("payload") || !block.contains("signature") || !block.at("payload").is_string() ||
        !block.at("signature").is_string())
        return fail(std::string(BLOCK_MALFORMED));

    auto payload_bytes = encoding::base64_decode(unicode::trim_white_space(block.at("payload").get_ref<const std::string&>()));
    if (!payload_bytes) return fail(std::string(PAYLOAD_NOT_BASE64));
    auto key = TRY(decode_pinned_key(pinned_key));
    auto signature = TRY(decode_manifest_signature(block.at("signature").get_ref<const std::string&>()));
    if (auto verified = minisign::verify(key, signature, *payload_bytes); !verified) return fail(std::string(SIGNATURE_FAILED));

    auto payload = parse_payload(*payload_bytes);
    if (!payload) return fail(fmt::format(PAYLOAD_MALFORMED, payload.error()));
    if (payload->schema != SCHEMA) return fail(fmt::format(UNSUPPORTED_SCHEMA, payload->schema));
    if (payload->product != PRODUCT) return fail(fmt::format(WRONG_PRODUCT, payload->product, PRODUCT));

    auto signed_version = TRY(parse_version(payload->version));
    auto advertised = TRY(parse_version(version));
    if (!(signed_version == advertised)) return fail(fmt::format(VERSION_MISMATCH, version, signed_version.to_string()));

    auto url = normalized_url(download_url);
    if (!url) return fail(fmt::format(BAD_DOWNLOAD_URL, url.error()));
    auto wanted_signature = unicode::trim_white_space(bundle_signature);
    bool named = std::any_of(payload->platforms.begin(), payload->platforms.end(), [&](const PayloadPlatform& platform) {
        auto candidate = normalized_url(platform.url);
        return candidate && *candidate == *url && unicode::trim_white_space(platform.signature) == wanted_signature;
    });
    if (!named) return fail(std::string(NOT_NAMED));

    VerifiedManifest verified{signed_version, std::nullopt, payload->security};
    if (payload->min_version) verified.min_version = TRY(parse_version(*payload->min_version));
    else if (payload->security) verified.min_version = signed_version;
    if (verified.min_version && signed_version < *verified.min_version)
        return fail(fmt::format(MINIMUM_ABOVE_RELEASE, verified.min_version->to_string(), signed_version.to_string()));
    return verified;
}

Result<void> apply_anti_rollback(PolicyState& state, const VerifiedManifest& manifest) {
    auto parsed = [](const std::optional<std::string>& text) -> std::optional<Version> {
        if (!text) return std::nullopt;
        auto version = parse_version(*text);
        return version ? std::optional(*version) : std::nullopt;
    };
    auto highest = parsed(state.highest_seen);
    if (highest && manifest.version < *highest) return fail(fmt::format(ROLLBACK, manifest.version.to_string(), highest->to_string()));
    if (!highest || *highest < manifest.version) state.highest_seen = manifest.version.to_string();
    if (manifest.min_version) {
        auto minimum = parsed(state.min_version);
        if (!minimum || *minimum < *manifest.min_version) state.min_version = manifest.min_version->to_string();
    }
    return {};
}

bool version_is_newer(const Version& running, const Version& offered) { return running < offered; }

Result<nlohmann::ordered_json> check_for_update(shell::App& app, const updater::Settings& settings) {
    auto running = current_version(app);
    auto path = policy_path(app);
    if (!path) return fail(std::string(NO_DATA_FOLDER));
    auto state = updater_state(app);
    if (!state) return fail(std::string(NO_UPDATER_STATE));
    auto updater = TRY(updater::Updater::build(settings, running, version_is_newer));

    auto found = updater.check();
    if (!found) {
        state->lock().clear();
        return fail(found.error());
    }
    auto policy = read_policy(*path);
    auto reply = [&](bool available, const std::optional<VerifiedManifest>& release, const std::optional<std::string>& notes) {
        auto view = policy_view(policy, running);
        nlohmann::ordered_json out;
        out["available"] = available;
        out["current_version"] = view["current_version"];
        out["version"] = release ? nlohmann::ordered_json(release->version.to_string()) : nlohmann::ordered_json();
        out["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json();
        out["security"] = release && release->security;
        out["min_version"] = view["min_version"];
        out["security_required"] = view["security_required"];
        return out;
    };

    if (!*found) {
        state->lock().clear();
        set_update_hold(required_minimum(policy, running));
        return reply(false, std::nullopt, std::nullopt);
    }

    auto update = std::move(**found);
    auto manifest = json_depth::parse(update.raw_manifest);
    auto verified = verify_signed_manifest(manifest, update.version, update.download_url, update.signature, settings.public_key);
    if (!verified) {
        log::error(TARGET, REFUSED_LOG, update.version, verified.error());
        state->lock().clear();
        return fail(verified.error());
    }
    if (auto accepted = apply_anti_rollback(policy, *verified); !accepted) {
        log::error(TARGET, ROLLBACK_LOG, accepted.error());
        state->lock().clear();
        return fail(accepted.error());
    }
    // A security release that lifted the minimum above this version pauses the services now.
    set_update_hold(required_minimum(policy, running));
    if (auto saved = save_policy(policy, *path); !saved) log::error(TARGET, SAVE_FAILED_LOG, saved.error());

    auto notes = update.notes;
    state->lock().replace(std::move(update));
    return reply(true, *verified, notes);
}

Result<std::string> download_update(shell::App& app, const updater::Settings& settings) {
    auto state = updater_state(app);
    if (!state) return fail(std::string(NO_UPDATER_STATE));
    // Held for the whole download, so an install never starts on half-replaced bytes.
    auto guard = state->lock();
    if (!guard.pending()) return fail(std::string(NOT_PENDING));
    auto updater = TRY(updater::Updater::build(settings, current_version(app), version_is_newer));
    auto bytes = TRY(updater.download(guard.pending()->update));
    guard.pending()->bundle = std::move(bytes);
    return guard.pending()->update.version;
}

Result<void> install_update(shell::App& app, const std::filesystem::path& target) {
    auto state = updater_state(app);
    if (!state) return fail(std::string(NO_UPDATER_STATE));
    auto guard = state->lock();
    if (!guard.pending()) return fail(std::string(NOT_PENDING));
    if (!guard.pending()->bundle) return fail(std::string(NOT_DOWNLOADED));

    auto version = guard.pending()->update.version;
    auto package = std::make_shared<const std::string>(*guard.pending()->bundle);
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto finished = done->get_future();
    rt::spawn_blocking([done, package, target] { done->set_value(updater::install(*package, target)); });
    TRY_VOID(finished.get());

    log::info(TARGET, INSTALLED_LOG, version, target.string());
    guard.clear();
    return {};
}

Result<nlohmann::ordered_json> app_update_check(shell::App& app, const shell::Args&) { return check_for_update(app, updater::Settings{}); }

Result<nlohmann::json> app_update_download(shell::App& app, const shell::Args&) {
    return nlohmann::json(TRY(download_update(app, updater::Settings{})));
}

Result<nlohmann::json> app_update_install(shell::App& app, const shell::Args&) {
    auto target = TRY(updater::installed_executable());
    TRY_VOID(install_update(app, target));
    return nlohmann::json();
}

Result<nlohmann::json> app_bundle_quarantined(shell::App&, const shell::Args&) {
    // Linux keeps no quarantine mark on downloaded programs (that attribute, and the
    // prompt it triggers, exist only on macOS), so the installed program never carries one.
    return nlohmann::json(false);
}

}  // namespace qir::app_update
