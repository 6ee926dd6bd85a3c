#include "conversation/write_grants.hpp"

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "storage/workspace_list.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::write_grants {

namespace fs = std::filesystem;

std::shared_ptr<WriteGrantsState> write_grants_state(shell::App& app) { return app.state().try_get<WriteGrantsState>(); }

Result<std::string> checked_folder(std::string_view requested, const std::optional<fs::path>& home) {
    const fs::path path{std::string(requested)};
    if (!path.is_absolute()) return fail(fmt::format(fmt::runtime(NOT_ABSOLUTE), requested));
    std::error_code ec;
    // The real path: what the card shows is what the engine may write in, a link as its target.
    fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_directory(real, ec)) return fail(fmt::format(fmt::runtime(NOT_A_FOLDER), requested));
    if (workspace_list::is_root_or_home_ancestor(real, home)) return fail(fmt::format(fmt::runtime(TOO_WIDE), real.string()));
    return real.string();
}

std::set<std::string> granted_folders(shell::App& app, const std::string& conversation_id) {
    auto state = write_grants_state(app);
    if (!state) return {};
    auto grants = state->lock();
    auto it = grants->find(conversation_id);
    return it == grants->end() ? std::set<std::string>{} : it->second;
}

std::optional<std::string> granted_folder(shell::App& app, const std::string& conversation_id) {
    auto folders = granted_folders(app, conversation_id);
    if (folders.empty()) return std::nullopt;
    return *folders.begin();
}

void grant(shell::App& app, const std::string& conversation_id, const std::string& folder) {
    if (auto state = write_grants_state(app)) (*state->lock())[conversation_id].insert(folder);
    nlohmann::ordered_json payload;
    payload["conversation_id"] = conversation_id;
    payload["path"] = folder;
    app.events().emit_ordered("granted-roots-updated", payload);
}

}  // namespace qir::write_grants
