// Protected settings with the device owner in the loop: the plain-write guard, the guarded
// change through the owner prompt (the test stand-in of the native check answers), trusted
// phones and their pairing commands, and the deployer address in the vault. Audit entries
// are read back from a real encrypted database.
#include "protection/security_settings.hpp"
#include "protection/security_settings_change.hpp"

#include "phone/e2e_sessions.hpp"
#include "phone/phone_proof.hpp"
#include "phone/relay.hpp"
#include "phone/relay_message.hpp"
#include "phone/trusted_phones.hpp"
#include "phone/trusted_phones_commands.hpp"
#include "protection/guarded_settings.hpp"
#include "protection/local_auth.hpp"
#include "protection/security_settings_commands.hpp"
#include "protection/security_settings_phones.hpp"
#include "protection/settings_guard.hpp"
#include "rt/runtime.hpp"
#include "rt/waiting.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "storage/keystore.hpp"
#include "storage/phone_keys.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/phone_keys.hpp"
#include "support/phone_peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace qir::security_settings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rt::testing::eventually;

using namespace test::phone_keys;

constexpr const char* REFUSED_PASSWORD = "The password was not accepted (Authentication failure)";
constexpr const char* MOVED = "Not changed: this setting changed while you were confirming. Try again.";

// What every test here shares: an application with a real audit log, the test stand-in of
// the owner check (answering "no" unless told otherwise, and writing down every prompt),
// an in-memory vault, a manual clock, and the events the application emits.
class OwnerChecked : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        ASSERT_TRUE(audit::drain_deferred(30s)) << "an earlier test left entries behind";
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(db_path, test::raw_db_key('8'));
        ASSERT_TRUE(conn) << conn.error().message;
        db_state = db::manage(*app, std::move(*conn));
        ASSERT_TRUE(local_auth::load_shim(test::local_auth_testshim()));
        ::setenv("QIR_TEST_LOCAL_AUTH_CALLS", calls.c_str(), 1);
        ::setenv("QIR_TEST_LOCAL_AUTH_GATE", gate.c_str(), 1);
        answer("no");
        phone_proof::lock_pairing_state().offers().clear();
        app->events().listen([this](const shell::Event& event) {
            if (event.name == "store://change") return;
            std::lock_guard guard(events_lock);
            events.push_back(event.name + " " + event.payload_json);
        });
    }
    void TearDown() override {
        for (const char* name : {"QIR_TEST_LOCAL_AUTH_CALLS", "QIR_TEST_LOCAL_AUTH_GATE", "QIR_TEST_LOCAL_AUTH_ANSWER"}) ::unsetenv(name);
        phone_proof::lock_pairing_state().offers().clear();
        EXPECT_TRUE(audit::drain_deferred(30s));
        db_state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }

    static void answer(const char* how) { ::setenv("QIR_TEST_LOCAL_AUTH_ANSWER", how, 1); }

    // The reasons the owner was shown, in order.
    std::vector<std::string> prompts() const {
        std::vector<std::string> reasons;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) reasons.push_back(line.substr(line.find('\t') + 1));
        return reasons;
    }
    std::vector<audit::AuditEntry> audit_rows() {
        auto conn = db_state->lock();
        return audit::read_chain(conn);
    }
    std::vector<std::string> emitted() {
        std::lock_guard guard(events_lock);
        return events;
    }
    std::optional<std::string> stored(const std::string& key) { return settings::get_string(*app, key); }

    template <class Reply>
    Result<Reply> call(Result<Reply> (*body)(shell::App&, const shell::Args&), json args) {
        shell::Payload payload = std::move(args);
        return body(*app, shell::Args("test", payload));
    }
    Result<json> change(const std::string& key, const std::string& value) {
        return call(security_settings_commands::change_security_setting, {{"key", key}, {"value", value}});
    }

    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> db_state;
    std::filesystem::path calls = dir / "prompts";
    std::filesystem::path gate = dir / "gate";
    std::mutex events_lock;  // guards events
    std::vector<std::string> events;
};

void expect_entry(const audit::AuditEntry& row, const std::string& target, const std::string& detail, const std::string& outcome) {
    EXPECT_EQ(row.action_type, "security_setting");
    EXPECT_EQ(row.target, target);
    EXPECT_EQ(row.detail, detail);
    EXPECT_EQ(row.outcome, outcome);
}

// ---- the plain-write guard ----

using SecuritySettingsGuard = OwnerChecked;

