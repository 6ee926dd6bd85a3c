#include "shell/state.hpp"

#include "core/log.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace qir::shell {

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

void already_managed(const std::type_info& type) {
    std::string message = fmt::format("state for type '{}' is already being managed", type_name(type));
    log::error(log::APP, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

}  // namespace qir::shell
