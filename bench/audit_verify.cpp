// Audit-chain verification against its floor, on a real SQLCipher file with a cold page
// cache: the walk (audit::ChainWalk, as verify_audit_log runs it) beside one plain SELECT of
// the same rows through the same kind of connection plus SHA-256 (OpenSSL) over the bytes
// the walk hashes. Also times the appends that build the file.
//
// Usage: qir_audit_bench [rows] (default 200000). The file lives in a temporary folder;
// the page cache is dropped for it (posix_fadvise) before each timed pass.
#include "storage/audit.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string KEY = "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'";

void die(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    std::exit(1);
}

sqlite3* open_keyed(const fs::path& path) {
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) die("open failed");
    if (sqlite3_key(conn, KEY.data(), static_cast<int>(KEY.size())) != SQLITE_OK) die("key failed");
    // The key derivation happens on the first page read: done here, outside the timed passes.
    if (sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master; PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(conn));
    return conn;
}

void drop_cache(const fs::path& folder) {
    ::sync();
    for (const auto& entry : fs::directory_iterator(folder)) {
        int fd = ::open(entry.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 200000;
    fs::path folder = fs::temp_directory_path() / fmt::format("qir-audit-bench-{}", ::getpid());
    fs::create_directories(folder);
    fs::path file = folder / "qir.db";

    // Rows like the application's: short kinds and targets, details of varied length.
    {
        sqlite3* conn = open_keyed(file);
        sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
        auto start = Clock::now();
        for (long i = 0; i < rows; ++i) {
            std::string detail(static_cast<std::size_t>(20 + (i * 37) % 180), static_cast<char>('a' + i % 26));
            if (!qir::audit::append_row(conn, "tool_call", fmt::format("tool-{}", i % 97), detail, i % 5 ? "success" : "denied"))
                die("append failed");
        }
        double append_ms = ms_since(start);
        sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
        fmt::print("appends: {} rows in {:.0f} ms ({:.1f} us a row, one transaction)\n", rows, append_ms, append_ms * 1000 / rows);
        sqlite3_close_v2(conn);
    }

    // The walk, as the command runs it: batches, hashing from SQLite's buffers.
    double walk_ms = 0;
    {
        sqlite3* conn = open_keyed(file);
        drop_cache(folder);
        auto start = Clock::now();
        qir::audit::ChainWalk walk;
        for (;;) {
            auto more = walk.step(conn, qir::audit::VERIFY_BATCH_ROWS);
            if (!more) die(more.error());
            if (!*more) break;
        }
        walk_ms = ms_since(start);
        if (walk.broken() || walk.rows_walked() != rows) die("the walk did not verify every row");
        sqlite3_close_v2(conn);
    }

    // The floor, part one: one plain SELECT of the same rows, every value read.
    double select_ms = 0;
    std::vector<std::string> hashed;  // the bytes the walk hashes, row by row (outside the timing)
    hashed.reserve(static_cast<std::size_t>(rows));
    std::size_t bytes = 0;
    {
        sqlite3* conn = open_keyed(file);
        drop_cache(folder);
        auto start = Clock::now();
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(conn, "SELECT id, ts, action_type, target, detail, outcome, hash FROM audit_log ORDER BY id ASC", -1,
                           &select, nullptr);
        std::size_t seen = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            for (int c = 1; c <= 6; ++c) {
                sqlite3_column_text(select, c);
                seen += static_cast<std::size_t>(sqlite3_column_bytes(select, c));
            }
        }
        select_ms = ms_since(start);
        sqlite3_reset(select);
        std::string prev;
        while (sqlite3_step(select) == SQLITE_ROW) {
            std::string joined = prev;
            for (int c = 1; c <= 5; ++c) {
                joined += '|';
                joined.append(reinterpret_cast<const char*>(sqlite3_column_text(select, c)), sqlite3_column_bytes(select, c));
            }
            bytes += joined.size();
            hashed.push_back(std::move(joined));
            prev.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 6)), sqlite3_column_bytes(select, 6));
        }
        sqlite3_finalize(select);
        sqlite3_close_v2(conn);
        if (seen == 0) die("nothing read");
    }

    // The floor, part two: SHA-256 over the same bytes, one digest a row.
    double sha_ms = 0;
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char digest[32];
        unsigned int size = 0;
        auto start = Clock::now();
        for (const std::string& row : hashed) {
            EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
            EVP_DigestUpdate(ctx, row.data(), row.size());
            EVP_DigestFinal_ex(ctx, digest, &size);
        }
        sha_ms = ms_since(start);
        EVP_MD_CTX_free(ctx);
    }

    double floor_ms = select_ms + sha_ms;
    fmt::print("rows: {}, hashed bytes: {} ({:.1f} MB, {:.0f} bytes a row)\n", rows, bytes, bytes / 1e6, double(bytes) / rows);
    fmt::print("verify (stream walk, cold cache):  {:8.1f} ms  {:6.1f} MB/s\n", walk_ms, bytes / 1e3 / walk_ms);
    fmt::print("floor: plain SELECT (cold cache):  {:8.1f} ms\n", select_ms);
    fmt::print("floor: SHA-256 over the same bytes: {:7.1f} ms  {:6.1f} MB/s\n", sha_ms, bytes / 1e3 / sha_ms);
    fmt::print("verify / (SELECT + SHA-256): {:.2f}\n", walk_ms / floor_ms);
    fmt::print("verify / SHA-256 alone:      {:.2f}\n", walk_ms / sha_ms);
    fs::remove_all(folder);
    return 0;
}
