#include "mcp/mcp_catalog.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "mcp/mcp.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace qir::mcp_catalog {

using nlohmann::json;

namespace {

constexpr std::string_view CATALOG_LOG = "qir_desktop_lib::mcp_catalog";
constexpr const char* UNREADABLE = "[mcp-catalog] ignoring unreadable catalog at {}: {}";
constexpr const char* SET_ASIDE = "[mcp-catalog] unreadable catalog at {} ({}) set aside as {}";
constexpr const char* NOT_SET_ASIDE = "[mcp-catalog] unreadable catalog at {} ({}) could not be set aside ({}); left unchanged";
constexpr const char* NO_MATCH = "No tool matched \"{}\". The catalog holds {} tools across: {}. Try different words, or a broader query.";
constexpr const char* EMPTY_CATALOG =
    "QIR's tool catalog is still empty — no integration has started yet on this machine. Tell the user to open Settings → MCP Servers "
    "and connect an integration, then retry.";
constexpr const char* NEXT_STEP =
    "Invoke one with qir_run_tool {\"tool\": \"<tool>\", \"arguments\": {...}}, or qir_read_tool if it only reads (not for the screen, "
    "activity history, clipboard, selected text or open document: those always ask, through qir_run_tool).";

constexpr std::string_view STOP_WORDS[] = {"the", "and",   "for",  "with", "that",  "this",   "from", "into",  "how",
                                           "can", "you",   "get",  "please", "want", "need",  "would", "could", "should",
                                           "any", "all",   "use",  "using", "via",  "tool",  "tools", "qir"};

struct ParseError {
    std::string message;
};

// Which record an open container is, so that a repeated member is refused where the reading
// rules forbid it (the catalogue and each tool) and kept (the later one) everywhere else.
enum class Kind { Catalog, CatalogSeq, Servers, ToolList, Tool, Other };
struct Open {
    Kind kind;
    std::set<std::string> keys;
    std::string last_key;
    std::size_t elements = 0;
};

Kind child_kind(const Open& parent) {
    switch (parent.kind) {
        case Kind::Catalog: return parent.last_key == "servers" ? Kind::Servers : Kind::Other;
        case Kind::CatalogSeq: return parent.elements == 2 ? Kind::Servers : Kind::Other;
        case Kind::Servers: return Kind::ToolList;
        case Kind::ToolList: return Kind::Tool;
        default: return Kind::Other;
    }
}

std::string invalid_type(const json& value, std::string_view expected) {
    std::string found = value.is_null() ? "null" : value.is_boolean() ? "boolean" : value.is_number_float() ? "floating point"
                        : value.is_number() ? "integer" : value.is_string() ? "string" : value.is_array() ? "sequence" : "map";
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

Result<std::uint32_t> read_version(const json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && !value.is_number_unsigned())
        return fail(fmt::format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>()));
    if (value.is_number_unsigned()) return fail(fmt::format("invalid value: integer `{}`, expected u32", value.get<std::uint64_t>()));
    return fail(invalid_type(value, "u32"));
}

Result<CatalogTool> read_tool(const json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct CatalogTool"));
    CatalogTool tool;
    auto name = value.find("name");
    if (name == value.end()) return fail("missing field `name`");
    if (!name->is_string()) return fail(invalid_type(*name, "a string"));
    tool.name = name->get<std::string>();
    if (auto description = value.find("description"); description != value.end()) {
        if (!description->is_string()) return fail(invalid_type(*description, "a string"));
        tool.description = description->get<std::string>();
    }
    auto schema = value.find("input_schema");
    tool.input_schema = std::make_shared<const json>(schema == value.end() ? json() : *schema);
    return tool;
}

Result<std::map<std::string, std::vector<CatalogTool>>> read_servers(const json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "a map"));
    std::map<std::string, std::vector<CatalogTool>> servers;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_array()) return fail(invalid_type(it.value(), "a sequence"));
        std::vector<CatalogTool> tools;
        for (const json& entry : it.value()) tools.push_back(TRY(read_tool(entry)));
        servers[it.key()] = std::move(tools);
    }
    return servers;
}

nlohmann::ordered_json tool_entry(const CatalogTool& tool) {
    nlohmann::ordered_json entry;
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["input_schema"] = tool.input_schema ? *tool.input_schema : json();
    return entry;
}

}  // namespace

std::filesystem::path catalog_path(shell::App& app) {
    if (app.paths().data_dir.empty()) return CATALOG_FILE;
    return app.paths().data_dir / CATALOG_FILE;
}

