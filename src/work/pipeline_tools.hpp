#pragma once
// The engines' eight pipeline tools, handed to the built-in tool executor: the read-only ones
// answer on the blocking pool, a gated one becomes a `kestrum` job in the task list.

namespace qir::pipeline_tools {

// Installs the tool handlers and the job-status reader of `kestrum_status`.
void install();

}  // namespace qir::pipeline_tools
