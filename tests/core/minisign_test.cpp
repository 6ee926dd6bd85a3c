// minisign checks against keys and signatures made by the real minisign program.
#include "core/minisign.hpp"

#include "core/encoding.hpp"
#include "core/unicode.hpp"

#include "support/minisign_cli.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qir {
namespace {

using test::base64;

std::string decode(std::string_view text) {
    auto bytes = encoding::base64_decode(text);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

// The file's lines without their endings.
std::vector<std::string> file_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string join(const std::vector<std::string>& lines, const char* ending = "\n") {
    std::string text;
    for (const auto& line : lines) text += line + ending;
    return text;
}

// Rewrites the decoded bytes of one base64 line of a minisign file.
std::string with_line_bytes(const std::string& file, std::size_t line, const std::function<void(std::string&)>& edit) {
    auto lines = file_lines(file);
    auto bytes = decode(lines[line]);
    edit(bytes);
    lines[line] = base64(bytes);
    return join(lines);
}

// The key id as minisign prints it in the public key's comment.
std::string printed_key_id(const std::string& public_key_file) {
    auto first = file_lines(public_key_file)[0];
    return first.substr(first.rfind(' ') + 1);
}

class MinisignCli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keys.ok()) << keys.problem();
        ASSERT_TRUE(other.ok()) << other.problem();
        key = parse_key(keys.public_key_file());
    }

    static minisign::PublicKey parse_key(const std::string& text) {
        auto parsed = minisign::parse_public_key(text);
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(minisign::PublicKey{});
    }

    Result<void> check(const minisign::PublicKey& with, const std::string& signature, std::string_view message) {
        auto parsed = TRY(minisign::parse_signature(signature));
        return minisign::verify(with, parsed, message);
    }

    test::TempDir dir;
    test::MinisignKeys keys{dir / "keys"};
    test::MinisignKeys other{dir / "other"};
    minisign::PublicKey key;
};

TEST_F(MinisignCli, AcceptsBothAlgorithmsAsTheProgramSignsThem) {
    std::string binary("\x00\x01\xff\xfe release \x00", 15);
    std::string large(200 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
    for (bool legacy : {false, true}) {
        for (const std::string& message : {std::string(), std::string("hello\n"), binary, large}) {
            auto signature = keys.sign(message, legacy, "release 1.2.0\tfile:payload");
            ASSERT_FALSE(signature.empty());
            auto parsed = minisign::parse_signature(signature);
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->prehashed, !legacy);
            EXPECT_EQ(parsed->trusted_comment, "release 1.2.0\tfile:payload");
            EXPECT_EQ(parsed->key_id, key.key_id);
            auto verified = minisign::verify(key, *parsed, message);
            EXPECT_TRUE(verified) << (legacy ? "legacy, " : "prehashed, ") << message.size() << " bytes: " << verified.error();
            // Line endings written on another system do not matter.
            EXPECT_TRUE(check(key, join(file_lines(signature), "\r\n"), message));
        }
    }
}

TEST_F(MinisignCli, RefusesWhatTheProgramRefuses) {
    const std::string message = "{\"version\":\"1.2.0\"}";
    struct Case {
        const char* name;
        bool legacy;
        std::function<std::string(const std::string& signature)> tamper;  // the signature file to check
        std::string checked_message;
        std::string error;
    };
    auto keep = [](const std::string& s) { return s; };
    auto edit_comment = [](const std::string& s) {
        auto lines = file_lines(s);
        lines[2] += " (edited)";
        return join(lines);
    };
    auto swap_algorithm = [](const std::string& s) {
        return with_line_bytes(s, 1, [](std::string& bytes) { bytes[1] = bytes[1] == 'D' ? 'd' : 'D'; });
    };
    auto other_signature = other.sign(message, false);
    std::string changed = message;
    changed[3] = 'V';
    const std::vector<Case> cases = {
        {"changed message, prehashed", false, keep, changed, "the signature does not verify"},
        {"changed message, legacy", true, keep, changed, "the signature does not verify"},
        {"edited trusted comment, prehashed", false, edit_comment, message, "the trusted comment's signature does not verify"},
        {"edited trusted comment, legacy", true, edit_comment, message, "the trusted comment's signature does not verify"},
        {"prehashed signature relabelled legacy", false, swap_algorithm, message, "the signature does not verify"},
        {"legacy signature relabelled prehashed", true, swap_algorithm, message, "the signature does not verify"},
        {"another key's signature", false, [&](const std::string&) { return other_signature; }, message,
         "the signature's key id " + printed_key_id(other.public_key_file()) + " is not the key's " + printed_key_id(keys.public_key_file())},
    };
    for (const auto& c : cases) {
        auto signature = c.tamper(keys.sign(message, c.legacy));
        auto result = check(key, signature, c.checked_message);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_FALSE(keys.cli_verifies(c.checked_message, signature)) << c.name << ": minisign itself refuses it too";
    }
    // The untouched signature passes both, so the refusals above are the tampering's doing.
    auto good = keys.sign(message, false);
    EXPECT_TRUE(check(key, good, message));
    EXPECT_TRUE(keys.cli_verifies(message, good));
}

