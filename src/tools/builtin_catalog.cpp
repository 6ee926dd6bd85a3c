#include "tools/builtin_catalog.hpp"

#include "core/json_strict.hpp"
#include "core/log.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>

namespace qir::builtin_catalog {
namespace {

using nlohmann::json;

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::builtin_catalog";
constexpr std::string_view SHARED_PREFIX = "$shared:";

bool any_record(std::span<const json_strict::Level>) { return true; }

// Replaces "$shared:<name>" property schemas, at any depth of "properties", by the shared
// parameter of that name.
Result<void> resolve_shared(json& schema, const json& shared) {
    if (!schema.is_object()) return {};
    auto properties = schema.find("properties");
    if (properties != schema.end() && properties->is_object())
        for (auto& [name, property] : properties->items()) {
            if (property.is_string()) {
                const std::string& ref = property.get_ref<const std::string&>();
                if (!ref.starts_with(SHARED_PREFIX)) return fail("property " + name + " is a text that names no shared parameter");
                auto found = shared.find(ref.substr(SHARED_PREFIX.size()));
                if (found == shared.end()) return fail("property " + name + " names an unknown shared parameter: " + ref);
                property = *found;
            }
            TRY_VOID(resolve_shared(property, shared));
        }
    if (auto items = schema.find("items"); items != schema.end()) TRY_VOID(resolve_shared(*items, shared));
    return {};
}

Result<ToolDefinition> read_tool(const json& entry, std::string_view schema_key, const json& shared) {
    if (!entry.is_object()) return fail("a tool entry is not an object");
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return fail("a tool entry has no name");
    const std::string& tool = name->get_ref<const std::string&>();
    auto description = entry.find("description");
    if (description == entry.end() || !description->is_string()) return fail(tool + " has no description");
    auto schema_member = entry.find(schema_key);
    if (schema_member == entry.end()) return fail(tool + " has no input schema");
    json schema = *schema_member;
    if (!schema.is_object() || schema.value("type", json()) != "object" || !schema.contains("properties") || !schema["properties"].is_object())
        return fail(tool + "'s input schema is not an object schema with properties");
    if (auto resolved = resolve_shared(schema, shared); !resolved) return fail(tool + ": " + resolved.error());
    return ToolDefinition{tool, description->get<std::string>(), std::make_shared<const json>(std::move(schema))};
}

Result<bool> read_flag(const json& row, const char* key, const std::string& tool) {
    auto flag = row.find(key);
    if (flag == row.end() || !flag->is_boolean()) return fail(tool + " has no " + key + " flag");
    return flag->get<bool>();
}

Result<CatalogData> parse_document(const json& document) {
    if (!document.is_object()) return fail("the document is not an object");
    json shared = document.value("shared_parameters", json::object());
    if (!shared.is_object()) return fail("shared_parameters is not an object");
    CatalogData data;
    std::set<std::string> names;
    auto unique = [&](const std::string& name) -> Result<void> {
        if (!names.insert(name).second) return fail("the tool name " + name + " is listed twice");
        return {};
    };

    auto list = [&](const char* key) -> Result<const json*> {
        auto found = document.find(key);
        if (found == document.end() || !found->is_array()) return fail(std::string(key) + " is not a list");
        return &*found;
    };

    json meta = json::array();
    for (const json& entry : *TRY(list("meta_tools"))) {
        ToolDefinition tool = TRY(read_tool(entry, "inputSchema", shared));
        TRY_VOID(unique(tool.name));
        json object = entry;
        object["inputSchema"] = *tool.input_schema;
        meta.push_back(std::move(object));
    }
    data.meta_tools = std::make_shared<const json>(std::move(meta));

    for (const json& entry : *TRY(list("builtin_tools"))) {
        ToolDefinition tool = TRY(read_tool(entry, "input_schema", shared));
        TRY_VOID(unique(tool.name));
        data.builtin_tools.push_back(std::move(tool));
    }

    for (const json& entry : *TRY(list("gateway_tools"))) {
        ToolDefinition tool = TRY(read_tool(entry, "input_schema", shared));
        TRY_VOID(unique(tool.name));
        gateway_tools::GatewayTool row;
        row.name = tool.name;
        row.read_only = TRY(read_flag(entry, "read_only", tool.name));
        row.via_gateway = TRY(read_flag(entry, "via_gateway", tool.name));
        row.pipeline = TRY(read_flag(entry, "pipeline", tool.name));
        row.tool = std::move(tool);
        data.gateway_rows.push_back(std::move(row));
    }
    return data;
}

}  // namespace

Result<CatalogData> parse(std::string_view text) {
    // A reviewed file must mean what a reviewer reads: a member listed twice would let the
    // second silently win.
    if (!json_strict::members_unique(text, any_record)) return fail("the tool data is not JSON, or an object lists a member twice");
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) {
        return fail(std::string("the tool data is not JSON: ") + error.what());
    }
    return parse_document(document);
}

const CatalogData& data() {
    static const CatalogData parsed = [] {
        auto read = parse(CATALOG_JSON);
        if (!read) {
            log::error(LOG_TARGET, "[tools] the compiled-in tool data is unreadable: {}", read.error());
            std::abort();
        }
        return std::move(*read);
    }();
    return parsed;
}

}  // namespace qir::builtin_catalog
