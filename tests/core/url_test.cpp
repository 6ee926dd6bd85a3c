// Addresses as libcurl reads them.
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace qir {
namespace {

TEST(Url, ThePartsOfAnAddress) {
    auto parts = url::parse("HTTPS://user:pw@Example.COM:443/a/../b?q=1#frag", url::Schemes::Fetchable);
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "Example.COM");
    EXPECT_EQ(parts->port, "443");
    EXPECT_EQ(parts->non_default_port, std::nullopt) << "443 is the default for https";
    EXPECT_EQ(parts->path, "/b");
    EXPECT_EQ(parts->user, "user");
    EXPECT_EQ(parts->password, "pw");
    EXPECT_EQ(parts->query, "q=1");
    EXPECT_EQ(parts->fragment, "frag");

    auto plain = url::parse("http://127.0.0.1:8080", url::Schemes::Fetchable);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->non_default_port, "8080");
    EXPECT_EQ(plain->user, std::nullopt);
    EXPECT_EQ(plain->query, std::nullopt);
}

TEST(Url, SchemesLibcurlCannotFetchAreReadOnlyWhenAsked) {
    EXPECT_FALSE(url::parse("ssh2://host/x", url::Schemes::Fetchable));
    auto any = url::parse("ssh2://host/x", url::Schemes::Any);
    ASSERT_TRUE(any) << any.error();
    EXPECT_EQ(any->scheme, "ssh2");
    EXPECT_EQ(any->host, "host");
}

TEST(Url, WhatIsNoAddressFails) {
    for (const char* text : {"", "no scheme here", "http://exa mple.com/", "https://[::1/"})
        EXPECT_FALSE(url::parse(text, url::Schemes::Any)) << '"' << text << '"';
    auto with_nul = url::parse(std::string_view("https://a.example\0.evil.example/", 32), url::Schemes::Any);
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), "the address contains a NUL byte");
}

TEST(Url, PercentDecodingTakesOnlyWholeEscapes) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    const Case cases[] = {
        {"", ""},
        {"plain/path", "plain/path"},
        {"a%20b", "a b"},
        {"%41%4a%4A", "AJJ"},                          // either case of hex digit
        {"%E2%82%AC", "\xE2\x82\xAC"},                 // bytes of a UTF-8 character
        {"%C0%FF", "\xC0\xFF"},                        // any byte, valid UTF-8 or not
        {"%00x", std::string("\0x", 2)},
        {"a+b", "a+b"},                                // no form decoding
        {"%2B", "+"},
        {"%", "%"},                                    // "%" at the end
        {"a%", "a%"},
        {"%4", "%4"},                                  // one digit, then the end
        {"a%4", "a%4"},
        {"%4g", "%4g"},                                // bad hex stays as written
        {"%g4", "%g4"},
        {"%zz%41", "%zzA"},
        {"%%41", "%A"},                                // the first "%" has no digits after it
        {"%2541", "%41"},                              // decoded once, not again
    };
    for (const Case& c : cases) EXPECT_EQ(url::percent_decode(c.text), c.decoded) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace qir
