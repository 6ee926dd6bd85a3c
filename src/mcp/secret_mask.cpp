#include "mcp/secret_mask.hpp"

#include "core/text.hpp"
#include "core/util.hpp"

#include <array>

namespace qir::mcp {
namespace {

constexpr std::array<std::string_view, 6> SECRET_NAME_MARKERS{"secret", "token", "key", "password", "credential", "auth"};
constexpr std::size_t MIN_SECRET_BYTES = 8;
constexpr std::string_view MASK = "***";

// The vendors' published token prefixes, in the order they are searched.
constexpr std::array<std::string_view, 9> TOKEN_PREFIXES{
    "ghp_",         // GitHub personal access token (classic)
    "gho_",         // GitHub OAuth access token
    "github_pat_",  // GitHub fine-grained personal access token
    "xoxb-",        // Slack bot token
    "xoxp-",        // Slack user token
    "sk-",          // OpenAI and Anthropic secret keys
    "ya29.",        // Google OAuth access token
    "GOCSPX-",      // Google OAuth client secret
    "AIza",         // Google API key
};

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::map<std::string, std::string>& secrets) {
    std::string out(text);
    for (const auto& [name, value] : secrets) {
        const std::string lower = qir::text::ascii_lower(name);
        bool secret_name = false;
        for (std::string_view marker : SECRET_NAME_MARKERS)
            if (lower.find(marker) != std::string::npos) secret_name = true;
        if (!secret_name) continue;
        std::string_view trimmed = util::trim_ascii(value);
        if (trimmed.size() >= MIN_SECRET_BYTES) out = qir::text::replace_all(out, trimmed, MASK);
    }
    for (std::string_view prefix : TOKEN_PREFIXES) {
        std::size_t scan = 0;
        for (std::size_t at; (at = out.find(prefix, scan)) != std::string::npos;) {
            std::size_t end = at + prefix.size();
            while (end < out.size() && token_char(out[end])) ++end;
            if (end == at + prefix.size()) {
                scan = end;
                continue;
            }
            out.replace(at, end - at, MASK);
            scan = at + MASK.size();
        }
    }
    return out;
}

}  // namespace qir::mcp
