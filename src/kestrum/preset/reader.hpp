#pragma once
// Reading a preset record from a pack manifest, and the presets of the installed packs.
#include "core/result.hpp"
#include "kestrum/preset/preset.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qir::kestrum::preset {

// The preset member of a pack manifest (its JSON text as written), read strictly (object or
// positional form; undeclared, repeated and mistyped members refused) and validated. Every
// failure begins "kestrum_preset: ".
Result<KestrumPreset> parse_preset(std::string_view preset_json);

struct PackPreset {
    std::string pack_name;
    KestrumPreset preset;
};
// The preset of the installed pack `pack_id` below the skill-pack folder `packs_root`.
Result<PackPreset> load_pack_preset(const std::filesystem::path& packs_root, std::string_view pack_id);
// Every byte an ASCII letter, digit, '-' or '_' (callers also require 1-64 bytes).
bool is_pack_id(std::string_view id);

inline constexpr std::size_t MANIFEST_LIMIT = 8388608;

// The skill-pack manifest reader, installed at start-up (the packs sit beside this module and
// use its preset check): a whole manifest text to the pack's name and its preset member's
// JSON text, or the reader's refusal.
struct ManifestPreset {
    std::string name;
    std::optional<std::string> preset;
};
void set_manifest_reader(std::function<Result<ManifestPreset>(std::string_view)> reader);

}  // namespace qir::kestrum::preset
