// The set-up wizard's answers: read strictly from the interface, normalised, checked, and
// turned into the lines of the project file the wizard owns.
#include "kestrum/setup/answers.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/repo/contract.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace qir::kestrum::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* FIELD_TOO_LONG = "The {} is longer than {} characters.";
constexpr const char* FIELD_HIDDEN = "The {} has a line break or a hidden character in it.";
constexpr const char* NOTES_TOO_LONG = "The {} are longer than {} characters.";
constexpr const char* NOTES_HIDDEN = "The {} have a line break or a hidden character in them. Keep them on one line.";
constexpr const char* REMOTE_QUERY = "The remote can't have a ? or # part (that is where tokens hide). Use the plain clone address.";
constexpr const char* TOO_MANY_GATES = "At most {} test commands.";
constexpr const char* BAD_GATE_NAME =
    "{} can't be a test name: use lower-case letters, digits and _ (starting with a letter), and not a YAML word such as yes, no, on or off.";
constexpr const char* REPEATED_GATE = "Two test commands are called {}.";
constexpr const char* GATE_WITHOUT_COMMAND = "The test {} has no command.";
constexpr const char* GATE_COMMAND_BAD = "The command for {} must be one plain line of at most {} characters.";
constexpr const char* FILE_COMMENT = "# Kestrum Lite set-up, written by QIR's \"Set up my project\" wizard (lite contract v1).";

constexpr std::size_t MAX_GATES = 16;
constexpr std::size_t GATE_NAME_MAX = 40;
constexpr std::size_t COMMAND_MAX = 1000;
constexpr std::size_t NOTES_MAX = 2000;
constexpr std::size_t PROJECT_NAME_MAX = 500;
constexpr std::array<std::string_view, 9> YAML_WORDS{"y", "n", "yes", "no", "on", "off", "true", "false", "null"};

// ---- the strict reader ----

