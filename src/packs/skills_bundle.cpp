#include "packs/skills_bundle.hpp"

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "shell/app.hpp"
#include "shell/private_temp.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::skills";

constexpr const char* ENCRYPTED = "Password required to decrypt file";
constexpr const char* UNSUPPORTED_METHOD = "Compression method not supported";
constexpr const char* BAD_CHECKSUM = "Invalid checksum";

constexpr std::size_t COPY_BUFFER = 8192;

// libarchive's code for "unrecognized or invalid format" on this platform (its private
// ARCHIVE_ERRNO_FILE_FORMAT): what it reports, with ARCHIVE_FAILED, for an entry whose
// compression method it cannot decode.
constexpr int ARCHIVE_FORMAT_ERRNO = EILSEQ;

std::string os_error() { return std::strerror(errno); }

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

std::string entry_failure(std::string_view reason) { return fmt::format("Failed to read zip entry: {}", reason); }

// The stored name as a path below the extraction folder, or nothing when it is not safe: an
// absolute name, a ".." that climbs above the top, or a name that names no file. "."
// components are dropped; ".." inside the name takes back the component before it.
std::optional<fs::path> safe_relative_path(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (parts.empty()) return std::nullopt;
    fs::path out;
    for (auto part : parts) out /= std::string(part);
    return out;
}

// The private folder of one import, removed with everything in it when the import ends.
class BundleFolder {
public:
    static Result<BundleFolder> make(const fs::path& data_dir) {
        auto base = shell::private_temp_dir(data_dir);
        if (!base) return fail(fmt::format("Failed to create temp dir: {}", base.error()));
        fs::path folder = *base / fmt::format("qir-bundle-{}", util::uuid_v4());
        if (::mkdir(folder.c_str(), 0700) != 0) return fail(fmt::format("Failed to create temp dir: {}", os_error()));
        return BundleFolder(std::move(folder));
    }
    BundleFolder(BundleFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    BundleFolder(const BundleFolder&) = delete;
    BundleFolder& operator=(const BundleFolder&) = delete;
    BundleFolder& operator=(BundleFolder&&) = delete;
    ~BundleFolder() {
        if (m_path.empty()) return;
        std::error_code ec;
        fs::remove_all(m_path, ec);
        if (ec) log::warn(LOG, "could not remove the bundle folder {}: {}", qir::text::debug_quoted(m_path.native()), ec.message());
    }
    const fs::path& path() const { return m_path; }

private:
    explicit BundleFolder(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// Running totals of what an import has extracted, against the bundle limits.
struct Extracted {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
};

// Copies the current entry's bytes into `target`, counting them against the limits as they
// come. The reader's failures keep the three texts callers know: an unsupported method
// fails at the first read, a checksum (or size) mismatch is reported when the end is read.
Result<void> extract_entry(archive* a, const fs::path& target, Extracted& extracted) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);  // a failure shows when the file is made
    fd::Fd file{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return fail(fmt::format("Failed to create file: {}", os_error()));

    std::uint64_t entry_bytes = 0;
    char buffer[COPY_BUFFER];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n == 0) return {};
        if (n == ARCHIVE_WARN) return fail(entry_failure(BAD_CHECKSUM));
        if (n < 0) {
            if (n == ARCHIVE_FAILED && archive_errno(a) == ARCHIVE_FORMAT_ERRNO) return fail(entry_failure(UNSUPPORTED_METHOD));
            return fail(entry_failure(archive_text(a)));
        }
        entry_bytes += static_cast<std::uint64_t>(n);
        extracted.bytes += static_cast<std::uint64_t>(n);
        if (entry_bytes > BUNDLE_MAX_ENTRY_BYTES)
            return fail(entry_failure(fmt::format("an entry is larger than {} bytes", BUNDLE_MAX_ENTRY_BYTES)));
        if (extracted.bytes > BUNDLE_MAX_TOTAL_BYTES)
            return fail(entry_failure(fmt::format("the bundle holds more than {} bytes", BUNDLE_MAX_TOTAL_BYTES)));
        if (!fd::write_all(file.fd, std::string_view(buffer, static_cast<std::size_t>(n))))
            return fail(fmt::format("Failed to extract file: {}", os_error()));
    }
}