TEST_F(MinisignCli, AKeyWithTheRightIdButOtherKeyBytesIsRefused) {
    auto impostor_file = with_line_bytes(other.public_key_file(), 1, [&](std::string& bytes) {
        for (std::size_t i = 0; i < 8; ++i) bytes[2 + i] = static_cast<char>(key.key_id[i]);
    });
    auto impostor = parse_key(impostor_file);
    ASSERT_EQ(impostor.key_id, key.key_id);
    for (bool legacy : {false, true}) {
        auto result = check(impostor, keys.sign("payload", legacy), "payload");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the signature does not verify");
    }
}

TEST_F(MinisignCli, MalformedFilesAreRefusedWithTheirFault) {
    auto signature = keys.sign("payload", false);
    auto pub = keys.public_key_file();
    auto sig_lines = file_lines(signature);
    auto pub_lines = file_lines(pub);
    struct Case {
        const char* name;
        bool is_key;
        std::string text;
        std::string error;
    };
    auto relabel = [](std::string& bytes) { bytes[0] = 'X'; };
    const Case cases[] = {
        {"key without its key line", true, pub_lines[0] + "\n", "expected an untrusted comment line and a key line"},
        {"key line not base64", true, pub_lines[0] + "\n" + pub_lines[1].substr(1) + "\n",
         "the key line is not base64: invalid length 55: not a multiple of 4"},
        {"key of the wrong size", true, pub_lines[0] + "\n" + base64(decode(pub_lines[1]).substr(1)) + "\n", "the key holds 41 bytes, not 42"},
        {"key of another algorithm", true, with_line_bytes(pub, 1, relabel), "unsupported key algorithm"},
        {"signature of three lines", false, join({sig_lines[0], sig_lines[1], sig_lines[2]}),
         "expected four lines: untrusted comment, signature, trusted comment, global signature"},
        {"untrusted comment without its prefix", false, join({"comment", sig_lines[1], sig_lines[2], sig_lines[3]}),
         "the first line must begin with \"untrusted comment: \""},
        {"trusted comment without its prefix", false, join({sig_lines[0], sig_lines[1], "timestamp:1", sig_lines[3]}),
         "the third line must begin with \"trusted comment: \""},
        {"signature of another algorithm", false, with_line_bytes(signature, 1, relabel), "unsupported signature algorithm"},
        {"short global signature", false, join({sig_lines[0], sig_lines[1], sig_lines[2], base64(decode(sig_lines[3]).substr(2))}),
         "the global signature holds 62 bytes, not 64"},
    };
    for (const auto& c : cases) {
        std::string error;
        if (c.is_key) {
            if (auto parsed = minisign::parse_public_key(c.text); !parsed) error = parsed.error();
        } else if (auto parsed = minisign::parse_signature(c.text); !parsed) {
            error = parsed.error();
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(Minisign, Base64IsStrictStandardWithPadding) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;  // none: refused
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zh==", std::nullopt},    // stray bits in the last symbol
        {"Zm9=", std::nullopt},
        {"Zg", std::nullopt},      // padding left out
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg=a", std::nullopt},
        {"=Zg=", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding only at the very end
        {"Zm9v\n", std::nullopt},  // callers trim
        {"Zm 9v", std::nullopt},
        {"-_-_", std::nullopt},    // the URL-safe alphabet is another encoding
    };
    for (const auto& c : cases) {
        auto decoded = encoding::base64_decode(c.text);
        EXPECT_EQ(decoded ? std::optional(*decoded) : std::nullopt, c.bytes) << '"' << c.text << '"';
    }
}

TEST(Minisign, Utf8MustBeWellFormed) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain ascii", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", true},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace qir
