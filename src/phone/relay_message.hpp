#pragma once
// One frame as the relay delivers it. Kept apart from relay.hpp because it carries a whole
// JSON value; only the code that reads inbound frames includes it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qir::relay {

struct RelayMessage {
    std::string type;
    nlohmann::json payload;  // null when absent
    bool encrypted = false;
    std::optional<std::string> source_device_id;
    std::optional<std::string> source_device_type;
    std::optional<std::string> device_type;
    std::optional<std::string> status;
    std::optional<double> ts;  // not used by this computer
};

}  // namespace qir::relay
