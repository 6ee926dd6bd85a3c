// The two ledgers of what a preset apply wrote. The repository record travels with the
// project; the device ledger says what this installation itself wrote. A file counts as the
// application's own earlier write only when both name its current fingerprint, so a record
// copied in from another clone never lets an update overwrite the user's file unasked.
#include "kestrum/preset/ledger.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_strict.hpp"
#include "kestrum/repo/repo_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace qir::kestrum::preset {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The record's own object and each preset entry refuse a repeated member; the presets map
// keeps the last of two equal keys, as a map would.
bool is_record_level(std::span<const json_strict::Level> open) {
    if (open.size() == 1) return open[0].object;
    return open.size() == 3 && open[0].object && open[0].key == "presets" && open[1].object && open[2].object;
}

Result<std::string> required_text(const json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return fail(fmt::format("invalid type for `{}`, expected a string", key));
    return found->get<std::string>();
}

Result<RecordEntry> read_entry(const json& value) {
    if (!value.is_object()) return fail("invalid type: expected struct RecordEntry");
    RecordEntry entry;
    entry.pack_id = TRY(required_text(value, "pack_id"));
    entry.preset_id = TRY(required_text(value, "preset_id"));
    entry.version = TRY(required_text(value, "version"));
    if (auto ci = value.find("ci_template"); ci != value.end() && !ci->is_null()) {
        if (!ci->is_string()) return fail("invalid type for `ci_template`, expected a string");
        entry.ci_template = ci->get<std::string>();
    }
    entry.applied_at = TRY(required_text(value, "applied_at"));
    auto files = value.find("files");
    if (files == value.end()) return fail("missing field `files`");
    if (!files->is_object()) return fail("invalid type for `files`, expected a map");
    for (const auto& [path, sha] : files->items()) {
        if (!sha.is_string()) return fail("invalid type for `files`, expected a map of strings");
        entry.files[path] = sha.get<std::string>();
    }
    if (auto commands = value.find("commands"); commands != value.end()) {
        if (!commands->is_array()) return fail("invalid type for `commands`, expected a sequence");
        for (const auto& key : *commands) {
            if (!key.is_string()) return fail("invalid type for `commands`, expected a sequence of strings");
            entry.commands.push_back(key.get<std::string>());
        }
    }
    return entry;
}

Result<Record> parse_record(std::string_view text) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::exception& e) {
        return fail(json_depth::reader_text(e.what()));
    }
    if (auto repeated = json_strict::repeated_member(text, is_record_level)) return fail(fmt::format("duplicate field `{}`", *repeated));
    if (!value.is_object()) return fail("invalid type: expected struct Record");
    Record record;
    auto schema = value.find("schema");
    if (schema == value.end()) return fail("missing field `schema`");
    if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > 0xffffffffu) return fail("invalid type for `schema`, expected u32");
    record.schema = static_cast<std::uint32_t>(schema->get<std::uint64_t>());
    auto presets = value.find("presets");
    if (presets == value.end()) return fail("missing field `presets`");
    if (!presets->is_object()) return fail("invalid type for `presets`, expected a map");
    for (const auto& [key, entry] : presets->items()) record.presets[key] = TRY(read_entry(entry));
    return record;
}

}  // namespace

Result<Record> read_record(const fs::path& repository) {
    auto read = repo::read_repo_file(repository, RECORD_PATH);
    if (read.kind == repo::RepoRead::Kind::Failure) return fail(read.text);
    if (read.kind == repo::RepoRead::Kind::Absent) return Record{};
    auto record = parse_record(read.text);
    if (!record) return fail(fmt::format("{} can't be read ({}); fix or remove it before applying a preset", RECORD_PATH, record.error()));
    if (record->schema != 1) return fail(fmt::format("{} has schema {}; this QIR reads schema 1", RECORD_PATH, record->schema));
    return std::move(*record);
}

std::string record_text(const Record& record) {
    Ordered presets = Ordered::object();
    for (const auto& [key, entry] : record.presets) {
        Ordered e;
        e["pack_id"] = entry.pack_id;
        e["preset_id"] = entry.preset_id;
        e["version"] = entry.version;
        if (entry.ci_template) e["ci_template"] = *entry.ci_template;
        e["applied_at"] = entry.applied_at;
        Ordered files = Ordered::object();
        for (const auto& [path, sha] : entry.files) files[path] = sha;
        e["files"] = std::move(files);
        e["commands"] = entry.commands;
        presets[key] = std::move(e);
    }
    Ordered out;
    out["schema"] = record.schema;
    out["presets"] = std::move(presets);
    return out.dump(2, ' ', false, Ordered::error_handler_t::replace) + "\n";
}

Result<fs::path> device_ledger_path(const fs::path& data_dir) {
    if (data_dir.empty()) return fail("QIR's app data folder can't be found: the data folder is not known");
    return data_dir / DEVICE_LEDGER_FILE;
}

namespace {

json read_ledger(const fs::path& ledger) {
    auto text = file_read::read_own(ledger);
    if (!text) return json::object();
    json value = json::parse(*text, nullptr, false);
    if (!value.is_object()) return json::object();
    for (const auto& [repository, presets] : value.items()) {
        if (!presets.is_object()) return json::object();
        for (const auto& [key, files] : presets.items()) {
            if (!files.is_object()) return json::object();
            for (const auto& [path, sha] : files.items())
                if (!sha.is_string()) return json::object();
        }
    }
    return value;
}

}  // namespace

FileMap device_ledger_files(const fs::path& ledger, std::string_view repository, std::string_view key) {
    json value = read_ledger(ledger);
    FileMap files;
    auto repo = value.find(repository);
    if (repo == value.end()) return files;
    auto entry = repo->find(key);
    if (entry == repo->end()) return files;
    for (const auto& [path, sha] : entry->items()) files[path] = sha.get<std::string>();
    return files;
}

Result<void> write_device_ledger(const fs::path& ledger, std::string_view repository, std::string_view key, const FileMap& files) {
    json value = read_ledger(ledger);
    json map = json::object();
    for (const auto& [path, sha] : files) map[path] = sha;
    value[std::string(repository)][std::string(key)] = std::move(map);
    if (!ledger.has_parent_path()) return fail("QIR's preset ledger has no folder");
    auto written = fs_atomic::write_file(ledger, value.dump(2, ' ', false, json::error_handler_t::replace), 0600);
    if (!written) return fail(fmt::format("QIR's preset ledger can't be written: {}", written.error()));
    return {};
}

}  // namespace qir::kestrum::preset
