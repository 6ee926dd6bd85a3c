// The telemetry context set at start-up: version, system and the device id kept between starts.
#include "account/telemetry.hpp"

#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace qir::telemetry {
namespace {

namespace fs = std::filesystem;

TEST(TelemetryContext, TheDeviceIdIsKeptAcrossStartsAndRenewedWhenItsFileIsDeleted) {
    static const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    test::TempDir dir;
    auto stored_id = [&] { return nlohmann::json::parse(test::read_file(dir / "qir-settings.json")).at("device_id").get<std::string>(); };
    auto start = [&](const std::string& version) {
        shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
        set_context(app, version);
    };

    start("1.2.3");
    std::string first = stored_id();
    EXPECT_TRUE(std::regex_match(first, UUID_V4)) << first;
    auto seen = context();
    EXPECT_EQ(seen.device_id, first);
    EXPECT_EQ(seen.os_name, "linux");
    EXPECT_EQ(seen.app_version, "1.2.3");

    start("");
    EXPECT_EQ(stored_id(), first);
    EXPECT_EQ(context().device_id, first);
    EXPECT_EQ(context().app_version, "unknown") << "a build without a version";

    fs::remove(dir / "qir-settings.json");
    start("1.2.3");
    std::string renewed = stored_id();
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(std::regex_match(renewed, UUID_V4)) << renewed;
    EXPECT_EQ(context().device_id, renewed);
}

}  // namespace
}  // namespace qir::telemetry
