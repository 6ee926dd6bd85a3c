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

// A file's brotli stream at `offset`, then its gzip stream.
struct Entry {
    std::string_view key;
    std::size_t offset;
    std::size_t compressed_size;
    std::size_t size;
    std::size_t gzip_size;
};

// ENTRIES (sorted by key), BLOB_SIZE and SCRIPT_HASHES, written by scripts/embed-assets.mjs.
#include "interface_assets.inc"

constexpr bool table_is_consistent() {
    std::size_t next = 0;
    for (std::size_t i = 0; i < ENTRIES.size(); ++i) {
        if (i > 0 && !(ENTRIES[i - 1].key < ENTRIES[i].key)) return false;
        if (ENTRIES[i].offset != next) return false;
        next += ENTRIES[i].compressed_size + ENTRIES[i].gzip_size;
    }
    return next == BLOB_SIZE;
}
static_assert(table_is_consistent(), "the interface asset table must be sorted and cover the blob exactly");

constexpr std::string_view PAGE = "index.html";
constexpr std::string_view HASHED_FOLDER = "/assets/";
constexpr std::string_view HASHED_CACHING = "public, max-age=31536000, immutable";
constexpr std::string_view PAGE_CACHING = "no-cache";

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

std::string_view brotli_bytes(const Entry& entry) {
    return {reinterpret_cast<const char*>(qir_interface_assets_blob + entry.offset), entry.compressed_size};
}

std::string_view gzip_bytes(const Entry& entry) {
    return {reinterpret_cast<const char*>(qir_interface_assets_blob + entry.offset + entry.compressed_size), entry.gzip_size};
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether an Accept-Encoding header takes `coding` (named, or "*", and not with q=0).
bool accepts(std::string_view header, std::string_view coding) {
    bool star = false;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = trimmed(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        auto semicolon = item.find(';');
        std::string_view name = trimmed(item.substr(0, semicolon));
        bool refused = false;
        if (semicolon != std::string_view::npos) {
            std::string_view parameters = trimmed(item.substr(semicolon + 1));
            if (parameters.starts_with("q=") || parameters.starts_with("Q=")) {
                std::string_view q = parameters.substr(2);
                refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (text::equal_ignoring_ascii_case(name, coding)) return !refused;
        if (name == "*") star = !refused;
    }
    return star;
}

// The page's validator: FNV-1a over the exact bytes and policy served, stable across launches.
std::string validator_of(std::string_view body, std::string_view policy) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto mix = [&hash](std::string_view part) {
        for (unsigned char byte : part) {
            hash ^= byte;
            hash *= 0x100000001b3ULL;
        }
    };
    mix(body);
    mix(policy);
    return fmt::format("\"{:016x}\"", hash);
}

bool matches_validator(std::string_view if_none_match, std::string_view etag) {
    while (!if_none_match.empty()) {
        auto comma = if_none_match.find(',');
        std::string_view item = trimmed(if_none_match.substr(0, comma));
        if_none_match = comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == etag) return true;
    }
    return false;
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

// The decoded path of a request without its leading and trailing "/"; the page for "/".
std::string file_path(std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = url::percent_decode(request_path);
    if (path.empty()) path = PAGE;
    else if (path.starts_with('/')) path.erase(0, 1);
    return path;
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

Asset text_answer(int status, std::string body) {
    Asset asset;
    asset.status = status;
    asset.mime = "text/plain; charset=utf-8";
    asset.body = std::move(body);
    return asset;
}

// The built commands' meta element, set once at start (before the page is served).
class PageNote {
public:
    void set(std::vector<std::string> names) {
        std::string content;
        for (const auto& name : names) {
            // Command names are [a-z0-9_]; anything else could break out of the attribute.
            if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
            if (!content.empty()) content += ' ';
            content += name;
        }
        std::lock_guard guard(m_lock);
        // No names: no note, and the interface finds out per command as before.
        m_meta = content.empty() ? std::string{} : fmt::format("<meta name=\"qir-built-commands\" content=\"{}\">", content);
    }

    // The page with the note before its </head>.
    std::string apply(std::string page) const {
        std::string meta;
        {
            std::lock_guard guard(m_lock);
            meta = m_meta;
        }
        if (meta.empty()) return page;
        auto head = page.find("</head>");
        if (head == std::string::npos) return page;
        page.insert(head, meta);
        return page;
    }

private:
    mutable std::mutex m_lock;  // guards m_meta
    std::string m_meta;
};

PageNote& page_note() {
    static PageNote* const instance = new PageNote;  // read by I/O threads until the process ends
    return *instance;
}

// A file as plain bytes; the page with its policy and the built commands' note.
Asset plain_asset(const Entry& entry) {
    auto body = decompress(entry);
    if (!body) {
        log::error(log::APP, "[assets] could not decompress {}", entry.key);
        return text_answer(500, "Internal error");
    }

    Asset asset;
    asset.mime = mime_type(entry.key);
    asset.body = std::move(*body);
    if (ends_with_ci(entry.key, ".html")) {
        asset.content_security_policy = cached_page_policy();
        asset.body = page_note().apply(std::move(asset.body));
    }
    return asset;
}

}  // namespace

void set_built_commands(std::vector<std::string> names) { page_note().set(std::move(names)); }

Asset serve(const AssetRequest& request) {
    const std::string path = file_path(request.path);

    auto entry = resolve(path);
    if (!entry) return text_answer(404, "Not found");

    // A hashed file whose name is its content: the compressed bytes go out as they are stored.
    if (entry->key.starts_with(HASHED_FOLDER) && "/" + path == entry->key) {
        Asset asset;
        asset.mime = mime_type(entry->key);
        asset.cache_control = HASHED_CACHING;
        if (accepts(request.accept_encoding, "br")) {
            asset.body = std::string(brotli_bytes(*entry));
            asset.content_encoding = "br";
            return asset;
        }
        if (accepts(request.accept_encoding, "gzip")) {
            asset.body = std::string(gzip_bytes(*entry));
            asset.content_encoding = "gzip";
            return asset;
        }
    }

    Asset asset = plain_asset(*entry);
    if (asset.status != 200) return asset;
    if (!asset.content_security_policy.empty()) {
        asset.cache_control = std::string(PAGE_CACHING);
        asset.etag = validator_of(asset.body, asset.content_security_policy);
        if (matches_validator(request.if_none_match, asset.etag)) {
            asset.status = 304;
            asset.body.clear();
        }
    } else {
        asset.cache_control = entry->key.starts_with(HASHED_FOLDER) ? std::string(HASHED_CACHING) : std::string(PAGE_CACHING);
    }
    return asset;
}

Asset serve(std::string_view request_path) {
    auto entry = resolve(file_path(request_path));
    if (!entry) return text_answer(404, "Not found");
    return plain_asset(*entry);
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
