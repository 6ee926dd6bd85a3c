#pragma once
// What every preview and write into a user's repository shares: the line diff a preview shows,
// and the one writer that replaces a repository file.
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::repo {

// One display line of a preview: kind "context", "add", "remove" or "skip" (a note standing
// for lines not shown).
struct DiffLine {
    std::string_view kind;
    std::string text;
    bool operator==(const DiffLine&) const = default;
};

// More common-subsequence cells than this and the middle is shown as removed, then added.
inline constexpr std::size_t DIFF_CELL_LIMIT = 4'000'000;
// Display lines before the cut line.
inline constexpr std::size_t DIFF_LINE_LIMIT = 3'000;

// The lines of `old_text` and `new_text` compared (CR LF reads as LF), unchanged runs away
// from a change folded into one note, and the whole cut after DIFF_LINE_LIMIT lines. An
// absent file is the empty old text. For reading only: what is approved is the fingerprint.
std::vector<DiffLine> render_diff(std::string_view old_text, std::string_view new_text);

// What the target must hold just before it is replaced: the SHA-256 (lower-case hex) of the
// bytes the user approved, or, without one, no file at all.
struct WriteExpectation {
    std::optional<std::string> sha256;
};

// Writes `content` to `relative` ("/" between segments) below `repository`: never through a
// link at any level (the folders are held open from the repository down, so a folder swapped
// for a link meanwhile changes nothing), missing folders created one at a time, the content
// in a sibling temporary file that replaces the target at the end, after the expectation (if
// any) is checked again. An existing target keeps its permission bits; a new file is 0644.
// A failure leaves the target as it was and no temporary file behind.
Result<void> write_file(const std::filesystem::path& repository, std::string_view relative, std::string_view content,
                        const std::optional<WriteExpectation>& expected);
// The same for content too large to hold in memory (a gate's log): `write_content` writes it
// into the temporary file's descriptor and answers false, with errno set, when a write failed.
Result<void> write_streamed_file(const std::filesystem::path& repository, std::string_view relative,
                                 const std::function<bool(int descriptor)>& write_content, const std::optional<WriteExpectation>& expected);

}  // namespace qir::kestrum::repo
