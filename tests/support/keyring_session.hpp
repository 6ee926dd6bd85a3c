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
    // Silent: a stand-in owns the keyring's name on the bus and answers no call, as a hung
    // daemon or an unanswered unlock prompt; start_answering() puts the real keyring there.
    enum class Keyring { Answering, Silent };
    // `home` holds the keyring files (its XDG data folder) and the bus socket.
    explicit KeyringSession(const std::filesystem::path& home, Keyring keyring = Keyring::Answering);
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
    // Ends the silent stand-in and starts the real keyring on the same bus; false (and
    // failure() says why) when it does not come up.
    bool start_answering();

private:
    std::filesystem::path m_home;
    std::string m_address;
    std::string m_failure;
    bool start_keyring();
    bool start_silent();

    std::map<std::string, std::string> m_base;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
    pid_t m_silent = -1;
    int m_silent_input = -1;  // closing it ends the stand-in
};

}  // namespace qir::test
