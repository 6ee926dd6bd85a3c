#include "conversation/memory.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_member.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <system_error>

namespace qir::memory {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_DATABASE = "Memory is not available right now: the local database is not open.";
constexpr const char* EMPTY_MEMORY = "A memory needs some text.";
constexpr const char* CREDENTIAL_REFUSED =
    "Not saved: that looks like a password, key or token, and QIR never keeps credentials in its memory.";
constexpr const char* EXPORT_FAILED = "Could not save the memory export: {}";
constexpr const char* NOT_A_FILE = "The selected path is not a file.";
constexpr const char* FILE_TOO_LARGE = "Memory files must be smaller than 5 MB.";
constexpr const char* WRONG_KIND_OF_FILE = "Choose an QIR JSON bundle, Markdown summary, or text summary.";
constexpr const char* CANNOT_OPEN = "Could not open the selected memory file: {}";
constexpr const char* NOT_UTF8 = "Could not read the selected memory file as UTF-8 text: {}";

constexpr std::array<std::string_view, 3> KINDS{"fact", "preference", "business"};

// ---- the credential test ----

bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool has_pem_private_key_line(std::string_view lower) {
    for (std::size_t at = 0; (at = lower.find("-----begin ", at)) != std::string_view::npos; at += 1) {
        std::size_t line_end = lower.find('\n', at);
        std::string_view line = lower.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
        if (line.find("private key-----") != std::string_view::npos) return true;
    }
    return false;
}

bool has_labelled_secret(std::string_view lower) {
    static const std::vector<std::string> LABELS = [] {
        std::vector<std::string> labels{"password", "passwd"};
        for (std::string_view first : {"api", "access", "refresh", "private"}) {
            std::string_view second = first == "api" || first == "private" ? "key" : "token";
            for (std::string_view joint : {" ", "_", "-", ""}) labels.push_back(fmt::format("{}{}{}", first, joint, second));
        }
        return labels;
    }();
    for (const std::string& label : LABELS) {
        for (std::size_t at = 0; (at = lower.find(label, at)) != std::string_view::npos; ++at) {
            std::size_t next = at + label.size();
            while (next < lower.size() && (lower[next] == ' ' || lower[next] == '\t')) ++next;
            if (next < lower.size() && (lower[next] == ':' || lower[next] == '=')) return true;
        }
    }
    return false;
}

bool has_vendor_token(std::string_view lower) {
    // OpenAI-style secret keys (plain and project keys, "sk-proj-", start alike), the five
    // GitHub token kinds, and Google API keys.
    constexpr std::array<std::string_view, 7> PREFIXES{"sk-", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "aiza"};
    constexpr std::size_t MIN_REST = 12;
    for (std::string_view prefix : PREFIXES) {
        for (std::size_t at = 0; (at = lower.find(prefix, at)) != std::string_view::npos; ++at) {
            if (at > 0 && token_char(lower[at - 1])) continue;  // inside a word, as in "risk-..."
            std::size_t end = at + prefix.size();
            while (end < lower.size() && token_char(lower[end])) ++end;
            if (end - (at + prefix.size()) >= MIN_REST) return true;
        }
    }
    return false;
}

// ---- rows ----

Result<std::shared_ptr<db::DbState>> database(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return fail(NO_DATABASE);
    return state;
}

Fact read_row(const db::Statement& stmt) {
    return Fact{stmt.column_text(0).value_or(""), stmt.column_text(1).value_or("fact"), stmt.column_text(2).value_or(""),
                stmt.column_text(3).value_or(""), stmt.column_text(4).value_or(""), stmt.column_text(5).value_or("")};
}

Result<void> insert_fact(sqlite3* conn, const Fact& fact) {
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "INSERT INTO memory_facts (id, kind, content, source, created_at, updated_at) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    TRY_VOID(stmt.bind_text(1, fact.id));
    TRY_VOID(stmt.bind_text(2, fact.kind));
    TRY_VOID(stmt.bind_text(3, fact.content));
    TRY_VOID(stmt.bind_text(4, fact.source));
    TRY_VOID(stmt.bind_text(5, fact.created_at));
    TRY_VOID(stmt.bind_text(6, fact.updated_at));
    TRY(stmt.step());
    return {};
}

Fact new_fact(std::string content, std::string_view kind, std::string_view source) {
    std::string now = rt::now_text();
    return Fact{util::uuid_v4(), normalize_kind(kind), std::move(content), std::string(source), now, now};
}

std::vector<Fact> select_facts(sqlite3* conn, std::optional<std::size_t> limit) {
    std::vector<Fact> facts;
    std::string sql = "SELECT id, kind, content, source, created_at, updated_at FROM memory_facts ORDER BY created_at DESC, rowid DESC";
    if (limit) sql += " LIMIT ?1";
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt) return facts;
    if (limit && !stmt->bind_int64(1, static_cast<std::int64_t>(*limit))) return facts;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        facts.push_back(read_row(*stmt));
    }
    return facts;
}

