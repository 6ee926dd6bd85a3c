#include "packs/skills_text.hpp"

#include "core/fd.hpp"
#include "core/unicode.hpp"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qir::skills::text {
namespace {

std::string os_error() { return std::strerror(errno); }

}  // namespace

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    switch (g_unichar_type(static_cast<gunichar>(cp))) {
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

Result<std::string> read_file(const std::filesystem::path& path) {
    fd::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(os_error());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (!unicode::valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
    fd::Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return fail(os_error());
    if (!fd::write_all(file.fd, text)) return fail(os_error());
    int raw = file.fd;
    file.fd = -1;
    if (::close(raw) != 0) return fail(os_error());
    return {};
}

}  // namespace qir::skills::text
