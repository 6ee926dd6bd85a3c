#pragma once
// What the security_settings sources share beyond the module's public surface.
#include "core/result.hpp"
#include "protection/security_settings.hpp"
#include "protection/settings_guard.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::security_settings::text {

// A dollar amount: surrounding spaces and double quotes trimmed, then a decimal number.
std::optional<double> read_amount(std::string_view text);

}  // namespace qir::security_settings::text

namespace qir::security_settings {

// Refuses a plain write that would weaken protection; the caller holds the guard until its
// write has been saved.
Result<void> guard_plain_write(shell::App& app, const std::string& key, const std::string& value);
// The audit note of a change that needed no owner check (both writers record it).
inline constexpr std::string_view NOTE_NO_CHECK = "no check needed";

// An address as libcurl reads it (any scheme); the parts it does not name are empty.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
    std::string path;
    std::string user;
    bool has_password = false;
};
std::optional<UrlParts> parse_url(std::string_view text);

// Where the servers turned on or changed stand: their positions among the object entries of
// the new document's "mcpServers" (the order in which mcp_servers reads them). Several
// entries may share an id, so the id alone does not tell which entry the owner must judge.
std::vector<std::size_t> mcp_positions_on_or_changed(std::optional<std::string_view> old_doc,
                                                     std::optional<std::string_view> new_doc);


}  // namespace qir::security_settings
