#include "voice/voice_auth.hpp"

#include "core/unicode.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "voice/speaker_id.hpp"
#include "voice/stt.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace qir::voice_auth {

const std::array<std::string_view, 184> CHALLENGE_WORDS = {
    "ocean",     "silver",     "thunder",     "garden",    "crystal",    "mountain",   "river",      "falcon",    "sunset",
    "diamond",   "forest",     "compass",     "harbor",    "phoenix",    "marble",     "cedar",      "ember",     "glacier",
    "shadow",    "copper",     "breeze",      "lantern",   "anchor",     "canyon",     "velvet",     "starlight", "orchid",
    "summit",    "cobalt",     "willow",      "beacon",    "prism",      "aurora",     "granite",    "meadow",    "sapphire",
    "tempest",   "driftwood",  "blossom",     "zenith",    "quartz",     "jasmine",    "fortress",   "radiance",  "cypress",
    "nimbus",    "scarlet",    "cascade",     "ivory",     "mosaic",     "pinnacle",   "thistle",    "current",   "aurora",
    "garnet",    "twilight",   "maple",       "indigo",    "solstice",   "sparrow",    "basalt",     "clover",    "horizon",
    "amber",     "birch",      "coral",       "delta",     "eclipse",    "flint",      "ginger",     "hazel",     "iris",
    "jade",      "kestrel",    "linden",      "marigold",  "nettle",     "olive",      "peridot",    "rosemary",  "sable",
    "tiger",     "umber",      "violet",      "walnut",    "yarrow",     "zephyr",     "acorn",      "blaze",     "citrus",
    "dahlia",    "elm",        "fern",        "granite",   "hemlock",    "ivy",        "juniper",    "kelp",      "lotus",
    "mercury",   "nova",       "opal",        "pepper",    "quill",      "raven",      "spruce",     "topaz",     "urchin",
    "vortex",    "wren",       "xenon",       "yucca",     "zinc",       "alder",      "basil",      "chamomile", "dewdrop",
    "elderberry", "foxglove",  "gentian",     "honeysuckle", "inkwell",  "jasper",     "kindle",     "lavender",  "mint",
    "nutmeg",    "obsidian",   "primrose",    "quince",    "rhubarb",    "sage",       "talon",      "upland",    "verbena",
    "windmill",  "xylem",      "yarrow",      "zinnia",    "bramble",    "chalice",    "dragonfly",  "evergreen", "firebrand",
    "garland",   "hatchet",    "icicle",      "jackdaw",   "keystone",   "limestone",  "mistletoe",  "nightfall", "outpost",
    "panther",   "quarry",     "redwood",     "sandstone", "thunderbolt", "undertow",  "venture",    "waterfall", "xanthic",
    "yearling",  "zeppelin",   "almanac",     "buttercup", "cinnamon",   "dogwood",    "eucalyptus", "foxhound",  "goldenrod",
    "hawthorne", "ironwood",   "junco",       "kingfisher", "lighthouse", "magnolia",  "nautilus",   "pinecone",  "quicksilver",
    "rosewood",  "starfish",   "tangerine",   "umbrella",
};

