#pragma once
// Throwaway minisign key pairs made and used by the real `minisign` program, so the
// verifier is checked against signatures it did not produce itself.
#include <filesystem>
#include <string>
#include <string_view>

namespace qir::test {

class MinisignKeys {
public:
    // Generates an unencrypted pair in `folder` (created when missing). `ok()` says whether
    // the program ran; `problem()` says why not.
    explicit MinisignKeys(std::filesystem::path folder);

    bool ok() const { return m_problem.empty(); }
    const std::string& problem() const { return m_problem; }

    // The public-key file's text, and the form the updater takes: its standard base64.
    std::string public_key_file() const;
    std::string public_key_base64() const;

    // The signature file for `bytes`: prehashed ("ED") unless `legacy` ("Ed"). An empty
    // `trusted_comment` keeps minisign's own. Empty when signing failed.
    std::string sign(std::string_view bytes, bool legacy, const std::string& trusted_comment = {}) const;

    // Whether `minisign -V` accepts `signature` for `bytes` with this pair's public key.
    bool cli_verifies(std::string_view bytes, const std::string& signature) const;

private:
    std::filesystem::path m_folder;
    std::string m_problem;
};

// Standard padded base64.
std::string base64(std::string_view bytes);

}  // namespace qir::test