nlohmann::ordered_json fact_record(const Fact& fact) {
    nlohmann::ordered_json out;
    out["id"] = fact.id;
    out["kind"] = fact.kind;
    out["content"] = fact.content;
    out["source"] = fact.source;
    out["created_at"] = fact.created_at;
    out["updated_at"] = fact.updated_at;
    return out;
}

// Where a text stops being UTF-8, for the refusal.
std::string utf8_fault(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        auto step = unicode::decode_at(bytes, at);
        if (!step.cp) return fmt::format("invalid UTF-8 sequence at byte {}", at);
        at += step.length;
    }
    return "invalid UTF-8";
}

}  // namespace

std::string normalize_kind(std::string_view kind) {
    for (std::string_view known : KINDS)
        if (kind == known) return std::string(known);
    return "fact";
}

bool looks_like_credential(std::string_view text) {
    std::string lower = qir::text::ascii_lower(text);
    return has_pem_private_key_line(lower) || has_labelled_secret(lower) || has_vendor_token(lower);
}

std::string duplicate_key(std::string_view text) {
    std::string out;
    bool blank = false;
    for (std::size_t at = 0; at < text.size();) {
        if (std::size_t ws = unicode::white_space_at(text, at)) {
            blank = true;
            at += ws;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        char c = text[at++];
        out += qir::text::ascii_lower(c);
    }
    return out;
}

Result<Fact> remember(shell::App& app, std::string_view content, std::string_view kind, std::string_view source) {
    std::string text(unicode::trim_white_space(content));
    if (text.empty()) return fail(EMPTY_MEMORY);
    if (looks_like_credential(text)) return fail(CREDENTIAL_REFUSED);
    auto state = TRY(database(app));
    Fact fact = new_fact(std::move(text), kind, source);
    auto conn = state->lock();
    TRY_VOID(insert_fact(conn, fact));
    return fact;
}

std::vector<Fact> list_in(sqlite3* conn, std::size_t limit) { return select_facts(conn, limit); }

std::vector<Fact> list(shell::App& app, std::size_t limit) {
    auto state = db::try_db_state(app);
    if (!state) return {};
    auto conn = state->lock();
    return select_facts(conn, limit);
}

std::vector<Fact> search(shell::App& app, std::string_view query, std::size_t limit) {
    std::vector<std::string> words;
    std::string word;
    for (char c : std::string(query) + " ") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word += c;
        }
    }
    auto state = db::try_db_state(app);
    if (!state) return {};
    // LIKE with the words as bound parameters, their own "%" and "_" escaped.
    std::string sql = "SELECT id, kind, content, source, created_at, updated_at FROM memory_facts";
    for (std::size_t i = 0; i < words.size(); ++i)
        sql += fmt::format("{} content LIKE ?{} ESCAPE '\\'", i == 0 ? " WHERE" : " AND", i + 1);
    sql += fmt::format(" ORDER BY created_at DESC, rowid DESC LIMIT ?{}", words.size() + 1);
    auto conn = state->lock();
    std::vector<Fact> facts;
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt) return facts;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string pattern = "%";
        for (char c : words[i]) {
            if (c == '%' || c == '_' || c == '\\') pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        if (!stmt->bind_text(static_cast<int>(i + 1), pattern)) return facts;
    }
    if (!stmt->bind_int64(static_cast<int>(words.size() + 1), static_cast<std::int64_t>(limit))) return facts;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        facts.push_back(read_row(*stmt));
    }
    return facts;
}

Result<ImportOutcome> import_items(shell::App& app, std::string_view source, const std::vector<ImportItem>& items) {
    auto state = TRY(database(app));
    std::string stored_source = fmt::format("import:{}", source);
    auto conn = state->lock();
    std::set<std::string> seen;
    for (const Fact& fact : select_facts(conn, std::nullopt)) seen.insert(duplicate_key(fact.content));
    ImportOutcome outcome;
    TRY_VOID(db::exec(conn, "BEGIN IMMEDIATE"));
    for (const ImportItem& item : items) {
        std::string text(unicode::trim_white_space(item.content));
        if (text.empty() || looks_like_credential(text) || !seen.insert(duplicate_key(text)).second) {
            ++outcome.skipped;
            continue;
        }
        if (auto inserted = insert_fact(conn, new_fact(std::move(text), item.kind, stored_source)); !inserted) {
            (void)db::exec(conn, "ROLLBACK");  // the failure below is what the caller needs to see
            return fail(inserted.error());
        }
        ++outcome.added;
    }
    if (auto committed = db::exec(conn, "COMMIT"); !committed) {
        (void)db::exec(conn, "ROLLBACK");  // as above
        return fail(committed.error());
    }
    return outcome;
}

