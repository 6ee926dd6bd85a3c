#include "kestrum/kestrum_preset.hpp"

namespace qir::kestrum_preset {

Result<void> parse_preset(std::string_view) { return fail("kestrum_preset: project presets are not available yet."); }

}  // namespace qir::kestrum_preset
