#pragma once
// Installed skill packs as text for a model: the skill-pack section of the chat system prompt
// (the packs chosen for a turn, within one fixed budget) and one pack in full for the pack
// details tool. Pure reads of the pack folders, the server settings and the active site:
// nothing is cached or written, and a piece that cannot be read is only left out.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::skills {
struct Procedure;
}

namespace qir::pack_context {

// Why a pack was asked for; lower values come first and weigh more.
enum class PackLoadMode : std::uint8_t { Pinned = 0, Triggered = 1, TriggeredAlwaysLoaded = 2, AlwaysLoaded = 3, SearchHit = 4 };

struct PackRequest {
    std::string pack_id;
    PackLoadMode mode = PackLoadMode::Pinned;
};

struct PackSection {
    std::string text;  // starts with its own line breaks and heading
    std::string label;  // as the left-out notes name it
    bool cuttable = true;  // false only for context files, which must keep their fence whole
};

struct RenderedPack {
    std::string id;
    std::string name;
    std::vector<PackSection> sections;  // the header first
    std::vector<PackSection> compact;  // exactly one, "compact view"
    PackLoadMode mode = PackLoadMode::Pinned;
};

inline constexpr std::size_t BLOCK_BUDGET = 8000;
inline constexpr std::size_t LATER_FULL_RESERVE_CAP = 4000;
inline constexpr std::size_t COMPACT_RESERVE_CAP = 2000;
inline constexpr std::size_t CONTEXT_FILE_CHARS = 24000;
inline constexpr std::size_t NOTE_LIST_BYTES = 160;
inline constexpr std::size_t SUMMARY_CHARS = 160;
inline constexpr std::size_t MIN_CUT_BYTES = 200;
inline constexpr std::string_view COMPACT_NOTE =
    "\n_Packs marked (compact) are shortened because another pack needed the room this turn. A pack loads in full when the "
    "user says one of its trigger phrases; `qir_get_pack_details` with its pack_id returns it where that tool is available._\n";

// The skill-pack section for the requested packs within BLOCK_BUDGET bytes; empty when
// nothing is shown.
std::string loaded_packs_block(shell::App& app, const std::vector<PackRequest>& requests);
// One pack in full within `budget` bytes; empty for an invalid id, a pack that does not
// render or a header that does not fit.
std::string pack_details(shell::App& app, std::string_view pack_id, std::size_t budget);

// ---- the steps, open to tests ----

// The enabled server ids of "qir_settings"; a site's WordPress server counts (as itself and
// as "wordpress-site") only while its site is the active one.
std::set<std::string> enabled_server_ids(shell::App& app);
// Ordered by mode (stable); ids the id rule rejects or changes and repeats are dropped.
std::vector<PackRequest> normalize_pack_list(std::vector<PackRequest> requests);
std::optional<RenderedPack> render_pack(const std::filesystem::path& folder, std::string_view id, PackLoadMode mode,
                                        const std::set<std::string>& enabled);
// Appends the sections that fit to `out` (whose length counts against `budget`).
void fit_sections(std::string& out, const RenderedPack& pack, const std::vector<PackSection>& sections, std::size_t budget, bool details);
std::size_t note_length(const RenderedPack& pack, const std::vector<std::string>& labels, bool details);
std::string left_out_note(const RenderedPack& pack, const std::vector<std::string>& labels, bool details);
// The text before the last line break within `limit` bytes (never cutting a character); the
// text up to that point when it holds no line break.
std::string_view cut_at_line(std::string_view text, std::size_t limit);
// Regular files (links followed), only those with extension `ext` when given, in byte order
// of their names; a folder that cannot be read gives none.
std::vector<std::filesystem::path> list_files(const std::filesystem::path& folder, std::optional<std::string_view> ext);
std::optional<skills::Procedure> read_procedure(const std::filesystem::path& file);
// The compact views' lengths of the always-loaded packs.
std::size_t compact_total(const std::vector<RenderedPack>& packs);

}  // namespace qir::pack_context
