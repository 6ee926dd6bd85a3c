#pragma once
// What the diagnostics tests share: a private HOME, PATH and user name (restored
// afterwards), a data folder with an application handle, a manual clock, and stand-in
// coding tools written as small shell scripts.
#include "rt/runtime.hpp"
#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qir::test {

// Sets (or, with nothing, removes) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// 2026-12-12T18:31:00Z.
inline rt::WallTime diag_now() { return rt::WallTime{} + std::chrono::seconds(1797100260); }

class DiagnosticsEnv : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() / "home";
        bin = dir.path() / "bin";
        data = dir.path() / "data";
        logs = data / "logs";
        for (const auto& folder : {home, bin, data}) std::filesystem::create_directories(folder);
        env.push_back(std::make_unique<ScopedEnv>("HOME", home.string()));
        env.push_back(std::make_unique<ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin"));
        env.push_back(std::make_unique<ScopedEnv>("USERNAME", std::nullopt));
        env.push_back(std::make_unique<ScopedEnv>("USER", "tester"));
        clock = std::make_shared<rt::ManualClock>(diag_now());
        rt::set_clock(clock);
        app = std::make_unique<shell::App>(shell::Paths{data, logs});
    }
    void TearDown() override {
        app.reset();
        rt::set_clock(nullptr);
        env.clear();
    }

    // A stand-in tool: a shell script, executable unless told otherwise.
    std::filesystem::path tool(const std::filesystem::path& folder, const std::string& name, const std::string& body,
                               bool executable = true) {
        auto path = folder / name;
        write_file(path, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all
                                                      : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return path;
    }

    void save_settings(const nlohmann::json& settings) {
        ASSERT_TRUE(settings::write_string(*app, "qir_settings", settings.dump()));
    }

    // Runs `work` on another thread and moves the clock on until it is done; how far the
    // clock had to move. With `ready`, the clock starts moving only once it holds. The real
    // waits only give the other thread its turn.
    template <class F>
    auto with_clock_moving(F work, std::chrono::milliseconds step, std::chrono::milliseconds* moved = nullptr,
                           std::function<bool()> ready = nullptr) {
        auto done = std::async(std::launch::async, std::move(work));
        auto pause = [&] { return done.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready; };
        for (int i = 0; ready && !ready() && i < 2000 && !pause(); ++i) {
        }
        std::chrono::milliseconds total{0};
        for (int i = 0; i < 2000 && !pause(); ++i) {
            clock->advance(step);
            total += step;
        }
        if (moved) *moved = total;
        return done.get();
    }

    TempDir dir;
    std::filesystem::path home, bin, data, logs;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::shared_ptr<rt::ManualClock> clock;
    std::unique_ptr<shell::App> app;
};

}  // namespace qir::test
