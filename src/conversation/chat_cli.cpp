#include "conversation/chat_cli.hpp"

#include "conversation/chat_inputs.hpp"
#include "conversation/system_prompt.hpp"
#include "core/encoding.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "engines/cli_llm_agent.hpp"
#include "engines/cli_llm_agent_args.hpp"
#include "engines/cli_llm_claude.hpp"
#include "engines/cloud_llm_pipeline.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/private_temp.hpp"
#include "turns/chat_turn.hpp"
#include "work/workspaces.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::chat_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view REFUSED_BEFORE =
    "\n\n[Your previous action `{}` in this conversation was not performed: it was not approved. Do not assume it happened.]";

// The last component of a name the page chose, or none when it has none that names a file.
std::optional<std::string> file_name_of(std::string_view name) {
    std::size_t slash = name.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

bool write_new_file(const fs::path& path, std::string_view bytes) {
    fd::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    return file.fd >= 0 && fd::write_all(file.fd, bytes);
}

}  // namespace

std::optional<SavedAttachments> save_attachments(const fs::path& temp_dir, const std::vector<cloud_llm::Attachment>& attachments) {
    if (attachments.empty()) return SavedAttachments{};
    SavedAttachments saved{temp_dir / (std::string(cli_llm::ATTACHMENT_PREFIX) + util::uuid_v4()), {}};
    if (::mkdir(saved.folder.c_str(), 0700) != 0) {
        log::warn(cli_llm::LOG, "[cli] couldn't create attachment temp dir: {}", util::os_error_text(errno));
        return std::nullopt;
    }
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        const cloud_llm::Attachment& attachment = attachments[i];
        auto name = file_name_of(attachment.name);
        auto bytes = encoding::base64_decode(attachment.data);
        if (!name || !bytes) {
            log::warn(cli_llm::LOG, "[cli] left out attachment {}: {}", i + 1, !name ? "it has no file name" : "its data is not base64");
            continue;
        }
        fs::path path = saved.folder / *name;
        // Two files of one message may share a name; the later one gets its number in front.
        if (!write_new_file(path, *bytes)) {
            path = saved.folder / fmt::format("{}-{}", i + 1, *name);
            if (!write_new_file(path, *bytes)) {
                log::warn(cli_llm::LOG, "[cli] couldn't save attachment {}: {}", i + 1, util::os_error_text(errno));
                continue;
            }
        }
        saved.files.push_back(cli_llm::SavedAttachment{path.string(), attachment.type == "image"});
    }
    return saved;
}

Result<json> chat_cli(shell::App& app, const shell::Args& args) {
    auto message = TRY(args.text("message"));
    auto conversation_id = TRY(args.text("conversationId"));
    TRY(args.get<std::vector<json>>("history"));  // the engine keeps its own session instead
    auto engine = TRY(args.text("engine"));
    auto model = TRY(args.text("model"));
    auto effort = TRY(args.text("effort"));
    auto site = TRY(args.text("siteDomain"));
    auto products = TRY(args.get<std::vector<std::string>>("siteProducts"));
    auto attachments = TRY(chat_inputs::read_attachments(args));
    auto turn_id = TRY(args.opt<std::string>("turnId"));
    auto workspace_id = TRY(args.opt<std::string>("workspaceId"));

    return chat_turn::run_turn(conversation_id, turn_id, chat_turn::TurnKind::Cli, [&](std::stop_token stop) -> Result<json> {
        if (engine != "claude" && !cli_llm::is_agent_engine(engine)) return fail(fmt::format(fmt::runtime(cli_llm::UNKNOWN_ENGINE), engine));

        std::optional<SavedAttachments> saved;
        if (!attachments.empty()) {
            auto temp = shell::private_temp_dir(app.paths().data_dir);
            if (temp) saved = save_attachments(*temp, attachments);
            else log::warn(cli_llm::LOG, "[cli] couldn't create attachment temp dir: {}", temp.error());
        }

        cli_llm::WorkspaceBinding binding;
        if (workspace_id)
            if (auto found = workspaces::workspace_by_id(app, *workspace_id))
                binding = cli_llm::BoundWorkspace{found->id.value_or(*workspace_id), found->name, found->path};
        cli_llm::conversation_workspaces()->insert_or_assign(conversation_id, std::move(binding));

        std::string prompt = message;
        const bool claude = engine == "claude";
        // The Codex, Gemini and Copilot runs add the attachments note themselves.
        if (saved && claude) prompt += cli_llm::attachments_note(saved->files);
        // The engine's own session may not know that its last call was refused and the run
        // stopped there.
        if (auto refused = chat_turn::take_cli_denied_tool(conversation_id)) prompt += fmt::format(fmt::runtime(REFUSED_BEFORE), refused->label);
        if (!claude) {
            // Write requests stay unhandled until the permission prompt for a folder exists.
            cli_llm::AgentRunInputs run{.engine = engine,
                                        .prompt = std::move(prompt),
                                        .conversation_key = conversation_id,
                                        .attachments = saved ? saved->files : std::vector<cli_llm::SavedAttachment>{},
                                        .model = model,
                                        .effort = effort,
                                        .write_folder = std::nullopt,
                                        .writable = false,
                                        .handles_write_requests = false,
                                        .stop = stop};
            return json(TRY(cli_llm::run_agent_cli(app, run)));
        }

        cli_llm::ClaudeRunInputs inputs{.system_prompt = system_prompt::build_system_prompt(app, site, products, message),
                                        .prompt = std::move(prompt),
                                        .conversation_key = conversation_id,
                                        .model = model,
                                        .effort = effort,
                                        .extra_folders = {},
                                        .pipeline_folder = std::nullopt,
                                        .writable = false,
                                        .stop = stop};
        if (saved && !saved->files.empty()) inputs.extra_folders.push_back(saved->folder.string());
        return json(TRY(cli_llm::chat_claude_cli(app, inputs)));
    });
}

}  // namespace qir::chat_cli