Result<std::size_t> export_to_path(shell::App& app, const fs::path& path, const nlohmann::json& profile) {
    auto state = db::try_db_state(app);
    if (!state) return fail(fmt::format(EXPORT_FAILED, "the local database is not open"));
    std::vector<Fact> facts;
    {
        auto conn = state->lock();
        facts = select_facts(conn, std::nullopt);
    }
    nlohmann::ordered_json memories = nlohmann::ordered_json::array();
    for (const Fact& fact : facts) {
        nlohmann::ordered_json entry;
        entry["kind"] = fact.kind;
        entry["content"] = fact.content;
        entry["id"] = fact.id;
        entry["source"] = fact.source;
        entry["created_at"] = fact.created_at;
        entry["updated_at"] = fact.updated_at;
        memories.push_back(std::move(entry));
    }
    nlohmann::ordered_json bundle;
    bundle["schema"] = BUNDLE_SCHEMA;
    bundle["exported_at"] = rt::now_text();
    bundle["source"] = "qir";
    bundle["profile"] = nlohmann::ordered_json::parse(profile.dump());
    bundle["memories"] = std::move(memories);
    std::string text = bundle.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto written = fs_atomic::write_export(path, text); !written) return fail(fmt::format(EXPORT_FAILED, written.error()));
    return facts.size();
}

Result<std::string> read_import_file(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return fail(NOT_A_FILE);
    auto size = fs::file_size(path, ec);
    if (ec) return fail(fmt::format(CANNOT_OPEN, ec.message()));
    if (size >= MAX_IMPORT_FILE_BYTES) return fail(FILE_TOO_LARGE);
    std::string extension = qir::text::ascii_lower(path.extension().string());
    if (extension != ".json" && extension != ".md" && extension != ".txt") return fail(WRONG_KIND_OF_FILE);
    // The user picked the path, a link included; the checks above are made again on what opens.
    auto read = file_read::read_all_detailed(path, MAX_IMPORT_FILE_BYTES - 1, {.final_link = file_read::FinalLink::Followed});
    if (!read && read.error().error != 0) return fail(fmt::format(CANNOT_OPEN, read.error().reason));
    if (!read) return fail(read.error().too_large ? FILE_TOO_LARGE : NOT_A_FILE);
    std::string bytes = std::move(*read);
    if (!unicode::valid_utf8(bytes)) return fail(fmt::format(NOT_UTF8, utf8_fault(bytes)));
    return bytes;
}

// ---- commands ----

Result<nlohmann::ordered_json> memory_add(shell::App& app, const shell::Args& args) {
    auto content = TRY(args.text("content"));
    auto kind = TRY(args.opt<std::string>("kind"));
    Fact fact = TRY(remember(app, content, kind.value_or("fact"), "user"));
    return fact_record(fact);
}

Result<nlohmann::json> memory_delete(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto state = TRY(database(app));
    auto conn = state->lock();
    auto stmt = TRY(db::Statement::prepare(conn, "DELETE FROM memory_facts WHERE id = ?1"));
    TRY_VOID(stmt.bind_text(1, id));
    TRY(stmt.step());
    return nullptr;
}

Result<nlohmann::ordered_json> memory_list(shell::App& app, const shell::Args& args) {
    auto limit = TRY(args.opt<std::int64_t>("limit"));
    std::size_t count = limit ? static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0)) : DEFAULT_LIST_LIMIT;
    auto state = TRY(database(app));
    std::vector<Fact> facts;
    {
        auto conn = state->lock();
        facts = select_facts(conn, count);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Fact& fact : facts) out.push_back(fact_record(fact));
    return out;
}

Result<nlohmann::ordered_json> memory_import(shell::App& app, const shell::Args& args) {
    auto source = TRY(args.text("source"));
    auto items = TRY(args.get<std::vector<nlohmann::json>>("items"));
    std::vector<ImportItem> parsed;
    std::size_t malformed = 0;
    for (const nlohmann::json& item : items) {
        auto content = item.is_object() ? item.find("content") : item.end();
        if (!item.is_object() || content == item.end() || !content->is_string()) {
            ++malformed;
            continue;
        }
        parsed.push_back(ImportItem{json_member::text(item, "kind").value_or("fact"), content->get<std::string>()});
    }
    ImportOutcome outcome = TRY(import_items(app, source, parsed));
    nlohmann::ordered_json out;
    out["added"] = outcome.added;
    out["skipped"] = outcome.skipped + malformed;
    return out;
}

Result<nlohmann::json> memory_export_to_path(shell::App& app, const shell::Args& args) {
    auto path = TRY(args.text("path"));
    auto profile = TRY(args.opt<nlohmann::json>("profile"));
    return TRY(export_to_path(app, path, profile.value_or(nlohmann::json(nullptr))));
}

Result<nlohmann::json> memory_read_import_file(shell::App&, const shell::Args& args) {
    auto path = TRY(args.text("path"));
    return TRY(read_import_file(path));
}

}  // namespace qir::memory
