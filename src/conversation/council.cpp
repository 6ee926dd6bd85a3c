#include "conversation/council.hpp"

#include "conversation/chat_inputs.hpp"
#include "conversation/routing.hpp"
#include "conversation/system_prompt.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_agent.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "turns/chat_turn.hpp"
#include "work/workspaces.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace qir::council {
namespace {

using nlohmann::json;

constexpr std::string_view LOG = "qir_desktop_lib::council";

constexpr std::string_view DRAFT_PROMPT = "{}Answer the user's request below as well as you can.\n\nRequest:\n{}";
constexpr std::string_view REVIEW_PROMPT =
    "You are one member of a council of AI engines answering the same request. Your first answer and the other members' answers "
    "follow. Check them against each other, keep what is right, correct what is wrong, and give your improved answer to the "
    "request. Answer with the improved answer only.\n\nRequest:\n{}\n\nYour first answer:\n{}\n\nThe other answers:\n{}";
constexpr std::string_view SYNTHESIS_PROMPT =
    "Several AI engines answered the request below and revised their answers after reading each other's. Write the one answer the "
    "user gets: take the best of them, resolve disagreements, and do not mention the engines or the council.\n\nRequest:\n{}\n\n"
    "The answers:\n{}";

std::string_view cli_label(std::string_view engine) {
    if (engine == "claude") return "Claude Code";
    if (engine == "codex") return "Codex CLI";
    if (engine == "gemini") return "Gemini CLI";
    if (engine == "copilot") return "GitHub Copilot CLI";
    return engine;
}

// One member's answer to one prompt, or its failure sentence (a hosted provider's scrubbed of its
// key). `stop` ends the member's request, whatever kind of engine it is.
Result<std::string> ask_engine(shell::App& app, const Member& member, const std::string& system, const std::string& prompt,
                               const std::string& key, std::stop_token stop) {
    switch (member.kind) {
    case Member::Kind::Hosted: {
        auto answer = cloud_llm::complete_once(app, member.engine, "", system.empty() ? prompt : system + "\n\n" + prompt, stop);
        if (!answer) return fail(cloud_llm::scrub(answer.error(), cloud_llm::provider_api_key(member.engine).value_or("")));
        return answer;
    }
    case Member::Kind::Local:
        return ollama::generate(ollama::selected_model(app), system.empty() ? prompt : system + "\n\n" + prompt, stop);
    case Member::Kind::Cli:
        break;
    }
    // A council session starts empty and is not kept: the next council must not resume it.
    cli_llm::clear_cli_sessions(key);
    Result<std::string> answer = [&]() -> Result<std::string> {
        if (member.engine == "claude")
            return cli_llm::chat_claude_cli(app, cli_llm::ClaudeRunInputs{.system_prompt = system,
                                                                          .prompt = prompt,
                                                                          .conversation_key = key,
                                                                          .model = "",
                                                                          .effort = "",
                                                                          .extra_folders = {},
                                                                          .pipeline_folder = std::nullopt,
                                                                          .writable = false,
                                                                          .stop = stop});
        return cli_llm::run_agent_cli(app, cli_llm::AgentRunInputs{.engine = member.engine,
                                                                   .prompt = system.empty() ? prompt : system + "\n\n" + prompt,
                                                                   .conversation_key = key,
                                                                   .stop = stop});
    }();
    cli_llm::clear_cli_sessions(key);
    return answer;
}

// One round: every member asked at once, each answer awaited until CALL_LIMIT on the process
// clock; none for a member that stayed silent (its work is told to stop) or when `stop` came.
std::vector<std::optional<Result<std::string>>> ask_round(shell::App& app, const std::vector<Member>& members,
                                                          const std::vector<std::string>& prompts, const std::string& system,
                                                          const std::string& conversation_id, std::stop_token stop) {
    struct Shared {
        std::mutex lock;  // guards answers and left
        std::vector<std::optional<Result<std::string>>> answers;
        std::size_t left = 0;
        std::stop_source all_answered;
        std::vector<std::stop_source> cancel;
    };
    auto shared = std::make_shared<Shared>();
    shared->answers.resize(members.size());
    shared->left = members.size();
    shared->cancel.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        // A member still asking when the round gives up on it goes on through the App.
        shell::spawn_holding(app, shared->cancel[i],
                             [shared, i, member = members[i], prompt = prompts[i], system, key = council_key(conversation_id, members[i].engine)](shell::App& app) {
            Result<std::string> answer = ask_engine(app, member, system, prompt, key, shared->cancel[i].get_token());
            std::lock_guard guard(shared->lock);
            shared->answers[i].emplace(std::move(answer));
            if (--shared->left == 0) shared->all_answered.request_stop();
        });
    }
    {
        std::stop_callback on_stop(stop, [shared] { shared->all_answered.request_stop(); });
        // Answered, stopped or timed out: the answers that came are read below.
        (void)rt::sleep_for(CALL_LIMIT, shared->all_answered.get_token());
    }
    std::lock_guard guard(shared->lock);
    std::vector<std::optional<Result<std::string>>> answers = shared->answers;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!answers[i]) shared->cancel[i].request_stop();
    return answers;
}

