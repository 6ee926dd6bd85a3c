#include "update/updater.hpp"

#include "core/encoding.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include <sys/stat.h>

namespace qir::updater {
namespace {

constexpr std::string_view TARGET_OS = "linux";
#if defined(__x86_64__)
constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCH = "aarch64";
#elif defined(__i386__)
constexpr std::string_view ARCH = "i686";
#elif defined(__arm__)
constexpr std::string_view ARCH = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view ARCH = "riscv64";
#else
#error "no update platform name for this processor"
#endif

constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{1} << 20;
constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{512} << 20;
constexpr long CONNECT_TIMEOUT_S = 30;
constexpr long MANIFEST_TIMEOUT_S = 60;
// A download slower than one byte a second for this long has stalled.
constexpr long STALL_TIME_S = 60;
constexpr long MAX_REDIRECTS = 5;

constexpr const char* NO_ENDPOINT = "the update endpoint is not configured in this build";
constexpr const char* NO_PUBLIC_KEY = "the updater public key is not configured in this build";
constexpr const char* BAD_PUBLIC_KEY = "updater public key: {}";
constexpr const char* BAD_ENDPOINT = "update endpoint: {}";
constexpr const char* PLAIN_HTTP = "updates are fetched only over HTTPS, not from {}";
constexpr const char* FETCH_FAILED = "could not reach the update server: {}";
constexpr const char* MANIFEST_STATUS = "the update server answered HTTP {}";
constexpr const char* MANIFEST_NOT_JSON = "the update manifest is not valid JSON: {}";
constexpr const char* MANIFEST_NO_VERSION = "the update manifest names no version";
constexpr const char* MANIFEST_NO_PLATFORM = "the update manifest names no package for {}";
constexpr const char* MANIFEST_NO_DOWNLOAD = "the update manifest names no download URL and signature";
constexpr const char* MANIFEST_BAD_NOTES = "the update manifest's notes are not text";
constexpr const char* DOWNLOAD_FAILED = "could not download the update: {}";
constexpr const char* DOWNLOAD_STATUS = "the update download failed with HTTP {}";
constexpr const char* PACKAGE_SIGNATURE_MALFORMED = "the update package's signature is malformed: {}";
constexpr const char* PACKAGE_SIGNATURE_FAILED = "the update package does not match its signature: {}";
constexpr const char* NOT_AN_EXECUTABLE = "the update package is not a Linux executable";
constexpr const char* NO_TARGET = "cannot find the installed program {}: {}";
constexpr const char* TARGET_NOT_FILE = "the installed program {} is not a regular file";
constexpr const char* NO_EXECUTABLE = "cannot find the running executable: {}";
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Plain HTTP is refused except to this machine's own loopback interface, where there is
// nobody in between to tamper with it.
Result<bool> check_transport(const std::string& address) {
    auto parts = TRY(url::parse(address, url::Schemes::Fetchable));
    bool loopback = is_loopback_host(parts.host.value_or(""));
    if (parts.scheme == "https") return loopback;
    if (parts.scheme == "http" && loopback) return true;
    return fail(fmt::format(PLAIN_HTTP, address));
}

struct Sink {
    std::string* body;
    std::size_t limit;
    bool over = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body->size() + n > sink->limit) {
        sink->over = true;
        return 0;  // curl stops with a write error
    }
    sink->body->append(data, n);
    return n;
}

struct Fetched {
    long status = 0;
    std::string body;
};

// One GET; any HTTP status is a result, only a transport failure is an error.
Result<Fetched> fetch(const std::string& address, std::size_t limit, bool manifest) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    bool loopback = TRY(check_transport(address));

    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return fail(std::string("cannot start an HTTP request"));
    Fetched out;
    Sink sink{&out.body, limit};
    char error[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistFree> headers;
    if (manifest) headers.reset(curl_slist_append(nullptr, "Accept: application/json"));
    std::string agent = fmt::format("qir-desktop/{}", QIR_VERSION);

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    if (manifest) curl_easy_setopt(h, CURLOPT_TIMEOUT, MANIFEST_TIMEOUT_S);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, STALL_TIME_S);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    CURLcode rc = curl_easy_perform(h);
    if (sink.over) return fail(fmt::format("the answer is larger than {} bytes", limit));
    if (rc != CURLE_OK) return fail(std::string(error[0] ? error : curl_easy_strerror(rc)));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

std::string fill_placeholders(std::string text, const app_update::Version& running) {
    text = qir::text::replace_all(text, "{{target}}", TARGET_OS);
    text = qir::text::replace_all(text, "{{arch}}", ARCH);
    return qir::text::replace_all(text, "{{current_version}}", running.to_string());
}

}  // namespace

std::string platform_key() { return fmt::format("{}-{}", TARGET_OS, ARCH); }

Result<minisign::PublicKey> decode_public_key(std::string_view base64_text) {
    auto text = TRY(encoding::base64_decode(unicode::trim_white_space(base64_text)));
    if (!unicode::valid_utf8(text)) return fail(std::string("not text"));
    return minisign::parse_public_key(text);
}

