// "kestrum-lite-runs.json": one record per committed run, which is what lets a later push or
// request act on a branch (only branches of our own runs) and what the runs list shows after
// a restart. A damaged file is never overwritten: the owner may want what is in it.
#include "kestrum/lite/records.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_strict.hpp"
#include "core/unicode.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "shell/app.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;

constexpr const char* NOT_READABLE = "{} is not readable ({}); QIR leaves it as it is";
constexpr const char* NO_DATA_FOLDER = "the application data folder is not known";
constexpr const char* TEXT_KEYS[] = {"run_id", "workspace", "id", "title", "branch", "commit", "committed_at"};
constexpr const char* OPTIONAL_KEYS[] = {"pushed", "request_url", "pushed_remote"};

// Held for the whole read-change-write of a save, so two saves never interleave.
std::mutex& records_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}

// A member's value as the records file writes it: a JSON string, broken UTF-8 replaced.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string json_string_or_null(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

// Each element of the top array is a record whose members must be unique.
bool is_record(std::span<const json_strict::Level> open) { return open.size() == 2 && !open[0].object && open[1].object; }

Result<std::string> text_value(const nlohmann::json& value, std::string_view key, std::size_t index) {
    if (!value.is_string()) return fail(fmt::format("record {}: \"{}\" is not a string", index + 1, key));
    return value.get<std::string>();
}

Result<std::optional<std::string>> optional_value(const nlohmann::json& value, std::string_view key, std::size_t index) {
    if (value.is_null()) return std::optional<std::string>{};
    return TRY(text_value(value, key, index));
}

Result<RunRecord> record_from(const nlohmann::json& element, std::size_t index) {
    std::string texts[7];
    std::optional<std::string> optionals[3];
    if (element.is_object()) {
        for (std::size_t i = 0; i < 7; ++i) {
            auto found = element.find(TEXT_KEYS[i]);
            if (found == element.end()) return fail(fmt::format("record {}: \"{}\" is missing", index + 1, TEXT_KEYS[i]));
            texts[i] = TRY(text_value(*found, TEXT_KEYS[i], index));
        }
        for (std::size_t i = 0; i < 3; ++i)
            if (auto found = element.find(OPTIONAL_KEYS[i]); found != element.end()) optionals[i] = TRY(optional_value(*found, OPTIONAL_KEYS[i], index));
    } else if (element.is_array()) {
        if (element.size() < 7 || element.size() > 10) return fail(fmt::format("record {}: an array record has 7 to 10 fields", index + 1));
        for (std::size_t i = 0; i < 7; ++i) texts[i] = TRY(text_value(element[i], TEXT_KEYS[i], index));
        for (std::size_t i = 7; i < element.size(); ++i) optionals[i - 7] = TRY(optional_value(element[i], OPTIONAL_KEYS[i - 7], index));
    } else {
        return fail(fmt::format("record {}: not an object or array", index + 1));
    }
    return RunRecord{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], optionals[0], optionals[1], optionals[2]};
}

}  // namespace

std::string records_text(const std::vector<RunRecord>& records) {
    if (records.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const RunRecord& r = records[i];
        const std::pair<const char*, std::string> members[] = {
            {"run_id", json_string(r.run_id)},     {"workspace", json_string(r.workspace)},         {"id", json_string(r.id)},
            {"title", json_string(r.title)},       {"branch", json_string(r.branch)},               {"commit", json_string(r.commit)},
            {"committed_at", json_string(r.committed_at)}, {"pushed", json_string_or_null(r.pushed)}, {"request_url", json_string_or_null(r.request_url)},
            {"pushed_remote", json_string_or_null(r.pushed_remote)},
        };
        out += "  {\n";
        for (std::size_t m = 0; m < std::size(members); ++m)
            out += fmt::format("    \"{}\": {}{}\n", members[m].first, members[m].second, m + 1 < std::size(members) ? "," : "");
        out += i + 1 < records.size() ? "  },\n" : "  }\n";
    }
    out += "]";
    return out;
}

Result<std::vector<RunRecord>> parse_run_records(std::string_view text) {
    if (auto repeated = json_strict::repeated_member(text, is_record)) return fail(fmt::format("a record lists \"{}\" twice", *repeated));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    if (!value.is_array()) return fail("the records are not a JSON array");
    std::vector<RunRecord> records;
    for (std::size_t i = 0; i < value.size(); ++i) records.push_back(TRY(record_from(value[i], i)));
    return records;
}

std::vector<RunRecord> load_run_records(const fs::path& path) {
    auto text = file_read::read_own(path);
    if (!text || !unicode::valid_utf8(*text)) return {};
    return parse_run_records(*text).value_or(std::vector<RunRecord>{});
}

Result<void> save_run_record(const fs::path& path, const RunRecord& record) {
    std::lock_guard hold(records_lock());
    std::vector<RunRecord> records;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        auto read = file_read::read_all_detailed(path, file_read::OWN_FILE_LIMIT, {.final_link = file_read::FinalLink::Followed});
        if (!read) {
            const file_read::Failure& failure = read.error();
            return fail(fmt::format(NOT_READABLE, repo::display_path(path), failure.error != 0 ? std::strerror(failure.error) : failure.reason));
        }
        const std::string& text = *read;
        if (!unicode::valid_utf8(text)) return fail(fmt::format(NOT_READABLE, repo::display_path(path), "the file is not UTF-8 text"));
        if (!unicode::trim_white_space(text).empty()) {
            auto parsed = parse_run_records(text);
            if (!parsed) return fail(fmt::format("{}: {}", repo::display_path(path), parsed.error()));
            records = std::move(*parsed);
        }
    }
    std::erase_if(records, [&](const RunRecord& old) { return old.run_id == record.run_id; });
    records.push_back(record);
    if (records.size() > RUN_RECORDS_CAP) records.erase(records.begin(), records.end() - RUN_RECORDS_CAP);
    return fs_atomic::write_file(path, records_text(records));
}

Result<fs::path> runs_file_path(shell::App& app) {
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) return fail(NO_DATA_FOLDER);
    return data / RUNS_FILE;
}

}  // namespace qir::kestrum::lite
