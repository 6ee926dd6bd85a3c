#include "diagnostics/debug_bundle.hpp"

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "diagnostics/diagnostics.hpp"
#include "mcp/mcp.hpp"
#include "mcp/secret_mask.hpp"
#include "protection/redaction.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/private_temp.hpp"
#include "storage/keystore.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qir::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::diagnostics";
constexpr const char* BUNDLE_WRITE_FAILED = "The debug bundle could not be written.";
constexpr const char* DETAIL_LEFT_OUT = "(left out: the secret vault could not be read)";

// The redaction rules that cover what the bundle promises to leave out; client names and
// personal data are not part of that promise, and the log is the user's own to read.
const std::vector<std::string> BUNDLE_RULES = {"api_keys", "passwords", "env_vars"};

// The vault's values worth masking, longest first so that a secret containing another is
// masked whole; the copies are wiped when the list goes.
struct SecretList {
    std::vector<std::string> values;
    SecretList() = default;
    SecretList(const SecretList&) = delete;
    SecretList& operator=(const SecretList&) = delete;
    SecretList(SecretList&&) = default;
    ~SecretList() {
        for (auto& value : values) keystore::wipe(value);
    }
};

Result<SecretList> vault_secrets() {
    auto vault = TRY(keystore::load_vault());
    SecretList list;
    for (const auto& [name, value] : vault) {
        std::string_view secret = util::trim_ascii(value.expose());
        if (secret.size() < MIN_MASKED_SECRET_BYTES) continue;
        list.values.emplace_back(secret);
        // The same value as it appears inside JSON text, when escaping changes it.
        std::string escaped = nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (escaped.size() >= 2 && std::string_view(escaped).substr(1, escaped.size() - 2) != secret)
            list.values.push_back(escaped.substr(1, escaped.size() - 2));
        keystore::wipe(escaped);
    }
    std::stable_sort(list.values.begin(), list.values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return list;
}

// The vault's values (when known) first, while they still stand whole, then the patterns.
std::string mask_with(std::string_view text, const SecretList* secrets) {
    std::string out(text);
    if (secrets)
        for (const auto& secret : secrets->values) out = qir::text::replace_all(out, secret, SECRET_MASK);
    return redact_patterns(out);
}

// Every string value of a JSON document, masked; keys are fixed names and stay.
void mask_strings(nlohmann::json& value, const SecretList* secrets) {
    if (value.is_string()) {
        value = mask_with(value.get_ref<const std::string&>(), secrets);
    } else if (value.is_structured()) {
        for (auto& member : value) mask_strings(member, secrets);
    }
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string(BUNDLE_WRITE_FAILED);
}

Result<void> add_entry(archive* a, const char* name, std::string_view content, std::time_t mtime) {
    EntryPtr entry(archive_entry_new(), archive_entry_free);
    if (!entry) return fail(BUNDLE_WRITE_FAILED);
    archive_entry_set_pathname(entry.get(), name);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    archive_entry_set_mtime(entry.get(), mtime, 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return fail(archive_text(a));
    if (!content.empty() && archive_write_data(a, content.data(), content.size()) < 0) return fail(archive_text(a));
    if (archive_write_finish_entry(a) != ARCHIVE_OK) return fail(archive_text(a));
    return {};
}

// The log tail as the bundle carries it: masked, or a note when the vault's values are
// unknown (the log may have seen them in an earlier run).
std::string bundle_log(shell::App& app, const SecretList* secrets) {
    std::string tail = log_tail(app.paths().log_dir);
    if (tail.empty()) return tail;
    if (!secrets) return std::string(LOG_LEFT_OUT);
    return mask_with(tail, secrets);
}

// The written-out document with its free texts masked like the log. Without the vault's
// values, the one free text that can carry anything (tool results among the recent events)
// is left out. Empty when the document cannot be written out.
std::string bundle_document(shell::App& app, const SecretList* secrets) {
    auto doc = build_snapshot(app);
    if (!secrets) {
        auto events = doc.find("recentEvents");
        if (events != doc.end() && events->is_array())
            for (auto& event : *events)
                if (event.is_object() && event.contains("detail")) event["detail"] = DETAIL_LEFT_OUT;
    }
    mask_strings(doc, secrets);
    return dump_pretty(doc).value_or("");
}

}  // namespace

std::string log_tail(const fs::path& log_dir) {
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return "";
    std::optional<fs::path> newest;
    fs::file_time_type newest_time;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (path.extension() != ".log") continue;
        std::error_code time_ec;
        auto time = it->last_write_time(time_ec);
        if (time_ec) continue;
        if (!newest || time > newest_time) {  // on equal times the one listed first stays
            newest = path;
            newest_time = time;
        }
    }
    if (!newest) return "";
    auto read = file_read::read_own(*newest);
    // Any well-formed UTF-8, a zero byte included.
    if (!read || !unicode::valid_utf8(*read)) return "";
    const std::string& text = *read;

    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) tail += '\n';
        tail += lines[i];
    }
    return tail;
}