TEST_F(SecuritySettingsGuard, APlainWriteThatWeakensIsRefusedStoresNothingAndIsAudited) {
    auto refused = settings::set_string(*app, "sensitive_auth_enabled", "false");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "SECURITY_AUTH_REQUIRED: weakening 'sensitive_auth_enabled' needs your device password. Change it in "
              "Settings → Security.");
    EXPECT_FALSE(stored("sensitive_auth_enabled"));
    EXPECT_FALSE(std::filesystem::exists(data / "settings.json")) << "nothing was saved";
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    expect_entry(rows[0], "sensitive_auth_enabled", "weaken: (default) -> false (plain write, no device-owner check)", "refused");
    EXPECT_TRUE(prompts().empty()) << "a plain write never prompts";
}

TEST_F(SecuritySettingsGuard, StrengtheningIsWrittenAndAuditedUnchangedAndOtherKeysAreNot) {
    ASSERT_TRUE(settings::set_string(*app, "voice_auth_enabled", "true"));
    EXPECT_EQ(stored("voice_auth_enabled"), "true");
    ASSERT_TRUE(settings::set_string(*app, "voice_auth_enabled", "true"));
    ASSERT_TRUE(settings::set_string(*app, "theme", "dark"));
    ASSERT_TRUE(settings::set_string(*app, "auto_lock_minutes", "0"));
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u) << "only the strengthening change is audited";
    expect_entry(rows[0], "voice_auth_enabled", "strengthen: (default) -> true (no check needed)", "changed");

    auto refused = settings::set_string(*app, "api_base_url", "https://elsewhere.example");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("SECURITY_AUTH_REQUIRED: ")) << refused.error();
    ASSERT_TRUE(settings::set_string(*app, "api_base_url", std::string(DEFAULT_API_BASE_URL))) << "the built-in address never weakens";
}

TEST_F(SecuritySettingsGuard, TheGrantedFoldersAreComparedAsTheStoredArray) {
    EXPECT_FALSE(current_value(*app, "granted_file_roots"));
    ASSERT_TRUE(settings::store_set(*app, "granted_file_roots", json::array({"/a", "/b"})));
    EXPECT_EQ(current_value(*app, "granted_file_roots"), R"(["/a","/b"])");
    ASSERT_TRUE(settings::store_set(*app, "granted_file_roots", "/a"));
    EXPECT_EQ(current_value(*app, "granted_file_roots"), "[]");

    auto unreadable = apply_protected_write(*app, "granted_file_roots", R"(["/a",2])");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "The folder list wasn't readable.");
    ASSERT_TRUE(apply_protected_write(*app, "granted_file_roots", R"(["/b"," /a","/b",""])"));
    EXPECT_EQ(current_value(*app, "granted_file_roots"), R"(["/a","/b"])") << "stored normalised by the file-access scope";
}

// ---- change_security_setting through the owner prompt ----

using ChangeSecuritySetting = OwnerChecked;
using SecuritySettingsConfirmAction = OwnerChecked;

TEST_F(ChangeSecuritySetting, AsksTheOwnerAndFollowsTheAnswer) {
    struct Case {
        const char* answer;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"yes", std::nullopt},
        {"no", std::string("Not changed: ") + REFUSED_PASSWORD},
        {"cancel", "Not changed: Authentication was cancelled"},
    };
    std::size_t entries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ASSERT_TRUE(settings::write_string(*app, "adversarial_audit_enabled", "true"));
        answer(c.answer);
        auto reply = change("adversarial_audit_enabled", "false");
        auto rows = audit_rows();
        ASSERT_EQ(rows.size(), ++entries) << "every outcome of a weakening request leaves one entry";
        if (!c.failure) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(*reply, "weaken");
            EXPECT_EQ(stored("adversarial_audit_enabled"), "false");
            expect_entry(rows.back(), "adversarial_audit_enabled", "weaken: true -> false (device owner verified)", "changed");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), *c.failure);
            EXPECT_EQ(stored("adversarial_audit_enabled"), "true");
            expect_entry(rows.back(), "adversarial_audit_enabled",
                         "weaken: true -> false (device-owner check failed: " + c.failure->substr(13) + ")", "refused");
        }
    }
    EXPECT_EQ(prompts(), std::vector<std::string>(3, "turn off the adversarial self-audit"));
}

TEST_F(ChangeSecuritySetting, WritesStrongerValuesWithoutAPrompt) {
    auto first = change("voice_auth_enabled", "true");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "strengthen");
    auto again = change("voice_auth_enabled", "true");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, "unchanged");
    EXPECT_EQ(stored("voice_auth_enabled"), "true");
    EXPECT_TRUE(prompts().empty());
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    expect_entry(rows[0], "voice_auth_enabled", "strengthen: (default) -> true (no check needed)", "changed");
}

