#include "packs/skills_text.hpp"

#include "core/fd.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"

#include <fmt/core.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qir::skills::text {
namespace {

constexpr std::string_view NOT_A_FILE = "not a regular file";
constexpr std::string_view TOO_LARGE = "larger than {} bytes";
// Pack files are written in owner-only modes: a pack may carry the user's own procedures.
constexpr mode_t FILE_MODE = 0600;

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

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(separator);
        out.append(items[i]);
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

Result<std::string> read_file(const std::filesystem::path& path) {
    // Opened without waiting (a FIFO or a device in a pack folder would otherwise block the
    // open for good) and read only once it shows to be a regular file of a bounded size.
    fd::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) return fail(os_error());
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(os_error());
    // A folder says so as reading it always did.
    if (S_ISDIR(info.st_mode)) return fail(std::string(std::strerror(EISDIR)));
    if (!S_ISREG(info.st_mode)) return fail(std::string(NOT_A_FILE));
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_FILE_BYTES) return fail(fmt::format(fmt::runtime(TOO_LARGE), MAX_FILE_BYTES));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        auto n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error());
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) return fail(fmt::format(fmt::runtime(TOO_LARGE), MAX_FILE_BYTES));
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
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
    temporary += ".tmp-" + util::random_hex(6);
    fd::Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
    if (file.fd < 0) return fail(os_error());
    auto written = write_whole(file.fd, text);
    if (written && ::fsync(file.fd) != 0) written = fail(os_error());
    if (written) written = close_checked(file);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(os_error());
    if (!written) ::unlink(temporary.c_str());
    return written;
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

std::string quoted(std::string_view text) {
    std::string valid = unicode::lossy_utf8(text);
    std::string out = "\"";
    for (char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace qir::skills::text
