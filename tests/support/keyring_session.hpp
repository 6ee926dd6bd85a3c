#pragma once
// A private secret store for a test: its own D-Bus session bus with an unlocked gnome-keyring
// on it, both children of the test process and ended with this object. A program given
// `bus_address()` as DBUS_SESSION_BUS_ADDRESS keeps its vault there, as on a desktop.
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>

namespace qir::test {

class KeyringSession {
public:
    // `home` holds the keyring files (its XDG data folder) and the bus socket.
    explicit KeyringSession(const std::filesystem::path& home);
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Empty when the keyring answers on the bus; otherwise what went wrong.
    const std::string& failure() const { return m_failure; }
    const std::string& bus_address() const { return m_address; }
    // The environment a client of this keyring needs.
    std::map<std::string, std::string> client_env() const;
    // Stores `item` (the vault's JSON text) as the application's vault; an empty text when
    // secret-tool stored it, else what it printed.
    std::string store_vault(const std::string& item) const;

private:
    std::filesystem::path m_home;
    std::string m_address;
    std::string m_failure;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
};

}  // namespace qir::test
