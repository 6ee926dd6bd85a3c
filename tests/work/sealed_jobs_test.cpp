// The jobs list with fields sealed end to end: opened for this desktop's session, refused
// for another phone's, and for a retired epoch.
#include "work/jobs.hpp"

#include "account/auth.hpp"
#include "phone/protocol_labels.hpp"
#include "phone/session_fixture.hpp"
#include "shell/app.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_platform.hpp"

namespace qir::jobs {
namespace {

using e2e::Channel;
using test::SID_A;
using test::SID_B;

class SealedJobs : public test::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        test::install_memory_vault();
        app.state().manage(state);
        ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url()));
        auto [access, refresh] = platform.issue_tokens();
        ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}}));
    }
    void TearDown() override {
        test::install_memory_vault();
        SessionFixture::TearDown();
    }
    // What this desktop sealed for the phone of the session, as the worker's reports do.
    std::string desktop_seal(const std::string& job_id, std::string_view label, const std::string& text) {
        auto held = state->lock();
        auto sealed = e2e_sessions::seal_for_phone(*held, SID_A, Channel::Job, label, job_id, nlohmann::json{{"text", text}}.dump());
        EXPECT_TRUE(sealed) << sealed.error();
        return sealed ? sealed->envelope : std::string();
    }
    // The same under the key of an epoch the session no longer keeps.
    std::string retired_seal(const std::string& job_id, std::string_view label) {
        auto key = e2e_sessions::message_key(root_of(0), SID_A, 0, e2e::Direction::D2P);
        auto envelope = e2e::seal_envelope(key, {SID_A, 0, e2e::Direction::D2P, Channel::Job, std::string(label), job_id, 9},
                                           phone_crypto::bytes_of(R"({"text":"old"})"));
        EXPECT_TRUE(envelope);
        return envelope ? e2e::envelope_to_text(*envelope) : std::string();
    }
    static nlohmann::json sealed_job(const std::string& id, const std::string& prompt, const std::string& reply, const std::string& error) {
        return {{"id", id},          {"prompt", prompt},     {"job_type", "prompt"}, {"client_slug", "acme"}, {"status", "completed"},
                {"priority", 0},     {"requires_approval", true}, {"plan_json", {{"plain", true}}},           {"result_json", nullptr},
                {"response_text", reply}, {"error_message", error}, {"created_at", "2026-01-01T00:00:00Z"},    {"e2e", 2}};
    }

    test::FakePlatform platform;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(SealedJobs, FieldsOpenForThisDesktopAndShowWhyTheyDoNotOtherwise) {
    add_session(SID_A, "FP-A", 2);
    const std::string ours = phone_seal(root_of(2), SID_A, 2, Channel::Job, std::string(protocol_labels::JOB_PROMPT), 5,
                                        R"({"prompt":"write the report"})");
    const std::string other_phone = phone_seal(root_of(2), SID_B, 2, Channel::Job, std::string(protocol_labels::JOB_PROMPT), 5,
                                               R"({"prompt":"not ours"})");
    const std::string no_prompt_key = phone_seal(root_of(2), SID_A, 2, Channel::Job, std::string(protocol_labels::JOB_PROMPT), 6,
                                                 R"({"text":"no prompt"})");
    const std::string mislabelled = phone_seal(root_of(2), SID_A, 2, Channel::Job, "job.other", 7, R"({"prompt":"x"})");
    nlohmann::json list = nlohmann::json::array({
        sealed_job("j1", ours, desktop_seal("j1", protocol_labels::JOB_RESPONSE_TEXT, "done"), ""),
        sealed_job("j2", other_phone, retired_seal("j2", protocol_labels::JOB_RESPONSE_TEXT),
                   desktop_seal("j2", protocol_labels::JOB_ERROR_MESSAGE, "it broke")),
        // Sealed for another job: the id in the envelope must match.
        sealed_job("j3", no_prompt_key, desktop_seal("j1", protocol_labels::JOB_RESPONSE_TEXT, "moved"), " \n"),
        sealed_job("j4", mislabelled, "", ""),
    });
    platform.reply("GET", "/api/qir/jobs/", {200, list.dump(), "application/json"});
    auto jobs = get_pending_jobs(app);
    ASSERT_TRUE(jobs) << jobs.error();
    struct Expected {
        const char* prompt;
        const char* response;
        const char* error;
    };
    const Expected expected[] = {
        {"write the report", "done", ""},
        {SEALED_PROMPT_UNREADABLE, SEALED_TEXT_UNREADABLE, "it broke"},
        {SEALED_PROMPT_UNREADABLE, SEALED_TEXT_UNREADABLE, " \n"},
        {SEALED_PROMPT_UNREADABLE, "", ""},
    };
    ASSERT_EQ(jobs->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& job = (*jobs)[i];
        EXPECT_EQ(job["prompt"], expected[i].prompt) << i;
        EXPECT_EQ(job["response_text"], expected[i].response) << i;
        EXPECT_EQ(job["error_message"], expected[i].error) << i;
        EXPECT_EQ(job["origin"], "phone") << i;
    }
    EXPECT_EQ((*jobs)[0]["plan_json"], (nlohmann::json{{"plain", true}})) << "plans are shown as received";
}

}  // namespace
}  // namespace qir::jobs