TEST_F(ChangeSecuritySetting, RefusesAConfirmationWhenTheValueMovedDuringThePrompt) {
    answer("delay");  // the stand-in holds its prompt open until the gate file exists
    std::optional<Result<json>> reply;
    std::thread task([&] { reply = change("sensitive_auth_enabled", "false"); });
    ASSERT_TRUE(eventually([&] { return prompts().size() == 1; })) << "the prompt never opened";
    // The settings lock is free while the owner looks at the prompt, so another window's write goes through.
    ASSERT_TRUE(try_hold_guard()) << "the settings lock is held across the prompt";
    ASSERT_TRUE(settings::set_string(*app, "sensitive_auth_enabled", "true"));
    std::ofstream(gate).put('x');
    task.join();

    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), MOVED);
    EXPECT_EQ(stored("sensitive_auth_enabled"), "true") << "the other change stays";
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    expect_entry(rows[0], "sensitive_auth_enabled", "weaken: (default) -> false (changed while the prompt was open)", "refused");
}

TEST_F(ChangeSecuritySetting, StoresNothingWhenTheAuditLogCannotBeWritten) {
    shell::App no_database(shell::Paths{data, dir.path() / "logs"});
    answer("yes");
    auto reply = guarded_change(no_database, "phone_approves_desktop", "true");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Not changed: the change could not be written to the audit log.");
    EXPECT_FALSE(settings::get_string(no_database, "phone_approves_desktop"));
    EXPECT_EQ(prompts(), std::vector<std::string>{"let your paired phone approve requests made on this computer"});
}

TEST_F(ChangeSecuritySetting, ReportsAWriteThatFailsAfterTheOwnerConfirmed) {
    auto blocked = dir / "not-a-folder";
    test::write_file(blocked, "");
    shell::App stuck(shell::Paths{blocked, dir.path() / "logs"});
    auto conn = db::open_encrypted(db_path, test::raw_db_key('8'));
    ASSERT_TRUE(conn);
    auto stuck_db = db::manage(stuck, std::move(*conn));
    answer("yes");
    auto reply = guarded_change(stuck, "sensitive_auth_enabled", "false");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Store save error: ")) << reply.error();
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    expect_entry(rows[0], "sensitive_auth_enabled", "weaken: (default) -> false (device owner verified)", "changed");
    expect_entry(rows[1], "sensitive_auth_enabled", "write failed after verification: " + reply.error(), "refused");
}

TEST_F(ChangeSecuritySetting, RefusesEarlyWithoutAPrompt) {
    const std::string long_rule(720, 'r');
    ASSERT_TRUE(settings::write_string(*app, "qir_settings", json{{"privacyRules", {{{"id", long_rule}, {"enabled", true}}}}}.dump()));
    ASSERT_TRUE(settings::write_string(*app, "e2e_legacy_disabled", "true"));
    struct Case {
        const char* key;
        std::string value;
        std::string failure;
        std::optional<std::string> audited;  // the refused entry's detail, when one is written
    };
    const Case cases[] = {
        {"theme", "dark", "'theme' is not a security setting.", std::nullopt},
        {"granted_file_roots", "/a", "The folder list wasn't readable.", std::nullopt},
        {"kestrum_command_pins", "{}", "Not changed: project commands are approved from the Project commands card on the Code page.",
         std::nullopt},
        {"e2e_legacy_disabled", "false", "Not changed: end-to-end encryption cannot be switched back to the server-keyed relay.",
         "weaken: true -> false (sticky, never cleared)"},
        {"qir_workspaces", json{{"workspaces", {{{"path", "/p/a"}}, {{"path", "/p/b"}}}}}.dump(), "Not changed: add one workspace at a time.",
         R"(weaken: workspaces added: [/p/a, /p/b] removed: [] (Not changed: add one workspace at a time.))"},
        {"qir_settings", R"({"privacyRules":[]})", "Not changed: this change can't be shown in full for you to confirm.",
         "weaken: redaction rules off: " + long_rule + "; MCP servers on or changed: [] (prompt text not plain)"},
    };
    for (const Case& c : cases) {
        auto before = audit_rows().size();
        auto reply = change(c.key, c.value);
        ASSERT_FALSE(reply) << c.key;
        EXPECT_EQ(reply.error(), c.failure);
        auto rows = audit_rows();
        if (!c.audited) {
            EXPECT_EQ(rows.size(), before) << c.key;
        } else {
            ASSERT_EQ(rows.size(), before + 1) << c.key;
            // The audit log keeps the first 800 characters of a detail.
            expect_entry(rows.back(), c.key, c.audited->substr(0, 800), "refused");
        }
    }
    EXPECT_TRUE(prompts().empty());
    EXPECT_EQ(stored("e2e_legacy_disabled"), "true");
}

