#include "kestrum/project_commands/db_guard.hpp"

#include "core/pattern.hpp"
#include "core/text.hpp"
#include "kestrum/project_commands/scripts.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

namespace qir::kestrum::project_commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* NOTE =
    "QIR never runs destructive database commands for a project, approved or not, and has no override. Run it yourself in a "
    "terminal if you really mean it, after a backup.";
constexpr const char* LOOKS_LIKE = "Refused: this command looks like {}. {}";
constexpr const char* RUNS = "Refused: this command runs {}, which looks like {}. {}";
constexpr const char* CMD_VAR_EDIT =
    "Refused: this command uses cmd.exe variable editing (`%NAME:…%`), which QIR can't check for destructive database commands. {}";
constexpr const char* HIDDEN =
    "Refused: this command {}, which QIR can't check for destructive database commands. {}";
constexpr const char* EXPANSION_IN_WORD = "builds a word from a shell expansion or a command's output (`DR${X}OP`, `DR$(…)OP`, backticks)";
constexpr const char* DECODED_SQL = "feeds decoded or generated text to a database client";
constexpr const char* IN_SCRIPT = "{} (in {})";
constexpr const char* CANT_TELL =
    "Refused: QIR can't tell {}, so it can't check it for destructive database commands. Name the script plainly (`npm run "
    "<script>`, after `cd <folder>` if needed).";
// A screen that ran into the pattern engine's limits proves nothing, so the command is refused.
constexpr const char* UNFINISHED_ID = "unfinished_check";
constexpr const char* UNFINISHED =
    "Refused: QIR could not finish checking this command for destructive database commands, so it does not run it. {}";

struct Rule {
    const char* id;
    const char* label;
    const char* pattern;
};

constexpr std::array<Rule, 26> RULES{{
    {"drop", "DROP TABLE / DATABASE / SCHEMA / INDEX", R"(\bDROP\s+(?:TEMPORARY\s+)?(?:TABLE|DATABASE|SCHEMA|INDEX|OWNED))"},
    {"truncate", "TRUNCATE", R"(\bTRUNCATE\s)"},
    {"alter_drop", "ALTER TABLE … DROP", R"(\bALTER\s+TABLE\s+[^;]*\sDROP)"},
    {"django_flush", "Django flush / sqlflush / reset_db",
     R"((?:manage\.py|django-admin(?:\.py)?|-m\s+django)(?:\s+-\S+)*\s+(?:flush|sqlflush|reset_db))"},
    {"dbshell_exec", "Django dbshell -e", R"(manage\.py\s+dbshell.*-e)"},
    {"migrate_zero", "migrate <app> zero", R"(migrate(?:\s+-\S+)*\s+[A-Za-z_][A-Za-z0-9_]*(?:\s+-\S+)*\s+zero)"},
    {"destroy_test_db", "destroy_test_db", R"(destroy_test_db)"},
    {"mysqladmin", "mysqladmin drop / flush / create", R"(mysqladmin[^;&|\n]*\s(?:drop|flush|create))"},
    {"dropdb", "dropdb", R"(\bdropdb\b)"},
    {"docker_volume_rm", "docker volume rm / prune",
     R"((?:docker|podman)\s+volume\s+(?:rm|remove|prune)|(?:docker|podman)\s+system\s+prune[^;&|\n]*--volumes)"},
    {"compose_down_v", "docker compose down -v", R"(docker(?:\s+|-)compose[^|;\n]*down[^|;\n]*-v)"},
    {"rm_datadir", "removing a database data directory",
     R"(rm\s+(?:[^|;\n]*\s)?(?:-[A-Za-z]*[rR][A-Za-z]*|--recursive)\s+[^|;\n]*(?:mysql|mariadb|postgres|pgdata|datadir|db-data|db_data))"},
    {"find_delete_datadir", "deleting a database data directory with find",
     R"(\bfind\s+[^|;\n]*(?:mysql|mariadb|postgres|pgdata|datadir|db-data|db_data)[^|;\n]*\s-delete\b)"},
    {"rm_sqlite", "removing a SQLite database file", R"(\brm\s+[^|;&\n]*\.sqlite3?\b)"},
    {"create_database", "CREATE DATABASE / SCHEMA", R"(\bCREATE\s+(?:DATABASE|SCHEMA)\b)"},
    {"createdb", "createdb", R"((?:^|[\s;&|(/])createdb(?:\s|$))"},
    {"docker_rm_db", "removing a database container", R"(\bdocker\s+(?:container\s+)?rm\b[^;&|\n]*(?:mysql|mariadb|postgres|pgdata|db))"},
    {"restore_dump", "restoring a dump over a database",
     R"(\b(?:mysql|mariadb|psql)\b[^|;&\n]*<\s*\S+\.(?:sql|dump)\b|\.(?:sql|dump)(?:\.(?:gz|bz2|xz|zst))?\b[^;\n]*\|[ \t]*(?:\S+[ \t]+)*?(?:mysql|mariadb|psql)\b|\bpg_restore\b[^|;&\n]*(?:\s-d|--dbname)|\bpsql\b[^|;&\n]*\s(?:-f|--file)(?:\s+|=)?\S+\.(?:sql|dump)\b|\b(?:source|\\\.)\s+\S+\.sql\b|\bmongorestore\b[^|;&\n]*--drop)"},
    {"orm_delete_all", "deleting every row through the Django ORM", R"(\.objects\.all\(\)\s*\.delete\(\))"},
    {"laravel_wipe", "Laravel migrate:fresh / reset / refresh / rollback or db:wipe",
     R"(\bartisan\s+(?:[^;&|\n]*\s)?(?:migrate:(?:fresh|reset|refresh|rollback)|db:wipe)\b)"},
    {"wp_db", "WP-CLI db reset / drop / clean / import / create", R"(\bwp\s+(?:[^;&|\n]*\s)?db\s+(?:reset|drop|clean|import|create)\b)"},
    {"prisma_reset", "prisma migrate reset / db push --force-reset", R"(\bprisma\s+(?:migrate\s+reset|db\s+push\b[^;&|\n]*--force-reset))"},
    {"rails_db", "Rails db:drop / reset / purge / create / setup / schema load",
     R"(\b(?:rake|rails)\s+(?:[^;&|\n]*\s)?db:(?:drop|reset|purge|create|setup|schema:load|structure:load|seed:replant|truncate_all)\b)"},
    {"mongo_drop", "dropping a MongoDB database or collection", R"(dropDatabase\s*\(|\bdb\.[A-Za-z0-9_.]+\.drop\s*\()"},
    {"js_orm_drop", "sequelize db:drop / typeorm schema:drop / knex rollback --all / alembic downgrade base",
     R"(\b(?:sequelize(?:-cli)?\s+db:drop|typeorm\S*\s+schema:drop|knex\s+migrate:rollback\b[^;&|\n]*--all|alembic\s+downgrade\s+base)\b)"},
    {"redis_flush", "Redis FLUSHALL / FLUSHDB", R"(\bFLUSH(?:ALL|DB)\b)"},
}};

