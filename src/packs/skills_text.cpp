#include "packs/skills_text.hpp"

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qir::skills::text {
namespace {

// Pack files are written in owner-only modes: a pack may carry the user's own procedures.
constexpr mode_t FILE_MODE = 0600;

// "<name>.tmp-" and twelve lowercase hexadecimal digits: the sibling replace_file writes.
constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr std::size_t TEMP_RANDOM_BYTES = 6;

std::string os_error() { return std::strerror(errno); }

Result<void> write_whole(int fd, std::string_view text) {
    if (!fd::write_all(fd, text)) return fail(os_error());
    return {};
}

Result<void> close_checked(fd::Fd& file) {
    int raw = file.fd;
    file.fd = -1;
    if (::close(raw) != 0) return fail(os_error());
    return {};
}

}  // namespace

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size()) {
            std::size_t space = unicode::white_space_at(text, at);
            if (space == 0) break;
            at += space;
        }
        std::size_t start = at;
        while (at < text.size() && unicode::white_space_at(text, at) == 0) ++at;
        if (at > start) out.push_back(text.substr(start, at - start));
    }
    return out;
}

std::string to_upper(std::string_view text) {
    std::string valid = unicode::lossy_utf8(text);
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(valid);
    wide.toUpper(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

Result<std::string> read_record_file(const std::filesystem::path& path, int folder) {
    // A FIFO or a device in a pack folder is refused at once instead of blocking for good.
    auto bytes = file_read::read_all_detailed(path, MAX_FILE_BYTES, {.final_link = file_read::FinalLink::Followed, .folder = folder});
    // The system's own words without their number, as pack messages have always read.
    if (!bytes) return fail(bytes.error().error != 0 ? std::string(std::strerror(bytes.error().error)) : bytes.error().reason);
    return std::move(*bytes);
}

Result<std::string> read_file(const std::filesystem::path& path, int folder) {
    auto bytes = TRY(read_record_file(path, folder));
    if (!unicode::valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
    fd::Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE)};
    if (file.fd < 0) return fail(os_error());
    TRY_VOID(write_whole(file.fd, text));
    return close_checked(file);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path temporary = path;
    temporary += std::string(TEMP_MARK) + util::random_hex(TEMP_RANDOM_BYTES);
    fd::Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
    if (file.fd < 0) return fail(os_error());
    auto written = write_whole(file.fd, text);
    if (written && ::fsync(file.fd) != 0) written = fail(os_error());
    if (written) written = close_checked(file);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(os_error());
    if (!written) ::unlink(temporary.c_str());
    return written;
}

bool is_replace_temporary(std::string_view name) {
    const std::size_t digits = 2 * TEMP_RANDOM_BYTES;
    if (name.size() <= TEMP_MARK.size() + digits) return false;
    auto suffix = name.substr(name.size() - digits);
    return name.substr(name.size() - digits - TEMP_MARK.size(), TEMP_MARK.size()) == TEMP_MARK &&
           std::all_of(suffix.begin(), suffix.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> create_new_file(const std::filesystem::path& path, std::string_view text, bool& created) {
    created = false;
    fd::Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
    if (file.fd < 0) {
        if (errno == EEXIST) return {};
        return fail(os_error());
    }
    created = true;
    auto written = write_whole(file.fd, text);
    if (written) written = close_checked(file);
    if (!written) {
        ::unlink(path.c_str());  // ours, made just now: a half-written default helps nobody
        created = false;
    }
    return written;
}

}  // namespace qir::skills::text