// The known vendor token forms, then the key, password and environment rules, then the
// credential forms of logs and JSON documents (OAuth tokens, "token": values).
std::string redact_patterns(std::string_view text) {
    return redaction::mask_credentials(redaction::redact_text(mcp::redact_secrets(text, {}), BUNDLE_RULES, {}).text);
}

Result<std::string> mask_secrets(std::string_view text) {
    auto secrets = TRY(vault_secrets());
    return mask_with(text, &secrets);
}

Result<fs::path> export_bundle(shell::App& app) {
    const auto& data_dir = app.paths().data_dir;
    if (data_dir.empty()) return fail("The application data folder could not be resolved");
    fs::path folder = data_dir / std::string(BUNDLE_FOLDER);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    // Bundles carry the user's log and setup: a folder and files of this user only.
    TRY_VOID(shell::ensure_private_dir(folder));

    const auto now = rt::clock().now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    fs::path path = folder / fmt::format("qir-debug-bundle-{}.zip", utc::format(now, "%Y%m%d-%H%M%S"));

    fd::Fd file(fd::open_private(path.c_str(), O_TRUNC));
    if (file.fd < 0) return fail(util::os_error_text(errno));

    ArchivePtr a(archive_write_new(), archive_write_free);
    if (!a) return fail(BUNDLE_WRITE_FAILED);
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK || archive_write_open_fd(a.get(), file.fd) != ARCHIVE_OK)
        return fail(archive_text(a.get()));

    auto secrets = vault_secrets();
    if (!secrets) log::warn(LOG, "[diagnostics] the vault could not be read; the debug bundle leaves out the log tail and event details");
    const SecretList* known = secrets ? &*secrets : nullptr;
    TRY_VOID(add_entry(a.get(), "diagnostics.json", bundle_document(app, known), secs));
    TRY_VOID(add_entry(a.get(), "recent-app.log", bundle_log(app, known), secs));
    TRY_VOID(add_entry(a.get(), "README.txt", README_TEXT, secs));
    if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archive_text(a.get()));
    if (::close(file.release()) != 0) return fail(util::os_error_text(errno));

    std::string path_text = lossy_utf8(path.native());
    record_event(DiagnosticEvent{utc_timestamp(), "event", "diagnostics", "export_bundle", cut_chars(path_text, EVENT_DETAIL_MAX_CHARS)});
    log::info(LOG, "[diagnostics] debug bundle written: {}", path_text);
    return path;
}

std::string bug_report(shell::App& app, const nlohmann::json& input) {
    auto system = system_area(app);
    auto engine = ai_engine_area(app);
    std::string timestamp = utc_timestamp();
    // A member that is missing or no text shows as nothing.
    auto text_of = [](const nlohmann::json& object, const char* key) { return json_member::text(object, key).value_or(""); };
    auto field = [&](const char* key) { return text_of(input, key); };
    const std::string lines[] = {
        "# QIR Bug Report",
        "",
        "## Bug ID",
        field("bugId"),
        "",
        "## Title",
        field("title"),
        "",
        "## Build / Version",
        fmt::format("QIR version: {}", QIR_VERSION),
        fmt::format("Date tested: {}", timestamp),
        fmt::format("Tester: {}", field("tester")),
        fmt::format("Windows/OS: {} ({})", text_of(system, "edition"), text_of(system, "osVersion")),
        "",
        "## Environment",
        fmt::format("OS: {} {}", text_of(system, "osFamily"), text_of(system, "arch")),
        fmt::format("User: {}", text_of(system, "username")),
        fmt::format("Engine selected: {}", text_of(engine, "activeEngine")),
        fmt::format("Model: {}", text_of(engine, "selectedModel")),
        "",
        "## Page / Location",
        field("location"),
        "",
        "## Exact User Action",
        field("action"),
        "",
        "## Expected Behavior",
        field("expected"),
        "",
        "## Actual Behavior",
        field("actual"),
        "",
        "## Reproduction Steps",
        field("steps"),
        "",
        "## Frequency",
        field("frequency"),
        "",
        "## Severity",
        field("severity"),
        "",
        "## Evidence",
        "Debug bundle: attach the .zip from Settings \u2192 Diagnostics \u2192 Export Debug Bundle",
        "Screenshot/recording: (attach)",
        "",
        "## Acceptance Test",
        field("acceptance"),
    };
    std::string report;
    for (const auto& line : lines) {
        report += line;
        report += '\n';
    }
    return report;
}

Result<nlohmann::json> diagnostics_export_bundle(shell::App& app, const shell::Args&) {
    auto path = TRY(export_bundle(app));
    return lossy_utf8(path.native());
}

Result<nlohmann::json> diagnostics_bug_report(shell::App& app, const shell::Args& args) {
    return bug_report(app, *TRY(args.value("input")));
}

}  // namespace qir::diagnostics
