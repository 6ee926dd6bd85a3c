#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace assets = qir::shell::assets;

namespace {

std::vector<std::string> keys_ending(std::string_view extension) {
    std::vector<std::string> out;
    for (auto key : assets::asset_keys())
        if (key.ends_with(extension)) out.emplace_back(key);
    return out;
}

// Independent of the build script: OpenSSL's digest and base64 of the served bytes.
std::string csp_sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written)) + "'";
}

// "a b c; d e" -> {a: [b, c], d: [e]}, keeping the order of the sources.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
    std::map<std::string, std::vector<std::string>> out;
    std::stringstream parts(policy);
    std::string part;
    while (std::getline(parts, part, ';')) {
        std::stringstream words(part);
        std::string name, source;
        if (!(words >> name)) continue;
        EXPECT_FALSE(out.contains(name)) << "directive given twice: " << name;
        auto& sources = out[name];
        while (words >> source) sources.push_back(source);
    }
    return out;
}

class AssetsServe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(assets::asset_count(), 1u);
        page = assets::serve("/index.html");
        ASSERT_EQ(page.status, 200);
    }
    assets::Asset page;
};

TEST_F(AssetsServe, PageItselfIsTheInterfaceShell) {
    EXPECT_EQ(page.mime, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(page.body.find("<title>QIR Desktop</title>"), std::string::npos);
    EXPECT_FALSE(page.content_security_policy.empty());
}

TEST_F(AssetsServe, RootsAndRoutesAnswerWithThePage) {
    for (std::string_view path : {"/", "", "/index.html", "index.html", "/index", "/settings", "/settings/",
                                  "/admin/analytics", "/assets/no-such-file.js", "/%", "/a%zzb", "//"}) {
        SCOPED_TRACE(std::string("path: \"") + std::string(path) + "\"");
        auto asset = assets::serve(path);
        EXPECT_EQ(asset.status, 200);
        EXPECT_EQ(asset.mime, "text/html; charset=utf-8");
        EXPECT_EQ(asset.body, page.body);
        EXPECT_EQ(asset.content_security_policy, page.content_security_policy);
    }
}

TEST_F(AssetsServe, EveryFileThePageLinksIsServedUncompressedWithItsType) {
    auto scripts = keys_ending(".js");
    auto styles = keys_ending(".css");
    ASSERT_FALSE(scripts.empty());
    ASSERT_EQ(styles.size(), 1u) << "the interface has one stylesheet";

    auto css = assets::serve(styles.front());
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.mime, "text/css");
    EXPECT_TRUE(css.content_security_policy.empty());
    // Brotli output would not hold the design tokens as plain text.
    EXPECT_NE(css.body.find("--color-qir-"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"" + styles.front() + "\""), std::string::npos);

    for (const auto& key : scripts) {
        SCOPED_TRACE(key);
        auto script = assets::serve(key);
        EXPECT_EQ(script.status, 200);
        EXPECT_EQ(script.mime, "text/javascript");
        EXPECT_TRUE(script.content_security_policy.empty());
        EXPECT_FALSE(script.body.empty());
        EXPECT_EQ(script.body.find('\0'), std::string::npos);
    }
    // The page loads its entry module; every other script is reachable from it.
    EXPECT_TRUE(std::ranges::any_of(scripts, [&](const std::string& key) {
        return page.body.find("<script type=\"module\" crossorigin src=\"" + key + "\"></script>") != std::string::npos;
    }));
}

TEST_F(AssetsServe, PagePolicyAdmitsExactlyTheInterfaceScripts) {
    auto policy = directives(page.content_security_policy);
    auto scripts = keys_ending(".js");

    ASSERT_TRUE(policy.contains("script-src"));
    const auto& script_src = policy["script-src"];
    ASSERT_EQ(script_src.size(), scripts.size() + 1);
    EXPECT_EQ(script_src.front(), "'self'");

    std::multiset<std::string> listed(script_src.begin() + 1, script_src.end());
    std::multiset<std::string> computed;
    for (const auto& key : scripts) computed.insert(csp_sha256(assets::serve(key).body));
    EXPECT_EQ(listed, computed);
    EXPECT_EQ(std::multiset<std::string>(assets::script_hashes().begin(), assets::script_hashes().end()), computed);

    // The configured directives come through unchanged: no hash or nonce lands in
    // style-src, and nothing is loosened.
    auto configured = directives(std::string(assets::configured_policy()));
    EXPECT_FALSE(configured.contains("script-src"));
    for (const auto& [name, sources] : configured) EXPECT_EQ(policy[name], sources) << name;
    EXPECT_EQ(policy.size(), configured.size() + 1);
    EXPECT_EQ(policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(policy["default-src"], (std::vector<std::string>{"'self'"}));
    EXPECT_EQ(policy["img-src"], (std::vector<std::string>{"'self'", "data:", "blob:"}));
    const auto& connect = policy["connect-src"];
    EXPECT_EQ(connect.front(), "'self'");
    EXPECT_NE(std::ranges::find(connect, "http://localhost:*"), connect.end());
    EXPECT_EQ(std::ranges::find_if(connect, [](const std::string& s) { return s.starts_with("http://") && !s.starts_with("http://localhost:") && !s.starts_with("http://127.0.0.1:"); }),
              connect.end())
        << "plain HTTP only to the loopback host";
}

TEST_F(AssetsServe, PercentEscapedNamesFindTheFile) {
    auto key = keys_ending(".css").front();
    auto plain = assets::serve(key);
    auto slash = key.rfind('/');
    ASSERT_NE(slash, std::string::npos);

    auto escape = [](unsigned char c, bool upper) {
        static constexpr char LOWER[] = "0123456789abcdef";
        static constexpr char UPPER[] = "0123456789ABCDEF";
        const char* digits = upper ? UPPER : LOWER;
        return std::string{'%', digits[c >> 4], digits[c & 15]};
    };
    std::string escaped_name;
    for (std::size_t i = slash + 1; i < key.size(); ++i) escaped_name += escape(static_cast<unsigned char>(key[i]), i % 2 == 0);
    for (const std::string& path : {key.substr(0, slash + 1) + escaped_name, std::string("%2Fassets%2f") + key.substr(slash + 1),
                                    key + "/"}) {
        SCOPED_TRACE(path);
        auto asset = assets::serve(path);
        EXPECT_EQ(asset.mime, "text/css");
        EXPECT_EQ(asset.body, plain.body);
    }
}

}  // namespace