json engines_of(const std::vector<Member>& members) {
    json list = json::array();
    for (const Member& member : members) list.push_back({{"engine", member.engine}, {"label", member.label}});
    return list;
}

void emit_phase(shell::App& app, const std::string& conversation_id, std::string_view phase, const std::vector<Member>& members) {
    nlohmann::ordered_json payload;
    payload["conversation_id"] = conversation_id;
    payload["phase"] = phase;
    payload["engines"] = engines_of(members);
    app.events().emit_ordered("council-phase", payload);
}

void emit_contribution(shell::App& app, const std::string& conversation_id, const Member& member, int round, const std::string& content, bool failed) {
    nlohmann::ordered_json payload;
    payload["conversation_id"] = conversation_id;
    payload["engine"] = member.engine;
    payload["label"] = member.label;
    payload["round"] = round;
    payload["content"] = content;
    payload["failed"] = failed;
    app.events().emit_ordered("council-contribution", payload);
}

// The answers of a round, fenced one by one under their engines' labels.
std::string fenced_answers(const std::vector<Member>& members, const std::vector<std::string>& answers, std::optional<std::size_t> skip) {
    std::string out;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (skip && *skip == i) continue;
        out += fmt::format("{}:\n{}\n\n", members[i].label, cloud_llm::wrap_untrusted(members[i].label, answers[i], DRAFT_CHARS));
    }
    return out;
}

std::string history_text(const std::vector<cloud_llm::ChatMessage>& history) {
    if (history.empty()) return {};
    std::string out = "The conversation so far:\n";
    for (const cloud_llm::ChatMessage& message : history) out += fmt::format("{}: {}\n", message.role, message.content);
    return out + "\n";
}

}  // namespace

std::vector<Member> available_members(shell::App&) {
    std::vector<Member> members;
    for (std::string_view id : cloud_keys::PROVIDER_IDS)
        if (cloud_llm::has_api_key(id)) members.push_back({std::string(id), cloud_llm::provider_name(id), Member::Kind::Hosted});
    for (const std::string& engine : cli_llm::available_engines())
        members.push_back({engine, std::string(cli_label(engine)), Member::Kind::Cli});
    if (ollama::is_running()) members.push_back({"ollama", "Ollama (local)", Member::Kind::Local});
    return members;
}

std::string council_key(std::string_view conversation_id, std::string_view engine) { return fmt::format("council-{}-{}", engine, conversation_id); }

