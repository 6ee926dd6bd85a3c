#include "engines/hosted/cloud_keys.hpp"

#include "engines/tool_calls/cloud_llm.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/memory_vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

namespace qir {
namespace {

class CloudKeys : public ::testing::Test {
protected:
    void SetUp() override {
        vault = test::install_memory_vault(
            R"({"cloud.anthropic.api_key":"sk-ant","cloud.openai.api_key":"sk-oai","db.encryption_key":"db"})");
    }
    void TearDown() override { test::install_memory_vault(); }

    Result<nlohmann::json> remove(nlohmann::json args) {
        std::string name = "remove_cloud_api_key";
        shell::Payload payload = std::move(args);
        return cloud_keys::remove_cloud_api_key(app, shell::Args(name, payload));
    }
    nlohmann::json item() { return nlohmann::json::parse(*vault->item_text()); }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(CloudKeys, RemovesOnlyTheNamedProvidersKey) {
    EXPECT_EQ(remove({{"providerId", "anthropic"}}).value(), nullptr);
    EXPECT_EQ(item(), (nlohmann::json{{"cloud.openai.api_key", "sk-oai"}, {"db.encryption_key", "db"}}));
    EXPECT_EQ(vault->write_count(), 1);

    // Nothing stored: null, and no write.
    EXPECT_EQ(remove({{"providerId", "gemini"}}).value(), nullptr);
    EXPECT_EQ(remove({{"providerId", "custom"}}).value(), nullptr);
    EXPECT_EQ(vault->write_count(), 1);
}

TEST_F(CloudKeys, UnknownProviderIdsAreRejectedUnchanged) {
    for (const char* id : {"OpenAI", "openai ", "", "ollama", "cloud.openai"}) {
        auto answer = remove({{"providerId", id}});
        ASSERT_FALSE(answer) << id;
        EXPECT_EQ(answer.error(), std::string("unknown cloud provider: ") + id);
    }
    EXPECT_EQ(vault->write_count(), 0);

    auto missing = remove(nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("providerId"), std::string::npos) << missing.error();
}

TEST_F(CloudKeys, AFailedRemovalStillAnswersNull) {
    vault->write_error = "locked";
    EXPECT_EQ(remove({{"providerId", "openai"}}).value(), nullptr);
    EXPECT_EQ(item()["cloud.openai.api_key"], "sk-oai");

    vault = test::install_memory_vault();
    vault->read_error = "Keychain read failed: cancelled";
    EXPECT_EQ(remove({{"providerId", "openai"}}).value(), nullptr);
}

// The budget's month follows the local calendar, read from the process clock.
class CloudLlmMonth : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_tz = tz;
        rt::set_clock(clock);
    }
    void TearDown() override {
        rt::set_clock(nullptr);
        if (saved_tz) setenv("TZ", saved_tz->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // 2024-03-31T20:30:00Z
    std::shared_ptr<rt::ManualClock> clock =
        std::make_shared<rt::ManualClock>(rt::WallTime{} + std::chrono::seconds(1711917000));
    std::optional<std::string> saved_tz;
};

TEST_F(CloudLlmMonth, IsTheLocalYearAndMonth) {
    use_zone("UTC0");
    EXPECT_EQ(cloud_llm::current_month_key(), "2024-03");
    use_zone("<+0530>-5:30");  // 02:00 on 1 April there
    EXPECT_EQ(cloud_llm::current_month_key(), "2024-04");
    use_zone("UTC0");
    clock->advance(std::chrono::hours(24 * 275));  // into the new year
    EXPECT_EQ(cloud_llm::current_month_key(), "2024-12");
    clock->advance(std::chrono::hours(24 * 1));
    EXPECT_EQ(cloud_llm::current_month_key(), "2025-01");
}

}  // namespace
}  // namespace qir
