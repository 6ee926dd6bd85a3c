#pragma once
// The bodies of the skill-pack commands: thin adapters over the `skills` module. Records go
// to the interface with their fields in declaration order.
#include "core/result.hpp"
#include "packs/skills_stats.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
struct WrittenJson;
}

namespace qir::skills_commands {

using Reply = Result<nlohmann::ordered_json>;

// The installed packs as skills::list_packs gives them, written as text at once (a listing
// of many packs builds no value first).
Result<shell::WrittenJson> skill_list_packs(shell::App& app, const shell::Args& args);
// One pack's stored manifest, category and preset as stored.
Reply skill_get_pack(shell::App& app, const shell::Args& args);
// The whole pack; unreadable parts other than the manifest only shorten the answer.
Reply skill_load_pack(shell::App& app, const shell::Args& args);

// Authoring. `tags` may be absent (the chat's create phrase sends none).
Reply skill_create_pack(shell::App& app, const shell::Args& args);
Reply skill_add_procedure(shell::App& app, const shell::Args& args);
Reply skill_add_command(shell::App& app, const shell::Args& args);
Reply skill_add_context(shell::App& app, const shell::Args& args);
Reply skill_update_index(shell::App& app, const shell::Args& args);
Reply skill_set_loaded_packs(shell::App& app, const shell::Args& args);
Reply skill_get_loaded_packs(shell::App& app, const shell::Args& args);

// Moving packs in and out.
Reply skill_import_pack(shell::App& app, const shell::Args& args);
Reply skill_export_pack(shell::App& app, const shell::Args& args);
Reply skill_export_pack_signed(shell::App& app, const shell::Args& args);
Reply skill_verify_pack_file(shell::App& app, const shell::Args& args);
Reply skill_delete_pack(shell::App& app, const shell::Args& args);
Reply skill_preview_pack(shell::App& app, const shell::Args& args);
Reply skill_import_bundle_zip(shell::App& app, const shell::Args& args);
Reply skill_import_directory(shell::App& app, const shell::Args& args);

// Run statistics.
Reply get_pack_stats(shell::App& app, const shell::Args& args);
Reply get_pack_history(shell::App& app, const shell::Args& args);
Reply get_recent_pack_runs(shell::App& app, const shell::Args& args);
Reply get_workforce_summary(shell::App& app, const shell::Args& args);
Reply get_packs_needing_attention(shell::App& app, const shell::Args& args);

// Versions.
Reply list_pack_versions(shell::App& app, const shell::Args& args);
Reply rollback_pack(shell::App& app, const shell::Args& args);

}  // namespace qir::skills_commands