TEST_F(ChangeSecuritySetting, GrantsAFolderThroughTheFileAccessScope) {
    auto folder = dir / "projects";
    std::filesystem::create_directories(folder);
    answer("yes");
    auto reply = change("granted_file_roots", json::array({folder.string()}).dump());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "weaken");
    EXPECT_EQ(prompts(), std::vector<std::string>{"let QIR's tools write to " + folder.string()});
    EXPECT_EQ(current_value(*app, "granted_file_roots"), json::array({folder.string()}).dump());

    auto removed = change("granted_file_roots", "[]");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, "strengthen");
    EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(SecuritySettingsConfirmAction, AuditsEachOutcome) {
    answer("yes");
    {
        auto turn = confirm_sensitive_action(*app, "push main to origin", "kestrum_lite_push", "Not pushed", "push feat/L-1 to origin");
        ASSERT_TRUE(turn) << turn.error();
        EXPECT_TRUE(turn->owns_lock()) << "the caller holds the owner prompt until its write has ended";
        std::optional<Result<local_auth::OwnerPromptTurn>> second;
        std::thread other([&] { second = confirm_sensitive_action(*app, "pull main", "kestrum_lite_pull", "Kestrum Lite can't start", "pull main"); });
        // The other confirmation waits for this turn: its prompt is not shown meanwhile.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(prompts().size(), 1u);
        turn->unlock();
        other.join();
        ASSERT_TRUE(second && *second);
    }
    answer("no");
    auto refused = confirm_sensitive_action(*app, "push main to origin", "kestrum_lite_push", "Not pushed", "push feat/L-1 to origin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("Not pushed: ") + REFUSED_PASSWORD);
    auto hidden = confirm_sensitive_action(*app, "push\u202emain", "kestrum_lite_push", "Not pushed", "push feat/L-1 to origin");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), "Not pushed: this git action can't be shown in full for you to confirm.");
    auto setup = confirm_sensitive_action(*app, std::string(701, 'x'), "project_setup", "Not saved", "save .torvan/project.yml", "this set-up");
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), "Not saved: this set-up can't be shown in full for you to confirm.");
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 5u);
    expect_entry(rows[0], "kestrum_lite_push", "push feat/L-1 to origin (device owner verified)", "changed");
    expect_entry(rows[1], "kestrum_lite_pull", "pull main (device owner verified)", "changed");
    expect_entry(rows[2], "kestrum_lite_push", std::string("push feat/L-1 to origin (device-owner check failed: ") + REFUSED_PASSWORD + ")",
                 "refused");
    expect_entry(rows[3], "kestrum_lite_push", "push feat/L-1 to origin (prompt text not plain)", "refused");
    expect_entry(rows[4], "project_setup", "save .torvan/project.yml (prompt text not plain)", "refused");
    EXPECT_EQ(prompts().size(), 3u);
}

TEST(SecuritySettingsRefusal, ThePrefixIsWrittenOnce) {
    EXPECT_EQ(refusal("Not saved", "the file changed"), "Not saved: the file changed");
    EXPECT_EQ(refusal("Not saved", "Not saved: the file changed"), "Not saved: the file changed");
    EXPECT_EQ(refusal("Not saved", "Not saved. Try again"), "Not saved. Try again");
    EXPECT_EQ(refusal("Not saved", "Not savedness"), "Not saved: Not savedness");
}

// ---- trusted phones ----

class TrustedPhones : public OwnerChecked {
protected:
    std::uint64_t now() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count());
    }
    void offer(const char* id, const char* key, const char* label, std::uint8_t version = 2, bool confirmed = true,
               std::uint64_t age = 0) {
        phone_proof::PairingOffer o;
        o.id = id;
        o.public_key = key;
        o.fingerprint = phone_keys::key_fingerprint(key).value_or("");
        o.label = label;
        o.version = version;
        o.confirmed = confirmed;
        o.received_at = now() - age;
        phone_proof::lock_pairing_state().offers().push_back(o);
    }
    std::vector<std::string> offer_ids() {
        std::vector<std::string> ids;
        for (const auto& o : phone_proof::lock_pairing_state().offers()) ids.push_back(o.id);
        return ids;
    }
    void trust(std::initializer_list<std::pair<const char*, const char*>> list) {
        std::vector<PinnedPhone> phones;
        for (auto [key, label] : list) phones.push_back({key, label, "2026-01-01T00:00:00+00:00"});
        ASSERT_TRUE(settings::write_string(*app, "phone_approval_keys", phones_json(phones)));
    }
    std::vector<std::string> trusted_labels() {
        std::vector<std::string> labels;
        for (const auto& phone : trusted_phones(*app)) labels.push_back(phone.label);
        return labels;
    }
    Result<nlohmann::ordered_json> confirm(const char* id, std::optional<std::string> replaces = std::nullopt) {
        json args{{"offerId", id}};
        if (replaces) args["replaces"] = *replaces;
        return call(trusted_phones_commands::phone_pair_confirm, args);
    }
    std::string paired_at_now() const { return utc::rfc3339(rt::clock().now()); }
    const std::string changed_event = "phone-pairing-changed null";
};

