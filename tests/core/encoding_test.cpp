#include "core/encoding.hpp"

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace qir {
namespace {

TEST(Encoding, HexIsLowercaseAndReadsBackInEitherCase) {
    const std::array<unsigned char, 4> bytes{0x00, 0x9f, 0xa0, 0xff};
    EXPECT_EQ(encoding::hex_encode(bytes), "009fa0ff");
    EXPECT_EQ(encoding::hex_encode(std::string_view("\x01\xfe", 2)), "01fe");

    std::array<unsigned char, 4> read{};
    ASSERT_TRUE(encoding::hex_decode_into("009FA0fF", read));
    EXPECT_EQ(read, bytes);

    struct Case {
        const char* text;
        const char* why;
    };
    const Case refused[] = {{"009fa0f", "too short"}, {"009fa0ff00", "too long"}, {"009fa0fg", "not a digit"}, {"009fa0f ", "a blank"}};
    for (const auto& c : refused) EXPECT_FALSE(encoding::hex_decode_into(c.text, read)) << c.why;
}

TEST(Encoding, Base64EncodingReadsBack) {
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x80", 3)}) {
        auto text = encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        EXPECT_EQ(text.size() % 4, 0u);
        auto decoded = encoding::base64_decode(text);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, bytes);
    }
    EXPECT_EQ(encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>("foob"), 4)), "Zm9vYg==");
}

TEST(Encoding, Base64FailuresNameTheSymbolAndWhere) {
    EXPECT_EQ(encoding::base64_decode("Zm9").error(), "invalid length 3: not a multiple of 4");
    EXPECT_EQ(encoding::base64_decode("Zm-v").error(), "invalid symbol '-' at offset 2");
    EXPECT_EQ(encoding::base64_decode(std::string_view("Zm\x01v", 4)).error(), "invalid symbol byte 0x01 at offset 2");
    EXPECT_EQ(encoding::base64_decode("Zh==").error(), "invalid last symbol 'h' at offset 1");
}

TEST(Encoding, Base64OfTheRfcVectorsAndOfPythonsEncoder) {
    // RFC 4648, section 10.
    const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                                                            {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())), text);
        EXPECT_EQ(encoding::base64_decode(text).value_or("(refused)"), bytes);
    }
    // A megabyte and a few bytes of every value, beside Python's base64 of the same file.
    test::TempDir dir;
    std::string bytes;
    std::mt19937 random(35);
    for (int i = 0; i < (1 << 20) + 2; ++i) bytes += static_cast<char>(random());
    test::write_file(dir.path() / "bytes", bytes);
    auto python = test::run_program({"/usr/bin/python3", "-c", "import base64,sys; sys.stdout.write(base64.b64encode(open(sys.argv[1],'rb').read()).decode())",
                                     (dir.path() / "bytes").string()});
    ASSERT_EQ(python.status, 0) << python.errors;
    std::string ours;
    encoding::base64_append(ours, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(ours, python.output);
    EXPECT_EQ(encoding::base64_decode(python.output).value_or("(refused)"), bytes);
}

TEST(Encoding, Base64DecodingIntoABufferRefusesWhatTheNamingDecoderRefuses) {
    const std::string alphabet = "ABCZabcz0129+/=-_ \n\x01\xc3";
    std::mt19937 random(35);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        std::string text = encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        if (!text.empty() && random() % 2) text[random() % text.size()] = alphabet[random() % alphabet.size()];
        if (random() % 8 == 0) text += alphabet[random() % alphabet.size()];
        auto named = encoding::base64_decode(text);
        std::string into(text.size() / 4 * 3, '\0');
        auto written = encoding::base64_decode_into(text, reinterpret_cast<unsigned char*>(into.data()));
        ASSERT_EQ(named.has_value(), written.has_value()) << text;
        if (written) {
            into.resize(*written);
            ASSERT_EQ(into, *named) << text;
        }
    }
}

}  // namespace
}  // namespace qir
