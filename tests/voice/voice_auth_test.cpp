// Spoken confirmations: the phrase and its matching (the edit distance beside
// python3-levenshtein, the lower-casing and the score beside Python's own), and whole challenges
// in a child process whose speech library is the stand-in (native/sherpa_stub) transcribing as
// told, whose microphone is a double (tests/support/fake_audio), and whose log is a real
// SQLCipher file read afterwards with the sqlcipher shell.
#include "voice/voice_auth.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/window_module.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/memory_vault.hpp"
#include "support/build_paths.hpp"
#include "support/fake_audio.hpp"
#include "support/in_child.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "voice/sherpa_api.hpp"
#include "voice/speaker_id.hpp"
#include "voice/stt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <dlfcn.h>

namespace qir::voice_auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::u32string u32(std::string_view utf8) {
    std::u32string out;
    for (std::size_t at = 0; at < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[at]);
        int length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        char32_t cp = length == 1 ? c : c & (0x3f >> (length - 1));
        for (int i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(utf8[at + static_cast<std::size_t>(i)]) & 0x3f);
        out.push_back(cp);
        at += static_cast<std::size_t>(length);
    }
    return out;
}

TEST(VoiceChallenges, VerbsAndPhrasesFollowTheActionAndItsDescription) {
    const struct {
        const char* type;
        const char* verb;
    } verbs[] = {{"send_email", "send"}, {"SendEmail", "confirm"}, {"file_remove", "delete"}, {"gmail_send", "send"},
                 {"write_file", "create"}, {"modify_record", "update"}, {"delete_and_send", "send"}, {"", "confirm"}};
    for (const auto& v : verbs) EXPECT_EQ(verb_for(v.type), v.verb) << v.type;
    EXPECT_EQ(make_phrase("send_email", "Send the quarterly report to the finance team", "cobalt"), "send Send the quarterly cobalt");
    EXPECT_EQ(make_phrase("x", "", "opal"), "confirm  opal");
    EXPECT_EQ(make_phrase("file_remove", "  old\tbackups \u2003 now ", "ivy"), "delete old backups now ivy");
    EXPECT_EQ(CHALLENGE_WORDS.size(), 184u);
    EXPECT_EQ(std::set<std::string_view>(CHALLENGE_WORDS.begin(), CHALLENGE_WORDS.end()).size(), 181u);
    EXPECT_EQ(CHALLENGE_WORDS.front(), "ocean");
    EXPECT_EQ(CHALLENGE_WORDS.back(), "umbrella");
}

// The same pairs and phrases through python3-levenshtein and Python's own lower-casing and
// splitting, which follow Unicode as the program does.
TEST(VoiceChallenges, TheMatchingAgreesWithPython) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"harbour", "harbor"}, {"old,", "old"},     {"kitten", "sitting"}, {"", "abc"},       {"straße", "strasse"},
        {"naïve", "naive"},     {"日本語", "日本"}, {"🙂🙂", "🙂"},         {"flaw", "lawn"},    {"Ölfass", "olfass"},
        {"quicksilver", "quicksliver"}, {"a", ""}, {"ΣΊΣΥΦΟΣ", "σίσυφος"},
    };
    const std::vector<std::pair<std::string, std::string>> phrases = {
        {"delete the old backups harbor", "Delete the old, backups Harbour"},
        {"send Send the quarterly cobalt", "send the quarterly report"},
        {"create new note in the garden", "create new note in garden"},
        {"confirm  opal", "CONFIRM OPAL"},
        {"update ΣΊΣΥΦΟΣ file zinnia", "update σίσυφος file zinnias"},
        {"delete straße", "delete STRASSE"},
        {"", "anything"},
        {"send it now", ""},
    };
    std::string script = "import sys, json, Levenshtein\nd = json.load(open(sys.argv[1], encoding='utf-8'))\nout = {'distances': [Levenshtein.distance(a, b) for a, b in d['pairs']], 'scores': []}\n"
                         "for phrase, heard in d['phrases']:\n"
                         "    want, got = phrase.lower().split(), heard.lower().split()\n"
                         "    if not want: out['scores'].append(0.0); continue\n"
                         "    hit = sum(1 for w in want if any(g == w or Levenshtein.distance(w, g) <= 2 for g in got))\n"
                         "    out['scores'].append(hit / len(want))\n"
                         "print(json.dumps(out))\n";
    test::TempDir dir;
    json input{{"pairs", pairs}, {"phrases", phrases}};
    std::ofstream(dir / "input.json") << input.dump();
    auto python = test::run_program({"/usr/bin/python3", "-c", script, (dir / "input.json").string()});
    ASSERT_EQ(python.status, 0) << python.errors;
    json oracle = json::parse(python.output);
    for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(edit_distance(u32(pairs[i].first), u32(pairs[i].second)), oracle["distances"][i].get<std::size_t>()) << pairs[i].first;
    for (std::size_t i = 0; i < phrases.size(); ++i)
        EXPECT_EQ(phrase_match_score(phrases[i].first, phrases[i].second), oracle["scores"][i].get<double>()) << phrases[i].first;
    EXPECT_EQ(phrase_match_score("delete the old backups harbor", "Delete the old, backups Harbour"), 1.0);
    EXPECT_EQ(phrase_match_score("one two three four five", "one two three four"), 0.8);
}

