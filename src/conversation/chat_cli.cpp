#include "conversation/chat_cli.hpp"

#include "conversation/chat_inputs.hpp"
#include "conversation/system_prompt.hpp"
#include "conversation/write_grants.hpp"
#include "core/encoding.hpp"
#include "core/fd.hpp"
#include "core/locked.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_agent.hpp"
#include "engines/cli/cli_llm_agent_args.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "engines/tool_calls/denials.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/private_temp.hpp"
#include "storage/workspace_list.hpp"
#include "tools/approval_actions.hpp"
#include "turns/chat_turn.hpp"
#include "work/workspaces.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::chat_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view REFUSED_BEFORE =
    "[Your previous action `{}` in this conversation was not performed: it was not approved. Do not assume it happened.]\n\n";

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

namespace {

// The engine and the workspace of each conversation's last command-line turn: a turn that
// changes either starts the engines' sessions afresh, since a resumed session would go on in
// the other tool's or the other folder's context.
struct LastTurn {
    std::string engine;
    cli_llm::WorkspaceBinding binding;
};
Locked<std::map<std::string, LastTurn, std::less<>>>& last_turns() {
    static Locked<std::map<std::string, LastTurn, std::less<>>> turns;
    return turns;
}

void emit_done(shell::App& app, const std::string& conversation_id, const std::string& reply) {
    nlohmann::ordered_json payload;
    payload["conversation_id"] = conversation_id;
    payload["full_content"] = reply;
    app.events().emit_ordered("chat-stream-done", payload);
}

// The folder a read-only Codex turn asked to write in: refused with a sentence, granted at once
// when the file tools may already use it, else put to the owner. Approved, the turn runs once
// more, writable in that folder alone; whatever way it ends, the turn sends one end event.
Result<std::string> answer_write_request(shell::App& app, cli_llm::AgentRunInputs run, const std::string& reply, const std::string& requested) {
    auto refuse = [&](const std::string& sentence) -> Result<std::string> {
        emit_done(app, run.conversation_key, sentence);
        return sentence;
    };
    auto folder = write_grants::checked_folder(requested, util::home_dir());
    if (!folder) return refuse(folder.error());
    const bool already_allowed = fs_scope::containing_root(fs_scope::allowed_roots(app), *folder).has_value() ||
                                 write_grants::is_granted(app, run.conversation_key, run.engine, *folder);
    if (!already_allowed) {
        json input{{"path", *folder}, {"engine", run.engine}};
        std::string request = std::string(unicode::trim_white_space(reply));
        cloud_llm::ApprovalOutcome outcome = cloud_llm::request_action_approval(
            app, run.conversation_key, std::string(approval_actions::FOLDER_WRITE_ACTION), input, request, write_grants::REQUEST_EXPIRY_SECS);
        if (run.stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
        if (outcome.kind != cloud_llm::ApprovalOutcome::Kind::Approved) return refuse(fmt::format(fmt::runtime(write_grants::NOT_GRANTED), *folder));
    }
    write_grants::grant(app, run.conversation_key, run.engine, *folder);
    run.write_folder = *folder;
    run.writable = true;
    return cli_llm::run_agent_cli(app, run);
}

// Each "QIR_WORKSPACE_CREATED: <folder>" line of a reply: the engine made a folder it wants
// registered, which only the owner may do.
void request_created_workspaces(shell::App& app, std::string_view reply) {
    for (std::size_t start = 0; start < reply.size();) {
        std::size_t end = reply.find('\n', start);
        std::string_view line = reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? reply.size() : end + 1;
        if (!line.starts_with(cli_llm::WORKSPACE_CREATED_MARKER)) continue;
        std::string path(unicode::trim_white_space(line.substr(cli_llm::WORKSPACE_CREATED_MARKER.size())));
        if (path.empty() || !fs::path(path).is_absolute()) {
            log::warn(cli_llm::LOG, "[cli] ignored a workspace line without a full folder path");
            continue;
        }
        fs::path folder = fs::path(path).lexically_normal();
        if (folder.filename().empty()) folder = folder.parent_path();  // a trailing "/"
        // Registered already or put to the owner: either way nothing more is done here.
        (void)workspaces::request_workspace_add(app, path, folder.filename().string());
    }
}

}  // namespace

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

    return chat_turn::run_streaming_turn(app.events(), conversation_id, turn_id, chat_turn::TurnKind::Cli, [&](std::stop_token stop) -> Result<json> {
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
        cli_llm::conversation_workspaces()->insert_or_assign(conversation_id, binding);
        {
            auto turns = last_turns().lock();
            auto last = turns->find(conversation_id);
            if (last != turns->end() && (last->second.engine != engine || last->second.binding != binding)) cli_llm::clear_cli_sessions(conversation_id);
            turns->insert_or_assign(conversation_id, LastTurn{engine, binding});
        }

        // The engine's own session may not know that its last call was refused and the run
        // stopped there: the turn opens with that, before the user's words.
        std::string prompt;
        if (auto refused = denials::take_cli_denied_tool(conversation_id)) prompt = fmt::format(fmt::runtime(REFUSED_BEFORE), refused->label);
        prompt += message;
        const bool claude = engine == "claude";
        // The Codex, Gemini and Copilot runs add the attachments note themselves.
        if (saved && claude) prompt += cli_llm::attachments_note(saved->files);

        std::string reply;
        if (!claude) {
            std::optional<std::string> granted = write_grants::granted_folder(app, conversation_id, engine);
            cli_llm::AgentRunInputs run{.engine = engine,
                                        .prompt = std::move(prompt),
                                        .conversation_key = conversation_id,
                                        .attachments = saved ? saved->files : std::vector<cli_llm::SavedAttachment>{},
                                        .model = model,
                                        .effort = effort,
                                        .write_folder = granted,
                                        .writable = granted.has_value(),
                                        .handles_write_requests = engine == "codex",
                                        .stop = stop};
            reply = TRY(cli_llm::run_agent_cli(app, run));
            if (run.handles_write_requests && !run.writable)
                if (auto requested = cli_llm::write_request_marker(reply)) reply = TRY(answer_write_request(app, std::move(run), reply, *requested));
        } else {
            cli_llm::ClaudeRunInputs inputs{.system_prompt = system_prompt::system_prompt_within(app, site, products, message, stop),
                                            .prompt = std::move(prompt),
                                            .conversation_key = conversation_id,
                                            .model = model,
                                            .effort = effort,
                                            .extra_folders = {},
                                            .pipeline_folder = std::nullopt,
                                            .writable = false,
                                            .stop = stop};
            if (saved && !saved->files.empty()) inputs.extra_folders.push_back(saved->folder.string());
            reply = TRY(cli_llm::chat_claude_cli(app, inputs));
        }
        request_created_workspaces(app, reply);
        return json(std::move(reply));
    });
}

}  // namespace qir::chat_cli
