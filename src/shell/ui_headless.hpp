#pragma once
#include "shell/ui.hpp"

namespace qir::shell {

std::unique_ptr<Ui> make_headless_ui();

}  // namespace qir::shell
