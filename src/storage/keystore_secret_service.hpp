#pragma once
// The vault's backend on the Secret Service (gnome-keyring, KeePassXC, ...) through libsecret.
// The libsecret and GLib headers stay in this file.
#include "storage/vault_backend.hpp"

#include <memory>

namespace qir::keystore {

// The Secret Service (libsecret) backend.
std::unique_ptr<VaultBackend> keychain_backend();

}  // namespace qir::keystore