TEST_F(TrustedPhones, ConfirmingAnOfferTrustsThePhoneOnceTheOwnerConfirms) {
    offer("o1", KEY_A, "Anna");
    offer("o2", KEY_B, "Ben");
    answer("yes");
    auto view = confirm("o1");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->dump(), nlohmann::ordered_json({{"fingerprint", FP_A}, {"label", "Anna"}, {"paired_at", paired_at_now()}}).dump());
    EXPECT_EQ(stored("phone_approval_keys"), phones_json({{KEY_A, "Anna", paired_at_now()}}));
    EXPECT_EQ(offer_ids(), std::vector<std::string>{"o2"});
    EXPECT_EQ(emitted(), std::vector<std::string>{changed_event});
    EXPECT_EQ(prompts(), std::vector<std::string>{std::string("trust the phone with key fingerprint ") + FP_A +
                                                  " (named \"Anna\") to approve actions on this computer with Face ID. Only confirm "
                                                  "if the phone shows the same fingerprint"});
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    expect_entry(rows[0], "phone_approval_keys",
                 std::string("weaken: phones trusted: [") + FP_A + " Anna] removed: [] (device owner verified)", "changed");
}

TEST_F(TrustedPhones, ARefusedConfirmationLeavesTheOfferPendingAndTheListAlone) {
    offer("o1", KEY_A, "Anna");
    auto refused = confirm("o1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("Not changed: ") + REFUSED_PASSWORD);
    EXPECT_FALSE(stored("phone_approval_keys"));
    EXPECT_EQ(offer_ids(), std::vector<std::string>{"o1"});
    EXPECT_TRUE(emitted().empty());
}

TEST_F(TrustedPhones, ConfirmationsThatCannotGoAheadSayWhy) {
    offer("old", KEY_A, "Anna", 2, true, 601);
    offer("fresh", KEY_B, "Ben", 2, true, 600);
    offer("unconfirmed", KEY_B, "Ben", 2, false);
    offer("v1", KEY_C, "Cleo", 1);
    offer("long name", KEY_C, "Cleopatra the Seventh of Egypt and Others");
    EXPECT_EQ(confirm("old").error(), "That pairing request expired. Start pairing again on the phone.");
    EXPECT_EQ(confirm("missing").error(), "That pairing request expired. Start pairing again on the phone.");
    EXPECT_EQ(confirm("unconfirmed").error(),
              "Confirm the pairing code on the phone first. Trust is available once the phone has confirmed the code.");
    EXPECT_EQ(confirm("long name").error(), "Not changed: the phone's name can't be shown in full for you to confirm.");
    EXPECT_EQ(confirm("fresh", FP_C).error(), "The phone to replace is not paired with this computer.");
    ASSERT_TRUE(settings::write_string(*app, "e2e_legacy_disabled", "true"));
    EXPECT_EQ(confirm("v1").error(), "This phone runs an older QIR Mobile. Update it, then pair again.");
    ASSERT_TRUE(settings::write_string(*app, "phone_approval_keys", "[{}]"));
    EXPECT_EQ(confirm("fresh").error(), "The paired-phone list could not be read. Unpair all phones to reset it.");
    EXPECT_TRUE(prompts().empty());
    EXPECT_TRUE(emitted().empty());
    EXPECT_EQ(offer_ids(), (std::vector<std::string>{"fresh", "unconfirmed", "v1", "long name"}));
}

TEST_F(TrustedPhones, AnAlreadyTrustedPhoneIsConfirmedWithoutAPrompt) {
    trust({{KEY_A, "Anna"}});
    offer("again", KEY_A, "Anna's new name");
    EXPECT_EQ(confirm("again", FP_A).error(), "This phone is already paired, so it replaces nothing.");
    auto view = confirm("again");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->dump(),
              nlohmann::ordered_json({{"fingerprint", FP_A}, {"label", "Anna"}, {"paired_at", "2026-01-01T00:00:00+00:00"}}).dump());
    EXPECT_TRUE(offer_ids().empty());
    EXPECT_TRUE(prompts().empty());
    EXPECT_EQ(trusted_labels(), std::vector<std::string>{"Anna"});
    EXPECT_EQ(emitted(), std::vector<std::string>{changed_event});
}

