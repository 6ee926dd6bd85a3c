#include "app/options.hpp"

#include "core/text.hpp"

#include <fmt/core.h>

#include <string_view>

namespace qir::app {

Result<Options> parse_options(std::span<char*> args) {
    Options options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--password-store" || arg.starts_with("--password-store=")) {
            std::string_view value;
            if (arg.starts_with("--password-store=")) value = arg.substr(17);
            else if (i + 1 < args.size()) value = args[++i];
            auto store = keystore::parse_password_store(value);
            if (!store) return fail(fmt::format("--password-store needs \"basic\" or \"secret-service\", not \"{}\"", value));
            options.password_store = *store;
        } else if (arg == "--port" && i + 1 < args.size()) {
            std::string_view value = args[++i];
            auto port = text::parse_unsigned(value, text::Plus::Refused);
            if (!port || *port < 1 || *port > 65535)
                return fail(fmt::format("--port needs a port number from 1 to 65535, not \"{}\"", value));
            options.port = static_cast<int>(*port);
        } else {
            return fail(fmt::format("unknown option \"{}\" (known: --headless, --port N, --password-store=basic)", arg));
        }
    }
    return options;
}

}  // namespace qir::app
