#include "storage/vault_backend.hpp"

#include "core/json_depth.hpp"
#include "core/unicode.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

namespace qir::keystore {
namespace {

constexpr const char* UNREADABLE_JSON = "Keychain vault is unreadable JSON: {}";

// The JSON string form of `text` appended to `out`, escaped as the JSON library escapes it.
// False when the text is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
            ++i;
            continue;
        }
        auto decoded = unicode::decode_at(text, i);
        if (!decoded.cp) return false;
        out.append(text.substr(i, decoded.length));
        i += decoded.length;
    }
    out.push_back('"');
    return true;
}

// An upper bound of the serialised size, so the text never reallocates and leaves copies behind.
std::size_t json_size_bound(const VaultMap& map) {
    std::size_t size = 2;
    for (const auto& [name, value] : map) size += 6 * (name.size() + value.expose().size()) + 6;
    return size;
}

// nlohmann's parse errors end in "; last read: '<input>'", which would put secrets into
// notices and logs; only the position and the kind of error are kept.
std::string parse_error_text(const nlohmann::json::parse_error& error) {
    std::string text = error.what();
    if (auto at = text.find("; last read: "); at != std::string::npos) text.erase(at);
    return json_depth::reader_text(text);
}

}  // namespace

void wipe(std::string& text) {
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

SecretText::SecretText(std::string value) : m_value(std::move(value)) { wipe(value); }

SecretText::SecretText(SecretText&& other) noexcept : m_value(std::move(other.m_value)) {
    // A short value is copied out of the other's inline buffer, not moved.
    wipe(other.m_value);
}

SecretText& SecretText::operator=(SecretText other) noexcept {
    m_value.swap(other.m_value);
    return *this;  // the replaced value leaves with `other`, which wipes it
}

SecretText::~SecretText() { wipe(m_value); }

Result<VaultMap> parse_vault_json(std::string& text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        wipe(text);
        return fail(fmt::format(UNREADABLE_JSON, parse_error_text(e)));
    } catch (const nlohmann::json::exception& e) {
        // A number too large for a double; its message would quote the text around it.
        wipe(text);
        return fail(fmt::format(UNREADABLE_JSON, fmt::format("a value is out of range (error {})", e.id)));
    }
    wipe(text);

    auto clean = [&parsed] {
        if (!parsed.is_object()) return;
        for (auto& [name, value] : parsed.items())
            if (value.is_string()) wipe(value.get_ref<std::string&>());
    };
    if (!parsed.is_object()) return fail(fmt::format(UNREADABLE_JSON, "the vault is not a JSON object"));
    VaultMap map;
    for (auto& [name, value] : parsed.items()) {
        if (!value.is_string()) {
            auto message = fmt::format(UNREADABLE_JSON, fmt::format("the value of '{}' is not a string", name));
            clean();
            return fail(message);
        }
        map.insert_or_assign(name, SecretText(std::move(value.get_ref<std::string&>())));
    }
    clean();
    return map;
}

Result<std::string> vault_json(const VaultMap& map) {
    std::string out;
    out.reserve(json_size_bound(map));
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : map) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json_string(out, name) || (out.push_back(':'), !append_json_string(out, value.expose()))) {
            wipe(out);
            return fail(fmt::format("the secret '{}' is not valid UTF-8 text", name));
        }
    }
    out.push_back('}');
    return out;
}

}  // namespace qir::keystore
