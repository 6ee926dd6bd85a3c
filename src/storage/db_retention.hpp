#pragma once
// Retention of the open database: old rows, free pages and the text-to-speech cache.
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>

struct sqlite3;

namespace qir::shell {
class App;
}

namespace qir::db {

inline constexpr std::size_t TTS_CACHE_MAX_FILES = 50;
// Trims old rows, returns free pages and caps "tts-cache"; only a listing failure of that
// folder is reported. The caller holds the connection.
Result<void> run_retention(sqlite3* conn, const std::filesystem::path& data_dir);

// The start-up's trim of the rows that retention leaves alone: activity samples older than 30
// days, monitor history and interaction log older than 90 days (by SQLite's clock). Nothing
// happens before the database is registered.
void trim_history_rows(shell::App& app);

}  // namespace qir::db
