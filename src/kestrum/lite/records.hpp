#pragma once
// The records of committed runs ("kestrum-lite-runs.json"): what lets a later push or request act
// on a branch of one of our own runs, and what the runs list shows after a restart.
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum::lite {

inline constexpr const char* RUNS_FILE = "kestrum-lite-runs.json";
inline constexpr std::size_t RUN_RECORDS_CAP = 500;

struct RunRecord {
    std::string run_id;
    std::string workspace;
    std::string id;
    std::string title;
    std::string branch;
    std::string commit;
    std::string committed_at;
    std::optional<std::string> pushed = {};
    std::optional<std::string> request_url = {};
    std::optional<std::string> pushed_remote = {};
    bool operator==(const RunRecord&) const = default;
};

// The file's text: the records pretty-printed with two spaces, absent fields as null, no final
// line feed; "[]" for none.
std::string records_text(const std::vector<RunRecord>& records);
// The read form: an array of objects or arrays; a repeated key is an error.
Result<std::vector<RunRecord>> parse_run_records(std::string_view text);
// Never fails: a missing, unreadable or malformed file gives no records.
std::vector<RunRecord> load_run_records(const std::filesystem::path& path);
// Replaces the record with the same run_id (or adds it) at the end, keeps the newest 500, and
// writes the file whole; a file that cannot be read as records is left untouched.
Result<void> save_run_record(const std::filesystem::path& path, const RunRecord& record);
Result<std::filesystem::path> runs_file_path(shell::App& app);

}  // namespace qir::kestrum::lite
