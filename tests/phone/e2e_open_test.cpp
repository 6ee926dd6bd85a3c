// Sealing for a session and opening what a phone sent, with the replay state and its file.
#include "phone/e2e.hpp"
#include "phone/e2e_open.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/session_fixture.hpp"
#include "shell/app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::e2e_sessions {
namespace {

using e2e::Channel;
using e2e::OpenError;
using test::SID_A;
using test::SID_B;

class SealAndOpen : public test::SessionFixture {
protected:
    std::expected<e2e::Opened, OpenError> open(const std::string& text, Channel ch = Channel::Relay, const std::string& type = "command",
                                               std::optional<std::string_view> job = std::nullopt) {
        auto held = state->lock();
        return e2e::open_envelope(*held, text, ch, type, job);
    }
    Result<SealedMessage> seal(const std::string& sid, Channel ch = Channel::Relay, const std::string& type = "approval.request") {
        auto held = state->lock();
        return seal_for_phone(*held, sid, ch, type, "ref-1", R"({"id":"a1"})");
    }
    static std::uint64_t counter_of(const std::string& envelope) { return e2e::parse_envelope(envelope)->header.ctr; }
};

TEST_F(SealAndOpen, CountersRunPerEpochAndChannelAndTheFileFollows) {
    add_session(SID_A, "FP-A", 4);
    auto first = seal(SID_A);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->sid, SID_A);
    EXPECT_EQ(first->phone_device_id, "phone-0123");
    EXPECT_EQ(first->message_type, "approval.request");
    EXPECT_EQ(counter_of(first->envelope), 1u);
    EXPECT_EQ(counter_of(seal(SID_A)->envelope), 2u);
    EXPECT_EQ(counter_of(seal(SID_A, Channel::Job, "job.response_text")->envelope), 1u) << "each channel counts on its own";
    EXPECT_EQ(phone_open(root_of(4), first->envelope), R"({"id":"a1"})");

    auto file = parse_replay_file(test::read_file(replay_path));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->sessions.at(SID_A).send, (std::map<std::string, std::uint64_t>{{"4.job", 2}, {"4.relay", 3}}));
    EXPECT_EQ(file->sessions.at(SID_A).sent_in_epoch, 3u);
}

TEST_F(SealAndOpen, AfterALostReplayFileCountersStartFromTheClock) {
    add_session(SID_A, "FP-A", 2);
    state->lock()->replay.sessions.clear();
    auto sealed = seal(SID_A);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(counter_of(sealed->envelope), static_cast<std::uint64_t>(START) * 1000) << "milliseconds, not 1";
    EXPECT_EQ(counter_of(seal(SID_A)->envelope), static_cast<std::uint64_t>(START) * 1000 + 1);
}

TEST_F(SealAndOpen, SealingFailsForAnUnknownSessionAnExhaustedCounterOrAnUnwritableFile) {
    add_session(SID_A, "FP-A");
    EXPECT_EQ(seal(SID_B).error(), "No end-to-end session for that phone.");

    state->lock()->replay.sessions[SID_A].send["0.relay"] = e2e::MAX_COUNTER + 1;
    EXPECT_EQ(seal(SID_A).error(), "The send counter is exhausted; rotate the keys.");
    state->lock()->replay.sessions[SID_A].send["0.relay"] = e2e::MAX_COUNTER;
    EXPECT_TRUE(seal(SID_A)) << "the last counter is still usable";
    EXPECT_EQ(seal(SID_A).error(), "The send counter is exhausted; rotate the keys.");

    // A folder in the file's place makes the rename fail: nothing is sealed, the folder's
    // content stays, and the drawn counter stays drawn in memory.
    state->lock()->replay.sessions[SID_A].send["0.job"] = 5;
    std::filesystem::remove(replay_path);
    std::filesystem::create_directories(replay_path / "kept");
    auto blocked = seal(SID_A, Channel::Job);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Could not write the replay state: ")) << blocked.error();
    EXPECT_NE(blocked.error().find("Is a directory"), std::string::npos) << blocked.error();
    EXPECT_TRUE(std::filesystem::is_directory(replay_path / "kept"));
    EXPECT_EQ(state->lock()->replay.sessions[SID_A].send["0.job"], 6u);
}

