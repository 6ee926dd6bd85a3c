#include "packs/team_registry.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "packs/skills.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/private_temp.hpp"
#include "storage/db.hpp"
#include "storage/signing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>
#include <unistd.h>

namespace qir::team_registry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* LOG = "qir_desktop_lib::team_registry";
constexpr const char* NOT_INSTALLED = "The team registry is not available yet.";

std::mutex g_calls_lock;
PlatformCalls g_calls;

PlatformCalls calls() {
    std::lock_guard guard(g_calls_lock);
    return g_calls;
}

Result<json> api_get(shell::App& app, std::string_view path) {
    auto installed = calls();
    if (!installed.get) return fail(NOT_INSTALLED);
    return installed.get(app, path);
}

Result<json> api_post(shell::App& app, std::string_view path, const json& body) {
    auto installed = calls();
    if (!installed.post) return fail(NOT_INSTALLED);
    return installed.post(app, path, body);
}

std::optional<TeamPackMeta> read_meta(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto required = [&](const char* key) -> std::optional<std::string> {
        auto member = entry.find(key);
        if (member == entry.end() || !member->is_string()) return std::nullopt;
        return member->get<std::string>();
    };
    // An optional member of the wrong kind makes the entry unreadable, as a required one does.
    bool readable = true;
    auto optional = [&](const char* key) -> std::string {
        auto member = entry.find(key);
        if (member == entry.end() || member->is_null()) return {};
        if (!member->is_string()) {
            readable = false;
            return {};
        }
        return member->get<std::string>();
    };
    auto id = required("id");
    auto name = required("name");
    if (!id || !name) return std::nullopt;
    TeamPackMeta meta{std::move(*id), std::move(*name), optional("signer"), optional("signed_at"), optional("required_role")};
    if (!readable) return std::nullopt;
    return meta;
}

