#include "packs/skills_archive.hpp"

#include "core/json_member.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "storage/signing.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::skills {
namespace {

namespace fs = std::filesystem;

constexpr const char* VALID_DEVICE = "Signed by {} — signature valid, untampered.";
constexpr const char* VALID_OTHER_KEY =
    "Signature valid for key {}: the content is untampered, but the signer \"{}\" is unverified.";
constexpr const char* INVALID = "⚠ Signature INVALID — this QIRPack was altered or is not authentic.";
constexpr std::size_t KEY_DIGITS_SHOWN = 16;

// The entries of a folder in listing order; an unreadable folder gives none.
std::vector<fs::directory_entry> entries(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

// A pack's own folder of that name and the files in it, never a link at either place: a
// link could bring files from outside the pack into its content.
std::vector<fs::directory_entry> own_files(const fs::path& pack, std::string_view name) {
    std::vector<fs::directory_entry> files;
    auto folder = own_subfolder(pack, name);
    if (!folder) return files;
    for (auto& entry : entries(*folder))
        if (own_type(entry.path()) == fs::file_type::regular) files.push_back(std::move(entry));
    return files;
}

std::vector<Procedure> load_procedures(const fs::path& pack) {
    std::vector<Procedure> procedures;
    for (const auto& entry : own_files(pack, "procedures")) {
        if (entry.path().extension() != ".json") continue;
        auto text = text::read_file(entry.path());
        if (!text) continue;
        if (auto procedure = parse_procedure(*text)) procedures.push_back(std::move(*procedure));
    }
    std::stable_sort(procedures.begin(), procedures.end(), [](const Procedure& a, const Procedure& b) { return a.name < b.name; });
    return procedures;
}

std::vector<ContextFile> load_context_files(const fs::path& pack) {
    std::vector<ContextFile> files;
    for (const auto& entry : own_files(pack, "context")) {
        auto text = text::read_file(entry.path());
        if (!text) continue;
        files.push_back({unicode::lossy_utf8(entry.path().filename().native()), std::move(*text)});
    }
    std::stable_sort(files.begin(), files.end(), [](const ContextFile& a, const ContextFile& b) { return a.filename < b.filename; });
    return files;
}

}  // namespace

Result<SkillPackContent> load_pack_content(shell::App& app, std::string_view pack_id) {
    fs::path dir = TRY(pack_dir(app, pack_id));
    if (!util::path_exists(dir)) return fail(fmt::format("Skill pack '{}' not found", pack_id));
    SkillPackContent content;
    content.manifest = TRY(read_manifest(app, pack_id));
    content.index = text::read_file(dir / "index.md").value_or("");
    content.commands = read_commands(app, pack_id).value_or(std::vector<SkillCommand>{});
    content.procedures = load_procedures(dir);
    content.context_files = load_context_files(dir);
    return content;
}

std::optional<SignedQirPack> parse_signed_pack(std::string_view text) {
    auto value = text::read_json_value(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto format = json_member::text(*value, "format");
    if (!format || *format != SIGNED_FORMAT) return std::nullopt;
    auto content = value->find("content");
    auto signature = json_member::text(*value, "signature");
    auto public_key = json_member::text(*value, "public_key");
    auto signer = json_member::text(*value, "signer");
    auto signed_at = json_member::text(*value, "signed_at");
    if (content == value->end() || !signature || !public_key || !signer || !signed_at) return std::nullopt;
    return SignedQirPack{*format, signing::json_bytes(*content), *signature, *public_key, *signer, *signed_at};
}

PackSignatureReport verify_signed_pack(const SignedQirPack& pack) {
    PackSignatureReport report;
    report.is_signed = true;
    report.signer = pack.signer;
    report.public_key = pack.public_key;
    report.valid = signing::verify_hex(pack.public_key, pack.content, pack.signature);
    auto device = signing::stored_device_public_key_hex();
    report.device_key = device && *device == qir::text::ascii_lower(pack.public_key);
    if (!report.valid)
        report.message = INVALID;
    else if (report.device_key)
        report.message = fmt::format(VALID_DEVICE, pack.signer);
    else
        report.message = fmt::format(VALID_OTHER_KEY, qir::text::ascii_lower(pack.public_key).substr(0, KEY_DIGITS_SHOWN), pack.signer);
    return report;
}

Result<SignedQirPack> sign_pack_content(const nlohmann::json& content, const signing::SigningKey& key, std::string signer,
                                        std::string signed_at) {
    std::string canonical = signing::json_bytes(content);
    auto signature = TRY(key.sign_hex(canonical));
    return SignedQirPack{std::string(SIGNED_FORMAT), std::move(canonical), std::move(signature), key.public_key_hex(), std::move(signer),
                         std::move(signed_at)};
}

Result<std::string> signed_pack_text(const SignedQirPack& pack) {
    // The canonical text reads back as the same value, whose members stay in sorted order.
    auto content = nlohmann::ordered_json::parse(pack.content, nullptr, false);
    if (content.is_discarded()) return fail("the signed content is not a JSON value");
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["format"] = pack.format;
    file["content"] = std::move(content);
    file["signature"] = pack.signature;
    file["public_key"] = pack.public_key;
    file["signer"] = pack.signer;
    file["signed_at"] = pack.signed_at;
    try {
        return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace qir::skills
