#pragma once
// The built-in tools over the conversation's context, run by the engines' tool executor: the
// memory facts (remember, recall) and the conversation's plan (create, update a step, read).

namespace qir::context_tools {

// Installs their handlers in the built-in tool executor; the start-up calls it once.
void install();

}  // namespace qir::context_tools
