// The one-pass reader of a command's arguments against what the bridge did before with the
// library: the bracket count of json_depth, nlohmann's parse and json_strict's repeat check.
// Same verdicts, same values (number kinds included), the longest text in the body's buffer.
#include "core/json_reader.hpp"

#include "core/json_depth.hpp"
#include "core/json_strict.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace qir::json_reader {
namespace {

using nlohmann::json;

// Equal values of equal kinds all the way down (json's == takes 1 and 1u and 1.0 as equal).
bool same(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a.get<double>() == b.get<double>();
    return a == b;
}

// What the bridge answered before, for `text`.
struct Verdict {
    Status status;
    std::optional<std::string> repeated;
    json value;
};
Verdict earlier_verdict(const std::string& text) {
    if (!json_depth::within_limit(text)) return {Status::TooDeep, {}, nullptr};
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return {Status::NotJson, {}, nullptr};
    return {Status::Ok, json_strict::repeated_member_in(text, parsed), parsed};
}

// Reads a copy of `text` and checks it against the earlier verdict; an empty string when they agree.
std::string disagreement(const std::string& text) {
    const Verdict expected = earlier_verdict(text);
    std::string body = text;
    json value;
    const Read read = json_reader::read(body, value);
    if (read.status != expected.status) return "status " + std::to_string(int(read.status)) + " instead of " + std::to_string(int(expected.status));
    if (read.repeated != expected.repeated) return "repeated " + read.repeated.value_or("(none)") + " instead of " + expected.repeated.value_or("(none)");
    if (read.status != Status::Ok) {
        if (body != text) return "the text changed although it was refused";
        if (!value.is_null()) return "a value although it was refused";
        return {};
    }
    if (!same(value, expected.value)) return "value " + value.dump() + " instead of " + expected.value.dump();
    return {};
}

TEST(JsonReader, ReadsWhatTheLibraryReadsAndRefusesWhatItRefuses) {
    const std::vector<std::string> cases = {
        // Values and their kinds.
        "0", "-0", "1", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "1.0", "-0.0", "1e3", "1E+3", "1e-3", "0.5e-400", "1e400", "-1e400", "123456789012345678901234567890",
        "true", "false", "null", R"("")", R"("a")", "[]", "{}", "[1,[2,[3]]]", R"({"a":{"b":[]}})",
        // Strings: escapes, surrogates, UTF-8 and what the library refuses in them.
        R"("\"\\\/\b\f\n\r\t")", R"("\u0000\u001f\u00e9\u20AC")", R"("\ud83d\ude00")", R"("\uD83D")", R"("\uDE00")",
        R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\x")", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\"", "\"\xc3\"",
        "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe0\x9f\xbf\"", "\"a\x01\"", "\"a\x7f\"", "\"tab\there\"",
        // Grammar.
        "", " ", "\t\n\r 1 \n", "01", "1.", ".5", "-", "+1", "1e", "1e+", "tru", "nul", "truex", "[1,]", "[,1]", "{,}", R"({"a"})",
        R"({"a":})", R"({"a":1,})", R"({1:2})", "[1 2]", R"({"a":1 "b":2})", "1 2", "[", "]", "{", "}", "\"", "[\"a]",
        // A byte-order mark is skipped; a start like one is refused.
        "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF{}", " \xEF\xBB\xBF{}",
        // Repeated members, at any depth, in the text's order.
        R"({"a":1,"a":2})", R"({"a":{"x":1,"x":2},"b":1,"b":2})", R"([{"a":1},{"a":2}])", R"({"k\"":1,"k\"":2})",
        R"({"\u0061":1,"a":2})", R"({"a":1,"a":2} x)",
        // Brackets inside strings do not count; too deep wins over invalid.
        std::string(512, '[') + std::string(512, ']'), std::string(513, '[') + std::string(513, ']'),
        std::string(600, '[') + "x", "[\"" + std::string(600, '[') + "\"]",
    };
    for (const auto& text : cases) EXPECT_EQ(disagreement(text), "") << testing::PrintToString(text);
}

TEST(JsonReader, AgreesOnMutatedDocuments) {
    const std::vector<std::string> seeds = {
        R"({"dataJson":"{\"conv-1\":{\"id\":\"conv-1\",\"messages\":[{\"role\":\"user\",\"content\":\"hi \u00e9 \ud83d\ude00\"}]}}"})",
        R"({"message":"Hello","conversationId":"c-1","history":[{"role":"user","content":"a\nb"}],"n":-12.5e-3,"ok":true,"none":null})",
        R"([0,1,-1,1.5,1e10,18446744073709551615,-9223372036854775808,"\u0041\t",{"a":[{"b":{}}]},[],[[]]])",
        "{\"\xc3\xa9\":\"\xe6\x97\xa5\",\"x\":[true,false,null]}",
    };
    const std::string alphabet = std::string("{}[]:,\"\\/-+.eE0123456789uabfnrtxlsDdc \t\n") + "\xc3\xa9\xed\xa0\xef\xbb\xbf\x01\x7f";
    std::mt19937 random(35);
    std::size_t checked = 0;
    for (int round = 0; round < 60000; ++round) {
        std::string text = seeds[round % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0: text[at] = c; break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: text.erase(at, 1); break;
            }
        }
        const std::string wrong = disagreement(text);
        ASSERT_EQ(wrong, "") << testing::PrintToString(text);
        ++checked;
    }
    EXPECT_EQ(checked, 60000u);
}

TEST(JsonReader, TheLongestTextTakesOverTheBodysBuffer) {
    // One long text with escapes, one long one without, short ones, nested: every text equals
    // what the library reads, and the longest is the body's own buffer.
    std::string long_escaped, long_plain(70 * 1024, 'p');
    for (int i = 0; i < 20000; ++i) long_escaped += "say \"hi\"\n\\ \u00e9 ";
    const json document = {{"dataJson", long_escaped}, {"other", long_plain}, {"small", "s\"x"}, {"list", {long_plain, 1, "y"}}};
    std::string body = document.dump();
    const json expected = json::parse(body);  // the library's kinds: 1 reads as unsigned
    const char* buffer = body.data();
    json value;
    const Read read = json_reader::read(body, value);
    ASSERT_EQ(read.status, Status::Ok);
    EXPECT_FALSE(read.repeated);
    EXPECT_TRUE(same(value, expected));
    EXPECT_EQ(value["dataJson"].get_ref<const std::string&>().data(), buffer) << "the longest text is not a copy";
    EXPECT_TRUE(body.empty());

    // A body that is one text: the saved conversations' shape.
    std::string only = json{{"dataJson", long_plain}}.dump();
    buffer = only.data();
    ASSERT_EQ(json_reader::read(only, value).status, Status::Ok);
    EXPECT_EQ(value["dataJson"].get_ref<const std::string&>(), long_plain);
    EXPECT_EQ(value["dataJson"].get_ref<const std::string&>().data(), buffer);

    // A repeat with long texts is reported (and refused by the bridge) without any harm.
    std::string repeated = R"({"a":")" + long_plain + R"(","a":")" + long_plain + R"(","b":[")" + long_plain + R"("]})";
    const Read twice = json_reader::read(repeated, value);
    EXPECT_EQ(twice.status, Status::Ok);
    EXPECT_EQ(twice.repeated, "a");
}

}  // namespace
}  // namespace qir::json_reader
