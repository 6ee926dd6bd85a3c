#include "storage/keystore_file.hpp"

#include "core/fs_atomic.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qir::keystore {
namespace {

constexpr const char* READ_FAILED = "The vault file {} could not be read: {}";
constexpr const char* NOT_OURS = "The vault file {} is not a plain file of this user, so it is not used";
constexpr const char* WRITE_FAILED = "Failed to write the vault file: {}";

class FileBackend final : public VaultBackend {
public:
    explicit FileBackend(std::filesystem::path file) : m_file(std::move(file)) {}

    Result<VaultMap> read() override {
        int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) return VaultMap{};  // nothing stored yet
            return fail(fmt::format(READ_FAILED, m_file.string(), std::strerror(errno)));
        }
        struct stat info{};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            ::close(fd);
            return fail(fmt::format(NOT_OURS, m_file.string()));
        }
        if ((info.st_mode & 077) != 0) (void)::fchmod(fd, 0600);  // a failure leaves the next write to narrow it
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int error = errno;
                ::close(fd);
                wipe(text);
                return fail(fmt::format(READ_FAILED, m_file.string(), std::strerror(error)));
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::explicit_bzero(buffer, sizeof buffer);
        ::close(fd);
        if (text.empty()) return VaultMap{};
        return parse_vault_json(text);
    }

    Result<void> write(const VaultMap& map) override {
        auto text = vault_json(map);
        if (!text) return fail(fmt::format(WRITE_FAILED, text.error()));
        auto written = fs_atomic::write_file(m_file, *text, 0600);
        wipe(*text);
        if (!written) return fail(fmt::format(WRITE_FAILED, written.error()));
        return {};
    }

    // Older releases never kept per-secret items in a file.
    Result<std::optional<std::string>> read_legacy_item(const std::string&) override { return std::optional<std::string>{}; }
    Result<void> delete_legacy_item(const std::string&) override { return {}; }

private:
    std::filesystem::path m_file;
};

}  // namespace

std::unique_ptr<VaultBackend> file_backend(std::filesystem::path file) { return std::make_unique<FileBackend>(std::move(file)); }

}  // namespace qir::keystore
