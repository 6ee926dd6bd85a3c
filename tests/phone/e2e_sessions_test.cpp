#include "phone/e2e_sessions.hpp"

#include "phone/pairing.hpp"

#include "storage/memory_vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::e2e_sessions {
namespace {

// A replay file with everything a file can hold: two sessions, windows of two epochs and
// both channels, a prompt, a word above 2^53 and unknown members.
constexpr const char* FULL_FILE =
    R"({"version":7,"sessions":{)"
    R"("bb":{"send":{"3.relay":5,"3.job":1},"recv":{"3.relay":{"high":9,"seen":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,18446744073709551615],"note":"x"}},)"
    R"("prompts":{"3.7":"job-1"},"sent_in_epoch":4},)"
    R"("aa":{"send":{},"recv":{},"prompts":{},"sent_in_epoch":0}}})";

TEST(E2eSessions, ParseReplayFileReadsEveryRecord) {
    auto file = parse_replay_file(FULL_FILE);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->sessions.size(), 2u);
    const SessionReplay& bb = file->sessions.at("bb");
    EXPECT_EQ(bb.send, (std::map<std::string, std::uint64_t>{{"3.job", 1}, {"3.relay", 5}}));
    ASSERT_EQ(bb.recv.size(), 1u);
    const ReplayWindow& window = bb.recv.at("3.relay");
    EXPECT_EQ(window.high, 9u);
    ASSERT_EQ(window.seen.size(), 16u);
    EXPECT_EQ(window.seen[0], 1u);
    EXPECT_EQ(window.seen[15], UINT64_MAX) << "words beyond 2^53 are kept exactly";
    EXPECT_EQ(bb.prompts.at("3.7"), "job-1");
    EXPECT_EQ(bb.sent_in_epoch, 4u);
    EXPECT_EQ(file->sessions.at("aa"), SessionReplay{});
}

TEST(E2eSessions, ParseReplayFileKeepsOddWindowsAndRepeatedMapKeys) {
    // A window of fifteen words still loads (it is unusable, not unreadable), and a key
    // repeated inside a map keeps its last value.
    auto file = parse_replay_file(
        R"({"sessions":{"s":{"send":{"1.relay":2,"1.relay":3},"recv":{"1.job":{"high":1,"seen":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}},)"
        R"("prompts":{},"sent_in_epoch":1}}})");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->sessions.at("s").send.at("1.relay"), 3u);
    EXPECT_EQ(file->sessions.at("s").recv.at("1.job").seen.size(), 15u);
}

TEST(E2eSessions, ParseReplayFileRefusesBrokenFiles) {
    const char* cases[] = {
        "",
        "not json",
        "[]",
        "{}",                                                          // no sessions
        R"({"sessions":[]})",
        R"({"sessions":{"s":{"send":{},"recv":{},"prompts":{}}}})",    // no sent_in_epoch
        R"({"sessions":{"s":{"recv":{},"prompts":{},"sent_in_epoch":0}}})",
        R"({"sessions":{"s":{"send":{},"recv":{"1.relay":{"high":1}},"prompts":{},"sent_in_epoch":0}}})",  // no seen
        R"({"sessions":{"s":{"send":{"1.relay":-1},"recv":{},"prompts":{},"sent_in_epoch":0}}})",
        R"({"sessions":{"s":{"send":{"1.relay":1.5},"recv":{},"prompts":{},"sent_in_epoch":0}}})",
        R"({"sessions":{"s":{"send":{},"recv":{},"prompts":{"1.1":2},"sent_in_epoch":0}}})",
        R"({"sessions":{"s":{"send":{},"recv":{},"prompts":{},"sent_in_epoch":"1"}}})",
        // A member of a record given twice.
        R"({"sessions":{},"sessions":{}})",
        R"({"sessions":{"s":{"send":{},"recv":{},"prompts":{},"sent_in_epoch":0,"sent_in_epoch":1}}})",
        R"({"sessions":{"s":{"send":{},"recv":{"1.job":{"high":1,"high":2,"seen":[]}},"prompts":{},"sent_in_epoch":0}}})",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_replay_file(text)) << text;
}

