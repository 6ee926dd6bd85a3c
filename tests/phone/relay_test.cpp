#include "phone/relay.hpp"

#include "phone/e2e_sessions.hpp"
#include "settings.hpp"
#include "storage/memory_vault.hpp"
#include "support/phone_peers.hpp"
#include "workflows/loop_timing.hpp"

#include <nlohmann/json.hpp>

#include <regex>

namespace qir::relay {
namespace {

using namespace std::chrono_literals;

class Relay : public test::LoopTiming {
protected:
    void SetUp() override {
        test::LoopTiming::SetUp();
        vault = test::install_memory_vault();
    }
    void TearDown() override {
        test::LoopTiming::TearDown();
        test::install_memory_vault();
    }
    void set_wall(std::int64_t unix_seconds) { m_clock->set_wall(rt::WallTime{} + std::chrono::seconds(unix_seconds)); }

    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(Relay, DeviceIdIsCreatedOnceAndKept) {
    const std::string first = device_id(app);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
    EXPECT_EQ(device_id(app), first);
    EXPECT_EQ(settings::get_string(app, "device_id"), first);

    // A stored id is answered as it is, even an empty one.
    ASSERT_TRUE(settings::set_string(app, "device_id", ""));
    EXPECT_EQ(device_id(app), "");
}

TEST_F(Relay, LegacyRelayAllowedUntilTheCutOffOrTheFirstSession) {
    set_wall(LEGACY_CUTOFF_UNIX - 1);
    EXPECT_TRUE(legacy_relay_allowed(app));
    set_wall(LEGACY_CUTOFF_UNIX);
    EXPECT_FALSE(legacy_relay_allowed(app)) << "the cut-off second itself is too late";
    set_wall(-5);
    EXPECT_TRUE(legacy_relay_allowed(app)) << "a clock before 1970 counts as 0";

    set_wall(LEGACY_CUTOFF_UNIX - 1000);
    ASSERT_TRUE(settings::set_string(app, "e2e_legacy_disabled", "yes"));
    EXPECT_TRUE(legacy_relay_allowed(app)) << "only the text \"true\" disables it";
    ASSERT_TRUE(settings::set_string(app, "e2e_legacy_disabled", "true"));
    EXPECT_FALSE(legacy_relay_allowed(app));
    ASSERT_TRUE(settings::write_string(app, "e2e_legacy_disabled", "false"));

    // With the end-to-end state registered, any stored session (or an unreadable list) ends it.
    auto state = app.state().manage(std::make_shared<e2e_sessions::E2eReplayState>(
        std::nullopt, std::nullopt, e2e_sessions::vault_adapter()));
    EXPECT_TRUE(legacy_relay_allowed(app));
    {
        std::lock_guard guard(state->lock);
        state->sessions.reset();
    }
    {
        std::lock_guard guard(vault->lock);
        vault->item = nlohmann::json{{"e2e.sessions", "not a list"}}.dump();
    }
    test::install_memory_vault(vault->item_text());  // forget the vault's cached read
    EXPECT_FALSE(legacy_relay_allowed(app));
}

TEST_F(Relay, SendFrameWritesOneCompactFrame) {
    RelayState state;
    e2e_sessions::SealedMessage message{"sid-1", "phone-7", "approval.request", R"({"v":2,"ct":"x"})"};

    auto unsent = send_frame(state, message);
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error(), "Relay not connected");

    std::vector<std::string> written;
    state.sender = test::writer_fn([&](std::string_view text) -> Result<void> {
        written.emplace_back(text);
        return {};
    });
    ASSERT_TRUE(send_frame(state, message));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0],
              R"({"encrypted":true,"payload":"{\"v\":2,\"ct\":\"x\"}","target_device_id":"phone-7","type":"approval.request"})");

    state.sender = test::writer_fn([](std::string_view) -> Result<void> { return fail("broken pipe"); });
    auto failed = send_frame(state, message);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "broken pipe");
}

TEST_F(Relay, ReconnectionWaitsGrowAndStartAgainAfterAConnection) {
    const std::vector<Attempt> script{
        Attempt::ConnectFailed, Attempt::ConnectFailed, Attempt::ConnectFailed, Attempt::ConnectFailed,
        Attempt::ConnectFailed, Attempt::ConnectFailed, Attempt::ConnectFailed,  // 1, 2, 5, 10, 30, 60, 60
        Attempt::Disconnected,                                                    // a connection dropped: 1
        Attempt::ConnectFailed,                                                   // 2
        Attempt::SignedOut,                                                       // 10, counter unchanged
        Attempt::BadUrl,                                                          // 30, counter unchanged
        Attempt::ConnectFailed,                                                   // 5
        Attempt::EndpointMissing,                                                 // the loop ends
    };
    std::size_t next = 0;
    rt::Timer loop = keep(run_relay_loop(app, [&](shell::App&) {
        record();
        return script.at(next++);
    }));
    expect_passes_at({0s, 1s, 3s, 8s, 18s, 48s, 108s, 168s, 169s, 171s, 181s, 211s, 216s});
    EXPECT_TRUE(loop.stopped()) << "the endpoint-missing stop ends the loop";
    advance(1h);
    EXPECT_EQ(runs().size(), script.size());
}

TEST_F(Relay, StartRelayRunsOneLoopPerProcessUntilTheEndpointIsMissing) {
    // A loop that meets a server without a relay endpoint ends and lets the next start begin
    // a new loop (whatever ran earlier in this process).
    rt::Timer ended = keep(run_relay_loop(app, [](shell::App&) { return Attempt::EndpointMissing; }));
    advance_to(now());
    ASSERT_TRUE(ended.stopped());

    // Signed out (no token anywhere): the new loop looks again every 10 s and never connects.
    rt::Timer first = keep(start_relay(app));
    EXPECT_FALSE(first.stopped());
    rt::Timer second = start_relay(app);
    EXPECT_TRUE(second.stopped()) << "a second start only logs";
    advance(25s);
    EXPECT_FALSE(first.stopped());
}

}  // namespace
}  // namespace qir::relay