TEST_F(SealAndOpen, WithoutAPathEverythingWorksAndNoFileIsMade) {
    state->lock()->path.reset();
    add_session(SID_A, "FP-A", 1);
    ASSERT_TRUE(seal(SID_A));
    ASSERT_TRUE(open(phone_seal(root_of(1), SID_A, 1, Channel::Relay, "command", 1, "{}")));
    EXPECT_FALSE(std::filesystem::exists(replay_path.parent_path()));
}

TEST_F(SealAndOpen, OpeningRefusesWithTheRightCode) {
    add_session(SID_A, "FP-A", 5);
    const auto rk = root_of(5);
    auto good = phone_seal(rk, SID_A, 5, Channel::Relay, "command", 1, R"({"a":1})");
    auto desktop_sealed = [&] {
        auto key = message_key(rk, SID_A, 5, e2e::Direction::D2P);
        return e2e::envelope_to_text(*e2e::seal_envelope(
            key, {SID_A, 5, e2e::Direction::D2P, Channel::Relay, "command", "r", 9}, phone_crypto::bytes_of("{}")));
    };
    // The first character of the ciphertext's base64 belongs to a full group, so any other
    // letter there still reads as canonical base64 and only the authentication can refuse it.
    auto tampered = good;
    const std::size_t ct_at = tampered.find(R"("ct":")") + 6;
    tampered[ct_at] = tampered[ct_at] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string text;
        Channel ch;
        std::string type;
        OpenError expected;
    };
    const Case cases[] = {
        {"not an envelope", "{\"v\":2}", Channel::Relay, "command", OpenError::Malformed},
        {"unknown session", phone_seal(rk, SID_B, 5, Channel::Relay, "command", 1, "{}"), Channel::Relay, "command", OpenError::NoSession},
        {"desktop to phone", desktop_sealed(), Channel::Relay, "command", OpenError::NotAccepted},
        {"another channel", good, Channel::Job, "command", OpenError::NotAccepted},
        {"another type", good, Channel::Relay, "chat.message", OpenError::NotAccepted},
        {"two epochs back", phone_seal(root_of(3), SID_A, 3, Channel::Relay, "command", 1, "{}"), Channel::Relay, "command",
         OpenError::NotAccepted},
        {"a later epoch", phone_seal(root_of(6), SID_A, 6, Channel::Relay, "command", 1, "{}"), Channel::Relay, "command",
         OpenError::NotAccepted},
        {"a changed ciphertext", tampered, Channel::Relay, "command", OpenError::NotAccepted},
        {"under another key", phone_seal(root_of(9), SID_A, 5, Channel::Relay, "command", 2, "{}"), Channel::Relay, "command",
         OpenError::NotAccepted},
    };
    for (const Case& c : cases) {
        auto opened = open(c.text, c.ch, c.type);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.expected) << c.name;
    }
    EXPECT_EQ(state->lock()->replay.sessions[SID_A].recv["5.relay"].high, 0u) << "nothing refused left a mark";

    auto opened = open(good);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sid, SID_A);
    EXPECT_EQ(std::string(opened->plaintext.begin(), opened->plaintext.end()), R"({"a":1})");
    EXPECT_EQ(open(good).error(), OpenError::Replay) << "the same message twice";

    // The previous epoch opens while its window is kept.
    state->lock()->replay.sessions[SID_A].recv["4.relay"] = fresh_window();
    EXPECT_TRUE(open(phone_seal(root_of(4), SID_A, 4, Channel::Relay, "command", 3, "{}")));
}

TEST_F(SealAndOpen, WithoutWindowsOnlyAnAwaitedReKeyAcknowledgementIsAccepted) {
    add_session(SID_A, "FP-A", 2);
    state->lock()->replay.sessions.clear();  // the replay file was unreadable at start
    const auto rk = root_of(2);
    EXPECT_EQ(open(phone_seal(rk, SID_A, 2, Channel::Relay, "command", 1, "{}")).error(), OpenError::Replay);
    auto ack = phone_seal(rk, SID_A, 2, Channel::Relay, "e2e.rekey.ack", 1, "{}");
    EXPECT_EQ(open(ack, Channel::Relay, "e2e.rekey.ack").error(), OpenError::Replay) << "no re-key is pending";
    state->lock()->pending_rekeys[SID_A] = PendingRekey{"eph", {}, now(), 3};
    EXPECT_TRUE(open(ack, Channel::Relay, "e2e.rekey.ack"));
    EXPECT_TRUE(state->lock()->replay.sessions.empty()) << "accepted without a window: nothing recorded";

    // A window of fifteen words is no window.
    state->lock()->replay.sessions[SID_A].recv["2.relay"] = ReplayWindow{0, std::vector<std::uint64_t>(15, 0)};
    EXPECT_EQ(open(phone_seal(rk, SID_A, 2, Channel::Relay, "command", 1, "{}")).error(), OpenError::Replay);
}

