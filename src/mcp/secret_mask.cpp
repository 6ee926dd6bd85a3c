#include "mcp/secret_mask.hpp"

#include "core/text.hpp"

#include <array>

namespace qir::mcp {
namespace {

constexpr std::array<std::string_view, 6> SECRET_NAME_MARKERS{"secret", "token", "key", "password", "credential", "auth"};
constexpr std::size_t MIN_SECRET_BYTES = 8;
constexpr std::string_view MASK = "***";

// The vendors' published token prefixes, in the order they are searched.
constexpr std::array<std::string_view, 8> TOKEN_PREFIXES{
    "ghp_",         // GitHub personal access token (classic)
    "gho_",         // GitHub OAuth access token
    "github_pat_",  // GitHub fine-grained personal access token
    "xoxb-",        // Slack bot token
    "xoxp-",        // Slack user token
    "sk-",          // OpenAI and Anthropic secret keys
    "ya29.",        // Google OAuth access token
    "GOCSPX-",      // Google OAuth client secret
};

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) text.replace(at, what.size(), with);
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
        std::string_view trimmed = trim(value);
        if (trimmed.size() >= MIN_SECRET_BYTES) replace_all(out, trimmed, MASK);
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
