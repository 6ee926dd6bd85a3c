#pragma once
// What the vault and its backends share: the secret store's item, secret texts that are
// wiped when they go, the backend interface and the one stored form (a compact JSON object
// whose members are all strings). Kept below the vault (storage/keystore.hpp), which chooses
// among the backends.
#include "core/result.hpp"

#include <map>
#include <optional>
#include <string>

namespace qir::keystore {

inline constexpr const char* SERVICE = "qir-desktop";
inline constexpr const char* VAULT_ACCOUNT = "vault";

// Overwrites the whole buffer of a text with zeros (also the bytes past its end that an
// earlier, longer value may have left behind) and empties it.
void wipe(std::string& text);

// A secret value whose bytes are overwritten with zeros when it is replaced or dropped.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string value);
    SecretText(const SecretText& other) : m_value(other.m_value) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText other) noexcept;
    ~SecretText();
    const std::string& expose() const { return m_value; }
    bool operator==(const SecretText& other) const { return m_value == other.m_value; }

private:
    std::string m_value;
};

using VaultMap = std::map<std::string, SecretText>;

// The storage behind the vault. An absent item reads as an empty map.
class VaultBackend {
public:
    virtual ~VaultBackend() = default;
    virtual Result<VaultMap> read() = 0;
    virtual Result<void> write(const VaultMap& map) = 0;
    // The older per-secret items (service "qir-desktop", account = the secret's name) that
    // migration reads and deletes. A missing item reads as nothing.
    virtual Result<std::optional<std::string>> read_legacy_item(const std::string& account) = 0;
    virtual Result<void> delete_legacy_item(const std::string& account) = 0;
};

// The stored form shared by every backend: one compact JSON object whose members are all strings.
// Parse failures never quote the text, since it is made of secrets.
Result<VaultMap> parse_vault_json(std::string& text);
// Fails only for a value that is not valid UTF-8 (JSON cannot carry it).
Result<std::string> vault_json(const VaultMap& map);

}  // namespace qir::keystore
