#pragma once
// The tool catalogue file "mcp-tool-catalog.json": every tool of every MCP server the
// application has started, by server id, so that tools can be found, checked and offered while
// their server is not running. Every read loads the file afresh; nothing is cached.
#include "core/result.hpp"
#include "mcp/tool_definition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp_catalog {

inline constexpr const char* CATALOG_FILE = "mcp-tool-catalog.json";

struct CatalogTool {
    std::string name;
    std::string description;
    std::shared_ptr<const nlohmann::json> input_schema;  // never null
};

struct Catalog {
    std::uint32_t version = 0;
    std::map<std::string, std::vector<CatalogTool>> servers;  // ascending by id
};

// The file in the data folder; the bare file name when the data folder is unknown.
std::filesystem::path catalog_path(shell::App& app);

// The catalogue from its text by the reading rules, or why it is unreadable.
Result<Catalog> parse(std::string_view text);
// Never fails: a missing file is empty; an unreadable one is empty with a warning.
Catalog load(shell::App& app);
std::size_t tool_count(const Catalog& catalog);
// The first server, in id order, that lists a tool of exactly this name.
std::optional<std::string> tool_owner(const Catalog& catalog, std::string_view tool);
// Search words: Unicode lower case, runs of letters and numbers, short and stop words dropped.
std::vector<std::string> query_words(std::string_view text);
// The reply of the `qir_find_tools` meta-tool. `hidden` answers true for servers left out.
std::string find_tools(shell::App& app, std::string_view query, std::size_t limit, const std::function<bool(std::string_view)>& hidden);

// Recording and pruning change the file under one process-wide lock around load, change and
// save, so two changes at once both reach the file. A file that cannot be read is set aside
// under a time-stamped name before the change is written, so no other server's tools are lost.

// Records a server's reported tools when they differ from the stored list (names,
// descriptions and input schemas, in order); never reports a failure.
void record_server_tools(shell::App& app, const std::string& server_id, const std::vector<ToolDefinition>& tools);
// Drops every server whose id is not in `keep`; saves only when it dropped something.
void prune_servers(shell::App& app, const std::set<std::string>& keep);
// Writes the whole catalogue (indented by two spaces) through a temporary sibling file.
void save(shell::App& app, const Catalog& catalog);

// ---- the maker's product connectors ----

// Whose live tools are the actions of which product. No maker connector ships with this
// build, so the table is empty unless one is registered in the application state (as tests do).
struct ProductConnector {
    std::string product;
    std::string server_id;
};
struct ProductConnectorTable {
    std::vector<ProductConnector> rows;
};
// The reply of `get_product_actions`: one row {product, tool_name, server_id, input_schema,
// requires_input} per live tool of each connector, in table and tool order; requires_input
// is true when the schema names required properties.
nlohmann::ordered_json product_actions(shell::App& app);

}  // namespace qir::mcp_catalog