TEST_F(TrustedPhones, ReplacingAPhoneNamesItInThePromptAndAuditsTheReplacement) {
    trust({{KEY_A, "Anna"}, {KEY_C, "Cleo"}});
    offer("o1", KEY_B, "Ben");
    answer("yes");
    auto view = confirm("o1", FP_A);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(trusted_labels(), (std::vector<std::string>{"Cleo", "Ben"}));
    EXPECT_EQ(prompts(), std::vector<std::string>{std::string("trust the phone with key fingerprint ") + FP_B +
                                                  " (named \"Ben\") to approve actions on this computer with Face ID, in place of "
                                                  "the phone named \"Anna\". Only confirm if the phone shows the same fingerprint"});
    ASSERT_TRUE(audit::drain_deferred(30s));
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    expect_entry(rows[0], "phone_approval_keys",
                 std::string("weaken: phones trusted: [") + FP_B + " Ben] removed: [" + FP_A + " Anna] (device owner verified)", "changed");
    EXPECT_EQ(rows[1].action_type, "phone_pairing");
    EXPECT_EQ(rows[1].target, FP_A);
    EXPECT_EQ(rows[1].detail, std::string("replaced by ") + FP_B);
    EXPECT_EQ(rows[1].outcome, "unpaired");
}

TEST_F(TrustedPhones, AnOlderPhoneLearnsThatItsKeyWasPinned) {
    auto relay_state = app->state().manage(std::make_shared<relay::RelayState>());
    std::vector<std::string> frames;
    *relay_state->sender.lock() = test::writer_fn([&](std::string_view text) -> Result<void> {
        frames.emplace_back(text);
        return {};
    });
    relay::LegacyKey key{};
    key.fill(4);
    *relay_state->legacy_key.lock() = key;
    offer("v1", KEY_A, "Anna", 1);
    answer("yes");
    ASSERT_TRUE(confirm("v1"));
    ASSERT_EQ(frames.size(), 1u);
    auto frame = json::parse(frames[0]);
    EXPECT_EQ(frame["type"], "phone_key.pinned");
    EXPECT_FALSE(frame.contains("target_device_id"));
    relay::RelayMessage sent;
    sent.type = frame["type"];
    sent.payload = frame["payload"];
    sent.encrypted = true;
    EXPECT_EQ(relay::open_legacy_payload(sent, key), (json{{"desktop_id", relay::device_id(*app)}, {"key_id", FP_A}}));

}

TEST_F(TrustedPhones, DismissingRemovesOnlyThatOffer) {
    offer("o1", KEY_A, "Anna");
    offer("o2", KEY_B, "Ben");
    ASSERT_TRUE(call(trusted_phones_commands::phone_pair_dismiss, {{"offerId", "o1"}}));
    ASSERT_TRUE(call(trusted_phones_commands::phone_pair_dismiss, {{"offerId", "unknown"}}));
    EXPECT_EQ(offer_ids(), std::vector<std::string>{"o2"});
    EXPECT_TRUE(emitted().empty());
}

TEST_F(TrustedPhones, UnpairingRemovesThePhoneWithoutAPromptAndAnnouncesIt) {
    trust({{KEY_A, "Anna"}, {KEY_B, "Ben"}});
    ASSERT_TRUE(call(trusted_phones_commands::phone_unpair, {{"fingerprint", FP_A}}));
    EXPECT_EQ(trusted_labels(), std::vector<std::string>{"Ben"});
    ASSERT_TRUE(call(trusted_phones_commands::phone_unpair, {{"fingerprint", "0000-0000-0000-0000-0000"}})) << "an unknown phone rewrites the same list";
    EXPECT_EQ(trusted_labels(), std::vector<std::string>{"Ben"});
    EXPECT_EQ(emitted(), std::vector<std::string>(2, changed_event));
    EXPECT_TRUE(prompts().empty());
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    expect_entry(rows[0], "phone_approval_keys",
                 std::string("strengthen: phones trusted: [] removed: [") + FP_A + " Anna] (no check needed)", "changed");

    ASSERT_TRUE(settings::write_string(*app, "phone_approval_keys", "not a list"));
    ASSERT_TRUE(call(trusted_phones_commands::phone_unpair, {{"fingerprint", FP_B}}));
    EXPECT_EQ(stored("phone_approval_keys"), "[]") << "an unreadable list is reset";
}