std::string session_json(const std::string& fp, const std::string& phone, const std::string& extra = "") {
    return R"({"phone_fp":")" + fp + R"(","phone_device_id":")" + phone +
           R"(","label":"Anna","desktop_id":"desk","epoch":1,"rk":")" + std::string(64, 'A') +
           R"(","prev_epoch":null,"prev_rk":null,"activated_at":100,"rotated_at":200)" + extra + "}";
}

class E2eSessionStore : public ::testing::Test {
protected:
    void SetUp() override { vault = test::install_memory_vault(); }
    void TearDown() override { test::install_memory_vault(); }

    void put_vault(const nlohmann::json& entries) {
        std::lock_guard guard(vault->lock);
        vault->item = entries.dump();
    }
    nlohmann::json vault_items() { return nlohmann::json::parse(vault->item_text().value_or("{}")); }
    E2eReplayState make_state(std::optional<std::filesystem::path> path = std::nullopt,
                              std::optional<ReplayFile> replay = std::nullopt) {
        return E2eReplayState(std::move(path), std::move(replay), vault_adapter());
    }

    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(E2eSessionStore, NoIndexMeansNoSessions) {
    auto state = make_state();
    std::lock_guard guard(state.lock);
    auto sessions = load_sessions(state);
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_TRUE((*sessions)->empty());
    auto sealed = seal_for_phone(state, "aa", e2e::Channel::Relay, "e2e.revoked", "r-1", "{}");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "No end-to-end session for that phone.");
}

TEST_F(E2eSessionStore, LoadSkipsUnreadableSessionsAndKeepsTheRest) {
    put_vault({{"e2e.sessions", R"(["s1","s2","s3","s4","s5","missing"])"},
               {"e2e.session.s1", session_json("FP-A", "phone-1")},
               {"e2e.session.s2", session_json("FP-B", "phone-2", R"(,"unknown":1)")},
               // prev_epoch without prev_rk
               {"e2e.session.s3", R"({"phone_fp":"FP-A","phone_device_id":"p","label":"l","desktop_id":"d","epoch":2,"rk":")" +
                                      std::string(64, 'a') + R"(","prev_epoch":1,"prev_rk":null,"activated_at":1,"rotated_at":1})"},
               // a root key that is not 32 bytes
               {"e2e.session.s4", R"({"phone_fp":"FP-A","phone_device_id":"p","label":"l","desktop_id":"d","epoch":2,"rk":"abcd","activated_at":1,"rotated_at":1})"},
               // a member given twice
               {"e2e.session.s5", session_json("FP-A", "phone-5", R"(,"epoch":9)")}});
    auto state = make_state();
    std::lock_guard guard(state.lock);
    auto sessions = load_sessions(state);
    ASSERT_TRUE(sessions) << sessions.error();
    ASSERT_EQ((*sessions)->size(), 2u);
    const StoredSession& s1 = (*sessions)->at("s1");
    EXPECT_EQ(s1.phone_fp, "FP-A");
    EXPECT_EQ(s1.phone_device_id, "phone-1");
    EXPECT_EQ(s1.epoch, 1u);
    EXPECT_EQ(s1.rk[0], 0xAA) << "hex keys read in either case";
    EXPECT_FALSE(s1.prev_epoch);
    EXPECT_EQ(s1.activated_at, 100u);
    EXPECT_EQ(s1.rotated_at, 200u);
    EXPECT_TRUE((*sessions)->contains("s2"));
}

TEST_F(E2eSessionStore, AnIndexThatIsNotAListIsUnreadable) {
    put_vault({{"e2e.sessions", R"({"s1":true})"}});
    auto state = make_state();
    std::lock_guard guard(state.lock);
    auto sessions = load_sessions(state);
    ASSERT_FALSE(sessions);
    EXPECT_EQ(sessions.error(), "The end-to-end session list is unreadable.");
    EXPECT_TRUE(phones_with_fingerprint(state, "FP-A").empty());
}

TEST_F(E2eSessionStore, AVaultReadFailureIsReturnedAndRetriedLater) {
    {
        std::lock_guard guard(vault->lock);
        vault->read_error = "keychain locked";
    }
    auto state = make_state();
    std::lock_guard guard(state.lock);
    auto failed = load_sessions(state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "keychain locked");
    EXPECT_FALSE(state.sessions) << "a failed load is not cached";
}

