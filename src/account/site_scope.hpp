#pragma once
// The site the user chose to work on in the application: one process-wide slot, set when the
// user switches site.
#include <optional>
#include <string>

namespace qir::site_scope {

std::optional<std::string> active_site();
void set_active_site(std::optional<std::string> domain);

}  // namespace qir::site_scope
