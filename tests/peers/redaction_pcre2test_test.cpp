// The redaction patterns against PCRE2's own `pcre2test` (Debian package pcre2-utils): every
// pattern of the table runs over a corpus of edge texts in both, in UTF and Unicode-property
// mode with global matching, and the match spans must agree.
#include "protection/redaction.hpp"

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace qir::redaction {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Texts at the edges of the patterns: boundaries, Unicode digits and spaces, near misses,
// several matches per line and multi-line input for the anchored pattern.
const std::vector<std::string> CORPUS{
    "sk-" + std::string(16, 'a') + " sk-" + std::string(15, 'b') + " mysk-" + std::string(20, 'c'),
    "SK-" + std::string(18, 'Z') + "_-x, GHP_" + std::string(20, '0') + " ghp_" + std::string(19, '1'),
    "gho_" + std::string(25, 'q') + " github_pat_" + std::string(20, '_') + " github_pat_" + std::string(19, 'a'),
    "AKIAIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPLEXYZ akiaiosfodnn7exampl",
    "xoxb-123456789 xoxp-1234567890 xoxz-1234567890123 xoxs-abc-def-ghi-jkl",
    "AIza" + std::string(20, '-') + " AIza" + std::string(19, 'k') + " glpat-" + std::string(16, 'x') + " glpat-short",
    "api_key: 'abcdefgh12' Authorization: Bearer abc.def.ghi client-secret=\"s3cr3t-v4lue\"",
    "apikey abcdefg secret_key=ABCDEFGH/+= private-key  = \"xyz12345678\" bearer\tTOKEN123",
    "  DB_HOST=localhost\nA=1\nPORT=5432\n\n\tLOG_LEVEL=debug \nlower=x\nAB=cd\nX_Y=",
    "\n\nFOO=bar\r\nBAZ_1=qux",
    "Password: \"hunter22\" pwd = ab passwd=longer;rest PASSPHRASE:'x y z' pwd\xC2\xA0=\xC2\xA0s3cret!",
    "123-45-6789 1234-45-6789 123-456-7890 a123-45-6789 \xD9\xA1\xD9\xA2\xD9\xA3-\xD9\xA4\xD9\xA5-\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9",
    "caf\xC3\xA9" "123-45-6789 123-45-6789\xC3\xA9 _123-45-6789",
    "4111 1111 1111 1111 4111-1111-1111-1 4111111111111111 371449635398431 12345678901234567",
    "DE89370400440532013000 GB29NWBK60161331926819 de89370400440532013000 DE8937040044",
    "ann.lee+tag@example.co.uk. x@y.z bad@host no@tld.toolongtldtoolongtldtoolongtld \xC3\xA9t\xC3\xA9@x.org",
    "+1 (555) 123-4567 555.123.4567 (555)123-4567 +44-555-123-4567 5551234567 555 123 45678",
    "10.0.0.1 999.999.999.999 1.2.3 1.2.3.4.5 00:1A:2B:3C:4D:5E 00:1a:2b:3c:4d:5e:6f",
    "221 Baker Street. 1600 Pennsylvania Ave NW, 10 Downing St 7 a b c d e Road 12 Main street-side",
    "K1A 0B6 k1a-0b6 90210 90210-1234 123456 1234",
    "$1,250.00 \xE2\x82\xAC" "5 \xC2\xA3" "1.250 $ 3 $1,,, $12.5 US$99.99",
    "\xE2\x80\x83" "123-45-6789\xE2\x80\x83 tab\t10.0.0.1\tend",
    "nothing to see here",
    "",
};

// pcre2test escapes: in UTF mode a subject written as \x{...} for every character that is not
// an ASCII letter or digit reads back exactly; a lone backslash is the empty subject.
std::string escape_subject(const std::string& text) {
    if (text.empty()) return "\\";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += text[i++];
            continue;
        }
        std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned>(cp));
        out += buffer;
        i += length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// pcre2test's printed form back to bytes: \x{...} is one character, everything else literal.
