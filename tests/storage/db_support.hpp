#pragma once
// What the database tests share: a data folder, an in-memory vault, a manual clock, and
// small probes that look at database files from outside the module's opening logic.
#include "shell/notices.hpp"
#include "rt/runtime.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/memory_vault.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qir::test {

// 2026-12-12T18:31:00.250Z, a reading with a fraction of a second.
inline rt::WallTime fixed_now() {
    using namespace std::chrono;
    return rt::WallTime{} + seconds(1797100260) + milliseconds(250);
}

class DbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        notices::take_all();
        vault = install_memory_vault();
        clock = std::make_shared<rt::ManualClock>(fixed_now());
        rt::set_clock(clock);
        db::set_temporary_reason(std::nullopt);
        data = dir.path() / "data";
        std::filesystem::create_directories(data);
        db_path = data / "qir_cache.db";
    }
    void TearDown() override {
        rt::set_clock(nullptr);
        db::set_temporary_reason(std::nullopt);
        install_memory_vault();
        notices::take_all();
    }

    // The vault entry "db.encryption_key" as the store holds it.
    std::optional<std::string> vault_key() {
        auto text = vault->item_text();
        if (!text) return std::nullopt;
        auto item = nlohmann::json::parse(*text);
        if (!item.contains("db.encryption_key")) return std::nullopt;
        return item["db.encryption_key"].get<std::string>();
    }
    void set_vault_key(const std::string& key) {
        std::lock_guard guard(vault->lock);
        vault->item = nlohmann::json{{"db.encryption_key", key}}.dump();
    }
    void fail_vault_reads(std::optional<std::string> error) {
        std::lock_guard guard(vault->lock);
        vault->read_error = std::move(error);
    }
    void fail_vault_writes(std::optional<std::string> error) {
        std::lock_guard guard(vault->lock);
        vault->write_error = std::move(error);
    }

    std::vector<std::string> notice_texts() {
        std::vector<std::string> texts;
        for (auto& notice : notices::take_all()) texts.push_back(notice.message);
        return texts;
    }

    TempDir dir;
    std::filesystem::path data;
    std::filesystem::path db_path;
    std::shared_ptr<MemoryVaultState> vault;
    std::shared_ptr<rt::ManualClock> clock;
};

// Opens a file with a key through plain SQLCipher calls; nothing when the key does not open it.
inline sqlite3* raw_open(const std::filesystem::path& path, const std::string& key) {
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return nullptr;
    }
    if (!key.empty()) {
        sqlite3_key(conn, key.data(), static_cast<int>(key.size()));
        sqlite3_exec(conn, "PRAGMA cipher_log_level = NONE;", nullptr, nullptr, nullptr);  // wrong keys are expected here
    }
    if (sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return nullptr;
    }
    return conn;
}

inline bool opens_with(const std::filesystem::path& path, const std::string& key) {
    sqlite3* conn = raw_open(path, key);
    sqlite3_close(conn);
    return conn != nullptr;
}

// For tests that hold the file on purpose: the same "in use" answer after half a second of
// SQLite's wait instead of five.
struct ShortBusyWait {
    ShortBusyWait() { db::set_busy_timeout(std::chrono::milliseconds(500)); }
    ~ShortBusyWait() { db::set_busy_timeout(std::chrono::milliseconds(db::BUSY_TIMEOUT_MS)); }
    ShortBusyWait(const ShortBusyWait&) = delete;
    ShortBusyWait& operator=(const ShortBusyWait&) = delete;
};

// A database file keyed with `key` that holds one recognisable row in sync_meta.
inline void make_db_file(const std::filesystem::path& path, const std::string& key, const std::string& marker) {
    auto conn = db::open_encrypted(path, key);
    ASSERT_TRUE(conn) << conn.error().message;
    run_sql(conn->get(), "INSERT INTO sync_meta (key, value) VALUES ('marker', '" + marker + "')");
}

inline std::optional<std::string> marker(sqlite3* conn) { return query_text(conn, "SELECT value FROM sync_meta WHERE key = 'marker'"); }

inline std::optional<std::string> marker_in(const std::filesystem::path& path, const std::string& key) {
    sqlite3* conn = raw_open(path, key);
    if (!conn) return std::nullopt;
    auto value = marker(conn);
    sqlite3_close(conn);
    return value;
}

}  // namespace qir::test
