// The one road out: one sealed frame per stored session, or the legacy frame while that
// relay lives, with the refusals for everything in between.
#include "phone/relay.hpp"

#include "phone/e2e_sessions.hpp"
#include "phone/session_fixture.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "support/phone_peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::relay {
namespace {

using test::SID_A;
using test::SID_B;
constexpr const char* SID_C = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* RETIRED =
    "Not sent: no phone is paired with end-to-end encryption, and the server-keyed relay is retired. Pair your phone again "
    "from QIR Mobile → Settings.";

class FanOut : public test::SessionFixture {
protected:
    void SetUp() override {
        test::SessionFixture::SetUp();
        app.state().manage(state);
        relay = app.state().manage(std::make_shared<RelayState>());
        *relay->sender.lock() = test::writer_fn([this](std::string_view text) -> Result<void> {
            written.emplace_back(text);
            return {};
        });
    }
    shell::App app{shell::Paths{dir.path() / "app", dir.path() / "logs"}};
    std::shared_ptr<RelayState> relay;
    std::vector<std::string> written;
};

TEST_F(FanOut, APhoneWhoseSealFailsIsSkippedAndTheRestAreServed) {
    add_session(SID_A, "FP-A", 1);
    add_session(SID_B, "FP-B", 1);
    add_session(SID_C, "FP-C", 1);
    state->lock()->replay.sessions[SID_C].send["1.relay"] = e2e::MAX_COUNTER + 1;  // exhausted
    auto sent = send_to_phones(app, "approval.request", nlohmann::json{{"id", "x"}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, 2u);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(written[0])["target_device_id"], "phone-0123") << "ascending session ids";
    EXPECT_EQ(nlohmann::json::parse(written[1])["target_device_id"], "phone-fedc");
    for (const auto& [frame, epoch_root] : {std::pair{written[0], root_of(1)}, std::pair{written[1], root_of(1)}})
        EXPECT_EQ(phone_open(epoch_root, nlohmann::json::parse(frame)["payload"].get<std::string>()), R"({"id":"x"})");

    state->lock()->replay.sessions[SID_A].send["1.relay"] = e2e::MAX_COUNTER + 1;
    state->lock()->replay.sessions[SID_B].send["1.relay"] = e2e::MAX_COUNTER + 1;
    auto none = send_to_phones(app, "approval.request", nlohmann::json{{"id", "y"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Not sent: the message could not be sealed for any paired phone.");
}

TEST_F(FanOut, TheLegacyRoadDoesNotComeBackAndAnUnreadableListBlocksIt) {
    LegacyKey key{};
    key.fill(1);
    *relay->legacy_key.lock() = key;
    vault.items["e2e.sessions"] = R"({"not":"a list"})";
    auto blocked = send_to_phones(app, "approval.request", nlohmann::json::object());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), RETIRED) << "an unreadable list counts as holding sessions";
    EXPECT_TRUE(written.empty());

    vault.items.erase("e2e.sessions");  // a failed load is not kept: the next call reads again
    ASSERT_TRUE(send_to_phones(app, "approval.request", nlohmann::json::object()));
    EXPECT_EQ(written.size(), 1u) << "with a readable empty list the legacy frame goes out";

    ASSERT_TRUE(settings::write_string(app, "e2e_legacy_disabled", "true"));  // as the first activation left it
    auto retired = send_to_phones(app, "approval.request", nlohmann::json::object());
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error(), RETIRED) << "no session left, but the legacy road stays closed";
    EXPECT_EQ(written.size(), 1u);
}

TEST_F(FanOut, WithoutAConnectionEveryFrameFailsWithTheFirstError) {
    add_session(SID_A, "FP-A");
    relay->sender.lock()->reset();
    auto sent = send_to_phones(app, "approval.request", nlohmann::json::object());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Relay not connected");
}

}  // namespace
}  // namespace qir::relay