namespace {

using nlohmann::ordered_json;

constexpr const char* SPEAKER_FAILED = "Speaker verification failed: {}";
constexpr const char* SPEAKER_NOT_RECOGNIZED = "Speaker not recognized";
constexpr const char* NO_SPEECH = "No speech detected";
constexpr const char* SPEAKER_SHORT = "Speaker verification failed";
constexpr const char* PHRASE_MISMATCH = "Phrase mismatch (score: {:.0f}%). Expected: '{}'";
constexpr std::size_t FIRST_WORDS = 3;
constexpr std::size_t NEAR_MATCH = 2;

// Words at Unicode white space, empty pieces dropped.
std::vector<std::u32string> words_of(std::string_view text) {
    std::vector<std::u32string> words;
    std::u32string word;
    for (std::size_t at = 0; at < text.size();) {
        char32_t cp = unicode::next_code_point(text, at).value_or(U'\uFFFD');
        if (unicode::is_white_space(cp)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(cp);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::string utf8_of(const std::u32string& word) {
    std::string out;
    for (char32_t cp : word) unicode::append_utf8(out, cp);
    return out;
}

std::string challenge_id() {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().now().time_since_epoch()).count();
    return fmt::format("vc-{}", millis);
}

std::size_t draw_word() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, CHALLENGE_WORDS.size() - 1)(generator);
}

ordered_json number_or_null(double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(); }

struct Attempt {
    std::optional<std::string> transcript;
    std::optional<double> similarity;
    std::optional<double> score;
    bool verified = false;
    std::optional<std::string> failure_reason;
};

// One row per challenge: a repeated attempt of the same challenge is dropped by the database.
void log_attempt(shell::App& app, const VoiceChallenge& challenge, const Attempt& attempt) {
    auto state = db::try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    auto insert = db::Statement::prepare(conn,
                                         "INSERT INTO voice_auth_log (challenge_id, action_id, action_type, challenge_text, transcript, "
                                         "speaker_similarity, phrase_match_score, verified, failure_reason, timestamp) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, datetime('now'))");
    if (!insert) return;
    auto text_or_null = [&](int index, const std::optional<std::string>& value) {
        return value ? insert->bind_text(index, *value) : insert->bind_null(index);
    };
    auto real_or_null = [&](int index, const std::optional<double>& value) {
        return value && std::isfinite(*value) ? insert->bind_double(index, *value) : insert->bind_null(index);
    };
    if (!insert->bind_text(1, challenge.id) || !insert->bind_text(2, challenge.action_id) || !insert->bind_text(3, challenge.action_type) ||
        !insert->bind_text(4, challenge.phrase) || !text_or_null(5, attempt.transcript) || !real_or_null(6, attempt.similarity) ||
        !real_or_null(7, attempt.score) || !insert->bind_int64(8, attempt.verified ? 1 : 0) || !text_or_null(9, attempt.failure_reason))
        return;
    (void)insert->step();  // a repeated challenge id is refused by its UNIQUE column: the first attempt stays
}

ordered_json result_json(const Attempt& attempt) {
    return ordered_json{{"verified", attempt.verified},
                        {"speaker_similarity", number_or_null(attempt.similarity.value_or(0.0))},
                        {"phrase_match_score", number_or_null(attempt.score.value_or(0.0))},
                        {"failure_reason", attempt.failure_reason ? ordered_json(*attempt.failure_reason) : ordered_json()}};
}

std::optional<ordered_json> log_row(const db::Statement& row) {
    for (int text_column : {1, 2, 3, 4, 10})
        if (!row.column_is_text(text_column)) return std::nullopt;
    for (int nullable_text : {5, 9})
        if (!row.column_is_null(nullable_text) && !row.column_is_text(nullable_text)) return std::nullopt;
    auto real = [&](int column) -> std::optional<ordered_json> {
        if (row.column_is_null(column)) return ordered_json();
        if (!row.column_is_float(column) && !row.column_is_integer(column)) return std::nullopt;
        return number_or_null(row.column_double(column));
    };
    auto text = [&](int column) { return row.column_is_null(column) ? ordered_json() : ordered_json(*row.column_text(column)); };
    auto similarity = real(6), score = real(7);
    if (!row.column_is_integer(0) || !row.column_is_integer(8) || !similarity || !score) return std::nullopt;
    return ordered_json{{"id", row.column_int64(0)},
                        {"challenge_id", *row.column_text(1)},
                        {"action_id", *row.column_text(2)},
                        {"action_type", *row.column_text(3)},
                        {"challenge_text", *row.column_text(4)},
                        {"transcript", text(5)},
                        {"speaker_similarity", *similarity},
                        {"phrase_match_score", *score},
                        {"verified", row.column_int64(8) != 0},
                        {"failure_reason", text(9)},
                        {"timestamp", *row.column_text(10)}};
}

}  // namespace

std::shared_ptr<VoiceAuthState> voice_auth_state(shell::App& app) { return app.state().try_get<VoiceAuthState>(); }

std::string_view verb_for(std::string_view action_type) {
    auto has = [&](std::string_view part) { return action_type.find(part) != std::string_view::npos; };
    if (has("email") || has("send")) return "send";
    if (has("delete") || has("remove")) return "delete";
    if (has("create") || has("write")) return "create";
    if (has("update") || has("modify")) return "update";
    return "confirm";
}

