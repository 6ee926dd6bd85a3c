#pragma once
// Launching and closing applications, opening web addresses, and the stricter check of
// addresses that come from a model: nothing local, private or carrying data out.
#include "desktop/operator.hpp"

namespace qir::operator_ {

// check_open_url, then the refusals for addresses that come from a model: local and private
// hosts (also by resolution), over-long addresses and queries, long encoded values.
Result<std::string> check_url_for_model(shell::App& app, std::string_view address);

Result<void> launch_app(shell::App& app, std::string_view name);
// The success text ("Closed '{}'." or the not-running text), or a refusal or failure.
Result<std::string> close_app(std::string_view name);
Result<void> open_url(std::string_view address);

// "data:image/png;base64,…" of a capture of the screen; no halt or rate check.
Result<std::string> screenshot_data_url();

}  // namespace qir::operator_
