// The envelope on its own: sealing, the one accepted wire form, and the replay windows.
#include "phone/e2e.hpp"

#include "phone/e2e_open.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/protocol_labels.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace qir::e2e {
namespace {

using e2e_sessions::ReplayWindow;

const std::string SID = "00112233445566778899aabbccddeeff";
const phone_crypto::Bytes KEY(32, 0x42);

EnvelopeHeader header(std::string ty = "e2e.ready", std::string ref = "r-1", std::uint64_t ctr = 7) {
    return EnvelopeHeader{SID, 3, Direction::D2P, Channel::Relay, std::move(ty), std::move(ref), ctr};
}

std::string sealed_text(const std::string& plaintext = R"({"epoch":0})") {
    auto envelope = seal_envelope(KEY, header(), phone_crypto::bytes_of(plaintext));
    EXPECT_TRUE(envelope) << envelope.error();
    return envelope ? envelope_to_text(*envelope) : std::string();
}

// Replaces the first occurrence of `from` in the text.
std::string with(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(Envelope, SealedTextParsesAndIsWrittenBackByteForByte) {
    const std::string text = sealed_text();
    EXPECT_TRUE(text.starts_with(R"({"v":2,"sid":")" + SID + R"(","ep":3,"dir":"d2p","ch":"relay","ty":"e2e.ready","ref":"r-1","ctr":7,"n":")"))
        << text;
    auto parsed = parse_envelope(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(envelope_to_text(*parsed), text);
    auto plain = decrypt_envelope(*parsed, KEY);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), R"({"epoch":0})");
    EXPECT_EQ(parsed->ct.size(), 11u + 16u);

    // The header is bound: any change to it, or another key, fails authentication.
    auto moved = *parsed;
    moved.header.ctr = 8;
    EXPECT_FALSE(decrypt_envelope(moved, KEY));
    EXPECT_FALSE(decrypt_envelope(*parsed, phone_crypto::Bytes(32, 0x43)));
    EXPECT_EQ(envelope_aad(parsed->header),
              std::string(protocol_labels::E2E) + "\nsid=" + SID + "\nep=3\ndir=d2p\nch=relay\nty=e2e.ready\nref=r-1\nctr=7");
}

TEST(Envelope, OnlyTheWritersOwnFormParses) {
    // Twelve plaintext bytes give 28 bytes of ciphertext: base64 with "==" padding.
    const std::string text = sealed_text(R"({"epoch":10})");
    const std::string n = text.substr(text.find(R"("n":")") + 5, 16);
    const std::string ct = text.substr(text.find(R"("ct":")") + 6, 40);
    ASSERT_TRUE(ct.ends_with("==")) << ct;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string stray = ct.substr(0, 37) + alphabet[alphabet.find(ct[37]) ^ 1] + "==";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"a space after a comma", with(text, R"(,"sid")", R"(, "sid")")},
        {"keys in another order", with(text, R"({"v":2,"sid":")" + SID + R"(",)", R"({"sid":")" + SID + R"(","v":2,)")},
        {"v written as 2.0", with(text, R"("v":2,)", R"("v":2.0,)")},
        {"v of 3", with(text, R"("v":2,)", R"("v":3,)")},
        {"an eleventh key", with(text, R"({"v":2,)", R"({"x":1,"v":2,)")},
        {"a key given twice", with(text, R"({"v":2,)", R"({"v":2,"v":2,)")},
        {"an escaped character", with(text, R"("ty":"e2e.ready")", R"("ty":"e2e\u002eready")")},
        {"a counter with a leading zero", with(text, R"("ctr":7)", R"("ctr":07)")},
        {"a counter of 0", with(text, R"("ctr":7)", R"("ctr":0)")},
        {"a counter of 2^53", with(text, R"("ctr":7)", R"("ctr":9007199254740992)")},
        {"a negative epoch", with(text, R"("ep":3)", R"("ep":-3)")},
        {"an epoch of 2^32", with(text, R"("ep":3)", R"("ep":4294967296)")},
        {"an upper-case sid", with(text, SID, "00112233445566778899AABBCCDDEEFF")},
        {"a 65-character type", with(text, R"("ty":"e2e.ready")", "\"ty\":\"" + std::string(65, 'a') + "\"")},
        {"an upper-case type", with(text, R"("ty":"e2e.ready")", R"("ty":"E2e.ready")")},
        {"a 129-character ref", with(text, R"("ref":"r-1")", "\"ref\":\"" + std::string(129, 'r') + "\"")},
        {"another direction word", with(text, R"("dir":"d2p")", R"("dir":"up")")},
        {"another channel word", with(text, R"("ch":"relay")", R"("ch":"push")")},
        {"a ciphertext without its padding", with(text, ct, ct.substr(0, 38))},
        {"a ciphertext with stray bits", with(text, ct, stray)},
        {"a nonce cut short", with(text, n, n.substr(0, 15))},
        {"a nonce of 9 bytes", with(text, n, "AAAAAAAAAAAA")},
        {"a nonce of 13 bytes", with(text, n, n + "AA==")},
        {"a ciphertext of 15 bytes", text.substr(0, text.find(R"("ct":")") + 6) + std::string(20, 'A') + "\"}"},
        {"text before the object", " " + text},
        {"empty", ""},
        {"over 262,144 bytes", std::string(262145, '{')},
    };
    for (const Case& c : cases) EXPECT_FALSE(parse_envelope(c.text)) << c.name << ": " << c.text.substr(0, 200);

    // The edges that are still allowed.
    auto edge = *parse_envelope(text);
    edge.header.ep = UINT32_MAX;
    edge.header.ctr = MAX_COUNTER;
    edge.header.ref = std::string(128, 'r');
    edge.header.ty = std::string(64, 'a');
    EXPECT_TRUE(parse_envelope(envelope_to_text(edge)));
}

TEST(Envelope, SealingRefusesWhatCannotBeSent) {
    struct Case {
        const char* name;
        EnvelopeHeader header;
    };
    auto upper_sid = header();
    upper_sid.sid = "00112233445566778899AABBCCDDEEFF";
    const Case not_plain[] = {
        {"upper-case sid", upper_sid},
        {"65-character type", header(std::string(65, 'a'))},
        {"upper-case type", header("E2e")},
        {"129-character ref", header("t", std::string(129, 'r'))},
        {"ref with a slash", header("t", "a/b")},
        {"counter 0", header("t", "r", 0)},
        {"counter 2^53", header("t", "r", MAX_COUNTER + 1)},
    };
    for (const Case& c : not_plain) {
        auto sealed = seal_envelope(KEY, c.header, phone_crypto::bytes_of("x"));
        ASSERT_FALSE(sealed) << c.name;
        EXPECT_EQ(sealed.error(), NOT_PLAIN) << c.name;
    }
    EXPECT_TRUE(seal_envelope(KEY, header("t", std::string(128, 'r')), phone_crypto::bytes_of("x")));

    // The size bound is on the written text: find the largest plaintext that fits exactly.
    const std::size_t fixed = sealed_text("").size();  // 16 tag bytes -> 24 base64 characters
    const std::size_t budget_chars = MAX_ENVELOPE_BYTES - (fixed - 24);
    const std::size_t fitting = budget_chars / 4 * 3 - 16;
    auto fits = seal_envelope(KEY, header(), phone_crypto::Bytes(fitting, 'a'));
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_LE(envelope_to_text(*fits).size(), MAX_ENVELOPE_BYTES);
    auto too_large = seal_envelope(KEY, header(), phone_crypto::Bytes(fitting + 1, 'a'));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), TOO_LARGE);
}

TEST(Envelope, ExactlyTheLargestTextIsAccepted) {
    // Pad the reference so the written text lands on 262,144 bytes exactly, then one more.
    for (std::size_t plaintext = 196000; plaintext < 197000; ++plaintext) {
        auto probe = seal_envelope(KEY, header("t", "r"), phone_crypto::Bytes(plaintext, 'a'));
        ASSERT_TRUE(probe);
        const std::size_t size = envelope_to_text(*probe).size();
        if (size > MAX_ENVELOPE_BYTES - 100) continue;
        const std::size_t pad = MAX_ENVELOPE_BYTES - size;
        if (pad > 127) continue;
        auto exact = seal_envelope(KEY, header("t", "r" + std::string(pad, 'x')), phone_crypto::Bytes(plaintext, 'a'));
        ASSERT_TRUE(exact) << exact.error();
        const std::string text = envelope_to_text(*exact);
        EXPECT_EQ(text.size(), MAX_ENVELOPE_BYTES);
        EXPECT_TRUE(parse_envelope(text));
        auto over = seal_envelope(KEY, header("t", "r" + std::string(pad + 1, 'x')), phone_crypto::Bytes(plaintext, 'a'));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), TOO_LARGE);
        return;
    }
    FAIL() << "no plaintext size brought the text within reach of the bound";
}

