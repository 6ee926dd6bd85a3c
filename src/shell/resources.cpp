#include "shell/resources.hpp"

#include <system_error>

namespace qir::shell {

namespace fs = std::filesystem;

std::optional<fs::path> dev_source_dir() {
#ifdef QIR_DEV_SOURCE_DIR
    return fs::path(QIR_DEV_SOURCE_DIR);
#else
    return std::nullopt;
#endif
}

std::optional<fs::path> resource_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path installed = (exe.parent_path() / ".." / "resources").lexically_normal();
        if (fs::is_directory(installed, ec)) return installed;
    }
    if (auto source = dev_source_dir()) {
        fs::path resources = *source / "resources";
        if (fs::is_directory(resources, ec)) return resources;
    }
    return std::nullopt;
}

}  // namespace qir::shell
