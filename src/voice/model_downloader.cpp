#include "voice/model_downloader.hpp"

#include "content_server.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/hosted/http_stream.hpp"
#include "packs/skills.hpp"
#include "packs/skills_cdn.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "shell/ipc.hpp"
#include "shell/resources.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace qir::model_downloader {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::model_downloader";
constexpr std::string_view MODELS_PATH = "/qir-desktop/models";
constexpr std::uint64_t REPORT_EVERY = 1024 * 1024;
constexpr auto CONNECT_LIMIT = std::chrono::seconds(30);
constexpr auto REQUEST_LIMIT = std::chrono::seconds(1800);

// One run at a time: two runs would write the same files.
std::mutex g_runs;

bool has_entry(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    return !ec && it != fs::directory_iterator();
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}
void remove_all_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The bookkeeping of one run, and its events.
struct Run {
    shell::App& app;
    const RunPlace& place;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t count = 0;
    std::uint64_t position = 0;
    const ModelEntry* current = nullptr;

    void emit(std::string_view status, std::uint64_t downloaded, double progress) const {
        nlohmann::ordered_json payload{
            {"model_id", current ? current->id : ""},
            {"model_name", current ? current->name : ""},
            {"downloaded_bytes", downloaded},
            {"total_bytes", total},
            {"overall_progress", progress},
            {"status", status},
            {"current_model", position},
            {"total_models", count},
        };
        app.events().emit_ordered(EVENT, payload);
    }
    double share(std::uint64_t extra) const {
        return total == 0 ? 1.0 : static_cast<double>(done + extra) / static_cast<double>(total);
    }
    void report_download_progress(std::uint64_t received) const { emit("downloading", received, share(received)); }
    void report(std::string_view status) const { emit(status, 0, share(0)); }
};