ReplayWindow window_at(std::uint64_t high) {
    ReplayWindow w = e2e_sessions::fresh_window();
    replay_window_mark(w, high);
    return w;
}

TEST(ReplayWindows, TheWindowCoversTheLast1024Counters) {
    ReplayWindow w = window_at(5000);
    EXPECT_FALSE(replay_window_check(w, 3976)) << "d = 1,024 is too old";
    ASSERT_TRUE(replay_window_check(w, 3977)) << "d = 1,023 is inside";
    replay_window_mark(w, 3977);
    EXPECT_FALSE(replay_window_check(w, 3977)) << "seen";
    EXPECT_FALSE(replay_window_check(w, 5000)) << "high itself was seen";
    ASSERT_TRUE(replay_window_check(w, 5001));
    replay_window_mark(w, 5001);
    EXPECT_EQ(w.high, 5001u);
    EXPECT_FALSE(replay_window_check(w, 3977)) << "now too old";
    EXPECT_FALSE(replay_window_check(w, 5000));
    EXPECT_TRUE(replay_window_check(w, 4999));

    struct Case {
        std::uint64_t counter;
        bool accepted;
    };
    const Case edges[] = {{0, false}, {MAX_COUNTER + 1, false}, {MAX_COUNTER, true}, {UINT64_MAX, false}};
    for (const Case& c : edges) EXPECT_EQ(replay_window_check(w, c.counter), c.accepted) << c.counter;
}

