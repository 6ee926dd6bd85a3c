#pragma once
// The engines' pipeline tools: the three read-only ones answer from the pipeline's files and
// this session's jobs; the five gated ones spend the one-use approval of exactly that call and
// prepare one `kestrum` job for the background tasks.
#include "core/result.hpp"
#include "kestrum/pipeline/bridge.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::pipeline {

// What the tool executor passes with every pipeline tool call.
struct KestrumVerbContext {
    std::string tool;
    nlohmann::json args;
    std::filesystem::path home;
    std::optional<std::filesystem::path> program;
    std::vector<std::string> roots;
    std::optional<std::string> default_workspace;  // the active registered workspace's folder
};

inline constexpr std::string_view KESTRUM_READ_TOOLS[] = {"kestrum_status", "kestrum_read_evidence", "kestrum_read_acceptance"};
inline constexpr std::string_view KESTRUM_GATED_TOOLS[] = {"kestrum_intake_run", "kestrum_run_ticket", "kestrum_test_run", "kestrum_ship",
                                                          "kestrum_done"};
// How many output lines `kestrum_status` shows of a job.
inline constexpr std::size_t JOB_STATUS_TAIL = 60;
inline constexpr std::size_t INTAKE_TEXT_MAX = 20000;

// The status object of a job of this session ({command, cwd, exit, job_id, log_tail, status,
// tool}); none when there is no such job. The background tasks install it at start-up.
using JobStatusReader = std::optional<nlohmann::json> (*)(const std::string& job_id);
void set_job_status_reader(JobStatusReader reader);

// The text the engine receives for a read-only tool, or the refusal.
Result<std::string> run_read_verb(const KestrumVerbContext& context);
// The call's workspace argument, else (when allowed) the active workspace, else the refusal.
Result<std::string> verb_workspace(const KestrumVerbContext& context, bool default_allowed);
// Spends the one-use approval of exactly this call, then checks everything again; the job to
// start, or the refusal (nothing has run).
Result<KestrumJobSpec> prepare_gated_verb(const KestrumVerbContext& context);

}  // namespace qir::kestrum::pipeline
