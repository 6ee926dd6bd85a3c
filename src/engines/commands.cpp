// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "engines/cli/claude_usage.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_manager.hpp"
#include "engines/cli/cli_manager_auth.hpp"
#include "engines/cli/cli_manager_models.hpp"
#include "engines/hosted/anthropic_models.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "engines/hosted/cost.hpp"
#include "engines/hosted/ollama_setup.hpp"
#include "engines/tool_calls/mcp_dashboard.hpp"
#include "shell/command_binding.hpp"

namespace qir::engines {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"cli_status_all", cli_manager::cli_status_all},
        {"cli_status", cli_manager::cli_status},
        {"cli_install", cli_manager::cli_install},
        {"cli_login", cli_manager::cli_login},
        {"cli_logout", cli_manager::cli_logout},
        {"cli_auth_actions", cli_manager::cli_auth_actions},
        {"cli_auth_status", cli_manager::cli_auth_status},
        {"cli_models", cli_manager::cli_models},
        {"cli_usage", cli_manager::cli_usage},
        {"clear_cli_session", cli_llm::clear_cli_session},
        {"available_cli_engines", cli_llm::available_cli_engines},
        {"remove_cloud_api_key", cloud_keys::remove_cloud_api_key},
        {"get_budget_status", cost::get_budget_status},
        {"set_budget_cap", cost::set_budget_cap},
        {"cloud_key_available", cloud_llm::cloud_key_available},
        {"get_cloud_providers", cloud_llm::get_cloud_providers},
        {"save_cloud_provider", cloud_llm::save_cloud_provider},
        {"setup_ollama", ollama::setup_ollama},
        {"ollama_start", ollama::ollama_start},
        {"ollama_pull_model", ollama::ollama_pull_model},
        {"get_ollama_status", ollama::get_ollama_status},
        {"list_ollama_models", ollama::list_ollama_models},
        {"set_ollama_model", ollama::set_ollama_model},
        {"anthropic_list_models", anthropic_models::anthropic_list_models},
        {"claude_usage_report", claude_usage::claude_usage_report},
        {"mcp_call_tool", mcp_dashboard::mcp_call_tool},
    };
    return BINDINGS;
}

}  // namespace qir::engines
