#pragma once
// The content server's pack catalogue: newer packs are downloaded, checked against the
// catalogue's digest and installed like any pack, staged and swapped in, so a pack that fails
// on the way keeps its installed copy.
#include "packs/skills.hpp"

namespace qir::skills {

std::string content_server_base(shell::App& app);

// Dotted versions compared part by part as unsigned numbers (an optional leading "+"; an
// unreadable or missing part counts 0): true when `a` is lower.
bool version_lt(std::string_view a, std::string_view b);

// The packs the start-up clean-up of a retired integration removes for good, which the sync
// never installs; the clean-up sits above the packs and installs its list at start.
void set_retired_pack_ids(std::vector<std::string> ids);

// Installs newer packs from the content server's catalogue; the number of packs installed.
// Runs on the caller's task, one run at a time. A catalogue the server refuses or that does
// not parse installs nothing (0); a server that cannot be reached is a failure naming it.
Result<std::uint64_t> sync_from_cdn(shell::App& app);
// The sync, announcing installed packs to the interface.
Result<std::uint64_t> skill_sync_cdn(shell::App& app);
// The rows of `pack_install_status` as the interface reads them.
Result<nlohmann::ordered_json> skill_get_install_status(shell::App& app);

}  // namespace qir::skills
