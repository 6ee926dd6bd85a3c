#pragma once
// Which input schema a tool call is checked against: a built-in tool's own, else the schema
// of the live server that offers the tool, else the catalogue's record of it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::schema_lookup {

// Finds the tool's schema (built-in, a live server's, then the catalogue's) and checks the
// arguments against it; none when no schema is known. `server_filter` empty means any server.
std::optional<std::string> validate_tool_call(shell::App& app, const std::string& server_filter, const std::string& tool,
                                              const nlohmann::json& arguments);

// The first server, in the order given, whose tool names hold `tool`; with a filter only the
// server of that id is considered.
std::optional<std::string> owning_server(const std::vector<std::pair<std::string, std::vector<std::string>>>& servers,
                                         std::string_view filter, std::string_view tool);

}  // namespace qir::schema_lookup