// Every entry of the archive into `folder`, in the archive's order.
Result<void> extract_all(archive* a, const fs::path& folder) {
    Extracted extracted;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return fail(entry_failure(archive_text(a)));
        if (++extracted.entries > BUNDLE_MAX_ENTRIES)
            return fail(entry_failure(fmt::format("the bundle has more than {} entries", BUNDLE_MAX_ENTRIES)));
        if (archive_entry_is_encrypted(entry)) return fail(entry_failure(ENCRYPTED));

        const char* stored = archive_entry_pathname(entry);
        std::string_view name = stored ? std::string_view(stored) : std::string_view();
        auto relative = safe_relative_path(name);
        if (!relative) continue;  // outside the folder, or no name at all: left in the archive
        fs::path target = folder / *relative;
        if (name.ends_with('/') || name.ends_with('\\') || archive_entry_filetype(entry) == AE_IFDIR) {
            std::error_code ec;
            fs::create_directories(target, ec);  // a failure shows when a file inside is made
            continue;
        }
        TRY_VOID(extract_entry(a, target, extracted));
    }
}

// The central-directory reader refuses an archive without entries; read from the start, an
// archive that is nothing but its end record ends at once.
bool holds_no_entries(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    ArchivePtr a(archive_read_new(), archive_read_free);
    if (!a || archive_read_support_format_zip_streamable(a.get()) != ARCHIVE_OK || archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK)
        return false;
    archive_entry* entry = nullptr;
    return archive_read_next_header(a.get(), &entry) == ARCHIVE_EOF;
}

// One pack file of a bundle into the store; its manifest read back, or nothing.
std::optional<SkillPackManifest> write_bundle_pack(shell::App& app, const fs::path& file) {
    auto text = text::read_file(file);
    if (!text) {
        log::warn(LOG, "Failed to read {}: {}", qir::text::debug_quoted(file.native()), text.error());
        return std::nullopt;
    }
    auto content = parse_pack_content(*text);
    if (!content) {
        // Signed pack files end here: a bundle carries plain documents only.
        log::warn(LOG, "Invalid qirpack {}: {}", qir::text::debug_quoted(file.native()), content.error());
        return std::nullopt;
    }
    if (!validate_pack_content(*content)) return std::nullopt;
    auto id = sanitize_id(content->manifest.id);
    if (!id) return std::nullopt;
    if (auto written = write_pack_folder(app, *content, *id, /*replace=*/true); !written) {
        log::warn(LOG, "Failed to import pack {}: {}", *id, written.error());
        return std::nullopt;
    }
    auto manifest = read_manifest(app, *id);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

}  // namespace

Result<std::vector<SkillPackManifest>> import_zip_bundle(shell::App& app, const fs::path& zip) {
    if (!util::path_exists(zip)) return fail("File does not exist");
    // The user's choice of file, a link followed; a FIFO or a device there is refused at once
    // instead of holding the import until a writer comes.
    auto opened = file_read::open_regular(zip, {.final_link = file_read::FinalLink::Followed});
    if (!opened) {
        const auto& why = opened.error();
        return fail(fmt::format("Failed to open zip: {}", why.error != 0 ? std::string(std::strerror(why.error)) : why.reason));
    }
    const fd::Fd file = std::move(*opened);

    ArchivePtr a(archive_read_new(), archive_read_free);
    if (!a) return fail("Invalid zip file: out of memory");
    // Only zip, read through its central directory; the entry methods libarchive decodes
    // are those it was built with (stored, deflate, bzip2, LZMA, XZ, zstd).
    if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK || archive_read_open_fd(a.get(), file.fd, 65536) != ARCHIVE_OK) {
        std::string reason = archive_text(a.get());
        if (!holds_no_entries(file.fd)) return fail(fmt::format("Invalid zip file: {}", reason));
        log::info(LOG, "Imported 0 skill packs from zip bundle {}", qir::text::debug_quoted(zip.native()));
        return std::vector<SkillPackManifest>{};
    }

    auto folder = TRY(BundleFolder::make(app.paths().data_dir));
    TRY_VOID(extract_all(a.get(), folder.path()));

    std::vector<fs::path> files;
    collect_pack_files(folder.path(), files);
    std::vector<SkillPackManifest> imported;
    for (const auto& file : files)
        if (auto manifest = write_bundle_pack(app, file)) imported.push_back(std::move(*manifest));
    log::info(LOG, "Imported {} skill packs from zip bundle {}", imported.size(), qir::text::debug_quoted(zip.native()));
    return imported;
}


}  // namespace qir::skills