struct Downloaded {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Streams the body of `url` into `target` (created 0666 before the mask), hashing it on the
// way; a body longer than `cap` bytes is stopped there and fails.
Result<Downloaded> fetch(const Run& run, const std::string& url, const fs::path& target, std::uint64_t cap) {
    Downloaded got;
    util::Sha256 digest;
    int fd = -1;
    std::optional<std::string> local_failure;
    std::uint64_t last_reported = 0;
    auto open_target = [&]() -> bool {
        if (fd >= 0) return true;
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) local_failure = fmt::format("Cannot create {}: {}", target.string(), std::strerror(errno));
        return fd >= 0;
    };
    http_stream::Request request;
    request.url = url;
    request.connect_limit = CONNECT_LIMIT;
    request.total_limit = REQUEST_LIMIT;
    request.idle_limit = std::chrono::seconds(0);
    auto sent = http_stream::get(request, std::stop_token{}, [&](std::string_view chunk) {
        if (!open_target()) return false;
        if (got.bytes + chunk.size() > cap) {
            local_failure = fmt::format("the download is larger than {} bytes, more than this model can be, so it was stopped", cap);
            return false;
        }
        for (std::size_t at = 0; at < chunk.size();) {
            ssize_t n = ::write(fd, chunk.data() + at, chunk.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                local_failure = fmt::format("Write error: {}", std::strerror(errno));
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        digest.add(chunk);
        got.bytes += chunk.size();
        if (got.bytes - last_reported >= REPORT_EVERY) {
            run.report_download_progress(got.bytes);
            last_reported = got.bytes;
        }
        return true;
    });
    auto close_target = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    if (local_failure) {
        close_target();
        return fail(*local_failure);
    }
    if (!sent) {
        close_target();
        if (sent.error().replied) return fail(fmt::format("Stream error: {}", sent.error().message));
        return fail(fmt::format("Request failed: {}", sent.error().message));
    }
    if (sent->status < 200 || sent->status > 299) {
        close_target();
        return fail(fmt::format("HTTP {} for {}", shell::http_exchange::status_text_or_unknown(sent->status), url));
    }
    if (!open_target()) return fail(*local_failure);
    run.report_download_progress(got.bytes);
    if (::close(fd) != 0) {
        fd = -1;
        return fail(fmt::format("Write error: {}", std::strerror(errno)));
    }
    got.sha256 = digest.hex();
    return got;
}

// ---- unpacking -------------------------------------------------------------------------

struct ReadCleanup {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteCleanup {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};

std::string reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// A path that stays inside the folder it is unpacked into: relative, no "..", no empty name.
bool stays_inside(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    fs::path relative(path);
    for (const auto& part : relative)
        if (part == "..") return false;
    return true;
}

// Unpacks the gzip-compressed tar `file` into `into`: regular files and folders only, none
// outside `into`, at most `cap` bytes in all.
Result<void> unpack(const fs::path& file, const fs::path& into, std::uint64_t cap) {
    std::unique_ptr<archive, ReadCleanup> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail(fmt::format("Cannot open archive {}: {}", file.string(), reader_error(reader.get())));
    std::unique_ptr<archive, WriteCleanup> writer(archive_write_disk_new());
    // The paths handed to the writer are absolute (the temporary folder joined with the
    // entry's own path, which is checked to be relative first), so the absolute-path flag
    // cannot be set; the other two guard what the check does not see.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    auto refused = [](const std::string& why) { return fail(fmt::format("Extraction failed: {}", why)); };
    std::uint64_t written = 0;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return refused(reader_error(reader.get()));
        const char* raw = archive_entry_pathname(entry);
        std::string path = raw ? raw : "";
        if (!stays_inside(path)) return refused(fmt::format("the entry \"{}\" would be written outside the model folder", path));
        if (archive_entry_hardlink(entry)) return refused(fmt::format("the entry \"{}\" is a hard link", path));
        auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR)
            return refused(fmt::format("the entry \"{}\" is not a regular file or folder", path));
        std::string destination = (into / path).string();
        archive_entry_set_pathname(entry, destination.c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return refused(reader_error(writer.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            written += size;
            if (written > cap) return refused(fmt::format("the archive unpacks to more than {} bytes", cap));
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return refused(reader_error(writer.get()));
        }
        if (status != ARCHIVE_EOF) return refused(reader_error(reader.get()));
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return refused(reader_error(writer.get()));
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return refused(reader_error(writer.get()));
    return {};
}

Result<void> unpack_into_place(const ModelEntry& entry, const fs::path& file, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(fmt::format("Cannot create dir {}: {}", destination.string(), ec.message()));
    fs::path temporary = destination;
    temporary.replace_extension("_extract_tmp");
    remove_all_quietly(temporary);
    fs::create_directories(temporary, ec);
    if (ec) return fail(fmt::format("Cannot create tmp dir: {}", ec.message()));
    auto unpacked = unpack(file, temporary, entry.size_bytes * UNPACK_CAP_FACTOR);
    if (!unpacked) {
        remove_all_quietly(temporary);
        return unpacked;
    }
    std::vector<fs::directory_entry> inside;
    for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) inside.push_back(*it);
    if (ec) {
        remove_all_quietly(temporary);
        return fail(fmt::format("Cannot read tmp dir: {}", ec.message()));
    }
    fs::path moved = temporary;
    if (inside.size() == 1 && inside.front().is_directory(ec) && !inside.front().is_symlink(ec)) moved = inside.front().path();
    if (util::path_exists(destination)) remove_all_quietly(destination);
    fs::rename(moved, destination, ec);
    remove_all_quietly(temporary);
    if (ec) return fail(fmt::format("Cannot move extracted dir: {}", ec.message()));
    return {};
}

Result<void> install(Run& run, const ModelEntry& entry) {
    const fs::path& models = run.place.models;
    std::string url = fmt::format("{}{}/{}", run.place.base, MODELS_PATH, entry.file);
    log::info(LOG, "[model-dl] Downloading {}/{}: {} from {}", run.position, run.count, entry.name, url);
    run.report_download_progress(0);
    fs::path target = models / entry.file;
    if (entry.archive) remove_quietly(target);

    auto downloaded = fetch(run, url, target, entry.size_bytes * DOWNLOAD_CAP_FACTOR);
    if (!downloaded) {
        std::string message = fmt::format("Failed to download {}: {}", entry.name, downloaded.error());
        log::error(LOG, "[model-dl] {}", message);
        run.report("error");
        remove_quietly(target);
        return fail(message);
    }
    log::info(LOG, "[model-dl] Downloaded {} ({} bytes)", entry.name, downloaded->bytes);

    if (entry.sha256) {
        if (text::ascii_lower(*entry.sha256) != downloaded->sha256) {
            std::string message =
                fmt::format("integrity check failed for {}: expected {}, got {}", target.string(), *entry.sha256, downloaded->sha256);
            remove_quietly(target);
            log::error(LOG, "[model-dl] {}", message);
            return fail(fmt::format("{} rejected: {}", entry.name, message));
        }
        log::info(LOG, "[model-dl] {} passed SHA-256 integrity check", entry.name);
    }

    if (entry.archive) {
        run.report("extracting");
        fs::path destination = model_path(models, entry);
        if (auto placed = unpack_into_place(entry, target, destination); !placed) {
            std::string message = fmt::format("Failed to extract {}: {}", entry.name, placed.error());
            log::error(LOG, "[model-dl] {}", message);
            remove_quietly(target);
            remove_all_quietly(destination);
            run.report("error");
            return fail(message);
        }
        remove_quietly(target);
        log::info(LOG, "[model-dl] Extracted {} to \"{}\"", entry.name, destination.string());
    }

    if (!is_downloaded(models, entry)) {
        std::string message = fmt::format("Verification failed for {} — expected file not found after extraction", entry.name);
        log::error(LOG, "[model-dl] {}", message);
        run.report("error");
        return fail(message);
    }
    return {};
}

std::optional<std::string> build_digest(std::string_view digest) {
    if (digest.empty()) return std::nullopt;
    return std::string(digest);
}

}  // namespace

std::vector<ModelEntry> model_catalog(shell::App& app) {
    std::vector<ModelEntry> rows{
        {"kokoro-tts", "Kokoro TTS", "kokoro-multi-lang-v1_0.tar.gz", "model.onnx", build_digest(build_settings::MODEL_SHA256_KOKORO),
         383'000'000, true},
        {"whisper-stt", "Whisper STT", "whisper.tar.gz", "tokens.txt", build_digest(build_settings::MODEL_SHA256_WHISPER), 153'000'000,
         true},
        {"stt", "STT Models", "stt.tar.gz", "encoder.int8.onnx", build_digest(build_settings::MODEL_SHA256_STT), 42'000'000, true},
        {"speaker-embedding", "Speaker ID", "speaker-embedding.onnx", "speaker-embedding.onnx",
         build_digest(build_settings::MODEL_SHA256_SPEAKER), 25'000'000, false},
    };
    if (auto pinned = app.state().try_get<PinnedDigests>())
        for (ModelEntry& row : rows) {
            auto digest = pinned->by_file.find(row.file);
            row.sha256 = digest == pinned->by_file.end() ? std::nullopt : std::optional<std::string>(digest->second);
        }
    return rows;
}

fs::path models_dir(shell::App& app) { return app.paths().data_dir / "models"; }

fs::path model_path(const fs::path& models, const ModelEntry& entry) {
    if (!entry.archive) return models / entry.file;
    std::string name = entry.file;
    while (name.ends_with(".tar.gz")) name.resize(name.size() - 7);
    return models / name;
}

bool is_downloaded(const fs::path& models, const ModelEntry& entry) {
    fs::path installed = model_path(models, entry);
    if (!entry.archive) return util::path_exists(installed);
    if (entry.check_file.empty()) return has_entry(installed);
    return util::path_exists(installed / entry.check_file);
}

std::optional<std::string> unavailable_reason(const fs::path& models, const ModelEntry& entry) {
    if (entry.sha256) return std::nullopt;
    fs::path place = model_path(models, entry);
    std::string by_hand = !entry.archive               ? fmt::format("Place it by hand at {}.", place.string())
                          : entry.check_file.empty() ? fmt::format("Unpack it by hand into {}.", place.string())
                                                       : fmt::format("Unpack it by hand so that {} exists.", (place / entry.check_file).string());
    return fmt::format("{} is not available in this build: no SHA-256 digest is pinned for {}. {}", entry.name, entry.file, by_hand);
}

bool is_model_ready(const std::optional<fs::path>& resources, const fs::path& models, const ModelEntry& entry) {
    if (resources) {
        fs::path shipped = model_path(*resources / "models", entry);
        bool found = !entry.archive ? util::path_exists(shipped) : entry.check_file.empty() ? has_entry(shipped) : util::path_exists(shipped / entry.check_file);
        if (found) return true;
    }
    return is_downloaded(models, entry);
}

Result<void> download_catalog(shell::App& app, const std::vector<ModelEntry>& catalog, const RunPlace& place) {
    std::unique_lock running(g_runs, std::try_to_lock);
    if (!running.owns_lock()) return fail(RUN_IN_PROGRESS);
    std::vector<const ModelEntry*> kept;
    for (const ModelEntry& entry : catalog)
        if (!is_model_ready(place.resources, place.models, entry)) kept.push_back(&entry);
    Run run{app, place};
    if (kept.empty()) {
        run.emit("complete", 0, 1.0);
        return {};
    }
    // A model is never fetched unchecked: the build must pin what it may install.
    for (const ModelEntry* entry : kept)
        if (auto reason = unavailable_reason(place.models, *entry)) return fail(*reason);
    std::error_code ec;
    fs::create_directories(place.models, ec);
    if (ec) return fail(fmt::format("Failed to create models dir: {}", ec.message()));
    run.count = kept.size();
    for (const ModelEntry* entry : kept) run.total += entry->size_bytes;
    for (const ModelEntry* entry : kept) {
        ++run.position;
        run.current = entry;
        TRY_VOID(install(run, *entry));
        run.done += entry->size_bytes;
    }
    run.current = nullptr;
    run.emit("complete", run.total, 1.0);
    log::info(LOG, "[model-dl] All models downloaded and verified");
    return {};
}

Result<nlohmann::json> get_models_dir(shell::App& app, const shell::Args&) { return unicode::lossy_utf8(models_dir(app).string()); }

Result<nlohmann::ordered_json> check_models_status(shell::App& app, const shell::Args&) {
    auto resources = shell::resource_dir();
    fs::path models = models_dir(app);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const ModelEntry& entry : model_catalog(app)) {
        bool ready = is_model_ready(resources, models, entry);
        nlohmann::ordered_json row{{"id", entry.id}, {"name", entry.name}, {"ready", ready}, {"size_bytes", entry.size_bytes}};
        if (auto reason = unavailable_reason(models, entry); reason && !ready) row["unavailable"] = unicode::lossy_utf8(*reason);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<nlohmann::json> download_models(shell::App& app, const shell::Args&) {
    RunPlace place{shell::resource_dir(), models_dir(app), skills::content_server_base(app)};
    TRY_VOID(model_downloader::download_catalog(app, model_catalog(app), place));
    return nullptr;
}

}  // namespace qir::model_downloader
