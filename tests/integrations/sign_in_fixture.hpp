#pragma once
// What the sign-in tests share: a home folder of their own, an `xdg-open` first on PATH that
// records the address and hands it to `curl -L` (the browser, which keeps the last page it was
// shown), the fake platform standing in
// for the providers' servers, an in-memory vault, and a command call through the router.
#include "app/router.hpp"
#include "integrations/oauth_util.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "support/env_override.hpp"
#include "support/fake_platform.hpp"
#include "support/inside.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>
#include <thread>
#include <sys/stat.h>

namespace qir::test {

struct CommandAnswer {
    bool resolved = false;
    nlohmann::json value;
};

inline CommandAnswer call_command(shell::App& app, const std::string& name, nlohmann::json payload = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    auto reply = std::make_shared<shell::Reply>(
        [promise](bool resolved, std::string json) { promise->set_value({resolved, nlohmann::json::parse(json)}); });
    EXPECT_TRUE(app::dispatch_command(shell::CommandCall{name, std::move(payload), &app, reply})) << name;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << name;
    return future.get();
}

inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat meta {};
    EXPECT_EQ(::lstat(path.c_str(), &meta), 0) << path;
    return meta.st_mode & 07777;
}

class SignInFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto bin = dir.folder("bin");
        record = dir / "opened.txt";
        // The browser: follows the authorization page's redirect back to the listener.
        shown = dir / "shown.html";
        write_script(bin / "xdg-open", "printf '%s\\n' \"$1\" >> '" + record.string() + "'\n(curl -s -L --max-time 60 \"$1\" > '" +
                                           shown.string() + ".part' 2>/dev/null; mv '" + shown.string() + ".part' '" + shown.string() +
                                           "') &\n");
        path.emplace("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        vault = install_memory_vault();
        oauth_util::Providers fakes;
        fakes.google_client_id = GOOGLE_CLIENT;
        fakes.google_client_secret = "GOCSPX-abcdefghijklmnopqrstuvwxyz12";
        fakes.google_project_id = "qir-desktop-test00";
        fakes.google_authorize_url = platform.base_url() + "/o/oauth2/v2/auth";
        fakes.google_token_url = platform.base_url() + "/token";
        fakes.microsoft_client_id = "0123abcd-4567-89ab-cdef-0123456789ab";
        fakes.microsoft_login_base = platform.base_url();
        fakes.slack_client_id = "123456789012.12345678901234";
        fakes.slack_client_secret = "0123456789abcdef0123456789abcdef";
        fakes.slack_base = platform.base_url();
        clients = fakes;
        app.state().manage(std::make_shared<oauth_util::Providers>(fakes));
    }

    // The authorization page: straight back to the redirect address with `code` and the state.
    void authorize_with(const std::string& path, const std::string& code) {
        platform.respond("GET", path, [code](const PlatformRequest& request) {
            const std::string line = "GET " + request.target + " HTTP/1.1";
            const auto redirect = oauth_util::query_param(line, "redirect_uri").value_or("");
            const auto state = oauth_util::query_param(line, "state").value_or("");
            PlatformReply reply{302, "", "text/plain"};
            reply.headers.emplace_back("Location", redirect + "/?code=" + code + "&state=" + state);
            return reply;
        });
    }

    // The page the browser ended on, once it has it (empty when it got none in time).
    std::string shown_page() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(shown) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(shown) ? read_file(shown) : "";
    }

    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream in(std::filesystem::exists(record) ? read_file(record) : "");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static constexpr const char* GOOGLE_CLIENT = "1234567890-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
    TempDir dir;
    EnvOverride home{"HOME", dir.path().string()};
    std::optional<EnvOverride> path;
    std::filesystem::path record;
    std::filesystem::path shown;
    // In a network namespace of its own the loopback must be up before the fakes bind to it;
    // elsewhere it is up already and this changes nothing.
    bool loopback = loopback_up();
    FakePlatform platform;
    std::shared_ptr<MemoryVaultState> vault;
    oauth_util::Providers clients;
    shell::App app{shell::Paths{dir / "data", dir / "logs"}};
};

}  // namespace qir::test