Result<Catalog> parse(std::string_view text) {
    std::vector<Open> open;
    std::optional<std::string> duplicate;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (duplicate) return true;
        auto began_element = [&] {
            if (!open.empty() && (open.back().kind == Kind::CatalogSeq || open.back().kind == Kind::ToolList || open.back().kind == Kind::Other))
                ++open.back().elements;
        };
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                began_element();
                bool object = event == json::parse_event_t::object_start;
                Kind kind = open.empty() ? (object ? Kind::Catalog : Kind::CatalogSeq) : child_kind(open.back());
                if (kind == Kind::Tool && !object) kind = Kind::Other;
                if ((kind == Kind::Servers || kind == Kind::ToolList) && object != (kind == Kind::Servers)) kind = Kind::Other;
                open.push_back({kind, {}, {}, 0});
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::key: {
                std::string key = parsed.get<std::string>();
                Open& top = open.back();
                if ((top.kind == Kind::Catalog || top.kind == Kind::Tool) && !top.keys.insert(key).second) duplicate = key;
                top.last_key = std::move(key);
                break;
            }
            case json::parse_event_t::value:
                began_element();
                break;
        }
        return true;
    };
    json document;
    try {
        document = json::parse(text.begin(), text.end(), watch);
    } catch (const json::exception& error) {
        return fail(error.what());
    }
    if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));

    Catalog catalog;
    if (document.is_array()) {
        if (document.size() > 2) return fail("invalid length, expected struct Catalog with 2 elements");
        if (document.size() > 0) catalog.version = TRY(read_version(document[0]));
        if (document.size() > 1) catalog.servers = TRY(read_servers(document[1]));
        return catalog;
    }
    if (!document.is_object()) return fail(invalid_type(document, "struct Catalog"));
    if (auto version = document.find("version"); version != document.end()) catalog.version = TRY(read_version(*version));
    if (auto servers = document.find("servers"); servers != document.end()) catalog.servers = TRY(read_servers(*servers));
    return catalog;
}

Catalog load(shell::App& app) {
    std::filesystem::path path = catalog_path(app);
    auto text = file_read::read_own(path);
    if (!text) return {};
    auto catalog = parse(*text);
    if (!catalog) {
        log::warn(CATALOG_LOG, UNREADABLE, path.string(), catalog.error());
        return {};
    }
    return std::move(*catalog);
}

std::size_t tool_count(const Catalog& catalog) {
    std::size_t count = 0;
    for (const auto& [id, tools] : catalog.servers) count += tools.size();
    return count;
}

std::optional<std::string> tool_owner(const Catalog& catalog, std::string_view tool) {
    for (const auto& [id, tools] : catalog.servers)
        for (const CatalogTool& entry : tools)
            if (entry.name == tool) return id;
    return std::nullopt;
}

std::vector<std::string> query_words(std::string_view text) {
    std::string folded = unicode::to_lower(text);
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        if (word.size() >= 2 && std::find(std::begin(STOP_WORDS), std::end(STOP_WORDS), word) == std::end(STOP_WORDS)) words.push_back(word);
        word.clear();
    };
    const char* at = folded.c_str();
    const char* end = at + folded.size();
    while (at < end) {
        gunichar c = g_utf8_get_char_validated(at, end - at);
        const char* next = (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) ? at + 1 : g_utf8_next_char(at);
        bool alnum = c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_unichar_isalnum(c);
        if (alnum) word.append(at, next);
        else finish();
        at = next;
    }
    finish();
    return words;
}

std::string find_tools(shell::App& app, std::string_view query, std::size_t limit, const std::function<bool(std::string_view)>& hidden) {
    Catalog catalog = load(app);
    std::vector<std::string> words = query_words(query);
    std::string q = unicode::to_lower(util::trim_ascii(query));
    struct Hit {
        int score;
        const CatalogTool* tool;
        std::string server;
    };
    std::vector<Hit> hits;
    for (const auto& [id, tools] : catalog.servers) {
        if (hidden && hidden(id)) continue;
        std::string server_lower = unicode::to_lower(id);
        for (const CatalogTool& tool : tools) {
            std::string name = unicode::to_lower(tool.name);
            std::string description = unicode::to_lower(tool.description);
            std::vector<std::string> name_words = query_words(tool.name);
            int score = name == q ? 100 : (!q.empty() && name.find(q) != std::string::npos ? 40 : 0);
            for (const std::string& word : words) {
                if (std::find(name_words.begin(), name_words.end(), word) != name_words.end()) score += 12;
                else if (name.find(word) != std::string::npos) score += 6;
                if (description.find(word) != std::string::npos) score += 2;
                if (server_lower.find(word) != std::string::npos) score += 4;
            }
            if (score == 0 && !words.empty()) continue;
            hits.push_back({score, &tool, id});
        }
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.tool->name < b.tool->name;
    });
    if (hits.size() > limit) hits.resize(limit);
    if (!hits.empty()) {
        json reply;
        reply["matches"] = json::array();
        for (const Hit& hit : hits)
            reply["matches"].push_back({{"tool", hit.tool->name},
                                        {"integration", hit.server},
                                        {"description", hit.tool->description},
                                        {"inputSchema", hit.tool->input_schema ? *hit.tool->input_schema : json()}});
        reply["next_step"] = NEXT_STEP;
        return reply.dump(2, ' ', false, json::error_handler_t::replace);
    }
    std::size_t count = tool_count(catalog);
    if (count == 0) return EMPTY_CATALOG;
    std::string ids;
    for (const auto& [id, tools] : catalog.servers) ids += (ids.empty() ? "" : ", ") + id;
    return fmt::format(NO_MATCH, query, count, ids);
}

