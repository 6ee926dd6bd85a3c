#pragma once
// The application's own MCP servers that a skill pack names: downloaded and installed when
// the pack is installed.
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {

// Installs every listed id (required first) that names one of the application's own
// servers. Started as a task of its own; its outcome is only logged.
void install_bundled_for_pack(shell::App& app, std::vector<std::string> required, std::vector<std::string> optional);

}  // namespace qir::mcp
