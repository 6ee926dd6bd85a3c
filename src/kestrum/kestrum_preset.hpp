#pragma once
// Project presets carried by skill packs. Until presets are built, the reader refuses every
// preset, so a pack carrying one is never installed unchecked.
#include "core/result.hpp"

#include <string_view>

namespace qir::kestrum_preset {

// The preset as the manifest carries it (its compact JSON text); failures begin "kestrum_preset: ".
Result<void> parse_preset(std::string_view preset_json);

}  // namespace qir::kestrum_preset