std::string unescape_output(const std::string& printed) {
    std::string out;
    for (std::size_t i = 0; i < printed.size();) {
        if (printed.compare(i, 3, "\\x{") == 0) {
            std::size_t close = printed.find('}', i);
            append_utf8(out, static_cast<char32_t>(std::stoul(printed.substr(i + 3, close - i - 3), nullptr, 16)));
            i = close + 1;
        } else {
            out += printed[i++];
        }
    }
    return out;
}

char delimiter_for(std::string_view pattern) {
    for (char d : std::string_view("/!~`#%&;"))
        if (pattern.find(d) == std::string_view::npos) return d;
    return 0;
}

// The spans pcre2test reports for each subject, in corpus order.
std::vector<Spans> pcre2test_spans(std::string_view pattern, const test::TempDir& dir) {
    char d = delimiter_for(pattern);
    std::string input = std::string(1, d) + std::string(pattern) + d + "g,utf,ucp,aftertext\n";
    for (const std::string& subject : CORPUS) input += "    " + escape_subject(subject) + "\n";
    input += "\n";
    auto file = dir.path() / "input.txt";
    test::write_file(file, input);
    auto run = test::run_program({"pcre2test", "-q", file.string()});
    EXPECT_EQ(run.status, 0) << run.errors;

    std::vector<Spans> spans;
    std::istringstream lines(run.output);
    std::string line;
    std::getline(lines, line);  // the pattern echoed
    std::string match;
    while (std::getline(lines, line)) {
        if (line.starts_with("    ") && spans.size() < CORPUS.size()) {
            spans.emplace_back();
        } else if (line.starts_with(" 0: ")) {
            match = unescape_output(line.substr(4));
        } else if (line.starts_with(" 0+ ")) {
            const std::string& subject = CORPUS.at(spans.size() - 1);
            std::size_t end = subject.size() - unescape_output(line.substr(4)).size();
            spans.back().emplace_back(end - match.size(), end);
        } else if (line.starts_with(" 0+")) {  // nothing after the match (the line is trimmed)
            const std::string& subject = CORPUS.at(spans.size() - 1);
            spans.back().emplace_back(subject.size() - match.size(), subject.size());
        } else if (line.starts_with("**") || line.starts_with("Failed")) {
            ADD_FAILURE() << "pcre2test: " << line;
        }
    }
    return spans;
}

TEST(RedactionPcre2test, PatternsMatchWherePcre2testMatches) {
    auto probe = test::run_program({"pcre2test", "-C", "unicode"});
    ASSERT_EQ(probe.status, 1) << "pcre2test (Debian package pcre2-utils) is needed; " << probe.errors;  // 1: Unicode supported
    for (const std::string& subject : CORPUS) ASSERT_EQ(subject.find("\\x{"), std::string::npos);

    test::TempDir dir;
    for (std::size_t index = 0; index < PATTERN_COUNT; ++index) {
        const PatternEntry& entry = pattern_entry(index);
        SCOPED_TRACE(testing::Message() << "pattern " << index + 1 << " (" << entry.rule << ")");
        ASSERT_NE(delimiter_for(entry.pattern), 0);
        std::vector<Spans> theirs = pcre2test_spans(entry.pattern, dir);
        ASSERT_EQ(theirs.size(), CORPUS.size());
        std::size_t total = 0;
        for (std::size_t i = 0; i < CORPUS.size(); ++i) {
            Scan ours = scan_pattern(index, CORPUS[i]);
            EXPECT_FALSE(ours.stopped);
            EXPECT_EQ(ours.matches, theirs[i]) << "subject " << i << ": " << CORPUS[i];
            total += ours.matches.size();
        }
        EXPECT_GT(total, 0u) << "the corpus must exercise every pattern";
    }
}

}  // namespace
}  // namespace qir::redaction