TEST_F(TrustedPhones, TheStateShowsOffersPhonesAndTheirSessions) {
    // Sessions live in the vault, as the end-to-end state stores them.
    auto session = [](const char* fp, const char* phone) {
        return json{{"phone_fp", fp}, {"phone_device_id", phone}, {"label", "x"}, {"desktop_id", "desk"}, {"epoch", 3},
                    {"rk", std::string(64, 'A')}, {"prev_epoch", nullptr}, {"prev_rk", nullptr}, {"activated_at", 100},
                    {"rotated_at", 200}}
            .dump();
    };
    {
        std::lock_guard guard(vault->lock);
        vault->item = json{{"e2e.sessions", R"(["s1"])"}, {"e2e.session.s1", session(FP_A, "phone-a")}}.dump();
    }
    auto e2e = app->state().manage(std::make_shared<e2e_sessions::E2eReplayState>(std::nullopt, std::nullopt, e2e_sessions::vault_adapter()));
    e2e_sessions::PendingPairing waiting;
    waiting.key_id = FP_B;
    waiting.phone_device_id = "phone-b";
    waiting.trusted = true;
    waiting.received_at = now();
    e2e->lock()->pending_pairings.push_back(waiting);
    trust({{KEY_A, "Anna"}, {KEY_B, "Ben"}, {KEY_C, "Cleo"}});
    offer("o1", KEY_C, "Cleo", 2, false, 10);

    auto state = call(trusted_phones_commands::phone_pairing_state, json::object());
    ASSERT_TRUE(state);
    auto none = nlohmann::ordered_json{{"state", "none"}, {"epoch", nullptr}, {"activated_at", nullptr}, {"rotated_at", nullptr}};
    auto phone = [](const char* fp, const char* label, nlohmann::ordered_json e2e_view) {
        return nlohmann::ordered_json{{"fingerprint", fp}, {"label", label}, {"paired_at", "2026-01-01T00:00:00+00:00"}, {"e2e", e2e_view}};
    };
    nlohmann::ordered_json paired = nlohmann::ordered_json::array(
        {phone(FP_A, "Anna", {{"state", "active"}, {"epoch", 3}, {"activated_at", 100}, {"rotated_at", 200}}),
         phone(FP_B, "Ben", {{"state", "waiting"}, {"epoch", nullptr}, {"activated_at", nullptr}, {"rotated_at", nullptr}}),
         phone(FP_C, "Cleo", none)});
    EXPECT_EQ((*state)["paired"].dump(), paired.dump());
    EXPECT_EQ((*state)["readable"], true);
    ASSERT_EQ((*state)["offers"].size(), 1u);
    EXPECT_EQ((*state)["offers"][0]["id"], "o1");
    EXPECT_EQ((*state)["offers"][0]["fingerprint"], FP_C);

    // Unpairing wipes the phone's stored session and its pending handshakes.
    ASSERT_TRUE(call(trusted_phones_commands::phone_unpair, {{"fingerprint", FP_A}}));
    ASSERT_TRUE(call(trusted_phones_commands::phone_unpair, {{"fingerprint", FP_B}}));
    {
        auto held = e2e->lock();
        EXPECT_TRUE(e2e_sessions::phones_with_fingerprint(*held, FP_A).empty());
        EXPECT_TRUE(held->pending_pairings.empty());
    }
    EXPECT_FALSE(json::parse(vault->item_text().value_or("{}")).contains("e2e.session.s1"));

    ASSERT_TRUE(settings::write_string(*app, "phone_approval_keys", "[1]"));
    auto unreadable = call(trusted_phones_commands::phone_pairing_state, json::object());
    EXPECT_EQ((*unreadable)["readable"], false);
    EXPECT_TRUE((*unreadable)["paired"].empty());
}

// ---- deployer ----

class Deployer : public OwnerChecked {
protected:
    Result<json> configure(const std::string& url, std::optional<std::string> token = std::nullopt) {
        json args{{"url", url}};
        if (token) args["token"] = *token;
        return call(security_settings_commands::set_deployer_config, args);
    }
    std::optional<std::string> secret(const char* name) { return keystore::get_secret(name); }
    void put(const char* name, const std::string& value) { ASSERT_TRUE(keystore::set_secret(name, value)); }
};