TEST_F(E2eSessionStore, PhonesWithFingerprintAreSorted) {
    put_vault({{"e2e.sessions", R"(["c","a","b"])"},
               {"e2e.session.c", session_json("FP-A", "phone-c")},
               {"e2e.session.a", session_json("FP-A", "phone-a")},
               {"e2e.session.b", session_json("FP-B", "phone-b")}});
    auto state = make_state();
    std::lock_guard guard(state.lock);
    EXPECT_EQ(phones_with_fingerprint(state, "FP-A"), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(phones_with_fingerprint(state, "FP-B"), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(phones_with_fingerprint(state, "FP-C").empty());
}

TEST_F(E2eSessionStore, DeleteSessionRemovesEntryIndexAndReplayRecord) {
    test::TempDir dir;
    const auto path = dir / "data" / "e2e_replay.json";
    put_vault({{"e2e.sessions", R"(["a","b"])"},
               {"e2e.session.a", session_json("FP-A", "phone-a")},
               {"e2e.session.b", session_json("FP-B", "phone-b")},
               {"other", "kept"}});
    ReplayFile replay;
    replay.sessions["a"].sent_in_epoch = 3;
    replay.sessions["b"].send["10.relay"] = 7;
    replay.sessions["b"].send["9.relay"] = 2;
    replay.sessions["b"].recv["9.job"] = ReplayWindow{5, std::vector<std::uint64_t>(16, 0)};
    replay.sessions["b"].prompts["9.4"] = "job-1";
    auto state = make_state(path, replay);

    std::lock_guard guard(state.lock);
    ASSERT_TRUE(delete_session(state, "a"));

    auto items = vault_items();
    EXPECT_FALSE(items.contains("e2e.session.a"));
    EXPECT_TRUE(items.contains("e2e.session.b"));
    EXPECT_EQ(items["e2e.sessions"], R"(["b"])");
    EXPECT_EQ(items["other"], "kept");
    EXPECT_FALSE(state.sessions->contains("a"));

    // The file holds the remaining state, compact, maps in byte order ("10.relay" before "9.relay").
    EXPECT_EQ(test::read_file(path),
              R"({"sessions":{"b":{"send":{"10.relay":7,"9.relay":2},"recv":{"9.job":{"high":5,"seen":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}},)"
              R"("prompts":{"9.4":"job-1"},"sent_in_epoch":0}}})");
    auto reread = parse_replay_file(test::read_file(path));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(*reread, state.replay);

    // Deleting what is not there changes nothing and writes nothing.
    const int writes = vault->write_count();
    ASSERT_TRUE(delete_session(state, "zz"));
    EXPECT_EQ(vault->write_count(), writes);
}

TEST_F(E2eSessionStore, DeleteSessionReportsAVaultWriteFailure) {
    put_vault({{"e2e.sessions", R"(["a"])"}, {"e2e.session.a", session_json("FP-A", "phone-a")}});
    auto state = make_state();
    std::lock_guard guard(state.lock);
    ASSERT_TRUE(load_sessions(state));
    {
        std::lock_guard vault_guard(vault->lock);
        vault->write_error = "denied";
    }
    auto deleted = delete_session(state, "a");
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().find("denied"), std::string::npos) << deleted.error();
}

TEST_F(E2eSessionStore, OfferConfirmedOnlyWhileTheConfirmedPairingLives) {
    auto state = make_state();
    std::lock_guard guard(state.lock);
    PendingPairing waiting;
    waiting.received_at = 1000;
    waiting.revealed = PendingPairing::Revealed{"sid-waiting", {}};
    PendingPairing confirmed = waiting;
    confirmed.revealed->sid = "sid-confirmed";
    confirmed.phone_confirmed = true;
    PendingPairing unrevealed;
    unrevealed.received_at = 1000;
    unrevealed.phone_confirmed = true;
    state.pending_pairings = {waiting, confirmed, unrevealed};

    EXPECT_TRUE(offer_confirmed_by_phone(state, "sid-confirmed", 1600));
    EXPECT_FALSE(offer_confirmed_by_phone(state, "sid-waiting", 1600));
    EXPECT_FALSE(offer_confirmed_by_phone(state, "sid-unknown", 1600));
    EXPECT_FALSE(offer_confirmed_by_phone(state, "sid-confirmed", 1601)) << "expired after 600 s";
    EXPECT_TRUE(state.pending_pairings.empty());
}

}  // namespace
}  // namespace qir::e2e_sessions
