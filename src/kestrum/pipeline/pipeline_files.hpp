#pragma once
// What the full pipeline's own files say, read without touching the disk: the light reader of
// a repository's ".torvan/project.yml" (the pipeline writes it in its own dialect, so this is
// a line reader, not the strict contract reader of Kestrum Lite) and the acceptance criteria
// of a ticket with their results ("UAC-1: PASS — remark").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::pipeline {

// The facts of one project file. The two folders stay as written; they are checked where used.
struct ProjectYml {
    std::string acceptance_dir = "docs/acceptance";
    std::string evidence_dir = "docs/evidence";
    std::optional<std::string> name;
    std::optional<std::string> stack;
    std::optional<std::string> gitlab_path;
    std::optional<std::string> profile;
    bool operator==(const ProjectYml&) const = default;
};

// Never fails: every text yields a ProjectYml (the defaults where a key is missing).
ProjectYml read_project_yml(std::string_view text);
// The value after a key's colon: quotes removed, a trailing " #" remark cut, and none for
// nothing, a lone remark, "null" or "~".
std::optional<std::string> parse_yml_value(std::string_view raw);

// One acceptance criterion with its result.
struct UacRow {
    std::string id;  // "UAC-<n>"; from results.json as written there
    std::uint32_t number = 0;
    std::string status;  // "PASS", "FAIL", "BLOCKED" or "PENDING"
    std::string note;
    std::string criterion;
    bool operator==(const UacRow&) const = default;
};

struct UacCounts {
    std::uint32_t pass = 0, fail = 0, blocked = 0, pending = 0, total = 0;
    bool operator==(const UacCounts&) const = default;
};

// The criteria of an acceptance file with the status of their result lines, ascending by number.
std::vector<UacRow> parse_acceptance(std::string_view text);
// The "- UAC-<n>: STATUS" list of a ticket's SUMMARY.md, ascending by number.
std::vector<UacRow> summary_uac_rows(std::string_view text);
// "PASS", "FAIL" and "BLOCKED" exactly; everything else counts as pending.
UacCounts count_uac(const std::vector<UacRow>& rows);

}  // namespace qir::kestrum::pipeline
