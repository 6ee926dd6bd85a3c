#include "shell/assets.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "rt/runtime.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

extern "C" const unsigned char qir_interface_assets_blob[];

namespace qir::shell::assets {
namespace {

struct Entry {
    std::string_view key;
    std::size_t offset;
    std::size_t compressed_size;
    std::size_t size;
};

// ENTRIES (sorted by key), BLOB_SIZE and SCRIPT_HASHES, written by scripts/embed-assets.mjs.
#include "interface_assets.inc"

constexpr bool table_is_consistent() {
    std::size_t next = 0;
    for (std::size_t i = 0; i < ENTRIES.size(); ++i) {
        if (i > 0 && !(ENTRIES[i - 1].key < ENTRIES[i].key)) return false;
        if (ENTRIES[i].offset != next) return false;
        next += ENTRIES[i].compressed_size;
    }
    return next == BLOB_SIZE;
}
static_assert(table_is_consistent(), "the interface asset table must be sorted and cover the blob exactly");

constexpr std::string_view PAGE = "index.html";

// Misses logged at once, then one more per interval; how much of a missed path a line shows.
constexpr std::size_t MISS_LOG_BURST = 10;
constexpr auto MISS_LOG_INTERVAL = std::chrono::seconds(60);
constexpr std::size_t MISS_PATH_SHOWN = 120;

// The page's policy as configured; script-src is added when the page is served.
constexpr std::string_view CONFIGURED_POLICY =
    "default-src 'self'; "
    "connect-src 'self' http://localhost:* http://127.0.0.1:* https://*.torvan.ai https://cdn.torvan.ai "
    "https://api.anthropic.com https://generativelanguage.googleapis.com https://api.openai.com; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:";

std::optional<Entry> find(std::string_view key) {
    auto it = std::ranges::lower_bound(ENTRIES, key, {}, &Entry::key);
    if (it == ENTRIES.end() || it->key != key) return std::nullopt;
    return *it;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text::equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view mime_type(std::string_view key) {
    struct Kind {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr Kind KINDS[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".json", "application/json"},
    };
    for (const auto& kind : KINDS)
        if (ends_with_ci(key, kind.extension)) return kind.mime;
    return "application/octet-stream";
}

std::optional<std::string> decompress(const Entry& entry) {
    std::string out(entry.size, '\0');
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(entry.compressed_size, qir_interface_assets_blob + entry.offset, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
    return out;
}

// Adds the interface's script hashes to the configured policy. The configured policy has
// no script-src, so scripts would fall under default-src; the directive is created with
// 'self' and one hash per script file. The page has no inline script or style (the build
// refuses one), so style-src gains nothing and no per-load nonce is needed.
std::string page_policy() {
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> directives;
    std::string_view rest = CONFIGURED_POLICY;
    while (!rest.empty()) {
        auto end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        Directive directive;
        std::size_t at = 0;
        while (at < part.size()) {
            while (at < part.size() && part[at] == ' ') ++at;
            std::size_t stop = part.find(' ', at);
            if (stop == std::string_view::npos) stop = part.size();
            if (stop > at) {
                std::string token(part.substr(at, stop - at));
                if (directive.name.empty()) directive.name = std::move(token);
                else directive.sources.push_back(std::move(token));
            }
            at = stop;
        }
        if (!directive.name.empty()) directives.push_back(std::move(directive));
    }

    auto script = std::ranges::find(directives, std::string_view("script-src"), &Directive::name);
    if (script == directives.end()) {
        directives.push_back({"script-src", {}});
        script = directives.end() - 1;
    }
    if (std::ranges::find(script->sources, std::string_view("'self'")) == script->sources.end())
        script->sources.insert(script->sources.begin(), "'self'");
    for (auto hash : SCRIPT_HASHES) script->sources.emplace_back(hash);

    std::string policy;
    for (const auto& directive : directives) {
        if (!policy.empty()) policy += "; ";
        policy += directive.name;
        for (const auto& source : directive.sources) policy += " " + source;
    }
    return policy;
}

const std::string& cached_page_policy() {
    static const std::string policy = page_policy();
    return policy;
}

// Anyone who can reach the port can ask for paths that name nothing, without the key, as
// fast as they like; each miss is logged once, cut short, escaped, and only so often, so
// that such requests cannot push the start-up records out of the capped log file.
class MissLog {
public:
    void note(std::string_view path) {
        std::string line;
        {
            std::lock_guard guard(m_lock);
            refill(rt::clock().steady_now());
            if (m_tokens == 0) {
                ++m_unlogged;
                return;
            }
            --m_tokens;
            line = fmt::format("[assets] asset not found: {}", shown(path));
            if (m_unlogged > 0) line += fmt::format(" ({} more not logged)", m_unlogged);
            m_unlogged = 0;
        }
        log::info(log::APP, "{}", line);
    }

private:
    void refill(rt::SteadyTime now) {
        if (!m_started || now < m_last) {
            m_started = true;
            m_last = now;
            m_tokens = MISS_LOG_BURST;
            return;
        }
        auto earned = static_cast<std::size_t>((now - m_last) / MISS_LOG_INTERVAL);
        if (earned == 0) return;
        m_tokens = std::min(MISS_LOG_BURST, m_tokens + earned);
        m_last += static_cast<long>(earned) * MISS_LOG_INTERVAL;
    }

    // Printable ASCII as it is, every other byte as \xNN; at most MISS_PATH_SHOWN bytes of the path.
    static std::string shown(std::string_view path) {
        std::string out;
        for (std::size_t i = 0; i < path.size() && i < MISS_PATH_SHOWN; ++i) {
            auto byte = static_cast<unsigned char>(path[i]);
            if (byte >= 0x20 && byte < 0x7f && byte != '\\') out.push_back(static_cast<char>(byte));
            else out += fmt::format("\\x{:02x}", byte);
        }
        if (path.size() > MISS_PATH_SHOWN) out += fmt::format("... ({} bytes)", path.size());
        return out;
    }

    std::mutex m_lock;  // guards every member below
    bool m_started = false;
    rt::SteadyTime m_last{};
    std::size_t m_tokens = 0;
    std::size_t m_unlogged = 0;
};

MissLog& miss_log() {
    static MissLog* const instance = new MissLog;  // used by I/O threads until the process ends
    return *instance;
}

// Finds the file for a decoded path (no leading "/"): the exact key, then the path as a
// page or a folder's page, and finally the interface's page for anything else, which the
// interface's router then handles.
std::optional<Entry> resolve(const std::string& path) {
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html"};
    for (const auto& key : candidates)
        if (auto entry = find(key)) return entry;
    miss_log().note("/" + path);
    return find("/" + std::string(PAGE));
}

}  // namespace

Asset serve(std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = url::percent_decode(request_path);
    if (path.empty()) path = PAGE;
    else if (path.starts_with('/')) path.erase(0, 1);

    auto entry = resolve(path);
    if (!entry) return Asset{.status = 404, .mime = "text/plain; charset=utf-8", .body = "Not found", .content_security_policy = {}};

    auto body = decompress(*entry);
    if (!body) {
        log::error(log::APP, "[assets] could not decompress {}", entry->key);
        return Asset{.status = 500, .mime = "text/plain; charset=utf-8", .body = "Internal error", .content_security_policy = {}};
    }

    Asset asset{.status = 200, .mime = std::string(mime_type(entry->key)), .body = std::move(*body), .content_security_policy = {}};
    if (ends_with_ci(entry->key, ".html")) asset.content_security_policy = cached_page_policy();
    return asset;
}

std::string_view configured_policy() { return CONFIGURED_POLICY; }

std::span<const std::string_view> script_hashes() { return SCRIPT_HASHES; }

std::size_t asset_count() { return ENTRIES.size(); }

std::vector<std::string_view> asset_keys() {
    std::vector<std::string_view> keys;
    keys.reserve(ENTRIES.size());
    for (const auto& entry : ENTRIES) keys.push_back(entry.key);
    return keys;
}

}  // namespace qir::shell::assets