TEST_F(Deployer, TheCurrentAddressComesFromTheVaultThenTheSettings) {
    EXPECT_EQ(current_deployer_url(*app), "http://127.0.0.1:65432");
    ASSERT_TRUE(settings::write_string(*app, "fastapi_url", "https://fast.example"));
    EXPECT_EQ(current_deployer_url(*app), "https://fast.example");
    ASSERT_TRUE(settings::write_string(*app, "deployer_url", "https://settings.example"));
    EXPECT_EQ(current_deployer_url(*app), "https://settings.example");
    put("deployer.url", "https://vault.example");
    EXPECT_EQ(current_deployer_url(*app), "https://vault.example");
    put("deployer.url", "  ");
    EXPECT_EQ(current_deployer_url(*app), "http://127.0.0.1:65432") << "an empty vault entry means the default";
}

TEST_F(Deployer, ABlankAddressGoesBackToTheDefaultWithoutAPrompt) {
    put("deployer.url", "https://deploy.example");
    ASSERT_TRUE(configure("   "));
    EXPECT_EQ(secret("deployer.url"), "");
    EXPECT_EQ(current_deployer_url(*app), "http://127.0.0.1:65432");
    EXPECT_TRUE(prompts().empty());
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    expect_entry(rows[0], "deployer.url (keychain)", "strengthen: https://deploy.example/ -> http://127.0.0.1:65432/ (no check needed)",
                 "changed");
}

TEST_F(Deployer, TheSameAddressWithATrailingSlashIsNoChange) {
    put("deployer.url", "https://deploy.example");
    ASSERT_TRUE(configure(" https://deploy.example/ "));
    EXPECT_EQ(secret("deployer.url"), "https://deploy.example/") << "the text sent, trimmed";
    EXPECT_TRUE(audit_rows().empty());
    EXPECT_TRUE(prompts().empty());
}

TEST_F(Deployer, ANewAddressNeedsTheOwner) {
    answer("yes");
    ASSERT_TRUE(configure("https://deploy.example/", " tok-1 "));
    EXPECT_EQ(secret("deployer.url"), "https://deploy.example/");
    EXPECT_EQ(secret("deployer.token"), "tok-1");
    EXPECT_EQ(prompts(), std::vector<std::string>{"send deploy requests and your deploy token to https://deploy.example/"});
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    expect_entry(rows[0], "deployer.url (keychain)",
                 "weaken: http://127.0.0.1:65432/ -> https://deploy.example/ (device owner verified)", "changed");

    ASSERT_TRUE(configure("https://deploy.example")) << "no token argument keeps the token";
    EXPECT_EQ(secret("deployer.token"), "tok-1");
    ASSERT_TRUE(configure("https://deploy.example", "   "));
    EXPECT_FALSE(secret("deployer.token")) << "a blank token removes it";
}

TEST_F(Deployer, RefusalsChangeNeitherAddressNorToken) {
    put("deployer.token", "keep");
    auto credentials = configure("https://user:pw@deploy.example", "new");
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error(),
              "Not changed: that is not a plain http(s) address (no spaces, hidden characters or user:password, at most 200 characters).");
    auto denied = configure("https://deploy.example", "new");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), std::string("Not changed: ") + REFUSED_PASSWORD);
    EXPECT_FALSE(secret("deployer.url"));
    EXPECT_EQ(secret("deployer.token"), "keep");
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    expect_entry(rows[0], "deployer.url (keychain)",
                 "weaken: http://127.0.0.1:65432/ -> https://deploy.example/ (not a plain address)", "refused");
    expect_entry(rows[1], "deployer.url (keychain)",
                 std::string("weaken: http://127.0.0.1:65432/ -> https://deploy.example/ (device-owner check failed: ") +
                     REFUSED_PASSWORD + ")",
                 "refused");
    EXPECT_EQ(prompts().size(), 1u) << "only the plain address reached the prompt";
}

TEST_F(Deployer, AnAddressThatMovedDuringThePromptIsNotOverwritten) {
    answer("delay");
    std::optional<Result<json>> reply;
    std::thread task([&] { reply = configure("https://deploy.example"); });
    ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }));
    put("deployer.url", "https://other.example");
    std::ofstream(gate).put('x');
    task.join();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), MOVED);
    EXPECT_EQ(secret("deployer.url"), "https://other.example");
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    expect_entry(rows[0], "deployer.url (keychain)",
                 "weaken: http://127.0.0.1:65432/ -> https://deploy.example/ (changed while the prompt was open)", "refused");
}

}  // namespace
}  // namespace qir::security_settings
