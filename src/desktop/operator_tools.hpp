#pragma once
// The model's desktop tools: each runs one operator operation and answers the model with a
// short sentence, or the operation's refusal as a failed call.
#include "desktop/operator.hpp"

namespace qir::operator_ {

// The model's desktop tools, installed into the built-in executor at start-up.
void install_tools();

}  // namespace qir::operator_