namespace {

std::string brotli_decoded(const std::string& bytes, std::size_t size) {
    std::string out(size, '\0');
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    return result == BROTLI_DECODER_RESULT_SUCCESS ? out.substr(0, decoded) : std::string{};
}

}  // namespace

// Hashed files go out compressed as stored (brotli, else gzip, else plain) and are cached for
// good; the page is plain, revalidated with its validator and answered 304 when unchanged.
TEST_F(AssetsServe, HashedFilesAreCompressedAndImmutableThePageRevalidates) {
    auto scripts = keys_ending(".js");
    ASSERT_FALSE(scripts.empty());
    // The largest script: a chunk of a few hundred bytes may not shrink when compressed.
    const std::string& key = *std::max_element(scripts.begin(), scripts.end(), [](const std::string& a, const std::string& b) {
        return assets::serve(a).body.size() < assets::serve(b).body.size();
    });
    auto plain = assets::serve(key);

    struct Case {
        std::string_view accept;
        std::string_view encoding;
    };
    const Case cases[] = {
        {"gzip, deflate, br, zstd", "br"}, {"gzip, deflate", "gzip"}, {"br;q=0, gzip", "gzip"},
        {"identity", ""},                  {"", ""},                  {"*", "br"},
        {"BR", "br"},                      {"gzip;q=0.0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Accept-Encoding: ") + std::string(c.accept));
        auto asset = assets::serve(assets::AssetRequest{.path = key, .accept_encoding = c.accept, .if_none_match = {}});
        EXPECT_EQ(asset.status, 200);
        EXPECT_EQ(asset.mime, "text/javascript");
        EXPECT_EQ(asset.content_encoding, c.encoding);
        EXPECT_EQ(asset.cache_control, "public, max-age=31536000, immutable");
        EXPECT_TRUE(asset.etag.empty());
        if (c.encoding == "br") { EXPECT_EQ(brotli_decoded(asset.body, plain.body.size()), plain.body); }
        if (c.encoding == "gzip") {
            ASSERT_GE(asset.body.size(), 2u);
            EXPECT_EQ(static_cast<unsigned char>(asset.body[0]), 0x1f);
            EXPECT_EQ(static_cast<unsigned char>(asset.body[1]), 0x8b);
        }
        if (c.encoding.empty()) {
            EXPECT_EQ(asset.body, plain.body);
        } else {
            EXPECT_LT(asset.body.size(), plain.body.size());
        }
    }

    // A route answered with the page is never cached as a hashed file would be.
    auto route = assets::serve(assets::AssetRequest{.path = "/assets/no-such-file.js", .accept_encoding = "br", .if_none_match = {}});
    EXPECT_EQ(route.content_encoding, "");
    EXPECT_EQ(route.cache_control, "no-cache");

    auto first = assets::serve(assets::AssetRequest{.path = "/", .accept_encoding = "gzip, br", .if_none_match = {}});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.cache_control, "no-cache");
    ASSERT_FALSE(first.etag.empty());
    EXPECT_EQ(first.body, page.body);
    auto again = assets::serve(assets::AssetRequest{.path = "/settings", .accept_encoding = {}, .if_none_match = first.etag});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    auto listed = "W/\"0\", " + first.etag;
    EXPECT_EQ(assets::serve(assets::AssetRequest{.path = "/", .accept_encoding = {}, .if_none_match = listed}).status, 304);
    EXPECT_EQ(assets::serve(assets::AssetRequest{.path = "/", .accept_encoding = {}, .if_none_match = "\"other\""}).status, 200);
}

// The page names the built commands so the interface never asks for one without a body; a
// name that could leave the attribute is never written, and a new list gives a new validator.
TEST(AssetsPage, NamesTheBuiltCommands) {
    assets::set_built_commands({"chat_cloud", "save_chats", "bad\" onload=\"x", "also bad>"});
    auto page = assets::serve(assets::AssetRequest{.path = "/", .accept_encoding = {}, .if_none_match = {}});
    EXPECT_NE(page.body.find("<meta name=\"qir-built-commands\" content=\"chat_cloud save_chats\"></head>"), std::string::npos) << page.body;
    assets::set_built_commands({"chat_cloud"});
    auto changed = assets::serve(assets::AssetRequest{.path = "/", .accept_encoding = {}, .if_none_match = page.etag});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.body.find("content=\"chat_cloud\""), std::string::npos);
    assets::set_built_commands({});
}
