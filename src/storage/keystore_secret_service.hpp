#pragma once
// The vault's backend on the Secret Service (gnome-keyring, KeePassXC, ...) through libsecret.
// The libsecret and GLib headers stay in this file.
#include "storage/vault_backend.hpp"

#include <chrono>
#include <memory>

namespace qir::keystore {

// The Secret Service (libsecret) backend. Each of its operations waits at most the answer
// limit (an unlock prompt included) and then fails with KEYRING_SILENT; after that every
// operation fails at once until clear_read_failure asks the keyring again.
std::unique_ptr<VaultBackend> keychain_backend();
// Long enough for a person to type the keyring's password into its prompt.
inline constexpr std::chrono::seconds KEYRING_ANSWER_LIMIT{30};
inline constexpr const char* KEYRING_SILENT = "the system keyring did not answer";
// The process is quitting: every keyring wait ends now and no new one begins.
void stop_keyring_waits();
// Forgets that the keyring went unanswered (clear_read_failure calls it).
void ask_silent_keyring_again();

}  // namespace qir::keystore