std::string make_phrase(std::string_view action_type, std::string_view description, std::string_view word) {
    auto words = words_of(description);
    std::string first;
    for (std::size_t i = 0; i < words.size() && i < FIRST_WORDS; ++i) {
        if (i > 0) first += ' ';
        first += utf8_of(words[i]);
    }
    return fmt::format("{} {} {}", verb_for(action_type), first, word);
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

double phrase_match_score(std::string_view phrase, std::string_view transcript) {
    auto expected = words_of(unicode::to_lower(phrase));
    if (expected.empty()) return 0.0;
    auto heard = words_of(unicode::to_lower(transcript));
    std::size_t matched = 0;
    for (const auto& word : expected)
        for (const auto& candidate : heard)
            if (candidate == word || edit_distance(word, candidate) <= NEAR_MATCH) {
                ++matched;
                break;
            }
    return static_cast<double>(matched) / static_cast<double>(expected.size());
}

Result<ordered_json> voice_auth_create_challenge(shell::App& app, const shell::Args& args) {
    std::string action_id = TRY(args.text("actionId"));
    std::string action_type = TRY(args.text("actionType"));
    std::string description = TRY(args.text("description"));
    VoiceChallenge challenge{challenge_id(), action_id, action_type, make_phrase(action_type, description, CHALLENGE_WORDS[draw_word()])};
    ordered_json reply{{"challenge_id", challenge.id}, {"challenge_text", challenge.phrase}};
    auto state = voice_auth_state(app);
    if (!state) return reply;
    auto active = state->lock();
    *active = challenge;
    app.events().emit_ordered(CHALLENGE_EVENT,
                              ordered_json{{"challenge_id", challenge.id}, {"challenge_text", challenge.phrase}, {"action_id", challenge.action_id}});
    return reply;
}

Result<ordered_json> voice_auth_verify_challenge(shell::App& app, const shell::Args& args) {
    std::string id = TRY(args.text("challengeId"));
    auto state = voice_auth_state(app);
    if (!state) return fail(NO_CHALLENGE);
    std::optional<VoiceChallenge> copied = *state->lock();
    if (!copied || copied->id != id) return fail(NO_CHALLENGE);
    const VoiceChallenge& challenge = *copied;

    Attempt attempt;
    auto speaker = speaker_id::verify_enrolled_speaker(app);
    if (!speaker) {
        attempt.failure_reason = fmt::format(SPEAKER_FAILED, speaker.error());
        log_attempt(app, challenge, attempt);
        return result_json(attempt);
    }
    attempt.similarity = static_cast<double>(speaker->similarity);
    if (!speaker->verified) {
        attempt.failure_reason = SPEAKER_NOT_RECOGNIZED;
        log_attempt(app, challenge, attempt);
        return result_json(attempt);
    }

    std::string transcript;
    if (auto stt = stt::stt_state(app)) transcript = stt::transcribe_whisper(app, *stt).value_or("");
    if (transcript.empty()) {
        attempt.failure_reason = NO_SPEECH;
        log_attempt(app, challenge, attempt);
        return result_json(attempt);
    }

    double score = phrase_match_score(challenge.phrase, transcript);
    attempt.transcript = transcript;
    attempt.score = score;
    attempt.verified = score >= PHRASE_BAR && speaker->similarity >= SPEAKER_BAR;
    if (!attempt.verified)
        attempt.failure_reason = score >= PHRASE_BAR ? std::string(SPEAKER_SHORT) : fmt::format(PHRASE_MISMATCH, score * 100.0, challenge.phrase);
    log_attempt(app, challenge, attempt);
    state->lock()->reset();
    app.events().emit_ordered(RESULT_EVENT, ordered_json{{"challenge_id", challenge.id},
                                                         {"verified", attempt.verified},
                                                         {"speaker_similarity", number_or_null(*attempt.similarity)},
                                                         {"phrase_match_score", number_or_null(score)}});
    return result_json(attempt);
}

Result<nlohmann::json> voice_auth_cancel_challenge(shell::App& app, const shell::Args&) {
    if (auto state = voice_auth_state(app)) state->lock()->reset();
    return nullptr;
}

Result<ordered_json> voice_auth_get_log(shell::App& app, const shell::Args& args) {
    std::int64_t limit = TRY(args.opt<std::int64_t>("limit")).value_or(DEFAULT_LOG_LIMIT);
    ordered_json rows = ordered_json::array();
    auto state = db::try_db_state(app);
    if (!state) return rows;
    auto conn = state->lock();
    // Rows of one second keep the order they were written in.
    auto query = TRY(db::Statement::prepare(conn,
                                            "SELECT id, challenge_id, action_id, action_type, challenge_text, transcript, speaker_similarity, "
                                            "phrase_match_score, verified, failure_reason, timestamp FROM voice_auth_log "
                                            "ORDER BY timestamp DESC, id DESC LIMIT ?1"));
    TRY_VOID(query.bind_int64(1, limit));
    while (TRY(query.step()))
        if (auto row = log_row(query)) rows.push_back(std::move(*row));
    return rows;
}

}  // namespace qir::voice_auth