TEST(ReplayWindows, AJumpClearsEverythingButTheNewHigh) {
    ReplayWindow w = window_at(10);
    for (std::uint64_t c = 1; c < 10; ++c) replay_window_mark(w, c);
    replay_window_mark(w, 2000);
    EXPECT_EQ(w.high, 2000u);
    EXPECT_EQ(w.seen[0], 1u);
    for (std::size_t i = 1; i < w.seen.size(); ++i) EXPECT_EQ(w.seen[i], 0u) << i;

    // A shift within the window moves the old bits along: 10 and 9 seen, 2000 - 10 = 1990 apart.
    ReplayWindow near = window_at(10);
    replay_window_mark(near, 9);
    replay_window_mark(near, 70);
    EXPECT_FALSE(replay_window_check(near, 10));
    EXPECT_FALSE(replay_window_check(near, 9));
    EXPECT_TRUE(replay_window_check(near, 11));
    EXPECT_EQ(near.seen[0], 1u | (1ull << 60) | (1ull << 61));
}

// Against the plain rule: a counter is taken when it is new and not 1,024 or more behind
// the highest one taken, over runs of steps that cross word boundaries in every way.
TEST(ReplayWindows, FollowTheRuleOverLongRuns) {
    std::mt19937_64 random(26);
    ReplayWindow w = e2e_sessions::fresh_window();
    std::set<std::uint64_t> taken;
    std::uint64_t high = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t step = random() % 200;
        std::uint64_t c = random() % 3 == 0 ? high + 1 + random() % (i % 500 == 0 ? 3000 : 130) : (high > step ? high - step : 1);
        const bool expected = taken.count(c) == 0 && (c > high || high - c < 1024);
        ASSERT_EQ(replay_window_check(w, c), expected) << "counter " << c << " at high " << high;
        if (!expected) continue;
        replay_window_mark(w, c);
        taken.insert(c);
        high = std::max(high, c);
    }
}

TEST(ReplayWindows, AnUnusableWindowRefusesAndIsResetWhenMarked) {
    ReplayWindow fifteen{3, std::vector<std::uint64_t>(15, 0)};
    EXPECT_FALSE(window_usable(fifteen));
    EXPECT_FALSE(replay_window_check(fifteen, 4));
    replay_window_mark(fifteen, 4);
    EXPECT_EQ(fifteen.seen.size(), 16u);
    EXPECT_EQ(fifteen.high, 4u);
    EXPECT_EQ(fifteen.seen[0], 1u);

    ReplayWindow too_high{MAX_COUNTER + 1, std::vector<std::uint64_t>(16, 0)};
    EXPECT_FALSE(window_usable(too_high));

    e2e_sessions::SessionReplay replay;
    replay.recv["4.relay"] = ReplayWindow{3, std::vector<std::uint64_t>(15, 0)};
    replay.recv["4.job"] = window_at(2);
    EXPECT_EQ(replay_window_for(replay, 4, Channel::Relay), nullptr) << "counts as absent";
    EXPECT_NE(replay_window_for(replay, 4, Channel::Job), nullptr);
    EXPECT_EQ(replay_window_for(replay, 5, Channel::Job), nullptr);
}

}  // namespace
}  // namespace qir::e2e
