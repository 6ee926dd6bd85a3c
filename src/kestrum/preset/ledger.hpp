#pragma once
// The two ledgers of what a preset apply wrote: the repository record and the device ledger.
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::preset {

using FileMap = std::map<std::string, std::string>;  // repository-relative path -> SHA-256

// One applied preset in the repository record ".torvan/presets.json".
struct RecordEntry {
    std::string pack_id, preset_id, version;
    std::optional<std::string> ci_template;
    std::string applied_at;
    FileMap files;
    std::vector<std::string> commands;
};
struct Record {
    std::uint32_t schema = 1;
    std::map<std::string, RecordEntry> presets;  // "{pack id}/{preset id}"
};
inline constexpr std::string_view RECORD_PATH = ".torvan/presets.json";
inline constexpr std::string_view DEVICE_LEDGER_FILE = "kestrum-preset-ledger.json";

// The record of a repository; an absent file is schema 1 without presets.
Result<Record> read_record(const std::filesystem::path& repository);
std::string record_text(const Record& record);
// The ledger in the application data folder, or "QIR's app data folder can't be found: {error}".
Result<std::filesystem::path> device_ledger_path(const std::filesystem::path& data_dir);
// Empty when the ledger is missing, unreadable, malformed or has no such entry.
FileMap device_ledger_files(const std::filesystem::path& ledger, std::string_view repository, std::string_view key);
Result<void> write_device_ledger(const std::filesystem::path& ledger, std::string_view repository, std::string_view key, const FileMap& files);

}  // namespace qir::kestrum::preset
