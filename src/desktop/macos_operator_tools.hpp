#pragma once
// The model's accessibility and window tools: each runs one operation and gives the model
// its text, or its failure as a failed call.
#include "desktop/macos_operator.hpp"

namespace qir::macos_operator {

// The model's accessibility and window tools, installed into the built-in executor at start-up.
void install_tools();

}  // namespace qir::macos_operator
