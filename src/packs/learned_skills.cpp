#include "packs/learned_skills.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "packs/skills.hpp"
#include "packs/skills_text.hpp"
#include "protection/redaction.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace qir::learned_skills {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool url_character(char32_t cp) {
    return skills::text::is_alphanumeric(cp) || std::u32string_view(U"&-./:=?_").find(cp) != std::u32string_view::npos;
}

// Without the characters at either end that cannot belong to a web address.
std::string_view trim_to_url(std::string_view piece) {
    std::size_t start = 0;
    std::size_t end = piece.size();
    while (start < end) {
        unicode::Decoded step = unicode::decode_at(piece, start);
        if (step.cp && url_character(*step.cp)) break;
        start += step.length;
    }
    while (end > start) {
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(piece[back]) & 0xC0) == 0x80) --back;
        unicode::Decoded step = unicode::decode_at(piece, back);
        if (step.cp && url_character(*step.cp) && back + step.length == end) break;
        end = back;
    }
    return piece.substr(start, end - start);
}

bool has_value(const std::vector<LearnedParameter>& parameters, std::string_view value) {
    return std::ranges::any_of(parameters, [&](const LearnedParameter& p) { return p.value == value; });
}

// Longest value first, so that a value inside a longer one does not break it up.
std::vector<LearnedParameter> longest_first(std::vector<LearnedParameter> parameters) {
    std::stable_sort(parameters.begin(), parameters.end(),
                     [](const LearnedParameter& a, const LearnedParameter& b) { return a.value.size() > b.value.size(); });
    return parameters;
}

void fill_placeholders(json& value, const std::vector<LearnedParameter>& ordered) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (const LearnedParameter& p : ordered) text = qir::text::replace_all(std::move(text), p.value, "{" + p.name + "}");
        value = std::move(text);
    } else if (value.is_array() || value.is_object()) {
        for (json& item : value) fill_placeholders(item, ordered);
    }
}

// The fallback when masking the whole text left no JSON: each text on its own.
void mask_each_text(json& value) {
    if (value.is_string())
        value = redaction::mask_credentials(value.get_ref<const std::string&>());
    else if (value.is_array() || value.is_object())
        for (json& item : value) mask_each_text(item);
}

}  // namespace

std::vector<LearnedParameter> find_parameters(std::string_view request) {
    std::vector<LearnedParameter> parameters;
    for (std::string_view word : skills::text::words(request)) {
        std::string_view piece = trim_to_url(word);
        if (piece.size() < MIN_URL_BYTES || !(piece.starts_with("http://") || piece.starts_with("https://"))) continue;
        if (!has_value(parameters, piece)) parameters.push_back({"url", std::string(piece)});
    }
    std::size_t quoted = 0;
    std::size_t position = 0;
    for (std::size_t start = 0;; ++position) {
        std::size_t quote = request.find('"', start);
        std::string_view piece = request.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
        if (position % 2 == 1) {
            std::string_view value = unicode::trim_white_space(piece);
            if (!value.empty() && !has_value(parameters, value)) {
                ++quoted;
                parameters.push_back({quoted == 1 ? std::string("target") : fmt::format("target{}", quoted), std::string(value)});
            }
        }
        if (quote == std::string_view::npos) break;
        start = quote + 1;
    }
    return parameters;
}

std::string trigger_phrase(std::string_view request, const std::vector<LearnedParameter>& parameters) {
    std::string_view trimmed = unicode::trim_white_space(request);
    std::string phrase = unicode::to_lower(trimmed);
    for (const LearnedParameter& p : longest_first(parameters)) phrase = qir::text::replace_all(std::move(phrase), unicode::to_lower(p.value), " ");
    std::erase_if(phrase, [](char c) { return c == '"' || c == '\'' || c == '`'; });
    phrase = qir::text::join(skills::text::words(phrase), " ");
    std::string_view cut = unicode::trim_white_space(phrase);
    while (!cut.empty() && std::string_view(",-.:").find(cut.back()) != std::string_view::npos) cut.remove_suffix(1);
    cut = unicode::trim_white_space(cut);
    if (cut.empty()) return std::string(unicode::first_chars(trimmed, SNIPPET_CHARS));
    return std::string(cut);
}