// ---- whole challenges ---------------------------------------------------------------------

struct Stub {
    void (*set_transcript)(const char*);
};
Stub open_stub() {
    sherpa_api::use_library(test::sherpa_stub());
    (void)sherpa_api::api();
    void* handle = ::dlopen(test::sherpa_stub().c_str(), RTLD_NOW | RTLD_LOCAL);
    return Stub{reinterpret_cast<void (*)(const char*)>(::dlsym(handle, "qir_stub_set_transcript"))};
}

// Two seconds at 16 kHz mono: a second of noise between half-seconds of silence.
std::vector<float> spoken() {
    std::vector<float> samples(32000, 0.0f);
    std::mt19937 noise(3);
    std::uniform_real_distribution<float> level(-0.5f, 0.5f);
    for (std::size_t i = 8000; i < 24000; ++i) samples[i] = level(noise);
    return samples;
}

class ConstantEmbedding final : public speaker_id::EmbeddingExtractor {
public:
    std::int32_t dim() const override { return 2; }
    Result<std::vector<float>> embed(std::span<const float>, std::int32_t) override { return std::vector<float>{1.0f, 0.0f}; }
};

TEST(VoiceChallenges, EachChallengeIsCheckedOnItsOwnCaptureAndLoggedOnce) {
    test::TempDir dir;
    fs::path data = dir / "data";
    auto report = test::in_child([&]() -> std::string {
        Stub stub = open_stub();
        shell::set_module_folder(dir / "program");
        auto vault = test::install_memory_vault();
        fs::create_directories(data);
        shell::App app(shell::Paths{data, dir / "logs"});
        if (!db::open_and_manage(app)) return "no database";
        for (const char* file : {"encoder.int8.onnx", "tokens.txt"}) {
            fs::create_directories(data / "models" / "whisper");
            std::ofstream(data / "models" / "whisper" / file) << "x";
        }
        auto audio = std::make_shared<test::FakeAudio>();
        audio->input = audio_device::Format{16000, 1};
        app.state().manage(std::shared_ptr<audio_device::Devices>(audio));
        auto speaker = app.state().manage(std::make_shared<speaker_id::SpeakerIdState>(std::make_shared<ConstantEmbedding>(), std::nullopt));
        app.state().manage(std::make_shared<stt::SttState>());
        app.state().manage(std::make_shared<VoiceAuthState>());
        std::vector<std::string> events;
        std::mutex events_lock;
        app.events().listen([&](const shell::Event& e) {
            std::lock_guard hold(events_lock);
            if (e.name == CHALLENGE_EVENT || e.name == RESULT_EVENT) events.push_back(e.name + " " + e.payload_json);
        });
        auto call = [&](auto body, json args) {
            shell::Payload payload = std::move(args);
            auto answer = body(app, shell::Args("test", payload));
            return answer ? answer->dump() : "failed: " + answer.error();
        };
        auto create = [&](const std::string& action) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));  // ids are milliseconds
            // Long words, which no drawn word is two edits away from.
            shell::Payload payload = json{{"actionId", action}, {"actionType", "approve_thing"}, {"description", "quarterly reconciliation spreadsheets"}};
            auto made = voice_auth_create_challenge(app, shell::Args("voice_auth_create_challenge", payload));
            return json::parse(made->dump());
        };
        // The spoken answer, as the interface takes it: capture, stop, verify.
        auto answer = [&](const json& challenge, std::vector<float> heard, const std::string& transcript) {
            audio->frames = std::move(heard);
            stub.set_transcript(transcript.c_str());
            shell::Payload none = json::object();
            if (auto started = stt::speech_start_capture(app, shell::Args("speech_start_capture", none)); !started)
                return "capture failed: " + started.error();
            for (int i = 0; i < 200 && !audio->frames.empty() && stt::stt_state(app)->samples.lock()->size() < audio->frames.size(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            (void)stt::speech_stop_capture(app, shell::Args("speech_stop_capture", none));
            return call(voice_auth_verify_challenge, json{{"challengeId", challenge["challenge_id"]}});
        };
        std::string out;
        auto line = [&](const std::string& text) { out += text + "\n"; };

        // 1. Nobody enrolled: refused, and the same challenge answered again is not logged twice.
        json first = create("act-1");
        line(answer(first, spoken(), first["challenge_text"]));
        line(answer(first, spoken(), first["challenge_text"]));
        // 2. Enrolled, the phrase said: verified, and the challenge is used up.
        *speaker->voiceprint.lock() = std::vector<float>{1.0f, 0.0f};
        json second = create("act-2");
        line(answer(second, spoken(), second["challenge_text"]));
        line(call(voice_auth_verify_challenge, json{{"challengeId", second["challenge_id"]}}));
        // 3. Four of the five words.
        json third = create("act-3");
        line(answer(third, spoken(), "confirm quarterly reconciliation spreadsheets"));
        // 4. Speech earlier, silence now: this capture's own audio decides.
        json fourth = create("act-4");
        line(answer(fourth, {}, fourth["challenge_text"]));
        line(fs::exists(data / "voice-profile" / "last_audio.raw") ? "audio left" : "no audio left");
        // 5. No challenge, then a cancelled one.
        line(call(voice_auth_verify_challenge, json{{"challengeId", "vc-0"}}));
        json fifth = create("act-5");
        line(call(voice_auth_cancel_challenge, json{{"challengeId", fifth["challenge_id"]}}));
        line(call(voice_auth_verify_challenge, json{{"challengeId", fifth["challenge_id"]}}));

        line(call(voice_auth_get_log, json::object()));
        line(call(voice_auth_get_log, json{{"limit", 0}}));
        line(call(voice_auth_get_log, json{{"limit", 2}}));
        for (const auto& e : events) line(e);
        line(second["challenge_text"].get<std::string>());
        line(third["challenge_text"].get<std::string>());
        auto item = json::parse(*vault->item_text());
        line(item["db.encryption_key"].get<std::string>());
        return out;
    });
    ASSERT_TRUE(report) << "the child ended";
    std::vector<std::string> lines;
    {
        std::istringstream in(*report);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 14u) << *report;
    const std::string refused = R"({"verified":false,"speaker_similarity":0.0,"phrase_match_score":0.0,"failure_reason":"Speaker verification failed: No voice profile enrolled"})";
    EXPECT_EQ(lines[0], refused);
    EXPECT_EQ(lines[1], refused) << "the challenge stays until its phrase is scored";
    EXPECT_EQ(lines[2], R"({"verified":true,"speaker_similarity":1.0,"phrase_match_score":1.0,"failure_reason":null})");
    EXPECT_EQ(lines[3], "failed: No active challenge or ID mismatch") << "a scored challenge is used up";
    std::string third_phrase = lines[lines.size() - 2];
    EXPECT_EQ(lines[4], R"({"verified":false,"speaker_similarity":1.0,"phrase_match_score":0.8,"failure_reason":"Phrase mismatch (score: 80%). Expected: ')" +
                            third_phrase + R"('"})");
    EXPECT_EQ(lines[5], R"({"verified":false,"speaker_similarity":0.0,"phrase_match_score":0.0,"failure_reason":"Speaker not recognized"})")
        << "an earlier capture's speech is not this answer's";
    EXPECT_EQ(lines[6], "no audio left");
    EXPECT_EQ(lines[7], "failed: No active challenge or ID mismatch");
    EXPECT_EQ(lines[8], "null");
    EXPECT_EQ(lines[9], "failed: No active challenge or ID mismatch") << "cancelled";

    json log = json::parse(lines[10]);
    ASSERT_EQ(log.size(), 4u) << "one row per answered challenge";
    std::vector<std::string> actions;
    for (const auto& row : log) actions.push_back(row["action_id"]);
    EXPECT_EQ(actions, (std::vector<std::string>{"act-4", "act-3", "act-2", "act-1"})) << "newest first";
    EXPECT_EQ(log[3]["failure_reason"], "Speaker verification failed: No voice profile enrolled");
    EXPECT_EQ(log[3]["speaker_similarity"], nullptr);
    EXPECT_EQ(log[2]["verified"], true);
    EXPECT_EQ(log[2]["transcript"], lines[lines.size() - 3]);
    EXPECT_EQ(log[1]["phrase_match_score"], 0.8);
    EXPECT_EQ(log[0]["transcript"], nullptr);
    EXPECT_EQ(log[0]["speaker_similarity"], 0.0);
    EXPECT_TRUE(lines[10].starts_with(R"([{"id":)")) << "fields in their order";
    EXPECT_EQ(lines[11], "[]");
    EXPECT_EQ(json::parse(lines[12]).size(), 2u);
    // Events: every challenge made, and a result only for the scored ones.
    std::size_t challenges = 0, results = 0;
    for (std::size_t i = 13; i < lines.size() - 3; ++i) {
        if (lines[i].starts_with(std::string(CHALLENGE_EVENT) + " {\"challenge_id\"")) ++challenges;
        if (lines[i].starts_with(std::string(RESULT_EVENT) + " {\"challenge_id\"")) ++results;
    }
    EXPECT_EQ(challenges, 5u);
    EXPECT_EQ(results, 2u);

    // The encrypted file as SQLCipher's own shell reads it.
    const std::string key = lines.back();
    auto rows = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd", "PRAGMA key = '" + key + "';", (data / "qir_cache.db").string(),
                                   "SELECT action_id, verified, coalesce(failure_reason, '-') FROM voice_auth_log ORDER BY id;"});
    ASSERT_EQ(rows.status, 0) << rows.errors;
    std::string printed = rows.output.starts_with("ok\n") ? rows.output.substr(3) : rows.output;  // the key pragma's answer
    EXPECT_EQ(printed,
              "act-1|0|Speaker verification failed: No voice profile enrolled\nact-2|1|-\nact-3|0|Phrase mismatch (score: 80%). Expected: '" + third_phrase +
                  "'\nact-4|0|Speaker not recognized\n");
}

}  // namespace
}  // namespace qir::voice_auth
