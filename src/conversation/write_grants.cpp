#include "conversation/write_grants.hpp"

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "storage/workspace_list.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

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

namespace {

std::vector<Grant> grants_of(shell::App& app, const std::string& conversation_id) {
    auto state = write_grants_state(app);
    if (!state) return {};
    auto grants = state->lock();
    auto it = grants->find(conversation_id);
    return it == grants->end() ? std::vector<Grant>{} : it->second;
}

}  // namespace

bool is_granted(shell::App& app, const std::string& conversation_id, std::string_view engine, std::string_view folder) {
    return std::ranges::any_of(grants_of(app, conversation_id), [&](const Grant& g) { return g.engine == engine && g.folder == folder; });
}

std::optional<std::string> granted_folder(shell::App& app, const std::string& conversation_id, std::string_view engine) {
    std::vector<Grant> grants = grants_of(app, conversation_id);
    auto last = std::ranges::find_if(grants.rbegin(), grants.rend(), [&](const Grant& g) { return g.engine == engine; });
    if (last == grants.rend()) return std::nullopt;
    return last->folder;
}

void grant(shell::App& app, const std::string& conversation_id, const std::string& engine, const std::string& folder) {
    if (auto state = write_grants_state(app)) {
        auto grants = state->lock();
        std::vector<Grant>& given = (*grants)[conversation_id];
        Grant granted{engine, folder};
        std::erase(given, granted);
        given.push_back(std::move(granted));
    }
    nlohmann::ordered_json payload;
    payload["conversation_id"] = conversation_id;
    payload["path"] = folder;
    app.events().emit_ordered("granted-roots-updated", payload);
}

}  // namespace qir::write_grants