namespace {

std::mutex& change_lock() {
    static std::mutex lock;
    return lock;
}

// The catalogue to change. A file that cannot be read is set aside first; when even that
// fails, nothing may be written over it.
std::optional<Catalog> load_for_change(shell::App& app) {
    std::filesystem::path path = catalog_path(app);
    auto text = file_read::read_own(path);
    if (!text) return Catalog{};
    auto catalog = parse(*text);
    if (catalog) return std::move(*catalog);
    std::filesystem::path aside = fs_atomic::unreadable_name(path, rt::clock().now());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
        log::warn(CATALOG_LOG, NOT_SET_ASIDE, path.string(), catalog.error(), ec.message());
        return std::nullopt;
    }
    log::warn(CATALOG_LOG, SET_ASIDE, path.string(), catalog.error(), aside.filename().string());
    return Catalog{};
}

bool same_tools(const std::vector<CatalogTool>& a, const std::vector<CatalogTool>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const json& schema_a = a[i].input_schema ? *a[i].input_schema : json();
        const json& schema_b = b[i].input_schema ? *b[i].input_schema : json();
        if (a[i].name != b[i].name || a[i].description != b[i].description || schema_a != schema_b) return false;
    }
    return true;
}

}  // namespace

void record_server_tools(shell::App& app, const std::string& server_id, const std::vector<ToolDefinition>& tools) {
    std::vector<CatalogTool> entries;
    for (const ToolDefinition& tool : tools)
        entries.push_back({tool.name, tool.description, tool.input_schema ? tool.input_schema : std::make_shared<const json>()});
    std::lock_guard hold(change_lock());
    auto catalog = load_for_change(app);
    if (!catalog) return;
    // The whole list counts: a changed input schema must reach the file, since calls of a
    // stopped server's tools are checked against what is stored here.
    if (auto stored = catalog->servers.find(server_id); stored != catalog->servers.end() && same_tools(stored->second, entries)) return;
    catalog->version = 1;
    catalog->servers[server_id] = std::move(entries);
    save(app, *catalog);
}

void prune_servers(shell::App& app, const std::set<std::string>& keep) {
    std::lock_guard hold(change_lock());
    auto catalog = load_for_change(app);
    if (!catalog) return;
    std::size_t dropped = std::erase_if(catalog->servers, [&](const auto& entry) { return !keep.contains(entry.first); });
    if (dropped > 0) save(app, *catalog);
}

void save(shell::App& app, const Catalog& catalog) {
    nlohmann::ordered_json document;
    document["version"] = catalog.version;
    document["servers"] = nlohmann::ordered_json::object();
    for (const auto& [id, tools] : catalog.servers) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const CatalogTool& tool : tools) list.push_back(tool_entry(tool));
        document["servers"][id] = std::move(list);
    }
    std::string text;
    try {
        text = document.dump(2);
    } catch (const json::exception&) {
        return;  // a name that is not UTF-8: the earlier file stays
    }
    (void)fs_atomic::write_file(catalog_path(app), text, 0644);  // a failed save keeps the earlier file
}

nlohmann::ordered_json product_actions(shell::App& app) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    auto table = app.state().try_get<ProductConnectorTable>();
    auto state = mcp::mcp_state(app);
    if (!table || !state) return rows;
    for (const ProductConnector& connector : table->rows) {
        std::vector<ToolDefinition> tools = mcp::with_servers(*state, [&](const mcp::LiveServers& servers) {
            auto found = servers.find(connector.server_id);
            return found == servers.end() ? std::vector<ToolDefinition>{} : found->second->info.tools;
        });
        for (const ToolDefinition& tool : tools) {
            const json schema = tool.input_schema ? *tool.input_schema : json();
            bool requires_input = false;
            if (schema.is_object())
                if (auto required = schema.find("required"); required != schema.end() && required->is_array()) requires_input = !required->empty();
            nlohmann::ordered_json row;
            row["product"] = connector.product;
            row["tool_name"] = tool.name;
            row["server_id"] = connector.server_id;
            row["input_schema"] = schema;
            row["requires_input"] = requires_input;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace qir::mcp_catalog
