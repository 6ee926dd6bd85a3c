#pragma once
// The publication of this desktop's workspaces and sites: one summary sent after every change
// that feeds it, skipped when the platform already accepted the same one.
#include "work/job_workspace.hpp"

namespace qir::job_workspace {

// Asks for a publication: the first request starts one 2 s later in the background; requests
// until then join it.
void schedule_publish(shell::App& app);
// Runs publish_workspaces in the background.
void spawn_publish(shell::App& app);
// One publication (the pending flag is cleared after its first 2 s).
void publish_workspaces(shell::App& app);
// POST {base}/api/qir/devices/workspaces/ with the bearer token, the client type and the
// device, 10 s at most.
Result<PublishAnswer> send_publish(const std::string& base, const std::string& token, const std::string& device_id,
                                   const nlohmann::ordered_json& body);
// The "domain" text of a published site object.
std::optional<std::string> site_domain(const nlohmann::ordered_json& site);
// The body without any site's "stats"; none when no site carries them.
std::optional<nlohmann::ordered_json> strip_site_stats(const nlohmann::ordered_json& body);

// SipHash-1-3 with zero keys.
std::uint64_t siphash13(std::string_view bytes);
// The hash of the base address, the token and the compact body, each followed by 0xFF.
std::uint64_t publish_hash(std::string_view base, std::string_view token, const nlohmann::ordered_json& body);

// The hash of the last publication the platform accepted.
Locked<std::optional<std::uint64_t>>::Guard lock_accepted_hash();
Locked<std::optional<StatsRefusal>>::Guard lock_publish_state();
void record_stats_refusal(const std::string& base);
// Forgets both records and the flags (tests start from a fresh process's state).
void reset_publish_state();

}  // namespace qir::job_workspace