// A file of our own in the private temporary folder, removed when the pull ends.
class PrivateArchive {
public:
    static Result<PrivateArchive> create(shell::App& app, std::string_view text) {
        fs::path folder = TRY(shell::private_temp_dir(app.paths().data_dir));
        std::string name = (folder / "qir-team-XXXXXX.qirpack").string();
        int fd = ::mkstemps(name.data(), static_cast<int>(std::string_view(".qirpack").size()));
        if (fd < 0) return fail(std::strerror(errno));
        PrivateArchive archive{fs::path(name)};
        std::size_t written = 0;
        while (written < text.size()) {
            ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int error = errno;
                ::close(fd);
                return fail(std::strerror(error));
            }
            written += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) return fail(std::strerror(errno));
        return archive;
    }
    PrivateArchive(PrivateArchive&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    PrivateArchive(const PrivateArchive&) = delete;
    PrivateArchive& operator=(const PrivateArchive&) = delete;
    PrivateArchive& operator=(PrivateArchive&&) = delete;
    ~PrivateArchive() {
        if (m_path.empty()) return;
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    explicit PrivateArchive(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// The pack document the archive carries, when it reads as one (signed or not); whether it
// installs is the installer's decision.
std::optional<skills::SkillPackContent> pulled_content(const std::string& text) {
    std::string document = text;
    if (auto signed_pack = skills::parse_signed_pack(text)) {
        if (!skills::verify_signed_pack(*signed_pack).valid) return std::nullopt;
        document = signed_pack->content;
    }
    auto content = skills::parse_pack_content(document);
    if (!content) return std::nullopt;
    return std::move(*content);
}

// The pack in one order whatever order its procedures and context files came in: a folder
// lists them by name, an archive in the order its author wrote them.
skills::SkillPackContent in_name_order(skills::SkillPackContent content) {
    std::sort(content.procedures.begin(), content.procedures.end(),
              [](const skills::Procedure& a, const skills::Procedure& b) { return std::tie(a.name, a.id) < std::tie(b.name, b.id); });
    std::sort(content.context_files.begin(), content.context_files.end(),
              [](const skills::ContextFile& a, const skills::ContextFile& b) { return std::tie(a.filename, a.content) < std::tie(b.filename, b.content); });
    return content;
}

// Keeps the installed copy as a version when the pull is about to change it.
void keep_local_copy(shell::App& app, const std::string& archive_text) {
    auto pulled = pulled_content(archive_text);
    if (!pulled) return;
    auto id = skills::sanitize_id(pulled->manifest.id);
    if (!id) return;
    auto installed = skills::load_pack_content(app, *id);
    if (!installed) return;
    // The installer writes the manifest with the folder id; compare like with like.
    pulled->manifest.id = *id;
    auto before = skills::serialize_pack_content(in_name_order(std::move(*installed)));
    auto after = skills::serialize_pack_content(in_name_order(std::move(*pulled)));
    if (before && after && *before == *after) return;
    skills::snapshot_pack(app, *id);
}

// The "auth_user" document, stored as an object or as the JSON text of one.
std::optional<json> user_document(shell::App& app) {
    auto installed = calls();
    if (!installed.auth_user) return std::nullopt;
    auto user = installed.auth_user(app);
    if (user && user->is_string()) user = json::parse(user->get<std::string>(), nullptr, false);
    if (!user || !user->is_object()) return std::nullopt;
    return user;
}

}  // namespace

void set_platform_calls(PlatformCalls installed) {
    std::lock_guard guard(g_calls_lock);
    g_calls = installed;
}

Result<std::vector<TeamPackMeta>> list_registry(shell::App& app) {
    json reply = TRY(api_get(app, REGISTRY_PATH));
    const json* entries = nullptr;
    if (reply.is_array())
        entries = &reply;
    else if (auto results = reply.is_object() ? reply.find("results") : reply.end(); reply.is_object() && results != reply.end() && results->is_array())
        entries = &*results;
    std::vector<TeamPackMeta> list;
    if (!entries) return list;
    for (const json& entry : *entries)
        if (auto meta = read_meta(entry)) list.push_back(std::move(*meta));
    return list;
}

Result<std::string> download_team_pack(shell::App& app, std::string_view registry_id) {
    auto installed = calls();
    if (!installed.path_segment) return fail(NOT_INSTALLED);
    auto segment = installed.path_segment(registry_id);
    if (!segment) return fail(fmt::format("Invalid registry id: '{}'", registry_id));
    json reply = TRY(api_get(app, fmt::format("{}{}/", REGISTRY_PATH, *segment)));
    std::string text;
    try {
        text = reply.dump();
    } catch (const json::exception& error) {
        return fail(error.what());
    }
    PrivateArchive archive = TRY(PrivateArchive::create(app, text));
    keep_local_copy(app, text);
    auto manifest = TRY(skills::install_pack_file(app, archive.path()));
    return manifest.id;
}

std::vector<std::string> user_roles(shell::App& app) {
    std::vector<std::string> roles;
    auto user = user_document(app);
    if (!user) return roles;
    if (auto list = user->find("roles"); list != user->end() && list->is_array()) {
        for (const json& role : *list)
            if (role.is_string()) roles.push_back(role.get<std::string>());
        return roles;
    }
    if (auto role = user->find("role"); role != user->end() && role->is_string()) roles.push_back(role->get<std::string>());
    return roles;
}

bool role_passes(std::string_view required_role, const std::vector<std::string>& roles) {
    std::string_view wanted = unicode::trim_white_space(required_role);
    if (wanted.empty() || text::ascii_lower(wanted) == "all") return true;
    for (const std::string& role : roles) {
        std::string lower = text::ascii_lower(role);
        if (lower == text::ascii_lower(wanted) || lower == "admin" || lower == "owner") return true;
    }
    return false;
}

Result<std::vector<std::string>> sync_team_packs(shell::App& app) {
    std::vector<std::string> roles = user_roles(app);
    std::vector<TeamPackMeta> entries = TRY(list_registry(app));
    std::vector<std::string> installed;
    for (const TeamPackMeta& entry : entries) {
        if (!role_passes(entry.required_role, roles)) continue;
        auto pulled = download_team_pack(app, entry.id);
        if (!pulled) {
            log::warn(LOG, "[team] failed to pull QIRPack {}: {}", entry.id, pulled.error());
            continue;
        }
        installed.push_back(std::move(*pulled));
    }
    return installed;
}

Result<std::string> publish_qirpack_to_team(shell::App& app, std::string_view pack_id, std::optional<std::string> required_role) {
    skills::SkillPackContent content = TRY(skills::load_pack_content(app, pack_id));
    json value = TRY(skills::pack_content_to_json(content));
    auto key = TRY(signing::device_signing_key());
    std::string signer(skills::DEFAULT_SIGNER);
    if (auto user = user_document(app))
        if (auto name = user->find("name"); name != user->end() && name->is_string()) signer = name->get<std::string>();
    skills::SignedQirPack signed_pack = TRY(skills::sign_pack_content(value, key, signer, rt::now_text()));
    std::string signed_text = TRY(skills::signed_pack_text(signed_pack));
    json body{{"name", content.manifest.name},
              {"required_role", required_role.value_or("")},
              {"signed_pack", json::parse(signed_text)}};
    json reply = TRY(api_post(app, REGISTRY_PATH, body));
    if (reply.is_object())
        if (auto id = reply.find("id"); id != reply.end() && id->is_string()) return id->get<std::string>();
    return std::string();
}

void sync_pass(shell::App& app) {
    auto installed = sync_team_packs(app);
    if (!installed) {
        log::debug(LOG, "[team] sync skipped: {}", installed.error());
        return;
    }
    if (installed->empty()) return;
    std::vector<std::string> quoted;
    for (const std::string& id : *installed) quoted.push_back(json(id).dump());
    log::info(LOG, "[team] sync installed {} QIRPack(s): [{}]", installed->size(), fmt::join(quoted, ", "));
}

rt::Timer spawn_sync_loop(shell::App& app) { return spawn_sync_loop(app, sync_pass); }

rt::Timer spawn_sync_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, SYNC_FIRST_DELAY, SYNC_PERIOD, std::move(pass));
}

}  // namespace qir::team_registry
