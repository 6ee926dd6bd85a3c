#include "core/json_depth.hpp"

#include <nlohmann/json.hpp>

namespace qir::json_depth {

bool within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > MAX_DEPTH) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

nlohmann::json parse(std::string_view text) {
    if (!within_limit(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Result<nlohmann::json> parse_checked(std::string_view text) {
    if (!within_limit(text)) return fail(std::string(TOO_DEEP));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(reader_text(e.what()));
    }
}

std::string reader_text(std::string_view library_message) {
    if (auto close = library_message.find("] "); library_message.starts_with("[json.exception.") && close != std::string_view::npos)
        library_message.remove_prefix(close + 2);
    return std::string(library_message);
}

}  // namespace qir::json_depth
