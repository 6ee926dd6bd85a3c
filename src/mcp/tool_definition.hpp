#pragma once
// One tool offered to an engine: its name, description and input schema, as a server or the
// application lists it.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace qir {

struct ToolDefinition {
    std::string name;
    std::string description;
    // Shared and never changed once listed; never null (JSON null when the tool gave none).
    std::shared_ptr<const nlohmann::json> input_schema;
};

}  // namespace qir
