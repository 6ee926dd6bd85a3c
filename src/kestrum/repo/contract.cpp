#include "kestrum/repo/contract.hpp"

#include "core/pattern.hpp"
#include "core/unicode.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/repo/contract_text.hpp"

#include <algorithm>
#include <charconv>

namespace qir::kestrum::repo {

using yaml_subset::parse_yaml;
using yaml_subset::YamlEntry;
using yaml_subset::YamlValue;
using Kind = YamlValue::Kind;

namespace {

const std::vector<std::string_view> HOSTINGS{"github", "gitlab", "other", "none"};
const std::vector<std::string_view> BRANCH_POLICIES{"ticket-branch", "default-branch"};
const std::vector<std::string_view> POLICIES{"never", "ask", "auto"};
const std::vector<std::string_view> DEPLOY_METHODS{"none", "manual", "ci", "git-push", "platform", "other"};
const std::vector<std::string_view> LOCAL_DEV_METHODS{"docker-compose", "npm-dev", "local-wp", "valet", "mamp", "remote-staging", "other"};
const std::vector<std::string_view> WEB_SCHEMES{"http", "https"};
const std::vector<std::string_view> REMOTE_SCHEMES{"https", "http", "ssh", "git"};

const pattern::Pattern& relative_folder_pattern() {
    static const pattern::Pattern p(R"(\A[^/\\:]+(?:/[^/\\:]+)*\z)");
    return p;
}
const pattern::Pattern& gate_name_pattern() {
    static const pattern::Pattern p(R"(\A[a-z][a-z0-9_]*\z)");
    return p;
}
const pattern::Pattern& scp_remote_pattern() {
    static const pattern::Pattern p(R"(\A[A-Za-z0-9._-]+@[A-Za-z0-9.-]+:[^\s]+\z)");
    return p;
}
const pattern::Pattern& host_pattern() {
    static const pattern::Pattern p(R"(\A(?:[a-z0-9_-]+(?:\.[a-z0-9_-]+)*\.?|[0-9a-f:.]*:[0-9a-f:.]*)\z)");
    return p;
}

std::string_view without_one_line_feed(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

bool is_blank(std::string_view text) { return trim_contract_space(text).empty(); }

bool is_text(const YamlValue* value) { return value && value->kind == Kind::Str; }
bool is_absent(const YamlValue* value) { return !value || value->kind == Kind::Null; }

void add(Codes& codes, std::string code) { codes.push_back(std::move(code)); }
void add_all(Codes& codes, const Codes& more) { codes.insert(codes.end(), more.begin(), more.end()); }

// Later repeats go; the first occurrence keeps its place.
Codes without_repeats(const Codes& codes) {
    Codes kept;
    for (const std::string& code : codes)
        if (std::ranges::find(kept, code) == kept.end()) kept.push_back(code);
    return kept;
}

bool relative_folder_ok(std::string_view text) {
    if (!full_match(relative_folder_pattern(), text)) return false;
    std::string_view rest = without_one_line_feed(text);
    for (std::size_t start = 0;;) {
        std::size_t slash = rest.find('/', start);
        std::string_view segment = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool branch_name_ok(std::string_view name) {
    if (name.empty() || name.starts_with('/') || name.ends_with('/')) return false;
    if (name.find("//") != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
    });
}

void check_git(const YamlValue& git, Codes& codes) {
    auto hosting = choice_field(git, "hosting", HOSTINGS);
    if (!hosting) {
        add(codes, "environment.git.hosting.invalid");
    } else if (*hosting == "none") {
        TextField remote = text_field(git, "remote", "", false);
        if (remote.value || !remote.codes.empty()) add(codes, "environment.git.remote.unexpected");
    } else {
        TextField remote = text_field(git, "remote", "environment.git.remote", true);
        add_all(codes, remote.codes);
        if (remote.value) add_all(codes, check_remote(*remote.value));
    }
    TextField branch = text_field(git, "default_branch", "environment.git.default_branch", true);
    add_all(codes, branch.codes);
    if (branch.value && !branch_name_ok(without_one_line_feed(*branch.value))) add(codes, "environment.git.default_branch.invalid");
    auto branch_policy = choice_field(git, "branch_policy", BRANCH_POLICIES);
    if (!branch_policy) add(codes, "environment.git.branch_policy.invalid");
    auto push = choice_field(git, "push", POLICIES);
    if (!push) add(codes, "environment.git.push.invalid");
    auto pull = choice_field(git, "pull", POLICIES);
    if (!pull) add(codes, "environment.git.pull.invalid");
    auto pr = choice_field(git, "pr", POLICIES);
    if (!pr) add(codes, "environment.git.pr.invalid");
    if (hosting == "none" && push && pull && pr && (*push != "never" || *pull != "never" || *pr != "never"))
        add(codes, "environment.git.policy.needs_remote");
    if (pr && (*pr == "ask" || *pr == "auto") && hosting && *hosting != "none") {
        if (*hosting == "other") add(codes, "environment.git.pr.needs_forge");
        if (branch_policy == "default-branch") add(codes, "environment.git.pr.needs_ticket_branch");
        if (push == "never") add(codes, "environment.git.pr.needs_push");
    }
}

void check_local_dev(const YamlValue& local_dev, Codes& codes) {
    auto method = choice_field(local_dev, "method", LOCAL_DEV_METHODS);
    if (!method) {
        add(codes, "environment.local_dev.method.invalid");
        return;
    }
    bool other = *method == "other";
    add_all(codes, text_field(local_dev, "start_command", "environment.local_dev.start_command", !other).codes);
    TextField url = text_field(local_dev, "url", "environment.local_dev.url", !other);
    add_all(codes, url.codes);
    add_all(codes, text_field(local_dev, "notes", "environment.local_dev.notes", other).codes);
    if (url.value && (!check_url(*url.value, WEB_SCHEMES) || url_authority(*url.value).find('@') != std::string_view::npos))
        add(codes, "environment.local_dev.url.invalid");
}

void check_tests(const YamlValue* tests, Codes& codes) {
    if (is_absent(tests)) {
        add(codes, "environment.tests.missing");
        return;
    }
    if (tests->kind != Kind::Map) {
        add(codes, "environment.tests.invalid");
        return;
    }
    for (const YamlEntry& gate : tests->entries) {
        bool ok = gate.key.kind == Kind::Str && full_match(gate_name_pattern(), gate.key.text) && gate.value.kind == Kind::Str &&
                  !is_blank(gate.value.text);
        if (!ok) {
            add(codes, "environment.tests.invalid");
            return;
        }
    }
}

void check_deploy(const YamlValue& deploy, Codes& codes) {
    auto method = choice_field(deploy, "method", DEPLOY_METHODS);
    if (!method) {
        add(codes, "environment.deploy.method.invalid");
        return;
    }
    add_all(codes, text_field(deploy, "notes", "environment.deploy.notes", *method == "manual" || *method == "other").codes);
}

// The block of a key of the environment: its missing or invalid code, or the mapping.
const YamlValue* block(const YamlValue& environment, std::string_view key, std::string_view prefix, Codes& codes) {
    const YamlValue* value = environment.get(key);
    if (is_absent(value)) {
        add(codes, std::string(prefix) + ".missing");
        return nullptr;
    }
    if (value->kind != Kind::Map) {
        add(codes, std::string(prefix) + ".invalid");
        return nullptr;
    }
    return value;
}

std::string text_or(const YamlValue& map, std::string_view key, std::string_view fallback) {
    const YamlValue* value = map.get(key);
    return is_text(value) ? value->text : std::string(fallback);
}

}  // namespace

bool full_match(const pattern::Pattern& pattern, std::string_view text) { return pattern.matches(without_one_line_feed(text)); }

TextField text_field(const YamlValue& mapping, std::string_view key, std::string_view prefix, bool required) {
    TextField field;
    const YamlValue* value = mapping.get(key);
    if (is_text(value)) {
        if (!is_blank(value->text))
            field.value = value->text;
        else if (required)
            add(field.codes, std::string(prefix) + ".missing");
    } else if (is_absent(value)) {
        if (required) add(field.codes, std::string(prefix) + ".missing");
    } else {
        add(field.codes, std::string(prefix) + ".invalid");
    }
    return field;
}

std::optional<std::string> choice_field(const YamlValue& mapping, std::string_view key, const std::vector<std::string_view>& allowed) {
    const YamlValue* value = mapping.get(key);
    if (!is_text(value) || std::ranges::find(allowed, value->text) == allowed.end()) return std::nullopt;
    return value->text;
}

std::string_view url_authority(std::string_view text) {
    std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = text.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

bool check_url(std::string_view text, const std::vector<std::string_view>& schemes) {
    std::string clean;
    std::size_t start = 0;
    while (start < text.size()) {
        auto step = unicode::decode_at(text, start);
        if (!step.cp || *step.cp > 0x20) break;
        start += step.length;
    }
    for (char c : text.substr(start))
        if (c != '\t' && c != '\n' && c != '\r') clean.push_back(c);
    std::size_t colon = clean.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(clean[0])) return false;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = clean[i];
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    std::string_view rest = std::string_view(clean).substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
    bool open = netloc.find('[') != std::string_view::npos;
    bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) return false;
    std::string_view host_part = netloc;
    if (std::size_t at = netloc.rfind('@'); at != std::string_view::npos) host_part = netloc.substr(at + 1);
    std::string_view host, port;
    if (std::size_t bracket = host_part.find('['); bracket != std::string_view::npos) {
        std::size_t end = host_part.find(']', bracket + 1);
        host = host_part.substr(bracket + 1, end == std::string_view::npos ? std::string_view::npos : end - bracket - 1);
        if (end != std::string_view::npos)
            if (std::size_t port_colon = host_part.find(':', end); port_colon != std::string_view::npos) port = host_part.substr(port_colon + 1);
    } else {
        std::size_t port_colon = host_part.find(':');
        host = host_part.substr(0, port_colon);
        if (port_colon != std::string_view::npos) port = host_part.substr(port_colon + 1);
    }
    if (!port.empty()) {
        if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
        unsigned long value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || value < 1 || value > 65535) return false;
    }
    if (std::ranges::find(schemes, scheme) == schemes.end()) return false;
    std::string lower_host = unicode::to_lower(host);
    return !lower_host.empty() && full_match(host_pattern(), lower_host);
}

Codes check_remote(std::string_view remote) {
    for (std::size_t at = 0; at < remote.size();) {
        auto step = unicode::decode_at(remote, at);
        if (step.cp && is_contract_space(*step.cp)) return {"environment.git.remote.invalid"};
        at += step.length;
    }
    if (full_match(scp_remote_pattern(), remote)) return {};
    std::size_t scheme_end = remote.find("://");
    std::string scheme = scheme_end == std::string_view::npos ? std::string() : unicode::to_lower(remote.substr(0, scheme_end));
    std::string_view authority = url_authority(remote);
    std::size_t last_at = authority.rfind('@');
    if ((scheme == "https" || scheme == "http") && last_at != std::string_view::npos) return {"environment.git.remote.credentials"};
    if ((scheme == "ssh" || scheme == "git") && last_at != std::string_view::npos &&
        authority.substr(0, last_at).find(':') != std::string_view::npos)
        return {"environment.git.remote.credentials"};
    if (check_url(remote, REMOTE_SCHEMES)) return {};
    return {"environment.git.remote.invalid"};
}

bool remote_has_secret(std::string_view remote) {
    std::string_view trimmed = unicode::trim_white_space(remote);
    Codes codes = check_remote(trimmed);
    if (!codes.empty() && codes.front().ends_with(".credentials")) return true;
    return trimmed.find("://") != std::string_view::npos && trimmed.find_first_of("?#") != std::string_view::npos;
}

Codes validate(std::string_view text) {
    auto parsed = parse_yaml(text);
    if (!parsed) return {parsed.error().duplicate_key ? "project.yaml.duplicate_key" : "project.yaml.invalid"};
    const YamlValue& root = *parsed;
    if (root.kind != Kind::Map) return {"project.not_mapping"};

    Codes codes;
    if (!is_text(root.get("profile")) || root.get("profile")->text != "lite") add(codes, "project.profile.invalid");
    const YamlValue* version = root.get("lite_contract");
    if (is_absent(version))
        add(codes, "project.lite_contract.missing");
    else if (version->kind != Kind::Int || version->integer != 1)
        add(codes, "project.lite_contract.unsupported");
    add_all(codes, text_field(root, "name", "project.name", true).codes);
    for (std::string_view key : {"acceptance", "evidence"}) {
        const YamlValue* folder = root.get(key);
        if (folder && !(is_text(folder) && relative_folder_ok(folder->text))) add(codes, "project." + std::string(key) + ".invalid");
    }

    const YamlValue* environment = root.get("environment");
    if (is_absent(environment)) {
        add(codes, "environment.missing");
    } else if (environment->kind != Kind::Map) {
        add(codes, "environment.invalid");
    } else {
        if (const YamlValue* git = block(*environment, "git", "environment.git", codes)) check_git(*git, codes);
        if (const YamlValue* local_dev = block(*environment, "local_dev", "environment.local_dev", codes)) check_local_dev(*local_dev, codes);
        check_tests(environment->get("tests"), codes);
        if (const YamlValue* deploy = block(*environment, "deploy", "environment.deploy", codes)) check_deploy(*deploy, codes);
    }
    return without_repeats(codes);
}

std::expected<LiteContract, Codes> read_contract(std::string_view text) {
    Codes codes = validate(text);
    if (!codes.empty()) return std::unexpected(std::move(codes));
    auto parsed = parse_yaml(text);
    if (!parsed) return std::unexpected(Codes{"project.yaml.invalid"});
    const YamlValue& root = *parsed;
    static const YamlValue EMPTY_MAP{.kind = Kind::Map};
    const YamlValue* environment = root.get("environment");
    const YamlValue* git = environment ? environment->get("git") : nullptr;
    const YamlValue& g = git && git->kind == Kind::Map ? *git : EMPTY_MAP;

    LiteContract contract;
    contract.name = text_or(root, "name", "");
    contract.acceptance_dir = text_or(root, "acceptance", contract.acceptance_dir);
    contract.evidence_dir = text_or(root, "evidence", contract.evidence_dir);
    contract.default_branch = text_or(g, "default_branch", contract.default_branch);
    contract.branch_policy = text_or(g, "branch_policy", contract.branch_policy);
    if (const YamlValue* tests = environment ? environment->get("tests") : nullptr; tests && tests->kind == Kind::Map)
        for (const YamlEntry& gate : tests->entries)
            if (gate.key.kind == Kind::Str && gate.value.kind == Kind::Str)
                contract.tests.push_back(Gate{gate.key.text, std::string(trim_contract_space(gate.value.text))});
    contract.hosting = text_or(g, "hosting", contract.hosting);
    contract.remote = std::string(trim_contract_space(text_or(g, "remote", "")));
    contract.push = text_or(g, "push", contract.push);
    contract.pull = text_or(g, "pull", contract.pull);
    contract.pr = text_or(g, "pr", contract.pr);
    return contract;
}

Codes validate_acceptance(std::string_view file_name, std::string_view text) {
    static const pattern::Pattern FILE_NAME(R"(\A(L-[1-9][0-9]*)-([a-z0-9]+(?:-[a-z0-9]+)*)\.md\z)");
    static const pattern::Pattern TITLE(R"(\A# (L-[1-9][0-9]*) \S)");
    static const pattern::Pattern CRITERION(R"(\A- UAC-([^:\s]*):\s*(.*)\z)");
    static const pattern::Pattern STATUS(R"(\AUAC-(\d+):\s*(PASS|FAIL|BLOCKED|PENDING)\b(.*)\z)");
    static const pattern::Pattern LOOSE_STATUS(R"(\AUAC-([^:\s]*):(.*)\z)");
    static const pattern::Pattern NUMBER(R"(\A[1-9][0-9]*\z)");
    constexpr std::string_view CRITERIA_HEADING = "User acceptance criteria";
    constexpr std::string_view STATUS_HEADING = "Status";

    Codes codes;
    auto name_match = FILE_NAME.find(without_one_line_feed(file_name));
    if (!name_match) add(codes, "acceptance.filename.invalid");

    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto title = TITLE.find(lines.front());
    if (!title)
        add(codes, "acceptance.title.invalid");
    else if (name_match && title->group(1) != name_match->group(1))
        add(codes, "acceptance.title.mismatch");

    auto sections = markdown_sections(text);
    const auto* criteria_lines = section_by_heading(sections, CRITERIA_HEADING);
    const auto* status_lines = section_by_heading(sections, STATUS_HEADING);
    if (!criteria_lines) add(codes, "acceptance.criteria.missing");
    if (!status_lines) {
        add(codes, "acceptance.status_section.missing");
    } else {
        std::string_view last_heading;
        for (std::string_view line : lines)
            if (line.starts_with("## ")) last_heading = line;
        if (trim_contract_space(last_heading.substr(3)) != STATUS_HEADING) add(codes, "acceptance.status_section.not_last");
    }

    std::vector<std::string> criteria;
    if (criteria_lines) {
        for (const std::string& line : *criteria_lines) {
            auto match = CRITERION.find(line);
            if (!match) continue;
            if (!NUMBER.matches(match->group(1))) {
                add(codes, "acceptance.uac.bad_number");
                continue;
            }
            std::string id = "UAC-" + std::string(match->group(1));
            if (std::ranges::find(criteria, id) != criteria.end())
                add(codes, "acceptance.criteria.duplicate");
            else
                criteria.push_back(std::move(id));
        }
    }
    if (criteria.empty() && std::ranges::find(codes, "acceptance.uac.bad_number") == codes.end()) add(codes, "acceptance.criteria.missing");

    [&] {
        for (const Section& section : sections) {
            if (section.heading == STATUS_HEADING) continue;
            for (const std::string& line : section.lines)
                if (STATUS.matches(line)) {
                    add(codes, "acceptance.uac.status_outside_section");
                    return;
                }
        }
    }();

    if (status_lines) {
        std::vector<std::string> seen;
        for (const std::string& line : *status_lines) {
            if (!line.starts_with("UAC-")) continue;
            if (auto match = STATUS.find(line)) {
                if (!NUMBER.matches(match->group(1))) {
                    add(codes, "acceptance.uac.bad_number");
                    continue;
                }
                std::string id = "UAC-" + std::string(match->group(1));
                if (std::ranges::find(seen, id) != seen.end()) add(codes, "acceptance.uac.duplicate_status");
                seen.push_back(id);
                if (!criteria.empty() && std::ranges::find(criteria, id) == criteria.end()) add(codes, "acceptance.uac.unknown_criterion");
                continue;
            }
            auto loose = LOOSE_STATUS.find(line);
            if (loose && !NUMBER.matches(loose->group(1))) {
                add(codes, "acceptance.uac.bad_number");
                continue;
            }
            add(codes, "acceptance.uac.bad_status");
            if (loose) seen.push_back("UAC-" + std::string(loose->group(1)));
        }
        for (const std::string& id : criteria)
            if (std::ranges::find(seen, id) == seen.end()) {
                add(codes, "acceptance.uac.status_missing");
                break;
            }
    }
    return without_repeats(codes);
}

}  // namespace qir::kestrum::repo
