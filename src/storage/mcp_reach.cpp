#include "storage/mcp_reach.hpp"

#include "core/json_member.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace qir::mcp_reach {
namespace {

// The display form: unchanged unless empty or holding white space, a quotation mark or a
// backslash; then backslashes doubled, quotation marks escaped, and the whole quoted.
std::string shell_quote(std::string_view text) {
    bool plain = !text.empty();
    for (std::size_t at = 0; plain && at < text.size(); ++at)
        if (text[at] == '"' || text[at] == '\\' || unicode::white_space_at(text, at) > 0) plain = false;
    if (plain) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out + "\"";
}

bool is_userinfo_text(std::string_view text) {
    static constexpr std::string_view EXTRA = "._~%-!$&'()*+,;=";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               EXTRA.find(c) != std::string_view::npos;
    });
}

// After ASCII upper-casing: SECRET, TOKEN, KEY or PASSWORD, alone or after an underscore.
bool is_secret_looking(std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c); });
    for (std::string_view word : {"SECRET", "TOKEN", "KEY", "PASSWORD"}) {
        if (upper == word) return true;
        std::string suffix = "_" + std::string(word);
        if (upper.ends_with(suffix)) return true;
    }
    return false;
}

// A path segment or query value that reads like a key: a long run of token characters with
// letters and digits both, such as the keys that hosted MCP services put in their addresses.
bool looks_like_a_key(std::string_view text) {
    static constexpr std::string_view EXTRA = "-._~+=%";
    constexpr std::size_t MIN_KEY_CHARS = 24;
    if (text.size() < MIN_KEY_CHARS) return false;
    bool letter = false, digit = false;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
        else if (c >= '0' && c <= '9') digit = true;
        else if (EXTRA.find(c) == std::string_view::npos) return false;
    }
    return letter && digit;
}

// A query parameter whose name speaks of a key, a token, a secret, a password, a signature or
// a sign-in ("api_key", "access-token", "sig", "auth").
bool names_a_credential(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    if (lower == "sig" || lower == "code") return true;
    return std::ranges::any_of(std::initializer_list<std::string_view>{"key", "token", "secret", "pass", "auth", "signature", "credential"},
                               [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The path, query and fragment of one address with its key-like path segments and its
// credential query values as "***".
std::string mask_path_and_query(std::string_view rest) {
    const std::size_t fragment = std::min(rest.find('#'), rest.size());
    const std::size_t question = std::min(rest.find('?'), fragment);
    std::string out;
    std::string_view path = rest.substr(0, question);
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        std::string_view segment = path.substr(at, slash - at);
        out += looks_like_a_key(segment) ? "***" : std::string(segment);
        if (slash == path.size()) break;
        out += '/';
        at = slash + 1;
    }
    if (question < fragment) {
        out += '?';
        std::string_view query = rest.substr(question + 1, fragment - question - 1);
        for (std::size_t at = 0; at <= query.size();) {
            const std::size_t amp = std::min(query.find('&', at), query.size());
            std::string_view pair = query.substr(at, amp - at);
            const std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos && (names_a_credential(pair.substr(0, equals)) || looks_like_a_key(pair.substr(equals + 1))))
                out += std::string(pair.substr(0, equals + 1)) + "***";
            else
                out += pair;
            if (amp == query.size()) break;
            out += '&';
            at = amp + 1;
        }
    }
    out += rest.substr(fragment);
    return out;
}

// Masks "user:password@" after every "://" when the userinfo is plain, and the key-like parts
// of the path and query that follow it, so a credential inside an address never reaches the
// prompt. An address ends at white space.
std::string mask_urls(std::string_view value) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        auto scheme_end = value.find("://", at);
        if (scheme_end == std::string_view::npos) {
            out.append(value.substr(at));
            return out;
        }
        const std::size_t authority_start = scheme_end + 3;
        out.append(value.substr(at, authority_start - at));
        std::size_t url_end = authority_start;
        while (url_end < value.size() && unicode::white_space_at(value, url_end) == 0) ++url_end;
        const std::size_t authority_end = std::min(value.find_first_of("/?#", authority_start), url_end);
        std::string_view authority = value.substr(authority_start, authority_end - authority_start);
        auto at_sign = authority.rfind('@');
        bool masked = false;
        if (at_sign != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at_sign);
            auto colon = userinfo.find(':');
            std::string_view user = userinfo.substr(0, colon);
            bool password_ok = true;
            if (colon != std::string_view::npos) {
                std::string_view password = userinfo.substr(colon + 1);
                password_ok = password.empty() || is_userinfo_text(password);
            }
            masked = is_userinfo_text(user) && password_ok;
        }
        out += masked ? "***" + std::string(authority.substr(at_sign)) : std::string(authority);
        out += mask_path_and_query(value.substr(authority_end, url_end - authority_end));
        at = url_end;
    }
}

}  // namespace

std::optional<std::string> describe_mcp_reach(const nlohmann::json& server) {
    if (!server.is_object()) return std::nullopt;
    const std::string id = json_member::text(server, "id").value_or("");
    std::string sentence;
    if (json_member::text(server, "transport").value_or("") == "stdio") {
        sentence = "start the MCP server '" + id + "': " + shell_quote(json_member::text(server, "command").value_or(""));
        if (auto args = server.find("args"); args != server.end() && args->is_array())
            for (const auto& arg : *args)
                if (arg.is_string()) sentence += " " + shell_quote(arg.get<std::string>());
    } else {
        // The sentence may go to the phone: a credential in the address is masked as in the environment.
        sentence = "connect the MCP server '" + id + "' to " + mask_urls(json_member::text(server, "url").value_or(""));
    }

    if (auto env = server.find("envVars"); env != server.end() && env->is_object() && !env->empty()) {
        // nlohmann keeps object members in ascending byte order of their names.
        std::string entries;
        for (const auto& [name, value] : env->items()) {
            if (!entries.empty()) entries += ", ";
            const std::string text = value.is_string() ? value.get<std::string>() : std::string();
            entries += name + "=" + (is_secret_looking(name) ? "(hidden)" : shell_quote(mask_urls(text)));
        }
        sentence += " with " + entries;
    }

    if (auto keys = server.find("secureKeys"); keys != server.end() && keys->is_array()) {
        std::set<std::string> names;
        for (const auto& key : *keys)
            if (key.is_string()) names.insert(key.get<std::string>());
        if (!names.empty()) {
            std::string list;
            for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
            sentence += ", and give it your saved " + list;
        }
    }
    return sentence;
}

}  // namespace qir::mcp_reach