TEST_F(SealAndOpen, AnAcceptanceThatCannotBeRecordedIsNotDelivered) {
    add_session(SID_A, "FP-A", 1);
    std::filesystem::create_directories(replay_path / "kept");
    auto first = phone_seal(root_of(1), SID_A, 1, Channel::Relay, "command", 1, "{}");
    EXPECT_EQ(open(first).error(), OpenError::Replay);
    std::filesystem::remove_all(replay_path);
    EXPECT_EQ(open(first).error(), OpenError::Replay) << "marked in memory, so never delivered later either";
    ASSERT_TRUE(open(phone_seal(root_of(1), SID_A, 1, Channel::Relay, "command", 2, "{}")));
    auto file = parse_replay_file(test::read_file(replay_path));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->sessions.at(SID_A).recv.at("1.relay").high, 2u);
}

TEST_F(SealAndOpen, AJobPromptReopensOnlyForItsOwnJob) {
    add_session(SID_A, "FP-A", 7);
    auto prompt = phone_seal(root_of(7), SID_A, 7, Channel::Job, "job.prompt", 42, "write the report");
    auto first = open(prompt, Channel::Job, "job.prompt", "job-1");
    ASSERT_TRUE(first);
    EXPECT_EQ(state->lock()->replay.sessions[SID_A].prompts.at("7.42"), "job-1");
    EXPECT_TRUE(open(prompt, Channel::Job, "job.prompt", "job-1")) << "the same job opens its prompt again";
    EXPECT_EQ(open(prompt, Channel::Job, "job.prompt", "job-2").error(), OpenError::Replay);
    EXPECT_EQ(open(prompt, Channel::Job, "job.prompt").error(), OpenError::Replay) << "without a job id the window decides";
    auto file = parse_replay_file(test::read_file(replay_path));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->sessions.at(SID_A).prompts.at("7.42"), "job-1");
}

TEST_F(SealAndOpen, JobFieldsOpenForDisplayWithoutTouchingTheWindows) {
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto shared = app.state().manage(std::make_shared<E2eReplayState>(std::nullopt, std::nullopt, vault.adapter()));
    {
        auto held = shared->lock();
        ASSERT_TRUE(load_sessions(*held));
        StoredSession s;
        s.phone_fp = "FP-A";
        s.epoch = 3;
        s.rk = root_of(3);
        held->sessions->insert_or_assign(SID_A, s);
    }
    auto prompt = phone_seal(root_of(3), SID_A, 3, Channel::Job, "job.prompt", 5, "caf\xC3\xA9 \xFF", "job-9");
    EXPECT_EQ(e2e::open_job_field(app, prompt, e2e::Direction::P2D, "job.prompt", std::nullopt), "caf\xC3\xA9 \xEF\xBF\xBD");
    EXPECT_EQ(e2e::open_job_field(app, prompt, e2e::Direction::P2D, "job.prompt", "job-9"), "caf\xC3\xA9 \xEF\xBF\xBD");
    EXPECT_EQ(e2e::open_job_field(app, prompt, e2e::Direction::P2D, "job.prompt", "job-8"), std::nullopt);
    EXPECT_EQ(e2e::open_job_field(app, prompt, e2e::Direction::D2P, "job.prompt", std::nullopt), std::nullopt);
    EXPECT_EQ(e2e::open_job_field(app, prompt, e2e::Direction::P2D, "job.response_text", std::nullopt), std::nullopt);
    EXPECT_TRUE(shared->lock()->replay.sessions.empty());
}

TEST_F(SealAndOpen, TheFileListsEpochsInByteOrder) {
    ReplayFile file;
    auto& s = file.sessions[SID_A];
    for (const char* key : {"9.relay", "10.relay", "9.job", "10.job"}) s.recv[key] = fresh_window();
    const std::string text = replay_file_json(file);
    const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
    EXPECT_LT(at("10.job"), at("10.relay"));
    EXPECT_LT(at("10.relay"), at("9.job"));
    EXPECT_LT(at("9.job"), at("9.relay"));
    EXPECT_EQ(parse_replay_file(text), file);
}

}  // namespace
}  // namespace qir::e2e_sessions
