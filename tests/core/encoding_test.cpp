#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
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

}  // namespace
}  // namespace qir
