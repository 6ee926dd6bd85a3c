#include "kestrum/lite_git.hpp"

#include "core/unicode.hpp"

#include <string_view>

namespace qir::lite_git {

std::string display_path(const std::filesystem::path& path) {
    constexpr std::string_view VERBATIM_PREFIX = R"(\\?\)";
    std::string text = unicode::lossy_utf8(path.native());
    if (text.starts_with(VERBATIM_PREFIX)) text.erase(0, VERBATIM_PREFIX.size());
    return text;
}

}  // namespace qir::lite_git
