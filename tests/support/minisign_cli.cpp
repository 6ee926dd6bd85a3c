#include "support/minisign_cli.hpp"

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <openssl/evp.h>

#include <atomic>

namespace qir::test {
namespace {

std::atomic<int> NEXT_FILE{0};

}  // namespace

MinisignKeys::MinisignKeys(std::filesystem::path folder) : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_folder);
    auto run = run_program({"minisign", "-G", "-W", "-p", (m_folder / "pub").string(), "-s", (m_folder / "sec").string()});
    if (run.status != 0)
        m_problem = "minisign -G failed (is the minisign package installed?): " + run.errors + run.output;
}

std::string MinisignKeys::public_key_file() const { return read_file(m_folder / "pub"); }

std::string MinisignKeys::public_key_base64() const { return base64(public_key_file()); }

std::string MinisignKeys::sign(std::string_view bytes, bool legacy, const std::string& trusted_comment) const {
    auto message = m_folder / ("message-" + std::to_string(NEXT_FILE++));
    write_file(message, std::string(bytes));
    std::vector<std::string> args{"minisign", "-S", "-s", (m_folder / "sec").string(), "-m", message.string(), "-x", message.string() + ".minisig"};
    if (legacy) args.push_back("-l");
    if (!trusted_comment.empty()) {
        args.push_back("-t");
        args.push_back(trusted_comment);
    }
    if (run_program(args).status != 0) return {};
    return read_file(message.string() + ".minisig");
}

bool MinisignKeys::cli_verifies(std::string_view bytes, const std::string& signature) const {
    auto message = m_folder / ("checked-" + std::to_string(NEXT_FILE++));
    write_file(message, std::string(bytes));
    write_file(message.string() + ".minisig", signature);
    return run_program({"minisign", "-V", "-p", (m_folder / "pub").string(), "-m", message.string(), "-x", message.string() + ".minisig"}).status == 0;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace qir::test
