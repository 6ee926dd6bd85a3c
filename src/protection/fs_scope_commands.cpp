#include "protection/fs_scope_commands.hpp"

#include "protection/fs_scope.hpp"
#include "protection/security_settings.hpp"
#include "shell/ipc.hpp"
#include "storage/workspace_list.hpp"

#include <nlohmann/json.hpp>

namespace qir::fs_scope_commands {

Result<nlohmann::json> get_granted_file_roots(shell::App& app, const shell::Args&) { return nlohmann::json(fs_scope::granted_file_roots(app)); }

Result<nlohmann::json> set_granted_file_roots(shell::App& app, const shell::Args& args) {
    auto roots = TRY(args.get<std::vector<std::string>>("roots"));
    std::string requested;
    try {
        requested = nlohmann::json(roots).dump();
    } catch (const nlohmann::json::exception&) {
        return fail("Not saved: a folder path is not valid UTF-8 text.");
    }
    TRY_VOID(security_settings::write_guarded(app, std::string(fs_scope::GRANTED_ROOTS_KEY), requested,
                                              [&] { return fs_scope::store_granted_roots(app, roots); }));
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> fs_workspace_root(shell::App& app, const shell::Args&) { return nlohmann::json(workspace_list::workspace_root(app)); }

}  // namespace qir::fs_scope_commands
