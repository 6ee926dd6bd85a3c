#pragma once
// The built-in tools with which a model builds skill packs (create a pack, add context files,
// procedures and trigger commands, pin a pack) and reads them (search the pack index, one
// pack in full), run by the engines' tool executor through the
// operations of pack authoring.

namespace qir::pack_tools {

// Installs their handlers in the built-in tool executor; the start-up calls it once.
void install();

}  // namespace qir::pack_tools
