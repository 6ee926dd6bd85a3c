#pragma once
// The ordinary settings write. It lives beside the protected-settings guard rather than in
// the settings store, which stays below the guard and never calls up into it.
#include "core/result.hpp"

#include <string>

namespace qir::shell {
class App;
}

namespace qir::settings {

// Protected keys pass the guard first; every other key is written as given.
Result<void> set_string(shell::App& app, const std::string& key, const std::string& value);

}  // namespace qir::settings
