#pragma once
// Pack documents and signed pack files for the skill-pack tests.
#include "core/encoding.hpp"
#include "packs/skills.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <span>
#include <string>

namespace qir::test {

// The seeds and public keys of RFC 8032, section 7.1, TEST 1 and TEST 2.
inline constexpr const char* RFC_SEED_1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* RFC_PUBLIC_1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr const char* RFC_SEED_2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr const char* RFC_PUBLIC_2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

inline std::array<unsigned char, 32> seed_bytes(const std::string& hex) {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return seed;
}

// A signed archive as a file holds it: its members in declaration order, indented by `indent`.
inline std::string signed_file_text(const skills::SignedQirPack& pack, int indent = 2) {
    nlohmann::ordered_json file;
    file["format"] = pack.format;
    file["content"] = nlohmann::ordered_json::parse(pack.content);
    file["signature"] = pack.signature;
    file["public_key"] = pack.public_key;
    file["signer"] = pack.signer;
    file["signed_at"] = pack.signed_at;
    return file.dump(indent, ' ', false);
}

// A small valid pack document in the file form; `extra_manifest` adds members to the manifest.
inline nlohmann::ordered_json pack_document(const std::string& id, const std::string& name = "Pack",
                                            const nlohmann::ordered_json& extra_manifest = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json manifest = {{"id", id}, {"name", name}, {"description", "A pack"}, {"version", "1.0.0"}};
    for (const auto& [key, value] : extra_manifest.items()) manifest[key] = value;
    return {
        {"manifest", manifest},
        {"index", "# " + name + "\n"},
        {"procedures", nlohmann::ordered_json::array({{{"id", "run"}, {"name", "Run"}, {"description", ""}, {"trigger", "go"},
                                                      {"steps", nlohmann::ordered_json::array({{{"action", "tool"}, {"description", "step"},
                                                                                                {"parameters", {{"count", 5}}}}})}}})},
        {"commands", nlohmann::ordered_json::array({{{"trigger", "go"}, {"procedure_id", "run"}, {"description", ""}}})},
        {"context_files", nlohmann::ordered_json::array({{{"filename", "notes.md"}, {"content", "N"}}})},
    };
}

// openssl's check of a raw Ed25519 signature (hex) over `message` under a public key (hex),
// given to it in PEM form; the files it reads are written into `folder`. Status 0 and
// "Signature Verified Successfully" when the signature holds.
inline ProgramRun openssl_verify(const std::filesystem::path& folder, const std::string& public_key_hex, const std::string& message,
                                 const std::string& signature_hex) {
    std::array<unsigned char, 44> der{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::array<unsigned char, 64> signature{};
    if (!encoding::hex_decode_into(public_key_hex, std::span(der).subspan(12)) || !encoding::hex_decode_into(signature_hex, signature))
        return {};
    write_file(folder / "key.pem", "-----BEGIN PUBLIC KEY-----\n" + encoding::base64_encode(der) + "\n-----END PUBLIC KEY-----\n");
    write_file(folder / "sig.bin", std::string(reinterpret_cast<const char*>(signature.data()), signature.size()));
    write_file(folder / "message.bin", message);
    return run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (folder / "key.pem").string(), "-rawin", "-in",
                        (folder / "message.bin").string(), "-sigfile", (folder / "sig.bin").string()});
}

}  // namespace qir::test
