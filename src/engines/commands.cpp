// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "engines/cloud_keys.hpp"
#include "engines/cloud_llm_providers.hpp"
#include "engines/mcp_dashboard.hpp"
#include "shell/command_binding.hpp"

namespace qir::engines {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"remove_cloud_api_key", cloud_keys::remove_cloud_api_key},
        {"cloud_key_available", cloud_llm::cloud_key_available},
        {"get_cloud_providers", cloud_llm::get_cloud_providers},
        {"save_cloud_provider", cloud_llm::save_cloud_provider},
        {"mcp_call_tool", mcp_dashboard::mcp_call_tool},
    };
    return BINDINGS;
}

}  // namespace qir::engines
