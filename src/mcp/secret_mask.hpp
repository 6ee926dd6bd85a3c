#pragma once
// The masking of secrets in what an MCP server or a tool writes, before the text is logged
// or shown.
#include <map>
#include <string>
#include <string_view>

namespace qir::mcp {

// Masks configured secret values (of names that look secret, 8 bytes or more once trimmed)
// and the known vendor token forms with "***". Never fails.
std::string redact_secrets(std::string_view text, const std::map<std::string, std::string>& secrets);

}  // namespace qir::mcp
