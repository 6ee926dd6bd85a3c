// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "conversation/chat_cli.hpp"
#include "conversation/chat_cloud.hpp"
#include "conversation/chat_local.hpp"
#include "conversation/council.hpp"
#include "conversation/demo_scripts.hpp"
#include "conversation/draft_review.hpp"
#include "conversation/intent_split.hpp"
#include "conversation/memory.hpp"
#include "conversation/planner.hpp"
#include "conversation/routing.hpp"
#include "conversation/turn_commands.hpp"
#include "conversation/working_folder.hpp"
#include "shell/command_binding.hpp"
#include "turns/chat_turn.hpp"

namespace qir::conversation {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"chat_cloud", chat_cloud::chat_cloud},
        {"chat_cli", chat_cli::chat_cli},
        {"chat_local", chat_local::chat_local},
        {"chat_working_folder", working_folder::chat_working_folder},
        {"chat_council", council::chat_council},
        {"chat_draft_review", draft_review::chat_draft_review},
        {"queue_background_task", intent_split::queue_background_task},
        {"analyze_request", routing::analyze_request},
        {"classify_message", routing::classify_message},
        {"stop_chat_turn", turn_commands::stop_chat_turn},
        {"get_plan", planner::get_plan},
        {"push_interrupt", turn_commands::push_interrupt},
        {"resume_chat_stream", turn_commands::resume_chat_stream},
        {"memory_add", memory::memory_add},
        {"memory_delete", memory::memory_delete},
        {"memory_list", memory::memory_list},
        {"memory_import", memory::memory_import},
        {"memory_export_to_path", memory::memory_export_to_path},
        {"memory_read_import_file", memory::memory_read_import_file},
        {"demo_scripts_dir", demo_scripts::demo_scripts_dir},
        {"list_demo_scripts", demo_scripts::list_demo_scripts},
        {"read_demo_script", demo_scripts::read_demo_script},
    };
    return BINDINGS;
}

}  // namespace qir::conversation