std::string title_case(std::string_view phrase) {
    std::vector<std::string> words;
    for (std::string_view word : skills::text::words(phrase)) {
        unicode::Decoded first = unicode::decode_at(word, 0);
        words.push_back(skills::text::to_upper(word.substr(0, first.length)) + std::string(word.substr(first.length)));
    }
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string verb_of(std::string_view tool_name) {
    std::string lower = unicode::to_lower(tool_name);
    auto holds = [&](std::initializer_list<std::string_view> words) {
        return std::ranges::any_of(words, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    };
    if (holds({"search"})) return "search";
    if (holds({"read", "get", "list"})) return "read";
    if (holds({"write", "create", "report"})) return "write";
    if (holds({"analy", "seo"})) return "analyze";
    std::size_t underscore = lower.rfind('_');
    return underscore == std::string::npos ? lower : lower.substr(underscore + 1);
}

json with_placeholders(const json& input, const std::vector<LearnedParameter>& parameters) {
    json out = input;
    fill_placeholders(out, longest_first(parameters));
    // Recorded inputs hold whatever the model sent, keys and tokens among them, and a saved
    // pack can be exported or shared with the team. The whole text is masked, so that a
    // value is recognised by the name of the member that holds it.
    json masked = json::parse(redaction::mask_credentials(out.dump(-1, ' ', false, json::error_handler_t::replace)), nullptr, false);
    if (!masked.is_discarded()) return masked;
    mask_each_text(out);
    return out;
}

std::optional<ordered_json> propose(const std::vector<skill_capture::ToolTraceEntry>& trace, std::string_view request, std::int64_t now_ms) {
    std::size_t succeeded = 0;
    for (const skill_capture::ToolTraceEntry& entry : trace) {
        if (!entry.succeeded) return std::nullopt;
        ++succeeded;
    }
    if (succeeded < 2) return std::nullopt;

    std::vector<LearnedParameter> parameters = find_parameters(request);
    std::string trigger = trigger_phrase(request, parameters);
    std::string name = title_case(trigger);

    skills::Procedure procedure;
    procedure.id = fmt::format("learned-{}", now_ms);
    procedure.name = name;
    procedure.description =
        fmt::format("Learned from a successful run: \"{}\".", unicode::first_chars(unicode::trim_white_space(request), SNIPPET_CHARS));
    procedure.trigger = trigger;
    ordered_json tools = ordered_json::array();
    for (const skill_capture::ToolTraceEntry& entry : trace) {
        json input = json::parse(entry.input_json, nullptr, false);
        if (input.is_discarded()) input = nullptr;
        skills::ProcedureStep step;
        step.action = verb_of(entry.tool_name);
        step.server_id = entry.source;
        step.tool_name = entry.tool_name;
        step.parameters = with_placeholders(input, parameters).dump(-1, ' ', false, json::error_handler_t::replace);
        step.description = fmt::format("Learned step: {}", entry.tool_name);
        procedure.steps.push_back(std::move(step));
        tools.push_back(entry.tool_name);
    }
    auto procedure_json = skills::procedure_to_json(procedure);
    ordered_json reply;
    reply["suggested_name"] = name;
    reply["suggested_trigger"] = trigger;
    reply["step_count"] = procedure.steps.size();
    reply["tools"] = std::move(tools);
    reply["procedure_json"] = procedure_json ? *procedure_json : std::string();
    return reply;
}

Result<ordered_json> propose_learned_skill(shell::App& app, const shell::Args& args) {
    std::string conversation = TRY(args.text("conversationId"));
    std::string request = TRY(args.text("request"));
    auto state = skill_capture::skill_capture_state(app);
    if (!state) return nullptr;
    std::vector<skill_capture::ToolTraceEntry> trace = skill_capture::trace_of(*state, conversation);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().now().time_since_epoch()).count();
    auto proposal = propose(trace, request, now);
    if (!proposal) return nullptr;
    return std::move(*proposal);
}

Result<ordered_json> save_learned_skill(shell::App& app, const shell::Args& args) {
    std::string given_name = TRY(args.text("name"));
    std::string trigger = TRY(args.text("trigger"));
    std::string given_description = TRY(args.text("description"));
    std::string procedure_json = TRY(args.text("procedureJson"));

    std::string name(unicode::trim_white_space(given_name));
    if (name.empty()) name = DEFAULT_NAME;
    std::string description = unicode::trim_white_space(given_description).empty() ? std::string(DEFAULT_DESCRIPTION) : given_description;
    // Checked before anything is created, so a bad proposal leaves no empty pack behind.
    auto procedure = skills::parse_procedure(procedure_json);
    if (!procedure) return fail(fmt::format("Invalid procedure JSON: {}", procedure.error()));

    std::optional<skills::SkillPackManifest> manifest;
    for (std::size_t attempt = 1; attempt <= SAVE_ATTEMPTS && !manifest; ++attempt) {
        std::string attempt_name = attempt == 1 ? name : fmt::format("{} {}", name, attempt);
        auto created = skills::create_pack(app, attempt_name, description, {"qirpack"});
        if (created) {
            manifest = std::move(*created);
            break;
        }
        if (created.error().find("already exists") == std::string::npos) return fail(created.error());
    }
    if (!manifest) return fail(std::string(NAME_COLLISION));
    TRY_VOID(skills::save_procedure(app, manifest->id, procedure_json));
    TRY_VOID(skills::add_command(app, manifest->id, trigger, procedure->id, name));
    skills::index_pack(app, manifest->id);
    return ordered_json(manifest->id);
}

}  // namespace qir::learned_skills
