#pragma once
// Pushing a run's commit and opening its pull or merge request, both only for a branch one of
// QIR's own runs committed and only after the device owner confirmed.
#include "core/result.hpp"
#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/records.hpp"
#include "kestrum/repo/hardened_git.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum::lite {

std::optional<std::string> check_own_branch(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record);
std::optional<std::string> check_push(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record);
struct Pushed {
    std::string remote;  // as shown
    std::string branch;
    std::string commit;
};
// Blocking: pushes exactly the recorded commit to the run's branch on the contract's remote.
Result<Pushed> push_branch(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record);
// Confirmed by the owner, audited, recorded and announced.
Result<RunRecord> push_run(shell::App& app, const std::string& run_id);

using repo::RemoteRepo;
Result<RemoteRepo> check_request(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record);
std::string request_title(const RunRecord& record);
std::string request_body(const RunRecord& record, std::string_view evidence_dir);
// The hosting tool's arguments ("gh" for GitHub, "glab" otherwise).
std::vector<std::string> request_arguments(const GitSettings& settings, const RemoteRepo& repo, const RunRecord& record,
                                           std::string_view evidence_dir);
// Blocking: the request's link, or the refusal.
Result<std::string> open_request(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record,
                                 const std::filesystem::path& tool, std::string_view evidence_dir,
                                 std::chrono::seconds limit = std::chrono::seconds(120));
Result<RunRecord> request_run(shell::App& app, const std::string& run_id);

}  // namespace qir::kestrum::lite
