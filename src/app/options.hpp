#pragma once
// The command line of the application.
#include "core/result.hpp"
#include "storage/keystore.hpp"

#include <optional>
#include <span>

namespace qir::app {

struct Options {
    bool headless = false;
    int port = 0;
    // Where the vault is kept; none: as the setting says (the keyring by default).
    std::optional<keystore::PasswordStore> password_store;
};

// Parses "--headless", "--port N" and "--password-store=<basic|secret-service>"; fails on
// anything else. The options are registered as a state object for the start-up step.
Result<Options> parse_options(std::span<char*> args);

}  // namespace qir::app