Result<json> chat_council(shell::App& app, const shell::Args& args) {
    auto inputs = TRY(chat_inputs::read_turn_inputs(args, chat_inputs::Attachments::None));
    auto workspace_id = TRY(args.opt<std::string>("workspaceId"));

    return chat_turn::run_streaming_turn(app.events(), inputs.conversation_id, inputs.turn_id, chat_turn::TurnKind::Council, [&](std::stop_token stop) -> Result<json> {
        const std::string& conversation_id = inputs.conversation_id;
        std::vector<Member> members = available_members(app);
        if (members.size() < 2)
            return fail(fmt::format(fmt::runtime(TOO_FEW), members.empty() ? "none is" : "only " + members[0].label + " is"));

        // The command-line members work in the conversation's workspace, each under its own key.
        cli_llm::WorkspaceBinding binding;
        if (workspace_id)
            if (auto found = workspaces::workspace_by_id(app, *workspace_id))
                binding = cli_llm::BoundWorkspace{found->id.value_or(*workspace_id), found->name, found->path};
        for (const Member& member : members)
            if (member.kind == Member::Kind::Cli) cli_llm::conversation_workspaces()->insert_or_assign(council_key(conversation_id, member.engine), binding);
        struct Unbind {
            const std::vector<Member>& members;
            const std::string& conversation_id;
            ~Unbind() {
                auto map = cli_llm::conversation_workspaces();
                for (const Member& member : members) map->erase(council_key(conversation_id, member.engine));
            }
        } unbind{members, conversation_id};

        const std::string request = std::string(routing::strip_route_prefix(inputs.message));
        const std::string system = system_prompt::system_prompt_within(app, inputs.site, inputs.products, request, stop);

        // Round 1: drafts.
        emit_phase(app, conversation_id, "drafting", members);
        std::vector<std::string> prompts(members.size(), fmt::format(fmt::runtime(DRAFT_PROMPT), history_text(inputs.history), request));
        auto drafts = ask_round(app, members, prompts, system, conversation_id, stop);
        if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
        std::vector<Member> seated;
        std::vector<std::string> answers;
        std::vector<std::string> failures;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (drafts[i] && *drafts[i] && !unicode::trim_white_space(**drafts[i]).empty()) {
                emit_contribution(app, conversation_id, members[i], 1, **drafts[i], false);
                seated.push_back(members[i]);
                answers.push_back(**drafts[i]);
                continue;
            }
            std::string why = !drafts[i] ? fmt::format(fmt::runtime(SILENT), CALL_LIMIT.count())
                              : !*drafts[i] ? drafts[i]->error()
                                            : std::string("The answer was empty.");
            log::warn(LOG, "{} left the council: {}", members[i].label, why);
            failures.push_back(members[i].label + ": " + why);
            emit_contribution(app, conversation_id, members[i], 1, why, true);
        }
        if (seated.empty()) return fail(fmt::format(fmt::runtime(NO_ANSWER), fmt::join(failures, "; ")));

        // Round 2: each revises its draft after reading the others'.
        if (seated.size() > 1) {
            emit_phase(app, conversation_id, "reviewing", seated);
            std::vector<std::string> reviews;
            for (std::size_t i = 0; i < seated.size(); ++i)
                reviews.push_back(fmt::format(fmt::runtime(REVIEW_PROMPT), request, answers[i], fenced_answers(seated, answers, i)));
            auto revised = ask_round(app, seated, reviews, system, conversation_id, stop);
            if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
            for (std::size_t i = 0; i < seated.size(); ++i) {
                // A member that could not revise keeps its draft.
                if (revised[i] && *revised[i] && !unicode::trim_white_space(**revised[i]).empty()) {
                    answers[i] = **revised[i];
                    emit_contribution(app, conversation_id, seated[i], 2, answers[i], false);
                } else {
                    emit_contribution(app, conversation_id, seated[i], 2, !revised[i] ? fmt::format(fmt::runtime(SILENT), CALL_LIMIT.count()) : !*revised[i] ? revised[i]->error() : std::string("The answer was empty."), true);
                }
            }
        }

        // The synthesis: the first hosted provider still seated, else Claude Code, else the first member seated.
        auto synthesiser = std::ranges::find_if(seated, [](const Member& m) { return m.kind == Member::Kind::Hosted; });
        if (synthesiser == seated.end()) synthesiser = std::ranges::find_if(seated, [](const Member& m) { return m.engine == "claude"; });
        Member writer = synthesiser != seated.end() ? *synthesiser : seated.front();
        std::string reply;
        if (seated.size() == 1) {
            reply = answers.front();
        } else {
            emit_phase(app, conversation_id, "synthesizing", {writer});
            auto written = ask_round(app, {writer}, {fmt::format(fmt::runtime(SYNTHESIS_PROMPT), request, fenced_answers(seated, answers, std::nullopt))}, system,
                                     conversation_id, stop);
            if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
            if (!written[0]) return fail(fmt::format("{}: {}", writer.label, fmt::format(fmt::runtime(SILENT), CALL_LIMIT.count())));
            reply = TRY(std::move(*written[0]));
        }

        nlohmann::ordered_json piece;
        piece["conversation_id"] = conversation_id;
        piece["content"] = reply;
        piece["done"] = false;
        app.events().emit_ordered("chat-stream", piece);
        nlohmann::ordered_json done;
        done["conversation_id"] = conversation_id;
        done["full_content"] = reply;
        app.events().emit_ordered("chat-stream-done", done);
        return json(std::move(reply));
    });
}

}  // namespace qir::council