Result<Updater> Updater::build(const Settings& settings, app_update::Version running, VersionComparator newer) {
    if (settings.endpoint.empty()) return fail(std::string(NO_ENDPOINT));
    if (settings.public_key.empty()) return fail(std::string(NO_PUBLIC_KEY));
    auto key = decode_public_key(settings.public_key);
    if (!key) return fail(fmt::format(BAD_PUBLIC_KEY, key.error()));
    auto endpoint = fill_placeholders(settings.endpoint, running);
    if (auto transport = check_transport(endpoint); !transport) return fail(fmt::format(BAD_ENDPOINT, transport.error()));
    return Updater(std::move(endpoint), *key, std::move(running), std::move(newer));
}

Result<std::optional<app_update::UpdateHandle>> Updater::check() const {
    auto fetched = fetch(m_endpoint, MAX_MANIFEST_BYTES, /*manifest=*/true);
    if (!fetched) return fail(fmt::format(FETCH_FAILED, fetched.error()));
    // No content is how an update server says there is nothing newer.
    if (fetched->status == 204) return std::optional<app_update::UpdateHandle>{};
    if (fetched->status < 200 || fetched->status > 299) return fail(fmt::format(MANIFEST_STATUS, fetched->status));

    auto parsed = json_depth::parse_checked(fetched->body);
    if (!parsed) return fail(fmt::format(MANIFEST_NOT_JSON, parsed.error()));
    nlohmann::json manifest = std::move(*parsed);
    if (!manifest.is_object()) return fail(fmt::format(MANIFEST_NOT_JSON, "not an object"));
    auto version_text = json_member::text(manifest, "version");
    if (!version_text) return fail(std::string(MANIFEST_NO_VERSION));
    auto offered = TRY(app_update::parse_version(*version_text));
    if (!m_newer(m_running, offered)) return std::optional<app_update::UpdateHandle>{};

    app_update::UpdateHandle update;
    update.version = *version_text;
    if (auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
        if (!notes->is_string()) return fail(std::string(MANIFEST_BAD_NOTES));
        update.notes = notes->get<std::string>();
    }
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        auto key = platform_key();
        auto entry = platforms->is_object() ? platforms->find(key) : platforms->end();
        if (!platforms->is_object() || entry == platforms->end() || !entry->is_object()) return fail(fmt::format(MANIFEST_NO_PLATFORM, key));
        auto url = json_member::text(*entry, "url");
        auto signature = json_member::text(*entry, "signature");
        if (!url || !signature) return fail(fmt::format(MANIFEST_NO_PLATFORM, key));
        update.download_url = *url;
        update.signature = *signature;
    } else {
        // A server that answers per platform may give the one package at the top level.
        auto url = json_member::text(manifest, "url");
        auto signature = json_member::text(manifest, "signature");
        if (!url || !signature) return fail(std::string(MANIFEST_NO_DOWNLOAD));
        update.download_url = *url;
        update.signature = *signature;
    }
    update.raw_manifest = std::move(fetched->body);
    return std::optional(std::move(update));
}

Result<std::string> Updater::download(const app_update::UpdateHandle& update) const {
    auto fetched = fetch(update.download_url, MAX_PACKAGE_BYTES, /*manifest=*/false);
    if (!fetched) return fail(fmt::format(DOWNLOAD_FAILED, fetched.error()));
    if (fetched->status < 200 || fetched->status > 299) return fail(fmt::format(DOWNLOAD_STATUS, fetched->status));

    auto text = encoding::base64_decode(unicode::trim_white_space(update.signature));
    if (!text) return fail(fmt::format(PACKAGE_SIGNATURE_MALFORMED, text.error()));
    if (!unicode::valid_utf8(*text)) return fail(fmt::format(PACKAGE_SIGNATURE_MALFORMED, "not text"));
    auto signature = minisign::parse_signature(*text);
    if (!signature) return fail(fmt::format(PACKAGE_SIGNATURE_MALFORMED, signature.error()));
    if (auto verified = minisign::verify(m_key, *signature, fetched->body); !verified)
        return fail(fmt::format(PACKAGE_SIGNATURE_FAILED, verified.error()));
    return std::move(fetched->body);
}

Result<void> install(std::string_view package, const std::filesystem::path& target) {
    // The signature says who made the package; this catches a release that ships the
    // wrong artefact for this platform before it replaces a working program.
    if (!package.starts_with("\x7f" "ELF")) return fail(std::string(NOT_AN_EXECUTABLE));
    std::error_code ec;
    // Replace the file a link points to, never the link itself.
    auto resolved = std::filesystem::canonical(target, ec);
    if (ec) return fail(fmt::format(NO_TARGET, target.string(), ec.message()));
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(fmt::format(TARGET_NOT_FILE, resolved.string()));
    // The old permissions, without set-user or set-group bits a new program never inherits.
    return fs_atomic::write_file(resolved, package, info.st_mode & 0777);
}

Result<std::filesystem::path> installed_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format(NO_EXECUTABLE, ec.message()));
    // Once an earlier install in this run replaced it, the kernel marks the old file deleted;
    // the installed program is still the one at the original path.
    auto text = path.string();
    if (text.ends_with(DELETED_SUFFIX)) path = text.substr(0, text.size() - DELETED_SUFFIX.size());
    return path;
}

}  // namespace qir::updater