// One JSON object read member by member; every member it holds must be one the record knows.
class Members {
public:
    static Result<Members> of(const json& value, std::string path, std::vector<std::string_view> known) {
        if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected an object{}", value.type_name(), where(path)));
        for (const auto& [key, _] : value.items())
            if (std::find(known.begin(), known.end(), key) == known.end())
                return fail(fmt::format("unknown field `{}`, expected one of {}", member_path(path, key), listed(known)));
        return Members(value, std::move(path));
    }
    // A text member; absent is "" unless it is required. Null is no text.
    Result<std::string> text(std::string_view key, bool required = true) const {
        auto found = m_object->find(std::string(key));
        if (found == m_object->end()) {
            if (required) return fail(fmt::format("missing field `{}`", member_path(m_path, key)));
            return std::string();
        }
        if (!found->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", found->type_name(), member_path(m_path, key)));
        return found->get<std::string>();
    }
    Result<const json*> member(std::string_view key) const {
        auto found = m_object->find(std::string(key));
        if (found == m_object->end()) return fail(fmt::format("missing field `{}`", member_path(m_path, key)));
        return &*found;
    }
    const json* optional(std::string_view key) const {
        auto found = m_object->find(std::string(key));
        return found == m_object->end() ? nullptr : &*found;
    }

    static std::string member_path(std::string_view path, std::string_view key) {
        return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
    }

private:
    Members(const json& object, std::string path) : m_object(&object), m_path(std::move(path)) {}
    static std::string where(std::string_view path) { return path.empty() ? "" : fmt::format(" for `{}`", path); }
    static std::string listed(const std::vector<std::string_view>& known) {
        std::string out;
        for (std::size_t i = 0; i < known.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", known[i]);
        return out;
    }
    const json* m_object;
    std::string m_path;
};

Result<repo::Gate> read_gate(const json& value, const std::string& path) {
    if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected an object for `{}`", value.type_name(), path));
    for (const auto& [key, _] : value.items())
        if (!name_command_field(key)) return fail(fmt::format("unknown field `{}.{}`, expected `name` or `command`", path, key));
    auto members = TRY(Members::of(value, path, {"name", "command"}));
    return repo::Gate{TRY(members.text("name")), TRY(members.text("command"))};
}

// ---- checks ----

bool is_gate_name(std::string_view name) {
    if (name.empty() || name.size() > GATE_NAME_MAX || name.front() < 'a' || name.front() > 'z') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return std::find(YAML_WORDS.begin(), YAML_WORDS.end(), name) == YAML_WORDS.end();
}

std::optional<std::string> check_gates(const std::vector<repo::Gate>& gates) {
    if (gates.size() > MAX_GATES) return fmt::format(TOO_MANY_GATES, MAX_GATES);
    for (std::size_t i = 0; i < gates.size(); ++i) {
        const auto& gate = gates[i];
        if (!is_gate_name(gate.name)) return fmt::format(BAD_GATE_NAME, text::debug_quoted(gate.name));
        for (std::size_t j = 0; j < i; ++j)
            if (gates[j].name == gate.name) return fmt::format(REPEATED_GATE, gate.name);
        if (gate.command.empty()) return fmt::format(GATE_WITHOUT_COMMAND, gate.name);
        if (unicode::char_count(gate.command) > COMMAND_MAX || !text::is_visible_text(gate.command))
            return fmt::format(GATE_COMMAND_BAD, gate.name, COMMAND_MAX);
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 4> HOSTINGS{"github", "gitlab", "other", "none"};
constexpr std::array<std::string_view, 2> POLICIES{"ticket-branch", "default-branch"};
constexpr std::array<std::string_view, 3> GIT_ACTIONS{"never", "ask", "auto"};
constexpr std::array<std::string_view, 7> LOCAL_METHODS{"docker-compose", "npm-dev", "local-wp", "valet", "mamp", "remote-staging", "other"};
constexpr std::array<std::string_view, 6> DEPLOY_METHODS{"none", "manual", "ci", "git-push", "platform", "other"};

template <std::size_t N>
std::string choice(std::string_view text, const std::array<std::string_view, N>& words) {
    return yaml_choice(text, std::vector<std::string_view>(words.begin(), words.end()));
}

std::string member_line(std::string_view key, std::string_view value) { return fmt::format("    {}: {}", key, value); }

}  // namespace

Result<Answers> read_answers(const json& value) {
    auto top = TRY(Members::of(value, "", {"name", "git", "local_dev", "tests", "deploy"}));
    Answers answers;
    answers.name = TRY(top.text("name"));
    auto git = TRY(Members::of(*TRY(top.member("git")), "git", {"hosting", "remote", "default_branch", "branch_policy", "push", "pull", "pr"}));
    answers.git = {.hosting = TRY(git.text("hosting")),
                   .remote = TRY(git.text("remote", false)),
                   .default_branch = TRY(git.text("default_branch")),
                   .branch_policy = TRY(git.text("branch_policy")),
                   .push = TRY(git.text("push")),
                   .pull = TRY(git.text("pull")),
                   .pr = TRY(git.text("pr"))};
    auto local = TRY(Members::of(*TRY(top.member("local_dev")), "local_dev", {"method", "start_command", "url", "notes"}));
    answers.local_dev = {.method = TRY(local.text("method")),
                         .start_command = TRY(local.text("start_command", false)),
                         .url = TRY(local.text("url", false)),
                         .notes = TRY(local.text("notes", false))};
    if (const json* tests = top.optional("tests")) {
        if (!tests->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence for `tests`", tests->type_name()));
        for (std::size_t i = 0; i < tests->size(); ++i) answers.tests.push_back(TRY(read_gate((*tests)[i], fmt::format("tests[{}]", i))));
    }
    auto deploy = TRY(Members::of(*TRY(top.member("deploy")), "deploy", {"method", "notes"}));
    answers.deploy = {.method = TRY(deploy.text("method")), .notes = TRY(deploy.text("notes", false))};
    return answers;
}

void write_answers_json(nlohmann::ordered_json& out, const Answers& answers) {
    out = nlohmann::ordered_json::object();
    out["name"] = answers.name;
    const auto& git = answers.git;
    out["git"] = {{"hosting", git.hosting}, {"remote", git.remote}, {"default_branch", git.default_branch}, {"branch_policy", git.branch_policy},
                  {"push", git.push},       {"pull", git.pull},     {"pr", git.pr}};
    const auto& local = answers.local_dev;
    out["local_dev"] = {{"method", local.method}, {"start_command", local.start_command}, {"url", local.url}, {"notes", local.notes}};
    auto tests = nlohmann::ordered_json::array();
    for (const auto& gate : answers.tests) tests.push_back({{"name", gate.name}, {"command", gate.command}});
    out["tests"] = std::move(tests);
    out["deploy"] = {{"method", answers.deploy.method}, {"notes", answers.deploy.notes}};
}

Answers normalize_answers(Answers a) {
    for (std::string* field : {&a.name, &a.git.hosting, &a.git.remote, &a.git.default_branch, &a.git.branch_policy, &a.git.push, &a.git.pull,
                               &a.git.pr, &a.local_dev.method, &a.local_dev.start_command, &a.local_dev.url, &a.local_dev.notes,
                               &a.deploy.method, &a.deploy.notes})
        *field = std::string(unicode::trim_white_space(*field));
    for (auto& gate : a.tests) {
        gate.name = std::string(unicode::trim_white_space(gate.name));
        gate.command = std::string(unicode::trim_white_space(gate.command));
    }
    if (a.git.hosting == "none") a.git.push = a.git.pull = a.git.pr = "never";
    return a;
}

std::optional<std::string> check_answers(const Answers& a) {
    struct Field {
        const std::string& value;
        const char* label;
        std::size_t limit;
    };
    const Field fields[] = {
        {a.name, "project name", PROJECT_NAME_MAX},           {a.git.hosting, "git hosting", 40},
        {a.git.remote, "remote", 500},                {a.git.default_branch, "default branch", 200},
        {a.git.branch_policy, "branch policy", 40},   {a.git.push, "push", 40},
        {a.git.pull, "pull", 40},                     {a.git.pr, "pull requests", 40},
        {a.local_dev.method, "local dev method", 40}, {a.local_dev.start_command, "start command", 1000},
        {a.local_dev.url, "local URL", 500},          {a.deploy.method, "deploy method", 40},
    };
    for (const auto& field : fields) {
        if (unicode::char_count(field.value) > field.limit) return fmt::format(FIELD_TOO_LONG, field.label, field.limit);
        if (!field.value.empty() && !text::is_visible_text(field.value)) return fmt::format(FIELD_HIDDEN, field.label);
    }
    const Field notes[] = {{a.local_dev.notes, "local dev notes", NOTES_MAX}, {a.deploy.notes, "deploy notes", NOTES_MAX}};
    for (const auto& field : notes) {
        if (unicode::char_count(field.value) > field.limit) return fmt::format(NOTES_TOO_LONG, field.label, field.limit);
        if (!field.value.empty() && !text::is_visible_text(field.value)) return fmt::format(NOTES_HIDDEN, field.label);
    }
    const std::string& remote = a.git.remote;
    if (remote.find("://") != std::string::npos && remote.find_first_of("?#") != std::string::npos) return REMOTE_QUERY;
    return check_gates(a.tests);
}

std::optional<GateField> name_command_field(std::string_view member) {
    if (member == "name") return GateField::Name;
    if (member == "command") return GateField::Command;
    return std::nullopt;
}

std::string setup_name(std::string_view name, const fs::path& root) {
    if (!name.empty()) return std::string(name);
    if (root.has_filename()) {
        std::string folder = unicode::lossy_utf8(root.filename().string());
        if (text::is_visible_text(folder) && unicode::char_count(folder) <= PROJECT_NAME_MAX) return folder;
    }
    return "project";
}

std::vector<std::string> managed_lines(std::string_view project_name) {
    return {"name: " + yaml_quote(project_name), "profile: lite", "lite_contract: 1"};
}

std::string yaml_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string yaml_choice(std::string_view text, const std::vector<std::string_view>& allowed) {
    if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return std::string(text);
    return yaml_quote(text);
}

std::vector<std::string> environment_block(const Answers& a, const std::vector<std::string>& kept_children) {
    std::vector<std::string> lines{"environment:", "  git:", member_line("hosting", choice(a.git.hosting, HOSTINGS))};
    if (!a.git.remote.empty()) lines.push_back(member_line("remote", yaml_quote(a.git.remote)));
    if (!a.git.default_branch.empty()) lines.push_back(member_line("default_branch", yaml_quote(a.git.default_branch)));
    lines.push_back(member_line("branch_policy", choice(a.git.branch_policy, POLICIES)));
    lines.push_back(member_line("push", choice(a.git.push, GIT_ACTIONS)));
    lines.push_back(member_line("pull", choice(a.git.pull, GIT_ACTIONS)));
    lines.push_back(member_line("pr", choice(a.git.pr, GIT_ACTIONS)));
    lines.push_back("  local_dev:");
    lines.push_back(member_line("method", choice(a.local_dev.method, LOCAL_METHODS)));
    if (!a.local_dev.start_command.empty()) lines.push_back(member_line("start_command", yaml_quote(a.local_dev.start_command)));
    if (!a.local_dev.url.empty()) lines.push_back(member_line("url", yaml_quote(a.local_dev.url)));
    if (!a.local_dev.notes.empty()) lines.push_back(member_line("notes", yaml_quote(a.local_dev.notes)));
    if (a.tests.empty()) {
        lines.push_back("  tests: {}");
    } else {
        lines.push_back("  tests:");
        for (const auto& gate : a.tests) lines.push_back(member_line(gate.name, yaml_quote(gate.command)));
    }
    lines.push_back("  deploy:");
    lines.push_back(member_line("method", choice(a.deploy.method, DEPLOY_METHODS)));
    if (!a.deploy.notes.empty()) lines.push_back(member_line("notes", yaml_quote(a.deploy.notes)));
    lines.insert(lines.end(), kept_children.begin(), kept_children.end());
    return lines;
}

std::string fresh_file_text(const std::vector<std::string>& managed, const std::vector<std::string>& block) {
    std::string text = std::string(FILE_COMMENT) + "\n";
    for (const auto& line : managed) text += line + "\n";
    for (const auto& line : block) text += line + "\n";
    return text;
}

}  // namespace qir::kestrum::setup