constexpr const char* DELETE_ID = "delete_without_where";
constexpr const char* DELETE_LABEL = "DELETE without a tight WHERE";
constexpr const char* NOINPUT_ID = "noinput_teardown";
constexpr const char* NOINPUT_LABEL = "a Django test run with --noinput (it destroys an existing test database without asking; add --keepdb)";

// The compiled rule table, built once.
const std::vector<std::unique_ptr<pattern::Pattern>>& compiled_rules() {
    static const auto rules = [] {
        std::vector<std::unique_ptr<pattern::Pattern>> made;
        for (const Rule& rule : RULES) made.push_back(std::make_unique<pattern::Pattern>(std::string("(?i)") + rule.pattern));
        return made;
    }();
    return rules;
}

const pattern::Pattern& continuation() {
    static const pattern::Pattern compiled(R"(\\\r?\n[ \t]*)");
    return compiled;
}
const pattern::Pattern& ifs_word() {
    static const pattern::Pattern compiled(R"(\$\{IFS\}(?:\$[0-9@*#?])?|\$IFS(?:\$[0-9@*#?])?)");
    return compiled;
}
const pattern::Pattern& empty_expansion() {
    static const pattern::Pattern compiled(R"(\$\(\s*\)|\$\{\s*\}|\$[0-9@*])");
    return compiled;
}
const pattern::Pattern& block_comment() {
    static const pattern::Pattern compiled(R"((?s)/\*.*?\*/)");
    return compiled;
}
const pattern::Pattern& line_comment() {
    static const pattern::Pattern compiled(R"((?m)(?:^|\s)--(?:\s.*)?$)");
    return compiled;
}
const pattern::Pattern& delete_head() {
    static const pattern::Pattern compiled(R"((?i)\bDELETE\s+(?:(?:LOW_PRIORITY|QUICK|IGNORE)\s+)*FROM\s+[A-Za-z0-9_"`.\[\]]+)");
    return compiled;
}
const pattern::Pattern& where_word() {
    static const pattern::Pattern compiled(R"(\bwhere\b)");
    return compiled;
}
const pattern::Pattern& or_word() {
    static const pattern::Pattern compiled(R"(\bor\b)");
    return compiled;
}
const pattern::Pattern& always_true() {
    static const pattern::Pattern compiled(
        R"(^\s*(?:\(\s*)*(?:true|1|not\s+(?:false|0)|1\s*(?:<>|!=)\s*0|0\s*(?:<>|!=)\s*1)\s*(?:\)\s*)*(?:$|limit\b|order\b))");
    return compiled;
}
const pattern::Pattern& self_comparison() {
    static const pattern::Pattern compiled(R"(([A-Za-z0-9_.'"`]+)\s*=\s*([A-Za-z0-9_.'"`]+))");
    return compiled;
}
const pattern::Pattern& django_test() {
    static const pattern::Pattern compiled(R"((?i)(?:manage\.py|django-admin(?:\.py)?|-m\s+django)(?:\s+-\S+)*\s+(?:test|testserver)\b([^;&|\n]*))");
    return compiled;
}
const pattern::Pattern& noinput_option() {
    static const pattern::Pattern compiled(R"((?:^|\s)--no-?input\b)");
    return compiled;
}
const pattern::Pattern& keepdb_option() {
    static const pattern::Pattern compiled(R"((?:^|\s)--keepdb\b)");
    return compiled;
}
const pattern::Pattern& cmd_var_edit() {
    static const pattern::Pattern compiled(R"(%[^%\s:]+:(?:~[^%]*|[^%=]*=[^%]*)%)");
    return compiled;
}

// A program that turns what it reads into other text, so that the SQL it hands on appears
// nowhere in the command; printf and echo count when their text holds an escape.
constexpr const char* DECODER =
    R"((?:\b(?:base64|base32|basenc)\b[^|;&\n]*\s(?:-[A-Za-z]*d|--decode)\b|\bxxd\b[^|;&\n]*\s-[A-Za-z]*r|\buudecode\b|\bopenssl\b[^|;&\n]*\s-d\b|)"
    R"(\b(?:gunzip|zcat|bzcat|xzcat|zstdcat|unxz|unzstd|bunzip2)\b|\b(?:gzip|bzip2|xz|zstd)\b[^|;&\n]*\s-[A-Za-z]*d|\brev\b|\btr\b|)"
    R"(\b(?:printf|echo)\b[^|;&\n]*\\))";
constexpr const char* SQL_CLIENT = R"(\b(?:sqlite3?|sqlcipher|mysql|mariadb|psql|mongo|mongosh|redis-cli|sqlcmd|duckdb|clickhouse(?:-client)?|cqlsh)\b)";

// The decoder's output reaching a SQL client: through a pipe, or through a substitution on
// the client's own command.
const pattern::Pattern& decoded_into_client() {
    static const pattern::Pattern compiled(fmt::format(R"((?i)(?:{0})[^;&\n]*\|[^;&\n]*{1}|{1}[^;&\n]*(?:\$\(|`|<\()[^;&\n]*(?:{0}))", DECODER, SQL_CLIENT));
    return compiled;
}

// One screening: every search goes through it, and a search that could not finish marks the
// whole screening as unfinished.
class Screen {
public:
    std::optional<pattern::Match> find(const pattern::Pattern& p, std::string_view text, std::size_t from = 0) {
        auto found = p.search(text, from);
        if (!found) {
            m_unfinished = true;
            return std::nullopt;
        }
        return *found;
    }
    bool found(const pattern::Pattern& p, std::string_view text) { return find(p, text).has_value(); }
    std::vector<pattern::Match> find_all(const pattern::Pattern& p, std::string_view text) {
        auto all = p.search_all(text);
        if (!all) {
            m_unfinished = true;
            return {};
        }
        return *all;
    }
    std::string replace_all(const pattern::Pattern& p, std::string_view text, std::string_view with) {
        std::string out;
        std::size_t copied = 0;
        for (const auto& match : find_all(p, text)) {
            out.append(text.substr(copied, match.start - copied));
            out.append(with);
            copied = match.end;
        }
        out.append(text.substr(copied));
        return out;
    }
    bool unfinished() const { return m_unfinished; }

private:
    bool m_unfinished = false;
};

std::string without_chars(std::string_view text, std::string_view drop) {
    std::string out;
    for (char c : text)
        if (drop.find(c) == std::string_view::npos) out.push_back(c);
    return out;
}

// The forms of a text that the rules are tried on, in order, later repeats dropped.
std::vector<std::string> candidates(Screen& screen, std::string_view text) {
    std::vector<std::string> out;
    auto add = [&out](std::string candidate) {
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
    };
    for (const std::string& base : {std::string(text), screen.replace_all(continuation(), text, " ")}) {
        for (const std::string& form : {base, without_chars(base, "\"'\\`")}) {
            std::string expanded = screen.replace_all(empty_expansion(), screen.replace_all(ifs_word(), form, " "), "");
            std::string uncommented = screen.replace_all(line_comment(), screen.replace_all(block_comment(), expanded, " "), " ");
            add(form);
            add(std::move(expanded));
            add(std::move(uncommented));
        }
    }
    return out;
}

bool tautology(Screen& screen, std::string_view condition) {
    auto match = screen.find(self_comparison(), condition);
    if (!match) return false;
    for (char c : condition.substr(0, match->start))
        if (c != '(' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return match->group(1) == match->group(2);
}

bool always_true_condition(Screen& screen, std::string_view condition) {
    return screen.found(always_true(), condition) || tautology(screen, condition);
}

bool loose_delete(Screen& screen, std::string_view text) {
    for (const auto& head : screen.find_all(delete_head(), text)) {
        std::string_view rest = text.substr(head.end);
        rest = rest.substr(0, rest.find_first_of(";\"'`"));
        std::string lower = text::ascii_lower(rest);
        auto where = screen.find(where_word(), lower);
        if (!where) return true;
        std::string_view condition = std::string_view(lower).substr(where->end);
        if (always_true_condition(screen, condition)) return true;
        for (const auto& word : screen.find_all(or_word(), condition))
            if (always_true_condition(screen, condition.substr(word.end))) return true;
    }
    return false;
}

bool noinput_teardown(Screen& screen, std::string_view text) {
    for (const auto& run : screen.find_all(django_test(), text)) {
        std::string_view args = run.group(1);
        if (screen.found(noinput_option(), args) && !screen.found(keepdb_option(), args)) return true;
    }
    return false;
}

std::optional<DbGuardMatch> screen_candidate(Screen& screen, std::string_view candidate) {
    const auto& rules = compiled_rules();
    for (std::size_t i = 0; i < RULES.size(); ++i)
        if (screen.found(*rules[i], candidate)) return make_refusal(RULES[i].id, RULES[i].label);
    if (loose_delete(screen, candidate)) return make_refusal(DELETE_ID, DELETE_LABEL);
    if (noinput_teardown(screen, candidate)) return make_refusal(NOINPUT_ID, NOINPUT_LABEL);
    return std::nullopt;
}

std::string without_carets(std::string_view text) { return without_chars(text, "^"); }

// The text without its quote characters, where a ";", "&", "|" or line break inside quotes
// (SQL's own semicolons) becomes a space: what is left of them separates or pipes commands.
std::string shell_separators_only(std::string_view text) {
    std::string out;
    char quote = 0;
    for (char c : text) {
        if (quote ? c == quote : c == '"' || c == '\'') {
            quote = quote ? 0 : c;
            continue;
        }
        out.push_back(quote && std::string_view(";&|\n").find(c) != std::string_view::npos ? ' ' : c);
    }
    return out;
}

bool word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The index just past the bracket that closes the one at `open`, or the text's end.
std::size_t after_closing(std::string_view text, std::size_t open) {
    const char opening = text[open];
    const char closing = opening == '{' ? '}' : ')';
    std::size_t depth = 0;
    for (std::size_t at = open; at < text.size(); ++at) {
        if (text[at] == opening) ++depth;
        else if (text[at] == closing && --depth == 0) return at + 1;
    }
    return text.size();
}

// Whether a parameter expansion, a command substitution or backticks stand against a
// letter, digit or underscore, where the shell joins what they give to the word: DR${X}OP
// and DR$(true)OP run as DROP, and no spelling of the text shows it. Quotes and
// backslashes join words the same way, so they are left out first.
bool expansion_in_word(std::string_view command) {
    const std::string text = without_chars(command, "\"'\\");
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool joined_before = at > 0 && word_char(text[at - 1]);
        if (text[at] == '`') {
            const std::size_t close = text.find('`', at + 1);
            const std::size_t end = close == std::string::npos ? text.size() : close + 1;
            if (joined_before || (end < text.size() && word_char(text[end]))) return true;
            at = end - 1;
            continue;
        }
        if (text[at] != '$' || at + 1 >= text.size()) continue;
        const char next = text[at + 1];
        if (next == '{' || next == '(') {
            const std::size_t end = after_closing(text, at + 1);
            if (joined_before || (end < text.size() && word_char(text[end]))) return true;
        } else if (joined_before && (word_char(next) || std::string_view("@*#?!$-").find(next) != std::string_view::npos)) {
            return true;
        }
    }
    // bash's $'…' spells bytes by their codes ($'\x44ROP'), wherever it stands.
    for (std::size_t at = command.find("$'"); at != std::string_view::npos; at = command.find("$'", at + 2)) {
        const std::size_t close = command.find('\'', at + 2);
        if (command.substr(at + 2, close == std::string_view::npos ? std::string_view::npos : close - at - 2).find('\\') != std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace

DbGuardMatch make_refusal(std::string_view id, std::string_view label) {
    if (id == UNFINISHED_ID) return {std::string(id), std::string(label), fmt::format(UNFINISHED, NOTE)};
    return {std::string(id), std::string(label), fmt::format(LOOKS_LIKE, label, NOTE)};
}

std::vector<DbGuardRule> rules() {
    std::vector<DbGuardRule> table;
    for (const Rule& rule : RULES) table.push_back({rule.id, rule.label, rule.pattern});
    return table;
}

std::optional<DbGuardMatch> match_rules(std::string_view text) {
    Screen screen;
    std::optional<DbGuardMatch> hit;
    for (const std::string& candidate : candidates(screen, text)) {
        if ((hit = screen_candidate(screen, candidate))) break;
        if (screen.unfinished()) break;
    }
    // A hit found before the engine gave up stands; otherwise an unfinished screen refuses.
    if (!hit && screen.unfinished()) return make_refusal(UNFINISHED_ID, "a command QIR could not finish checking");
    return hit;
}

std::optional<std::string> cmd_var_edit_refusal(std::string_view text) {
    Screen screen;
    if (screen.found(cmd_var_edit(), text)) return fmt::format(CMD_VAR_EDIT, NOTE);
    if (screen.unfinished()) return fmt::format(UNFINISHED, NOTE);
    return std::nullopt;
}

std::optional<std::string> hidden_text_refusal(std::string_view text) {
    Screen screen;
    const std::string joined = screen.replace_all(continuation(), text, " ");
    if (expansion_in_word(joined)) return fmt::format(HIDDEN, EXPANSION_IN_WORD, NOTE);
    if (screen.found(decoded_into_client(), shell_separators_only(joined))) return fmt::format(HIDDEN, DECODED_SQL, NOTE);
    if (screen.unfinished()) return fmt::format(UNFINISHED, NOTE);
    return std::nullopt;
}

bool is_tautology(std::string_view condition) {
    Screen screen;
    return tautology(screen, condition) || screen.unfinished();
}

Result<std::vector<ResolvedScript>> script_commands(std::string_view command, const fs::path& folder) {
    std::vector<ResolvedScript> scripts;
    VisitedScripts visited;
    if (auto done = resolve_package_scripts(command, folder, fs::path(), 0, scripts, visited); !done) return fail(done.error());
    return scripts;
}

std::optional<std::string> check_command(std::string_view command, const fs::path& folder) {
    if (auto hit = match_rules(command)) return hit->message;
    if (auto hit = match_rules(without_carets(command))) return hit->message;
    if (auto refused = cmd_var_edit_refusal(command)) return refused;
    if (auto refused = hidden_text_refusal(command)) return refused;
    auto scripts = script_commands(command, folder);
    if (!scripts) return fmt::format(CANT_TELL, scripts.error());
    for (const auto& script : *scripts) {
        auto hit = match_rules(script.text);
        if (!hit) hit = match_rules(without_carets(script.text));
        if (hit && hit->id == UNFINISHED_ID) return fmt::format(IN_SCRIPT, hit->message, script.description);
        if (hit) return fmt::format(RUNS, script.description, hit->label, NOTE);
        if (auto refused = cmd_var_edit_refusal(script.text)) return fmt::format(IN_SCRIPT, *refused, script.description);
        if (auto refused = hidden_text_refusal(script.text)) return fmt::format(IN_SCRIPT, *refused, script.description);
    }
    return std::nullopt;
}

}  // namespace qir::kestrum::project_commands
